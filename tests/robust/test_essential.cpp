// The essential-matrix estimator (robust/essential.h): the pose of seeded
// calibrated scenes with outliers within a fraction of a degree, the mask
// rule, the refinement's contract, refused intrinsics, too few pairs, the
// same bits at every thread count and with the passes split, the check
// points, and recover_pose's agreement with the estimator's pose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "geometry/Etools.h"
#include "robust/cancel.h"
#include "robust/essential.h"
#include "robust/fast_ransac.h"
#include "support/cancel_probe.h"
#include "support/synth_e.h"

namespace kestrel {
namespace {

using test::ESceneSetup;
using test::ESynth;

EstimateOptions seeded(unsigned seed, double t) {
  EstimateOptions o;
  o.threshold = t;
  o.confidence = 0.99;
  o.seeded = true;
  o.seed = seed;
  o.refine = RefineChoice::by_mode;  // the estimator's default: refined
  return o;
}

EssentialResult run(const ESynth& s, const EstimateOptions& o) {
  return estimate_essential(s.u.data(), s.n, s.K1, s.K2, o);
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void expect_same(const EssentialResult& a, const EssentialResult& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(std::memcmp(a.model, b.model, sizeof a.model), 0);
  EXPECT_EQ(std::memcmp(a.R, b.R, sizeof a.R), 0);
  EXPECT_EQ(std::memcmp(a.t, b.t, sizeof a.t), 0);
  EXPECT_EQ(a.inliers, b.inliers);
  EXPECT_EQ(a.stats, b.stats);
  EXPECT_EQ(a.in_front, b.in_front);
  EXPECT_EQ(a.in_front_count, b.in_front_count);
  EXPECT_EQ(a.refined, b.refined);
  EXPECT_EQ(std::memcmp(&a.refine_info.cost, &b.refine_info.cost, sizeof(double)), 0);
  EXPECT_EQ(a.refine_info.steps, b.refine_info.steps);
}

// The pose of scenes of general depth, over ten seeds each: the median and
// 90th percentile of the rotation and translation-direction errors, and E
// near the truth. A planar scene is left out: its twisted pose fits as
// well (geometry/Etools.h, poseE).
TEST(Essential, RecoversThePoseOfCalibratedScenesWithOutliers) {
  struct Case {
    const char* name;
    ESceneSetup scene;
    double rot_med, rot_p90, dir_med, dir_p90, e_p90;
  };
  const Case cases[] = {
      {"sigma 0.5, 50% outliers", {false, 1.0, 0.5, 0.5, false}, 0.2, 0.3, 0.5, 1.0, 0.02},
      {"sigma 1, 30% outliers, K2 differs", {false, 1.0, 1.0, 0.3, true}, 0.3, 0.4, 0.5, 1.2, 0.03},
      // A narrow baseline leaves the translation weakly held: a model that
      // moves its epipole near a few outliers takes them in.
      {"sigma 0.5, 70% outliers, narrow baseline", {false, 0.3, 0.5, 0.7, false}, 0.2, 0.5, 2.0, 6.0, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> rot, dir, dist;
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      const ESynth s = test::make_e_scene(400, c.scene, seed);
      const double sigma = c.scene.sigma;
      const EssentialResult r = run(s, seeded(seed, 4.5 * sigma * sigma));  // a one-image distance of 1.5 sigma
      ASSERT_EQ(r.status, RunStatus::ok);
      ASSERT_EQ(r.k_status, K_ok);
      rot.push_back(test::rotation_error_deg(r.R, s.R));
      dir.push_back(test::direction_error_deg(r.t, s.t));
      dist.push_back(test::e_distance(r.model, s.E));
      // Most true inliers found, and in front of both cameras.
      int inl = 0, found = 0, front = 0;
      for (int i = 0; i < s.n; ++i) {
        inl += s.inlier[i];
        found += s.inlier[i] && r.inliers[i];
        front += s.inlier[i] && r.in_front[i];
      }
      EXPECT_GE(found, 0.9 * inl) << seed;
      EXPECT_GE(front, 0.9 * inl) << seed;
      EXPECT_TRUE(r.refined);
    }
    EXPECT_LE(pct(rot, 0.5), c.rot_med);
    EXPECT_LE(pct(rot, 0.9), c.rot_p90);
    EXPECT_LE(pct(dir, 0.5), c.dir_med);
    EXPECT_LE(pct(dir, 0.9), c.dir_p90);
    EXPECT_LE(pct(dist, 0.9), c.e_p90);
  }
}

// The answer's shape: E of unit norm and [t]x R up to sign, R a rotation,
// t a unit vector, the mask exactly the pairs with EDs <= t, the pairs in
// front a subset of the inliers.
TEST(Essential, AnswerFollowsItsConventions) {
  ESceneSetup setup;
  setup.sigma = 0.5;
  setup.outlier_fraction = 0.4;
  const ESynth s = test::make_e_scene(300, setup, 3);
  const EstimateOptions o = seeded(2, 2.25);
  const EssentialResult r = run(s, o);
  ASSERT_EQ(r.status, RunStatus::ok);
  double K1i[6], K2i[6];
  ASSERT_EQ(Kinv(s.K1, K1i), K_ok);
  ASSERT_EQ(Kinv(s.K2, K2i), K_ok);
  std::vector<double> err(static_cast<std::size_t>(s.n));
  EDs(s.u.data(), r.model, K1i, K2i, err.data(), s.n);
  int front = 0;
  for (int i = 0; i < s.n; ++i) {
    EXPECT_EQ(r.inliers[i], err[i] <= o.threshold ? 1 : 0) << i;
    if (r.in_front[i]) EXPECT_EQ(r.inliers[i], 1) << i;
    front += r.in_front[i];
  }
  EXPECT_EQ(front, r.in_front_count);
  double n = 0, tn = 0, RRt[9] = {};
  for (double v : r.model) n += v * v;
  for (double v : r.t) tn += v * v;
  EXPECT_NEAR(n, 1, 1e-12);
  EXPECT_NEAR(tn, 1, 1e-12);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) RRt[3 * i + j] += r.R[3 * i + k] * r.R[3 * j + k];
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(RRt[i], i % 4 == 0 ? 1 : 0, 1e-12);
  double E[9];
  composeE(r.R, r.t, E);
  for (double& v : E) v /= std::sqrt(2.0);  // |[t]x R| = sqrt(2) |t|
  EXPECT_LT(test::e_distance(r.model, E), 1e-12);
}

// The refinement is never worse by its cost, the summed squared Sampson
// error of the pairs it fits (some of the run's inliers: with K2 = K1 the
// refinement's error is EDs): cost <= cost0, cost0 the unrefined model's
// cost over those pairs, a sum of refine_info.inliers of its inliers'
// errors; a refinement that gains nothing leaves the run's answer as it
// was.
TEST(Essential, RefinementNeverRaisesItsCost) {
  int refined = 0;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    ESceneSetup setup;
    setup.sigma = 1.0;
    setup.outlier_fraction = 0.3;
    const ESynth s = test::make_e_scene(250, setup, seed);
    EstimateOptions o = seeded(seed, 4.5);
    o.refine = RefineChoice::off;
    const EssentialResult raw = run(s, o);
    EXPECT_FALSE(raw.refined);
    o.refine = RefineChoice::on;
    const EssentialResult ref = run(s, o);
    ASSERT_TRUE(ref.refined);
    EXPECT_EQ(raw.stats, ref.stats);  // the same run before the refinement
    double Ki[6];
    Kinv(s.K1, Ki);
    // The last fit's cost is the Cauchy loss at the noise's variance
    // (loss.scale, pixels^2; the noise is 1 px on both points) over the
    // pairs within twice the threshold's distance of the first fit: under
    // the run's model, at least the sum of that many of the smallest loss
    // terms of all pairs and at most that of as many of the largest.
    const RefineInfo& ri = ref.refine_info;
    const double c2 = ri.loss.scale;
    EXPECT_GT(c2, 0.5);
    EXPECT_LT(c2, 4.0);
    std::vector<double> err(static_cast<std::size_t>(s.n)), terms;
    EDs(s.u.data(), raw.model, Ki, Ki, err.data(), s.n);
    for (int i = 0; i < s.n; ++i) terms.push_back(c2 * std::log1p(err[i] / c2));
    std::sort(terms.begin(), terms.end());
    ASSERT_GE(ri.inliers, raw.inlier_count() / 2);
    ASSERT_LE(ri.inliers, s.n);
    double least = 0, most = 0;
    for (int k = 0; k < ri.inliers; ++k) {
      least += terms[static_cast<std::size_t>(k)];
      most += terms[static_cast<std::size_t>(s.n - 1 - k)];
    }
    EXPECT_GE(ri.cost0, least * (1 - 1e-9));
    EXPECT_LE(ri.cost0, most * (1 + 1e-9));
    EXPECT_LE(ri.cost, ri.cost0);
    if (ri.status == RefineStatus::refined) {
      EXPECT_LT(ri.cost, ri.cost0);
      ++refined;
    } else {
      EXPECT_EQ(ri.status, RefineStatus::unchanged);
      EXPECT_EQ(std::memcmp(raw.model, ref.model, sizeof raw.model), 0);
      EXPECT_EQ(std::memcmp(raw.R, ref.R, sizeof raw.R), 0);
      EXPECT_EQ(raw.inliers, ref.inliers);
    }
  }
  EXPECT_GT(refined, 4);
}

// Intrinsics that Kinv refuses, as K1 or as K2: nothing drawn, the zero
// model, R = I, and the verdict and the matrix named; recover_pose -1.
TEST(Essential, RefusesBadIntrinsics) {
  ESceneSetup setup;
  setup.sigma = 0.5;
  const ESynth s = test::make_e_scene(100, setup, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    const char* name;
    double K[9];
    int status;
  };
  const Bad bads[] = {
      {"NaN focal length", {nan, 0, 320, 0, 600, 240, 0, 0, 1}, K_not_finite},
      {"infinite centre", {600, 0, HUGE_VAL, 0, 600, 240, 0, 0, 1}, K_not_finite},
      {"last row not (0, 0, g)", {600, 0, 320, 0, 600, 240, 0.1, 0, 1}, K_not_affine},
      {"g = 0", {600, 0, 320, 0, 600, 240, 0, 0, 0}, K_not_affine},
      {"singular", {600, 600, 320, 600, 600, 240, 0, 0, 1}, K_singular},
  };
  for (const Bad& b : bads) {
    for (int which = 1; which <= 2; ++which) {
      SCOPED_TRACE(std::string(b.name) + (which == 1 ? " as K1" : " as K2"));
      const double* K1 = which == 1 ? b.K : s.K1;
      const double* K2 = which == 2 ? b.K : s.K2;
      const EssentialResult r = estimate_essential(s.u.data(), s.n, K1, K2, seeded(1, 2.0));
      EXPECT_EQ(r.status, RunStatus::ok);
      EXPECT_EQ(r.k_status, b.status);
      EXPECT_EQ(r.bad_k, which);
      for (double v : r.model) EXPECT_EQ(v, 0);
      for (std::int32_t v : r.stats) EXPECT_EQ(v, 0);
      EXPECT_EQ(r.inlier_count(), 0);
      EXPECT_EQ(r.in_front_count, 0);
      for (int i = 0; i < 9; ++i) EXPECT_EQ(r.R[i], i % 4 == 0 ? 1 : 0);
      EXPECT_FALSE(r.refined);
      double R[9], t[3];
      EXPECT_EQ(recover_pose(s.E, s.u.data(), s.n, K1, K2, nullptr, R, t, nullptr), -1);
    }
  }
  // K2 null is K1: the same answer as K1 given twice.
  const EssentialResult a = estimate_essential(s.u.data(), s.n, s.K1, nullptr, seeded(1, 2.0));
  const EssentialResult b = estimate_essential(s.u.data(), s.n, s.K1, s.K1, seeded(1, 2.0));
  expect_same(a, b);
  EXPECT_EQ(a.bad_k, 0);
}

// Four pairs draw nothing; five (a minimal sample: its own five-point
// solutions fit them) draw and answer.
TEST(Essential, TooFewPairsDrawNothing) {
  ESceneSetup setup;
  const ESynth s = test::make_e_scene(5, setup, 2);
  for (int n : {0, 1, 4}) {
    SCOPED_TRACE(n);
    const EssentialResult r = estimate_essential(s.u.data(), n, s.K1, s.K2, seeded(1, 1.0));
    EXPECT_EQ(r.status, RunStatus::ok);
    EXPECT_EQ(r.stats.size(), static_cast<std::size_t>(n) + 3);
    for (std::int32_t v : r.stats) EXPECT_EQ(v, 0);
    for (double v : r.model) EXPECT_EQ(v, 0);
    EXPECT_EQ(r.inlier_count(), 0);
  }
  const EssentialResult r = estimate_essential(s.u.data(), 5, s.K1, s.K2, seeded(1, 1.0));
  EXPECT_GT(r.stats[kFastSamples], 0);
  EXPECT_EQ(r.inlier_count(), 5);
}

// The same bits at every thread count, and with the error passes split
// over the threads from a few thousand pairs.
TEST(Essential, SameBitsAtEveryThreadCount) {
  ESceneSetup setup;
  setup.sigma = 0.7;
  setup.outlier_fraction = 0.5;
  const ESynth s = test::make_e_scene(3000, setup, 9);
  EstimateOptions o = seeded(4, 2.0);
  o.threads = 1;
  const EssentialResult one = run(s, o);
  ASSERT_GT(one.inlier_count(), 1000);
  for (int threads : {2, 4, 8}) {
    SCOPED_TRACE(threads);
    o.threads = threads;
    expect_same(one, run(s, o));
    const FastSplitScope split(1000, 256, 64);
    expect_same(one, run(s, o));
  }
}

TEST(Essential, StopsAtEveryCheckPoint) {
  ESceneSetup setup;
  setup.sigma = 0.5;
  setup.outlier_fraction = 0.5;
  const ESynth s = test::make_e_scene(200, setup, 8);
  test::CountingCheck count;
  {
    CancelScope scope(test::CountingCheck::check, &count);
    ASSERT_EQ(run(s, seeded(1, 2.0)).status, RunStatus::ok);
  }
  ASSERT_GT(count.calls, 2);
  for (long after : {0L, 1L, count.calls / 2, count.calls - 1}) {
    test::CountingCheck c;
    c.after = after;
    CancelScope scope(test::CountingCheck::check, &c);
    EXPECT_EQ(run(s, seeded(1, 2.0)).status, RunStatus::cancelled) << after;
  }
}

// recover_pose of the estimator's E on its inliers is the estimator's pose
// when the refinement is off; on all pairs it still finds the true pose.
TEST(Essential, RecoverPoseAgreesWithTheEstimator) {
  ESceneSetup setup;
  setup.sigma = 0.5;
  setup.outlier_fraction = 0.3;
  setup.second_camera_differs = true;
  const ESynth s = test::make_e_scene(300, setup, 5);
  EstimateOptions o = seeded(3, 2.0);
  o.refine = RefineChoice::off;
  const EssentialResult r = run(s, o);
  double R[9], t[3];
  std::vector<std::uint8_t> front(static_cast<std::size_t>(s.n));
  const int n = recover_pose(r.model, s.u.data(), s.n, s.K1, s.K2, r.inliers.data(), R, t, front.data());
  EXPECT_EQ(n, r.in_front_count);
  EXPECT_EQ(front, r.in_front);
  EXPECT_EQ(std::memcmp(R, r.R, sizeof R), 0);
  EXPECT_EQ(std::memcmp(t, r.t, sizeof t), 0);
  // The true E on every pair: the outliers vote, the inliers decide.
  EXPECT_GT(recover_pose(s.E, s.u.data(), s.n, s.K1, s.K2, nullptr, R, t, nullptr), s.n / 2);
  EXPECT_LT(test::rotation_error_deg(R, s.R), 1e-6);
  EXPECT_LT(test::direction_error_deg(t, s.t), 1e-6);
  // A zero E has no pose.
  const double zero[9] = {};
  EXPECT_EQ(recover_pose(zero, s.u.data(), s.n, s.K1, s.K2, nullptr, R, t, front.data()), 0);
  EXPECT_EQ(t[0] == 0 && t[1] == 0 && t[2] == 0, true);
}

// Degenerate sets: every pair the same, NaN and infinite coordinates
// among good pairs, all first points on one line, pixel coordinates scaled
// far out. An orderly answer each time: a finite model or none (a NaN
// error makes every score NaN, as in the fast mode of H and F: no model), a
// rotation or I, the inliers' errors within the threshold.
TEST(Essential, DegenerateSetsGiveOrderlyAnswers) {
  ESceneSetup setup;
  setup.sigma = 0.5;
  setup.outlier_fraction = 0.3;
  const ESynth base = test::make_e_scene(120, setup, 6);
  struct Set {
    const char* name;
    std::vector<double> u;
  };
  std::vector<Set> sets;
  sets.push_back({"all equal", std::vector<double>(6 * 50, 0.0)});
  for (int i = 0; i < 50; ++i) {
    double* c = &sets.back().u[6 * static_cast<std::size_t>(i)];
    c[0] = 100;
    c[1] = 200;
    c[2] = 1;
    c[3] = 110;
    c[4] = 190;
    c[5] = 1;
  }
  Set poisoned{"NaN and infinities", base.u};
  for (int i = 0; i < base.n; i += 7) poisoned.u[6 * static_cast<std::size_t>(i) + (i % 5)] = i % 2 ? NAN : -HUGE_VAL;
  sets.push_back(poisoned);
  Set line{"first points on a line", base.u};
  for (int i = 0; i < base.n; ++i) line.u[6 * static_cast<std::size_t>(i) + 1] = 240;
  sets.push_back(line);
  Set far{"scaled by 1e8", base.u};
  for (double& v : far.u) v *= 1e8;
  sets.push_back(far);
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    const int n = static_cast<int>(set.u.size() / 6);
    EstimateOptions o = seeded(1, 2.0);
    o.max_samples = 3000;  // a set without a model draws them all
    const EssentialResult r = estimate_essential(set.u.data(), n, base.K1, base.K2, o);
    EXPECT_EQ(r.status, RunStatus::ok);
    EXPECT_LE(r.stats[kFastSamples], 3000);
    double norm = 0;
    for (double v : r.model) norm += v * v;
    EXPECT_TRUE(norm == 0 || std::fabs(norm - 1) < 1e-12) << norm;
    double det = r.R[0] * (r.R[4] * r.R[8] - r.R[5] * r.R[7]) - r.R[1] * (r.R[3] * r.R[8] - r.R[5] * r.R[6]) +
                 r.R[2] * (r.R[3] * r.R[7] - r.R[4] * r.R[6]);
    EXPECT_NEAR(det, 1, 1e-9);
    if (norm == 0) {
      EXPECT_EQ(r.inlier_count(), 0);
      EXPECT_EQ(r.in_front_count, 0);
      continue;
    }
    double K1i[6], K2i[6];
    Kinv(base.K1, K1i);
    Kinv(base.K2, K2i);
    std::vector<double> err(static_cast<std::size_t>(n));
    EDs(set.u.data(), r.model, K1i, K2i, err.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(r.inliers[i], err[i] <= 2.0 ? 1 : 0) << i;
  }
}

}  // namespace
}  // namespace kestrel
