// Sampling (sample, randsubset, multirsample, rsampleT) and the sample count
// (nsamples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "robust/randgen.h"
#include "robust/rtools.h"

namespace kestrel {
namespace {

using Pool = std::vector<std::int32_t>;

Pool fresh_pool(int n) {
  Pool p(n);
  std::iota(p.begin(), p.end(), 0);
  return p;
}

// Re-computation of one draw from the stated rule, on kestrel's generator:
// r = random() mod (n - i), swap pool[r] and pool[n-1-i].
std::int32_t reference_draw(Pool& pool, int n, int i) {
  const long r = kestrel::random() % (n - i);
  std::swap(pool[r], pool[n - 1 - i]);
  return pool[n - 1 - i];
}

bool generator_states_equal(const RandState& a, const RandState& b) {
  return std::equal(a.r, a.r + 31, b.r) && a.f == b.f && a.b == b.b;
}

// Every test seeds the generator and puts the process state back afterwards.
class RtoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_rand_state();
    kestrel::srand(2024);
  }
  void TearDown() override { set_rand_state(saved_); }

 private:
  RandState saved_{};
};

// ---------------------------------------------------------------- sample

using RtoolsSample = RtoolsTest;

TEST_F(RtoolsSample, FourOfFiveStandDistinctAtTheEndFirstDrawLast) {
  for (int trial = 0; trial < 200; ++trial) {
    Pool pool = fresh_pool(5);
    std::int32_t drawn[4];
    for (int i = 0; i < 4; ++i) drawn[i] = sample(pool.data(), 5, i);

    for (int i = 0; i < 4; ++i) {
      EXPECT_GE(drawn[i], 0);
      EXPECT_LT(drawn[i], 5);
      EXPECT_EQ(pool[4 - i], drawn[i]) << "trial " << trial << ", draw " << i;
    }
    Pool sorted_draws(drawn, drawn + 4);
    std::sort(sorted_draws.begin(), sorted_draws.end());
    EXPECT_EQ(std::adjacent_find(sorted_draws.begin(), sorted_draws.end()), sorted_draws.end())
        << "trial " << trial;
    Pool sorted_pool = pool;
    std::sort(sorted_pool.begin(), sorted_pool.end());
    EXPECT_EQ(sorted_pool, fresh_pool(5)) << "the pool stays a permutation";
  }
}

// Draws follow the rule exactly: the same generator state gives the same
// values and the same permutation as the re-computation, sample after sample
// on one persisting pool.
struct DrawCase {
  int n, k;
};
void PrintTo(const DrawCase& c, std::ostream* os) { *os << "n " << c.n << ", k " << c.k; }

class RtoolsSampleRule : public RtoolsTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(RtoolsSampleRule, MatchesRecomputationOnPersistingPool) {
  const int n = GetParam().n, k = GetParam().k;
  Pool pool = fresh_pool(n), ref = pool;
  for (int round = 0; round < 300; ++round) {
    const RandState before = get_rand_state();
    std::vector<std::int32_t> got(k), expected(k);
    for (int i = 0; i < k; ++i) got[i] = sample(pool.data(), n, i);
    const RandState after = get_rand_state();

    set_rand_state(before);
    for (int i = 0; i < k; ++i) expected[i] = reference_draw(ref, n, i);
    ASSERT_EQ(got, expected) << "round " << round;
    ASSERT_EQ(pool, ref) << "round " << round;
    // One generator value per draw, no more.
    ASSERT_TRUE(generator_states_equal(get_rand_state(), after)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(RtoolsSizes, RtoolsSampleRule,
                         ::testing::Values(DrawCase{5, 4}, DrawCase{4, 4}, DrawCase{1, 1},
                                           DrawCase{7, 7}, DrawCase{50, 4}, DrawCase{1000, 7}),
                         [](const ::testing::TestParamInfo<DrawCase>& p) {
                           return "n" + std::to_string(p.param.n) + "k" +
                                  std::to_string(p.param.k);
                         });

// The last draw of a full permutation has one choice: n - i = 1 must not call
// for a modulus of 0 and must leave pool[0] where it is.
TEST_F(RtoolsSample, LastDrawOfFullPermutationTakesTheOnlyEntry) {
  Pool pool = fresh_pool(6);
  for (int i = 0; i < 5; ++i) sample(pool.data(), 6, i);
  const std::int32_t remaining = pool[0];
  EXPECT_EQ(sample(pool.data(), 6, 5), remaining);
  EXPECT_EQ(pool[0], remaining);
}

// ---------------------------------------------------------------- randsubset

using RtoolsRandsubset = RtoolsTest;

TEST_F(RtoolsRandsubset, DrawsLikeSampleAndPointsAtTheDrawnValues) {
  const struct { int n, k; } cases[] = {{20, 7}, {30, 14}, {16, 16}, {15, 1}, {100, 50}};
  for (const auto& c : cases) {
    Pool pool = fresh_pool(c.n);
    // Pre-permute, as a subset of an inlier list usually is.
    for (int i = 0; i < c.n; ++i) sample(pool.data(), c.n, 0);
    Pool ref = pool;
    const RandState before = get_rand_state();
    const std::int32_t* p = randsubset(pool.data(), c.n, c.k);
    set_rand_state(before);
    for (int i = 0; i < c.k; ++i) reference_draw(ref, c.n, i);

    EXPECT_EQ(p, pool.data() + c.n - c.k) << "n " << c.n << ", k " << c.k;
    EXPECT_EQ(pool, ref) << "n " << c.n << ", k " << c.k;
  }
}

TEST_F(RtoolsRandsubset, NonPositiveCountDrawsNothing) {
  for (const int k : {0, -1, -5}) {
    Pool pool = fresh_pool(10);
    const RandState before = get_rand_state();
    randsubset(pool.data(), 10, k);
    EXPECT_EQ(pool, fresh_pool(10)) << "k " << k;
    EXPECT_TRUE(generator_states_equal(get_rand_state(), before)) << "k " << k;
  }
  Pool pool = fresh_pool(10);
  EXPECT_EQ(randsubset(pool.data(), 10, 0), pool.data() + 10);
}

// ---------------------------------------------------------------- gathers

using RtoolsGather = RtoolsTest;

constexpr double kSentinel = -999.25;

// Distinct value for every (row, column) of a design matrix.
double entry(int row, int col) { return 1000.0 * col + row + 0.5; }

// The homography driver's call: 2N x 9 column-major design matrix (two rows
// per correspondence), rows 9, width 2, k 4 -> 9 x 8 row-major sample
// matrix whose row j is design column j and whose column 2s + e is equation
// e of the s-th drawn correspondence.
TEST_F(RtoolsGather, MultirsampleBuildsHomographySampleMatrix) {
  for (const int N : {4, 5, 37}) {
    std::vector<double> design(2 * N * 9);
    for (int r = 0; r < 2 * N; ++r)
      for (int j = 0; j < 9; ++j) design[r + 2 * N * j] = entry(r, j);

    Pool pool = fresh_pool(N);
    for (int round = 0; round < 20; ++round) {
      Pool ref = pool;
      const RandState before = get_rand_state();
      std::vector<double> dst(72 + 8, kSentinel);
      multirsample(design.data(), 9, 2, pool.data(), 4, N, dst.data());
      set_rand_state(before);
      for (int s = 0; s < 4; ++s) reference_draw(ref, N, s);
      ASSERT_EQ(pool, ref) << "N " << N << ", round " << round;

      for (int j = 0; j < 9; ++j)
        for (int s = 0; s < 4; ++s)
          for (int e = 0; e < 2; ++e) {
            const int c = pool[N - 1 - s];  // the s-th draw
            EXPECT_EQ(dst[j * 8 + 2 * s + e], entry(2 * c + e, j))
                << "N " << N << ", row " << j << ", draw " << s << ", equation " << e;
          }
      for (int x = 72; x < 80; ++x) EXPECT_EQ(dst[x], kSentinel) << "written past 9 x 8";
    }
  }
}

// General layout with rows, width and k of other sizes.
TEST_F(RtoolsGather, MultirsampleGeneralBlocks) {
  const int rows = 3, width = 3, n = 6, k = 5;
  std::vector<double> src(rows * n * width);
  for (std::size_t x = 0; x < src.size(); ++x) src[x] = 0.25 * static_cast<double>(x) + 1.0;
  Pool pool = fresh_pool(n);
  std::vector<double> dst(rows * k * width + 4, kSentinel);
  multirsample(src.data(), rows, width, pool.data(), k, n, dst.data());
  for (int j = 0; j < rows; ++j)
    for (int s = 0; s < k; ++s)
      for (int e = 0; e < width; ++e)
        EXPECT_EQ(dst[j * k * width + s * width + e],
                  src[j * n * width + pool[n - 1 - s] * width + e]);
  for (std::size_t x = rows * k * width; x < dst.size(); ++x) EXPECT_EQ(dst[x], kSentinel);
}

// The fundamental-matrix driver's call: N x 9 column-major design matrix,
// width 9, k 7 -> the first seven rows of the 9 x 9 system, row s holding
// the design row of the s-th draw; rows 7 and 8 stay as they were.
TEST_F(RtoolsGather, RsampleTFillsSevenRowsOfSevenPointSystem) {
  for (const int N : {7, 8, 41}) {
    std::vector<double> design(N * 9);
    for (int r = 0; r < N; ++r)
      for (int j = 0; j < 9; ++j) design[r + N * j] = entry(r, j);

    Pool pool = fresh_pool(N);
    for (int round = 0; round < 20; ++round) {
      Pool ref = pool;
      const RandState before = get_rand_state();
      std::vector<double> dst(81, kSentinel);
      rsampleT(design.data(), 9, pool.data(), 7, N, dst.data());
      set_rand_state(before);
      for (int s = 0; s < 7; ++s) reference_draw(ref, N, s);
      ASSERT_EQ(pool, ref) << "N " << N << ", round " << round;

      for (int s = 0; s < 7; ++s)
        for (int j = 0; j < 9; ++j)
          EXPECT_EQ(dst[s * 9 + j], entry(pool[N - 1 - s], j))
              << "N " << N << ", draw " << s << ", column " << j;
      for (int x = 63; x < 81; ++x) EXPECT_EQ(dst[x], kSentinel) << "rows 7 and 8 untouched";
    }
  }
}

// ---------------------------------------------------------------- nsamples

// Test name from a case description: its letters and digits, words joined
// in camel case.
std::string case_name(const char* what) {
  std::string name;
  bool up = true;
  for (const char* p = what; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch)) {
      name += up ? static_cast<char>(std::toupper(ch)) : static_cast<char>(ch);
      up = false;
    } else {
      up = true;
    }
  }
  return name;
}


// P = I(I-1)..(I-s+1) / (n(n-1)..(n-s+1)) as the rule computes it.
double all_inlier_probability(int I, int n, int s) {
  double num = 1.0, den = 1.0;
  for (int i = 0; i < s; ++i) {
    num *= static_cast<double>(I - i);
    den *= static_cast<double>(n - i);
  }
  return num / den;
}

struct CountCase {
  const char* what;
  int I, n, s;
  double c;
  int expected;
};
void PrintTo(const CountCase& k, std::ostream* os) { *os << k.what; }

class RtoolsNsamples : public ::testing::TestWithParam<CountCase> {};

TEST_P(RtoolsNsamples, Table) {
  const CountCase& k = GetParam();
  EXPECT_EQ(nsamples(k.I, k.n, k.s, k.c), k.expected) << k.what;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    RtoolsCases, RtoolsNsamples,
    ::testing::Values(
        CountCase{"sample size 0", 50, 100, 0, 0.95, 1},
        CountCase{"negative sample size", 50, 100, -3, 0.95, 1},
        CountCase{"sample size 0 beats a zero inlier count", 0, 100, 0, 0.95, 1},
        CountCase{"fewer inliers than the sample size", 3, 100, 4, 0.95, 1000000},
        CountCase{"no inlier", 0, 100, 7, 0.95, 1000000},
        CountCase{"I = s - 1 for seven points", 6, 1000, 7, 0.99, 1000000},
        CountCase{"all inliers", 100, 100, 4, 0.95, 1},
        CountCase{"all inliers, seven points", 7, 7, 7, 0.95, 1},
        CountCase{"all inliers, any confidence", 30, 30, 4, 0.0, 1},
        CountCase{"confidence 1", 50, 100, 4, 1.0, 1000000},
        CountCase{"confidence 1, high inlier ratio", 99, 100, 4, 1.0, 1000000},
        CountCase{"confidence 0", 50, 100, 4, 0.0, 0},
        CountCase{"confidence 0, seven points", 90, 100, 7, 0.0, 0},
        CountCase{"half the pairs, 95 per cent", 50, 100, 4, 0.95, 50},
        CountCase{"NaN confidence", 50, 100, 4, kNaN, 1000000},
        CountCase{"NaN confidence, all inliers", 100, 100, 4, kNaN, 1}),
    [](const ::testing::TestParamInfo<CountCase>& p) { return case_name(p.param.what); });

TEST(RtoolsNsamplesRule, HalfInliersNinetyFivePercentWorksOut) {
  // P = 50*49*48*47 / (100*99*98*97), a little under 0.06; r a little under 50.
  const double P = all_inlier_probability(50, 100, 4);
  EXPECT_GT(P, 0.05);
  EXPECT_LT(P, 0.06);
  const double r = std::log(0.05) / std::log(1.0 - P);
  EXPECT_GT(r, 49.0);
  EXPECT_LT(r, 50.0);
  EXPECT_EQ(nsamples(50, 100, 4, 0.95), 50);
}

// Away from the bounds the count is ceil(log(1 - c) / log(1 - P)).
TEST(RtoolsNsamplesRule, FollowsTheFormulaAcrossRatiosAndConfidences) {
  const struct { int I, n, s; } ratios[] = {{20, 100, 4}, {300, 400, 4}, {60, 100, 7},
                                            {999, 1000, 7}, {5, 9, 4}, {12, 13, 1}};
  for (const auto& q : ratios)
    for (const double c : {0.5, 0.9, 0.95, 0.99, 0.999}) {
      const double P = all_inlier_probability(q.I, q.n, q.s);
      const double r = std::log(1.0 - c) / std::log(1.0 - P);
      ASSERT_LT(r, 1000000.0);
      EXPECT_EQ(nsamples(q.I, q.n, q.s, c), static_cast<int>(std::ceil(r)))
          << "I " << q.I << ", n " << q.n << ", s " << q.s << ", c " << c;
    }
}

// A very low inlier ratio: r beyond 1000000 is capped there.
TEST(RtoolsNsamplesRule, LargeCountIsCappedAtOneMillion) {
  const double P = all_inlier_probability(10, 1000, 7);  // about 6e-15
  ASSERT_GE(P, 2.2204e-16);
  EXPECT_EQ(nsamples(10, 1000, 7, 0.95), 1000000);
  // An exact ceil just below the cap still comes through.
  const double c = 1.0 - std::exp(-1.0);
  const double r = std::log(1.0 - c) / std::log(1.0 - all_inlier_probability(1, 999999, 1));
  ASSERT_GT(r, 999000.0);
  ASSERT_LT(r, 1000000.0);
  EXPECT_EQ(nsamples(1, 999999, 1, c), static_cast<int>(std::ceil(r)));
}

// c < 0 makes log(1 - c) positive and the count 0 or negative, which ends a
// driver's loop after the current sample; c = -inf must stay bounded.
TEST(RtoolsNsamplesRule, NegativeConfidenceGivesNonPositiveBoundedCount) {
  for (const double c : {-1e-9, -0.5, -3.0, -1e300, -kInf}) {
    const int got = nsamples(50, 100, 4, c);
    EXPECT_LE(got, 0) << "c " << c;
    EXPECT_GE(got, -1000000) << "c " << c;
  }
  // -0.5: r = log(1.5) / log(1 - P) in (-8, -7), ceil -7.
  const double P = all_inlier_probability(50, 100, 4);
  EXPECT_EQ(nsamples(50, 100, 4, -0.5),
            static_cast<int>(std::ceil(std::log(1.5) / std::log(1.0 - P))));
}

// The cut-off below is the decimal 2.2204e-16, a little under 2^-52. A
// probability between the two goes on to the logarithms: with c = 0 the
// count is 0, where a cut-off of 2^-52 would give 1000000. With s = 2 and two
// inliers, P = 2 / (n (n - 1)) falls in that gap for n near 9.49e7. (The
// upper test cannot tell the two apart: 1 - P near 1 is a multiple of 2^-53,
// and no such multiple lies between them.)
TEST(RtoolsNsamplesRule, LowerCutoffIsTheDecimalConstantNotMachineEpsilon) {
  const double eps = std::ldexp(1.0, -52);
  int n = 94906260;
  while (all_inlier_probability(2, n, 2) >= eps) ++n;
  const double P = all_inlier_probability(2, n, 2);
  ASSERT_GE(P, 2.2204e-16) << "n " << n;
  ASSERT_LT(P, eps) << "n " << n;

  EXPECT_EQ(nsamples(2, n, 2, 0.0), 0) << "n " << n << ", P " << P;
  // A tiny confidence gives a count well under the cap, from the formula.
  const double c = 1e-11;
  const double r = std::log(1.0 - c) / std::log(1.0 - P);
  ASSERT_LT(r, 1000000.0);
  EXPECT_EQ(nsamples(2, n, 2, c), static_cast<int>(std::ceil(r))) << "n " << n;
  // Just below the decimal constant the cap applies whatever c is.
  int m = n;
  while (all_inlier_probability(2, m, 2) >= 2.2204e-16) ++m;
  EXPECT_EQ(nsamples(2, m, 2, 0.0), 1000000) << "n " << m;
}

}  // namespace
}  // namespace kestrel
