// The ordered sample loop: the same decisions, draws and generator state at
// every thread count, for a toy loop and for both drivers.
#include "robust/speculate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "robust/cancel.h"
#include "robust/exp_ranF.h"
#include "robust/exp_ranH.h"
#include "robust/randgen.h"
#include "robust/rtools.h"
#include "robust/threads.h"
#include "support/synth.h"

namespace kestrel {
namespace {

// While it lives, the workers join every run from its first sample, short
// ones included (else runs under half a millisecond never use them).
struct WorkersFromTheStart {
  long saved = set_inline_time(0);
  ~WorkersFromTheStart() { set_inline_time(saved); }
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
  void evaluate(int k, int) override {
    unsigned long v = static_cast<unsigned long>(slots_[k].draw);
    for (int i = 0; i < 20000; ++i) v = v * 6364136223846793005ul + 1442695040888963407ul;  // some microseconds: long runs bring the workers in
    slots_[k].value = v;
  }
  Step apply(int k) override {
    ++applied_;
    trace.push_back(slots_[k].value);
    if (slots_[k].value % 97 == 0) trace.push_back(static_cast<unsigned long>(random()));
    if (slots_[k].value % 11 == 0 && limit_ > applied_ + 5) limit_ -= 3;
    return applied_ >= limit_ ? Step::stop : Step::next;
  }

  std::vector<unsigned long> trace;

 private:
  const bool follow_;
  int limit_, ahead_ = 0, applied_ = 0;
  int seed_ = 12345;
  std::vector<Slot> slots_;
};

struct ToyRun {
  std::vector<unsigned long> trace;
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
  r.after = get_rand_state();
  return r;
}

TEST(RunSamples, EveryThreadCountAppliesTheSameOutcomesAndLeavesTheSameGenerator) {
  WorkersFromTheStart workers;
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
  int lo;
  int inl_limit;
  FLocalOpt variant;
};

DriverRun run_driver(const DriverCase& c, const test::SynthPairs& p, int threads) {
  DriverRun r;
  r.inl.assign(static_cast<std::size_t>(p.n), 0);
  r.stats.assign(static_cast<std::size_t>(p.n) + 3, 0);
  ThreadsScope scope(threads);
  set_sample_observer(record_sample, &r.samples);
  srand(5);
  if (c.homography)
    r.status = exp_ransacH(p.u.data(), p.n, 100000, r.model.data(), r.inl.data(), c.lo, 4.0, 0.99,
                           r.stats.data(), c.inl_limit);
  else
    r.status = exp_ransacF(p.u.data(), p.n, 100000, r.model.data(), r.inl.data(), r.stats.data(), 2.25,
                           0.99, c.lo, c.inl_limit, c.variant);
  set_sample_observer(nullptr, nullptr);
  r.after = get_rand_state();
  return r;
}

const DriverCase kDriverCases[] = {
    {"H, LO, no inlier limit", true, 400, 0.6, 2, 1000000000, FLocalOpt::iterated_ls},
    // The local optimisation draws its subsets from the generator, so the
    // samples drawn ahead of it must be drawn again.
    {"H, LO, inlier limit 20", true, 400, 0.6, 2, 20, FLocalOpt::iterated_ls},
    {"H, counted firings", true, 300, 0.5, -1, 1000000000, FLocalOpt::iterated_ls},
    {"H, no LO, many samples", true, 300, 0.85, 0, 1000000000, FLocalOpt::iterated_ls},
    {"F, inner RANSAC", false, 400, 0.5, 1, 1000000000, FLocalOpt::inner_ransac},
    {"F, iterated, inlier limit 30", false, 400, 0.5, 1, 30, FLocalOpt::iterated_ls},
    {"F, no LO", false, 300, 0.7, 0, 1000000000, FLocalOpt::inner_ransac},
    // Enough pairs for the local optimisations' passes to be split over the
    // threads (kSplitPairs).
    {"H, LO, N 12000", true, 12000, 0.5, 2, 1000000000, FLocalOpt::iterated_ls},
    {"F, iterated, N 12000", false, 12000, 0.5, 1, 1000000000, FLocalOpt::iterated_ls},
    {"F, inner RANSAC, N 12000", false, 12000, 0.5, 1, 1000000000, FLocalOpt::inner_ransac},
};

TEST(DriverThreads, EveryThreadCountGivesTheOneThreadAnswerBitForBit) {
  WorkersFromTheStart workers;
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
