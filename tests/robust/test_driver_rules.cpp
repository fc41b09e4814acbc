// The bookkeeping rules that both drivers state (robust/driver_rules.h),
// each pinned where the drivers apply it, so that a change of the rule in
// either driver fails here: the first local optimisation at sample 50, and
// the stopping rule's inlier count (the fundamental-matrix driver's + 1).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "robust/driver_rules.h"
#include "robust/estimate.h"
#include "robust/exp_ranF.h"
#include "robust/rtools.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::SynthPairs;

EstimateOptions options(double threshold, LocalOpt lo, int max_samples, double conf, unsigned seed) {
  EstimateOptions o;
  o.threshold = threshold;
  o.lo = lo;
  o.max_samples = max_samples;
  o.confidence = conf;
  o.seeded = true;
  o.seed = seed;
  return o;
}

int inliers(const EstimateResult& r) { return r.inlier_count(); }

// The samples at which the trigger fired in one run (robust/rtools.h's hook).
struct Firings {
  std::vector<int> at;
  static void record(int drawn, void* ctx) { static_cast<Firings*>(ctx)->at.push_back(drawn); }
};

// Confidence 1 keeps every run going to its 200 samples, and by sample 50
// each has found a best sample past its own minimal set, so the trigger's
// first firing is its own rule's. (The homography driver looks at the
// trigger at scored samples only; its scene has few outliers, and its
// sample 50 is oriented, well conditioned and scored.)
struct TriggerCase {
  const char* what;
  bool homography;
  LocalOpt lo;
  FMethod method;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.what; }

class LoTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(LoTrigger, FirstFiringAtSample50) {
  const TriggerCase c = GetParam();
  Firings f;
  set_lo_trigger_observer(&Firings::record, &f);
  const EstimateOptions o = options(4.0, c.lo, 200, 1.0, 3);
  EstimateResult r;
  if (c.homography) {
    const SynthPairs s = test::make_h_scene(200, 0.5, 0.1, 5);
    r = estimate_homography(s.u.data(), s.n, o);
  } else {
    const SynthPairs s = test::make_f_scene(300, 0.5, 0.7, 8);
    r = estimate_fundamental(s.u.data(), s.n, o, c.method);
  }
  set_lo_trigger_observer(nullptr, nullptr);
  ASSERT_EQ(r.status, RunStatus::ok);
  ASSERT_EQ(r.stats[0], 200) << c.what;
  ASSERT_FALSE(f.at.empty()) << c.what;
  EXPECT_EQ(f.at[0], 50) << c.what;
  // Later firings: only at new best samples after sample 50.
  for (std::size_t i = 1; i < f.at.size(); ++i) EXPECT_GT(f.at[i], 50) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    BothDrivers, LoTrigger,
    ::testing::Values(TriggerCase{"H, LO on", true, LocalOpt::on, FMethod::inner_ransac},
                      TriggerCase{"H, firings counted only", true, LocalOpt::count_only, FMethod::inner_ransac},
                      TriggerCase{"F, inner RANSAC", false, LocalOpt::on, FMethod::inner_ransac},
                      TriggerCase{"F, iterated", false, LocalOpt::on, FMethod::iterated_ls}));

// A fundamental-matrix run whose best sample appears only after sample 50
// never fires at the first rule (it wants sample 50 exactly): its first
// optimisation is the one its finish owes or a later new best. A homography
// run whose best sample is not past four inliers at sample 50 fires later.
TEST(LoTrigger, NotFiredByARunThatStopsBeforeSample50) {
  Firings f;
  set_lo_trigger_observer(&Firings::record, &f);
  const SynthPairs h = test::make_h_scene(200, 0.5, 0.7, 5);
  const SynthPairs fs = test::make_f_scene(300, 0.5, 0.7, 8);
  const EstimateResult rh = estimate_homography(h.u.data(), h.n, options(4.0, LocalOpt::on, 49, 0.99, 3));
  const EstimateResult rf =
      estimate_fundamental(fs.u.data(), fs.n, options(4.0, LocalOpt::on, 49, 0.99, 3), FMethod::iterated_ls);
  set_lo_trigger_observer(nullptr, nullptr);
  EXPECT_TRUE(f.at.empty());
  // Their finish runs the optimisation they owe instead.
  EXPECT_EQ(rh.stats[1], 1);
  EXPECT_EQ(rf.stats[1], 1);
}

// The stopping rule, LO off: a run that stops by it draws the samples the
// rule asks for its final inlier count. The fixtures are chosen so that the
// two readings of the count (with and without the + 1) differ.
struct StopCase {
  const char* what;
  bool homography;
  double outliers;
  unsigned seed;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

class StoppingRule : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppingRule, DrawsTheSamplesItsCountAsks) {
  const StopCase c = GetParam();
  const double conf = 0.99;
  if (c.homography) {
    const SynthPairs s = test::make_h_scene(300, 0.5, c.outliers, 11);
    const EstimateResult r = estimate_homography(s.u.data(), s.n, options(4.0, LocalOpt::off, 100000, conf, c.seed));
    const int I = inliers(r);
    ASSERT_GT(I, 4);
    EXPECT_EQ(r.stats[0], homography_samples_needed(I, s.n, conf));
    EXPECT_EQ(r.stats[0], nsamples(I, s.n, 4, conf));
  } else {
    const SynthPairs s = test::make_f_scene(300, 0.5, c.outliers, 12);
    const EstimateResult r =
        estimate_fundamental(s.u.data(), s.n, options(4.0, LocalOpt::off, 100000, conf, c.seed), FMethod::iterated_ls);
    const int I = inliers(r);
    ASSERT_GT(I, 7);
    ASSERT_NE(nsamples(I + 1, s.n, 7, conf), nsamples(I, s.n, 7, conf));
    EXPECT_EQ(r.stats[0], fundamental_samples_needed(I, s.n, conf));
    EXPECT_EQ(r.stats[0], nsamples(I + 1, s.n, 7, conf)) << "one inlier more than the best model has";
  }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, StoppingRule,
                         ::testing::Values(StopCase{"H, half outliers", true, 0.5, 1},
                                           StopCase{"H, half outliers, another seed", true, 0.5, 7},
                                           StopCase{"F, 40 % outliers", false, 0.4, 3},
                                           StopCase{"F, 40 % outliers, another seed", false, 0.4, 7}),
                         [](const ::testing::TestParamInfo<StopCase>& i) {
                           return std::string(i.param.homography ? "H" : "F") + std::to_string(i.index);
                         });

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// RunBest's decisions over one sequence of candidates and fits, step by
// step: which record is the best model and the best sample, the model
// written, and where each error vector went (exchanged, never copied).
TEST(RunBest, RecordsAndAcceptsAsBothDriversDecide) {
  double a[1], b[1], slot_vec[1];
  double model[9] = {};
  double* working = a;
  double* best_errors = b;
  double* sample_errors = nullptr;
  double* slot = slot_vec;
  RunBest book(model, &best_errors, &sample_errors);
  const double m1[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, m2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2},
               m3[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
  EXPECT_FALSE(book.have_best());
  EXPECT_FALSE(book.best_sample().recorded());

  // A first scored sample is the best model and the best sample: its errors
  // (the slot's) become the best model's, the slot keeps the working vector.
  RunBest::Recorded r = book.record(ScoreRec{5, 4.0}, m1, working, slot);
  EXPECT_TRUE(r.improved);
  EXPECT_TRUE(r.new_best_sample);
  EXPECT_EQ(best_errors, slot_vec);
  EXPECT_EQ(sample_errors, slot_vec);
  EXPECT_EQ(slot, a);
  EXPECT_EQ(working, b);
  EXPECT_EQ(model[0], 1.0);
  EXPECT_TRUE(book.have_best());

  // A tie changes nothing: only a higher score wins.
  r = book.record(ScoreRec{9, 4.0}, m3, working, slot);
  EXPECT_FALSE(r.improved);
  EXPECT_FALSE(r.new_best_sample);
  EXPECT_EQ(slot, a);
  EXPECT_EQ(working, b);
  EXPECT_EQ(model[0], 1.0);

  // A fit of the local optimisation that scores higher is the best model,
  // not the best sample.
  EXPECT_TRUE(book.accept(ScoreRec{7, 6.0}, m2, working));
  EXPECT_EQ(best_errors, b);
  EXPECT_EQ(working, slot_vec);
  EXPECT_EQ(model[0], 2.0);
  EXPECT_EQ(book.best().count, 7);
  EXPECT_EQ(book.best_sample().rec().score, 4.0);
  EXPECT_FALSE(book.accept(ScoreRec{8, 6.0}, m3, working)) << "a tie";
  EXPECT_EQ(model[0], 2.0);

  // A sample below the best model but above the best sample becomes the
  // best sample only: its errors take the working vector's place.
  r = book.record(ScoreRec{6, 5.0}, m3, working, slot);
  EXPECT_FALSE(r.improved);
  EXPECT_TRUE(r.new_best_sample);
  EXPECT_EQ(sample_errors, a);
  EXPECT_EQ(working, a);
  EXPECT_EQ(slot, slot_vec);
  EXPECT_EQ(best_errors, b);
  EXPECT_EQ(model[0], 2.0);
  EXPECT_EQ(book.best_sample().rec().count, 6);

  // A NaN score is never better.
  r = book.record(ScoreRec{50, std::nan("")}, m3, working, slot);
  EXPECT_FALSE(r.improved || r.new_best_sample);
  EXPECT_FALSE(book.accept(ScoreRec{50, std::nan("")}, m3, working));
  EXPECT_EQ(model[0], 2.0);
}

// The sample limit as both kinds of run drive it: the exact drivers' only
// falls; the fast mode's follows the estimate up and down, never above
// max_samples.
TEST(DriverRules, SampleLimitLowersOrFollowsWithinMaxSamples) {
  SampleLimit exact(1000);
  exact.lower_to(300);
  exact.lower_to(500);
  EXPECT_EQ(exact.value(), 300);
  EXPECT_FALSE(exact.reached(299));
  EXPECT_TRUE(exact.reached(300));
  SampleLimit fast(1000);
  fast.follow(300);
  EXPECT_EQ(fast.value(), 300);
  fast.follow(600);
  EXPECT_EQ(fast.value(), 600);
  fast.follow(5000);
  EXPECT_EQ(fast.value(), 1000);
  fast.follow(0);
  EXPECT_TRUE(fast.reached(0));
}

// The finished run's mask: an error at exactly the threshold is an inlier,
// NaN never, no best model marks nothing; with an order, err[i] is pair
// order[i]'s.
TEST(DriverRules, InlierMaskAtTheThresholdAndInOrder) {
  const double nan = std::nan("");
  const double err[5] = {1.0, 2.0, 2.0000000000000004, nan, 0.0};
  std::uint8_t m[5];
  write_inlier_mask(err, 5, 2.0, true, m);
  EXPECT_EQ(std::vector<std::uint8_t>(m, m + 5), (std::vector<std::uint8_t>{1, 1, 0, 0, 1}));
  write_inlier_mask(err, 5, 2.0, false, m);
  EXPECT_EQ(std::vector<std::uint8_t>(m, m + 5), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  const std::int32_t order[5] = {4, 2, 0, 1, 3};
  write_inlier_mask(err, 5, 2.0, true, order, m);
  EXPECT_EQ(std::vector<std::uint8_t>(m, m + 5), (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
}

}  // namespace
}  // namespace kestrel
