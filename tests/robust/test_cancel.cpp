// The cancellation check of the drivers: where a cancelled run stops, what
// it leaves behind, and that the check belongs to the thread that set it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "robust/cancel.h"
#include "robust/exp_ranF.h"
#include "robust/exp_ranH.h"
#include "robust/randgen.h"
#include "robust/rtools.h"
#include "support/cancel_probe.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::CountingCheck;
using test::same_state;
using test::SynthPairs;

struct DriverRun {
  std::vector<std::uint8_t> inl;
  std::vector<std::int32_t> stats;
  double model[9] = {};
  RunStatus status = RunStatus::ok;
  int samples_seen = 0;
};

void count_sample(const std::int32_t*, int, void* ctx) { ++*static_cast<int*>(ctx); }

// One driver run from srand(seed), LO off, counting the samples it draws.
DriverRun run_driver(bool homography, const SynthPairs& s, int max_samples, unsigned seed) {
  DriverRun r;
  r.inl.assign(static_cast<std::size_t>(s.n), 7);
  r.stats.assign(static_cast<std::size_t>(s.n) + 3, 0);
  set_sample_observer(count_sample, &r.samples_seen);
  srand(seed);
  RansacSettings o;  // confidence 0.95, no inlier limit
  o.threshold = 4.0;
  o.lo = LocalOpt::off;
  o.max_samples = max_samples;
  const EstimateOutputs out{r.model, r.inl.data(), r.stats.data()};
  r.status = homography ? exp_ransacH(s.u.data(), s.n, o, out)
                        : exp_ransacF(s.u.data(), s.n, o, FLocalOpt::inner_ransac, out);
  set_sample_observer(nullptr, nullptr);
  return r;
}

// A run cancelled at its k+1-th check point (before sample k+1) has drawn
// exactly the k samples, and left the generator exactly where a run limited
// to k samples leaves it; it writes neither the mask nor the counts.
TEST(Cancel, ARunStopsBeforeTheSampleWhoseCheckAnswersTrue) {
  for (bool homography : {true, false}) {
    const SynthPairs s = homography ? test::make_h_scene(60, 0.5, 0.7, 3) : test::make_f_scene(60, 0.5, 0.7, 3);
    for (long k : {0L, 1L, 2L, 17L, 49L, 50L, 51L}) {
      SCOPED_TRACE(::testing::Message() << (homography ? "H" : "F") << ", cancelled after " << k << " checks");
      DriverRun limited = run_driver(homography, s, static_cast<int>(k), 11);
      ASSERT_EQ(limited.status, RunStatus::ok);
      const RandState after_limited = get_rand_state();

      CountingCheck c;
      c.after = k;
      DriverRun cancelled;
      {
        CancelScope scope(CountingCheck::check, &c);
        cancelled = run_driver(homography, s, 100000, 11);
      }
      EXPECT_EQ(cancelled.status, RunStatus::cancelled);
      EXPECT_EQ(c.calls, k + 1) << "the check is not asked again once it answered true";
      EXPECT_EQ(cancelled.samples_seen, k);
      EXPECT_TRUE(same_state(get_rand_state(), after_limited));
      EXPECT_EQ(cancelled.inl, std::vector<std::uint8_t>(static_cast<std::size_t>(s.n), 7));
      EXPECT_EQ(cancelled.stats[0], 0);
      EXPECT_EQ(cancelled.stats[1], 0);
    }
  }
}

// Without a check, or with one that never answers true, a run is the same
// run, and the check is asked once per sample when no local optimisation runs.
TEST(Cancel, AFalseCheckChangesNothing) {
  for (bool homography : {true, false}) {
    SCOPED_TRACE(homography ? "H" : "F");
    const SynthPairs s = homography ? test::make_h_scene(80, 0.5, 0.5, 5) : test::make_f_scene(80, 0.5, 0.5, 5);
    const DriverRun plain = run_driver(homography, s, 300, 21);
    CountingCheck c;
    DriverRun checked;
    {
      CancelScope scope(CountingCheck::check, &c);
      checked = run_driver(homography, s, 300, 21);
    }
    ASSERT_EQ(checked.status, RunStatus::ok);
    EXPECT_EQ(std::memcmp(plain.model, checked.model, sizeof plain.model), 0);
    EXPECT_EQ(plain.inl, checked.inl);
    EXPECT_EQ(plain.stats, checked.stats);
    EXPECT_EQ(c.calls, checked.stats[0]);
  }
}

// The check is the installing thread's: a run on another thread does not
// see it, and it is gone once its scope ends.
TEST(Cancel, TheCheckBelongsToTheThreadAndTheScope) {
  const SynthPairs s = test::make_f_scene(40, 0.5, 0.3, 9);
  CountingCheck always;
  always.after = 0;
  DriverRun here, there;
  {
    CancelScope scope(CountingCheck::check, &always);
    std::thread other([&] { there = run_driver(false, s, 50, 1); });
    other.join();
    here = run_driver(false, s, 50, 1);
  }
  EXPECT_EQ(there.status, RunStatus::ok);
  EXPECT_GT(there.stats[0], 0);
  EXPECT_EQ(here.status, RunStatus::cancelled);
  EXPECT_EQ(here.samples_seen, 0);
  EXPECT_EQ(always.calls, 1);
  EXPECT_EQ(run_driver(false, s, 50, 1).status, RunStatus::ok);
}

}  // namespace
}  // namespace kestrel
