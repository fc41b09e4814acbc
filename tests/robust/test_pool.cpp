// The worker pool: a retired job has no helper left inside, a detached one
// is released once, by the last thread out, without its poster waiting; the
// pool starts again after a stop, and a forked child makes its own.
#include "robust/pool.h"

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "robust/sample_loop.h"

namespace kestrel {
namespace {

// Records who helped; each helper stays until `open` is set.
class CountingJob final : public PoolJob {
 public:
  explicit CountingJob(bool detachable) : PoolJob(detachable) {}
  void help(int worker) override {
    inside.fetch_add(1);
    entered.fetch_add(1);
    {
      std::lock_guard<std::mutex> lk(m);
      workers.insert(worker);
    }
    while (!open.load()) std::this_thread::yield();
    inside.fetch_sub(1);
  }
  // What release saw is written before the count that announces it, so a
  // thread that sees the count sees them.
  void release() override {
    inside_at_release = inside.load();
    released_on = std::this_thread::get_id();
    released.fetch_add(1);
  }
  std::atomic<int> inside{0}, entered{0}, released{0};
  std::atomic<bool> open{false};
  int inside_at_release = -1;
  std::thread::id released_on;
  std::mutex m;
  std::set<int> workers;
};

void wait_for(const std::atomic<int>& v, int at_least) {
  while (v.load() < at_least) std::this_thread::yield();
}

TEST(Pool, ARetiredJobHasNoHelperInsideAndDistinctWorkerNumbers) {
  CountingJob job(false);
  post_job(&job, 3);
  wait_for(job.entered, 3);
  job.open.store(true);
  retire_job(&job);
  EXPECT_EQ(job.inside.load(), 0);
  EXPECT_EQ(job.released.load(), 0) << "a job to be retired is not released";
  EXPECT_EQ(job.workers, (std::set<int>{1, 2, 3}));
}

TEST(Pool, ADetachedJobIsReleasedOnceByTheLastThreadOutWithoutItsPosterWaiting) {
  {  // a helper still inside when the poster detaches: it releases the job
    CountingJob job(true);
    post_job(&job, 2);
    wait_for(job.entered, 2);
    detach_job(&job);  // returns while both helpers are still inside
    EXPECT_EQ(job.released.load(), 0);
    job.open.store(true);
    wait_for(job.released, 1);
    EXPECT_EQ(job.inside_at_release, 0);
    EXPECT_NE(job.released_on, std::this_thread::get_id());
    while (job.inside.load() != 0) std::this_thread::yield();
    EXPECT_EQ(job.released.load(), 1);
  }
  {  // the helper done before the detach: released once, by the poster or by it
    CountingJob job(true);
    job.open.store(true);
    post_job(&job, 1);
    wait_for(job.entered, 1);
    while (job.inside.load() != 0) std::this_thread::yield();
    detach_job(&job);
    wait_for(job.released, 1);
    EXPECT_EQ(job.released.load(), 1);
    EXPECT_EQ(job.inside_at_release, 0);
  }
}

TEST(Pool, AStoppedPoolStartsAgainOnTheNextJob) {
  start_worker_pool(4);
  stop_worker_pool();
  CountingJob job(false);
  post_job(&job, 2);
  wait_for(job.entered, 2);
  job.open.store(true);
  retire_job(&job);
  EXPECT_EQ(job.workers, (std::set<int>{1, 2}));
  stop_worker_pool();
  stop_worker_pool();  // twice, and with no pool: nothing to do
}

// Two tasks that each wait for the other to start: they finish only when a
// pool worker takes one of them.
void meet(int, int, void* ctx) {
  auto& started = *static_cast<std::atomic<int>*>(ctx);
  started.fetch_add(1);
  while (started.load() < 2) std::this_thread::yield();
}

TEST(Pool, AForkedChildMakesAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtimes are not fork-safe in a multi-threaded parent:
  // ThreadSanitizer refuses new threads in the child, and AddressSanitizer's
  // allocator can be left locked by a parent thread (the child then hangs).
  GTEST_SKIP() << "the sanitizer runtimes cannot start threads in the child of a multi-threaded fork";
#endif
  const TestThreads saved = set_test_threads(TestThreads::at_once);  // helpers however busy the machine is
  start_worker_pool(4);  // the parent's workers, which the child does not have
  std::atomic<int> started{0};
  run_tasks(2, 2, meet, &started);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child that waits for its parent's workers for ever is killed
    std::atomic<int> again{0};
    run_tasks(2, 2, meet, &again);
    const char ok = again.load() == 2 ? 'y' : 'n';
    if (write(fds[1], &ok, 1) != 1) _exit(1);
    // The child ends without an exit of its own: what the parent's threads
    // owned is unreachable here by nature, and a leak checker running the
    // test would report it at a normal exit.
    kill(getpid(), SIGKILL);
  }
  close(fds[1]);
  char answer = 0;
  const ssize_t got = read(fds[0], &answer, 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  set_test_threads(saved);
  EXPECT_EQ(got, 1) << "the child hung or crashed before it answered";
  EXPECT_EQ(answer, 'y') << "the child's tasks did not both run";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child hung or crashed";
}

}  // namespace
}  // namespace kestrel
