// kestrelEstimate over the in-process host: in the exact mode without the
// refinement it answers what the plug-ins answer; the fast mode's outputs
// and INFO; the usage text; an error exit naming the argument or option for
// every bad input; the slots it fills; Ctrl-C as the plug-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/sim_host.h"
#include "robust/randgen.h"
#include "support/cancel_probe.h"
#include "support/host_args.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::Args;

// The value goes into b, the byte vector that Logical arrays use; FastModeOutputsAndInfo passes
// one as 'Refine' to show that a real logical is taken as well as a numeric 0.
ArrayPtr make_logical(bool v) {
  ArrayPtr a = make_array(HostArray::Class::Logical, 1, 1);
  a->b[0] = v ? 1 : 0;
  return a;
}

// Compares the first n slots bit for bit, so n must not exceed the size of either out. An ASSERT
// that fails here returns from this helper only, and the calling test goes on to its next
// statement.
void expect_same_outputs(const CallResult& a, const CallResult& b, std::size_t n) {
  ASSERT_FALSE(a.errored) << a.error;
  ASSERT_FALSE(b.errored) << b.error;
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(a.out[k] && b.out[k]);
    ASSERT_EQ(a.out[k]->d.size(), b.out[k]->d.size());
    // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while a NaN equals the same NaN.
    if (!a.out[k]->d.empty())
      EXPECT_EQ(std::memcmp(a.out[k]->d.data(), b.out[k]->d.data(), a.out[k]->d.size() * sizeof(double)), 0);
    EXPECT_EQ(a.out[k]->b, b.out[k]->b);
    EXPECT_EQ(a.out[k]->i, b.out[k]->i);
  }
}

// Each row is run twice through the same host, once by the plug-in's positional arguments and once
// by kestrelEstimate's named options, first with a seed and then without. The rows vary LO over 1,
// 0 and -1, with and without an inlier limit.
TEST(EstimateEntry, ExactModeWithoutRefineIsThePlugin) {
  struct Case {
    const char* kind;
    Plugin plugin;
    int lo;
    double conf, limit, samples, seed;
  } cases[] = {
      {"H", Plugin::H, 1, 0.95, 0, 100000, 1},   {"Hiter", Plugin::Hiter, 0, 0.99, 0, 100000, 42},
      {"H", Plugin::H, -1, 0.99, 30, 5000, 7},   {"F", Plugin::F, 1, 0.99, 0, 100000, 3},
      {"F", Plugin::F, 0, 0.95, 40, 100000, 9},  {"Fiter", Plugin::Fiter, 1, 0.99, 50, 3000, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " LO " << c.lo << " seed " << c.seed);
    // The first letter is enough to pick the scene: 'H' and "Hiter" get a homography scene, 'F'
    // and "Fiter" the other.
    const bool hom = c.kind[0] == 'H';
    const test::SynthPairs s = hom ? test::make_h_scene(300, 0.6, 0.4, 3) : test::make_f_scene(300, 0.6, 0.4, 3);
    SimHost host;
    Args p;
    // The plug-in takes its values by position: pairs, threshold, LO, confidence, limit, samples,
    // seed. The seed is last, at index 6, so the unseeded call below simply passes views 0 to 5.
    p.add(make_double(6, 300, s.u.data())).add(make_scalar(4.0)).add(make_int32(c.lo)).add(make_scalar(c.conf));
    p.add(make_scalar(c.limit)).add(make_scalar(c.samples)).add(make_scalar(c.seed));
    const CallResult plugin = host.call(c.plugin, 3, p.views);
    Args e;
    e.add(make_string(c.kind)).add(make_double(6, 300, s.u.data())).add(make_scalar(4.0));
    // The option names are deliberately spelt in mixed case here ("lo", "CONFIDENCE"). A name that
    // was not recognised would end the call with an error, so this also checks that case does not
    // matter.
    e.add(make_string("Mode")).add(make_string("exact")).add(make_string("lo")).add(make_scalar(c.lo));
    e.add(make_string("CONFIDENCE")).add(make_scalar(c.conf)).add(make_string("InlierLimit")).add(make_scalar(c.limit));
    e.add(make_string("MaxSamples")).add(make_scalar(c.samples)).add(make_string("Seed")).add(make_scalar(c.seed));
    // The plug-ins do not refine their model, so the refinement has to be switched off for a
    // bitwise comparison.
    e.add(make_string("Refine")).add(make_scalar(0));
    // Four outputs are asked for, one more than from the plug-in: the first three are compared and
    // the fourth is INFO.
    const CallResult est = host.call(Plugin::Estimate, 4, e.views);
    expect_same_outputs(plugin, est, 3);
    ASSERT_TRUE(est.out[3]);
    EXPECT_EQ(est.out[3]->d.size(), 0u);  // no refinement: INFO is []
    // Unseeded calls continue the same generator sequence.
    srand(77);
    const CallResult plugin2 = host.call(c.plugin, 3, {p.views[0], p.views[1], p.views[2], p.views[3], p.views[4], p.views[5]});
    // The plug-in's unseeded call has moved the generator on. Without this second srand the two
    // calls would start from different states and their outputs could not be compared.
    srand(77);
    std::vector<const HostArray*> unseeded(e.views.begin(), e.views.end());
    // Three fixed arguments fill indices 0 to 2, then the pairs follow: Mode 3-4, lo 5-6,
    // CONFIDENCE 7-8, InlierLimit 9-10, MaxSamples 11-12, Seed 13-14, Refine 15-16. Erasing [13,
    // 15) removes the seed's name and value together; adding an option before Seed shifts these
    // numbers.
    unseeded.erase(unseeded.begin() + 13, unseeded.begin() + 15);  // drop 'Seed', value
    const CallResult est2 = host.call(Plugin::Estimate, 3, unseeded);
    expect_same_outputs(plugin2, est2, 3);
  }
}

// A numeric option's value may come in any numeric class (the plug-ins take
// LO as int32): int32 values give the run of the same values in double.
TEST(EstimateEntry, IntegerClassValuesAreTheirValues) {
  const test::SynthPairs s = test::make_f_scene(200, 0.5, 0.3, 5);
  SimHost host;
  for (const char* mode : {"exact", "fast"}) {
    SCOPED_TRACE(mode);
    Args d, i;
    for (Args* a : {&d, &i}) a->add(make_string("F")).add(make_double(6, 200, s.u.data())).add(make_scalar(2.0));
    const char* names[] = {"Mode", "LO", "InlierLimit", "MaxSamples", "Seed", "Threads"};
    // Runs parallel to names. The first entry is a filler that is not read, because Mode takes a
    // string and is handled by the k == 0 branch.
    const int values[] = {0, 1, 40, 3000, 3, 2};
    for (int k = 0; k < 6; ++k) {
      d.add(make_string(names[k]));
      i.add(make_string(names[k]));
      if (k == 0) {
        d.add(make_string(mode));
        i.add(make_string(mode));
      } else {
        d.add(make_scalar(values[k]));
        i.add(make_int32(values[k]));
      }
    }
    const CallResult a = host.call(Plugin::Estimate, 4, d.views);
    const CallResult b = host.call(Plugin::Estimate, 4, i.views);
    // INFO is compared too, as slot 3. Refine is not among the options here, so both calls run
    // with its default.
    expect_same_outputs(a, b, 4);
  }
  // LO int32(0) is off, as 0 is.
  Args off;
  off.add(make_string("H")).add(make_double(6, 200, test::make_h_scene(200, 0.5, 0.3, 5).u.data())).add(make_scalar(2.0));
  off.add(make_string("LO")).add(make_int32(0)).add(make_string("Seed")).add(make_int32(8));
  const CallResult r = host.call(Plugin::Estimate, 3, off.views);
  ASSERT_FALSE(r.errored) << r.error;
  // Entry 1 of the third output counts the local optimisations. An int32 zero wrongly read as
  // "option given, so on" would be able to show up here.
  EXPECT_EQ(r.out[2]->i[1], 0);  // no local optimisation
}

// Refinement on is tested by leaving the option out, so the first round also pins down that fast
// mode refines by default.
TEST(EstimateEntry, FastModeOutputsAndInfo) {
  const test::SynthPairs s = test::make_h_scene(200, 0.5, 0.3, 2);
  SimHost host;
  for (bool refine : {true, false}) {
    SCOPED_TRACE(refine);
    Args e;
    e.add(make_string("H")).add(make_double(6, 200, s.u.data())).add(make_scalar(4.0));
    // The value is matched without regard to case as well as the name: "FAST" has to select the
    // same mode as "fast".
    e.add(make_string("mode")).add(make_string("FAST")).add(make_string("seed")).add(make_scalar(4));
    if (!refine) e.add(make_string("Refine")).add(make_logical(false));
    const CallResult r = host.call(Plugin::Estimate, 4, e.views);
    ASSERT_FALSE(r.errored) << r.error;
    EXPECT_EQ(r.leaked, 0);
    ASSERT_EQ(r.out.size(), 4u);
    EXPECT_EQ(r.out[0]->m * r.out[0]->n, 9u);
    EXPECT_EQ(r.out[1]->n, 200u);
    // The third output is three entries longer than the number of pairs: 200 + 3 = 203. Its entry
    // 0 is the number of samples drawn, which must be positive after a run.
    EXPECT_EQ(r.out[2]->n, 203u);
    EXPECT_GT(r.out[2]->i[0], 0);
    EXPECT_EQ(r.out[3]->d.size(), refine ? 4u : 0u);
    // Without refinement INFO is empty, so reading d[2] and d[3] would run past its end.
    if (refine) {
      EXPECT_EQ(r.out[3]->m, 1u);
      EXPECT_LE(r.out[3]->d[3], r.out[3]->d[2]);  // the refinement never raises the cost
    }
    // The mask holds 0 or 1 per pair, so the sum is the inlier count; more than half of the 200
    // pairs must be in it.
    int inliers = 0;
    for (std::uint8_t b : r.out[1]->b) inliers += b;
    EXPECT_GT(inliers, 100);
  }
}

TEST(EstimateEntry, UsageSlotsAndNoLeaks) {
  SimHost host;
  // A kind alone is too few arguments, which prints the usage and is not an error. The temporary
  // string lives until the end of this full expression, so its raw pointer stays valid during the
  // call.
  const CallResult usage = host.call(Plugin::Estimate, 1, {make_string("H").get()});
  EXPECT_FALSE(usage.errored);
  EXPECT_NE(usage.console.find("kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)"), std::string::npos);
  EXPECT_EQ(usage.out[0], nullptr);
  const test::SynthPairs s = test::make_f_scene(60, 0.5, 0.2, 1);
  // Goes from no outputs asked for to one more than the function has. With nlhs 5, slot 4 must
  // stay null; slots 0 to 3 must be filled wherever they exist.
  for (int nlhs = 0; nlhs <= 5; ++nlhs) {
    SCOPED_TRACE(nlhs);
    Args e;
    e.add(make_string("Fiter")).add(make_double(6, 60, s.u.data())).add(make_scalar(4.0));
    e.add(make_string("Mode")).add(make_string("fast")).add(make_string("MaxSamples")).add(make_scalar(50));
    const CallResult r = host.call(Plugin::Estimate, nlhs, e.views);
    ASSERT_FALSE(r.errored) << r.error;
    EXPECT_EQ(r.leaked, 0);
    EXPECT_FALSE(r.wrote_past_slots);
    for (std::size_t k = 0; k < r.out.size(); ++k) EXPECT_EQ(r.out[k] != nullptr, k < 4);
  }
}

TEST(EstimateEntry, ErrorsNameTheArgumentOrOption) {
  const test::SynthPairs s = test::make_h_scene(20, 0.5, 0.2, 1);
  // Builds a call whose first three arguments are valid, so that the option under test is the one
  // thing that can fail. The returned vector owns the arrays and must outlive the call that
  // borrows them.
  auto base = [](const test::SynthPairs& p, const char* name, ArrayPtr value) {
    std::vector<ArrayPtr> v;
    v.push_back(make_string("H"));
    v.push_back(make_double(6, static_cast<std::size_t>(p.n), p.u.data()));
    v.push_back(make_scalar(4.0));
    v.push_back(make_string(name));
    v.push_back(std::move(value));
    return v;
  };
  struct Bad {
    const char* name;
    ArrayPtr value;
    const char* message;
    // The default suits a bad value for a known option; rows with an unknown name override it.
    const char* id = "kestrel:invalidOption";
  };
  std::vector<Bad> bad;
  bad.push_back({"Mode", make_string("quick"), "kestrelEstimate: option 'Mode' expects 'exact' or 'fast'.\n\n"});
  bad.push_back({"LO", make_string("on"), "kestrelEstimate: option 'LO' expects a logical or numeric scalar.\n\n"});
  bad.push_back({"Confidence", make_scalar(0.0), "kestrelEstimate: option 'Confidence' expects a double scalar in (0, 1].\n\n"});
  bad.push_back({"Confidence", make_scalar(1.5), "kestrelEstimate: option 'Confidence' expects a double scalar in (0, 1].\n\n"});
  bad.push_back({"InlierLimit", make_scalar(-1), "kestrelEstimate: option 'InlierLimit' expects a non-negative integer or Inf (0 and Inf: no limit).\n\n"});
  bad.push_back({"MaxSamples", make_scalar(2.5), "kestrelEstimate: option 'MaxSamples' expects a non-negative integer.\n\n"});
  bad.push_back({"Seed", make_scalar(-3), "kestrelEstimate: option 'Seed' expects an integer from 0 to 2147483647.\n\n"});
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits, and 0 is a valid seed. The
  // range therefore has to be checked before the value is narrowed.
  bad.push_back({"Seed", make_scalar(4294967296.0), "kestrelEstimate: option 'Seed' expects an integer from 0 to 2147483647.\n\n"});
  bad.push_back({"Refine", make_scalar(2), "kestrelEstimate: option 'Refine' expects a logical scalar (or 0 or 1).\n\n"});
  bad.push_back({"Threads", make_scalar(0), "kestrelEstimate: option 'Threads' expects an integer from 1 to 256.\n\n"});
  bad.push_back({"Threads", make_scalar(257), "kestrelEstimate: option 'Threads' expects an integer from 1 to 256.\n\n"});
  bad.push_back({"LO", make_array(HostArray::Class::Int32, 1, 2, 1), "kestrelEstimate: option 'LO' expects a logical or numeric scalar.\n\n"});
  bad.push_back({"Mode", make_int32(1), "kestrelEstimate: option 'Mode' expects 'exact' or 'fast'.\n\n"});
  bad.push_back({"Seed", make_int32(-3), "kestrelEstimate: option 'Seed' expects an integer from 0 to 2147483647.\n\n"});
  // The int32 class gets the same range check as double. 300 reduced to one byte would be 44,
  // which lies within 1 to 256.
  bad.push_back({"Threads", make_int32(300), "kestrelEstimate: option 'Threads' expects an integer from 1 to 256.\n\n"});
  bad.push_back({"Speed", make_scalar(1), "kestrelEstimate: unknown option 'Speed' (expected Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).\n\n", "kestrel:unknownOption"});
  // Names of 16 characters and more are names too.
  bad.push_back({"MaxSamplesPerRun", make_scalar(1), "kestrelEstimate: unknown option 'MaxSamplesPerRun' (expected Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).\n\n", "kestrel:unknownOption"});
  bad.push_back({"ConfidenceOfTheStoppingRuleInPercentOfRuns_ofTheRunsOfThisCall", make_scalar(1), "kestrelEstimate: unknown option 'ConfidenceOfTheStoppingRuleInPercentOfRuns_ofTheRunsOfThisCall' (expected Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).\n\n", "kestrel:unknownOption"});
  // This name has 64 characters and the one above 62: the shorter is quoted in full in the
  // message, this one is reported by its length alone.
  bad.push_back({"ConfidenceOfTheStoppingRuleInPercentOfRuns_ofTheRunsOfThisCall__", make_scalar(1), "kestrelEstimate: unknown option, a name of 64 characters (expected Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).\n\n", "kestrel:unknownOption"});
  SimHost host;
  for (Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // The value is moved out of the row, so a row serves one call; this is why the loop variable
    // is not const.
    std::vector<ArrayPtr> v = base(s, b.name, std::move(b.value));
    std::vector<const HostArray*> in;
    for (auto& a : v) in.push_back(a.get());
    const CallResult r = host.call(Plugin::Estimate, 4, in);
    EXPECT_TRUE(r.errored);
    EXPECT_EQ(r.error, b.message);
    EXPECT_EQ(r.error_id, b.id);
    EXPECT_EQ(r.leaked, 0);
  }
  // The fixed arguments.
  const ArrayPtr pairs = make_double(6, 20, s.u.data());
  const ArrayPtr five = make_double(5, 20, s.u.data());
  const ArrayPtr thr = make_scalar(4.0);
  // Holds borrowed pointers only, so the arrays declared around it must stay alive until the loop
  // over the table has ended. One array can serve several rows, such as h as the kind and as a
  // wrong threshold.
  struct Fixed {
    std::vector<const HostArray*> in;
    const char* message;
    const char* id;
  };
  const ArrayPtr h = make_string("H"), q = make_string("Q"), num = make_scalar(1), name = make_string("Mode");
  const Fixed fixed[] = {
      {{q.get(), pairs.get(), thr.get()}, "'H', 'Hiter', 'F' or 'Fiter' expected as first parameter (model kind).\n\n", "kestrel:invalidKind"},
      {{num.get(), pairs.get(), thr.get()}, "'H', 'Hiter', 'F' or 'Fiter' expected as first parameter (model kind).\n\n", "kestrel:invalidKind"},
      {{h.get(), five.get(), thr.get()}, "DOUBLE 6xN matrix expected as second parameter (point pairs in homogenous coordinates).\n\n", "kestrel:invalidPairs"},
      {{h.get(), pairs.get(), h.get()}, "DOUBLE scalar expected as third parameter (threshold).\n\n", "kestrel:invalidThreshold"},
      {{h.get(), pairs.get(), thr.get(), name.get()}, "kestrelEstimate: options come in NAME, VALUE pairs after THRESHOLD.\n\n", "kestrel:nameValuePairs"},
      {{h.get(), pairs.get(), thr.get(), num.get(), num.get()}, "kestrelEstimate: option name expected as parameter 4 (Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).\n\n", "kestrel:nameValuePairs"},
  };
  for (const Fixed& f : fixed) {
    const CallResult r = host.call(Plugin::Estimate, 3, f.in);
    EXPECT_TRUE(r.errored);
    EXPECT_EQ(r.error, f.message);
    EXPECT_EQ(r.error_id, f.id);
    EXPECT_EQ(r.leaked, 0);
  }
}

TEST(EstimateEntry, InterruptLeavesNothingAndPutsTheGeneratorBack) {
  const test::SynthPairs s = test::make_f_scene(200, 0.5, 0.5, 6);
  SimHost host;
  Args e;
  e.add(make_string("F")).add(make_double(6, 200, s.u.data())).add(make_scalar(4.0));
  e.add(make_string("Mode")).add(make_string("fast"));
  // The check fires on call number after + 1, so 0 stops the run at its first check point and 20
  // at its twenty-first. The run must be long enough to reach that one, or interrupted stays
  // false.
  for (long after : {0L, 3L, 20L}) {
    SCOPED_TRACE(after);
    srand(5);
    const RandState before = get_rand_state();
    test::CountingCheck c;
    c.after = after;
    host.set_interrupt_check(test::CountingCheck::check, &c);
    const CallResult r = host.call(Plugin::Estimate, 4, e.views);
    // The host outlives c and holds a pointer to it, so the check is taken out before c goes out
    // of scope.
    host.set_interrupt_check(nullptr, nullptr);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.leaked, 0);
    // No 'Seed' is given, so the run draws from the generator's current sequence; an interrupted
    // call must restore the state saved after srand(5).
    EXPECT_TRUE(test::same_state(before, get_rand_state()));
  }
}

}  // namespace
}  // namespace kestrel
