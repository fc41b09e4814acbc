#include "robust/pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "robust/threads.h"

namespace kestrel {

namespace {
// True on the pool's workers.
thread_local bool t_worker = false;

// Pauses a worker spins for the next job after one before it sleeps (some
// tens of microseconds): enough for the jobs of one call, which come in
// quick succession, short enough not to hold a core that others need.
constexpr int kLinger = 4000;
}  // namespace

// The workers sleep on the pool's condition variable between jobs.
class Pool {
 public:
  void post(PoolJob* job, int helpers) {
    std::lock_guard<std::mutex> lk(m_);
    job->wanted_ = helpers;
    job->joined_ = 0;
    job->inside_.store(1, std::memory_order_relaxed);  // the poster's part
    jobs_.push_back(job);
    open_.fetch_add(helpers, std::memory_order_relaxed);
    int wanted = 0;
    for (const PoolJob* j : jobs_) wanted += j->wanted_;
    start_upto(static_cast<std::size_t>(std::min(wanted, 4 * kMaxThreads)));
    // Wake as many sleepers as the job wants, not all of them: on a busy
    // machine every needless wake-up is a thread that takes a core from
    // the ones doing the work.
    for (int i = 0; i < helpers; ++i) cv_.notify_one();
  }

  void ensure(int n) {
    std::lock_guard<std::mutex> lk(m_);
    start_upto(static_cast<std::size_t>(n));
  }

  void retire(PoolJob* job) {
    close(job);
    job->inside_.fetch_sub(1, std::memory_order_acq_rel);
    while (job->inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  void detach(PoolJob* job) {
    close(job);
    if (job->inside_.fetch_sub(1, std::memory_order_acq_rel) == 1) job->release();
  }

  // No worker joins `job` after this.
  void close(PoolJob* job) {
    std::lock_guard<std::mutex> lk(m_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    open_.fetch_sub(job->wanted_, std::memory_order_relaxed);
    job->wanted_ = 0;
  }

  void stop() {
    std::vector<std::thread> leaving;
    {
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
      stopping_flag_.store(true);
      leaving.swap(workers_);
      cv_.notify_all();
    }
    for (std::thread& t : leaving) t.join();
    std::lock_guard<std::mutex> lk(m_);
    stopping_ = false;
    stopping_flag_.store(false);
  }

 private:
  // Starts workers until there are n (under the mutex).
  void start_upto(std::size_t n) {
    while (workers_.size() < n) {
      try {
        workers_.emplace_back([this] { worker_main(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void worker_main() {
    // The C library sets up a thread's allocation cache at its first
    // allocation: here, when the worker starts, rather than inside a call.
    std::free(std::malloc(1));
    t_worker = true;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      PoolJob* job = nullptr;
      cv_.wait(lk, [&] {
        if (stopping_) return true;
        for (PoolJob* j : jobs_)
          if (j->wanted_ > 0) {
            job = j;
            return true;
          }
        return false;
      });
      if (stopping_) return;
      --job->wanted_;
      open_.fetch_sub(1, std::memory_order_relaxed);
      const int worker = ++job->joined_;
      job->inside_.fetch_add(1, std::memory_order_relaxed);
      lk.unlock();
      job->help(worker);
      // A job to be retired may be gone as soon as the count is down; a
      // detached one goes with the last thread to leave it.
      const bool detachable = job->detachable_;
      if (job->inside_.fetch_sub(1, std::memory_order_acq_rel) == 1 && detachable) job->release();
      // Runs tend to come in series: stay awake a little for the next one
      // before sleeping on the condition variable.
      for (int i = 0; i < kLinger && open_.load(std::memory_order_relaxed) == 0 &&
                      !stopping_flag_.load(std::memory_order_relaxed);
           ++i)
        cpu_relax();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PoolJob*> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::atomic<bool> stopping_flag_{false};  // stopping_, for workers that linger
  std::atomic<int> open_{0};  // helper places open in all jobs, for workers that linger
};

namespace {

// The pool of the process whose id is g_pool_owner; never destroyed but by
// stop_worker_pool (workers may still sleep in it while the process exits).
std::atomic<Pool*> g_pool{nullptr};
std::atomic<pid_t> g_pool_owner{0};
std::atomic<bool> g_pool_making{false};

Pool& pool() {
  const pid_t me = getpid();
  if (g_pool_owner.load(std::memory_order_acquire) == me) return *g_pool.load(std::memory_order_acquire);
  while (g_pool_making.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  if (g_pool_owner.load(std::memory_order_relaxed) != me) {  // first use, or the first in a forked child
    g_pool.store(new Pool, std::memory_order_release);
    g_pool_owner.store(me, std::memory_order_release);
  }
  g_pool_making.store(false, std::memory_order_release);
  return *g_pool.load(std::memory_order_acquire);
}

}  // namespace

void post_job(PoolJob* job, int helpers) { pool().post(job, helpers); }

void retire_job(PoolJob* job) { pool().retire(job); }

void detach_job(PoolJob* job) { pool().detach(job); }

bool on_pool_worker() { return t_worker; }

int idle_cpus() {
#if defined(__linux__)
  // "0.50 0.40 0.30 3/412 12345": the fourth field is runnable/total.
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* p = text;
  for (int field = 0; field < 3 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) return -1;
  char* end = nullptr;
  const long running = std::strtol(p, &end, 10);
  if (end == p || *end != '/') return -1;
  const long idle = usable_cpus() - (running - 1);  // the caller is one of the runnable
  return idle > 0 ? static_cast<int>(idle) : 0;
#else
  return -1;
#endif
}

void start_worker_pool(int threads) {
  if (threads > 1) pool().ensure(std::min(threads, kMaxThreads) - 1);
}

void stop_worker_pool() {
  while (g_pool_making.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  Pool* p = g_pool_owner.load(std::memory_order_relaxed) == getpid() ? g_pool.load() : nullptr;
  g_pool_owner.store(0, std::memory_order_release);
  g_pool.store(nullptr, std::memory_order_release);
  g_pool_making.store(false, std::memory_order_release);
  if (p) {
    p->stop();
    delete p;
  }
}

}  // namespace kestrel
