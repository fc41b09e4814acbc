// The fast mode through the typed core: it finds the truth of seeded scenes
// with every local optimisation and with the refinement on and off, gives
// the same bits at every thread count, stops at its check points, and keeps
// the orderly outcomes of the plug-ins for too few pairs, no samples,
// degenerate sets and failed allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/estimate.h"
#include "robust/fast_ransac.h"
#include "robust/randgen.h"
#include "support/cancel_probe.h"
#include "support/synth.h"

namespace kestrel {
namespace {

struct Kind {
  const char* name;
  bool hom;
  FMethod method;
};
const Kind kKinds[] = {{"H", true, FMethod::inner_ransac},
                       {"F", false, FMethod::inner_ransac},
                       {"Fiter", false, FMethod::iterated_ls}};

EstimateResult run(const Kind& k, const test::SynthPairs& s, EstimateOptions o) {
  o.mode = Mode::fast;
  return k.hom ? estimate_homography(s.u.data(), s.n, o) : estimate_fundamental(s.u.data(), s.n, o, k.method);
}

test::SynthPairs scene(const Kind& k, int n, double outliers, std::uint32_t seed) {
  return k.hom ? test::make_h_scene(n, 0.5, outliers, seed) : test::make_f_scene(n, 0.5, outliers, seed);
}

EstimateOptions seeded(unsigned seed, double t) {
  EstimateOptions o;
  o.threshold = t;
  o.confidence = 0.99;
  o.seeded = true;
  o.seed = seed;
  return o;
}

TEST(FastRansac, FindsTheTrueInliersWithEverySetting) {
  for (const Kind& k : kKinds)
    for (double outliers : {0.3, 0.6})
      for (LocalOpt lo : {LocalOpt::on, LocalOpt::off})
        for (RefineChoice refine : {RefineChoice::by_mode, RefineChoice::off}) {
          SCOPED_TRACE(::testing::Message() << k.name << " outliers " << outliers << " lo " << static_cast<int>(lo)
                                            << " refine " << static_cast<int>(refine));
          const test::SynthPairs s = scene(k, 400, outliers, 11);
          EstimateOptions o = seeded(3, 4.0);
          o.lo = lo;
          o.refine = refine;
          const EstimateResult r = run(k, s, o);
          ASSERT_EQ(r.status, RunStatus::ok);
          int found = 0, wrong = 0, truth = 0;
          for (int i = 0; i < s.n; ++i) {
            truth += s.inlier[i];
            found += s.inlier[i] && r.inliers[i];
            wrong += !s.inlier[i] && r.inliers[i];
          }
          // Without the local optimisation the model of a minimal sample
          // misses a few true inliers at the border of the threshold.
          EXPECT_GE(found, (lo == LocalOpt::on ? 0.95 : 0.9) * truth);
          EXPECT_LE(wrong, 0.05 * (s.n - truth) + 2);  // an outlier may fall near the model by chance
          EXPECT_GT(r.stats[kFastSamples], 0);
          EXPECT_LE(r.stats[kFastSamples], o.max_samples);
          EXPECT_EQ(r.stats[kFastLocalOpts] > 0, lo == LocalOpt::on);
          EXPECT_GE(r.stats[kFastTests], 1);
          EXPECT_EQ(r.refined, refine == RefineChoice::by_mode);
          for (std::size_t i = 5; i < r.stats.size(); ++i) EXPECT_EQ(r.stats[i], 0);
        }
}

// Most wrong models must go before all pairs are read: the sequential test
// at work.
TEST(FastRansac, TheSequentialTestRejectsWrongModels) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const EstimateResult r = run(k, scene(k, 1000, 0.6, 5), seeded(2, 4.0));
    // Samples that gave models (each at least one), and most of them rejected.
    const int with_models = r.stats[kFastSamples] - r.stats[kFastNoModel];
    ASSERT_GT(with_models, 5);
    EXPECT_GE(2 * r.stats[kFastSprtRejected], with_models);
  }
}

void expect_same(const EstimateResult& a, const EstimateResult& b) {
  EXPECT_EQ(std::memcmp(a.model, b.model, sizeof a.model), 0);
  EXPECT_EQ(a.inliers, b.inliers);
  EXPECT_EQ(a.stats, b.stats);
  EXPECT_EQ(a.refined, b.refined);
  EXPECT_EQ(std::memcmp(&a.refine_info.cost, &b.refine_info.cost, sizeof(double)), 0);
}

TEST(FastRansac, SameBitsAtEveryThreadCount) {
  // 33000 pairs: the homography's passes split over the threads (from 32768
  // pairs on), among them the rest of a model that survives the test's first
  // 4096 pairs. (The fundamental matrix's split from 262144 pairs on, too
  // many for a unit test.)
  for (const Kind& k : kKinds)
    for (int n : {300, k.hom ? 33000 : 9000}) {
      SCOPED_TRACE(::testing::Message() << k.name << " " << n);
      const test::SynthPairs s = scene(k, n, 0.5, 21);
      EstimateOptions o = seeded(9, 4.0);
      o.threads = 1;
      const EstimateResult one = run(k, s, o);
      const RandState after_one = get_rand_state();
      // The split passes find the truth as the plain ones do.
      int found = 0, truth = 0;
      for (int i = 0; i < s.n; ++i) {
        truth += s.inlier[i];
        found += s.inlier[i] && one.inliers[i];
      }
      EXPECT_GE(found, 0.95 * truth);
      for (int t : {2, 3, 8, 16}) {
        o.threads = t;
        const EstimateResult many = run(k, s, o);
        expect_same(one, many);
        EXPECT_TRUE(test::same_state(after_one, get_rand_state()));
      }
    }
}

TEST(FastRansac, TheSeedDecidesAndAnotherSeedDrawsOtherSamples) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const test::SynthPairs s = scene(k, 300, 0.5, 4);
    const EstimateResult a = run(k, s, seeded(5, 4.0));
    srand(12345);  // the state before the call does not matter for a seeded one
    const EstimateResult b = run(k, s, seeded(5, 4.0));
    expect_same(a, b);
    const EstimateResult c = run(k, s, seeded(6, 4.0));
    EXPECT_NE(std::memcmp(a.model, c.model, sizeof a.model), 0);
  }
}

TEST(FastRansac, StopsAtEveryCheckPoint) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const test::SynthPairs s = scene(k, 200, 0.5, 8);
    test::CountingCheck count;
    {
      CancelScope scope(test::CountingCheck::check, &count);
      ASSERT_EQ(run(k, s, seeded(1, 4.0)).status, RunStatus::ok);
    }
    ASSERT_GT(count.calls, 2);
    for (long after : {0L, 1L, count.calls / 2, count.calls - 1}) {
      test::CountingCheck c;
      c.after = after;
      CancelScope scope(test::CountingCheck::check, &c);
      EXPECT_EQ(run(k, s, seeded(1, 4.0)).status, RunStatus::cancelled) << after;
    }
  }
}

TEST(FastRansac, OrderlyOutcomesAtTheBorders) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const int minimal = k.hom ? 4 : 7;
    // Too few pairs for a sample, and no samples allowed: nothing drawn.
    {
      const test::SynthPairs s = scene(k, minimal - 1, 0, 1);
      const EstimateResult r = run(k, s, seeded(1, 4.0));
      EXPECT_EQ(r.status, RunStatus::ok);
      EXPECT_EQ(r.inlier_count(), 0);
      for (std::int32_t v : r.stats) EXPECT_EQ(v, 0);
      for (double x : r.model) EXPECT_EQ(x, 0.0);
    }
    {
      EstimateOptions o = seeded(1, 4.0);
      o.max_samples = 0;
      const EstimateResult r = run(k, scene(k, 50, 0.2, 1), o);
      EXPECT_EQ(r.status, RunStatus::ok);
      EXPECT_EQ(r.stats[kFastSamples], 0);
      EXPECT_EQ(r.inlier_count(), 0);
    }
    // A clean minimal set: the model through it.
    {
      const test::SynthPairs s = scene(k, minimal + 1, 0, 2);
      EstimateOptions o = seeded(1, 1.0);
      o.max_samples = 200;
      const EstimateResult r = run(k, s, o);
      EXPECT_EQ(r.status, RunStatus::ok);
      EXPECT_EQ(r.inlier_count(), s.n);
    }
    // All pairs equal, and a NaN threshold: no model wins, no crash, no inliers.
    {
      test::SynthPairs s = scene(k, 40, 0, 3);
      for (int i = 1; i < s.n; ++i) std::memcpy(&s.u[6 * i], &s.u[0], 6 * sizeof(double));
      EstimateOptions o = seeded(1, 4.0);
      o.max_samples = 300;
      const EstimateResult r = run(k, s, o);
      EXPECT_EQ(r.status, RunStatus::ok);
      EXPECT_LE(r.stats[kFastSamples], 300);
      o.threshold = std::nan("");
      const EstimateResult q = run(k, scene(k, 40, 0, 3), o);
      EXPECT_EQ(q.status, RunStatus::ok);
      EXPECT_EQ(q.inlier_count(), 0);
      EXPECT_EQ(q.stats[kFastSamples], 300);
    }
    // A work buffer that cannot be had.
    {
      const test::SynthPairs s = scene(k, 100, 0.3, 4);
      fail_allocation_after(0);
      const EstimateResult r = run(k, s, seeded(1, 4.0));
      fail_allocation_after(-1);
      EXPECT_EQ(r.status, RunStatus::out_of_memory);
    }
  }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// fast_score against the plug-ins' running sum: the same count, the same
// score to rounding, NaN for a NaN error wherever it stands, 0 at t == 0.
TEST(FastScore, IsTheTruncatedScoreToRounding) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    const char* what;
    std::vector<double> err;
    double t;
  };
  std::vector<double> many(1001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 0.013 * static_cast<double>((i * 37) % 500);
  std::vector<double> with_nan = many;
  with_nan[998] = nan;  // in the tail after the blocks of four
  std::vector<double> with_nan_early = many;
  with_nan_early[5] = nan;
  const std::vector<Case> cases = {
      {"empty", {}, 1.0},
      {"fewer than four", {0.1, 2.0, 3.0}, 1.0},
      {"at the threshold and at the cut", {1.0, 2.25, 2.2499999, 0.0, 5.0}, 1.0},
      {"infinite errors score nothing", {inf, 0.5, inf, inf, 0.25}, 1.0},
      {"many, a ragged tail", many, 2.25},
      {"many, a small threshold", many, 0.05},
      {"a NaN in the tail", with_nan, 2.25},
      {"a NaN in the first block", with_nan_early, 2.25},
      {"threshold zero", {0.0, 0.0, 1.0, 0.5, 0.0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.err.size());
    const ScoreRec want = exp_score(c.err.data(), n, c.t);
    const ScoreRec got = fast_score(c.err.data(), n, c.t);
    EXPECT_EQ(got.count, want.count);
    if (std::isnan(want.score)) {
      EXPECT_TRUE(std::isnan(got.score));
    } else {
      EXPECT_NEAR(got.score, want.score, 1e-12 * (1 + n));
    }
  }
}

}  // namespace
}  // namespace kestrel
