// The typed core (robust/estimate.h) against the plug-ins over the
// in-process host: the same run, bit for bit, for every mapping of the
// options, and the refinement after it equal to kestrelRefine's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gateway/sim_host.h"
#include "robust/estimate.h"
#include "robust/randgen.h"
#include "support/bits.h"
#include "support/synth.h"

namespace kestrel {
namespace {

// Runs each table row through the typed core and through the plug-in on the in-process host, then
// compares the results bit for bit. A row holds the options in the plug-in's own form: the host
// receives them as they are, while options_of translates them into EstimateOptions, so a wrong
// translation shows up as a different run. Two further tests cover refinement: one feeds a plain
// run's model and mask to Plugin::Refine, the other checks when the core refines at all.
struct Case {
  const char* what;
  Plugin plugin;
  int lo;           // LO as the plug-in takes it
  double conf;
  double inl_limit;  // INL_LIMIT as the plug-in takes it (0: none)
  double max_samples;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's label; without
// it a failing parameter would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

bool is_h(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }

EstimateOptions options_of(const Case& c, unsigned seed) {
  EstimateOptions o;
  o.threshold = 4.0;
  // The sign of LO matters only for the homography plug-ins: -3 with H gives count_only, while -1
  // with F gives off. Zero is off for both.
  o.lo = c.lo > 0 ? LocalOpt::on : (c.lo < 0 && is_h(c.plugin)) ? LocalOpt::count_only : LocalOpt::off;
  o.confidence = c.conf;
  // Limits below 1 mean no limit, so 0 becomes kNoInlierLimit and 20 stays 20.
  o.inlier_limit = c.inl_limit >= 1 ? static_cast<int>(c.inl_limit) : kNoInlierLimit;
  o.max_samples = static_cast<int>(c.max_samples);
  o.seeded = true;
  o.seed = seed;
  return o;
}

EstimateResult run_core(const Case& c, const test::SynthPairs& s, const EstimateOptions& o) {
  if (is_h(c.plugin)) return estimate_homography(s.u.data(), s.n, o);
  return estimate_fundamental(s.u.data(), s.n, o, c.plugin == Plugin::F ? FMethod::inner_ransac : FMethod::iterated_ls);
}

// Compares bit patterns, so even 0.0 against -0.0 fails. The ASSERT lines guard the indexing below
// them, but they leave only this helper; the calling test carries on.
void expect_same(const EstimateResult& r, const CallResult& mex, const char* what) {
  ASSERT_FALSE(mex.errored) << what << ": " << mex.error;
  ASSERT_EQ(mex.out.size(), 3u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(test::bits(r.model[i]), test::bits(mex.out[0]->d[i])) << what << " model " << i;
  ASSERT_EQ(r.inliers.size(), mex.out[1]->b.size()) << what;
  EXPECT_EQ(r.inliers, mex.out[1]->b) << what << " inliers";
  EXPECT_EQ(r.stats, mex.out[2]->i) << what << " stats";
}

class TypedCore : public ::testing::TestWithParam<Case> {};

TEST_P(TypedCore, SameRunAsThePlugin) {
  const Case c = GetParam();
  const test::SynthPairs s = is_h(c.plugin) ? test::make_h_scene(300, 0.5, 0.4, 3) : test::make_f_scene(300, 0.5, 0.4, 4);
  for (unsigned seed : {1u, 17u}) {
    const EstimateResult r = run_core(c, s, options_of(c, seed));
    ASSERT_EQ(r.status, RunStatus::ok) << c.what;
    SimHost host;
    ArrayPtr u = make_double(6, static_cast<std::size_t>(s.n), s.u.data());
    // The threshold must stay equal to the one in options_of. These named owners keep the arrays
    // alive while the host reads them through raw pointers.
    ArrayPtr thr = make_scalar(4.0), lo = make_int32(c.lo), conf = make_scalar(c.conf),
             lim = make_scalar(c.inl_limit), ms = make_scalar(c.max_samples), sd = make_scalar(seed);
    expect_same(r, host.call(c.plugin, 3, {u.get(), thr.get(), lo.get(), conf.get(), lim.get(), ms.get(), sd.get()}),
                c.what);
    // The thread count changes nothing.
    EstimateOptions one = options_of(c, seed);
    // Only the thread count differs from the first run, so any difference in model or stats comes
    // from it.
    one.threads = 1;
    const EstimateResult r1 = run_core(c, s, one);
    EXPECT_EQ(std::memcmp(r1.model, r.model, sizeof r.model), 0) << c.what << ": one thread";
    EXPECT_EQ(r1.stats, r.stats) << c.what << ": one thread";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, TypedCore,
    ::testing::Values(Case{"H, LO on", Plugin::H, 1, 0.95, 0, 100000},
                      Case{"H, LO off", Plugin::H, 0, 0.95, 0, 100000},
                      Case{"H, LO counted", Plugin::H, -3, 0.99, 0, 100000},
                      Case{"Hiter, inlier limit 20", Plugin::Hiter, 1, 0.99, 20, 100000},
                      Case{"F, LO on", Plugin::F, 1, 0.95, 0, 100000},
                      Case{"F, LO negative is off", Plugin::F, -1, 0.95, 0, 100000},
                      Case{"Fiter, 300 samples", Plugin::Fiter, 1, 0.99, 0, 300},
                      Case{"Fiter, inlier limit 30", Plugin::Fiter, 1, 0.95, 30, 100000}));

// RefineChoice::on: the run, then kestrelRefine's model and mask (where no
// clean gate applies: F, or a homography kestrelRefine leaves as it is).
TEST(TypedCore, RefinementAfterTheRunIsKestrelRefines) {
  for (bool h : {true, false}) {
    const test::SynthPairs s = h ? test::make_h_scene(300, 0.5, 0.3, 5) : test::make_f_scene(300, 0.5, 0.3, 6);
    EstimateOptions o;
    o.threshold = 4.0;
    o.seeded = true;
    o.seed = 9;
    // The refine choice is still at its default here, and the check below expects that default not
    // to refine in this mode.
    const EstimateResult plain =
        h ? estimate_homography(s.u.data(), s.n, o) : estimate_fundamental(s.u.data(), s.n, o, FMethod::inner_ransac);
    o.refine = RefineChoice::on;
    const EstimateResult refined =
        h ? estimate_homography(s.u.data(), s.n, o) : estimate_fundamental(s.u.data(), s.n, o, FMethod::inner_ransac);
    ASSERT_TRUE(refined.refined);
    EXPECT_FALSE(plain.refined);
    EXPECT_EQ(refined.stats, plain.stats) << "the run's counts are the run's";

    SimHost host;
    ArrayPtr u = make_double(6, static_cast<std::size_t>(s.n), s.u.data());
    // The plug-in starts from the unrefined model and mask, with the same threshold of 4.0 as the
    // run; other inputs would lead to a different refinement.
    ArrayPtr m = make_double(3, 3, plain.model);
    ArrayPtr inl = make_array(HostArray::Class::Logical, 1, static_cast<std::size_t>(s.n));
    inl->b = plain.inliers;
    ArrayPtr thr = make_scalar(4.0), kind = make_string(h ? "H" : "F");
    const CallResult rr = host.call(Plugin::Refine, 3, {u.get(), m.get(), inl.get(), thr.get(), kind.get()});
    ASSERT_FALSE(rr.errored) << rr.error;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(test::bits(refined.model[i]), test::bits(rr.out[0]->d[i])) << "model " << i;
    EXPECT_EQ(refined.inliers, rr.out[1]->b);
    // The third output is an array of doubles: the status is entry 0, the starting cost entry 2
    // and the final cost entry 3.
    EXPECT_EQ(static_cast<double>(refined.refine_info.status), rr.out[2]->d[0]);
    EXPECT_EQ(test::bits(refined.refine_info.cost0), test::bits(rr.out[2]->d[2]));
    EXPECT_EQ(test::bits(refined.refine_info.cost), test::bits(rr.out[2]->d[3]));
  }
}

// RefineChoice::on after an exact homography run with its local
// optimisation: where the run's errors make a clean pool by the
// refinement's own test (refine_clean_homography at its own share), the
// model and mask come back as the run found them, with the clean path's
// report for an unchanged model (no step, the least-squares cost over the
// inliers truncated at the threshold, the same bits as refcostH); anywhere
// else (LO off: a minimal sample's model; near-outliers in the pool) the
// answer is kestrelRefine's, bit for bit. The scenes hold both: clean runs
// whose model kestrelRefine's clean path would move (the gate is what keeps
// them: the run fits only 10 of its inliers), and runs beside a cluster of
// near-outliers that it refines.
TEST(TypedCore, ExactRefinementReturnsACleanHomographyAsTheRunFoundIt) {
  int gated_kept = 0, searched = 0, sampled = 0;
  for (int near = 0; near <= 3; near += 3)
    for (LocalOpt lo : {LocalOpt::on, LocalOpt::off})
      for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("near-outlier passes " + std::to_string(near) + ", LO " +
                     std::to_string(lo == LocalOpt::on) + ", seed " + std::to_string(seed));
        test::SynthPairs s = test::make_h_scene(600, 0.5, 0.3, 40 + seed);
        std::mt19937 g(seed);
        for (int k = 0; k < near; ++k) test::move_near_outliers(s, g, 2.0, 3.0);
        EstimateOptions o;
        o.threshold = 4.0;
        o.seeded = true;
        o.seed = seed;
        o.lo = lo;
        o.inlier_limit = 10;  // the run's fits read 10 inliers: kestrelRefine's clean path may move them
        const EstimateResult plain = estimate_homography(s.u.data(), s.n, o);
        ASSERT_EQ(plain.status, RunStatus::ok);
        o.refine = RefineChoice::on;
        const EstimateResult r = estimate_homography(s.u.data(), s.n, o);
        ASSERT_TRUE(r.refined);
        EXPECT_EQ(r.stats, plain.stats);
        // kestrelRefine on the run's outputs, and the clean test on its errors.
        double m[9];
        std::memcpy(m, plain.model, sizeof m);
        std::vector<std::uint8_t> mask = plain.inliers;
        RefineInfo info;
        ASSERT_EQ(refine_model(ModelKind::homography, s.u.data(), s.n, o.threshold, m, mask.data(), &info),
                  RefineOutcome::done);
        std::vector<double> e(static_cast<std::size_t>(s.n));
        ASSERT_TRUE(referrH(s.u.data(), s.n, plain.model, e.data()));
        const bool clean = refine_clean_homography(e.data(), s.n, o.threshold);
        if (lo == LocalOpt::on && clean) {
          gated_kept += info.status == RefineStatus::refined;
          EXPECT_EQ(std::memcmp(r.model, plain.model, sizeof m), 0);
          EXPECT_EQ(r.inliers, plain.inliers);
          EXPECT_EQ(r.refine_info.status, RefineStatus::unchanged);
          EXPECT_EQ(r.refine_info.steps, 0);
          EXPECT_EQ(r.refine_info.inliers, plain.inlier_count());
          EXPECT_EQ(r.refine_info.loss.odds, 0);
          EXPECT_EQ(r.refine_info.loss.scale, std::sqrt(o.threshold));
          const double cost = refcostH(s.u.data(), s.n, plain.inliers.data(), r.refine_info.loss, plain.model);
          EXPECT_EQ(test::bits(r.refine_info.cost0), test::bits(cost));
          EXPECT_EQ(test::bits(r.refine_info.cost), test::bits(cost));
        } else {
          (lo == LocalOpt::on ? searched : sampled) += info.status == RefineStatus::refined;
          EXPECT_EQ(r.refine_info.status, info.status);
          for (int i = 0; i < 9; ++i) EXPECT_EQ(test::bits(r.model[i]), test::bits(m[i])) << "model " << i;
          EXPECT_EQ(r.inliers, mask);
          EXPECT_EQ(test::bits(r.refine_info.cost0), test::bits(info.cost0));
          EXPECT_EQ(test::bits(r.refine_info.cost), test::bits(info.cost));
        }
      }
  EXPECT_GE(gated_kept, 2) << "clean runs that kestrelRefine would move";
  EXPECT_GE(searched, 1) << "runs beside near-outliers, refined";
  EXPECT_GE(sampled, 4) << "minimal samples' models, refined";
}

// by_mode: the refinement belongs to the fast mode only; a threshold that
// is not positive and finite found nothing to refine.
TEST(TypedCore, RefinementChoiceByMode) {
  const test::SynthPairs s = test::make_h_scene(200, 0.5, 0.3, 7);
  // The same options object is carried through all the checks, so their order matters: fast mode,
  // once set, stays on to the end.
  EstimateOptions o;
  o.threshold = 4.0;
  o.refine = RefineChoice::by_mode;
  EXPECT_FALSE(estimate_homography(s.u.data(), s.n, o).refined) << "exact mode";
  o.mode = Mode::fast;
  EXPECT_TRUE(estimate_homography(s.u.data(), s.n, o).refined) << "fast mode";
  o.refine = RefineChoice::off;
  EXPECT_FALSE(estimate_homography(s.u.data(), s.n, o).refined) << "fast mode, refinement off";
  o.refine = RefineChoice::on;
  // Refinement is explicitly on at this point, so the zero threshold alone must prevent it.
  o.threshold = 0.0;
  EXPECT_FALSE(estimate_homography(s.u.data(), s.n, o).refined) << "threshold 0";
}

}  // namespace
}  // namespace kestrel
