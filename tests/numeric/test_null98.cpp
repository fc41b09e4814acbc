// null98 against the full SVD it stands in for: where it answers, the null
// vector has svduv's bits and svduv's singular values pass the rank test;
// where it cannot show that (degenerate, near-degenerate, non-finite or
// badly scaled samples), it says so.
#include "numeric/null98.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "numeric/dense.h"

namespace kestrel {
namespace {

#ifdef KESTREL_LAPACK_IS_REFERENCE

struct Svd {
  double d[8], U[81], V[64];
  bool rank_deficient() const { return sample_rank_deficient(d); }
};

Svd full_svd(const double* a) {
  Svd s;
  double c[72];
  std::memcpy(c, a, sizeof c);
  svduv(s.d, c, s.U, 9, s.V, 8);
  return s;
}

// A homography-like sample: rows of pixel-size pairs, the last column of
// each row pair a product of coordinates, scaled by `scale`.
void random_sample(double* a, std::mt19937& gen, double scale) {
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int i = 0; i < 72; ++i) a[i] = scale * nd(gen) * (i % 8 == 7 ? 300.0 : 1.0);
}

// Checks one matrix; returns whether null98 answered.
bool agrees(const double* a, const char* what, int rep) {
  double h[9];
  const bool shown = null98(a, h);
  if (!shown) return false;
  const Svd s = full_svd(a);
  EXPECT_FALSE(s.rank_deficient()) << what << " " << rep << ": null98 passed a sample the SVD rejects";
  for (int i = 0; i < 9; ++i) {
    const double u = s.U[9 * i + 8];
    EXPECT_EQ(std::memcmp(&h[i], &u, sizeof u), 0)
        << what << " " << rep << ": h[" << i << "] " << h[i] << " vs " << u;
  }
  return true;
}

TEST(Null98, RandomSamplesGiveTheSvdNullVectorBitForBit) {
  std::mt19937 gen(31);
  int shown = 0;
  for (int rep = 0; rep < 3000; ++rep) {
    double a[72];
    random_sample(a, gen, rep % 3 == 0 ? 1e-3 : (rep % 3 == 1 ? 1.0 : 1e3));
    shown += agrees(a, "random", rep);
  }
  EXPECT_EQ(shown, 3000);  // well-conditioned samples never need the full SVD
}

// Rank 7 (a column repeated), then nudged off it by ever smaller amounts:
// across the threshold of the rank test null98 must either decline or
// agree with the SVD.
TEST(Null98, NearlyRankDeficientSamplesAreLeftToTheSvd) {
  std::mt19937 gen(32);
  std::normal_distribution<double> nd(0.0, 1.0);
  int declined = 0, answered = 0;
  for (int rep = 0; rep < 400; ++rep) {
    double a[72];
    random_sample(a, gen, 1.0);
    const double nudge = std::pow(10.0, -(rep % 20));
    for (int r = 0; r < 9; ++r) a[8 * r + 3] = a[8 * r + 2] + nudge * nd(gen);
    const bool shown = agrees(a, "near rank 7", rep);
    (shown ? answered : declined) += 1;
    // Every sample the SVD rejects must be among the declined ones.
    if (full_svd(a).rank_deficient()) EXPECT_FALSE(shown) << "near rank 7 " << rep;
  }
  EXPECT_GT(declined, 0);  // the exact and nearly exact repeats
  EXPECT_GT(answered, 0);
}

TEST(Null98, DegenerateNonFiniteAndBadlyScaledSamplesAreDeclined) {
  std::mt19937 gen(33);
  double h[9];
  double a[72];
  random_sample(a, gen, 1.0);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    double b[72];
    std::memcpy(b, a, sizeof b);
    b[17] = bad;
    EXPECT_FALSE(null98(b, h)) << bad;
  }
  double zero[72] = {};
  EXPECT_FALSE(null98(zero, h));
  for (double scale : {0x1p-470, 0x1p470}) {  // dgesvd would rescale these first
    double b[72];
    for (int i = 0; i < 72; ++i) b[i] = a[i] * scale;
    EXPECT_FALSE(null98(b, h)) << scale;
  }
  double rank7[72];
  std::memcpy(rank7, a, sizeof rank7);
  for (int r = 0; r < 9; ++r) rank7[8 * r + 5] = 2 * rank7[8 * r + 1];
  EXPECT_FALSE(null98(rank7, h));
  EXPECT_TRUE(full_svd(rank7).rank_deficient());
}

#else

TEST(Null98, NotBuiltWithoutTheReferenceLapack) { GTEST_SKIP() << "null98 follows the reference LAPACK"; }

#endif

}  // namespace
}  // namespace kestrel
