// The fundamental-matrix driver end to end on seeded synthetic scenes, its
// fixed counts and sample sequence, and both local optimisations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "geometry/Ftools.h"
#include "numeric/console.h"
#include "numeric/utools.h"
#include "robust/exp_ranF.h"
#include "robust/randgen.h"
#include "robust/rtools.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::SynthPairs;

// Runs the fundamental-matrix RANSAC driver, and then its two local optimisations on their own, on
// seeded synthetic scenes and checks models, masks, counters and random draws. run_f seeds the
// generator, calls exp_ransacF and gathers its outputs here: stats[0] counts samples, stats[1]
// counts local optimisations, and stats[2 + k] counts samples whose model had k inliers. The
// helpers errors and score recompute residuals from a model, so the driver's mask and ranking are
// checked against separate calculations. Some tests install an observer that holds a pointer to a
// local or fixture object, and it must be cleared before that object goes away.
struct FRunOut {
  double F[9] = {};
  std::vector<std::uint8_t> inl;
  std::vector<std::int32_t> stats;
  RunStatus status = RunStatus::ok;
};

// The threshold thr is compared with squared errors, so a tolerance of 2 is passed as 4.0. Seeding
// right before the call makes a run repeatable: two calls with the same seed start from the same
// generator state.
FRunOut run_f(const SynthPairs& s, double thr, LocalOpt lo, FLocalOpt v, int max_samples = 100000,
              double conf = 0.95, unsigned seed = 1, int inl_limit = kNoInlierLimit) {
  FRunOut r;
  // The fill value 7 is neither 0 nor 1, so a mask entry the driver failed to write shows up in
  // the checks.
  r.inl.assign(static_cast<std::size_t>(s.n), 7);
  // Two counters plus a histogram with bins for 0 to n inliers make n + 3 entries.
  r.stats.assign(static_cast<std::size_t>(s.n) + 3, 0);
  const RansacSettings o{thr, lo, conf, inl_limit, max_samples};
  srand(seed);
  r.status = exp_ransacF(s.u.data(), s.n, o, v, EstimateOutputs{r.F, r.inl.data(), r.stats.data()});
  return r;
}

std::vector<double> errors(const SynthPairs& s, const double* F) {
  std::vector<double> e(static_cast<std::size_t>(s.n));
  FDs(s.u.data(), F, e.data(), s.n);
  return e;
}

// The index buffer only gives exp_inlidxs room for up to n inlier indices; the score alone is
// returned.
double score(const SynthPairs& s, const double* F, double thr) {
  std::vector<std::int32_t> inl(static_cast<std::size_t>(s.n));
  return exp_inlidxs(errors(s, F).data(), s.n, inl.data(), thr).score;
}

// Median squared Sampson error of the true inliers.
double median_inlier_error(const SynthPairs& s, const double* F) {
  const std::vector<double> e = errors(s, F);
  std::vector<double> in;
  for (int i = 0; i < s.n; ++i)
    if (s.inlier[i]) in.push_back(e[i]);
  // Partial ordering is enough for a median; for an even count this takes the upper of the two
  // middle values. The scene must hold at least one true inlier, or the element read would not
  // exist.
  std::nth_element(in.begin(), in.begin() + in.size() / 2, in.end());
  return in[in.size() / 2];
}

const FLocalOpt kVariants[] = {FLocalOpt::inner_ransac, FLocalOpt::iterated_ls};
const char* name(FLocalOpt v) { return v == FLocalOpt::inner_ransac ? "inner RANSAC" : "iterated LS"; }

TEST(ExpRansacF, RecoversTheEpipolarGeometryThroughNoiseAndOutliers) {
  for (FLocalOpt v : kVariants)
    for (double outliers : {0.3, 0.5, 0.7})
      for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(std::string(name(v)) + " outliers " + std::to_string(outliers) + " seed " +
                     std::to_string(seed));
        const SynthPairs s = test::make_f_scene(400, 0.5, outliers, seed);
        const double thr = 2.0 * 2.0;
        const FRunOut on = run_f(s, thr, LocalOpt::on, v, 100000, 0.99, seed);
        // Same scene, generator seed and settings as the run above, so only the local optimisation
        // differs.
        const FRunOut off = run_f(s, thr, LocalOpt::off, v, 100000, 0.99, seed);
        ASSERT_EQ(on.status, RunStatus::ok);
        int missed = 0, false_pos = 0, true_in = 0;
        for (int i = 0; i < s.n; ++i) {
          true_in += s.inlier[i];
          missed += s.inlier[i] && !on.inl[i];
          false_pos += !s.inlier[i] && on.inl[i];
        }
        // The slack scales with the scene: 280 true inliers allow 280 / 30 + 1 = 10 misses, and
        // 120 outliers allow 120 / 50 + 2 = 4 false positives.
        EXPECT_LE(missed, true_in / 30 + 1);
        EXPECT_LE(false_pos, (s.n - true_in) / 50 + 2);
        // The noise gives the truth a median squared error near 0.5^2 * 0.45.
        EXPECT_LT(median_inlier_error(s, on.F), 2.0 * median_inlier_error(s, s.model));
        EXPECT_GE(score(s, on.F, thr), score(s, off.F, thr));
        EXPECT_EQ(off.stats[1], 0);
        EXPECT_GE(on.stats[1], 1);
        // INL is the mask of the returned model.
        const std::vector<double> e = errors(s, on.F);
        // The comparison is inclusive: an error exactly equal to the threshold counts as an
        // inlier.
        for (int i = 0; i < s.n; ++i) ASSERT_EQ(on.inl[i], e[i] <= thr ? 1 : 0) << i;
      }
}

// Records the seven indices of every sample, and re-solves them on its own.
struct SampleLog {
  std::vector<std::vector<std::int32_t>> samples;
  // Static because the hook takes a plain function and a context pointer; ctx carries the log. The
  // indices are copied in the order they were drawn.
  static void observe(const std::int32_t* drawn, int k, void* ctx) {
    static_cast<SampleLog*>(ctx)->samples.emplace_back(drawn, drawn + k);
  }
};

class ExpRansacFSequence : public ::testing::Test {
 protected:
  SampleLog log;
  void SetUp() override { set_sample_observer(&SampleLog::observe, &log); }
  // Removes the hook before the fixture's log is destroyed, so later tests cannot write into it.
  void TearDown() override { set_sample_observer(nullptr, nullptr); }
  std::vector<std::vector<std::int32_t>> run(const SynthPairs& s, LocalOpt lo, FLocalOpt v, int max_samples,
                                             unsigned seed, FRunOut* out = nullptr) {
    // Without this, the samples of earlier runs in the same test would be returned too.
    log.samples.clear();
    FRunOut r = run_f(s, 4.0, lo, v, max_samples, 0.99, seed);
    if (out) *out = r;
    return log.samples;
  }
};

// Inner RANSAC takes its own draws from the generator, so equal samples show that those draws do
// not shift the main sequence.
TEST_F(ExpRansacFSequence, BothPluginsWithLoOnOrOffDrawTheSameSamples) {
  const SynthPairs s = test::make_f_scene(300, 0.5, 0.6, 3);
  const auto a = run(s, LocalOpt::on, FLocalOpt::inner_ransac, 400, 11);
  for (auto [lo, v] : {std::pair{LocalOpt::on, FLocalOpt::iterated_ls},
                       std::pair{LocalOpt::off, FLocalOpt::inner_ransac},
                       std::pair{LocalOpt::off, FLocalOpt::iterated_ls}}) {
    const auto b = run(s, lo, v, 400, 11);
    // Runs may stop after different numbers of samples, so only the common prefix is compared; the
    // check below keeps that prefix from being too short to mean anything.
    const std::size_t m = std::min(a.size(), b.size());
    ASSERT_GT(m, 50u);
    for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(a[i], b[i]) << "sample " << i;
  }
  const auto other_seed = run(s, LocalOpt::on, FLocalOpt::inner_ransac, 400, 12);
  EXPECT_NE(a[0], other_seed[0]);
}

TEST_F(ExpRansacFSequence, HistogramCountsTheSamplesWithATwoDimensionalNullSpace) {
  // Duplicated pairs make some samples rank-deficient, so both kinds occur.
  SynthPairs s = test::make_f_scene(40, 0.5, 0.5, 4);
  // Pairs 0 to 11 overwrite pairs 12 to 23. A sample holding both copies has two equal rows, so
  // its rank is at most 6 and its null space has at least three dimensions instead of two.
  for (int i = 0; i < 12; ++i)
    std::copy_n(&s.u[6 * static_cast<std::size_t>(i)], 6, &s.u[6 * static_cast<std::size_t>(i + 12)]);
  FRunOut r;
  const auto samples = run(s, LocalOpt::on, FLocalOpt::inner_ransac, 3000, 5, &r);
  std::vector<std::int32_t> all(static_cast<std::size_t>(s.n));
  std::iota(all.begin(), all.end(), 0);
  std::vector<double> design(9 * static_cast<std::size_t>(s.n));
  // The design matrix is stored by columns: the entry of pair i in column j sits at i + j * n,
  // which the indexing below follows.
  lin_fm(s.u.data(), design.data(), all.data(), s.n);
  int two_dim = 0;
  for (const auto& smp : samples) {
    double A[81] = {}, basis[81];
    std::int32_t wl[18];
    // Fills seven rows, taking the sample's indices from last to first; the two remaining rows
    // stay zero, so a sample of full rank 7 leaves a null space of dimension 2.
    for (int r7 = 0; r7 < 7; ++r7)
      for (int j = 0; j < 9; ++j) A[9 * r7 + j] = design[smp[6 - r7] + static_cast<std::size_t>(j) * s.n];
    two_dim += nullspace(A, basis, 9, wl) == 2;
  }
  // Sums the bins for 0 to n inliers. Each sample with a two-dimensional null space must add
  // exactly one entry, while rank-deficient ones count in stats[0] but not here.
  long hist = 0;
  for (int k = 2; k < s.n + 3; ++k) hist += r.stats[k];
  EXPECT_EQ(r.stats[0], static_cast<int>(samples.size()));
  EXPECT_EQ(hist, two_dim);
  EXPECT_LT(two_dim, r.stats[0]) << "the duplicates should make some samples rank-deficient";
}

TEST(ExpRansacF, ACleanSetStopsAfterOneSampleWithOneFinalLocalOptimisation) {
  const SynthPairs s = test::make_f_scene(120, 0.0, 0.0, 6);
  for (FLocalOpt v : kVariants)
    for (LocalOpt lo : {LocalOpt::on, LocalOpt::off}) {
      // The scene has neither noise nor outliers, so a threshold as small as 1e-6 still accepts
      // every pair.
      const FRunOut r = run_f(s, 1e-6, lo, v);
      SCOPED_TRACE(std::string(name(v)) + (lo == LocalOpt::on ? " LO on" : " LO off"));
      EXPECT_EQ(r.stats[0], 1);
      EXPECT_EQ(r.stats[1], lo == LocalOpt::on ? 1 : 0);
      EXPECT_EQ(std::accumulate(r.inl.begin(), r.inl.end(), 0), s.n);
      // With 120 pairs this is stats[122], the last bin.
      EXPECT_EQ(r.stats[2 + s.n], 1) << "one sample, all pairs inliers";
    }
}

TEST(ExpRansacF, NoSampleTakesOneValueFromTheGenerator) {
  const SynthPairs s = test::make_f_scene(30, 0.5, 0.2, 7);
  for (int max_samples : {0, -3}) {
    // Records the second value after this seed. If the driver takes exactly one value, the next
    // call to random() after it must return the same number.
    srand(31);
    random();
    const long second = random();
    FRunOut r;
    // Starts the mask at a nonzero value, so the zeros expected below must have been written by
    // the driver.
    r.inl.assign(30, 5);
    r.stats.assign(33, 0);
    srand(31);
    RansacSettings o;  // LO on, confidence 0.95, no inlier limit
    o.threshold = 4.0;
    o.max_samples = max_samples;
    exp_ransacF(s.u.data(), s.n, o, FLocalOpt::inner_ransac, EstimateOutputs{r.F, r.inl.data(), r.stats.data()});
    EXPECT_EQ(random(), second);
    for (auto v : r.stats) EXPECT_EQ(v, 0);
    for (double f : r.F) EXPECT_EQ(f, 0.0);
    for (auto b : r.inl) EXPECT_EQ(b, 0);
  }
}

TEST(ExpRansacF, NonFiniteCoordinatesOrThresholdsMeanNoModelWins) {
  const SynthPairs clean = test::make_f_scene(100, 0.5, 0.3, 8);
  SynthPairs with_nan = clean;
  // Spoils one value of pair 3, the fifth of its six; a single bad pair is enough to keep any
  // model from winning.
  with_nan.u[6 * 3 + 4] = NAN;
  struct Case {
    const SynthPairs* pairs;
    double thr;
  };
  const Case cases[] = {{&with_nan, 4.0}, {&clean, 0.0}, {&clean, -2.0}, {&clean, std::nan("")}};
  for (const Case& c : cases) {
    const FRunOut r = run_f(*c.pairs, c.thr, LocalOpt::on, FLocalOpt::iterated_ls, 300);
    // No model ever becomes the best, so nothing shortens the run and it reaches the cap of 300
    // samples, without one local optimisation.
    EXPECT_EQ(r.stats[0], 300);
    EXPECT_EQ(r.stats[1], 0);
    for (double f : r.F) EXPECT_EQ(f, 0.0);
    for (auto b : r.inl) EXPECT_EQ(b, 0);
  }
}

// Every local optimisation of kestrelFiter must start from the best sample
// model: the errors it is handed score exactly the best sample's score.
struct LoStarts {
  int runs = 0, parked = 0, mismatched = 0;
  static void observe(const double* e, int N, double best_sample_score, double t, bool parked,
                      void* ctx) {
    auto* self = static_cast<LoStarts*>(ctx);
    std::vector<std::int32_t> inl(static_cast<std::size_t>(N));
    ++self->runs;
    self->parked += parked;
    // Compares doubles exactly on purpose: rescoring the very same errors at the same threshold
    // must reproduce the score bit for bit.
    if (exp_inlidxs(e, N, inl.data(), t).score != best_sample_score) ++self->mismatched;
  }
};

TEST(ExpRansacF, LocalOptimisationAlwaysStartsFromTheBestSampleModel) {
  LoStarts starts;
  set_lo_start_observer(&LoStarts::observe, &starts);
  for (FLocalOpt v : kVariants)
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      // Strong noise and 60 percent outliers, with a tight threshold and high confidence below,
      // give the best model many chances to change during a run.
      const SynthPairs s = test::make_f_scene(150, 1.5, 0.6, 100 + seed);
      run_f(s, 2.0, LocalOpt::on, v, 600, 0.9999, seed);
    }
  set_lo_start_observer(nullptr, nullptr);
  // Two variants times 40 seeds make 80 runs, so this asks for more than one local optimisation
  // per run on average.
  EXPECT_GT(starts.runs, 80);
  EXPECT_EQ(starts.mismatched, 0);
  EXPECT_GT(starts.parked, 0) << "the best sample's errors never sat in the refit's buffer";
}

// ------------------------------------------------ the local optimisations

class FLocalOptimisation : public ::testing::Test {
 protected:
  SynthPairs s = test::make_f_scene(300, 0.5, 0.3, 9);
  int N = s.n;
  std::vector<double> bufs = std::vector<double>(4 * static_cast<std::size_t>(N));
  std::vector<double> work = std::vector<double>(18 * static_cast<std::size_t>(N));
  std::vector<std::int32_t> inl = std::vector<std::int32_t>(static_cast<std::size_t>(N));
  ErrTable errs{};
  // Gives slots 0 to 3 a buffer of N errors each and lets slot 4 share slot 3's. Tests call it
  // again to undo slot exchanges or after changing N.
  void SetUp() override {
    for (int k = 0; k < 4; ++k) errs[k] = bufs.data() + static_cast<std::size_t>(k) * N;
    errs[4] = errs[3];
  }
  // The optimisations may exchange slot pointers, but two of the first three slots must never end
  // up on one buffer, or writing one set of errors would destroy another.
  bool distinct012() const { return errs[0] != errs[1] && errs[0] != errs[2] && errs[1] != errs[2]; }
  // Counts draws by replaying the generator from state a until its whole state equals b, then puts
  // the caller's state back. If b is not reached, the result is the cap of 100000.
  long draws_between(const RandState& a, const RandState& b) {
    RandState t = get_rand_state();
    set_rand_state(a);
    long n = 0;
    while (n < 100000) {
      const RandState now = get_rand_state();
      if (std::equal(now.r, now.r + 31, b.r) && now.f == b.f && now.b == b.b) break;
      random();
      ++n;
    }
    set_rand_state(t);
    return n;
  }
};

TEST_F(FLocalOptimisation, InnerRansacSubsetSizesAndTheFifteenInlierFloor) {
  struct Case {
    int n, k;  // inliers handed over, and the subset size they give
  };
  // Fifteen inliers or fewer give no subsets; above that the size is half the count, capped at 14:
  // 16 gives 8, 29 gives 14, and 200 gives 14 as well.
  const Case cases[] = {{15, 0}, {16, 8}, {29, 14}, {200, 14}};
  for (const Case& c : cases) {
    // The previous case may have exchanged slots, so the table is rebuilt first.
    SetUp();
    std::iota(inl.begin(), inl.end(), 0);
    FDs(s.u.data(), s.model, errs[0], N);
    double* before[5];
    std::copy(errs, errs + 5, before);
    double model[9] = {};
    srand(3);
    const RandState a = get_rand_state();
    // A best score of 1e300 cannot be beaten, so this call shows what is handed back when every
    // repetition loses.
    const ScoreRec r = exp_inFrani(s.u.data(), N, inl.data(), c.n, ScoreRec{1, 1e300}, errs, 4.0,
                                   work.data(), model, 10, 1000000000);
    const RandState b = get_rand_state();
    SCOPED_TRACE("n = " + std::to_string(c.n));
    if (c.k == 0) {
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.score, 0.0);
      EXPECT_TRUE(std::equal(errs, errs + 5, before)) << "no slot exchanged";
    } else {
      EXPECT_EQ(r.count, 1) << "nothing beats a best score of 1e300";
      EXPECT_EQ(r.score, 1e300);
      EXPECT_EQ(errs[0], before[0]) << "slot 0 again holds the errors handed over";
    }
    // Ten repetitions draw k values each: 16 inliers cost 80 draws, and 15 cost none.
    EXPECT_EQ(draws_between(a, b), 10L * c.k);
    EXPECT_TRUE(distinct012());
  }
}

TEST_F(FLocalOptimisation, InnerRansacBeatsAWeakBestAndHandsBackItsErrors) {
  // A rough start: the fit to the first nine true (noisy) inliers.
  std::vector<std::int32_t> nine;
  for (int i = 0; i < N && nine.size() < 9; ++i)
    if (s.inlier[i]) nine.push_back(i);
  double rough[9];
  u2f(s.u.data(), nine.data(), 9, rough, nullptr);
  FDs(s.u.data(), rough, errs[0], N);
  const ScoreRec start = exp_inlidxs(errs[0], N, inl.data(), 4.0);
  // With 15 inliers or fewer the inner RANSAC would return at once and the test would prove
  // nothing.
  ASSERT_GT(start.count, 15);
  double model[9] = {};
  const ScoreRec r = exp_inFrani(s.u.data(), N, inl.data(), start.count, start, errs, 4.0,
                                 work.data(), model, 10, 1000000000);
  EXPECT_GT(r.score, start.score);
  std::vector<double> e(static_cast<std::size_t>(N));
  FDs(s.u.data(), model, e.data(), N);
  // Slot 0 must hold the errors of the returned model exactly, not those of a later, losing trial.
  EXPECT_EQ(e, std::vector<double>(errs[0], errs[0] + N));
  std::vector<std::int32_t> tmp(static_cast<std::size_t>(N));
  EXPECT_EQ(exp_inlidxs(e.data(), N, tmp.data(), 4.0).score, r.score);
  EXPECT_TRUE(distinct012());
}

TEST_F(FLocalOptimisation, IteratedLeastSquaresKeepsTheStartWhenNothingBeatsIt) {
  // Exact pairs: every fit scores N, the same as the start, and loses.
  const SynthPairs exact = test::make_f_scene(100, 0.0, 0.0, 10);
  // N must change before SetUp, because the slots are spaced N apart; the buffers made for 300
  // pairs have room for 100.
  N = exact.n;
  SetUp();
  FDs(exact.u.data(), exact.model, errs[3], N);
  errs[4] = errs[3];
  // Squared errors cannot be negative, so any write to slot 0 would be visible. The nines in the
  // model serve the same purpose.
  std::fill(errs[0], errs[0] + N, -1.0);
  double model[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  double* slot0 = errs[0];
  // Only a strictly better score replaces the start, so on a tie the start's record comes back
  // while the model and slot 0 stay untouched.
  const ScoreRec r = exp_iterF(exact.u.data(), N, inl.data(), 10, model, 1.0, 32.0, errs, work.data(), 1000000000);
  EXPECT_EQ(r.count, N);
  EXPECT_EQ(r.score, static_cast<double>(N));
  for (double m : model) EXPECT_EQ(m, 9.0);
  EXPECT_EQ(errs[0], slot0);
  for (int i = 0; i < N; ++i) EXPECT_EQ(errs[0][i], -1.0);
}

TEST_F(FLocalOptimisation, IteratedLeastSquaresThinsOnlyAboveTheLimit) {
  FDs(s.u.data(), s.model, errs[3], N);
  errs[4] = errs[3];
  struct Case {
    int limit;
    bool draws;
  };
  // Thinning picks a random subset, so draws reveal it. Limits of 5 and 100 lie below the inlier
  // count of this scene, while the other two exceed all 300 pairs and must leave the generator
  // alone.
  const Case cases[] = {{1000000000, false}, {5, true}, {100, true}, {100000, false}};
  for (const Case& c : cases) {
    double model[9];
    srand(8);
    const RandState a = get_rand_state();
    exp_iterF(s.u.data(), N, inl.data(), 4, model, 4.0, 8.0, errs, work.data(), c.limit);
    EXPECT_EQ(draws_between(a, get_rand_state()) > 0, c.draws) << "INL_LIMIT " << c.limit;
  }
}

}  // namespace
}  // namespace kestrel
