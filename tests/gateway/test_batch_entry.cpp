// kestrelBatch over the in-process host: every set answers what its own
// kestrelEstimate call answers, at every thread count and with or without
// progress lines; the seeds; the outputs' cells; errors with their
// identifiers; Ctrl-C ends the call with nothing left and the generator back.
#include <gtest/gtest.h>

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

bool same_array(const HostArray& a, const HostArray& b) {
  return a.cls == b.cls && a.m == b.m && a.n == b.n && a.i == b.i && a.b == b.b && a.d.size() == b.d.size() &&
         (a.d.empty() || std::memcmp(a.d.data(), b.d.data(), a.d.size() * sizeof(double)) == 0);
}

// Sets of different sizes and outlier shares, some too small for a model.
std::vector<test::SynthPairs> scenes(bool homography) {
  std::vector<test::SynthPairs> s;
  // The 3 and the 0 lie below the four pairs a homography needs and the seven a fundamental matrix
  // needs. They sit between larger sets, so a result stored under the wrong index shows.
  const int sizes[] = {150, 3, 80, 400, 60, 0, 220};
  // The outlier share grows with k, from 0 in the first set to 0.6 in the last, and each set gets
  // its own seed, 20 to 26.
  for (int k = 0; k < 7; ++k)
    s.push_back(homography ? test::make_h_scene(sizes[k], 0.6, 0.1 * k, 20 + k)
                           : test::make_f_scene(sizes[k], 0.6, 0.1 * k, 20 + k));
  return s;
}

// An empty set still becomes a 6x0 element, so cell k stays set k and the outputs can be matched
// by index.
ArrayPtr sets_cell(const std::vector<test::SynthPairs>& s) {
  std::vector<ArrayPtr> e;
  for (const auto& p : s) e.push_back(make_double(6, static_cast<std::size_t>(p.n), p.u.data()));
  return make_cell(1, s.size(), std::move(e));
}

// For each case the batch is run six times, at three thread counts with and without progress. Then
// each set is estimated once on its own, and the six results for it must match that answer bit for
// bit.
TEST(BatchEntry, EverySetIsItsOwnEstimateCall) {
  struct Case {
    const char* kind;
    const char* mode;
    bool refine;
  } cases[] = {{"H", "exact", false}, {"F", "exact", false}, {"Fiter", "exact", true},
               {"H", "fast", true},   {"F", "fast", false}};
  SimHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.mode << " refine " << c.refine);
    // Only the first letter of the kind matters here: "Fiter" gets the same epipolar scenes as
    // "F".
    const std::vector<test::SynthPairs> s = scenes(c.kind[0] == 'H');
    const ArrayPtr sets = sets_cell(s);
    std::vector<double> seeds;
    // Set k gets seed 100 + 7k, so 100, 107 and so on up to 142. Distinct seeds make a set that
    // runs with its neighbour's seed visible.
    for (std::size_t k = 0; k < s.size(); ++k) seeds.push_back(static_cast<double>(100 + 7 * k));
    const ArrayPtr seed_vec = make_double(1, seeds.size(), seeds.data());
    std::vector<CallResult> runs;
    for (double threads : {1.0, 3.0, 16.0})
      for (double progress : {0.0, 1e-9}) {
        Args b;
        b.add(make_string(c.kind)).add(nullptr).add(make_scalar(2.0));
        // The test keeps ownership of the cell because all six runs read it. The null added above
        // only holds the place at index 1.
        b.views[1] = sets.get();
        b.add(make_string("Mode")).add(make_string(c.mode)).add(make_string("Refine")).add(make_scalar(c.refine));
        b.add(make_string("Seed")).add(nullptr).add(make_string("Threads")).add(make_scalar(threads));
        // Index 8 is the value after "Seed": kind, sets and threshold take 0 to 2, Mode 3 and 4,
        // Refine 5 and 6, and the name "Seed" 7. Adding an option before it shifts this number.
        b.views[8] = seed_vec.get();
        b.add(make_string("Progress")).add(make_scalar(progress));
        runs.push_back(host.call(Plugin::Batch, 4, b.views));
        const CallResult& r = runs.back();
        ASSERT_FALSE(r.errored) << r.error;
        EXPECT_EQ(r.leaked, 0);
        // Only the end of the console text is compared, since how many lines come before it
        // depends on how the run is timed. With an interval of 0 the console has to stay empty.
        const std::string last = "kestrelBatch: 7 of 7 pair sets done\n";
        if (progress > 0)
          EXPECT_TRUE(r.console.size() >= last.size() && r.console.compare(r.console.size() - last.size(), last.size(), last) == 0)
              << r.console;
        else
          EXPECT_EQ(r.console, "");
      }
    for (std::size_t k = 0; k < s.size(); ++k) {
      SCOPED_TRACE(k);
      // The single call gets no Threads or Progress option, so it is the reference that all six
      // batch runs share.
      Args e;
      e.add(make_string(c.kind)).add(make_double(6, static_cast<std::size_t>(s[k].n), s[k].u.data()));
      e.add(make_scalar(2.0)).add(make_string("Mode")).add(make_string(c.mode));
      e.add(make_string("Refine")).add(make_scalar(c.refine)).add(make_string("Seed")).add(make_scalar(seeds[k]));
      const CallResult one = host.call(Plugin::Estimate, 4, e.views);
      ASSERT_FALSE(one.errored) << one.error;
      for (const CallResult& r : runs)
        for (int o = 0; o < 4; ++o) {
          // These two checks stop the test before c[k] is read from an output that is not a cell
          // or has too few elements.
          ASSERT_EQ(r.out[o]->cls, HostArray::Class::Cell);
          ASSERT_EQ(r.out[o]->c.size(), s.size());
          EXPECT_TRUE(same_array(*r.out[o]->c[k], *one.out[o])) << "output " << o;
        }
    }
  }
}

TEST(BatchEntry, SeedsOneForAllOrDrawnInOrder) {
  SimHost host;
  const std::vector<test::SynthPairs> s = scenes(true);
  const ArrayPtr sets = sets_cell(s);
  // A null seed leaves the option out altogether, which is how the second half of the test gets an
  // unseeded batch.
  auto batch = [&](ArrayPtr seed) {
    Args b;
    b.add(make_string("H")).add(nullptr).add(make_scalar(2.0));
    b.views[1] = sets.get();
    if (seed) b.add(make_string("Seed")).add(std::move(seed));
    return host.call(Plugin::Batch, 3, b.views);
  };
  auto one = [&](std::size_t k, unsigned seed) {
    Args e;
    e.add(make_string("H")).add(make_double(6, static_cast<std::size_t>(s[k].n), s[k].u.data())).add(make_scalar(2.0));
    e.add(make_string("Seed")).add(make_scalar(seed));
    return host.call(Plugin::Estimate, 3, e.views);
  };
  // One seed for every set.
  const CallResult all5 = batch(make_int32(5));
  ASSERT_FALSE(all5.errored) << all5.error;
  // The batch takes the seed as int32 and the single call as a double, and both must lead to the
  // same model.
  for (std::size_t k = 0; k < s.size(); ++k) EXPECT_TRUE(same_array(*all5.out[0]->c[k], *one(k, 5).out[0]));
  // Without: the k-th next value of this thread's generator, which moves by one draw a set.
  srand(31);
  std::vector<unsigned> drawn;
  for (std::size_t k = 0; k < s.size(); ++k) drawn.push_back(static_cast<unsigned>(random()));
  // This is the eighth value of the sequence. If the batch takes exactly one draw for each of the
  // seven sets, the next random() after it returns this value, even though two of the sets are too
  // small for a model.
  const long after = random();
  srand(31);
  const CallResult unseeded = batch(nullptr);
  ASSERT_FALSE(unseeded.errored) << unseeded.error;
  // This is read before the single calls below, so that nothing but the batch can have moved the
  // generator.
  EXPECT_EQ(random(), after);
  for (std::size_t k = 0; k < s.size(); ++k) EXPECT_TRUE(same_array(*unseeded.out[2]->c[k], *one(k, drawn[k]).out[2]));
}

TEST(BatchEntry, ErrorsSlotsAndShapes) {
  SimHost host;
  const test::SynthPairs p = test::make_h_scene(30, 0.5, 0.2, 1);
  const ArrayPtr good = make_double(6, 30, p.u.data());
  std::vector<ArrayPtr> bad_elems;
  bad_elems.push_back(make_double(6, 30, p.u.data()));
  // Five rows instead of six make the second element invalid. The expected message calls it
  // SETS{2} because the host counts cells from 1.
  bad_elems.push_back(make_double(5, 30));
  const ArrayPtr bad_cell = make_cell(2, 1, std::move(bad_elems));
  std::vector<ArrayPtr> two;
  two.push_back(make_double(6, 30, p.u.data()));
  two.push_back(make_double(6, 30, p.u.data()));
  const ArrayPtr two_sets = make_cell(2, 1, std::move(two));
  const ArrayPtr h = make_string("H"), thr = make_scalar(2.0), seed = make_string("Seed"), prog = make_string("Progress");
  // The seed vector has three entries for two sets, so its length is wrong. The string "Mode"
  // serves both as an unknown model kind and as a valid option name without a proper value.
  const ArrayPtr seeds3 = make_double(1, 3), neg = make_scalar(-1), txt = make_string("Mode");
  const char* names = "Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine, Threads or Progress";
  struct Bad {
    std::vector<const HostArray*> in;
    std::string message, id;
  } bad[] = {
      {{h.get(), good.get(), thr.get()},
       "CELL array of DOUBLE 6xN matrices expected as second parameter (one set of point pairs in homogenous "
       "coordinates per cell).\n\n",
       "kestrel:invalidPairs"},
      {{h.get(), bad_cell.get(), thr.get()},
       "kestrelBatch: SETS{2} is not a DOUBLE 6xN matrix (point pairs in homogenous coordinates).\n\n",
       "kestrel:invalidPairs"},
      {{txt.get(), two_sets.get(), thr.get()}, "'H', 'Hiter', 'F' or 'Fiter' expected as first parameter (model kind).\n\n",
       "kestrel:invalidKind"},
      {{h.get(), two_sets.get(), h.get()}, "DOUBLE scalar expected as third parameter (threshold).\n\n",
       "kestrel:invalidThreshold"},
      {{h.get(), two_sets.get(), thr.get(), seed.get()},
       "kestrelBatch: options come in NAME, VALUE pairs after THRESHOLD.\n\n", "kestrel:nameValuePairs"},
      {{h.get(), two_sets.get(), thr.get(), seed.get(), seeds3.get()},
       "kestrelBatch: option 'Seed' expects an integer from 0 to 2147483647, or a vector of them with one per pair "
       "set.\n\n",
       "kestrel:invalidOption"},
      {{h.get(), two_sets.get(), thr.get(), prog.get(), neg.get()},
       "kestrelBatch: option 'Progress' expects a logical scalar, or the seconds between two progress lines.\n\n",
       "kestrel:invalidOption"},
      {{h.get(), two_sets.get(), thr.get(), txt.get(), seed.get()},
       "kestrelBatch: option 'Mode' expects 'exact' or 'fast'.\n\n", "kestrel:invalidOption"},
      {{h.get(), two_sets.get(), thr.get(), thr.get(), seed.get()},
       std::string("kestrelBatch: option name expected as parameter 4 (") + names + ").\n\n", "kestrel:nameValuePairs"},
  };
  // The whole message is compared, trailing blank line included, so a change of wording in the
  // entry point must be made here too.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    const CallResult r = host.call(Plugin::Batch, 4, b.in);
    EXPECT_TRUE(r.errored);
    EXPECT_EQ(r.error, b.message);
    EXPECT_EQ(r.error_id, b.id);
    EXPECT_EQ(r.leaked, 0);
  }
  // kestrelEstimate has no 'Progress'.
  const CallResult est = host.call(Plugin::Estimate, 1, {h.get(), good.get(), thr.get(), prog.get(), thr.get()});
  EXPECT_EQ(est.error_id, "kestrel:unknownOption");
  // Outputs: the shape of SETS, for any number of slots; an empty SETS gives empty cells.
  for (int nlhs = 0; nlhs <= 5; ++nlhs) {
    // With five slots asked for, the fifth must stay null, as the batch has four outputs. With 0
    // the loop covers whatever slots the host still provides.
    const CallResult r = host.call(Plugin::Batch, nlhs, {h.get(), two_sets.get(), thr.get()});
    ASSERT_FALSE(r.errored) << r.error;
    EXPECT_EQ(r.leaked, 0);
    EXPECT_FALSE(r.wrote_past_slots);
    for (std::size_t k = 0; k < r.out.size(); ++k) {
      ASSERT_EQ(r.out[k] != nullptr, k < 4);
      if (r.out[k]) EXPECT_TRUE(r.out[k]->m == 2 && r.out[k]->n == 1);
    }
  }
  const ArrayPtr none = make_cell(0, 0, {});
  const CallResult empty = host.call(Plugin::Batch, 4, {h.get(), none.get(), thr.get()});
  ASSERT_FALSE(empty.errored) << empty.error;
  EXPECT_EQ(empty.out[0]->numel(), 0u);
  // Two inputs are one too few, which prints the usage text and is not an error.
  const CallResult usage = host.call(Plugin::Batch, 1, {h.get(), none.get()});
  EXPECT_FALSE(usage.errored);
  EXPECT_NE(usage.console.find("kestrelBatch(KIND, SETS, THRESHOLD, NAME, VALUE, ...)"), std::string::npos);
}

TEST(BatchEntry, InterruptLeavesNothingAndPutsTheGeneratorBack) {
  const std::vector<test::SynthPairs> s = scenes(false);
  const ArrayPtr sets = sets_cell(s);
  SimHost host;
  for (long after : {0L, 1L, 5L}) {
    SCOPED_TRACE(after);
    srand(9);
    // The call below has no seed, so it takes its seeds from this generator. An interrupted call
    // that did not restore the state would leave it different from this copy.
    const RandState before = get_rand_state();
    test::CountingCheck c;
    c.after = after;
    host.set_interrupt_check(test::CountingCheck::check, &c);
    // The temporary kind and threshold live until the end of this full expression, so their raw
    // pointers stay valid for the whole call.
    const CallResult r = host.call(Plugin::Batch, 4, {make_string("F").get(), sets.get(), make_scalar(2.0).get()});
    // The host outlives c, which ends with this pass of the loop, so the check is removed before
    // its pointer can dangle.
    host.set_interrupt_check(nullptr, nullptr);
    if (!r.interrupted) {
      // The sets were all done before the host was asked that often.
      EXPECT_FALSE(r.errored) << r.error;
      EXPECT_LE(c.calls, after);
      continue;
    }
    // An interrupt is reported by its own flag and not as an error.
    EXPECT_FALSE(r.errored);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_TRUE(test::same_state(before, get_rand_state()));
  }
}

}  // namespace
}  // namespace kestrel
