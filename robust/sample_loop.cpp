#include "robust/sample_loop.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "robust/cancel.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {
namespace {

// Pauses a helper spins for work before it sleeps (some tens of
// microseconds; the calling thread's decisions, a local optimisation
// above all, may keep it waiting much longer).
constexpr int kSpins = 4000;

constexpr int kMaxSlots = 1024;

// Slots a light loop draws between two publications of its draws.
constexpr std::uint32_t kLightPublish = 4;

// The pace check of a run's helpers: they are paused when a window of
// samples (kWindowNs of the calling thread's own pace at least) took
// kBehind times what the calling thread alone would have taken, or when
// the calling thread waited for one sample longer than kStallSamples of
// its own and kStallNs (ns). Samples differ (one to three models, some
// rejected before their pass), so neither bound is tight.
constexpr double kBehind = 1.25;
constexpr double kStallSamples = 8;
constexpr double kStallNs = 2e6;
constexpr double kWindowNs = 2e6;
// The longest pause, in windows: a trial of the helpers that fails costs at
// most two windows a quarter slower, a few per cent of a pause this long,
// and a machine that has cores free again gets them back within it.
constexpr std::uint32_t kMostPauseWindows = 16;

std::atomic<TestThreads> g_test_threads{TestThreads::off};
bool at_once() { return g_test_threads.load(std::memory_order_relaxed) != TestThreads::off; }

// A word on a cache line of its own: the calling thread writes the
// counters, the workers the done marks, and none should slow the others.
struct alignas(64) PaddedWord {
  std::atomic<std::uint64_t> v;
};

// The claim counter of a region: the numbers first, first + 1, ... handed
// out one at a time to whichever thread asks, up to a limit the owner
// raises as it publishes work, all under an epoch. A ticket is (epoch,
// number) in one word, and so are the counter's two words, so that a claim
// made under an epoch the owner has left cannot succeed: the owner blocks
// the counter (its next word takes an epoch that is never published),
// and every compare-exchange against a word read before fails.
//
// One owner thread calls open, publish and block; any thread claims.
class ClaimCounter {
 public:
  using Ticket = std::uint64_t;
  static constexpr Ticket kNone = ~Ticket{0};

  static std::uint32_t epoch_of(Ticket t) { return static_cast<std::uint32_t>(t >> 32); }
  static std::uint32_t number_of(Ticket t) { return static_cast<std::uint32_t>(t); }
  static Ticket ticket(std::uint32_t epoch, std::uint32_t number) {
    return (static_cast<Ticket>(epoch) << 32) | number;
  }

  // Owner: from now on claims run under `epoch` from `first`, up to `limit`
  // (exclusive). Only after block(), or before any claim.
  void open(std::uint32_t epoch, std::uint32_t first, std::uint32_t limit) {
    limit_.v.store(ticket(epoch, limit));
    next_.v.store(ticket(epoch, first));
  }

  // Owner: numbers below `limit` may be claimed under `epoch` (the open one).
  void publish(std::uint32_t epoch, std::uint32_t limit) { limit_.v.store(ticket(epoch, limit)); }

  // Owner: no claim succeeds until the next open. Returns the next word as
  // it was: every number below it in its epoch has been handed out.
  Ticket block() { return next_.v.exchange(kBlocked); }

  // Any thread: the next number, or kNone when none is open to claim.
  Ticket claim() {
    Ticket c = next_.v.load();
    for (;;) {
      const Ticket lim = limit_.v.load();
      if (epoch_of(c) != epoch_of(lim) || number_of(c) >= number_of(lim)) return kNone;
      if (next_.v.compare_exchange_weak(c, c + 1)) return c;
    }
  }

  // Any thread: claims ticket t if it is the next one to hand out (and
  // published); false when it is not.
  bool claim_exactly(Ticket t) {
    const Ticket lim = limit_.v.load();
    if (epoch_of(t) != epoch_of(lim) || number_of(t) >= number_of(lim)) return false;
    Ticket c = t;
    return next_.v.compare_exchange_strong(c, t + 1);
  }

  // Any thread: a claim now might succeed.
  bool claimable() const {
    const Ticket c = next_.v.load(), lim = limit_.v.load();
    return epoch_of(c) == epoch_of(lim) && number_of(c) < number_of(lim);
  }

  // Any thread: the counter is still in the epoch of ticket t (not blocked,
  // not moved on).
  bool in_epoch_of(Ticket t) const { return epoch_of(next_.v.load(std::memory_order_relaxed)) == epoch_of(t); }

 private:
  static constexpr Ticket kBlocked = ~Ticket{0} << 32;  // an epoch never opened
  PaddedWord next_{{0}}, limit_{{0}};
};

bool same_state(const RandState& a, const RandState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ----------------------------------------------------------- task groups

// Set while the thread executes handed-out work (a task or an evaluate):
// run_tasks and split_pairs then do their work inline.
thread_local int t_busy = 0;
// The worker number of the thread's handed-out work (0 on a calling thread).
thread_local int t_worker_no = 0;

struct BusyScope {
  int saved_no;
  explicit BusyScope(int worker) : saved_no(t_worker_no) {
    ++t_busy;
    t_worker_no = worker;
  }
  ~BusyScope() {
    --t_busy;
    t_worker_no = saved_no;
  }
};

bool inside_parallel_work() { return t_busy > 0 || on_pool_worker(); }

// A set of tasks for threads that are already in a region (or that join one
// for it): any of them claims the next task number; the group's owner takes
// part and waits for the last. Each publication opens a new epoch of the
// claim counter, so a claim still racing for the last group fails.
struct TaskGroup {
  ClaimCounter claims;
  std::uint32_t epoch = 0;
  std::atomic<int> done{0};
  TaskFn fn = nullptr;
  void* ctx = nullptr;

  // Runs one task if one is left; false when none is.
  bool run_one(int worker) {
    const ClaimCounter::Ticket t = claims.claim();
    if (t == ClaimCounter::kNone) return false;
    {
      BusyScope busy(worker);
      fn(static_cast<int>(ClaimCounter::number_of(t)), worker, ctx);
    }
    done.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  bool left() const { return claims.claimable(); }

  // Publishes n tasks of f (the owner, with no task of the group's last
  // publication left running).
  void publish(int n, TaskFn f, void* c) {
    claims.block();
    fn = f;
    ctx = c;
    done.store(0, std::memory_order_relaxed);
    claims.open(++epoch, 0, static_cast<std::uint32_t>(n));
  }

  // The owner's part: tasks until none is left, then the wait for the n.
  // Returns whether the hand-over paid: the whole took no longer than the
  // owner's own tasks, at their pace, would have taken for all n.
  bool take_part(int n) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::duration own{0};
    int mine = 0;
    for (;;) {
      const Clock::time_point t = Clock::now();
      if (!run_one(0)) break;
      own += Clock::now() - t;
      ++mine;
    }
    while (done.load(std::memory_order_acquire) != n) cpu_relax();
    return mine == 0 || (Clock::now() - start) * mine <= own * n;
  }
};

// ------------------------------------------------ the ordered sample loop

class SampleRegion;
// The run and the ticket a worker is evaluating, for sample_abandoned.
thread_local const SampleRegion* t_run = nullptr;
thread_local ClaimCounter::Ticket t_ticket = 0;
// The run whose calling thread this is, for run_tasks.
thread_local SampleRegion* t_calling = nullptr;

// The marks of a ring (robust/sample_loop.h): per slot the ticket last
// evaluated in it, and the generator after its draw.
struct SlotMarks {
  PaddedWord done;
  RandState after;
};

// The calling thread draws samples up to R ahead of the one it applies next
// and publishes them; any thread claims the lowest published sample not yet
// claimed, evaluates it and marks its slot done.
//
// The region and the ring's marks live in one work buffer of the calling
// thread, which the region detaches from the pool when the run ends: the
// calling thread waits only for the helpers that are evaluating (they
// touch the driver's memory), and the last helper to leave frees the
// buffer. A helper that was admitted but has yet to get a core thus never
// holds the run up.
class SampleRegion final : public PoolJob {
 public:
  // The region for a run, or null when its memory cannot be had.
  static SampleRegion* make(SampleLoop& loop, int threads, int slots) {
    const std::size_t head = (sizeof(SampleRegion) + 63) / 64 * 64;
    const std::size_t bytes = head + static_cast<std::size_t>(slots) * sizeof(SlotMarks) + 64;
    void* raw = work_alloc(bytes);
    if (!raw) return nullptr;
    char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + 63) / 64 * 64);
    SlotMarks* marks = reinterpret_cast<SlotMarks*>(at + head);
    for (int k = 0; k < slots; ++k) {
      new (&marks[k]) SlotMarks;
      marks[k].done.v.store(ClaimCounter::kNone, std::memory_order_relaxed);
    }
    return new (at) SampleRegion(loop, threads, slots, marks, raw);
  }

  void release() override {
    void* raw = raw_;
    this->~SampleRegion();  // SlotMarks are trivially destructible
    std::free(raw);
  }

  // Tasks for the threads of this run (run_tasks on its calling thread);
  // whether the hand-over paid.
  bool run_tasks(int n, TaskFn fn, void* ctx) {
    tasks_.publish(n, fn, ctx);
    wake();
    return tasks_.take_part(n);
  }

  // solo_ns: what one sample's draw and evaluation took the calling thread
  // alone (nanoseconds; 0 when not known: no checks). The run checks,
  // window by window, that its samples come in no slower than that with the
  // helpers, and pauses them when they do not (a busy machine, where a
  // helper that holds the next sample may wait for a core). Where the work
  // runs never changes an answer.
  LoopEnd run(double solo_ns, RunPlan* plan) {
    t_calling = this;
    RandState applied = get_rand_state();
    claims_.open(epoch_, 0, 0);
    post_job(this, T_ - 1);
    Pace pace(*this, solo_ns, plan);
    for (;;) {
      refill();
      if (next_draw_ == next_apply_) {  // nothing drawn and nothing more may be: the loop is over
        finish();
        return LoopEnd::stopped;
      }
      if (cancel_requested()) {
        finish();
        set_rand_state(applied);
        return LoopEnd::cancelled;
      }
      const int slot = static_cast<int>(next_apply_ % R_);
      wait_until_done(slot, pace);
      const RandState drawing = get_rand_state();
      set_rand_state(marks_[slot].after);
      const Pace::Clock::time_point apply_start = pace.apply_begins();
      const Step step = loop_.apply(slot);
      ++next_apply_;
      pace.applied(apply_start, next_apply_);
      if (step == Step::stop) {
        finish();
        return LoopEnd::stopped;
      }
      applied = get_rand_state();
      if (step == Step::round || (loop_.draws_follow_generator() && !same_state(applied, marks_[slot].after)))
        take_back_drawn();
      else
        set_rand_state(drawing);
    }
  }

  // The ticket `t` is no longer wanted: the run is over or has moved to a
  // later epoch (or is between two).
  bool abandoned(ClaimCounter::Ticket t) const {
    return finished_.load(std::memory_order_relaxed) || !claims_.in_epoch_of(t);
  }

  void help(int worker) override {
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&fenv_);  // the calling thread's rounding and exception modes
    int idle = 0;
    while (!finished_.load(std::memory_order_acquire)) {
      if (paused_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return finished_.load() || !paused_.load(); });
        idle = 0;
        continue;
      }
      if (tasks_.run_one(worker)) {
        idle = 0;
        continue;
      }
      if (claims_.claimable()) {
        // Counted before the claim, so that the calling thread, once it has
        // blocked the claims and sees none busy, knows no one will touch a slot.
        busy_.fetch_add(1);
        const ClaimCounter::Ticket c = claims_.claim();
        if (c != ClaimCounter::kNone) evaluate(c, worker);
        busy_.fetch_sub(1);
        idle = 0;
        continue;
      }
      if (++idle < kSpins) {
        cpu_relax();
        continue;
      }
      std::unique_lock<std::mutex> lk(m_);
      sleeping_.fetch_add(1);
      cv_.wait(lk, [&] { return finished_.load() || paused_.load() || claims_.claimable() || tasks_.left(); });
      sleeping_.fetch_sub(1);
      idle = 0;
    }
    std::fesetenv(&own);
  }

 private:
  // The pace check of one run (see run()): the helpers are judged window by
  // window against solo_ns, and while the calling thread waits for a sample
  // a helper holds.
  class Pace {
   public:
    using Clock = std::chrono::steady_clock;

    Pace(SampleRegion& region, double solo_ns, RunPlan* plan)
        : region_(region), plan_(plan), solo_ns_(solo_ns), checking_(solo_ns > 0),
          fixed_pace_(solo_ns >= 1e300),  // the tests' at_once_then_paused
          window_(window_for(solo_ns, region.T_)), window_start_(Clock::now()) {}

    // The calling thread starts waiting for a sample with a helper.
    void start_wait() { spins_ = 0; }

    // One more spin of that wait: a helper that keeps the calling thread
    // waiting much longer than a sample of its own would take (and longer
    // than a time slice of a busy machine's scheduler) has been left
    // without a core, and may be again.
    void waiting() {
      if (!checking_ || paused_ || (++spins_ & 63) != 0) return;
      const Clock::time_point t = Clock::now();
      if (spins_ == 64)
        wait_start_ = t;
      else if (std::chrono::duration<double, std::nano>(t - wait_start_).count() >
               std::max(kStallSamples * solo_ns_, kStallNs))
        pause();
    }

    Clock::time_point apply_begins() const { return checking_ ? Clock::now() : Clock::time_point{}; }

    // A sample was applied; `applied` samples are now. The time in apply
    // does not count against the helpers.
    void applied(Clock::time_point apply_start, std::uint32_t applied) {
      if (!checking_) return;
      const Clock::time_point t = Clock::now();
      in_apply_ += t - apply_start;
      if (applied - window_first_ < window_) return;
      const double ns = std::chrono::duration<double, std::nano>(t - window_start_ - in_apply_).count();
      const double per_sample = ns / (applied - window_first_);
      if (paused_) {
        if (!fixed_pace_) solo_ns_ = per_sample;  // the calling thread's pace now
        if (--paused_left_ == 0) {
          region_.set_paused(false);
          paused_ = false;
          warm_ = false;  // the helpers wake up in the next window
          if (plan_) plan_->helpers_pay = true;
        }
      } else if (warm_ && per_sample >= kBehind * solo_ns_) {
        pause();
      } else {
        warm_ = true;
      }
      window_start_ = t;
      in_apply_ = Clock::duration{0};
      window_first_ = applied;
    }

   private:
    // A window: at least 32 samples, two per thread and kWindowNs of the
    // calling thread's own pace; the first one, in which the helpers wake
    // up, is not judged.
    static std::uint32_t window_for(double solo_ns, int threads) {
      const double per_window = solo_ns > 0 ? kWindowNs / solo_ns : 0;
      return static_cast<std::uint32_t>(std::max({32.0, 2.0 * threads, std::min(per_window, 1e6)}));
    }

    // Helpers that fall behind are paused for pause_windows_ windows (one,
    // two, four, ... up to kMostPauseWindows as they keep falling behind),
    // in which the calling thread measures its own pace afresh, and then
    // let back in.
    void pause() {
      region_.set_paused(true);
      paused_ = true;
      paused_left_ = pause_windows_;
      pause_windows_ = std::min<std::uint32_t>(2 * pause_windows_, kMostPauseWindows);
      if (plan_) plan_->helpers_pay = false;
    }

    SampleRegion& region_;
    RunPlan* const plan_;
    double solo_ns_;
    const bool checking_, fixed_pace_;
    const std::uint32_t window_;
    bool warm_ = false, paused_ = false;
    std::uint32_t pause_windows_ = 1, paused_left_ = 0;  // the next pause's length, what is left of this one
    Clock::time_point window_start_, wait_start_{};
    Clock::duration in_apply_{0};
    std::uint32_t window_first_ = 0;
    unsigned spins_ = 0;
  };

  // Refills the ring in batches (one store of the published count per
  // batch), or at once when it runs empty.
  void refill() {
    const std::uint32_t free_slots = static_cast<std::uint32_t>(R_) - (next_draw_ - next_apply_);
    if (!can_draw_ || (free_slots < batch_ && next_draw_ != next_apply_)) return;
    const std::uint32_t first = next_draw_;
    while (next_draw_ - next_apply_ < static_cast<std::uint32_t>(R_)) {
      const int slot = static_cast<int>(next_draw_ % R_);
      if (!loop_.draw(slot)) {
        can_draw_ = false;
        break;
      }
      marks_[slot].after = get_rand_state();
      ++next_draw_;
      // Light samples: the helpers start on the first slots while the
      // calling thread draws the rest; sleeping helpers are woken once a
      // refill, not at every publication (each wake is a system call).
      if (light_ && (next_draw_ - first) % kLightPublish == 0) {
        claims_.publish(epoch_, next_draw_);
        if (next_draw_ - first == kLightPublish) wake();
      }
    }
    if (next_draw_ != first) {
      claims_.publish(epoch_, next_draw_);
      if (!light_ || next_draw_ - first < kLightPublish) wake();
    }
  }

  // The calling thread evaluates published samples itself until the one in
  // `slot` is done.
  void wait_until_done(int slot, Pace& pace) {
    const ClaimCounter::Ticket want = ClaimCounter::ticket(epoch_, next_apply_);
    pace.start_wait();
    while (marks_[slot].done.v.load(std::memory_order_acquire) != want) {
      // Light samples: the calling thread's draws and applies are the run's
      // pace, so it evaluates no sample ahead of the one it waits for (but
      // any while the helpers are paused).
      if (light_ && !paused_.load(std::memory_order_relaxed)) {
        if (claims_.claim_exactly(want)) {
          evaluate(want, 0);
          continue;
        }
      } else {
        const ClaimCounter::Ticket c = claims_.claim();
        if (c != ClaimCounter::kNone) {
          evaluate(c, 0);
          continue;
        }
      }
      cpu_relax();
      pace.waiting();
    }
  }

  // The decisions of the sample just applied drew from the generator: the
  // samples after it come from the state they left. Takes back those
  // already drawn, once every one handed out is done, and opens a new epoch.
  void take_back_drawn() {
    const ClaimCounter::Ticket c = claims_.block();
    if (ClaimCounter::epoch_of(c) == epoch_)
      for (std::uint32_t s = next_apply_; s < ClaimCounter::number_of(c); ++s)
        while (marks_[s % R_].done.v.load(std::memory_order_acquire) != ClaimCounter::ticket(epoch_, s))
          cpu_relax();
    while (next_draw_ != next_apply_) {
      --next_draw_;
      loop_.undraw(static_cast<int>(next_draw_ % R_));
    }
    claims_.open(++epoch_, next_apply_, next_draw_);
    can_draw_ = true;
  }

  void evaluate(ClaimCounter::Ticket c, int worker) {
    const int slot = static_cast<int>(ClaimCounter::number_of(c) % R_);
    if (worker != 0) {
      t_run = this;
      t_ticket = c;
    }
    {
      BusyScope busy(worker);
      loop_.evaluate(slot, worker);
    }
    t_run = nullptr;
    marks_[slot].done.v.store(c, std::memory_order_release);
  }

  void wake() {
    if (sleeping_.load() > 0) {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
  }

  SampleRegion(SampleLoop& loop, int threads, int slots, SlotMarks* marks, void* raw)
      : PoolJob(true), loop_(loop), light_(loop.light_samples()), T_(threads), R_(slots),
        batch_(static_cast<std::uint32_t>(std::max(1, slots / 4))), marks_(marks), raw_(raw) {
    std::fegetenv(&fenv_);
  }

  // Paused, the helpers sleep after the evaluation they are in (whose
  // outcome the calling thread waits for as for any other) and the calling
  // thread goes on alone; let back in, they claim again.
  void set_paused(bool on) {
    paused_.store(on);
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  }

  // Ends the region: nothing more is claimed, every helper leaves, and the
  // region goes with the last of them; the calling thread waits only for
  // the evaluations under way. `this` is not to be touched afterwards.
  void finish() {
    t_calling = nullptr;
    claims_.block();
    finished_.store(true);
    {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
    while (busy_.load() != 0) cpu_relax();
    detach_job(this);
  }

  SampleLoop& loop_;
  const bool light_;  // loop_.light_samples()
  TaskGroup tasks_;
  ClaimCounter claims_;  // the published samples
  const int T_, R_;
  const std::uint32_t batch_;  // free slots that make the calling thread draw again
  std::fenv_t fenv_;
  SlotMarks* const marks_;  // R_ of them, after the region in its buffer
  void* const raw_;         // the buffer
  // The calling thread's cursor: the epoch of the claims, the next sample
  // to draw and to apply, whether the loop may draw more.
  std::uint32_t epoch_ = 0, next_draw_ = 0, next_apply_ = 0;
  bool can_draw_ = true;
  alignas(64) std::atomic<bool> finished_{false};
  std::atomic<int> busy_{0};  // helpers claiming or evaluating a sample
  std::atomic<bool> paused_{false};  // the helpers are to sleep
  alignas(64) std::atomic<int> sleeping_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

// Tasks on pool workers of their own, for a calling thread outside a run.
class TaskJob final : public PoolJob {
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

thread_local RunPlan* t_plan = nullptr;

}  // namespace

namespace {
// A hand-over that did not pay ends the handing out for the rest of the run
// (but not under the tests' at_once knob, which wants the threads in).
void note_hand_over(RunPlan* plan, bool paid) {
  if (paid || !plan) return;
  if (g_test_threads.load(std::memory_order_relaxed) == TestThreads::at_once) return;
  plan->helpers_pay = false;
}
}  // namespace

void run_tasks(int n, int threads, TaskFn fn, void* ctx) {
  if (n <= 0) return;
  if (inside_parallel_work()) {
    const int worker = t_worker_no;
    for (int i = 0; i < n; ++i) fn(i, worker, ctx);
    return;
  }
  RunPlan* plan = current_run_plan();
  int helpers = std::min(plan ? std::min(threads, plan->threads) : threads, n) - 1;
  if (helpers <= 0 || (plan && !plan->helpers_pay)) {
    for (int i = 0; i < n; ++i) fn(i, 0, ctx);
    return;
  }
  if (t_calling) {  // the run's own helpers
    note_hand_over(plan, t_calling->run_tasks(n, fn, ctx));
    return;
  }
  if (!at_once()) {  // no more helpers than idle CPUs (read once per run)
    int idle = plan ? plan->idle_cpus : -2;
    if (idle == -2) idle = idle_cpus();
    if (plan) plan->idle_cpus = idle;
    if (idle >= 0 && idle < helpers) helpers = idle;
    if (helpers <= 0) {
      for (int i = 0; i < n; ++i) fn(i, 0, ctx);
      return;
    }
  }
  TaskJob job;
  job.group.publish(n, fn, ctx);  // before any helper is admitted
  post_job(&job, helpers);
  const bool paid = job.group.take_part(n);
  retire_job(&job);
  note_hand_over(plan, paid);
}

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

void split_pairs(int N, int threads, PairsFn fn, void* ctx, int min_piece) {
  if (min_piece < 4) min_piece = 4;
  if (N < min_piece || threads <= 1 || inside_parallel_work()) {
    fn(0, N, ctx);
    return;
  }
  // About four pieces per thread, of at least min_piece pairs (kSplitPairs:
  // some tens of microseconds of work, a smaller piece would not pay for the
  // thread that takes it), multiples of four.
  int piece = N / (4 * threads);
  if (piece < min_piece) piece = min_piece;
  piece = (piece + 3) / 4 * 4;
  Pieces p{N, piece, fn, ctx};
  run_tasks((N + piece - 1) / piece, threads, run_piece, &p);
}

bool sample_abandoned() { return t_run && t_run->abandoned(t_ticket); }

int ring_slots(int threads) { return threads <= 1 ? 1 : std::min(std::max(32 * threads, 256), kMaxSlots); }

TestThreads set_test_threads(TestThreads mode) { return g_test_threads.exchange(mode); }
TestThreads test_threads() { return g_test_threads.load(std::memory_order_relaxed); }

int threads_for_run(int N, int models, int threads) {
  if (threads <= 1) return 1;
  if (at_once()) return threads;
  const long work = static_cast<long>(N) * models;
  const long most = work / kPairsPerThread;
  return static_cast<int>(std::max(1L, std::min(static_cast<long>(threads), most)));
}

long inline_samples(int N, int models) {
  if (at_once()) return 0;
  const long work = std::max(1L, static_cast<long>(N) * models);
  return std::max(1L, kInlineWork / work);
}

RunPlan* current_run_plan() { return t_plan; }
void push_run_plan(RunPlan* plan) {
  plan->outer = t_plan;
  t_plan = plan;
}
void pop_run_plan(RunPlan* plan) {
  if (t_plan == plan) t_plan = plan->outer;
}

namespace {
// One sample on the calling thread alone: false, with *end set, once the
// run is over.
// With `solo`, the time of its draw and evaluation since t0 is added to it.
bool inline_sample(SampleLoop& loop, LoopEnd* end, std::chrono::steady_clock::duration* solo = nullptr,
                   std::chrono::steady_clock::time_point t0 = {}) {
  if (cancel_requested()) {
    *end = LoopEnd::cancelled;
    return false;
  }
  if (!loop.draw(0)) {  // not reached: apply stops first
    *end = LoopEnd::stopped;
    return false;
  }
  loop.evaluate(0, 0);
  if (solo) *solo += std::chrono::steady_clock::now() - t0;
  if (loop.apply(0) == Step::stop) {
    *end = LoopEnd::stopped;
    return false;
  }
  return true;
}
}  // namespace

LoopEnd run_samples(SampleLoop& loop, int threads, int slots) {
  // Every run starts on the calling thread alone; one that is still going
  // after its inline samples goes on with the workers. Runs that the
  // stopping rule ends early, which waking the workers would only slow
  // down, never touch them; the answers are the same either way.
  LoopEnd end = LoopEnd::stopped;
  if (threads <= 1 || slots <= 1) {
    while (inline_sample(loop, &end)) {
    }
    return end;
  }
  long inline_count = kDefaultInlineSamples;
  RunPlan* plan = current_run_plan();
  if (plan && plan->slots != slots) plan = nullptr;  // not the run it sized
  if (plan) inline_count = plan->inline_samples;
  if (at_once()) inline_count = 0;
  // The inline samples also tell what a sample's draw and evaluation cost
  // the calling thread alone, for the run's check of its workers.
  using Clock = std::chrono::steady_clock;
  Clock::duration solo{0};
  for (long k = 0; k < inline_count; ++k) {
    const Clock::time_point t0 = Clock::now();
    if (!inline_sample(loop, &end, &solo, t0)) return end;
  }
  // Every helper the run may have: the pace check pauses them where the
  // machine has no cores for them. (A count of idle CPUs taken at
  // this moment would decide a long run on a snapshot of other programs'
  // bursts.)
  SampleRegion* run = SampleRegion::make(loop, threads, std::min(slots, kMaxSlots));
  if (!run) {  // no memory for the ring's marks: the calling thread alone, with the same answers
    while (inline_sample(loop, &end)) {
    }
    return end;
  }
  double solo_ns = inline_count > 0 ? std::chrono::duration<double, std::nano>(solo).count() / inline_count
                                     : plan ? plan->solo_ns : 0.0;
  if (g_test_threads.load(std::memory_order_relaxed) == TestThreads::at_once_then_paused) solo_ns = 1e300;
  return run->run(solo_ns, plan);  // run ends the region
}

}  // namespace kestrel
