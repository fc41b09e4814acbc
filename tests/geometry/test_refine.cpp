// The final nonlinear refinement: it never raises its cost, reaches the
// truth on exact data, moves noisy fits towards the truth, and leaves
// degenerate inputs alone with a flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "geometry/refine.h"
#include "numeric/cancel.h"
#include "support/compare.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::SynthPairs;

std::vector<std::int32_t> marked(const std::vector<std::uint8_t>& m) {
  std::vector<std::int32_t> idx;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i]) idx.push_back(static_cast<std::int32_t>(i));
  return idx;
}

using test::proportional_gap;

// The algebraic fit the plug-ins end with, over the marked pairs.
void algebraic(bool h, const SynthPairs& s, const std::vector<std::uint8_t>& m, double* model) {
  const std::vector<std::int32_t> idx = marked(m);
  if (h)
    u2h(s.u.data(), idx.data(), static_cast<int>(idx.size()), model, nullptr);
  else
    u2f(s.u.data(), idx.data(), static_cast<int>(idx.size()), model, nullptr);
}

RefineInfo refine(bool h, const std::vector<double>& u, const std::vector<std::uint8_t>& m, double t, double* model,
                  const RefineThreads* threads = nullptr) {
  const int n = static_cast<int>(m.size());
  return h ? refineH(u.data(), n, m.data(), t, model, threads) : refineF(u.data(), n, m.data(), t, model, threads);
}

// The reported cost: over all pairs for H's mixture loss, over the marked
// pairs for F and for H's clean path (odds 0).
double cost(bool h, const std::vector<double>& u, const std::vector<std::uint8_t>& m, const RefineLoss& loss,
            const double* model) {
  const int n = static_cast<int>(m.size());
  if (h && loss.odds == 0) return refcostH(u.data(), n, m.data(), loss, model);
  return h ? refcostH(u.data(), n, nullptr, loss, model) : refcostF(u.data(), n, m.data(), loss, model);
}

SynthPairs scene(bool h, int n, double sigma, double outliers, unsigned seed) {
  return h ? test::make_h_scene(n, sigma, outliers, seed) : test::make_f_scene(n, sigma, outliers, seed);
}

// A scene of 30% outliers with 15% of its inliers moved by 1.5-3 px as
// near-outliers (test::move_near_outliers, drawn from `moves`).
SynthPairs near_outlier_scene(bool h, int n, double sigma, unsigned seed, unsigned moves) {
  SynthPairs s = scene(h, n, sigma, 0.3, seed);
  std::mt19937 g(moves);
  test::move_near_outliers(s, g, 1.5, 3.0);
  return s;
}

// m = the pairs within t of the model, as the plug-ins' inlier test marks
// them; their number.
int mask_of(bool h, const SynthPairs& s, const double* model, double t, std::vector<std::uint8_t>& m) {
  m.resize(static_cast<std::size_t>(s.n));
  return h ? refmaskH(s.u.data(), s.n, model, t, m.data()) : refmaskF(s.u.data(), s.n, model, t, m.data());
}

// The pairs within t of the true model.
std::vector<std::uint8_t> mask_of_truth(bool h, const SynthPairs& s, double t) {
  std::vector<std::uint8_t> m;
  mask_of(h, s, s.model, t, m);
  return m;
}

// H (column-major, x1 ~ H x2) applied to a second-image point.
void map_h(const double* h, double x2, double y2, double* p1) {
  const double w = h[2] * x2 + h[5] * y2 + h[8];
  p1[0] = (h[0] * x2 + h[3] * y2 + h[6]) / w;
  p1[1] = (h[1] * x2 + h[4] * y2 + h[7]) / w;
}

// Distance of an estimate to the truth: the RMS over the true inliers of
// the error of their noise-free matches under the estimate (H: distance in
// the first image between x1 and the image of x2; F: Sampson distance).
double error_to_truth(bool h, const double* est, const SynthPairs& s) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < s.n; ++i) {
    if (!s.inlier[i]) continue;
    const double* c = s.clean.data() + 6 * i;
    if (h) {
      double p[2];
      map_h(est, c[3], c[4], p);
      sum += (p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]);
    } else {
      double e;
      FDs(c, est, &e, 1);
      sum += e;
    }
    ++n;
  }
  return std::sqrt(sum / n);
}

// H (column-major, x1 ~ H x2) followed by a shift of dx px along x in the
// first image: row 0 of H plus dx times row 2.
void shift_h(double* h, double dx) {
  for (int c = 0; c < 3; ++c) h[3 * c] += dx * h[3 * c + 2];
}

struct Kind {
  const char* name;
  bool h;
};
const Kind kKinds[] = {{"H", true}, {"F", false}};

// ---------------------------------------------------------------- exact data

TEST(Refine, ExactDataReachesTheTruthFromAPerturbedStart) {
  for (const Kind& k : kKinds)
    for (int n : {k.h ? 5 : 8, 12, 60, 500}) {
      SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n));
      const SynthPairs s = scene(k.h, n, 0.0, 0.0, 100 + n);
      double model[9];
      std::mt19937 g(n);
      std::normal_distribution<double> d(0, 1e-3);
      for (int i = 0; i < 9; ++i) model[i] = s.model[i] * (1 + d(g));
      if (!k.h) singulF(model);
      ASSERT_GT(proportional_gap(model, s.model), 1e-6);
      const RefineInfo info = refine(k.h, s.u, s.inlier, 4.0, model);
      EXPECT_EQ(info.status, RefineStatus::refined);
      EXPECT_LT(info.cost, 1e-3 * info.cost0);
      EXPECT_LE(proportional_gap(model, s.model), 1e-9);
    }
}

// Coordinates far from the unit range (a 1e4-fold scale of the pixels,
// thresholds scaled alike) refine as well: the iteration is normalised.
TEST(Refine, ExactDataAtLargeScale) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    SynthPairs s = scene(k.h, 80, 0.0, 0.0, 7);
    const double c = 1e4;
    for (int i = 0; i < s.n; ++i)
      for (int j : {0, 1, 3, 4}) s.u[6 * i + j] *= c;
    // The truth at the new scale: H' = S H S^-1 and F' = S^-1 F S^-1, S = diag(c, c, 1).
    double truth[9];
    const double sc[3] = {c, c, 1};
    for (int r = 0; r < 3; ++r)
      for (int q = 0; q < 3; ++q)
        truth[k.h ? r + 3 * q : 3 * r + q] = k.h ? s.model[r + 3 * q] * sc[r] / sc[q]
                                                 : s.model[3 * r + q] / (sc[r] * sc[q]);
    double model[9];
    std::copy(truth, truth + 9, model);
    model[k.h ? 6 : 2] *= 1.001;
    if (!k.h) singulF(model);
    const RefineInfo info = refine(k.h, s.u, s.inlier, 4.0 * c * c, model);
    EXPECT_EQ(info.status, RefineStatus::refined);
    EXPECT_LE(proportional_gap(model, truth), 1e-9);
  }
}

// ------------------------------------------------------- the cost never rises

// Masks with wrong matches in them (the true inliers plus a few outliers),
// noisy scenes, the algebraic fit over the true inliers as the start: the
// returned model never costs more than the input, by the plug-ins' own
// error passes, and is finite.
TEST(Refine, NeverRaisesTheCost) {
  for (const Kind& k : kKinds)
    for (unsigned seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(std::string(k.name) + " seed=" + std::to_string(seed));
      const SynthPairs s = scene(k.h, 150, 1.0, 0.3, seed);
      std::vector<std::uint8_t> m = s.inlier;
      for (int i = 0, added = 0; i < s.n && added < 2 + static_cast<int>(seed % 4); ++i)
        if (!m[i]) m[i] = 1, ++added;  // near-outliers of the mask
      const double t = seed % 2 ? 2.0 : 9.0;
      double model[9];
      algebraic(k.h, s, s.inlier, model);
      double input[9];
      std::copy(model, model + 9, input);
      const RefineInfo info = refine(k.h, s.u, m, t, model);
      ASSERT_TRUE(info.status == RefineStatus::refined || info.status == RefineStatus::unchanged)
          << refine_status_text(info.status);
      // Both costs under the loss the refinement settled on.
      const double c0 = cost(k.h, s.u, m, info.loss, input);
      const double c1 = cost(k.h, s.u, m, info.loss, model);
      EXPECT_LE(c1, c0 * (1 + 1e-12));
      for (double v : model) ASSERT_TRUE(std::isfinite(v));
      if (info.status == RefineStatus::unchanged) EXPECT_EQ(std::memcmp(model, input, sizeof model), 0);
      // The cost it reports is the cost of the plug-ins' error passes.
      EXPECT_NEAR(info.cost0, c0, 1e-9 * c0);
      EXPECT_NEAR(info.cost, c1, 1e-9 * c1);
      EXPECT_LE(info.steps, kRefineMaxSteps);
    }
}

// A refined model is a minimum: refining it again moves it by rounding only.
TEST(Refine, ARefinedModelIsAMinimum) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const SynthPairs s = scene(k.h, 120, 0.8, 0.0, 5);
    double model[9];
    algebraic(k.h, s, s.inlier, model);
    if (k.h) shift_h(model, 2.0);  // the clean path moves only a fit well off its minimum
    ASSERT_EQ(refine(k.h, s.u, s.inlier, 4.0, model).status, RefineStatus::refined);
    double again[9];
    std::copy(model, model + 9, again);
    const RefineInfo info = refine(k.h, s.u, s.inlier, 4.0, again);
    // The second run estimates the noise scale again from the refined model
    // (the first ended at the scale of its last round, before the polish),
    // so it minimises a cost a few parts in 1e7 of scale apart: on the F
    // scene it gains 1.3e-9 of the cost, far inside the 1e-6 at which the
    // polish would stop on its own.
    EXPECT_LE(info.cost0 - info.cost, 1e-8 * info.cost0);
    EXPECT_LE(proportional_gap(model, again), 1e-6);
  }
}

// ------------------------------------------------------- towards the truth

// Noisy scenes with outliers, started as the plug-ins end: the algebraic
// fit over the pairs within the threshold of a first fit (to the pairs
// within it of the truth), so the mask is the fit's own consensus, with
// the outliers that fall under it. The refined F is nearer the truth. These
// homography pools are clean (far outliers only): the refined H is the
// least-squares Sampson fit over the consensus, over the scenes no farther
// from the truth than the algebraic least squares it starts from. (A mask chosen by the true model would
// flatter any fit over it: the truth itself picked its pairs.)
TEST(Refine, NoisyScenesMoveTowardsTheTruth) {
  for (const Kind& k : kKinds)
    for (double sigma : {0.5, 1.5}) {
      SCOPED_TRACE(std::string(k.name) + " sigma=" + std::to_string(sigma));
      double before = 0, after = 0;
      int better = 0;
      const int scenes = 30;
      const double t = 2 * (2 * sigma) * (2 * sigma);
      for (int seed = 1; seed <= scenes; ++seed) {
        const SynthPairs s = scene(k.h, 300, sigma, 0.3, 1000 + seed);
        std::vector<std::uint8_t> m = mask_of_truth(k.h, s, t);
        double model[9];
        algebraic(k.h, s, m, model);
        mask_of(k.h, s, model, t, m);
        algebraic(k.h, s, m, model);
        const double e0 = error_to_truth(k.h, model, s);
        const RefineStatus st = refine(k.h, s.u, m, t, model).status;
        ASSERT_TRUE(st == RefineStatus::refined || st == RefineStatus::unchanged) << refine_status_text(st);
        const double e1 = error_to_truth(k.h, model, s);
        before += e0;
        after += e1;
        better += e1 < e0;
      }
      if (k.h) {
        EXPECT_LE(after, before);
      } else {
        EXPECT_LT(after, 0.95 * before);
        EXPECT_GE(better, scenes * 6 / 10);
      }
    }
}

// A clean homography scene (Gaussian noise, no outlier), the plug-ins' end
// as the start: the refinement takes the clean path, and over the seeds the
// refined H is within 2% of the distance to the truth of least squares over
// the true inliers (the algebraic fit the plug-ins end with), median and
// worst: the Sampson fit and the algebraic one are equally good here (to
// +-1%), and a gain on these scenes is not what the clean path is for.
TEST(Refine, CleanHomographyIsNoFartherThanLeastSquares) {
  for (double sigma : {0.3, 1.0}) {
    SCOPED_TRACE(sigma);
    std::vector<double> ls, refined;
    const double t = 2 * (3 * sigma) * (3 * sigma);
    for (unsigned seed = 1; seed <= 12; ++seed) {
      const SynthPairs s = scene(true, 250, sigma, 0.0, 5000 + seed);
      double model[9];
      algebraic(true, s, s.inlier, model);
      ls.push_back(error_to_truth(true, model, s));
      const RefineInfo info = refine(true, s.u, s.inlier, t, model);
      ASSERT_TRUE(info.status == RefineStatus::refined || info.status == RefineStatus::unchanged);
      EXPECT_EQ(info.loss.odds, 0.0);  // the clean path's loss: least squares truncated at t
      EXPECT_EQ(info.loss.scale, std::sqrt(t));
      refined.push_back(error_to_truth(true, model, s));
    }
    std::sort(ls.begin(), ls.end());
    std::sort(refined.begin(), refined.end());
    EXPECT_LE(refined[6], 1.02 * ls[6]);
    EXPECT_LE(refined.back(), 1.02 * ls.back());
  }
}

// A loose threshold admits, beside the inliers, a share of near-outliers
// (here 15% of the inliers moved by 1.5-3 px in the first image, most of
// them under the threshold). The noise scale the refinement settles on is
// read from the lower part of the errors, so it stays at the inliers' own
// sigma instead of growing towards the near-outliers' spread; the refined F
// is nearer the truth than the plug-ins' fit. (The refined H is not, on
// these scenes: some 5% farther at 3 and 5 px, docs/refinement.md.)
TEST(Refine, NearOutliersUnderALooseThresholdDoNotInflateTheScale) {
  const double sigma = 0.5;
  for (const Kind& k : kKinds)
    for (double px : {3.0, 5.0}) {
      SCOPED_TRACE(std::string(k.name) + " px=" + std::to_string(px));
      const double t = px * px / 2;
      double before = 0, after = 0;
      std::vector<double> scales;
      for (unsigned seed = 1; seed <= 12; ++seed) {
        const SynthPairs s = near_outlier_scene(k.h, 400, sigma, 2000 + seed, seed);
        const std::vector<std::uint8_t> m = mask_of_truth(k.h, s, t);
        double model[9];
        algebraic(k.h, s, m, model);
        before += error_to_truth(k.h, model, s);
        const RefineInfo info = refine(k.h, s.u, m, t, model);
        ASSERT_TRUE(info.status == RefineStatus::refined || info.status == RefineStatus::unchanged);
        after += error_to_truth(k.h, model, s);
        if (info.loss.odds > 0) scales.push_back(info.loss.scale);
      }
      // H: these pools hold too few near-outliers for the mixture to call
      // them contaminated (kCleanShare), so H takes the clean path, with no
      // scale to estimate: the near-outliers under t weigh in at full
      // weight, 1-3% farther from the truth than the plug-ins' fit here.
      if (k.h) {
        EXPECT_LE(after, 1.05 * before);
        continue;
      }
      ASSERT_EQ(scales.size(), 12u);
      std::sort(scales.begin(), scales.end());
      const double median = 0.5 * (scales[5] + scales[6]);
      EXPECT_GT(median, 0.8 * sigma);
      EXPECT_LT(median, 1.25 * sigma);
      EXPECT_LT(after, before);
    }
}

// A runner that really spreads the refits over std::threads, each taking the
// next task by an atomic counter (so which thread runs which refit changes
// from run to run), counting its calls.
std::atomic<int> g_spread_calls{0};
void spread_on_threads(int n, void (*fn)(int, int, void*), void* ctx, int workers) {
  ++g_spread_calls;
  std::atomic<int> next{0};
  auto work = [&](int worker) {
    for (int i = next++; i < n; i = next++) fn(i, worker, ctx);
  };
  std::vector<std::thread> helpers;
  for (int w = 1; w < workers; ++w) helpers.emplace_back(work, w);
  work(0);
  for (std::thread& h : helpers) h.join();
}

// Scenes with near-outliers under a loose threshold, where the re-consensus
// has refits enough to hand out: the refinement on four threads returns the
// same model bits and the same report as on the calling thread alone.
TEST(Refine, RefitsOnThreadsGiveTheSameAnswer) {
  RefineThreads four;
  four.workers = 4;
  four.run = spread_on_threads;
  g_spread_calls = 0;
  for (const Kind& k : kKinds)
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(k.name) + " seed=" + std::to_string(seed));
      const SynthPairs s = near_outlier_scene(k.h, 600, 0.5, 3000 + seed, seed);
      const double t = 4.5;
      const std::vector<std::uint8_t> m = mask_of_truth(k.h, s, t);
      double one[9], spread[9];
      algebraic(k.h, s, m, one);
      std::copy(one, one + 9, spread);
      const RefineInfo a = refine(k.h, s.u, m, t, one);
      const RefineInfo b = refine(k.h, s.u, m, t, spread, &four);
      EXPECT_EQ(std::memcmp(one, spread, sizeof one), 0);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.steps, b.steps);
      EXPECT_EQ(a.support, b.support);
      EXPECT_EQ(std::memcmp(&a.cost, &b.cost, sizeof a.cost), 0);
      EXPECT_EQ(std::memcmp(&a.loss.scale, &b.loss.scale, sizeof a.loss.scale), 0);
    }
  // The threaded path ran (on most of these scenes).
  EXPECT_GE(g_spread_calls.load(), 4);
}

// A runner that runs the refits in order on the calling thread and counts
// them: how many the re-consensus handed out.
int g_refits_run = 0;
void count_refits(int n, void (*fn)(int, int, void*), void* ctx, int) {
  for (int i = 0; i < n; ++i) fn(i, 0, ctx);
  g_refits_run += n;
}

// The re-consensus searches a homography's pool only when the input's
// mixture finds more than 15% of it outside the inliers: a scene with far
// outliers alone is not searched, one with near-outliers is. A fundamental
// matrix's pool is searched either way (the search also repairs a weak
// start).
TEST(Refine, ACleanHomographyPoolIsNotSearched) {
  RefineThreads counting;
  counting.workers = 8;
  counting.run = count_refits;
  struct Case {
    bool h, near;
    bool searched;
  };
  for (const Case c : {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}}) {
    int refits = 0;
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.h ? "H" : "F") + (c.near ? " near-outliers" : " far outliers") +
                   " seed=" + std::to_string(seed));
      SynthPairs s = c.near ? near_outlier_scene(c.h, 800, 0.5, 4000 + seed, seed)
                            : scene(c.h, 800, 0.5, 0.3, 4000 + seed);
      if (c.near) {  // twice the near-outliers: beyond kCleanShare of the pool
        std::mt19937 g(seed + 100);
        test::move_near_outliers(s, g, 1.5, 3.0);
      }
      const double t = 4.5;
      const std::vector<std::uint8_t> m = mask_of_truth(c.h, s, t);
      double model[9], alone[9];
      algebraic(c.h, s, m, model);
      std::copy(model, model + 9, alone);
      g_refits_run = 0;
      const RefineInfo info = refine(c.h, s.u, m, t, model, &counting);
      refine(c.h, s.u, m, t, alone);
      EXPECT_EQ(std::memcmp(model, alone, sizeof model), 0);
      ASSERT_TRUE(info.status == RefineStatus::refined || info.status == RefineStatus::unchanged);
      if (!c.searched) EXPECT_EQ(g_refits_run, 0);
      refits += g_refits_run;
    }
    if (c.searched) EXPECT_GT(refits, 0) << (c.h ? "H" : "F") << (c.near ? " near-outliers" : "");
  }
}

// The scenario of OpenCV's own Refine test: 10 matches, the first image
// spanning +-100, the second +-1, at most 1e-3 px of noise in the first.
// After refinement, in OpenCV's orientation (x2 ~ H x1), the RMS transfer
// error into the second image is at most 7e-5. (The least-squares fit of
// these 10 matches already sits at the Sampson minimum, a predicted gain of
// 1e-4 of the noise's: the clean path returns it as it is.)
TEST(Refine, BadlyScaledImagesOpenCVRefineScenario) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> big(-100, 100), noise(-1e-3, 1e-3), small(-0.1, 0.1);
    // G: x2 ~ G x1, row-major, G[2][2] = 1; a mild projective part.
    double G[9] = {0.01 + 1e-3 * small(g), 1e-3 * small(g), small(g), 1e-3 * small(g), 0.01 + 1e-3 * small(g),
                   small(g), 1e-4 * small(g), 1e-4 * small(g), 1};
    std::vector<double> u(60);
    std::vector<double> x1(20), x2(20);
    for (int i = 0; i < 10; ++i) {
      const double a = big(g), b = big(g);
      const double w = G[6] * a + G[7] * b + G[8];
      x2[2 * i] = (G[0] * a + G[1] * b + G[2]) / w;
      x2[2 * i + 1] = (G[3] * a + G[4] * b + G[5]) / w;
      x1[2 * i] = a + noise(g);
      x1[2 * i + 1] = b + noise(g);
      const double c[6] = {x1[2 * i], x1[2 * i + 1], 1, x2[2 * i], x2[2 * i + 1], 1};
      std::copy(c, c + 6, u.begin() + 6 * i);
    }
    std::vector<std::uint8_t> all(10, 1);
    std::vector<std::int32_t> idx(10);
    std::iota(idx.begin(), idx.end(), 0);
    double h[9];
    u2h(u.data(), idx.data(), 10, h, nullptr);  // x1 ~ h x2, column-major
    const RefineInfo info = refineH(u.data(), 10, all.data(), 1e-6, h);
    ASSERT_TRUE(info.status == RefineStatus::refined || info.status == RefineStatus::unchanged);
    // OpenCV's H = inverse of h (row-major via the adjugate of the column-major h).
    auto M = [&](int r, int c) { return h[r + 3 * c]; };
    double Hcv[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        Hcv[3 * i + j] = M(r0, c0) * M(r1, c1) - M(r0, c1) * M(r1, c0);
      }
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      const double a = x1[2 * i], b = x1[2 * i + 1];
      const double w = Hcv[6] * a + Hcv[7] * b + Hcv[8];
      const double dx = (Hcv[0] * a + Hcv[1] * b + Hcv[2]) / w - x2[2 * i];
      const double dy = (Hcv[3] * a + Hcv[4] * b + Hcv[5]) / w - x2[2 * i + 1];
      sum += dx * dx + dy * dy;
    }
    EXPECT_LE(std::sqrt(sum / 10), 7e-5);
    // Scaled to H[2,2] = 1, the refined model is the truth within the
    // noise: 1e-5 relative.
    double worst = 0;
    for (int i = 0; i < 9; ++i) worst = std::fmax(worst, std::fabs(Hcv[i] / Hcv[8] - G[i]));
    EXPECT_LE(worst, 1e-5);
  }
}

// ------------------------------------------------------------ degenerate input

// A homography's cost runs over all pairs, marked or not. Unmarked pairs
// whose coordinates are not finite count as pairs far out: the same model
// bits and costs as with those pairs moved a million pixels away (both
// give the loss's limit and no weight), never a NaN.
TEST(Refine, NonFinitePairsOutsideTheMaskCountAsFarOut) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    SynthPairs s = scene(k.h, 200, 0.7, 0.3, 77);
    const double t = 4.0;
    const std::vector<std::uint8_t> m = mask_of_truth(k.h, s, t);
    std::vector<double> bad = s.u, far = s.u;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    int changed = 0;
    for (int i = 0; i < s.n && changed < 3; ++i)
      if (!m[static_cast<std::size_t>(i)]) {
        double* b = bad.data() + 6 * i;
        double* f = far.data() + 6 * i;
        (changed == 0 ? b[0] : changed == 1 ? b[4] : b[1]) = changed == 1 ? inf : nan;
        f[0] = 1e6 + 1e3 * changed, f[1] = -1e6;
        ++changed;
      }
    ASSERT_EQ(changed, 3);
    double start[9], a[9], b[9];
    algebraic(k.h, s, m, start);
    std::copy(start, start + 9, a);
    std::copy(start, start + 9, b);
    const RefineInfo ia = refine(k.h, bad, m, t, a);
    const RefineInfo ib = refine(k.h, far, m, t, b);
    ASSERT_TRUE(ia.status == RefineStatus::refined || ia.status == RefineStatus::unchanged)
        << refine_status_text(ia.status);
    for (double v : a) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(ia.cost) && std::isfinite(ia.cost0));
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(ia.status, ib.status);
    EXPECT_EQ(std::memcmp(&ia.cost, &ib.cost, sizeof ia.cost), 0);
  }
}

TEST(Refine, DegenerateInputsLeaveTheModelAndFlagIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    int n;           // pairs (all marked unless `mark` is smaller)
    int mark;        // how many are marked
    double t;
    RefineStatus H, F;
    void (*edit)(std::vector<double>& u, double* model);
  };
  const Case cases[] = {
      {"4 (H) / 7 (F) marked", 40, 4, 4.0, RefineStatus::few_inliers, RefineStatus::few_inliers, nullptr},
      {"7 marked", 40, 7, 4.0, RefineStatus::refined, RefineStatus::few_inliers, nullptr},
      {"no pair", 0, 0, 4.0, RefineStatus::few_inliers, RefineStatus::few_inliers, nullptr},
      {"threshold 0", 40, 40, 0.0, RefineStatus::not_finite, RefineStatus::not_finite, nullptr},
      {"threshold NaN", 40, 40, nan, RefineStatus::not_finite, RefineStatus::not_finite, nullptr},
      {"threshold inf", 40, 40, HUGE_VAL, RefineStatus::not_finite, RefineStatus::not_finite, nullptr},
      {"NaN in a marked pair", 40, 40, 4.0, RefineStatus::not_finite, RefineStatus::not_finite,
       [](std::vector<double>& u, double*) { u[6 * 3 + 4] = std::numeric_limits<double>::quiet_NaN(); }},
      {"inf in the model", 40, 40, 4.0, RefineStatus::not_finite, RefineStatus::not_finite,
       [](std::vector<double>&, double* m) { m[4] = HUGE_VAL; }},
      {"zero model", 40, 40, 4.0, RefineStatus::degenerate, RefineStatus::degenerate,
       [](std::vector<double>&, double* m) { std::fill(m, m + 9, 0.0); }},
      {"rank-one model", 40, 40, 4.0, RefineStatus::degenerate, RefineStatus::degenerate,
       [](std::vector<double>&, double* m) {
         for (int r = 0; r < 3; ++r)
           for (int c = 0; c < 3; ++c) m[3 * r + c] = (r + 1.0) * (c + 2.0);
       }},
      {"first-image points collinear", 40, 40, 4.0, RefineStatus::degenerate, RefineStatus::degenerate,
       [](std::vector<double>& u, double*) {
         for (std::size_t i = 0; i < u.size() / 6; ++i) u[6 * i + 1] = 2 * u[6 * i] + 7;
       }},
      {"second-image points all equal", 40, 40, 4.0, RefineStatus::degenerate, RefineStatus::degenerate,
       [](std::vector<double>& u, double*) {
         for (std::size_t i = 0; i < u.size() / 6; ++i) u[6 * i + 3] = 100, u[6 * i + 4] = 50;
       }},
  };
  for (const Kind& k : kKinds)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.what);
      SynthPairs s = scene(k.h, std::max(c.n, 1), 0.5, 0.0, 3);
      std::vector<double> u(s.u.begin(), s.u.begin() + 6 * c.n);
      std::vector<std::uint8_t> m(static_cast<std::size_t>(c.n), 0);
      std::fill(m.begin(), m.begin() + c.mark, 1);
      double model[9];
      std::copy(s.model, s.model + 9, model);
      model[6] *= 1.001;  // off the truth, so that a run would change it
      if (k.h) shift_h(model, 2.0);  // and for H, beyond the noise's spread
      if (c.edit) c.edit(u, model);
      double input[9];
      std::copy(model, model + 9, input);
      const RefineInfo info = refine(k.h, u, m, c.t, model);
      const RefineStatus want = k.h ? c.H : c.F;
      EXPECT_EQ(info.status, want) << refine_status_text(info.status);
      if (want != RefineStatus::refined) EXPECT_EQ(std::memcmp(model, input, sizeof model), 0);
      for (double v : model)
        if (want != RefineStatus::not_finite) EXPECT_FALSE(std::isnan(v));
    }
}

// The mask of a model: the plug-ins' test, error <= t, NaN never inside.
TEST(Refine, MaskIsThePluginsInlierTest) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    SynthPairs s = scene(k.h, 100, 0.7, 0.4, 9);
    s.u[6 * 5] = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint8_t> m(100, 7);
    const int n = mask_of(k.h, s, s.model, 4.0, m);
    std::vector<double> err(100);
    if (k.h) {
      std::vector<double> A(1800);
      std::vector<std::int32_t> idx(100);
      std::iota(idx.begin(), idx.end(), 0);
      lin_hg(s.u.data(), A.data(), idx.data(), 100);
      HDs(A.data(), s.u.data(), s.model, err.data(), 100);
    } else {
      FDs(s.u.data(), s.model, err.data(), 100);
    }
    int count = 0;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(m[i], err[i] <= 4.0 ? 1 : 0) << i;
      count += err[i] <= 4.0;
    }
    EXPECT_EQ(m[5], 0);
    EXPECT_EQ(n, count);
  }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Refining a refined model again, four times in a row, over the mask of the
// previous result: no call reports a cost above its input's, a call that
// gains nothing returns the model bit for bit, and the reported costs are
// those of the plug-ins' error passes under the loss it reports.
TEST(Refine, RepeatedRefinementNeverRaisesTheReportedCost) {
  int unchanged = 0;
  for (const Kind& k : kKinds)
    for (unsigned seed = 21; seed <= 30; ++seed) {
      SCOPED_TRACE(std::string(k.name) + " seed=" + std::to_string(seed));
      const SynthPairs s = scene(k.h, 200, 0.7, 0.3, seed);
      const double t = 4.0;
      std::vector<std::uint8_t> m = s.inlier;
      double model[9];
      algebraic(k.h, s, m, model);
      for (int round = 0; round < 4; ++round) {
        double before[9];
        std::copy(model, model + 9, before);
        const RefineInfo info = refine(k.h, s.u, m, t, model);
        ASSERT_TRUE(info.status == RefineStatus::refined || info.status == RefineStatus::unchanged)
            << refine_status_text(info.status);
        EXPECT_LE(info.cost, info.cost0) << "round " << round;
        EXPECT_EQ(info.cost0, cost(k.h, s.u, m, info.loss, before));
        EXPECT_EQ(info.cost, cost(k.h, s.u, m, info.loss, model));
        if (info.status == RefineStatus::unchanged) {
          EXPECT_EQ(std::memcmp(model, before, sizeof model), 0);
          ++unchanged;
        }
        for (double v : model) ASSERT_TRUE(std::isfinite(v));
        mask_of(k.h, s, model, t, m);
      }
    }
  // The chains settle: later rounds gain nothing, so the bit-for-bit rule
  // was exercised.
  EXPECT_GE(unchanged, 10);
}

// A cancellation request during the refinement stops it: status cancelled,
// the model untouched. The probe answers true from its k-th question on, so
// every check point of the refinement is hit by some k; a probe that never
// answers true lets it finish with the same model as without a check.
int g_asked = 0, g_stop_at = 0;
bool probe(void*) { return ++g_asked >= g_stop_at; }

TEST(Refine, CancelLeavesTheModelUntouched) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const SynthPairs s = scene(k.h, 150, 0.7, 0.3, 4);
    double start[9];
    algebraic(k.h, s, s.inlier, start);
    if (k.h) shift_h(start, 2.0);  // off its minimum, so that the clean path runs
    double free_run[9];
    std::copy(start, start + 9, free_run);
    ASSERT_EQ(refine(k.h, s.u, s.inlier, 4.0, free_run).status, RefineStatus::refined);
    // How many questions a full run asks.
    g_asked = 0, g_stop_at = 1 << 30;
    double model[9];
    std::copy(start, start + 9, model);
    {
      CancelScope scope(probe, nullptr);
      ASSERT_EQ(refine(k.h, s.u, s.inlier, 4.0, model).status, RefineStatus::refined);
    }
    EXPECT_EQ(std::memcmp(model, free_run, sizeof model), 0);
    const int questions = g_asked;
    ASSERT_GE(questions, 3);
    for (int stop = 1; stop <= questions; ++stop) {
      SCOPED_TRACE(stop);
      g_asked = 0, g_stop_at = stop;
      std::copy(start, start + 9, model);
      CancelScope scope(probe, nullptr);
      const RefineInfo info = refine(k.h, s.u, s.inlier, 4.0, model);
      EXPECT_EQ(info.status, RefineStatus::cancelled);
      EXPECT_EQ(std::memcmp(model, start, sizeof model), 0);
      EXPECT_EQ(g_asked, stop);  // it stopped at the first true
    }
  }
}

}  // namespace
}  // namespace kestrel
