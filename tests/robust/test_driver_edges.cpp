// Rules of the drivers that only show at their edges: the inlier mask at an
// error exactly equal to the threshold, the trigger's "more than four
// inliers" and the sample limit lowered by a local optimisation's gain.
// Each fixture is built so that the rule, and only the rule, decides the
// outcome; a driver that breaks the rule fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "robust/estimate.h"
#include "robust/rtools.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::SynthPairs;

enum class Kind { H, F, Fiter };

EstimateResult run(Kind kind, const SynthPairs& s, const EstimateOptions& o) {
  if (kind == Kind::H) return estimate_homography(s.u.data(), s.n, o);
  return estimate_fundamental(s.u.data(), s.n, o,
                              kind == Kind::F ? FMethod::inner_ransac : FMethod::iterated_ls);
}

// The plug-ins' own error of pair k under the model: the pass the drivers
// form the mask from.
double error_of(Kind kind, const SynthPairs& s, const double* m, int k) {
  std::vector<double> err(static_cast<std::size_t>(s.n));
  if (kind == Kind::H) {
    std::vector<std::int32_t> idx(static_cast<std::size_t>(s.n));
    std::iota(idx.begin(), idx.end(), 0);
    std::vector<double> A(18 * static_cast<std::size_t>(s.n));
    lin_hg(s.u.data(), A.data(), idx.data(), s.n);
    HDs(A.data(), s.u.data(), m, err.data(), s.n);
  } else {
    FDs(s.u.data(), m, err.data(), s.n);
  }
  return err[static_cast<std::size_t>(k)];
}

// A pair whose error is the threshold itself is an inlier. Exact scenes with one pair moved off the model: with
// the local optimisation and the refinement off, the model is the first
// sample's whatever the threshold (every later sample only ties), so the
// threshold can be set to that pair's error under it.
TEST(DriverEdges, AnErrorEqualToTheThresholdIsAnInlier) {
  struct Case {
    Kind kind;
    Mode mode;
    const char* name;
  };
  const Case cases[] = {{Kind::H, Mode::exact, "H exact"},   {Kind::F, Mode::exact, "F exact"},
                        {Kind::Fiter, Mode::exact, "Fiter exact"}, {Kind::H, Mode::fast, "H fast"},
                        {Kind::F, Mode::fast, "F fast"},     {Kind::Fiter, Mode::fast, "Fiter fast"}};
  const int k = 7;  // the pair moved off the model
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynthPairs s = c.kind == Kind::H ? test::make_h_scene(60, 0.0, 0.0, 5) : test::make_f_scene(60, 0.0, 0.0, 5);
    s.u[6 * k + 0] += 0.8;
    s.u[6 * k + 1] -= 0.6;
    EstimateOptions o;
    o.lo = LocalOpt::off;
    o.refine = RefineChoice::off;
    o.mode = c.mode;
    o.seeded = true;
    o.seed = 3;
    o.threshold = 4.0;
    const EstimateResult first = run(c.kind, s, o);
    ASSERT_EQ(first.status, RunStatus::ok);
    const double e = error_of(c.kind, s, first.model, k);
    // The sample did not hold pair k (its error would be rounding noise).
    ASSERT_GT(e, 1e-3);
    ASSERT_LT(e, o.threshold);

    // At t = e the run keeps its sample model, so pair k's error is exactly
    // the threshold; one ulp below, the run may end on another model. Either
    // way the mask is the model's errors at most t.
    for (const double t : {e, std::nextafter(e, 0.0)}) {
      o.threshold = t;
      const EstimateResult r = run(c.kind, s, o);
      ASSERT_EQ(r.status, RunStatus::ok);
      if (t == e) {
        ASSERT_EQ(std::memcmp(r.model, first.model, sizeof r.model), 0) << "the same sample model";
        EXPECT_EQ(r.inliers[k], 1) << "error " << e << " at threshold " << t;
      }
      for (int i = 0; i < s.n; ++i)
        ASSERT_EQ(r.inliers[i], error_of(c.kind, s, r.model, i) <= t ? 1 : 0) << "pair " << i << ", threshold " << t;
    }
  }
}

// A scene where no sample model explains more than its own four pairs until
// a sample falls wholly within a small exact plane (60 of 300 pairs; the
// other 240 are unrelated points), which is rarely before the 50th sample.
// Every four-pair model scores exactly 4 (errors of 1e-20 px^2 against a
// threshold of 0.01), so later such samples tie and are never a new best
// sample. The trigger's first rule asks for more than four inliers: at the
// 50th sample the best sample has four, and nothing fires; the first plane
// sample after it fires once (both rules at the same sample). A trigger that
// fired on four inliers would count that firing at the 50th as well.
TEST(DriverEdges, TheTriggerWaitsForMoreThanFourInliers) {
  const SynthPairs plane = test::make_h_scene(60, 0.0, 0.0, 41);
  SynthPairs s;
  s.n = 300;
  s.u.resize(6 * 300);
  std::mt19937 g(17);
  std::uniform_real_distribution<double> ux(0, 640), uy(0, 480);
  for (int i = 0; i < s.n; ++i) {
    double* c = &s.u[6 * static_cast<std::size_t>(i)];
    if (i % 5 == 0) {
      std::memcpy(c, &plane.u[6 * static_cast<std::size_t>(i / 5)], 6 * sizeof(double));
    } else {
      c[0] = ux(g), c[1] = uy(g), c[2] = 1, c[3] = ux(g), c[4] = uy(g), c[5] = 1;
    }
  }
  EstimateOptions o;
  o.threshold = 0.01;
  o.lo = LocalOpt::count_only;
  o.seeded = true;
  o.seed = 3;
  o.confidence = 0.95;

  // Precondition: by the 50th sample the best model still has four inliers.
  o.max_samples = 50;
  const EstimateResult early = estimate_homography(s.u.data(), s.n, o);
  ASSERT_EQ(early.inlier_count(), 4);
  ASSERT_EQ(early.stats[1], 1) << "below 50 samples only the final step counts";

  o.max_samples = 100000;
  const EstimateResult r = estimate_homography(s.u.data(), s.n, o);
  ASSERT_EQ(r.inlier_count(), 60) << "a plane sample was drawn";
  ASSERT_GT(r.stats[0], 50);
  EXPECT_EQ(r.stats[1], 1) << "one firing, at the first plane sample";
}

// The sample limit follows the best model, also when a local optimisation
// made it. With noise of about the threshold, a four-pair model explains
// far fewer pairs than its refit does; here the best sample alone asks for
// more than 50 samples and its refit for fewer, so a
// run whose refit at the 50th sample lowers the limit stops right there,
// while the same run without the refit goes on.
TEST(DriverEdges, ALocalOptimisationGainLowersTheSampleLimit) {
  const SynthPairs s = test::make_h_scene(1000, 1.0, 0.3, 23);
  EstimateOptions o;
  o.threshold = 4.0;
  o.confidence = 0.99;
  o.seeded = true;
  o.seed = 5;

  o.lo = LocalOpt::count_only;
  const EstimateResult off = estimate_homography(s.u.data(), s.n, o);
  ASSERT_GT(off.stats[0], 50) << "the best sample alone keeps the run going past 50";

  o.lo = LocalOpt::on;
  const EstimateResult on = estimate_homography(s.u.data(), s.n, o);
  ASSERT_GE(on.stats[1], 1);
  EXPECT_LE(nsamples(on.inlier_count(), s.n, 4, o.confidence), 50) << "the refit's consensus needs 50 or fewer";
  EXPECT_EQ(on.stats[0], 50) << "the refit at the 50th sample lowered the limit below it";
  EXPECT_GT(on.inlier_count(), off.inlier_count());
}

}  // namespace
}  // namespace kestrel
