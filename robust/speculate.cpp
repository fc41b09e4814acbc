#include "robust/speculate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfenv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "robust/cancel.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {
namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// ------------------------------------------------------------ the pool

// True on the pool's workers, which never hand out work of their own.
thread_local bool t_worker = false;

// Pauses a helper spins for work before it sleeps, and a worker for the next
// run after one (a pause is some tens of cycles: about 0.2 to 0.5 ms).
constexpr int kSpins = 20000;
constexpr int kLinger = 20000;

// A parallel region that pool workers may join: help() runs on the joining
// worker until the region needs no more help.
class Job {
 public:
  virtual ~Job() = default;
  virtual void help(int worker) = 0;

  int wanted = 0;   // helpers still to admit (under the pool's mutex)
  int joined = 0;   // helpers admitted so far (under the pool's mutex)
  std::atomic<int> inside{0};  // helpers inside help()
};

// The process's workers. They sleep on the pool's condition variable
// between jobs and never exit but through stop().
class Pool {
 public:
  // Admits up to `helpers` workers to `job`, starting workers as needed.
  void post(Job* job, int helpers) {
    std::lock_guard<std::mutex> lk(m_);
    job->wanted = helpers;
    job->joined = 0;
    jobs_.push_back(job);
    open_.fetch_add(helpers, std::memory_order_relaxed);
    int wanted = 0;
    for (const Job* j : jobs_) wanted += j->wanted;
    start_upto(static_cast<std::size_t>(std::min(wanted, 4 * kMaxThreads)));
    cv_.notify_all();
  }

  // Starts workers until there are at least n.
  void ensure(int n) {
    std::lock_guard<std::mutex> lk(m_);
    start_upto(static_cast<std::size_t>(n));
  }

  // No worker joins `job` after this; returns once every helper has left it.
  void retire(Job* job) {
    {
      std::lock_guard<std::mutex> lk(m_);
      jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
      open_.fetch_sub(job->wanted, std::memory_order_relaxed);
      job->wanted = 0;
    }
    while (job->inside.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
  // Starts workers until there are n (under the mutex). Without more
  // threads the jobs run with the helpers they get.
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
      Job* job = nullptr;
      cv_.wait(lk, [&] {
        if (stopping_) return true;
        for (Job* j : jobs_)
          if (j->wanted > 0) {
            job = j;
            return true;
          }
        return false;
      });
      if (stopping_) return;
      --job->wanted;
      open_.fetch_sub(1, std::memory_order_relaxed);
      const int worker = ++job->joined;
      job->inside.fetch_add(1, std::memory_order_relaxed);
      lk.unlock();
      job->help(worker);
      job->inside.fetch_sub(1, std::memory_order_release);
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
  std::vector<Job*> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::atomic<bool> stopping_flag_{false};  // stopping_, for workers that linger
  std::atomic<int> open_{0};  // helper places open in all jobs, for workers that linger
};

// The pool lives for the process and is never destroyed: workers may still
// sleep in it while the process exits. A child made by fork has none of the
// parent's workers (and perhaps a mutex locked for ever): it starts a pool of
// its own on first use. (No fork handler: the code of a plug-in may be
// unloaded while the host process lives on.)
std::atomic<Pool*> g_pool{nullptr};
std::atomic<pid_t> g_pool_owner{0};
std::atomic<bool> g_pool_making{false};

Pool& pool() {
  const pid_t me = getpid();
  if (g_pool_owner.load(std::memory_order_acquire) == me) return *g_pool.load(std::memory_order_acquire);
  while (g_pool_making.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  if (g_pool_owner.load(std::memory_order_relaxed) != me) {
    g_pool.store(new Pool, std::memory_order_release);
    g_pool_owner.store(me, std::memory_order_release);
  }
  g_pool_making.store(false, std::memory_order_release);
  return *g_pool.load(std::memory_order_acquire);
}

// ------------------------------------------------ the ordered sample loop

constexpr int kMaxSlots = 1024;

// How long a run goes on the calling thread alone before the workers join
// (microseconds; set_inline_time changes it for tests).
std::atomic<long> g_inline_us{500};

// Each flag on a cache line of its own: the calling thread writes the
// counters, the workers the done marks, and none should slow the others.
struct alignas(64) PaddedWord {
  std::atomic<std::uint64_t> v;
};

// (epoch, sequence number) in one word, so that a claim made under an
// epoch the calling thread has since abandoned cannot succeed.
inline std::uint64_t pack(std::uint32_t epoch, std::uint32_t seq) {
  return (static_cast<std::uint64_t>(epoch) << 32) | seq;
}
inline std::uint32_t epoch_of(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
inline std::uint32_t seq_of(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
constexpr std::uint64_t kBlocked = ~std::uint64_t{0} << 32;  // an epoch never published
constexpr std::uint64_t kNone = ~std::uint64_t{0};

bool same_state(const RandState& a, const RandState& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class Speculation;
// The run and the claim a worker is evaluating, for sample_abandoned.
thread_local const Speculation* t_run = nullptr;
thread_local std::uint64_t t_claim = 0;
// The run whose calling thread this is, for run_tasks.
thread_local Speculation* t_calling = nullptr;

// A set of tasks handed to threads that are already in a region: any of
// them claims the next task index; the group's owner takes part and waits
// for the last. (gen, next) in one word, so that a stale claim of an
// earlier group fails.
struct TaskGroup {
  std::atomic<std::uint64_t> word{0};   // (generation, next task)
  std::atomic<std::uint64_t> limit{0};  // (generation, task count)
  std::atomic<int> done{0};
  TaskFn fn = nullptr;
  void* ctx = nullptr;

  // Runs one task if one is left; false when none is.
  bool run_one(int worker) {
    std::uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t lim = limit.load(std::memory_order_acquire);
      if ((w >> 32) != (lim >> 32) || static_cast<std::uint32_t>(w) >= static_cast<std::uint32_t>(lim))
        return false;
      if (word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) break;
    }
    fn(static_cast<int>(static_cast<std::uint32_t>(w)), worker, ctx);
    done.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  // Publishes n tasks of fn under a new generation (the owner, with no task
  // of the group's last generation left running).
  void publish(int n, TaskFn f, void* c) {
    const std::uint64_t gen = (word.load(std::memory_order_relaxed) >> 32) + 1;
    fn = f;
    ctx = c;
    done.store(0, std::memory_order_relaxed);
    word.store(gen << 32, std::memory_order_release);
    limit.store((gen << 32) | static_cast<std::uint32_t>(n), std::memory_order_release);
  }

  // The owner's part: tasks until none is left, then the wait for the n.
  void take_part(int n) {
    while (run_one(0)) {
    }
    while (done.load(std::memory_order_acquire) != n) cpu_relax();
  }
};

// Samples are numbered from 0 in drawing order; sample s lives in slot
// s % R. The calling thread draws samples up to R ahead of the one it
// applies next and publishes them; any thread claims the lowest published
// sample not yet claimed, evaluates it and marks its slot done.
class Speculation final : public Job {
 public:
  Speculation(SampleLoop& loop, int threads, int slots)
      : loop_(loop), T_(threads), R_(slots), batch_(static_cast<std::uint32_t>(std::max(1, slots / 4))) {
    done_.reset(new (std::nothrow) PaddedWord[static_cast<std::size_t>(slots)]);
    after_.reset(new (std::nothrow) RandState[static_cast<std::size_t>(slots)]);
    if (done_)
      for (int k = 0; k < slots; ++k) done_[k].v.store(kNone, std::memory_order_relaxed);
    std::fegetenv(&fenv_);
  }

  bool ready() const { return done_ && after_; }

  // Tasks for the threads of this run (run_tasks on its calling thread).
  void run_tasks(int n, TaskFn fn, void* ctx) {
    tasks_.publish(n, fn, ctx);
    wake();
    tasks_.take_part(n);
  }

  LoopEnd run() {
    t_calling = this;
    RandState applied = get_rand_state();
    std::uint32_t epoch = 0;
    std::uint32_t next_draw = 0, next_apply = 0;
    bool can_draw = true;
    pool().post(this, T_ - 1);

    for (;;) {
      // Refill the ring in batches (one store of the published count per
      // batch), or at once when it runs empty.
      const std::uint32_t free_slots = static_cast<std::uint32_t>(R_) - (next_draw - next_apply);
      if (can_draw && (free_slots >= batch_ || next_draw == next_apply)) {
        const std::uint32_t first = next_draw;
        while (next_draw - next_apply < static_cast<std::uint32_t>(R_)) {
          const int slot = static_cast<int>(next_draw % R_);
          if (!loop_.draw(slot)) {
            can_draw = false;
            break;
          }
          after_[slot] = get_rand_state();
          ++next_draw;
        }
        if (next_draw != first) {
          published_.v.store(pack(epoch, next_draw));
          wake();
        }
      }
      if (next_draw == next_apply) {  // nothing drawn and nothing more may be: the loop is over
        finish();
        return LoopEnd::stopped;
      }
      if (cancel_requested()) {
        finish();
        set_rand_state(applied);
        return LoopEnd::cancelled;
      }
      const int slot = static_cast<int>(next_apply % R_);
      const std::uint64_t want = pack(epoch, next_apply);
      while (done_[slot].v.load(std::memory_order_acquire) != want) {
        const std::uint64_t c = try_claim();
        if (c != kNone)
          evaluate(c, 0);
        else
          cpu_relax();
      }
      const RandState drawing = get_rand_state();
      set_rand_state(after_[slot]);
      const Step step = loop_.apply(slot);
      ++next_apply;
      if (step == Step::stop) {
        finish();
        return LoopEnd::stopped;
      }
      applied = get_rand_state();
      if (loop_.draws_follow_generator() && !same_state(applied, after_[slot])) {
        // The decisions drew from the generator: the samples after this one
        // come from the state they left. Take back those already drawn.
        const std::uint64_t c = claimed_.v.exchange(kBlocked);
        if (epoch_of(c) == epoch)
          for (std::uint32_t s = next_apply; s < seq_of(c); ++s)
            while (done_[s % R_].v.load(std::memory_order_acquire) != pack(epoch, s)) cpu_relax();
        while (next_draw != next_apply) {
          --next_draw;
          loop_.undraw(static_cast<int>(next_draw % R_));
        }
        ++epoch;
        published_.v.store(pack(epoch, next_draw));
        claimed_.v.store(pack(epoch, next_apply));
        can_draw = true;
      } else {
        set_rand_state(drawing);
      }
    }
  }

  // The claim `c` is no longer wanted: the run is over or has moved to a
  // later epoch (or is between two, kBlocked).
  bool abandoned(std::uint64_t c) const {
    return finished_.load(std::memory_order_relaxed) ||
           epoch_of(claimed_.v.load(std::memory_order_relaxed)) != epoch_of(c);
  }

  void help(int worker) override {
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&fenv_);  // the calling thread's rounding and exception modes
    int idle = 0;
    while (!finished_.load(std::memory_order_acquire)) {
      if (tasks_.run_one(worker)) {
        idle = 0;
        continue;
      }
      const std::uint64_t c = try_claim();
      if (c != kNone) {
        evaluate(c, worker);
        idle = 0;
        continue;
      }
      if (++idle < kSpins) {
        cpu_relax();
        continue;
      }
      std::unique_lock<std::mutex> lk(m_);
      sleeping_.fetch_add(1);
      cv_.wait(lk, [&] { return finished_.load() || claimable() || tasks_left(); });
      sleeping_.fetch_sub(1);
      idle = 0;
    }
    std::fesetenv(&own);
  }

 private:
  bool tasks_left() const {
    const std::uint64_t w = tasks_.word.load(), lim = tasks_.limit.load();
    return (w >> 32) == (lim >> 32) && static_cast<std::uint32_t>(w) < static_cast<std::uint32_t>(lim);
  }

  bool claimable() const {
    const std::uint64_t c = claimed_.v.load(), p = published_.v.load();
    return epoch_of(c) == epoch_of(p) && seq_of(c) < seq_of(p);
  }

  // The claimed (epoch, sample), or kNone when nothing is left to claim.
  std::uint64_t try_claim() {
    std::uint64_t c = claimed_.v.load();
    for (;;) {
      const std::uint64_t p = published_.v.load();
      if (epoch_of(c) != epoch_of(p) || seq_of(c) >= seq_of(p)) return kNone;
      if (claimed_.v.compare_exchange_weak(c, c + 1)) return c;
    }
  }

  void evaluate(std::uint64_t c, int worker) {
    const int slot = static_cast<int>(seq_of(c) % R_);
    if (worker != 0) {
      t_run = this;
      t_claim = c;
    }
    loop_.evaluate(slot, worker);
    t_run = nullptr;
    done_[slot].v.store(c, std::memory_order_release);
  }

  void wake() {
    if (sleeping_.load() > 0) {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
  }

  // Ends the region: nothing more is claimed, every helper leaves.
  void finish() {
    t_calling = nullptr;
    claimed_.v.store(kBlocked);
    finished_.store(true);
    {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
    pool().retire(this);
  }

  SampleLoop& loop_;
  TaskGroup tasks_;
  const int T_, R_;
  const std::uint32_t batch_;  // free slots that make the calling thread draw again
  std::fenv_t fenv_;
  PaddedWord published_{{0}}, claimed_{{0}};
  std::unique_ptr<PaddedWord[]> done_;  // per slot: the (epoch, sample) evaluated in it
  std::unique_ptr<RandState[]> after_;  // per slot: the generator after its draw
  alignas(64) std::atomic<bool> finished_{false};
  alignas(64) std::atomic<int> sleeping_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

// Tasks on pool workers of their own, for a calling thread outside a run.
class TaskJob final : public Job {
 public:
  TaskJob() { std::fegetenv(&fenv_); }
  void help(int worker) override {
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&fenv_);  // the calling thread's rounding and exception modes
    while (group.run_one(worker)) {
    }
    std::fesetenv(&own);
  }
  TaskGroup group;

 private:
  std::fenv_t fenv_;
};

}  // namespace

void run_tasks(int n, int threads, TaskFn fn, void* ctx) {
  if (n <= 0) return;
  if (t_calling) {
    t_calling->run_tasks(n, fn, ctx);
    return;
  }
  const int helpers = std::min(threads, n) - 1;
  if (helpers <= 0) {
    for (int i = 0; i < n; ++i) fn(i, 0, ctx);
    return;
  }
  TaskJob job;
  job.group.publish(n, fn, ctx);  // before any helper is admitted
  pool().post(&job, helpers);
  job.group.take_part(n);
  pool().retire(&job);
}

long set_inline_time(long microseconds) { return g_inline_us.exchange(microseconds); }

namespace {
struct Pieces {
  int N, piece;
  PairsFn fn;
  void* ctx;
};
void run_piece(int task, int, void* ctx) {
  const Pieces& p = *static_cast<const Pieces*>(ctx);
  const int i0 = task * p.piece;
  p.fn(i0, std::min(p.N, i0 + p.piece), p.ctx);
}
}  // namespace

void split_pairs(int N, int threads, PairsFn fn, void* ctx) {
  if (N < kSplitPairs || threads <= 1 || t_worker) {
    fn(0, N, ctx);
    return;
  }
  // About four pieces per thread, of at least 2048 pairs, multiples of four.
  int piece = N / (4 * threads);
  if (piece < 2048) piece = 2048;
  piece = (piece + 3) / 4 * 4;
  Pieces p{N, piece, fn, ctx};
  run_tasks((N + piece - 1) / piece, threads, run_piece, &p);
}

bool sample_abandoned() { return t_run && t_run->abandoned(t_claim); }

int ring_slots(int threads) { return threads <= 1 ? 1 : std::min(std::max(32 * threads, 256), kMaxSlots); }

namespace {
// One sample on the calling thread alone: false, with *end set, once the
// run is over.
bool inline_sample(SampleLoop& loop, LoopEnd* end) {
  if (cancel_requested()) {
    *end = LoopEnd::cancelled;
    return false;
  }
  if (!loop.draw(0)) {  // not reached: apply stops first
    *end = LoopEnd::stopped;
    return false;
  }
  loop.evaluate(0, 0);
  if (loop.apply(0) == Step::stop) {
    *end = LoopEnd::stopped;
    return false;
  }
  return true;
}
}  // namespace

LoopEnd run_samples(SampleLoop& loop, int threads, int slots) {
  // Every run starts on the calling thread alone; one that is still going
  // after the inline time (half a millisecond) goes on with the workers.
  // Short runs, which waking the workers would only slow down, never touch
  // them; the answers are the same either way.
  const bool parallel = threads > 1 && slots > 1;
  const std::chrono::microseconds inline_time{g_inline_us.load(std::memory_order_relaxed)};
  const auto start = std::chrono::steady_clock::now();
  LoopEnd end = LoopEnd::stopped;
  for (unsigned k = 0;; ++k) {
    if (parallel && (inline_time.count() <= 0 ||
                     ((k & 7) == 7 && std::chrono::steady_clock::now() - start >= inline_time)))
      break;
    if (!inline_sample(loop, &end)) return end;
  }
  Speculation run(loop, threads, std::min(slots, kMaxSlots));
  if (!run.ready()) {  // no memory for the ring's marks: the calling thread alone, as answers go the same
    while (inline_sample(loop, &end)) {
    }
    return end;
  }
  return run.run();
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
