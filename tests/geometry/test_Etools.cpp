// The essential-matrix model (Etools): the intrinsics, the five-point
// solver against the true E over many calibrated configurations, the
// Sampson error in pixels, the pose with the cheirality test, degenerate
// inputs, and the refinement on the essential manifold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "geometry/Etools.h"
#include "geometry/Ftools.h"
#include "support/synth_e.h"

namespace kestrel {
namespace {

using test::ESceneSetup;
using test::ESynth;
using test::direction_error_deg;
using test::e_distance;
using test::make_e_scene;
using test::rotation_error_deg;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool all_finite9(const double* m, int count = 9) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(m[i])) return false;
  return true;
}

// The smallest distance (unit norm, up to sign) of the solver's answers to
// the truth; +inf when it gives none.
double best_of(const double* Es, int m, const double* truth) {
  double best = kInf;
  for (int k = 0; k < m; ++k) best = std::min(best, e_distance(Es + 9 * k, truth));
  return best;
}

const std::int32_t kFirstFive[5] = {0, 1, 2, 3, 4};

void kinv_ok(const double* K, double* Ki) { ASSERT_EQ(Kinv(K, Ki), K_ok); }

// ------------------------------------------------------- five-point solver

// The kinds of configuration the solver must handle, by scene and baseline.
struct SolverCase {
  const char* name;
  bool planar;
  double baseline;
};
const SolverCase kSolverCases[] = {
    {"general, wide", false, 2.0},  {"general, narrow", false, 0.1},
    {"planar, wide", true, 2.0},    {"planar, narrow", true, 0.1},
    {"general, medium", false, 0.5}, {"planar, medium", true, 0.5},
};

TEST(Etools, FivePointRecoversTheTrueEssentialMatrix) {
  const int kTrials = 10000;
  const int kinds = static_cast<int>(sizeof kSolverCases / sizeof kSolverCases[0]);
  std::vector<int> fails(kinds, 0), trials(kinds, 0);
  std::vector<double> worst(kinds, 0.0), errs;
  errs.reserve(kTrials);
  int total_fail = 0, max_solutions = 0;
  for (int i = 0; i < kTrials; ++i) {
    const int k = i % kinds;
    ESceneSetup scene;
    scene.planar = kSolverCases[k].planar;
    scene.baseline = kSolverCases[k].baseline;
    const ESynth s = make_e_scene(5, scene, 1000u + static_cast<std::uint32_t>(i));
    double Es[90];
    const int m = u2e5(s.clean.data(), kFirstFive, Es);
    ASSERT_GE(m, 0);
    ASSERT_LE(m, 10);
    max_solutions = std::max(max_solutions, m);
    for (int j = 0; j < m; ++j) {
      // Every answer is a unit-norm essential matrix satisfying the five equations.
      const double* E = Es + 9 * j;
      double nn = 0;
      for (int q = 0; q < 9; ++q) nn += E[q] * E[q];
      ASSERT_NEAR(nn, 1.0, 1e-12);
    }
    const double e = best_of(Es, m, s.E);
    errs.push_back(e);
    ++trials[k];
    worst[k] = std::max(worst[k], e);
    if (!(e <= 1e-8)) {
      ++fails[k];
      ++total_fail;
    }
  }
  std::sort(errs.begin(), errs.end());
  std::printf("five-point: %d of %d within 1e-8 (%.2f%%); median %.3g, 99th %.3g, 99.9th %.3g, worst %.3g; "
              "up to %d solutions\n",
              kTrials - total_fail, kTrials, 100.0 * (kTrials - total_fail) / kTrials, errs[kTrials / 2],
              errs[kTrials * 99 / 100], errs[kTrials * 999 / 1000], errs.back(), max_solutions);
  for (int k = 0; k < kinds; ++k)
    std::printf("  %-16s %4d trials, %d beyond 1e-8, worst %.3g\n", kSolverCases[k].name, trials[k], fails[k],
                worst[k]);
  EXPECT_LE(total_fail, kTrials / 1000);
  EXPECT_LT(errs[kTrials / 2], 1e-12);
}


// Two near-critical samples (planar, baseline 0.1) that the solver's two
// safeguards exist for. Seed 8995, through the pixels: its elimination's
// smallest pivot is 5.8e-9 of the largest, and only another chart finds the
// true solution (without, the nearest answer is 0.34 away). Seed 75955: the
// true solution is a near-double root that the eigenvalues give as a complex
// pair (imaginary part 3e-4); only trying the pair's real part finds it (to
// 2e-5; without, 0.75 away). A double root is ill conditioned: a loose bound.
TEST(Etools, FivePointSafeguardsOnNearCriticalSamples) {
  struct Case {
    const char* name;
    std::uint32_t seed;
    bool from_pixels;
    double bound;
  };
  const Case cases[] = {{"poor pivot", 1000u + 8995u, true, 1e-8}, {"near-double root", 1000u + 75955u, false, 1e-3}};
  for (const Case& c : cases) {
    ESceneSetup scene;
    scene.planar = true;
    scene.baseline = 0.1;
    const ESynth s = make_e_scene(5, scene, c.seed);
    std::vector<double> xn = s.clean;
    if (c.from_pixels) {
      double K1i[6], K2i[6];
      kinv_ok(s.K1, K1i);
      kinv_ok(s.K2, K2i);
      Knorm(s.u.data(), 5, K1i, K2i, xn.data());
    }
    double Es[90];
    const int m = u2e5(xn.data(), kFirstFive, Es);
    EXPECT_LT(best_of(Es, m, s.E), c.bound) << c.name;
  }
}

// ------------------------------------------------------------- helpers

// The best five-point answer over `samples` random samples of the pairs
// marked in `in`, by the summed Sampson error in pixels over them: a small
// stand-in for a robust driver, so that pose and refinement see a start of
// the quality a driver would hand them.
void best_minimal(const ESynth& s, const double* K1i, const double* K2i, int samples, std::uint32_t seed,
                  double* E) {
  std::mt19937 g(seed);
  std::vector<std::int32_t> pool;
  for (int i = 0; i < s.n; ++i)
    if (s.inlier[i]) pool.push_back(i);
  std::vector<double> err(s.n);
  double best = kInf;
  for (int k = 0; k < samples; ++k) {
    std::shuffle(pool.begin(), pool.end(), g);
    double Es[90];
    const int m = u2e5(s.xn.data(), pool.data(), Es);
    for (int j = 0; j < m; ++j) {
      EDs(s.u.data(), Es + 9 * j, K1i, K2i, err.data(), s.n);
      double c = 0;
      for (int i = 0; i < s.n; ++i)
        if (s.inlier[i]) c += std::min(err[i], 25.0);
      if (c < best) {
        best = c;
        std::copy(Es + 9 * j, Es + 9 * j + 9, E);
      }
    }
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// ------------------------------------------------------------ intrinsics

TEST(Etools, KinvAcceptsAffineIntrinsicsAndRefusesTheOthers) {
  struct Case {
    const char* name;
    double K[9];
    int status;
  };
  const Case cases[] = {
      {"usual", {600, 0, 320, 0, 600, 240, 0, 0, 1}, K_ok},
      {"skew, unequal focals", {700, 0.5, 300, 0, 650, 250, 0, 0, 1}, K_ok},
      {"scaled by 2", {1200, 0, 640, 0, 1200, 480, 0, 0, 2}, K_ok},
      {"NaN", {600, 0, 320, 0, kNaN, 240, 0, 0, 1}, K_not_finite},
      {"infinite", {600, 0, 320, 0, 600, kInf, 0, 0, 1}, K_not_finite},
      {"projective last row", {600, 0, 320, 0, 600, 240, 0.001, 0, 1}, K_not_affine},
      {"last row zero", {600, 0, 320, 0, 600, 240, 0, 0, 0}, K_not_affine},
      {"zero focal", {600, 0, 320, 0, 0, 240, 0, 0, 1}, K_singular},
      {"rank one block", {600, 300, 320, 1200, 600, 240, 0, 0, 1}, K_singular},
  };
  for (const Case& c : cases) {
    double Ki[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(Kinv(c.K, Ki), c.status) << c.name;
    if (c.status != K_ok) {
      for (double v : Ki) EXPECT_EQ(v, 7.0) << c.name << ": Ki written on refusal";
      continue;
    }
    // Ki undoes K: K (Ki p) = p for a few pixels.
    const double g = c.K[8];
    for (double px : {0.0, 320.0, 1000.0})
      for (double py : {0.0, 240.0, -50.0}) {
        const double x = Ki[0] * px + Ki[1] * py + Ki[2], y = Ki[3] * px + Ki[4] * py + Ki[5];
        EXPECT_NEAR((c.K[0] * x + c.K[1] * y + c.K[2]) / g, px, 1e-9) << c.name;
        EXPECT_NEAR((c.K[3] * x + c.K[4] * y + c.K[5]) / g, py, 1e-9) << c.name;
      }
  }
}

// --------------------------------------------------------- Sampson error

TEST(Etools, EDsIsThePixelSampsonErrorOnTheFirstCamerasGrid) {
  for (bool differs : {false, true}) {
    ESceneSetup scene;
    scene.sigma = 2.0;
    scene.second_camera_differs = differs;
    const ESynth s = make_e_scene(23, scene, 7u);  // 23: five lanes of four and a tail of three
    double K1i[6], K2i[6];
    kinv_ok(s.K1, K1i);
    kinv_ok(s.K2, K2i);
    std::vector<double> err(s.n), ref(s.n), one(1);
    EDs(s.u.data(), s.E, K1i, K2i, err.data(), s.n);
    // Reference: the second points moved onto the first camera's grid,
    // u2' = K1 K2^-1 u2, and FDs of F = K1^-T E K1^-1.
    std::vector<double> moved = s.u;
    for (int i = 0; i < s.n; ++i) {
      double* c = &moved[6 * i];
      const double x = K2i[0] * c[3] + K2i[1] * c[4] + K2i[2], y = K2i[3] * c[3] + K2i[4] * c[4] + K2i[5];
      c[3] = s.K1[0] * x + s.K1[1] * y + s.K1[2];
      c[4] = s.K1[4] * y + s.K1[5];
    }
    double F[9];
    EtoF(s.E, K1i, K1i, F);
    FDs(moved.data(), F, ref.data(), s.n);
    for (int i = 0; i < s.n; ++i) {
      EXPECT_NEAR(err[i], ref[i], 1e-9 * (1 + ref[i])) << "pair " << i << (differs ? " (K2 differs)" : "");
      // The lanes and the tail give each pair the bits of a pass over it alone.
      EDs(s.u.data() + 6 * i, s.E, K1i, K2i, one.data(), 1);
      EXPECT_EQ(one[0], err[i]) << "pair " << i;
    }
    // Square pixels, one camera: f^2 times the Sampson error of the normalised points.
    if (!differs) {
      FDs(s.xn.data(), s.E, ref.data(), s.n);
      for (int i = 0; i < s.n; ++i) EXPECT_NEAR(err[i], 600.0 * 600.0 * ref[i], 1e-9 * (1 + err[i]));
    }
    // Scale and sign of E do not matter; E = 0 gives NaN.
    double E2[9], Z[9] = {};
    for (int k = 0; k < 9; ++k) E2[k] = -3.5 * s.E[k];
    EDs(s.u.data(), E2, K1i, K2i, ref.data(), s.n);
    for (int i = 0; i < s.n; ++i) EXPECT_NEAR(ref[i], err[i], 1e-12 * (1 + err[i]));
    EDs(s.u.data(), Z, K1i, K2i, ref.data(), s.n);
    for (int i = 0; i < s.n; ++i) EXPECT_TRUE(std::isnan(ref[i]));
  }
}

TEST(Etools, EDsOfTheTruthMatchesTheNoiseInPixels) {
  // With noise sigma on each coordinate, the squared first-order distance
  // averages 2 sigma^2 (two coordinates of error normal to the variety, in
  // the pixels of one camera): a scale fault (normalised units, f instead
  // of f^2, the second camera's grid) moves the mean by a large factor.
  ESceneSetup scene;
  scene.sigma = 1.0;
  const ESynth s = make_e_scene(4000, scene, 11u);
  double K1i[6], K2i[6];
  kinv_ok(s.K1, K1i);
  kinv_ok(s.K2, K2i);
  std::vector<double> err(s.n);
  EDs(s.u.data(), s.E, K1i, K2i, err.data(), s.n);
  double mean = 0;
  for (double e : err) mean += e;
  mean /= s.n;
  EXPECT_GT(mean, 0.8);
  EXPECT_LT(mean, 1.25);
}

// ------------------------------------------------------------------ pose

TEST(Etools, DecomposeEGivesTheTruePoseAmongFour) {
  for (std::uint32_t seed = 0; seed < 50; ++seed) {
    ESceneSetup scene;
    scene.baseline = seed % 2 ? 0.2 : 1.5;
    const ESynth s = make_e_scene(5, scene, 100u + seed);
    double R1[9], R2[9], t[3];
    ASSERT_EQ(decomposeE(s.E, R1, R2, t), 0);
    EXPECT_NEAR(std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), 1.0, 1e-14);
    const double er = std::min(rotation_error_deg(R1, s.R), rotation_error_deg(R2, s.R));
    const double et = std::min(direction_error_deg(t, s.t), 180.0 - direction_error_deg(t, s.t));
    EXPECT_LT(er, 1e-10) << seed;
    EXPECT_LT(et, 1e-10) << seed;
    // The true rotation with t composes back to E up to scale and sign
    // ([t]x R has singular values 1, 1, 0: norm sqrt 2).
    const double* R = rotation_error_deg(R1, s.R) < rotation_error_deg(R2, s.R) ? R1 : R2;
    double E[9];
    composeE(R, t, E);
    for (double& v : E) v /= std::sqrt(2.0);
    EXPECT_LT(e_distance(E, s.E), 1e-12) << seed;
  }
}

TEST(Etools, PoseFromTheFivePointSolverIsTheTruthNoiseFree) {
  struct Case {
    const char* name;
    bool planar;
    double baseline;
    bool differs;
  };
  const Case cases[] = {{"general wide", false, 2.0, false},
                        {"general narrow", false, 0.1, true},
                        {"planar wide", true, 2.0, false},
                        {"planar narrow", true, 0.1, false}};
  for (const Case& c : cases)
    for (std::uint32_t seed = 0; seed < 25; ++seed) {
      ESceneSetup scene;
      scene.planar = c.planar;
      scene.baseline = c.baseline;
      scene.second_camera_differs = c.differs;
      const ESynth s = make_e_scene(40, scene, 300u + seed);
      double K1i[6], K2i[6];
      kinv_ok(s.K1, K1i);
      kinv_ok(s.K2, K2i);
      // The solver on the first five pairs (normalised through K from the
      // pixels); the answers that every pair fits (EDs below 1e-12 px^2) with
      // every pair in front. A general scene has one; a plane seen by two
      // cameras has two (the second is the plane's twisted pose, which fits
      // its pairs exactly), and the truth must be one of them.
      double Es[90];
      const int m = u2e5(s.xn.data(), kFirstFive, Es);
      ASSERT_GT(m, 0) << c.name << " " << seed;
      std::vector<std::uint8_t> front(s.n);
      std::vector<double> err(s.n);
      int fitting = 0;
      double best_r = kInf, best_t = kInf;
      for (int j = 0; j < m; ++j) {
        double R[9], t[3];
        const int f = poseE(Es + 9 * j, s.xn.data(), s.n, nullptr, kInf, R, t, front.data());
        EDs(s.u.data(), Es + 9 * j, K1i, K2i, err.data(), s.n);
        if (f != s.n || *std::max_element(err.begin(), err.end()) > 1e-12) continue;
        ++fitting;
        if (rotation_error_deg(R, s.R) < best_r) {
          best_r = rotation_error_deg(R, s.R);
          best_t = direction_error_deg(t, s.t);  // signed: t, not -t
        }
      }
      EXPECT_GE(fitting, 1) << c.name << " " << seed;
      EXPECT_LE(fitting, c.planar ? 2 : 1) << c.name << " " << seed;
      EXPECT_LT(best_r, 1e-8) << c.name << " " << seed;  // degrees: 2e-10 rad
      EXPECT_LT(best_t, 1e-8) << c.name << " " << seed;
    }
}

TEST(Etools, CheiralityCountsPairsInFrontWithinTheMaskAndTheDistance) {
  ESceneSetup scene;  // baseline 1, depths 3..7 in the first camera
  const ESynth s = make_e_scene(60, scene, 21u);
  std::vector<std::uint8_t> front(s.n, 9), half(s.n);
  for (int i = 0; i < s.n; ++i) half[i] = static_cast<std::uint8_t>(i % 2);
  EXPECT_EQ(cheiralE(s.R, s.t, s.clean.data(), s.n, nullptr, kInf, front.data()), s.n);
  for (std::uint8_t f : front) EXPECT_EQ(f, 1);
  EXPECT_EQ(cheiralE(s.R, s.t, s.clean.data(), s.n, half.data(), kInf, front.data()), s.n / 2);
  for (int i = 0; i < s.n; ++i) EXPECT_EQ(front[i], half[i]) << i;
  // Behind both cameras with -t; none within a depth of 2 baselines.
  const double mt[3] = {-s.t[0], -s.t[1], -s.t[2]};
  EXPECT_EQ(cheiralE(s.R, mt, s.clean.data(), s.n, nullptr, kInf, front.data()), 0);
  EXPECT_EQ(cheiralE(s.R, s.t, s.clean.data(), s.n, nullptr, 2.0, nullptr), 0);
  // A limit of 6 keeps some and drops some (depths 3..7 and their images).
  const int mid = cheiralE(s.R, s.t, s.clean.data(), s.n, nullptr, 6.0, nullptr);
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, s.n);
  // poseE picks the pose whose pairs are in front and marks them.
  double R[9], t[3];
  EXPECT_EQ(poseE(s.E, s.clean.data(), s.n, half.data(), kInf, R, t, front.data()), s.n / 2);
  for (int i = 0; i < s.n; ++i) EXPECT_EQ(front[i], half[i]) << i;
  EXPECT_LT(direction_error_deg(t, s.t), 1e-8);
}

// ------------------------------------------------------- degenerate input

TEST(Etools, DegenerateInputsGiveOrderlyOutcomes) {
  ESceneSetup scene;
  const ESynth s = make_e_scene(20, scene, 5u);
  auto check_pose = [&](const char* what, const double* E, const double* xn, int n) {
    double R[9], t[3];
    std::vector<std::uint8_t> front(n > 0 ? n : 1, 9);
    const int f = poseE(E, xn, n, nullptr, kInf, R, t, front.data());
    EXPECT_GE(f, 0) << what;
    EXPECT_LE(f, n > 0 ? n : 0) << what;
    EXPECT_TRUE(all_finite9(R) && all_finite9(t, 3)) << what;
    const double tn = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    if (f > 0) EXPECT_NEAR(tn, 1.0, 1e-12) << what;
    else EXPECT_EQ(tn, 0.0) << what;
    int marked = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(front[i], 1) << what;
      marked += front[i];
    }
    EXPECT_EQ(marked, f) << what;
  };
  auto check_solver = [&](const char* what, const double* xn, const std::int32_t* idx) {
    double Es[90];
    const int m = u2e5(xn, idx, Es);
    EXPECT_GE(m, 0) << what;
    EXPECT_LE(m, 10) << what;
    for (int j = 0; j < m; ++j) {
      EXPECT_TRUE(all_finite9(Es + 9 * j)) << what;
      check_pose(what, Es + 9 * j, s.xn.data(), s.n);
    }
    return m;
  };

  // Coincident points: the five pairs all the same, or two of them equal.
  const std::int32_t same[5] = {3, 3, 3, 3, 3}, two_equal[5] = {0, 1, 2, 3, 3};
  EXPECT_EQ(check_solver("five coincident", s.clean.data(), same), 0);
  check_solver("two coincident", s.clean.data(), two_equal);

  // Pure rotation: x2 ~ R x1, no baseline.
  std::vector<double> rot = s.clean;
  for (int i = 0; i < s.n; ++i) {
    double* c = &rot[6 * i];
    double y[3];
    for (int r = 0; r < 3; ++r) y[r] = s.R[3 * r] * c[0] + s.R[3 * r + 1] * c[1] + s.R[3 * r + 2];
    c[3] = y[0] / y[2];
    c[4] = y[1] / y[2];
  }
  check_solver("pure rotation", rot.data(), kFirstFive);
  check_pose("pure rotation, true E", s.E, rot.data(), s.n);

  // A non-finite coordinate in the sample.
  std::vector<double> bad = s.clean;
  bad[6 * 2 + 3] = kNaN;
  EXPECT_EQ(check_solver("NaN coordinate", bad.data(), kFirstFive), 0);

  // Models that decompose into nothing: zero, rank one, non-finite.
  const double zero[9] = {}, rank1[9] = {1, 2, 3, 2, 4, 6, 3, 6, 9}, nan9[9] = {kNaN, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const double* E : {zero, rank1, nan9}) {
    double R1[9], R2[9], t[3];
    EXPECT_EQ(decomposeE(E, R1, R2, t), 1);
    check_pose("undecomposable E", E, s.clean.data(), s.n);
  }

  // Fewer than five pairs: the pose still works on what there is; the
  // refinement declines and leaves its input alone.
  for (int n : {0, 1, 4}) {
    check_pose("few pairs", s.E, s.clean.data(), n);
    double R[9], t[3], E[9];
    std::copy(s.R, s.R + 9, R);
    std::copy(s.t, s.t + 3, t);
    std::fill(E, E + 9, 7.0);
    double K1i[6];
    kinv_ok(s.K1, K1i);
    ERefineInfo info;
    EXPECT_EQ(refineE(s.xn.data(), n, nullptr, K1i, R, t, E, 10, &info), n);
    EXPECT_EQ(info.iterations, 0);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(R[k], s.R[k]);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(E[k], 7.0);
  }
}

// ------------------------------------------------- noise and refinement

// Over seeds, noisy scenes: the pose of the best minimal model, then refined.
// The refinement must bring the pose closer to the truth than its start
// (median and 90th percentile), lower the cost, keep t unit and report the
// cost that EDs gives.
TEST(Etools, RefinementOnTheManifoldBeatsTheMinimalStartWithNoise) {
  struct Case {
    const char* name;
    bool planar;
    double sigma;
  };
  const Case cases[] = {{"general 0.5 px", false, 0.5}, {"general 1 px", false, 1.0}, {"planar 1 px", true, 1.0}};
  for (const Case& c : cases) {
    std::vector<double> r0, r1, t0, t1;
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      ESceneSetup scene;
      scene.planar = c.planar;
      scene.sigma = c.sigma;
      scene.baseline = 0.5 + 0.1 * (seed % 10);
      scene.second_camera_differs = seed % 3 == 0;
      const ESynth s = make_e_scene(200, scene, 500u + seed);
      double K1i[6], K2i[6];
      kinv_ok(s.K1, K1i);
      kinv_ok(s.K2, K2i);
      double E[9];
      best_minimal(s, K1i, K2i, 50, seed, E);
      double R[9], t[3];
      const int f = poseE(E, s.xn.data(), s.n, s.inlier.data(), kInf, R, t, nullptr);
      if (!c.planar) EXPECT_GT(f, s.n * 9 / 10) << c.name << " " << seed;
      r0.push_back(rotation_error_deg(R, s.R));
      t0.push_back(direction_error_deg(t, s.t));
      ERefineInfo info;
      double E2[9];
      EXPECT_EQ(refineE(s.xn.data(), s.n, s.inlier.data(), K1i, R, t, E2, 50, &info), s.n);
      EXPECT_GT(info.iterations, 0);
      EXPECT_LT(info.cost, info.cost0);
      EXPECT_NEAR(std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), 1.0, 1e-14);
      double Ec[9];
      composeE(R, t, Ec);
      for (int k = 0; k < 9; ++k) EXPECT_EQ(Ec[k], E2[k]);
      // Its cost is the EDs sum over the inliers.
      std::vector<double> err(s.n);
      EDs(s.u.data(), E2, K1i, K2i, err.data(), s.n);
      double sum = 0;
      for (int i = 0; i < s.n; ++i)
        if (s.inlier[i]) sum += err[i];
      EXPECT_NEAR(sum, info.cost, 1e-9 * sum);
      r1.push_back(rotation_error_deg(R, s.R));
      t1.push_back(direction_error_deg(t, s.t));
    }
    std::printf("%-15s rotation (deg) median %.4f -> %.4f, 90th %.4f -> %.4f; translation median %.3f -> %.3f, "
                "90th %.3f -> %.3f\n",
                c.name, percentile(r0, 0.5), percentile(r1, 0.5), percentile(r0, 0.9), percentile(r1, 0.9),
                percentile(t0, 0.5), percentile(t1, 0.5), percentile(t0, 0.9), percentile(t1, 0.9));
    EXPECT_LT(percentile(r1, 0.5), percentile(r0, 0.5)) << c.name;
    EXPECT_LT(percentile(t1, 0.5), percentile(t0, 0.5)) << c.name;
    EXPECT_LT(percentile(r1, 0.9), percentile(r0, 0.9)) << c.name;
    EXPECT_LT(percentile(t1, 0.9), percentile(t0, 0.9)) << c.name;
    // Small in absolute terms at this noise (200 pairs, 1 px) for a general
    // scene; a plane's start may be its twisted pose (poseE), which the
    // refinement keeps, so there the 90th percentile stays large.
    if (!c.planar) {
      EXPECT_LT(percentile(r1, 0.9), 0.2) << c.name;
      EXPECT_LT(percentile(t1, 0.9), 1.0) << c.name;
    }
  }
}

// The refinement from a perturbed truth on noise-free pairs comes back to
// the truth, for a general and a planar scene and unequal cameras.
TEST(Etools, RefinementReturnsToTheTruthNoiseFree) {
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    ESceneSetup scene;
    scene.planar = seed % 2 == 1;
    scene.second_camera_differs = seed % 3 == 0;
    scene.baseline = seed % 4 < 2 ? 1.0 : 0.2;
    const ESynth s = make_e_scene(50, scene, 900u + seed);
    double K1i[6];
    kinv_ok(s.K1, K1i);
    // About 0.6 degrees of rotation and 2 degrees of direction off.
    const double w = 0.01, cw = std::cos(w), sw = std::sin(w);
    const double Rw[9] = {cw, -sw, 0, sw, cw, 0, 0, 0, 1};
    double R[9], t[3] = {s.t[0] + 0.03, s.t[1] - 0.02, s.t[2] + 0.01}, E[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) R[3 * r + c] = s.R[3 * r] * Rw[c] + s.R[3 * r + 1] * Rw[3 + c] + s.R[3 * r + 2] * Rw[6 + c];
    ERefineInfo info;
    refineE(s.xn.data(), s.n, nullptr, K1i, R, t, E, 100, &info);
    EXPECT_LT(info.cost, 1e-16 * info.cost0 + 1e-20) << seed;
    EXPECT_LT(rotation_error_deg(R, s.R), 1e-7) << seed;
    EXPECT_LT(direction_error_deg(t, s.t), 1e-7) << seed;
  }
}

// refineE's Cauchy loss: inliers with 0.2 px of noise and one pair in
// eight moved by (3, 2) px in the second image, a few pixels off its
// epipolar line (an outlier that a threshold of a few pixels keeps): the
// loss at the noise's scale ends closer to the truth than least squares
// does, and its cost is the sum of c2 log(1 + e / c2) over the squared
// errors e of the answer.
TEST(Etools, CauchyRefinementDiscountsPairsFarOutInTheNoise) {
  const double c2 = 0.1;  // pixels^2: about the Sampson variance of 0.2 px on both points
  double ls_r = 0, ls_t = 0, cy_r = 0, cy_t = 0;
  for (std::uint32_t seed = 0; seed < 10; ++seed) {
    ESceneSetup scene;
    scene.sigma = 0.2;
    ESynth s = make_e_scene(200, scene, 1700u + seed);
    double K1i[6], K2i[6];
    kinv_ok(s.K1, K1i);
    kinv_ok(s.K2, K2i);
    double F[9];
    EtoF(s.E, K1i, K2i, F);
    for (int i = 0; i < s.n; i += 8) {
      // 3 px along the normal of the epipolar line F u1, the same side for
      // every moved pair (a pull in one direction).
      double* c = &s.u[6 * static_cast<std::size_t>(i)];
      const double a = F[0] * c[0] + F[1] * c[1] + F[2], b = F[3] * c[0] + F[4] * c[1] + F[5];
      const double h = std::sqrt(a * a + b * b);
      c[3] += 3.0 * a / h;
      c[4] += 3.0 * b / h;
    }
    Knorm(s.u.data(), s.n, K1i, K2i, s.xn.data());
    std::vector<double> err(s.n);
    const std::vector<std::uint8_t> all(s.n, 1);
    double R[9], t[3], E[9], Rc[9], tc[3], Ec[9];
    std::copy(s.R, s.R + 9, R);
    std::copy(s.t, s.t + 3, t);
    std::copy(s.R, s.R + 9, Rc);
    std::copy(s.t, s.t + 3, tc);
    ERefineInfo info;
    refineE(s.xn.data(), s.n, all.data(), K1i, R, t, E, 100, nullptr);
    refineE(s.xn.data(), s.n, all.data(), K1i, Rc, tc, Ec, 100, &info, c2);
    ls_r += rotation_error_deg(R, s.R);
    ls_t += direction_error_deg(t, s.t);
    cy_r += rotation_error_deg(Rc, s.R);
    cy_t += direction_error_deg(tc, s.t);
    EDs(s.u.data(), Ec, K1i, K2i, err.data(), s.n);
    double cost = 0;
    for (int i = 0; i < s.n; ++i) cost += c2 * std::log1p(err[i] / c2);
    EXPECT_NEAR(info.cost, cost, 1e-9 * cost) << seed;
    EXPECT_LE(info.cost, info.cost0) << seed;
  }
  std::printf("summed over 10 seeds: least squares R %.3f t %.3f deg, Cauchy R %.3f t %.3f deg\n", ls_r, ls_t, cy_r,
              cy_t);
  EXPECT_LT(cy_r, 0.5 * ls_r);
  EXPECT_LT(cy_t, 0.6 * ls_t);
}

// After refineE the cost is at a local minimum of the five parameters: no
// small step along any of them lowers it (a wrong Jacobian or a wrong
// stopping rule leaves one that does).
TEST(Etools, RefinementEndsAtAStationaryPoint) {
  for (std::uint32_t seed = 0; seed < 6; ++seed) {
    ESceneSetup scene;
    scene.sigma = 1.0;
    scene.second_camera_differs = seed % 2 == 1;
    const ESynth s = make_e_scene(150, scene, 1300u + seed);
    double K1i[6], K2i[6];
    kinv_ok(s.K1, K1i);
    kinv_ok(s.K2, K2i);
    double R[9], t[3], E[9];
    std::copy(s.R, s.R + 9, R);
    std::copy(s.t, s.t + 3, t);
    ERefineInfo info;
    refineE(s.xn.data(), s.n, nullptr, K1i, R, t, E, 200, &info);
    std::vector<double> err(s.n);
    auto cost_of = [&](const double* Rp, const double* tp) {
      double Ep[9];
      composeE(Rp, tp, Ep);
      EDs(s.u.data(), Ep, K1i, K2i, err.data(), s.n);
      double c = 0;
      for (double e : err) c += e;
      return c;
    };
    const double c0 = cost_of(R, t);
    EXPECT_NEAR(c0, info.cost, 1e-9 * c0);
    // Five directions: rotations about the three axes (R exp([h e_k]x),
    // first order), moves of t along two directions normal to it.
    double n1[3] = {t[1], -t[0], 0.0};
    const double l1 = std::sqrt(n1[0] * n1[0] + n1[1] * n1[1]);
    for (double& v : n1) v /= l1;
    const double n2[3] = {t[1] * n1[2] - t[2] * n1[1], t[2] * n1[0] - t[0] * n1[2], t[0] * n1[1] - t[1] * n1[0]};
    for (double h : {1e-4, -1e-4}) {
      for (int k = 0; k < 3; ++k) {
        const double c = std::cos(h), sn = std::sin(h);
        double G[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        G[4 * a] = c;
        G[4 * b] = c;
        G[3 * a + b] = -sn;
        G[3 * b + a] = sn;
        double Rp[9];
        for (int r = 0; r < 3; ++r)
          for (int q = 0; q < 3; ++q) Rp[3 * r + q] = R[3 * r] * G[q] + R[3 * r + 1] * G[3 + q] + R[3 * r + 2] * G[6 + q];
        EXPECT_GE(cost_of(Rp, t), c0 * (1 - 1e-9)) << seed << " rotation " << k << " by " << h;
      }
      for (const double* d : {static_cast<const double*>(n1), n2}) {
        double tp[3] = {t[0] + h * d[0], t[1] + h * d[1], t[2] + h * d[2]};
        EXPECT_GE(cost_of(R, tp), c0 * (1 - 1e-9)) << seed << " translation by " << h;
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
