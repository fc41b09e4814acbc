// Ctrl-C through the in-process host. An interrupt at any check point of the
// estimators (between samples, between the iterations of a local
// optimisation) ends the call as if it had not been made: no output slot
// written, no array or work buffer left, the generator as it was before the
// call, and the next call gives exactly the answer of an uninterrupted one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/sim_host.h"
#include "robust/randgen.h"
#include "robust/pool.h"
#include "robust/threads.h"
#include "support/heap.h"
#include "support/cancel_probe.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::CountingCheck;
using test::same_state;

// The outputs of a finished call, for bit-for-bit comparison.
struct Outputs {
  std::vector<double> model;
  std::vector<std::uint8_t> inl;
  std::vector<std::int32_t> stats;
  bool operator==(const Outputs& o) const {
    return model.size() == o.model.size() &&
           std::memcmp(model.data(), o.model.data(), model.size() * sizeof(double)) == 0 &&
           inl == o.inl && stats == o.stats;
  }
};

Outputs outputs_of(const CallResult& r) {
  Outputs o;
  if (r.out.size() == 3 && r.out[0] && r.out[1] && r.out[2]) {
    o.model = r.out[0]->d;
    o.inl = r.out[1]->b;
    o.stats = r.out[2]->i;
  }
  return o;
}

struct Case {
  const char* what;
  Plugin plugin;
  int lo;
  bool seeded;  // RAND_SEED given, or the generator's sequence continued
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Interrupt : public ::testing::TestWithParam<Case> {};

TEST_P(Interrupt, AtEveryCheckPointTheCallLeavesNothingAndTheNextCallIsUntouched) {
  const Case& c = GetParam();
  const bool h = c.plugin == Plugin::H || c.plugin == Plugin::Hiter;
  // Enough outliers that sampling goes past the 50th sample, so that both
  // trigger rules of the local optimisation fire.
  const test::SynthPairs s = h ? test::make_h_scene(70, 0.5, 0.6, 4) : test::make_f_scene(70, 0.5, 0.5, 4);
  std::vector<ArrayPtr> args;
  args.push_back(make_double(6, static_cast<std::size_t>(s.n), s.u.data()));
  for (double x : {4.0}) args.push_back(make_scalar(x));
  args.push_back(make_int32(c.lo));
  for (double x : {0.99, 0.0, 120.0}) args.push_back(make_scalar(x));
  if (c.seeded) args.push_back(make_scalar(77));
  std::vector<const HostArray*> in;
  for (const ArrayPtr& a : args) in.push_back(a.get());

  srand(5);
  const RandState start = get_rand_state();
  SimHost host;
  CountingCheck never;
  host.set_interrupt_check(CountingCheck::check, &never);
  const CallResult ref = host.call(c.plugin, 3, in);
  ASSERT_FALSE(ref.errored || ref.interrupted) << ref.error;
  const Outputs want = outputs_of(ref);
  const RandState after_ref = get_rand_state();
  const long checks = never.calls;
  const int samples = want.stats[0];
  if (c.lo == 0)
    EXPECT_EQ(checks, samples) << "one check point per sample";
  else
    EXPECT_GT(checks, samples) << "the local optimisations' iterations are check points too";

  // The workers of the calls' threads stay for the process: started first,
  // they are no growth of the heap below, whichever call would start them.
  start_worker_pool(run_threads());
  const std::size_t heap_before = test::heap_in_use();
  for (long k = 0; k <= checks; ++k) {
    SCOPED_TRACE(::testing::Message() << c.what << ": interrupt after " << k << " of " << checks << " checks");
    set_rand_state(start);
    CountingCheck cc;
    cc.after = k;
    host.set_interrupt_check(CountingCheck::check, &cc);
    {
      const CallResult r = host.call(c.plugin, 3, in);
      EXPECT_FALSE(r.errored) << r.error;
      EXPECT_FALSE(r.wrote_past_slots);
      EXPECT_EQ(r.leaked, 0);
      if (k < checks) {
        EXPECT_TRUE(r.interrupted);
        EXPECT_EQ(cc.calls, k + 1);
        for (const ArrayPtr& o : r.out) EXPECT_EQ(o, nullptr) << "an output slot was written";
        EXPECT_TRUE(same_state(get_rand_state(), start)) << "the generator moved";
      } else {
        EXPECT_FALSE(r.interrupted);
        EXPECT_TRUE(outputs_of(r) == want);
      }
    }
    if (k == checks) continue;
    // The next call of the session, without a reseed: the uninterrupted answer.
    host.set_interrupt_check(CountingCheck::check, &never);
    const CallResult next = host.call(c.plugin, 3, in);
    ASSERT_FALSE(next.errored || next.interrupted);
    EXPECT_TRUE(outputs_of(next) == want);
    EXPECT_TRUE(same_state(get_rand_state(), after_ref));
    if (::testing::Test::HasFailure()) break;  // one interrupt point's report is enough
  }
  // The C++ runtime keeps about a kilobyte of its own after the first
  // exceptions a process throws, once, and the C library's allocator some
  // kilobytes of bookkeeping as the calls' threads come and go (memcheck
  // finds nothing lost there). The smallest buffer a call allocates (the
  // index pool, 280 bytes here) left behind at each of the 100 and more
  // interrupt points would be far over this. (Under valgrind, memcheck's
  // leak check stands in for the measure.)
  constexpr std::size_t kSlack = 8192;
  if (!test::under_valgrind())
    EXPECT_LE(test::heap_in_use(), heap_before + kSlack)
        << "the heap grew by " << (test::heap_in_use() - heap_before) << " bytes over " << checks << " interrupted calls";
  EXPECT_GE(checks, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, Interrupt,
    ::testing::Values(Case{"kestrelH LO on", Plugin::H, 1, true}, Case{"kestrelH LO off", Plugin::H, 0, false},
                      Case{"kestrelHiter LO on, no seed", Plugin::Hiter, 1, false},
                      Case{"kestrelF LO on", Plugin::F, 1, true}, Case{"kestrelF LO on, no seed", Plugin::F, 1, false},
                      Case{"kestrelF LO off", Plugin::F, 0, true},
                      Case{"kestrelFiter LO on", Plugin::Fiter, 1, false}),
    [](const ::testing::TestParamInfo<Case>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A host whose interrupt state never becomes pending is not slowed into a
// different answer: the call is the one without any check installed.
TEST(Interrupt, AHostThatNeverInterruptsGivesTheSameAnswer) {
  const test::SynthPairs s = test::make_f_scene(90, 0.5, 0.4, 8);
  const ArrayPtr u = make_double(6, static_cast<std::size_t>(s.n), s.u.data());
  const ArrayPtr thr = make_scalar(4), lo = make_int32(1), conf = make_scalar(0.99), lim = make_scalar(0),
                 ms = make_scalar(500), seed = make_scalar(3);
  const std::vector<const HostArray*> in{u.get(), thr.get(), lo.get(), conf.get(), lim.get(), ms.get(), seed.get()};
  SimHost plain, watched;
  CountingCheck never;
  watched.set_interrupt_check(CountingCheck::check, &never);
  for (Plugin p : {Plugin::H, Plugin::F, Plugin::Fiter}) {
    const CallResult a = plain.call(p, 3, in), b = watched.call(p, 3, in);
    EXPECT_TRUE(outputs_of(a) == outputs_of(b)) << plugin_name(p);
  }
  EXPECT_GT(never.calls, 0);
}

}  // namespace
}  // namespace kestrel
