// Memory over many calls in one process: a thousand calls of every kind
// (runs of each plug-in, each error exit, the usage text, outputs the
// caller did not ask for, failed work-buffer allocations) leave the heap as
// they found it. The host's own count sees leaked arrays; this sees every
// other allocation too (work buffers, console text, anything the core keeps).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gateway/sim_host.h"
#include "numeric/workbuf.h"
#include "support/heap.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using Class = HostArray::Class;

using test::heap_in_use;
using test::under_valgrind;

// One call of the mix, with its inputs and the outcome it must have.
struct Kind {
  std::string what;
  Plugin plugin;
  int nlhs;
  std::vector<ArrayPtr> inputs;
  long fail_after = -1;
  const char* error = nullptr;  // the expected error exit, or null for none
};

std::vector<ArrayPtr> args(ArrayPtr pairs, double thr, int lo, const std::vector<double>& opt) {
  std::vector<ArrayPtr> v;
  v.push_back(std::move(pairs));
  v.push_back(make_scalar(thr));
  v.push_back(make_int32(lo));
  for (double x : opt) v.push_back(make_scalar(x));
  return v;
}

ArrayPtr scene(Plugin p, int n, unsigned seed) {
  const bool h = p == Plugin::H || p == Plugin::Hiter;
  const test::SynthPairs s = h ? test::make_h_scene(n, 0.5, 0.4, seed) : test::make_f_scene(n, 0.5, 0.4, seed);
  return make_double(6, static_cast<std::size_t>(n), s.u.data());
}

std::vector<Kind> the_mix() {
  const char* const kErrPairs =
      "DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).\n\n";
  const char* const kErrThreshold = "DOUBLE scalar expected as second parameter (threshold).\n\n";
  const char* const kErrLo = "INT32 scalar expected as third parameter (LO on/off).\n\n";
  const char* const kErrConf =
      "DOUBLE scalar expected as fourth parameter (confidence) and should be less then or equal to 1.\n\n";
  const char* const kErrMemory = "kestrel: out of memory for the work buffers of this call.\n\n";

  std::vector<Kind> mix;
  for (Plugin p : {Plugin::H, Plugin::Hiter, Plugin::F, Plugin::Fiter}) {
    const std::string name = plugin_name(p);
    mix.push_back({name + " LO on", p, 3, args(scene(p, 60, 3), 4, 1, {0.99, 0, 80, 11})});
    mix.push_back({name + " LO off, one output", p, 1, args(scene(p, 60, 4), 4, 0, {0.99, 0, 80, 12})});
    mix.push_back({name + " inlier limit, no outputs asked", p, 0, args(scene(p, 60, 5), 4, 1, {0.99, 10, 80, 13})});
    mix.push_back({name + " NaN and Inf pairs", p, 2, args(scene(p, 40, 6), 4, 1, {NAN, 0, 30, 14})});
    mix.back().inputs[0]->d[3] = NAN;
    mix.back().inputs[0]->d[10] = INFINITY;
    mix.push_back({name + " too few pairs", p, 3, args(scene(p, 3, 7), 4, 1, {0.95, 0, 50, 15})});
    mix.push_back({name + " usage", p, 3, args(scene(p, 10, 8), 4, 1, {})});
    mix.back().inputs.resize(2);
    std::vector<ArrayPtr> bad = args(make_array(Class::Single, 6, 20), 4, 1, {});
    mix.push_back({name + " single TC_PAIRS", p, 3, std::move(bad), -1, kErrPairs});
    bad = args(scene(p, 20, 9), 4, 1, {});
    bad[1] = make_double(1, 2);
    mix.push_back({name + " 1x2 THRESHOLD", p, 3, std::move(bad), -1, kErrThreshold});
    bad = args(scene(p, 20, 9), 4, 1, {});
    bad[2] = make_scalar(1);
    mix.push_back({name + " double LO", p, 3, std::move(bad), -1, kErrLo});
    mix.push_back({name + " CONF 2", p, 3, args(scene(p, 20, 9), 4, 1, {2}), -1, kErrConf});
    for (long k : {0L, 1L, 2L})
      mix.push_back({name + " failing allocation " + std::to_string(k), p, 3,
                     args(scene(p, 60, 10), 4, 1, {0.99, 0, 80, 16}), k, k == 0 ? kErrMemory : nullptr});
  }
  return mix;
}

// Runs kind k of the mix once and checks its outcome; false on a mismatch.
bool run_kind(SimHost& host, const Kind& k, std::string& why) {
  std::vector<const HostArray*> in;
  for (const auto& a : k.inputs) in.push_back(a.get());
  fail_allocation_after(k.fail_after);
  const CallResult r = host.call(k.plugin, k.nlhs, in);
  fail_allocation_after(-1);
  if (r.leaked != 0 || r.wrote_past_slots) why = "arrays leaked or slots overrun";
  else if (k.error && (!r.errored || r.error != k.error)) why = "not the expected error exit: " + r.error;
  else if (!k.error && k.fail_after < 0 && r.errored) why = "unexpected error exit: " + r.error;
  else if (r.errored)
    for (const auto& o : r.out)
      if (o) why = "an output with the error exit";
  return why.empty();
}

TEST(Leaks, AThousandCallsOfEveryKindLeaveTheHeapAsTheyFoundIt) {
  const std::vector<Kind> mix = the_mix();
  SimHost host;
  // One round first: whatever the process sets up once (stream buffers,
  // thread-local state) is allocated before the count starts.
  for (const Kind& k : mix) {
    std::string why;
    ASSERT_TRUE(run_kind(host, k, why)) << k.what << ": " << why;
  }
  constexpr int kCalls = 1000;
  const std::size_t before = heap_in_use();
  for (int c = 0; c < kCalls; ++c) {
    const Kind& k = mix[static_cast<std::size_t>(c) % mix.size()];
    std::string why;
    ASSERT_TRUE(run_kind(host, k, why)) << "call " << c << ", " << k.what << ": " << why;
  }
  const std::size_t after = heap_in_use();
  if (under_valgrind()) return;  // memcheck's leak check at exit sees these calls
  // The smallest allocation a call makes (a 3x3 model array) leaked once
  // per call would be well over this.
  constexpr std::size_t kSlack = 4096;
  EXPECT_LE(after, before + kSlack) << "the heap grew by " << (after - before) << " bytes over " << kCalls
                                    << " calls";
}

// The measure itself sees a leak of the size the test above guards against.
TEST(Leaks, TheHeapMeasureSeesSmallLeaks) {
  if (under_valgrind()) GTEST_SKIP() << "memcheck checks the leaks under valgrind";
  const std::size_t before = heap_in_use();
  std::vector<HostArray*> kept;
  for (int c = 0; c < 100; ++c) kept.push_back(make_array(Class::Double, 3, 3).release());
  const std::size_t after = heap_in_use();
  for (HostArray* a : kept) delete a;
  EXPECT_GE(after, before + 100 * 9 * sizeof(double));
}

}  // namespace
}  // namespace kestrel
