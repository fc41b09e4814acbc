// The fast mode's rounds on the run's threads: runs whose samples are
// evaluated by the workers (from the first sample under the tests' knob,
// or by the run's own decision on a long call) give the one-thread answer
// bit for bit — model, mask, STATS, the refinement and the generator state
// after the call — also when the run stops, or its local optimisation
// draws from the generator, in the middle of a batch, and when it is
// cancelled at any of its check points.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "robust/cancel.h"
#include "robust/estimate.h"
#include "robust/fast_ransac.h"
#include "robust/fast_rounds.h"
#include "robust/randgen.h"
#include "robust/sample_loop.h"
#include "support/cancel_probe.h"
#include "support/synth.h"

namespace kestrel {
namespace {

struct Knob {
  explicit Knob(TestThreads mode) : saved(set_test_threads(mode)) {}
  ~Knob() { set_test_threads(saved); }
  TestThreads saved;
};

struct Case {
  const char* name;
  bool hom;
  FMethod method;
  int n;
  double outliers;
  int max_samples;   // 0: the default
  int inlier_limit;  // 0: none
  LocalOpt lo;
};
// Many samples each (the workers take most of them), the local optimisation
// drawing from the generator (F's inner RANSAC; H with an inlier limit), no
// local optimisation, and a sample limit that is not a multiple of a batch.
const Case kCases[] = {
    {"H", true, FMethod::inner_ransac, 1500, 0.8, 0, 0, LocalOpt::on},
    {"H, inlier limit 40", true, FMethod::inner_ransac, 1500, 0.75, 0, 40, LocalOpt::on},
    {"H, LO off, 37 samples", true, FMethod::inner_ransac, 800, 0.7, 37, 0, LocalOpt::off},
    {"F", false, FMethod::inner_ransac, 1200, 0.6, 0, 0, LocalOpt::on},
    {"Fiter", false, FMethod::iterated_ls, 1200, 0.6, 0, 0, LocalOpt::on},
    {"F, 301 samples", false, FMethod::inner_ransac, 600, 0.7, 301, 0, LocalOpt::on},
};

EstimateOptions options(const Case& c, int threads) {
  EstimateOptions o;
  o.mode = Mode::fast;
  o.threshold = 4.0;
  o.confidence = 0.99;
  o.seeded = true;
  o.seed = 31;
  o.lo = c.lo;
  o.threads = threads;
  if (c.max_samples > 0) o.max_samples = c.max_samples;
  if (c.inlier_limit > 0) o.inlier_limit = c.inlier_limit;
  return o;
}

struct Answer {
  EstimateResult r;
  RandState after;
};

Answer run(const Case& c, const test::SynthPairs& s, int threads) {
  const EstimateOptions o = options(c, threads);
  Answer a{c.hom ? estimate_homography(s.u.data(), s.n, o) : estimate_fundamental(s.u.data(), s.n, o, c.method), {}};
  a.after = get_rand_state();
  return a;
}

void expect_same(const Answer& a, const Answer& b) {
  EXPECT_EQ(a.r.status, b.r.status);
  EXPECT_EQ(std::memcmp(a.r.model, b.r.model, sizeof a.r.model), 0);
  EXPECT_EQ(a.r.inliers, b.r.inliers);
  EXPECT_EQ(a.r.stats, b.r.stats);
  EXPECT_EQ(a.r.refined, b.r.refined);
  EXPECT_EQ(std::memcmp(&a.r.refine_info.cost, &b.r.refine_info.cost, sizeof(double)), 0);
  EXPECT_TRUE(test::same_state(a.after, b.after));
}

test::SynthPairs scene(const Case& c, std::uint32_t seed) {
  return c.hom ? test::make_h_scene(c.n, 0.5, c.outliers, seed) : test::make_f_scene(c.n, 0.5, c.outliers, seed);
}

TEST(FastThreads, WorkersFromTheFirstSampleGiveTheOneThreadBits) {
  for (const TestThreads mode : {TestThreads::at_once, TestThreads::at_once_then_paused}) {
    const Knob knob(mode);
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << (mode == TestThreads::at_once ? "" : ", paused by turns"));
      const test::SynthPairs s = scene(c, 11);
      const Answer one = run(c, s, 1);
      ASSERT_EQ(one.r.status, RunStatus::ok);
      // Enough samples for many batches and rounds, and the truth found.
      if (c.max_samples > 0)
        EXPECT_EQ(one.r.stats[kFastSamples], c.max_samples);
      else
        EXPECT_GT(one.r.stats[kFastSamples], 4 * kRoundMin);
      int found = 0, truth = 0;
      for (int i = 0; i < s.n; ++i) {
        truth += s.inlier[i];
        found += s.inlier[i] && one.r.inliers[i];
      }
      if (c.max_samples == 0) EXPECT_GE(found, 0.9 * truth);
      for (int t : {2, 3, 8, 16}) {
        SCOPED_TRACE(::testing::Message() << t << " threads");
        expect_same(one, run(c, s, t));
      }
    }
  }
}

// A long call (12000 pairs, 90% outliers: thousands of samples) brings its
// workers in by itself.
TEST(FastThreads, ALongCallGivesTheOneThreadBitsOnItsOwnDecision) {
  const Knob knob(TestThreads::off);
  const Case c{"H long", true, FMethod::inner_ransac, 12000, 0.9, 0, 0, LocalOpt::on};
  const test::SynthPairs s = scene(c, 5);
  const Answer one = run(c, s, 1);
  ASSERT_EQ(one.r.status, RunStatus::ok);
  ASSERT_GT(one.r.stats[kFastSamples], 5000);
  for (int t : {3, 16}) {
    SCOPED_TRACE(::testing::Message() << t << " threads");
    expect_same(one, run(c, s, t));
  }
}

// Cancelled at its k-th check point (one before every sample, every fit and
// every inner sample), a run stops at the same place at every thread count:
// the same generator state after the call.
TEST(FastThreads, ACancelledRunStopsAtTheSameCheckPointAtEveryThreadCount) {
  const Knob knob(TestThreads::at_once);
  for (const Case& c : {kCases[1], kCases[3]}) {
    SCOPED_TRACE(c.name);
    const test::SynthPairs s = scene(c, 11);
    test::CountingCheck all;
    {
      CancelScope scope(test::CountingCheck::check, &all);
      ASSERT_EQ(run(c, s, 1).r.status, RunStatus::ok);
    }
    ASSERT_GT(all.calls, 100);
    for (long after : {0L, 1L, 9L, 10L, all.calls / 3, all.calls / 2 + 5, all.calls - 1}) {
      SCOPED_TRACE(::testing::Message() << "cancelled at check " << after);
      test::CountingCheck c1;
      c1.after = after;
      Answer one;
      {
        CancelScope scope(test::CountingCheck::check, &c1);
        one = run(c, s, 1);
      }
      ASSERT_EQ(one.r.status, RunStatus::cancelled);
      for (int t : {2, 8, 16}) {
        test::CountingCheck ct;
        ct.after = after;
        CancelScope scope(test::CountingCheck::check, &ct);
        const Answer many = run(c, s, t);
        EXPECT_EQ(many.r.status, RunStatus::cancelled) << t << " threads";
        EXPECT_TRUE(test::same_state(one.after, many.after)) << t << " threads";
      }
    }
  }
}

TEST(FastRounds, RoundsGrowWithTheSamplesAndTheWorkersComeInForLongWorkAhead) {
  EXPECT_EQ(round_size(0), kRoundMin);
  EXPECT_EQ(round_size(kRoundMin + 5), kRoundMin + 5);
  EXPECT_EQ(round_size(100000), kRoundMax);
  // Not before kAloneMin samples and kAloneNs of their work, and only for
  // the work ahead at the pace so far (here 1 us a sample).
  const int n = static_cast<int>(kAloneNs / 1e3);
  ASSERT_GE(n, kAloneMin);
  EXPECT_FALSE(fast_workers_pay(kAloneMin - 1, kAloneNs * 2, 1000000));
  EXPECT_FALSE(fast_workers_pay(n - 1, 1e3 * (n - 1), 1000000));
  EXPECT_TRUE(fast_workers_pay(n, 1e3 * n, static_cast<long>(kAheadNs / 1e3)));
  EXPECT_FALSE(fast_workers_pay(n, 1e3 * n, static_cast<long>(kAheadNs / 1e3) - 1));
  EXPECT_FALSE(fast_workers_pay(1000, 1e9, 0));
}

}  // namespace
}  // namespace kestrel
