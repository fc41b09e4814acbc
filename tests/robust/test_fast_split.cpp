// The fast mode's split passes, reached with a few thousand pairs through
// FastSplitScope: the set's copy in its order with its design rows, the
// passes over all pairs (those of the local optimisations and of the final
// model) and the verification's rest after a model has survived its first
// pairs, cut into many pieces over the threads, give the bits of the
// unsplit run at every thread count. 4098 pairs also make two pieces of the
// homography's normalising sums.
#include <gtest/gtest.h>

#include <cstring>

#include "robust/estimate.h"
#include "robust/fast_ransac.h"
#include "robust/randgen.h"
#include "support/cancel_probe.h"
#include "support/synth.h"

namespace kestrel {
namespace {

struct Case {
  const char* name;
  bool hom;
  FMethod method;
  int n;
  double outliers;
};
// Pair counts that are not multiples of four or of the pieces, so that the
// last piece is short.
const Case kCases[] = {{"H", true, FMethod::inner_ransac, 3001, 0.3},
                       {"H", true, FMethod::inner_ransac, 4098, 0.6},
                       {"F", false, FMethod::inner_ransac, 3001, 0.3},
                       {"F", false, FMethod::inner_ransac, 4098, 0.6},
                       {"Fiter", false, FMethod::iterated_ls, 3001, 0.3},
                       {"Fiter", false, FMethod::iterated_ls, 4098, 0.6}};

EstimateResult run(const Case& c, const test::SynthPairs& s, int threads) {
  EstimateOptions o;
  o.mode = Mode::fast;
  o.threshold = 4.0;
  o.confidence = 0.99;
  o.seeded = true;
  o.seed = 17;
  o.threads = threads;
  return c.hom ? estimate_homography(s.u.data(), s.n, o) : estimate_fundamental(s.u.data(), s.n, o, c.method);
}

TEST(FastSplit, SplitPassesGiveTheUnsplitBitsAtEveryThreadCount) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.n << " outliers " << c.outliers);
    const test::SynthPairs s =
        c.hom ? test::make_h_scene(c.n, 0.5, c.outliers, 23) : test::make_f_scene(c.n, 0.5, c.outliers, 23);
    // Far below the default counts: the run is not split.
    const EstimateResult plain = run(c, s, 1);
    const RandState after = get_rand_state();
    ASSERT_EQ(plain.status, RunStatus::ok);
    ASSERT_GT(plain.stats[kFastLocalOpts], 0);  // the local optimisation's full passes ran
    int found = 0, truth = 0;
    for (int i = 0; i < s.n; ++i) {
      truth += s.inlier[i];
      found += s.inlier[i] && plain.inliers[i];
    }
    EXPECT_GE(found, 0.95 * truth);
    // Every pass over all pairs split, the rest of a model split after 512
    // pairs, pieces of 64 pairs and more: tens of pieces a pass.
    const FastSplitScope split(1000, 512, 64);
    for (int t : {1, 2, 3, 8, 16}) {
      SCOPED_TRACE(::testing::Message() << t << " threads");
      const EstimateResult r = run(c, s, t);
      EXPECT_EQ(std::memcmp(plain.model, r.model, sizeof plain.model), 0);
      EXPECT_EQ(plain.inliers, r.inliers);
      EXPECT_EQ(plain.stats, r.stats);
      EXPECT_EQ(plain.refined, r.refined);
      EXPECT_EQ(std::memcmp(&plain.refine_info.cost, &r.refine_info.cost, sizeof(double)), 0);
      EXPECT_TRUE(test::same_state(after, get_rand_state()));
    }
  }
}

}  // namespace
}  // namespace kestrel
