// The fast mode through the typed core: it finds the truth of seeded scenes
// with every local optimisation and with the refinement on and off, gives
// the same bits at every thread count, stops at its check points, and keeps
// the orderly outcomes of the plug-ins for too few pairs, no samples,
// degenerate sets and failed allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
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

// True inliers that the exact mode's model, unrefined, marks with the
// options' seed, threshold, local optimisation and budget.
int raw_exact_found(const Kind& k, const test::SynthPairs& s, EstimateOptions o) {
  o.mode = Mode::exact;
  o.refine = RefineChoice::off;
  const EstimateResult r =
      k.hom ? estimate_homography(s.u.data(), s.n, o) : estimate_fundamental(s.u.data(), s.n, o, k.method);
  int found = 0;
  for (int i = 0; i < s.n; ++i) found += s.inlier[i] && r.inliers[i];
  return found;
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
          if (lo == LocalOpt::on) {
            EXPECT_GE(found, 0.95 * truth);
          } else {
            // Without the local optimisation the answer is the model of the
            // best minimal sample, which misses true inliers at the border
            // of the threshold, by seed from none to a fifth of them (for H
            // at 30% outliers 83% to 98% over seeds 1 to 10, as the exact
            // mode's raw models of the same samples): the lower median over
            // those seeds.
            std::vector<int> counts;
            for (unsigned seed = 1; seed <= 10; ++seed) {
              EstimateOptions other = o;
              other.seed = seed;
              const EstimateResult q = run(k, s, other);
              int n = 0;
              for (int i = 0; i < s.n; ++i) n += s.inlier[i] && q.inliers[i];
              counts.push_back(n);
            }
            std::sort(counts.begin(), counts.end());
            EXPECT_GE(counts[4], 0.9 * truth);
            EXPECT_GE(found, 0.8 * truth);
          }
          EXPECT_LE(wrong, 0.05 * (s.n - truth) + 2);  // an outlier may fall near the model by chance
          EXPECT_GT(r.stats[kFastSamples], 0);
          EXPECT_LE(r.stats[kFastSamples], o.max_samples);
          EXPECT_EQ(r.stats[kFastLocalOpts] > 0, lo == LocalOpt::on);
          EXPECT_GE(r.stats[kFastTests], 1);
          EXPECT_EQ(r.refined, refine == RefineChoice::by_mode);
          for (std::size_t i = 5; i < r.stats.size(); ++i) EXPECT_EQ(r.stats[i], 0);
        }
}

// A fast homography whose pool is clean (far outliers only) comes back as
// the run found it, with the clean path's report for an unchanged model:
// status unchanged, no trial step, the least-squares cost over the inliers
// truncated at the threshold, the same bits as kestrelRefine reports from
// the plug-ins' error pass. Without the local optimisation the model is a
// minimal sample's, and the refinement runs and moves it.
TEST(FastRansac, ACleanHomographyIsReturnedAsTheRunFoundIt) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const test::SynthPairs s = test::make_h_scene(600, 0.5, 0.3, 70 + seed);
    EstimateOptions o = seeded(seed, 4.0);
    o.mode = Mode::fast;
    o.refine = RefineChoice::off;
    const EstimateResult raw = estimate_homography(s.u.data(), s.n, o);
    o.refine = RefineChoice::by_mode;
    const EstimateResult r = estimate_homography(s.u.data(), s.n, o);
    ASSERT_EQ(r.status, RunStatus::ok);
    ASSERT_TRUE(r.refined);
    EXPECT_EQ(std::memcmp(r.model, raw.model, sizeof r.model), 0);
    EXPECT_EQ(r.inliers, raw.inliers);
    EXPECT_EQ(r.refine_info.status, RefineStatus::unchanged);
    EXPECT_EQ(r.refine_info.steps, 0);
    EXPECT_EQ(r.refine_info.inliers, r.inlier_count());
    EXPECT_EQ(r.refine_info.loss.odds, 0);
    EXPECT_EQ(r.refine_info.loss.scale, std::sqrt(o.threshold));
    const double c = refcostH(s.u.data(), s.n, r.inliers.data(), r.refine_info.loss, r.model);
    EXPECT_EQ(r.refine_info.cost0, c);
    EXPECT_EQ(r.refine_info.cost, c);
    o.lo = LocalOpt::off;
    const EstimateResult sampled = estimate_homography(s.u.data(), s.n, o);
    EXPECT_EQ(sampled.refine_info.status, RefineStatus::refined);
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

// True inliers marked and outliers marked of a run on a scene whose mask is
// the truth (the generators keep every outlier 10 px from the true model).
struct Recovered {
  int found = 0, wrong = 0, truth = 0;
};
Recovered recovered(const test::SynthPairs& s, const EstimateResult& r) {
  Recovered c;
  for (int i = 0; i < s.n; ++i) {
    c.truth += s.inlier[i];
    c.found += s.inlier[i] && r.inliers[i];
    c.wrong += !s.inlier[i] && r.inliers[i];
  }
  return c;
}

// The fast mode finds the same models when both images' coordinates are
// translated far from the origin or scaled (the threshold, a squared
// distance, scaled with them): its tests of a homography sample (rank,
// orientation, conditioning) judge the model in coordinates normalised by
// the pairs themselves. 400 pairs, half of them inliers with sigma 0.5 px.
TEST(FastRansac, FindsTheModelFarFromTheOriginAndAtAnyScale) {
  struct Frame {
    double offset, scale;
  };
  const Frame frames[] = {{0, 1}, {1e4, 1}, {3e4, 1}, {1e5, 1}, {0, 1e-3}, {0, 1e5}};
  int at_origin[3];
  for (const Kind& k : kKinds) {
    EstimateOptions o = seeded(2, 4.0);
    o.lo = LocalOpt::off;
    at_origin[&k - kKinds] = raw_exact_found(k, scene(k, 400, 0.5, 17), o);
  }
  for (const Kind& k : kKinds)
    for (const Frame& f : frames)
      for (LocalOpt lo : {LocalOpt::on, LocalOpt::off}) {
        SCOPED_TRACE(::testing::Message() << k.name << " offset " << f.offset << " scale " << f.scale << " lo "
                                          << static_cast<int>(lo));
        test::SynthPairs s = scene(k, 400, 0.5, 17);
        for (int i = 0; i < s.n; ++i)
          for (int c : {0, 1, 3, 4}) s.u[6 * i + c] = s.u[6 * i + c] * f.scale + f.offset;
        EstimateOptions o = seeded(2, 4.0 * f.scale * f.scale);
        o.lo = lo;
        o.refine = RefineChoice::off;
        const EstimateResult r = run(k, s, o);
        ASSERT_EQ(r.status, RunStatus::ok);
        const Recovered c = recovered(s, r);
        EXPECT_LE(c.wrong, 2);
        if (lo == LocalOpt::on) {
          EXPECT_GE(c.found, 0.95 * c.truth);
        } else {
          // The raw model of the best minimal sample: as many as the exact
          // mode's at the origin (the same samples), which this seed's
          // sample puts at 82% of the true inliers for H.
          EXPECT_GE(c.found, at_origin[&k - kKinds] - 2);
          EXPECT_GE(c.found, 0.8 * c.truth);
        }
      }
}

// Pairs that share points or coordinates: matchers that keep several
// matches of one keypoint give the outliers an inlier's second point (the
// samples holding both have no model, decided before the SVD), and
// keypoints on a grid share x or y without sharing a point (their samples
// are ordinary ones). The fast homography finds the plane in each, its
// raw model as good as the exact mode's from the same samples.
TEST(FastRansac, FindsThePlaneWherePairsSharePointsOrCoordinates) {
  enum class Share { second_point, first_point, grid_columns, grid_rows };
  for (Share how : {Share::second_point, Share::first_point, Share::grid_columns, Share::grid_rows}) {
    SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(how));
    test::SynthPairs s = test::make_h_scene(300, 0.3, 0.5, 23);
    const double* h = s.model;
    std::vector<int> in, out;
    for (int i = 0; i < s.n; ++i) (s.inlier[i] ? in : out).push_back(i);
    if (how == Share::second_point || how == Share::first_point) {
      const int c = how == Share::second_point ? 3 : 0;
      for (std::size_t k = 0; k < out.size(); ++k) {
        const int from = in[k % in.size()], to = out[k];
        s.u[6 * to + c] = s.u[6 * from + c];
        s.u[6 * to + c + 1] = s.u[6 * from + c + 1];
      }
    } else {
      // The inliers' second points snapped to 3 columns (rows) of their
      // span, their first points the exact images: every four of them
      // share a column (row).
      const int c = how == Share::grid_columns ? 3 : 4;
      double lo = 1e300, hi = -1e300;
      for (int i : in) lo = std::min(lo, s.u[6 * i + c]), hi = std::max(hi, s.u[6 * i + c]);
      for (int i : in) {
        double* q = &s.u[6 * i];
        q[c] = lo + std::round((q[c] - lo) / (hi - lo) * 2) * (hi - lo) / 2;
        const double w = h[2] * q[3] + h[5] * q[4] + h[8];
        q[0] = (h[0] * q[3] + h[3] * q[4] + h[6]) / w;
        q[1] = (h[1] * q[3] + h[4] * q[4] + h[7]) / w;
      }
    }
    EstimateOptions o = seeded(3, 2.0);
    o.refine = RefineChoice::off;
    const EstimateResult r = run(kKinds[0], s, o);
    ASSERT_EQ(r.status, RunStatus::ok);
    const Recovered c = recovered(s, r);
    EXPECT_GE(c.found, 0.95 * c.truth);
    EXPECT_LE(c.wrong, 2);
    // A sample of two pairs sharing a point never yields a model: the
    // shared-point rule holds the raw model to the exact mode's.
    o.lo = LocalOpt::off;
    EXPECT_GE(recovered(s, run(kKinds[0], s, o)).found, raw_exact_found(kKinds[0], s, o) - 2);
  }
}

// A scene of OpenCV's accuracy test of its USAC homography, as re-created
// here: a random homography with strong perspective (I plus Gaussian terms
// of 0.3 times 1, 1, 100 px and 1e-3 per px, its upper 2 x 2 block's
// determinant above 0.3), second points uniform over 640 x 480, their
// images with Gaussian noise sigma for the inliers, uniform first points
// for the outliers, redrawn until 10 px from the true image so that the
// mask is the truth.
test::SynthPairs usac_scene(int n, double eps, double sigma, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> ux(0, 640), uy(0, 480);
  test::SynthPairs s;
  s.n = n;
  double H[9];  // row-major here
  const double scale[9] = {1, 1, 100, 1, 1, 100, 1e-3, 1e-3, 0};
  do {
    for (int i = 0; i < 9; ++i) H[i] = (i % 4 == 0 ? 1.0 : 0.0) + 0.3 * gauss(g) * scale[i];
    H[8] = 1;
  } while (std::fabs(H[0] * H[4] - H[1] * H[3]) <= 0.3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) s.model[r + 3 * c] = H[3 * r + c];
  const int inliers = static_cast<int>(std::lround(eps * n));
  s.u.resize(6 * static_cast<std::size_t>(n));
  s.inlier.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double x2 = ux(g), y2 = uy(g);
    const double w = H[6] * x2 + H[7] * y2 + H[8];
    const double x1 = (H[0] * x2 + H[1] * y2 + H[2]) / w, y1 = (H[3] * x2 + H[4] * y2 + H[5]) / w;
    double p[2] = {x1, y1};
    if (i < inliers) {
      p[0] += sigma * gauss(g);
      p[1] += sigma * gauss(g);
    } else {
      do {
        p[0] = ux(g);
        p[1] = uy(g);
      } while (std::hypot(p[0] - x1, p[1] - y1) < 10);
    }
    const double row[6] = {p[0], p[1], 1, x2, y2, 1};
    std::memcpy(&s.u[6 * static_cast<std::size_t>(i)], row, sizeof row);
    s.inlier[static_cast<std::size_t>(i)] = i < inliers;
  }
  return s;
}

// A plane of 300 matches (sigma 0.6 px) beside a second cluster of 150 whose
// second points are displaced by a field that grows across the image to
// (tilt, tilt / 2) px, and 150 outliers: a model can tilt between the two
// and collect more pairs within the threshold than the plane has.
test::SynthPairs two_clusters(std::uint32_t seed, double tilt, std::vector<double>* clean_a) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> ux(0, 1000), uy(0, 800);
  std::normal_distribution<double> noise(0, 0.6);
  const double HA[9] = {1.05, 0.02, 15, -0.03, 0.98, -10, 2e-5, 1e-5, 1};  // row-major, y ~ HA x
  const int na = 300, nb = 150, no = 150;
  test::SynthPairs s;
  s.n = na + nb + no;
  s.u.assign(6 * static_cast<std::size_t>(s.n), 1.0);
  s.inlier.assign(static_cast<std::size_t>(s.n), 0);
  clean_a->clear();
  for (int i = 0; i < s.n; ++i) {
    double* p = &s.u[6 * static_cast<std::size_t>(i)];
    const double x = ux(g), y = uy(g);
    p[0] = x;
    p[1] = y;
    if (i >= na + nb) {
      p[3] = ux(g);
      p[4] = uy(g);
      continue;
    }
    const double w = HA[6] * x + HA[7] * y + HA[8];
    double X = (HA[0] * x + HA[1] * y + HA[2]) / w, Y = (HA[3] * x + HA[4] * y + HA[5]) / w;
    if (i < na) {
      s.inlier[static_cast<std::size_t>(i)] = 1;
      clean_a->insert(clean_a->end(), {x, y, X, Y});
    } else {
      X += tilt * x / 1000;
      Y += tilt * 0.5 * y / 800;
    }
    p[3] = X + noise(g);
    p[4] = Y + noise(g);
  }
  return s;
}

// The fast mode, without the refinement, must end at the plane: over 5
// scenes and 8 seeds, the RMS distance (first image) of its model to the
// plane's over the plane's clean points. Without the rival basin and the
// basin search the runs ended up to 1.33 px away (p90 1.05) at a tilt of
// 5 px and 2 px, and up to 2.03 px at 8 px and 3 px; with them 0.61 (p90
// 0.58) and 0.95 (p90 0.73).
TEST(FastRansac, EndsAtThePlaneBesideASecondCluster) {
  struct Case {
    double tilt, px, max, p90;
  };
  for (const Case& c : {Case{5, 2, 0.8, 0.7}, Case{8, 3, 1.2, 0.85}}) {
    SCOPED_TRACE(::testing::Message() << "tilt " << c.tilt << " px " << c.px);
    std::vector<double> d, clean;
    for (std::uint32_t scene_seed = 1; scene_seed <= 5; ++scene_seed) {
      const test::SynthPairs s = two_clusters(scene_seed, c.tilt, &clean);
      for (unsigned seed = 1; seed <= 8; ++seed) {
        EstimateOptions o = seeded(seed, c.px * c.px / 2);  // the threshold of a distance of px
        o.refine = RefineChoice::off;
        o.threads = 1;
        const EstimateResult r = run(kKinds[0], s, o);
        ASSERT_EQ(r.status, RunStatus::ok);
        const double* h = r.model;  // u1 ~ H u2, column-major
        double sum = 0;
        const std::size_t m = clean.size() / 4;
        for (std::size_t k = 0; k < m; ++k) {
          const double* q = &clean[4 * k];
          const double w = h[2] * q[2] + h[5] * q[3] + h[8];
          const double dx = (h[0] * q[2] + h[3] * q[3] + h[6]) / w - q[0];
          const double dy = (h[1] * q[2] + h[4] * q[3] + h[7]) / w - q[1];
          sum += dx * dx + dy * dy;
        }
        d.push_back(std::sqrt(sum / static_cast<double>(m)));
      }
    }
    std::sort(d.begin(), d.end());
    EXPECT_LE(d.back(), c.max);
    EXPECT_LT(d[(9 * d.size()) / 10], c.p90);
  }
}

// That test's runs: 1500 pairs, inlier ratios 0.1 to 0.9, sigma 0.1 px,
// 2 px (threshold 2^2 / 2, as kestrel.cv passes it), a sample budget of
// 1.3 ln(1 - 0.99) / ln(1 - eps^4) (the samples that find an all-inlier one
// with confidence 0.99, and 30% more). A run recovers the inliers when it
// marks every true inlier and no outlier. In so tight a budget the
// sequential test may reject the good models it sees; the run must not lose
// its model to that: the fast mode recovers the inliers in every case, and
// wherever the exact mode does.
TEST(FastRansac, RecoversTheInliersWithinATightSampleBudget) {
  int fast_ok = 0, exact_ok = 0, cases = 0;
  for (int tenths = 1; tenths <= 9; ++tenths)
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      const double eps = tenths / 10.0;
      SCOPED_TRACE(::testing::Message() << "inliers " << eps << " seed " << seed);
      const test::SynthPairs s = usac_scene(1500, eps, 0.1, 1000 * tenths + seed);
      EstimateOptions o = seeded(seed, 2.0);
      o.max_samples = static_cast<int>(1.3 * std::log(1 - 0.99) / std::log(1 - eps * eps * eps * eps));
      o.refine = RefineChoice::off;
      ++cases;
      bool exact_found = false;
      for (Mode mode : {Mode::exact, Mode::fast}) {
        o.mode = mode;
        const EstimateResult r = estimate_homography(s.u.data(), s.n, o);
        const Recovered c = recovered(s, r);
        const bool ok = r.status == RunStatus::ok && c.found == c.truth && c.wrong == 0;
        if (mode == Mode::exact) {
          exact_found = ok;
          exact_ok += ok;
          continue;
        }
        fast_ok += ok;
        EXPECT_TRUE(ok) << "fast: " << c.found << " of " << c.truth << ", " << c.wrong << " outliers, "
                        << r.stats[kFastSamples] << " of " << o.max_samples << " samples (" << r.stats[kFastNoModel] << " without a model, " << r.stats[kFastSprtRejected] << " rejected, " << r.stats[kFastTests] << " tests), exact "
                        << (exact_found ? "found them" : "did not");
      }
    }
  EXPECT_EQ(fast_ok, cases);
  EXPECT_GE(fast_ok, exact_ok);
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
