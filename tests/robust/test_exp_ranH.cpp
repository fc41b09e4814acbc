// The homography driver end to end on seeded synthetic planes, its fixed
// counts, and its local optimisation.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "robust/exp_ranH.h"
#include "robust/randgen.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::SynthPairs;

// H starts at zeros, and a run without a winning model is expected to give zeros too, so the tests
// on H alone cannot tell an untouched matrix from a cleared one. The mask can, through its prefill
// in run_h.
struct HRunOut {
  double H[9] = {};
  std::vector<std::uint8_t> inl;
  std::vector<std::int32_t> stats;
  RunStatus status = RunStatus::ok;
};

// Runs the driver once on fresh outputs. Reseeding on each call lets two runs with the same seed
// but different settings be compared value by value.
HRunOut run_h(const SynthPairs& s, double thr, LocalOpt lo, int max_samples = 100000,
              double conf = 0.95, int inl_limit = kNoInlierLimit, unsigned seed = 1) {
  HRunOut r;
  // 7 is no valid mask value, so an entry the driver fails to write shows up in the checks for 0
  // and in the sum over the mask.
  r.inl.assign(static_cast<std::size_t>(s.n), 7);
  // Three counters come first, then one slot per pair; the recovery test expects those n slots to
  // stay 0.
  r.stats.assign(static_cast<std::size_t>(s.n) + 3, 0);
  // Positional initialisation: the order here is not that of run_h's parameters, as the sample cap
  // comes last. Swapping the two integers would still compile.
  const RansacSettings o{thr, lo, conf, inl_limit, max_samples};
  srand(seed);
  r.status = exp_ransacH(s.u.data(), s.n, o, EstimateOutputs{r.H, r.inl.data(), r.stats.data()});
  return r;
}

const char* lo_name(LocalOpt lo) {
  return lo == LocalOpt::on ? "on" : lo == LocalOpt::off ? "off" : "count_only";
}

// Mean distance in the first image between x1 and H x2 over the true inliers.
double transfer_error(const double* h, const SynthPairs& s) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < s.n; ++i) {
    if (!s.inlier[i]) continue;
    const double* c = &s.u[6 * static_cast<std::size_t>(i)];
    // H is stored by columns, so the first row is h[0], h[3], h[6]. A pair takes six doubles, with
    // x1 at 0 and 1 and x2 at 3 and 4; the third coordinates are taken as 1.
    const double m0 = h[0] * c[3] + h[3] * c[4] + h[6];
    const double m1 = h[1] * c[3] + h[4] * c[4] + h[7];
    const double m2 = h[2] * c[3] + h[5] * c[4] + h[8];
    sum += std::hypot(m0 / m2 - c[0], m1 / m2 - c[1]);
    ++n;
  }
  // Needs at least one true inlier; with none the division is 0.0 / 0 and gives NaN.
  return sum / n;
}

// Scaling H by k multiplies both the determinant and h8^3 by k^3, so the ratio does not depend on
// the scale of H. For diag(0.3, 0.3, 1) it is 0.09.
double det_ratio(const double* h) { return std::fabs(det3(h) / (h[8] * h[8] * h[8])); }

TEST(ExpRansacH, RecoversThePlaneThroughNoiseAndOutliers) {
  struct Case {
    double outliers;
    LocalOpt lo;
  };
  const Case cases[] = {{0.3, LocalOpt::on},  {0.5, LocalOpt::on},  {0.8, LocalOpt::on},
                        {0.3, LocalOpt::off}, {0.5, LocalOpt::off}, {0.8, LocalOpt::off}};
  for (const Case& c : cases)
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("outliers " + std::to_string(c.outliers) + " LO " + lo_name(c.lo) +
                   " seed " + std::to_string(seed));
      const SynthPairs s = test::make_h_scene(400, 0.5, c.outliers, seed);
      // The threshold is a squared distance: 2 px gives 4.
      const double thr = 2.0 * 2.0;
      const HRunOut r = run_h(s, thr, c.lo, 100000, 0.99, kNoInlierLimit, seed);
      ASSERT_EQ(r.status, RunStatus::ok);
      int missed = 0, false_pos = 0;
      for (int i = 0; i < s.n; ++i) {
        missed += s.inlier[i] && !r.inl[i];
        false_pos += !s.inlier[i] && r.inl[i];
      }
      const int true_in = std::accumulate(s.inlier.begin(), s.inlier.end(), 0);
      // The noise alone gives the true H a transfer error `ref`; a refined
      // model comes close to it, a model of four noisy pairs less so.
      const double ref = transfer_error(s.model, s);
      const bool lo_on = c.lo == LocalOpt::on;
      // Integer division sets the allowance: with 80 true inliers, 80 / 30 + 1 = 3 may be missed
      // with the optimisation and 80 / 4 = 20 without it.
      EXPECT_LE(missed, lo_on ? true_in / 30 + 1 : true_in / 4);
      EXPECT_LE(false_pos, 2);
      EXPECT_LT(transfer_error(r.H, s), (lo_on ? 1.15 : 2.5) * ref);
      EXPECT_GE(r.stats[0], 1);
      // With the optimisation off, not even the final refinement is counted, so the counter must
      // be exactly 0.
      if (!lo_on) EXPECT_EQ(r.stats[1], 0);
      else EXPECT_GE(r.stats[1], 1);
      for (int k = 3; k < s.n + 3; ++k) ASSERT_EQ(r.stats[k], 0);
    }
}

TEST(ExpRansacH, LocalOptimisationFitsNoWorseThanTheBestSample) {
  for (std::uint32_t seed : {4u, 5u, 6u}) {
    const SynthPairs s = test::make_h_scene(600, 1.0, 0.5, seed);
    const HRunOut off = run_h(s, 4.0, LocalOpt::off, 100000, 0.99, kNoInlierLimit, seed);
    const HRunOut on = run_h(s, 4.0, LocalOpt::on, 100000, 0.99, kNoInlierLimit, seed);
    // The optimisation is judged by its thresholded score, not by the distance over the true
    // inliers, so the better-scoring model may be slightly worse in this measure. The factor
    // leaves 2% for that.
    EXPECT_LE(transfer_error(on.H, s), transfer_error(off.H, s) * 1.02) << "seed " << seed;
  }
}

TEST(ExpRansacH, ACleanSetStopsAfterOneSampleWithOneFinalRefinement) {
  const SynthPairs s = test::make_h_scene(100, 0.0, 0.0, 8);
  // The single-sample expectation holds only if the true plane passes the driver's determinant
  // test; a scene below 0.1 would have its samples rejected.
  ASSERT_GE(det_ratio(s.model), 0.1);
  for (LocalOpt lo : {LocalOpt::on, LocalOpt::count_only, LocalOpt::off}) {
    // Without noise the errors are rounding only, so even a squared threshold of 1e-6, a distance
    // of 0.001, keeps all pairs.
    const HRunOut r = run_h(s, 1e-6, lo);
    EXPECT_EQ(r.stats[0], 1) << "LO " << lo_name(lo);
    EXPECT_EQ(r.stats[1], lo == LocalOpt::off ? 0 : 1) << "LO " << lo_name(lo);
    EXPECT_EQ(r.stats[2], 0);
    EXPECT_EQ(std::accumulate(r.inl.begin(), r.inl.end(), 0), s.n);
  }
}

TEST(ExpRansacH, NegativeLoRunsNothingButCountsTheFirings) {
  for (std::uint32_t seed : {9u, 10u}) {
    const SynthPairs s = test::make_h_scene(300, 0.5, 0.7, seed);
    const HRunOut off = run_h(s, 4.0, LocalOpt::off, 2000, 0.99, kNoInlierLimit, seed);
    const HRunOut neg = run_h(s, 4.0, LocalOpt::count_only, 2000, 0.99, kNoInlierLimit, seed);
    // Exact equality, with no tolerance: counting the firings must change neither the samples
    // drawn nor the model chosen.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(off.H[i], neg.H[i]);
    EXPECT_EQ(off.inl, neg.inl);
    EXPECT_EQ(off.stats[0], neg.stats[0]);
    EXPECT_EQ(off.stats[2], neg.stats[2]);
    EXPECT_EQ(off.stats[1], 0);
    EXPECT_GE(neg.stats[1], 1);
  }
}

TEST(ExpRansacH, TheTriggerRuleWaitsForTheFiftiethSample) {
  // 70% outliers keep the sample limit far above the caps used here, so the
  // cap alone ends the run.
  const SynthPairs s = test::make_h_scene(300, 0.5, 0.7, 12);
  // 49 is the last cap at which the trigger cannot fire yet.
  for (int cap : {1, 20, 49}) {
    const HRunOut r = run_h(s, 4.0, LocalOpt::count_only, cap, 0.9999);
    EXPECT_EQ(r.stats[0], cap);
    EXPECT_EQ(r.stats[1], 1) << "only the final refinement counts below 50 samples";
  }
  const HRunOut r = run_h(s, 4.0, LocalOpt::count_only, 400, 0.9999);
  EXPECT_EQ(r.stats[0], 400);
  // Only a lower bound, since how often the trigger fires after the fiftieth sample depends on the
  // draws.
  EXPECT_GE(r.stats[1], 1);
}

TEST(ExpRansacH, AHomographyThatShrinksAreasTenfoldIsNeverAccepted) {
  // x1 = 0.3 x2 (det / h8^3 = 0.09 < 0.1): every sample fails the
  // determinant test, nothing becomes the best.
  SynthPairs s = test::make_h_scene(50, 0.0, 0.0, 3);
  // Only the first points are rewritten, so s.model no longer describes the scene and must not be
  // used as the truth below.
  for (int i = 0; i < s.n; ++i) {
    s.u[6 * i] = 0.3 * s.u[6 * i + 3];
    s.u[6 * i + 1] = 0.3 * s.u[6 * i + 4];
  }
  const HRunOut r = run_h(s, 4.0, LocalOpt::on, 300);
  EXPECT_EQ(r.stats[0], 300);
  // The final refinement is counted even though no model won.
  EXPECT_EQ(r.stats[1], 1);
  for (double h : r.H) EXPECT_EQ(h, 0.0);
  for (auto b : r.inl) EXPECT_EQ(b, 0);
}

TEST(ExpRansacH, NoSampleOrTooFewPairsLeaveTheOutputsAlone) {
  const SynthPairs s = test::make_h_scene(20, 0.0, 0.0, 3);
  for (int max_samples : {0, -5}) {
    const HRunOut r = run_h(s, 4.0, LocalOpt::on, max_samples);
    EXPECT_EQ(r.stats[0], 0);
    for (double h : r.H) EXPECT_EQ(h, 0.0);
    // With enough pairs the mask is cleared even when no sample is drawn: the prefill of 7 has to
    // become 0. With too few pairs, below, it stays untouched.
    for (auto b : r.inl) EXPECT_EQ(b, 0);
  }
  for (int n : {0, 3}) {
    SynthPairs few = s;
    // Only the count is lowered; the arrays still hold all 20 pairs.
    few.n = n;
    const RandState before = get_rand_state();
    HRunOut r;
    // The extra entry gives n = 0 a real buffer and also reveals a write past the last pair.
    r.inl.assign(static_cast<std::size_t>(n) + 1, 9);
    r.stats.assign(static_cast<std::size_t>(n) + 3, 0);
    RansacSettings o;  // LO on, confidence 0.95, no inlier limit
    o.threshold = 4.0;
    o.max_samples = 100;
    EXPECT_EQ(exp_ransacH(few.u.data(), n, o, EstimateOutputs{r.H, r.inl.data(), r.stats.data()}), RunStatus::ok);
    // Draws one number after the call, then rewinds to the state before it and draws again. The
    // two agree if the call took nothing from the generator.
    const long next = random();
    set_rand_state(before);
    EXPECT_EQ(next, random()) << "nothing drawn";
    for (auto b : r.inl) EXPECT_EQ(b, 9) << "INL untouched";
    for (auto v : r.stats) EXPECT_EQ(v, 0);
  }
}

TEST(ExpRansacH, NonFiniteCoordinatesAndThresholdsEndInOrder) {
  const SynthPairs clean = test::make_h_scene(200, 0.5, 0.3, 14);
  // A NaN or infinite coordinate gives its pair a NaN error under every
  // model, which makes every score NaN: no model wins, and the run ends with
  // the zero model and an empty mask after the full MAX_SAMPLES.
  struct Case {
    int pair, coord;
    double value;
  };
  const Case cases[] = {{0, 0, NAN}, {5, 3, INFINITY}, {9, 4, -INFINITY}, {11, 1, INFINITY}};
  for (const Case& c : cases) {
    SynthPairs s = clean;
    // Coordinates 0 and 1 belong to the first image, 3 and 4 to the second, so the cases spoil
    // either side of a pair.
    s.u[6 * c.pair + c.coord] = c.value;
    const HRunOut z = run_h(s, 4.0, LocalOpt::on, 500);
    EXPECT_EQ(z.stats[0], 500);
    for (double h : z.H) EXPECT_EQ(h, 0.0);
    for (auto b : z.inl) EXPECT_EQ(b, 0);
  }
  // Thresholds that no model can score on.
  for (double thr : {std::nan(""), 0.0, -1.0}) {
    const HRunOut t = run_h(clean, thr, LocalOpt::on, 200);
    EXPECT_EQ(t.stats[0], 200) << "thr " << thr;
    for (double h : t.H) EXPECT_EQ(h, 0.0);
    for (auto b : t.inl) EXPECT_EQ(b, 0);
  }
}

// The local optimisation on its own, from the errors of a perturbed model.
class ExpIterH : public ::testing::Test {
 protected:
  SynthPairs s = test::make_h_scene(300, 0.7, 0.4, 21);
  std::vector<double> A, work, e_best, e_scr, e_cur;
  std::vector<std::int32_t> inl;
  // Holds bare pointers into the three error vectors. exp_iterH gets its address and may repoint
  // them, so after a call read ev.current, not e_cur.
  HErrVecs ev{};
  void SetUp() override {
    const std::size_t n = static_cast<std::size_t>(s.n);
    std::vector<std::int32_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    // Two rows of nine coefficients for each pair.
    A.resize(18 * n);
    work.resize(18 * n);
    e_best.resize(n);
    // Squared errors are never negative, so -1 and -2 mark entries that nothing has written.
    e_scr.assign(n, -1);
    e_cur.assign(n, -2);
    inl.resize(n);
    lin_hg(s.u.data(), A.data(), idx.data(), s.n);
    // The pointers must be taken after the vectors are sized, because resizing can move their
    // storage.
    ev = HErrVecs{e_best.data(), e_scr.data(), e_cur.data()};
  }
  // exp_iterH starts from these errors, not from a matrix, so h reaches it only through e_best.
  void start_from(const double* h) { HDs(A.data(), s.u.data(), h, e_best.data(), s.n); }
};

TEST_F(ExpIterH, ImprovesAPerturbedModelAndLeavesItsErrorsInTheCurrentVector) {
  double h0[9];
  std::copy(s.model, s.model + 9, h0);
  h0[6] += 0.002 * h0[8];  // shift by about a pixel
  start_from(h0);
  const double t = 4.0;
  std::vector<std::int32_t> tmp(static_cast<std::size_t>(s.n));
  const ScoreRec start = exp_inlidxs(e_best.data(), s.n, tmp.data(), t);
  double model[9] = {};
  const ScoreRec r = exp_iterH(s.u.data(), s.n, inl.data(), 4, model, A.data(), t, 2 * t, &ev, work.data(), 1000000000);
  EXPECT_GT(r.score, start.score);
  std::vector<double> check(static_cast<std::size_t>(s.n));
  HDs(A.data(), s.u.data(), model, check.data(), s.n);
  // The errors must match the returned model exactly, which shows that the current vector belongs
  // to it and not to an earlier iteration.
  EXPECT_EQ(check, std::vector<double>(ev.current, ev.current + s.n));
  const ScoreRec again = exp_inlidxs(check.data(), s.n, tmp.data(), t);
  EXPECT_EQ(again.count, r.count);
  EXPECT_EQ(again.score, r.score);
}

TEST_F(ExpIterH, ThreeInliersOrFewerEndAtOnceWithoutTouchingAnything) {
  // 100 lies beyond both thresholds passed below, 4 and 8, so only the three zeroed entries are
  // inliers, one short of the four pairs a homography needs.
  std::fill(e_best.begin(), e_best.end(), 100.0);
  e_best[3] = e_best[8] = e_best[40] = 0.0;
  double model[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
  double* cur = ev.current;
  const ScoreRec r = exp_iterH(s.u.data(), s.n, inl.data(), 4, model, A.data(), 4.0, 8.0, &ev, work.data(), 1000000000);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.score, 0.0);
  for (double m : model) EXPECT_EQ(m, 5.0);
  EXPECT_EQ(ev.current, cur);
  for (double e : e_cur) EXPECT_EQ(e, -2.0);
}

TEST_F(ExpIterH, OnlyAnInlierLimitBelowTheCountDrawsFromTheGenerator) {
  start_from(s.model);
  struct Case {
    int limit;
    bool draws;
  };
  // 100000 exceeds the 300 pairs, so it can never bind, while 50 is well below the inlier count of
  // this scene. Limits of 1 and 0 must still draw.
  const Case cases[] = {{1000000000, false}, {100000, false}, {50, true}, {1, true}, {0, true}};
  for (const Case& c : cases) {
    srand(77);
    const RandState before = get_rand_state();
    double model[9];
    // Restores the buffers and the pointers in ev that the previous case may have changed, so each
    // limit starts from the same state.
    SetUp();
    start_from(s.model);
    exp_iterH(s.u.data(), s.n, inl.data(), 4, model, A.data(), 4.0, 8.0, &ev, work.data(), c.limit);
    const RandState after = get_rand_state();
    const bool moved = !std::equal(before.r, before.r + 31, after.r) || before.f != after.f;
    EXPECT_EQ(moved, c.draws) << "INL_LIMIT " << c.limit;
  }
}

}  // namespace
}  // namespace kestrel
