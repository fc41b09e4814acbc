// The entry points over the in-process host: usage, errors, defaults, the
// output slots, and the mapping of every argument.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gateway/sim_host.h"
#include "numeric/workbuf.h"
#include "robust/randgen.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using Class = HostArray::Class;

// The usage test compares this with the console as a whole, so every space and line break counts.
const char* const kUsageH =
    "Usage:\n\n"
    "  [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO)\n"
    "  [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO[, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED])\n\n"
    "Robustly estimates homography from a set of TC_PAIRS in homogenous\n"
    "coordinates. Inliers to the homography are established by comparing\n"
    "their distance from the model against THRESHOLD. Optionally a Local\n"
    "Optimisation is employed (LO > 0) or not (LO == 0). Maximum\n"
    "number of samples in the RANSAC iteration is limited to MAX_SAMPLES\n"
    "(default = 100000). Number of inliers for the computation of least squares\n"
    "is limited to INL_LIMIT (set to 0 to turn this limit off).\n";

// The blank before the line break after "limited to" belongs to the expected text, and removing it
// makes the comparison fail.
const char* const kUsageF =
    "Usage:\n\n"
    "  [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO)\n"
    "  [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO[, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED])\n\n"
    "Robustly estimates fundamental matrix from a set of TC_PAIRS in\n"
    "homogenous coordinates. Inliers to the epipolar geometry are established\n"
    "by comparing their distance from the model against THRESHOLD. Optionally\n"
    "a Local Optimisation is employed (LO > 0) or not (LO == 0).\n"
    "Maximum number of samples in the RANSAC iteration is limited to \n"
    "MAX_SAMPLES (default = 100000). Number of inliers for the computation of least squares\n"
    "is limited to INL_LIMIT (set to 0 to turn this limit off).\n";

// These four messages are compared in full, including the two line breaks at the end.
const char* const kErrPairs =
    "DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).\n\n";
const char* const kErrThreshold = "DOUBLE scalar expected as second parameter (threshold).\n\n";
const char* const kErrLo = "INT32 scalar expected as third parameter (LO on/off).\n\n";
const char* const kErrConf =
    "DOUBLE scalar expected as fourth parameter (confidence) and should be less then or equal to 1.\n\n";

// The four plug-ins take the same arguments in the same order, which lets most tests loop over
// them with one call helper.
const Plugin kAll[] = {Plugin::H, Plugin::Hiter, Plugin::F, Plugin::Fiter};

// This picks the kind of scene and the usage text, and separates the two places where the plug-ins
// differ: how LO = -1 is counted and how few pairs are enough.
bool is_h(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }

// Noise-free pairs of a random plane (H plug-ins) or a random non-planar
// scene (F plug-ins) with a share of outliers.
ArrayPtr pairs_for(Plugin p, int n, double outliers, unsigned seed) {
  const test::SynthPairs s = is_h(p) ? test::make_h_scene(n, 0.0, outliers, seed)
                                     : test::make_f_scene(n, 0.0, outliers, seed);
  return make_double(6, static_cast<std::size_t>(n), s.u.data());
}

// A test first calls use() to build the pairs and then run(), which reads them from the fixture.
// Calling run() without use() would pass a null first argument. The pairs stay the same until the
// next use(), so two runs in a row see identical input.
class Entry : public ::testing::Test {
 protected:
  SimHost host;
  ArrayPtr pairs;

  // The allocation countdown lives outside the fixture, so it is switched off here in case an
  // earlier test ended while it was armed.
  void SetUp() override { fail_allocation_after(-1); }
  void use(Plugin p, int n = 200, double outliers = 0.4, unsigned seed = 7) {
    pairs = pairs_for(p, n, outliers, seed);
  }

  // Calls with TC_PAIRS `pairs`, the given threshold and LO, then the
  // optional scalars.
  CallResult run(Plugin p, double thr, int lo, const std::vector<double>& opt = {}, int nlhs = 3) {
    // keep owns the scalars while the host sees only raw pointers to them, so it has to live until
    // the call returns.
    std::vector<ArrayPtr> keep;
    keep.push_back(make_scalar(thr));
    // LO must be an int32 scalar, as the entry points refuse a double here.
    keep.push_back(make_int32(lo));
    // The options are positional: CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED. A shorter list leaves
    // the later ones out, so {0.95, 0, 500} is a call without a seed.
    for (double x : opt) keep.push_back(make_scalar(x));
    std::vector<const HostArray*> in{pairs.get()};
    for (auto& a : keep) in.push_back(a.get());
    return host.call(p, nlhs, in);
  }
};

// The asserts leave this helper before the outputs of a failed call are dereferenced, but the
// calling test goes on. Both calls need three output slots. The model is compared by value with no
// tolerance, so a NaN in it would count as a difference.
void expect_same_outputs(const CallResult& a, const CallResult& b) {
  ASSERT_FALSE(a.errored);
  ASSERT_FALSE(b.errored);
  EXPECT_EQ(a.out[0]->d, b.out[0]->d);
  EXPECT_EQ(a.out[1]->b, b.out[1]->b);
  EXPECT_EQ(a.out[2]->i, b.out[2]->i);
}

TEST_F(Entry, FewerThanThreeInputsPrintUsageAndCreateNothing) {
  use(Plugin::H);
  for (Plugin p : kAll)
    for (std::size_t nin = 0; nin < 3; ++nin) {
      ArrayPtr thr = make_scalar(1);
      std::vector<const HostArray*> in{pairs.get(), thr.get()};
      // Cutting the list to nin entries gives no input, the pairs alone, and the pairs with a
      // threshold.
      in.resize(nin);
      const CallResult r = host.call(p, 3, in);
      SCOPED_TRACE(std::string(plugin_name(p)) + " with " + std::to_string(nin) + " inputs");
      EXPECT_FALSE(r.errored);
      EXPECT_EQ(r.console, is_h(p) ? kUsageH : kUsageF);
      for (const auto& o : r.out) EXPECT_EQ(o, nullptr);
      EXPECT_EQ(r.leaked, 0);
    }
}

TEST_F(Entry, BadArgumentsEndTheCallWithTheirMessage) {
  struct Case {
    const char* what;
    ArrayPtr a0, a1, a2, a3;
    const char* msg;
    const char* id;
  };
  use(Plugin::H);
  std::vector<Case> cases;
  // Each case owns its arguments, so a new copy of the pairs is built for each one.
  auto ok_pairs = [&] { return make_double(6, pairs->n, pairs->d.data()); };
  // Only the class tag is changed. The shape stays 6x200, so the class alone can be the reason for
  // the refusal.
  auto single_pairs = [&] { auto a = ok_pairs(); a->cls = Class::Single; return a; };
  cases.push_back({"single TC_PAIRS", single_pairs(), make_scalar(1), make_int32(1), nullptr, kErrPairs, "kestrel:invalidPairs"});
  cases.push_back({"5-row TC_PAIRS", make_double(5, 10), make_scalar(1), make_int32(1), nullptr, kErrPairs, "kestrel:invalidPairs"});
  cases.push_back({"int32 TC_PAIRS", make_array(Class::Int32, 6, 10), make_scalar(1), make_int32(1), nullptr, kErrPairs, "kestrel:invalidPairs"});
  cases.push_back({"int32 THRESHOLD", ok_pairs(), make_int32(1), make_int32(1), nullptr, kErrThreshold, "kestrel:invalidThreshold"});
  cases.push_back({"1x2 THRESHOLD", ok_pairs(), make_double(1, 2), make_int32(1), nullptr, kErrThreshold, "kestrel:invalidThreshold"});
  cases.push_back({"empty THRESHOLD", ok_pairs(), make_double(0, 0), make_int32(1), nullptr, kErrThreshold, "kestrel:invalidThreshold"});
  cases.push_back({"double LO", ok_pairs(), make_scalar(1), make_scalar(1), nullptr, kErrLo, "kestrel:invalidLO"});
  cases.push_back({"1x2 int32 LO", ok_pairs(), make_scalar(1), make_array(Class::Int32, 1, 2, 1), nullptr, kErrLo, "kestrel:invalidLO"});
  cases.push_back({"logical LO", ok_pairs(), make_scalar(1), make_array(Class::Logical, 1, 1, 1), nullptr, kErrLo, "kestrel:invalidLO"});
  // This lies just above the limit of 1. The test after this one covers the value 1 itself.
  cases.push_back({"CONF 1.0000001", ok_pairs(), make_scalar(1), make_int32(1), make_scalar(1.0000001), kErrConf, "kestrel:invalidConfidence"});
  cases.push_back({"CONF +Inf", ok_pairs(), make_scalar(1), make_int32(1), make_scalar(INFINITY), kErrConf, "kestrel:invalidConfidence"});
  for (Plugin p : kAll)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(plugin_name(p)) + ": " + c.what);
      ArrayPtr seed = make_scalar(99);
      std::vector<const HostArray*> in{c.a0.get(), c.a1.get(), c.a2.get()};
      ArrayPtr conf = make_scalar(0.95), lim = make_scalar(0), ms = make_scalar(10);
      // Apart from the argument named in the case, the inputs are valid, so the expected message
      // can only come from that one.
      in.push_back(c.a3 ? c.a3.get() : conf.get());
      in.push_back(lim.get());
      in.push_back(ms.get());
      in.push_back(seed.get());
      // The first value after srand(4242) is noted and the generator is rewound. After the failed
      // call the next value must be the same one. Had the call applied its seed of 99 before
      // checking the arguments, another value would come out.
      srand(4242);
      const long before = random();
      srand(4242);
      const CallResult r = host.call(p, 3, in);
      EXPECT_TRUE(r.errored);
      EXPECT_EQ(r.error, c.msg);
      EXPECT_EQ(r.error_id, c.id);
      for (const auto& o : r.out) EXPECT_EQ(o, nullptr);
      EXPECT_EQ(r.leaked, 0);
      EXPECT_EQ(random(), before) << "the generator was seeded before the error exit";
    }
}

TEST_F(Entry, ConfOfExactlyOneIsAccepted) {
  for (Plugin p : kAll) {
    use(p);
    EXPECT_FALSE(run(p, 4, 1, {1.0, 0, 50, 1}).errored) << plugin_name(p);
  }
}

TEST_F(Entry, OnlyTheSlotsTheHostGivesAreWritten) {
  for (Plugin p : kAll)
    for (int nlhs : {0, 1, 2, 3}) {
      use(p);
      SCOPED_TRACE(std::string(plugin_name(p)) + " nlhs=" + std::to_string(nlhs));
      const CallResult r = run(p, 4, 1, {0.95, 0, 30, 3}, nlhs);
      ASSERT_FALSE(r.errored);
      EXPECT_FALSE(r.wrote_past_slots);
      EXPECT_EQ(r.leaked, 0);
      // The host provides one slot even when the caller asks for none, and the plug-in has to fill
      // it.
      ASSERT_EQ(r.out.size(), static_cast<std::size_t>(nlhs > 1 ? nlhs : 1));
      for (const auto& o : r.out) EXPECT_NE(o, nullptr);
    }
}

TEST_F(Entry, OutputsHaveTheirClassesAndSizes) {
  for (Plugin p : kAll) {
    use(p);
    const CallResult r = run(p, 4, 1, {0.95, 0, 30, 3});
    ASSERT_FALSE(r.errored);
    const std::size_t n = pairs->n;
    EXPECT_EQ(r.out[0]->cls, Class::Double);
    EXPECT_EQ(r.out[0]->m, 3u);
    EXPECT_EQ(r.out[0]->n, 3u);
    EXPECT_EQ(r.out[1]->cls, Class::Logical);
    EXPECT_EQ(r.out[1]->m, 1u);
    EXPECT_EQ(r.out[1]->n, n);
    EXPECT_EQ(r.out[2]->cls, Class::Int32);
    EXPECT_EQ(r.out[2]->m, 1u);
    // STATS has three leading values followed by one for each pair, so 200 pairs give 203 entries.
    EXPECT_EQ(r.out[2]->n, n + 3);
  }
}

// THRESHOLD 0 makes every score 0: no model becomes the best, the limit is
// never lowered, and STATS[0] shows the MAX_SAMPLES the driver got.
TEST_F(Entry, MaxSamplesIsTruncatedDefaultedAndSaturated) {
  struct Case {
    std::vector<double> opt;  // CONF, INL_LIMIT, MAX_SAMPLES
    int samples;
  };
  // Fractions are cut toward zero: 2.9 gives 2 and 777.99 gives 777. Negative values and NaN end
  // as 0 samples. The case with CONF alone leaves MAX_SAMPLES out and shows the default of 100000.
  const Case cases[] = {{{0.95, 0, 2.9}, 2},   {{0.95, 0, -2.9}, 0}, {{0.95, 0, 0}, 0},
                        {{0.95, 0, NAN}, 0},   {{0.95, 0, -1e12}, 0}, {{0.95, 0, 1}, 1},
                        {{0.95}, 100000},      {{0.95, 0, 777.99}, 777}};
  for (Plugin p : kAll)
    for (const Case& c : cases) {
      // Twelve clean pairs are enough for a model in every plug-in, so the zero outputs below come
      // from the threshold and not from a lack of data.
      use(p, 12, 0.0, 3);
      const CallResult r = run(p, 0.0, 0, c.opt);
      ASSERT_FALSE(r.errored);
      EXPECT_EQ(r.out[2]->i[0], c.samples) << plugin_name(p) << " MAX_SAMPLES " << (c.opt.size() > 2 ? c.opt[2] : -1);
      for (double h : r.out[0]->d) EXPECT_EQ(h, 0.0);
      for (auto b : r.out[1]->b) EXPECT_EQ(b, 0);
    }
}

TEST_F(Entry, HugeMaxSamplesSaturatesAndTheStoppingRuleStillEnds) {
  for (Plugin p : kAll) {
    // Without noise or outliers an early sample already fits all 40 pairs, so the stopping rule
    // can end the run far below the huge limit.
    use(p, 40, 0.0, 5);
    const CallResult r = run(p, 1e-6, 1, {0.95, 0, 1e12, 1});
    ASSERT_FALSE(r.errored);
    EXPECT_GE(r.out[2]->i[0], 1);
    EXPECT_LT(r.out[2]->i[0], 1000) << plugin_name(p);
  }
}

// INL_LIMIT only shows through the draws of the local optimisation, so each
// value is compared with the value it must be read as, under one seed.
TEST_F(Entry, InlierLimitReadsAsItsDocumentedValue) {
  struct Case {
    double given, read_as;
  };
  // The value 1e9 stands for no limit, as 300 pairs can never reach it. Zero, negative, infinite
  // and NaN inputs must act the same, and so must 0.5, which is cut to 0. 3.7 is read as 3 and
  // 25.2 as 25.
  const Case cases[] = {{0, 1e9}, {-3, 1e9}, {0.5, 1e9}, {INFINITY, 1e9}, {-INFINITY, 1e9},
                        {NAN, 1e9}, {1e12, 1e9}, {3.7, 3}, {25.2, 25}};
 for (Plugin p : kAll)
    for (const Case& c : cases) {
      use(p, 300, 0.3, 11);
      SCOPED_TRACE(std::string(plugin_name(p)) + " INL_LIMIT " + std::to_string(c.given));
      const CallResult a = run(p, 4, 1, {0.95, c.given, 300, 17});
      // The generator state is kept as well as the outputs, because two runs can reach the same
      // model with a different number of draws.
      const RandState after_a = get_rand_state();
      const CallResult b = run(p, 4, 1, {0.95, c.read_as, 300, 17});
      const RandState after_b = get_rand_state();
      expect_same_outputs(a, b);
      EXPECT_EQ(std::vector<std::int32_t>(after_a.r, after_a.r + 31),
                std::vector<std::int32_t>(after_b.r, after_b.r + 31));
    }
  // The limit is real: thinning the refits draws from the generator.
  use(Plugin::H, 300, 0.3, 11);
  // Both runs start from seed 17 and differ only in the limit, 3 against none. The states can then
  // differ only through the extra draws, which shows that the comparisons above are able to fail.
  run(Plugin::H, 4, 1, {0.95, 3, 300, 17});
  const RandState thin = get_rand_state();
  run(Plugin::H, 4, 1, {0.95, 0, 300, 17});
  const RandState full = get_rand_state();
  EXPECT_NE(std::vector<std::int32_t>(thin.r, thin.r + 31), std::vector<std::int32_t>(full.r, full.r + 31));
}

TEST_F(Entry, TheSameSeedGivesTheSameOutputsAndUnseededCallsContinueTheSequence) {
  for (Plugin p : kAll) {
    use(p);
    SCOPED_TRACE(plugin_name(p));
    const CallResult a = run(p, 4, 1, {0.95, 0, 500, 123});
    // Without a seed this call starts where the call before left the generator. Running the seeded
    // call again puts the generator back at that point, so next_again has to repeat this result.
    // The order of the four calls matters.
    const CallResult next = run(p, 4, 1, {0.95, 0, 500});
    const CallResult b = run(p, 4, 1, {0.95, 0, 500, 123});
    const CallResult next_again = run(p, 4, 1, {0.95, 0, 500});
    expect_same_outputs(a, b);
    expect_same_outputs(next, next_again);
    // Seeds beyond 32 bits saturate; NaN counts as 0.
    expect_same_outputs(run(p, 4, 1, {0.95, 0, 500, 1e15}), run(p, 4, 1, {0.95, 0, 500, 2147483647}));
    expect_same_outputs(run(p, 4, 1, {0.95, 0, 500, NAN}), run(p, 4, 1, {0.95, 0, 500, 0}));
    // A fractional seed is cut to its whole part, so 123.9 is the seed 123.
    expect_same_outputs(run(p, 4, 1, {0.95, 0, 500, 123.9}), a);
  }
}

TEST_F(Entry, LoIsMappedPerPlugin) {
  for (Plugin p : kAll) {
    use(p);
    SCOPED_TRACE(plugin_name(p));
    // Any positive LO only switches the optimisation on, so 7 and 1 must give the same answer.
    expect_same_outputs(run(p, 4, 7, {0.95, 0, 400, 5}), run(p, 4, 1, {0.95, 0, 400, 5}));
    const CallResult off = run(p, 4, 0, {0.95, 0, 400, 5});
    // For the H plug-ins, LO = -1 gives the model, inliers and sample count of LO = 0 but still
    // counts in STATS[1] how often the optimisation would have started. STATS therefore differs,
    // which is why the fields are compared one by one and the full comparison is left to the F
    // plug-ins.
    const CallResult neg = run(p, 4, -1, {0.95, 0, 400, 5});
    EXPECT_EQ(off.out[2]->i[1], 0);
    EXPECT_EQ(off.out[0]->d, neg.out[0]->d);
    EXPECT_EQ(off.out[1]->b, neg.out[1]->b);
    EXPECT_EQ(off.out[2]->i[0], neg.out[2]->i[0]);
    if (is_h(p))
      EXPECT_GE(neg.out[2]->i[1], 1);  // counted firings, nothing run
    else
      expect_same_outputs(off, neg);
    EXPECT_GE(run(p, 4, 1, {0.95, 0, 400, 5}).out[2]->i[1], 1);
  }
}

// CONF only feeds the stopping rule: NaN never lowers the sample limit, and
// a confidence of 0 or below ends the run at the first sample that improves
// the best model.
TEST_F(Entry, ConfidenceOutsideZeroToOneEndsTheRunInOrder) {
  for (Plugin p : kAll) {
    use(p, 200, 0.5, 13);
    SCOPED_TRACE(plugin_name(p));
    // With a NaN confidence the limit stays where it was, so all 200 samples are drawn.
    EXPECT_EQ(run(p, 4, 0, {NAN, 0, 200, 1}).out[2]->i[0], 200);
    // The same seed at the usual confidence gives the upper bound for the runs below.
    const int usual = run(p, 4, 0, {0.95, 0, 200, 1}).out[2]->i[0];
    for (double conf : {0.0, -0.5, -HUGE_VAL}) {
      const CallResult r = run(p, 4, 0, {conf, 0, 200, 1});
      ASSERT_FALSE(r.errored);
      EXPECT_LE(r.out[2]->i[0], usual) << "CONF " << conf;
      // Half of the pairs are outliers, so the first samples may bring no improvement. The bound
      // of 20 leaves room for a few of those.
      EXPECT_LT(r.out[2]->i[0], 20) << "CONF " << conf;
      EXPECT_NE(r.out[0]->d, std::vector<double>(9, 0.0)) << "a model was found first";
    }
  }
}

TEST_F(Entry, TooFewPairsGiveZeroOutputs) {
  for (Plugin p : kAll)
    for (std::size_t n : {0u, 1u, 3u, 6u}) {
      // Four pairs are enough for a homography, so six pairs count as too few only for the F
      // plug-ins, which need seven.
      if (is_h(p) && n >= 4) continue;
      use(p, static_cast<int>(n), 0.0, 1);
      const CallResult r = run(p, 4, 1, {0.95, 0, 100, 1});
      SCOPED_TRACE(std::string(plugin_name(p)) + " N=" + std::to_string(n));
      ASSERT_FALSE(r.errored);
      // The sizes still follow the input: no pairs give a 1x0 mask and a STATS row of three zeros.
      EXPECT_EQ(r.out[1]->n, n);
      EXPECT_EQ(r.out[2]->n, n + 3);
      for (double h : r.out[0]->d) EXPECT_EQ(h, 0.0);
      for (auto s : r.out[2]->i) EXPECT_EQ(s, 0);
    }
}

TEST_F(Entry, AllocationFailureIsAnErrorExitThatLeaksNothing) {
  for (Plugin p : kAll)
    for (long k = 0; k < 8; ++k) {
      use(p);
      SCOPED_TRACE(std::string(plugin_name(p)) + " failing allocation " + std::to_string(k));
      fail_allocation_after(k);
      const CallResult r = run(p, 4, 1, {0.95, 0, 60, 9});
      // The countdown is switched off straight after the call, before anything else in the test
      // can allocate and fail.
      fail_allocation_after(-1);
      EXPECT_EQ(r.leaked, 0);
      // A call may need fewer than k + 1 allocations and then succeeds, so an error is demanded
      // only for k = 0. Either way nothing may leak.
      if (r.errored) {
        EXPECT_EQ(r.error, "kestrel: out of memory for the work buffers of this call.\n\n");
        EXPECT_EQ(r.error_id, "kestrel:outOfMemory");
        for (const auto& o : r.out) EXPECT_EQ(o, nullptr);
      }
      if (k == 0) EXPECT_TRUE(r.errored);
    }
}

// A host whose one array `wide` reports 2^31 - 3 columns: more than the
// STATS row's int32 counts hold. Every entry point refuses it with the same
// identifier and message before it reads a pair.
class WideHost : public SimHost {
 public:
  const HostArray* wide = nullptr;
  // STATS needs three entries more than there are pairs. 2147483645 + 3 is 2147483648, one above
  // the largest int32, while 2147483644 + 3 just fits. That makes 2147483644 the limit named in
  // the message.
  std::size_t getN(const HostArray* a) override { return a == wide ? std::size_t{2147483645} : SimHost::getN(a); }
};

TEST(EntryPairCount, EveryEntryPointRefusesMoreColumnsThanInt32Counts) {
  // The arrays really hold ten columns. Only the reported count is huge, so no large allocation is
  // needed.
  const ArrayPtr pairs = make_double(6, 10), thr = make_scalar(1), lo = make_int32(1), model = make_double(3, 3),
                 mask = make_array(HostArray::Class::Logical, 1, 10), kind = make_string("H");
  std::vector<ArrayPtr> cells;
  cells.push_back(make_double(6, 10));
  const ArrayPtr sets = make_cell(1, 1, std::move(cells));
  struct Case {
    Plugin p;
    const HostArray* wide;
    std::vector<const HostArray*> in;
  } cases[] = {
      {Plugin::H, pairs.get(), {pairs.get(), thr.get(), lo.get()}},
      {Plugin::Fiter, pairs.get(), {pairs.get(), thr.get(), lo.get()}},
      {Plugin::Refine, pairs.get(), {pairs.get(), model.get(), mask.get(), thr.get(), kind.get()}},
      {Plugin::Estimate, pairs.get(), {kind.get(), pairs.get(), thr.get()}},
      {Plugin::Batch, nullptr, {kind.get(), sets.get(), thr.get()}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(plugin_name(c.p));
    WideHost host;
    host.wide = c.wide;
    // In a batch the pairs are an element of the cell, so the element has to report the huge count
    // and not the cell. The null in the table only holds its place.
    if (c.p == Plugin::Batch) host.wide = sets->c[0].get();
    const CallResult r = host.call(c.p, 3, c.in);
    EXPECT_TRUE(r.errored);
    EXPECT_EQ(r.error_id, "kestrel:tooManyPairs");
    EXPECT_EQ(r.error, "kestrel: too many point pairs in TC_PAIRS (at most 2147483644 columns).\n\n");
    for (const auto& o : r.out) EXPECT_EQ(o, nullptr);
    EXPECT_EQ(r.leaked, 0);
  }
}

}  // namespace
}  // namespace kestrel
