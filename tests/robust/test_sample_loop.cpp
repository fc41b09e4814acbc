// The ordered sample loop: the same decisions, draws and generator state at
// every thread count, for a toy loop and for both drivers.
#include "robust/sample_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/exp_ranF.h"
#include "robust/exp_ranH.h"
#include "robust/randgen.h"
#include "robust/rtools.h"
#include "robust/threads.h"
#include "support/synth.h"

namespace kestrel {
namespace {

// While it lives, every run uses all its threads and the workers join it
// from its first sample, short and small ones included (else most of the
// runs here would stay on the calling thread).
struct WorkersFromTheStart {
  explicit WorkersFromTheStart(TestThreads mode = TestThreads::at_once) : saved(set_test_threads(mode)) {}
  ~WorkersFromTheStart() { set_test_threads(saved); }
  TestThreads saved;
};

bool same_state(const RandState& a, const RandState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A loop with every feature a driver uses: samples drawn from the generator
// (or reseeded from the draw before, as kestrelF does), an evaluation that
// takes a while and is a pure function of the draw, and decisions that now
// and then draw from the generator themselves (as a local optimisation with
// an inlier limit does) and stop after a limit that falls.
class ToyLoop final : public SampleLoop {
 public:
  struct Slot {
    long draw;
    unsigned long value;
    int worker;
  };
  ToyLoop(bool follow, int limit, int slots) : follow_(follow), limit_(limit), slots_(static_cast<std::size_t>(slots)) {}

  bool draws_follow_generator() const override { return follow_; }
  bool draw(int k) override {
    if (ahead_ >= limit_) return false;
    if (!follow_) srand(static_cast<unsigned>(seed_));
    slots_[k].draw = random();
    if (!follow_) seed_ = rand();
    ++ahead_;
    return true;
  }
  void undraw(int) override { --ahead_; }
  void evaluate(int k, int worker) override {
    unsigned long v = static_cast<unsigned long>(slots_[k].draw);
    for (int i = 0; i < 20000; ++i) v = v * 6364136223846793005ul + 1442695040888963407ul;  // some microseconds: long runs bring the workers in
    slots_[k].value = v;
    slots_[k].worker = worker;
  }
  Step apply(int k) override {
    ++applied_;
    trace.push_back(slots_[k].value);
    workers.push_back(slots_[k].worker);
    if (slots_[k].value % 97 == 0) trace.push_back(static_cast<unsigned long>(random()));
    if (slots_[k].value % 11 == 0 && limit_ > applied_ + 5) limit_ -= 3;
    return applied_ >= limit_ ? Step::stop : Step::next;
  }

  std::vector<unsigned long> trace;
  std::vector<int> workers;  // per applied sample: the worker that evaluated it

 private:
  const bool follow_;
  int limit_, ahead_ = 0, applied_ = 0;
  int seed_ = 12345;
  std::vector<Slot> slots_;
};

struct ToyRun {
  std::vector<unsigned long> trace;
  std::vector<int> workers;
  RandState after;
  LoopEnd end;
};

ToyRun run_toy(bool follow, int limit, int threads, CancelCheck check = nullptr, void* ctx = nullptr) {
  srand(77);
  ToyLoop loop(follow, limit, ring_slots(threads));
  CancelScope cancel(check, ctx);
  ToyRun r;
  r.end = run_samples(loop, threads, ring_slots(threads));
  r.trace = loop.trace;
  r.workers = loop.workers;
  r.after = get_rand_state();
  return r;
}

// The workers in from the first sample, and also paused and let back in by
// turns (the calling thread goes on alone with the ring in between).
const TestThreads kModes[] = {TestThreads::at_once, TestThreads::at_once_then_paused};

TEST(RunSamples, EveryThreadCountAppliesTheSameOutcomesAndLeavesTheSameGenerator) {
  for (const TestThreads mode : kModes) {
    WorkersFromTheStart workers(mode);
    SCOPED_TRACE(mode == TestThreads::at_once ? "workers at once" : "workers paused by turns");
    for (const bool follow : {true, false}) {
      for (const int limit : {1, 2, 17, 300, 1500}) {
        const ToyRun one = run_toy(follow, limit, 1);
        ASSERT_EQ(one.end, LoopEnd::stopped);
        for (const int t : {2, 3, 8, 16, 40}) {
          for (int rep = 0; rep < 5; ++rep) {  // other interleavings each time
            const ToyRun many = run_toy(follow, limit, t);
            EXPECT_EQ(many.end, LoopEnd::stopped);
            EXPECT_EQ(many.trace, one.trace) << "follow " << follow << " limit " << limit << " threads " << t;
            EXPECT_TRUE(same_state(many.after, one.after)) << "follow " << follow << " limit " << limit << " threads " << t;
          }
        }
      }
    }
  }
}

// Cancels at the k-th check point.
struct Countdown {
  int left;
};
bool count_down(void* ctx) { return static_cast<Countdown*>(ctx)->left-- == 0; }

TEST(RunSamples, ACancelledRunStopsAtTheSameSampleWithTheSameGenerator) {
  WorkersFromTheStart workers;
  for (const bool follow : {true, false}) {
    for (const int k : {0, 1, 5, 40}) {
      Countdown c1{k};
      const ToyRun one = run_toy(follow, 300, 1, count_down, &c1);
      ASSERT_EQ(one.end, LoopEnd::cancelled);
      for (const int t : {2, 8, 16}) {
        Countdown ct{k};
        const ToyRun many = run_toy(follow, 300, t, count_down, &ct);
        EXPECT_EQ(many.end, LoopEnd::cancelled);
        EXPECT_EQ(many.trace, one.trace) << "k " << k << " threads " << t;
        EXPECT_TRUE(same_state(many.after, one.after)) << "k " << k << " threads " << t;
      }
    }
  }
}

// The ring's marks are a counted work buffer: where they cannot be had, the
// run goes on on the calling thread alone and applies what the one-thread
// run applies.
TEST(RunSamples, NoMemoryForTheRingsMarksLeavesTheRunOnTheCallingThreadWithTheSameAnswer) {
  WorkersFromTheStart workers;
  for (const bool follow : {true, false}) {
    const ToyRun one = run_toy(follow, 300, 1);
    for (const int t : {2, 8}) {
      fail_allocation_after(0);
      const ToyRun many = run_toy(follow, 300, t);
      WorkBuf<int> probe(1);  // fails too unless the run met the armed failure
      fail_allocation_after(-1);
      SCOPED_TRACE(::testing::Message() << "follow " << follow << " threads " << t);
      EXPECT_TRUE(probe.ok()) << "the run made no counted allocation";
      EXPECT_EQ(many.end, LoopEnd::stopped);
      EXPECT_EQ(many.trace, one.trace);
      EXPECT_TRUE(same_state(many.after, one.after));
      EXPECT_EQ(many.workers, std::vector<int>(one.workers.size(), 0)) << "a worker evaluated a sample";
    }
  }
}

// How many threads a run takes and how long it stays on the calling thread
// follow from its size alone: N * models pair-model evaluations per sample,
// kPairsPerThread of them for each thread, kInlineWork of them before the
// workers come in.
struct SizeCase {
  int n, models, allowed;
  int threads;   // threads_for_run
  long inline_;  // inline_samples
};
const SizeCase kSizes[] = {
    {100, 3, 16, 1, kInlineWork / 300},        // too little per sample for a second thread
    {2 * kPairsPerThread - 1, 1, 16, 1, kInlineWork / (2 * kPairsPerThread - 1)},
    {2 * kPairsPerThread, 1, 16, 2, kInlineWork / (2 * kPairsPerThread)},
    {1000, 3, 16, 5, kInlineWork / 3000},
    {1000, 3, 3, 3, kInlineWork / 3000},       // never more than allowed
    {100000, 1, 16, 16, kInlineWork / 100000},
    {100000, 3, 1, 1, kInlineWork / 300000},   // one thread allowed, one used
    {50000000, 1, 8, 8, 1},                    // at least one inline sample
};

TEST(RunSamples, ThreadsAndInlineSamplesFollowTheSizeOfTheWork) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(::testing::Message() << "N " << c.n << " models " << c.models << " allowed " << c.allowed);
    EXPECT_EQ(threads_for_run(c.n, c.models, c.allowed), c.threads);
    EXPECT_EQ(inline_samples(c.n, c.models), std::max(1L, c.inline_));
  }
  WorkersFromTheStart workers;  // the tests' knob: every thread, from the first sample
  EXPECT_EQ(threads_for_run(100, 3, 16), 16);
  EXPECT_EQ(inline_samples(100, 3), 0);
}

// A run sized by RunThreads evaluates its first inline_samples samples on
// the calling thread, and a run too small for a second thread all of them.
TEST(RunSamples, TheFirstSamplesOfARunAndAllOfASmallOneStayOnTheCallingThread) {
  const TestThreads saved = set_test_threads(TestThreads::off);
  for (const int n : {100, 40000, 200000}) {
    RunThreads<ToyLoop::Slot> threads;
    ASSERT_TRUE(threads.allocate(n, 8, 1));
    srand(77);
    ToyLoop loop(true, 300, threads.slots);
    ASSERT_EQ(run_samples(loop, threads.count, threads.slots), LoopEnd::stopped);
    const std::size_t first = threads.count > 1 ? static_cast<std::size_t>(inline_samples(n, 1)) : loop.workers.size();
    SCOPED_TRACE(::testing::Message() << "N " << n << ", " << threads.count << " threads, " << first << " inline");
    ASSERT_LE(first, loop.workers.size());
    EXPECT_EQ(std::vector<int>(loop.workers.begin(), loop.workers.begin() + static_cast<std::ptrdiff_t>(first)),
              std::vector<int>(first, 0));
  }
  set_test_threads(saved);
}

// A loop in rounds, as the fast mode runs its samples: each sample is
// evaluated with the round's state as it stood when the sample was drawn
// (the draw copies it), a round ends after a fixed number of samples or
// early after a sample that moves the state, and apply folds the state it
// was evaluated with into the trace, so that an outcome evaluated under a
// stale state, if it were ever applied, would show.
class RoundLoop final : public SampleLoop {
 public:
  struct Slot {
    long draw;
    unsigned long state, value;
  };
  RoundLoop(int limit, int round, int slots) : limit_(limit), round_(round), slots_(static_cast<std::size_t>(slots)) {}

  bool draws_follow_generator() const override { return true; }
  bool draw(int k) override {
    if (ahead_ >= limit_ || ahead_ >= round_end_) return false;
    slots_[k].draw = random();
    slots_[k].state = state_;
    ++ahead_;
    return true;
  }
  void undraw(int) override { --ahead_; }
  void evaluate(int k, int) override {
    unsigned long v = static_cast<unsigned long>(slots_[k].draw) ^ slots_[k].state;
    for (int i = 0; i < 5000; ++i) v = v * 6364136223846793005ul + 1442695040888963407ul;
    slots_[k].value = v;
  }
  Step apply(int k) override {
    ++applied_;
    trace.push_back(slots_[k].value);
    trace.push_back(slots_[k].state);
    const bool moves = slots_[k].value % 7 == 0;
    if (moves) state_ = state_ * 31 + slots_[k].value % 1000;
    if (slots_[k].value % 23 == 0) trace.push_back(static_cast<unsigned long>(random()));
    if (applied_ >= limit_) return Step::stop;
    if (moves || applied_ == round_end_) {
      round_end_ = applied_ + round_;
      ++rounds;
      return Step::round;
    }
    return Step::next;
  }

  std::vector<unsigned long> trace;
  int rounds = 0;

 private:
  const int limit_, round_;
  int ahead_ = 0, applied_ = 0, round_end_ = round_;
  unsigned long state_ = 1;
  std::vector<Slot> slots_;
};

TEST(RunSamples, RoundsGiveTheOneThreadOutcomesAtEveryThreadCount) {
  for (const TestThreads mode : kModes) {
    WorkersFromTheStart workers(mode);
    for (const int round : {1, 5, 64}) {
      for (const int limit : {3, 200, 1200}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " limit " << limit);
        srand(91);
        RoundLoop one(limit, round, 1);
        ASSERT_EQ(run_samples(one, 1, 1), LoopEnd::stopped);
        const RandState after = get_rand_state();
        ASSERT_EQ(one.trace.size() >= 2u * static_cast<unsigned>(limit), true);
        if (limit > 100) ASSERT_GT(one.rounds, limit / (round + 7));  // rounds of both kinds ended
        for (const int t : {2, 3, 8, 16}) {
          srand(91);
          RoundLoop many(limit, round, ring_slots(t));
          EXPECT_EQ(run_samples(many, t, ring_slots(t)), LoopEnd::stopped);
          EXPECT_EQ(many.trace, one.trace) << t << " threads";
          EXPECT_EQ(many.rounds, one.rounds);
          EXPECT_TRUE(same_state(get_rand_state(), after)) << t << " threads";
        }
      }
    }
  }
}

// Work handed out from inside handed-out work runs where it is handed out:
// on the same thread, with that thread's worker number (never the calling
// thread's 0 on a worker, whose scratch the calling thread is using).
struct Nested {
  std::thread::id thread;
  int worker;
};
struct Outer {
  std::atomic<int> started{0};
  Nested issuer[2];
  Nested nested[2][4];
};
struct NestedCtx {
  Nested* out;
};
void nested_task(int task, int worker, void* ctx) {
  Nested* out = static_cast<NestedCtx*>(ctx)->out;
  out[task] = Nested{std::this_thread::get_id(), worker};
}
void issue_nested(Outer& o, int slot, int worker) {
  o.issuer[slot] = Nested{std::this_thread::get_id(), worker};
  NestedCtx ctx{o.nested[slot]};
  run_tasks(4, 8, nested_task, &ctx);
}
// Each of the two tasks waits for the other to start, so one of them runs
// on a pool worker.
void outer_task(int task, int worker, void* ctx) {
  Outer& o = *static_cast<Outer*>(ctx);
  o.started.fetch_add(1);
  while (o.started.load() < 2) std::this_thread::yield();
  issue_nested(o, task, worker);
}

// A loop of two samples whose evaluations meet as outer_task's do, each
// handing out tasks of its own.
class NestingLoop final : public SampleLoop {
 public:
  Outer o;
  bool draws_follow_generator() const override { return true; }
  bool draw(int k) override {
    if (drawn_ == 2) return false;
    sample_[k] = drawn_++;
    return true;
  }
  void evaluate(int k, int worker) override {
    o.started.fetch_add(1);
    while (o.started.load() < 2) std::this_thread::yield();
    issue_nested(o, sample_[k], worker);
  }
  Step apply(int) override { return ++applied_ == 2 ? Step::stop : Step::next; }

 private:
  int drawn_ = 0, applied_ = 0;
  int sample_[1024] = {};
};

void expect_nested_on_their_issuers(const Outer& o) {
  EXPECT_NE(o.issuer[0].thread, o.issuer[1].thread) << "both on one thread: the case did not arise";
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE(::testing::Message() << "issuer " << s << " (worker " << o.issuer[s].worker << "), nested task " << t);
      EXPECT_EQ(o.nested[s][t].thread, o.issuer[s].thread);
      EXPECT_EQ(o.nested[s][t].worker, o.issuer[s].worker);
    }
}

TEST(RunTasks, TasksHandedOutInsideATaskOrAnEvaluateRunOnTheThreadThatHandsThemOut) {
  WorkersFromTheStart workers;  // helpers however busy the machine is
  {
    Outer o;
    run_tasks(2, 2, outer_task, &o);
    expect_nested_on_their_issuers(o);
  }
  {
    NestingLoop loop;
    ASSERT_EQ(run_samples(loop, 2, ring_slots(2)), LoopEnd::stopped);
    expect_nested_on_their_issuers(loop.o);
  }
}

// ------------------------------------------------------------ drivers

struct DriverRun {
  std::vector<double> model = std::vector<double>(9, 0.0);
  std::vector<std::uint8_t> inl;
  std::vector<std::int32_t> stats, samples;
  RandState after;
  RunStatus status;
};

void record_sample(const std::int32_t* drawn, int k, void* ctx) {
  auto* v = static_cast<std::vector<std::int32_t>*>(ctx);
  v->insert(v->end(), drawn, drawn + k);
}

struct DriverCase {
  const char* name;
  bool homography;
  int n;
  double outliers;
  LocalOpt lo;
  int inl_limit;
  FLocalOpt variant;
};

DriverRun run_driver(const DriverCase& c, const test::SynthPairs& p, int threads) {
  DriverRun r;
  r.inl.assign(static_cast<std::size_t>(p.n), 0);
  r.stats.assign(static_cast<std::size_t>(p.n) + 3, 0);
  ThreadsScope scope(threads);
  set_sample_observer(record_sample, &r.samples);
  RansacSettings o;
  o.threshold = c.homography ? 4.0 : 2.25;
  o.lo = c.lo;
  o.confidence = 0.99;
  o.inlier_limit = c.inl_limit;
  const EstimateOutputs out{r.model.data(), r.inl.data(), r.stats.data()};
  srand(5);
  r.status = c.homography ? exp_ransacH(p.u.data(), p.n, o, out) : exp_ransacF(p.u.data(), p.n, o, c.variant, out);
  set_sample_observer(nullptr, nullptr);
  r.after = get_rand_state();
  return r;
}

const DriverCase kDriverCases[] = {
    {"H, LO, no inlier limit", true, 400, 0.6, LocalOpt::on, kNoInlierLimit, FLocalOpt::iterated_ls},
    // The local optimisation draws its subsets from the generator, so the
    // samples drawn ahead of it must be drawn again.
    {"H, LO, inlier limit 20", true, 400, 0.6, LocalOpt::on, 20, FLocalOpt::iterated_ls},
    {"H, counted firings", true, 300, 0.5, LocalOpt::count_only, kNoInlierLimit, FLocalOpt::iterated_ls},
    {"H, no LO, many samples", true, 300, 0.85, LocalOpt::off, kNoInlierLimit, FLocalOpt::iterated_ls},
    {"F, inner RANSAC", false, 400, 0.5, LocalOpt::on, kNoInlierLimit, FLocalOpt::inner_ransac},
    {"F, iterated, inlier limit 30", false, 400, 0.5, LocalOpt::on, 30, FLocalOpt::iterated_ls},
    {"F, no LO", false, 300, 0.7, LocalOpt::off, kNoInlierLimit, FLocalOpt::inner_ransac},
    // Enough pairs for the local optimisations' passes to be split over the
    // threads (kSplitPairs).
    {"H, LO, N 12000", true, 12000, 0.5, LocalOpt::on, kNoInlierLimit, FLocalOpt::iterated_ls},
    {"F, iterated, N 12000", false, 12000, 0.5, LocalOpt::on, kNoInlierLimit, FLocalOpt::iterated_ls},
    {"F, inner RANSAC, N 12000", false, 12000, 0.5, LocalOpt::on, kNoInlierLimit, FLocalOpt::inner_ransac},
};

TEST(DriverThreads, EveryThreadCountGivesTheOneThreadAnswerBitForBit) {
  for (const TestThreads mode : kModes) {
    WorkersFromTheStart workers(mode);
    SCOPED_TRACE(mode == TestThreads::at_once ? "workers at once" : "workers paused by turns");
    for (const DriverCase& c : kDriverCases) {
      const test::SynthPairs p = c.homography ? test::make_h_scene(c.n, 0.5, c.outliers, 11)
                                              : test::make_f_scene(c.n, 0.5, c.outliers, 11);
      const DriverRun one = run_driver(c, p, 1);
      ASSERT_EQ(one.status, RunStatus::ok) << c.name;
      ASSERT_GT(one.stats[0], 0) << c.name;
      for (const int t : {2, 3, 8, 16}) {
        const DriverRun many = run_driver(c, p, t);
        SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(t));
        EXPECT_EQ(many.status, RunStatus::ok);
        EXPECT_EQ(std::memcmp(many.model.data(), one.model.data(), 9 * sizeof(double)), 0);
        EXPECT_EQ(many.inl, one.inl);
        EXPECT_EQ(many.stats, one.stats);
        EXPECT_EQ(many.samples, one.samples);  // the same samples, applied in the same order
        EXPECT_TRUE(same_state(many.after, one.after));
      }
    }
  }
}

// Cancelled at every k-th check point, samples and local optimisations
// alike (the inner samples of kestrelF's run side by side on several threads
// and consult their check points afterwards): the same samples drawn and the
// generator where the one-thread run leaves it.
TEST(DriverThreads, ACancelledDriverHasDrawnTheSameSamplesAtEveryThreadCount) {
  WorkersFromTheStart workers;
  for (const DriverCase* c : {&kDriverCases[1], &kDriverCases[4]}) {
    const test::SynthPairs p = c->homography ? test::make_h_scene(c->n, 0.5, c->outliers, 11)
                                             : test::make_f_scene(c->n, 0.5, c->outliers, 11);
    for (const int k : {0, 3, 50, 51, 52, 56, 60, 75, 100, 140}) {
      Countdown c1{k};
      DriverRun one;
      {
        CancelScope cancel(count_down, &c1);
        one = run_driver(*c, p, 1);
      }
      if (one.status != RunStatus::cancelled) continue;  // the run has fewer check points
      for (const int t : {2, 16}) {
        Countdown ct{k};
        CancelScope cancel(count_down, &ct);
        const DriverRun many = run_driver(*c, p, t);
        SCOPED_TRACE(std::string(c->name) + ", k " + std::to_string(k) + ", threads " + std::to_string(t));
        EXPECT_EQ(many.status, RunStatus::cancelled);
        EXPECT_EQ(ct.left, c1.left);  // as many check points consulted
        EXPECT_EQ(many.samples, one.samples);
        EXPECT_TRUE(same_state(many.after, one.after));
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
