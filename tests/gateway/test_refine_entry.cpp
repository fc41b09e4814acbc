// kestrelRefine's entry point over the in-process host: the outputs it
// hands back for any number of slots, the model and mask it returns, and
// its out-of-memory exit with nothing left allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gateway/sim_host.h"
#include "geometry/refine.h"
#include "numeric/workbuf.h"
#include "support/cancel_probe.h"
#include "support/synth.h"

namespace kestrel {
namespace {

struct Inputs {
  ArrayPtr pairs, model, inl, thr, kind;
  std::vector<const HostArray*> all() const { return {pairs.get(), model.get(), inl.get(), thr.get(), kind.get()}; }
};

// A plug-in's run on a noisy homography scene, as kestrelRefine's input.
Inputs homography_inputs() {
  const test::SynthPairs s = test::make_h_scene(120, 0.7, 0.3, 5);
  Inputs in;
  in.pairs = make_double(6, static_cast<std::size_t>(s.n), s.u.data());
  SimHost host;
  const CallResult r = host.call(Plugin::H, 3, {in.pairs.get(), make_scalar(4.0).get(), make_int32(1).get()});
  EXPECT_FALSE(r.errored);
  in.model = make_double(3, 3, r.out[0]->d.data());
  in.inl = make_array(HostArray::Class::Logical, 1, static_cast<std::size_t>(s.n));
  in.inl->b = r.out[1]->b;
  in.thr = make_scalar(4.0);
  in.kind = make_string("H");
  return in;
}

TEST(RefineEntry, OutputsForEveryNumberOfSlots) {
  Inputs in = homography_inputs();
  // The plug-in's model followed by a shift of 2 px in the first image: far
  // outside the statistical spread of the fit, so the refinement moves it.
  for (int c = 0; c < 3; ++c) in.model->d[3 * c] += 2 * in.model->d[3 * c + 2];
  const std::vector<double> input = in.model->d;
  SimHost host;
  const CallResult full = host.call(Plugin::Refine, 3, in.all());
  ASSERT_FALSE(full.errored) << full.error;
  ASSERT_EQ(full.out.size(), 3u);
  EXPECT_EQ(full.out[2]->d[0], static_cast<double>(RefineStatus::refined));
  // The model is the core's refinement of the input, the mask its mask.
  double h[9];
  std::memcpy(h, in.model->d.data(), sizeof h);
  const int n = static_cast<int>(in.pairs->n);
  refineH(in.pairs->d.data(), n, in.inl->b.data(), 4.0, h);
  std::vector<std::uint8_t> m(in.pairs->n);
  refmaskH(in.pairs->d.data(), n, h, 4.0, m.data());
  EXPECT_EQ(std::memcmp(full.out[0]->d.data(), h, sizeof h), 0);
  EXPECT_EQ(full.out[1]->b, m);
  for (int nlhs = 0; nlhs <= 4; ++nlhs) {
    SCOPED_TRACE(nlhs);
    const CallResult r = host.call(Plugin::Refine, nlhs, in.all());
    ASSERT_FALSE(r.errored);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_FALSE(r.wrote_past_slots);
    ASSERT_EQ(r.out.size(), static_cast<std::size_t>(nlhs > 1 ? nlhs : 1));
    EXPECT_EQ(r.out[0]->d, full.out[0]->d);
    for (int k = 3; k < nlhs; ++k) EXPECT_EQ(r.out[k], nullptr);
  }
  // The inputs are not changed.
  EXPECT_EQ(input, in.model->d);
}

// Each bad input ends the call with its message and identifier, nothing
// left allocated.
TEST(RefineEntry, BadInputsEndTheCallWithTheirMessageAndIdentifier) {
  struct Bad {
    int slot;  // the input replaced
    ArrayPtr value;
    const char* message;
    const char* id;
  };
  std::vector<Bad> bad;
  bad.push_back({0, make_double(5, 120), "DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).\n\n", "kestrel:invalidPairs"});
  bad.push_back({1, make_double(3, 4), "DOUBLE 3x3 matrix expected as second parameter (the model M of a kestrel plug-in).\n\n", "kestrel:invalidModel"});
  bad.push_back({2, make_double(1, 120, std::vector<double>(120, 2.0).data()), "LOGICAL or DOUBLE (0/1) vector expected as third parameter (inlier mask INL, one element per column of TC_PAIRS).\n\n", "kestrel:invalidMask"});
  bad.push_back({3, make_scalar(-1), "DOUBLE scalar expected as fourth parameter (threshold) and should be positive and finite.\n\n", "kestrel:invalidThreshold"});
  bad.push_back({4, make_string("E"), "'H' or 'F' expected as fifth parameter (model kind: 'H' for kestrelH and kestrelHiter, 'F' for kestrelF and kestrelFiter).\n\n", "kestrel:invalidKind"});
  const Inputs in = homography_inputs();
  SimHost host;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.id);
    std::vector<const HostArray*> args = in.all();
    args[static_cast<std::size_t>(b.slot)] = b.value.get();
    const CallResult r = host.call(Plugin::Refine, 3, args);
    EXPECT_TRUE(r.errored);
    EXPECT_EQ(r.error, b.message);
    EXPECT_EQ(r.error_id, b.id);
    EXPECT_EQ(r.leaked, 0);
  }
}

TEST(RefineEntry, OutOfMemoryLeavesNothingAllocated) {
  const Inputs in = homography_inputs();
  SimHost host;
  int failures = 0;
  for (long k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    fail_allocation_after(k);
    const CallResult r = host.call(Plugin::Refine, 3, in.all());
    fail_allocation_after(-1);
    EXPECT_EQ(r.leaked, 0);
    if (r.errored) {
      ++failures;
      EXPECT_EQ(r.error, "kestrel: out of memory for the work buffers of this call.\n\n");
      EXPECT_EQ(r.error_id, "kestrel:outOfMemory");
    }
  }
  EXPECT_GE(failures, 4);  // every buffer of the call: the refinement's, the cost's and the mask's
}

// Ctrl-C during the refinement ends kestrelRefine's call as the plug-ins'
// calls end: interrupted, no error, nothing left allocated; at every check
// point of the refinement. A check that never fires gives the outputs of a
// call without one.
TEST(RefineEntry, InterruptAtEveryCheckPoint) {
  const Inputs in = homography_inputs();
  SimHost host;
  const CallResult plain = host.call(Plugin::Refine, 3, in.all());
  ASSERT_FALSE(plain.errored) << plain.error;
  test::CountingCheck never;
  host.set_interrupt_check(test::CountingCheck::check, &never);
  const CallResult ref = host.call(Plugin::Refine, 3, in.all());
  ASSERT_FALSE(ref.errored || ref.interrupted);
  EXPECT_EQ(ref.out[0]->d, plain.out[0]->d);
  EXPECT_EQ(ref.out[1]->b, plain.out[1]->b);
  const long checks = never.calls;
  ASSERT_GE(checks, 3);
  for (long k = 0; k < checks; ++k) {
    SCOPED_TRACE(k);
    test::CountingCheck cc;
    cc.after = k;
    host.set_interrupt_check(test::CountingCheck::check, &cc);
    const CallResult r = host.call(Plugin::Refine, 3, in.all());
    EXPECT_TRUE(r.interrupted);
    EXPECT_FALSE(r.errored) << r.error;
    EXPECT_EQ(r.leaked, 0);
    EXPECT_FALSE(r.wrote_past_slots);
    EXPECT_EQ(cc.calls, k + 1);
  }
}

}  // namespace
}  // namespace kestrel
