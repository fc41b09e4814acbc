// Truncated score (exp_j), inlier list with score (exp_inlidxs) and model
// comparison (exp_less).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "robust/exp_ranF.h"

namespace kestrel {
namespace {

// Checks the scoring functions against values worked out by hand and against a plain loop. The
// tests start with a single term, since the later expected sums are built from exp_j itself and
// mean little if a term is wrong. The list and sum tests then compare counts, indices and scores
// exactly, because the order of additions is part of the result. The last table covers the
// comparison that ranks two scores, NaN included. No state is shared between tests: random errors
// come from generators seeded on the spot.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The cut as the scoring computes it.
double cut_of(double t) { return (t * 9.0) * 0.25; }

// ---------------------------------------------------------------- exp_j

// Test name from a case description: its letters and digits, words joined
// in camel case.
std::string case_name(const char* what) {
  // Googletest accepts only letters, digits and underscores in a parameter name and wants each one
  // unique in its suite. "random, 1000 pairs" becomes "Random1000Pairs".
  std::string name;
  bool up = true;
  for (const char* p = what; *p; ++p) {
    // The character functions are undefined for negative values, which a plain char can hold.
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

TEST(Score, ZeroThresholdGivesZeroForEveryError) {
  for (const double e : {0.0, 1e-300, 0.5, 1.0, 1e6, kInf, kNaN}) {
    const double term = exp_j(e, 0.0);
    // A NaN term would fail here, as NaN equals nothing. So a zero threshold has to be handled
    // before the error enters any arithmetic.
    EXPECT_EQ(term, 0.0) << "e " << e;
  }
  EXPECT_EQ(exp_j(0.0, -0.0), 0.0);
}

TEST(Score, TermFallsLinearlyFromOneToZeroAtTheCut) {
  for (const double t : {0.25, 1.0, 4.0, 9.0, 1e-8, 3e5}) {
    const double cut = cut_of(t);
    EXPECT_EQ(exp_j(0.0, t), 1.0) << "t " << t;
    // The cut itself already scores 0. This exact check needs cut_of to round as the scoring does;
    // 2.25 * t in one step may differ in the last bit.
    EXPECT_EQ(exp_j(cut, t), 0.0) << "t " << t;
    EXPECT_EQ(exp_j(2.0 * cut, t), 0.0) << "t " << t;
    EXPECT_EQ(exp_j(kInf, t), 0.0) << "t " << t;

    // The closest double under the cut must still earn something. For t = 1 the term is 2^-52,
    // about 2.2e-16.
    const double below = std::nextafter(cut, 0.0);
    const double small = exp_j(below, t);
    EXPECT_GT(small, 0.0) << "t " << t;
    EXPECT_LT(small, 1e-15) << "t " << t;

    // An error equal to the threshold is 1 / 2.25 of the way to the cut, which leaves 1 - 4/9 =
    // 5/9.
    EXPECT_LT(std::fabs(exp_j(t, t) - 5.0 / 9.0), 1e-15) << "t " << t;
    EXPECT_LT(std::fabs(exp_j(0.5 * cut, t) - 0.5), 1e-15) << "t " << t;
    EXPECT_LT(std::fabs(exp_j(0.1 * t, t) - (1.0 - 0.1 / 2.25)), 1e-15) << "t " << t;
  }
}

TEST(Score, NegativeThresholdScoresNothing) {
  // With t = -1 the cut is -2.25, so every error tried here lies beyond it.
  for (const double e : {0.0, 0.5, 10.0}) EXPECT_EQ(exp_j(e, -1.0), 0.0) << "e " << e;
}

TEST(Score, NaNErrorGivesNaNTerm) {
  // NaN compares false with the cut, so it is not truncated to 0 and passes through the division
  // into the term.
  EXPECT_TRUE(std::isnan(exp_j(kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(exp_j(kNaN, 4.0)));
}

// ---------------------------------------------------------------- exp_inlidxs

// Plain re-computation: inliers are errors <= t, the score sums exp_j in
// index order from 0.0.
ScoreRec reference_score(const std::vector<double>& err, double t, std::vector<std::int32_t>* inl) {
  ScoreRec r{0, 0.0};
  for (std::size_t i = 0; i < err.size(); ++i) {
    // The term is added before the inlier test and regardless of it: with t = 1 an error of 2.0 is
    // no inlier, yet adds 1 - 2 / 2.25, about 0.11.
    r.score += exp_j(err[i], t);
    if (err[i] <= t) {
      inl->push_back(static_cast<std::int32_t>(i));
      ++r.count;
    }
  }
  return r;
}

struct ListCase {
  const char* what;
  std::vector<double> err;
  double t;
};
// Googletest finds this by argument type and prints the description in place of the raw bytes of
// the case.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class ScoreInlierList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ScoreInlierList, MatchesPlainLoop) {
  const ListCase& c = GetParam();
  const int n = static_cast<int>(c.err.size());
  // The extra entry gives even an empty input a slot to inspect. No index can be -7, so an
  // overwritten marker shows.
  std::vector<std::int32_t> inl(n + 1, -7), expected;
  const ScoreRec expected_rec = reference_score(c.err, c.t, &expected);
  const ScoreRec got = exp_inlidxs(c.err.data(), n, inl.data(), c.t);

  EXPECT_EQ(got.count, expected_rec.count) << c.what;
  // These two stop the test, since the count is used below as an index into inl.
  ASSERT_LE(got.count, n);
  ASSERT_GE(got.count, 0);
  // A wrong count does not end the test, so the loop stays within the shorter list.
  for (int i = 0; i < got.count && i < expected_rec.count; ++i)
    EXPECT_EQ(inl[i], expected[i]) << c.what << ", entry " << i;
  for (int i = 1; i < got.count; ++i) EXPECT_LT(inl[i - 1], inl[i]) << c.what;
  EXPECT_EQ(inl[got.count], -7) << c.what << ": written past the count";
  // Same terms in the same order: bit-identical, NaN for NaN.
  if (std::isnan(expected_rec.score)) {
    EXPECT_TRUE(std::isnan(got.score)) << c.what;
  } else {
    EXPECT_EQ(got.score, expected_rec.score) << c.what;
  }
}

// Errors are finite and not negative, with mean equal to scale. The distribution's output may
// differ between standard libraries, which is harmless because expected results are recomputed
// from the same errors.
std::vector<double> random_errors(int n, unsigned seed, double scale) {
  std::mt19937 gen(seed);
  std::exponential_distribution<double> dist(1.0);
  std::vector<double> e(n);
  for (double& x : e) x = scale * dist(gen);
  return e;
}

// In the mixed case only entries 1 and 2 (errors 1.0 and 0.0) are inliers. The score also takes in
// 2.0 and 1.0000001, which lie between the threshold 1 and the cut 2.25, and comes to about 2.22.
INSTANTIATE_TEST_SUITE_P(
    ScoreCases, ScoreInlierList,
    ::testing::Values(
        ListCase{"empty", {}, 1.0},
        ListCase{"all below", {0.0, 0.1, 0.2, 0.9}, 1.0},
        ListCase{"mixed with the threshold itself", {3.0, 1.0, 0.0, 2.25, 2.0, 1.0000001, 5.0}, 1.0},
        ListCase{"NaN and infinity", {0.5, kNaN, 1.5, kInf, 0.25, kNaN}, 1.0},
        ListCase{"zero threshold", {0.0, 1e-300, 0.0, 2.0, -0.0}, 0.0},
        ListCase{"random, 1000 pairs", random_errors(1000, 11u, 3.0), 2.0},
        // Terms of widely different size: summation order shows in the bits.
        ListCase{"random, 5000 pairs, small threshold", random_errors(5000, 12u, 1e-3), 4e-4}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return case_name(p.param.what); });

TEST(Score, ZeroThresholdCountsOnlyExactZeros) {
  // 5e-324 is the smallest positive double: it must count as above 0, while -0.0 equals 0 and is
  // listed.
  const std::vector<double> err = {0.0, 1e-300, 0.0, 3.0, -0.0, kNaN, 5e-324};
  std::vector<std::int32_t> inl(err.size());
  const ScoreRec r = exp_inlidxs(err.data(), static_cast<int>(err.size()), inl.data(), 0.0);
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(inl[0], 0);
  EXPECT_EQ(inl[1], 2);
  EXPECT_EQ(inl[2], 4);
  // The NaN at index 5 leaves no trace, because a zero threshold makes its term 0 too.
  EXPECT_EQ(r.score, 0.0);
}

TEST(Score, NaNErrorIsNeverAnInlierAndPoisonsTheScore) {
  const std::vector<double> err = {kNaN, 0.5, kNaN, 0.0};
  std::vector<std::int32_t> inl(err.size());
  const ScoreRec r = exp_inlidxs(err.data(), 4, inl.data(), 1.0);
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(inl[0], 1);
  EXPECT_EQ(inl[1], 3);
  // One NaN term makes every later partial sum NaN, although both inliers are still counted and
  // listed.
  EXPECT_TRUE(std::isnan(r.score));
}

// A sum that depends on the order: four terms of 1 first, then eight terms
// just above 0, each under half an ulp of 4, that vanish when added to the
// running sum one by one but not when added to each other first.
TEST(Score, ScoreSumsInIndexOrder) {
  const double t = 1.0;
  // Its term is 2^-52, a quarter of the spacing of doubles at 4. Forward, each one is rounded away
  // and the sum stays 4; backward, the eight first gather to 2^-49 and survive.
  const double tiny = std::nextafter(cut_of(t), 0.0);
  std::vector<double> err = {0.0, 0.0, 0.0, 0.0, tiny, tiny, tiny, tiny,
                             tiny, tiny, tiny, tiny};
  std::vector<std::int32_t> inl(err.size());
  double forward = 0.0;
  for (double e : err) forward += exp_j(e, t);
  double backward = 0.0;
  // The index is unsigned, so it is tested before being decremented; a test for i >= 0 would hold
  // forever.
  for (std::size_t i = err.size(); i-- > 0;) backward += exp_j(err[i], t);
  ASSERT_NE(forward, backward) << "the case must depend on the order";
  const ScoreRec r = exp_inlidxs(err.data(), static_cast<int>(err.size()), inl.data(), t);
  EXPECT_EQ(r.score, forward);
  // The eight errors near 2.25 add to the score but exceed t = 1, so they are not inliers.
  EXPECT_EQ(r.count, 4);
}

// A pass split into pieces of every length continues the same running sum:
// the order-sensitive errors above, then NaN-free random ones.
TEST(Score, ScoreFromPiecesHasTheBitsOfOneCall) {
  const double t = 1.0;
  const double tiny = std::nextafter(cut_of(t), 0.0);
  std::vector<double> err = {0.0, 0.0, 0.0, 0.0, tiny, tiny, tiny, tiny, tiny, tiny, tiny, tiny};
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(0.0, 3.0);
  for (int i = 0; i < 600; ++i) err.push_back(dist(gen));
  const int n = static_cast<int>(err.size());
  const ScoreRec whole = exp_score(err.data(), n, t);
  // There are 612 errors, so 611 leaves a last piece of one, and 255 to 257 put the joins on
  // different sides of index 256.
  for (int piece : {1, 3, 64, 255, 256, 257, 611}) {
    ScoreRec r{0, 0.0};
    // The record so far goes in as the start value. Summing a piece from 0 and adding it
    // afterwards would change the bits: three tiny terms together make 3 * 2^-52, more than half
    // an ulp of 4.
    for (int i0 = 0; i0 < n; i0 += piece) r = exp_score_from(r, err.data() + i0, std::min(piece, n - i0), t);
    EXPECT_EQ(r.count, whole.count) << "pieces of " << piece;
    EXPECT_EQ(r.score, whole.score) << "pieces of " << piece;
  }
}

// ---------------------------------------------------------------- exp_less

struct LessCase {
  const char* what;
  int countA, countB;
  double scoreA, scoreB;
  // 1 when B is strictly better than A, else 0; a tie gives 0.
  int expected;
};
void PrintTo(const LessCase& c, std::ostream* os) { *os << c.what; }

class ScoreLess : public ::testing::TestWithParam<LessCase> {};

TEST_P(ScoreLess, Table) {
  const LessCase& c = GetParam();
  EXPECT_EQ(exp_less(c.scoreA, c.scoreB), c.expected) << c.what;
  // The counts are there to show that they have no say: both overloads must give the same answer
  // from the scores alone.
  EXPECT_EQ(exp_less(ScoreRec{c.countA, c.scoreA}, ScoreRec{c.countB, c.scoreB}), c.expected)
      << c.what << " (records)";
}

// A comparison with NaN is false whichever side it is on, hence 0 in all four NaN rows. A NaN
// score in A is therefore not displaced even by 100.
INSTANTIATE_TEST_SUITE_P(
    ScoreCases, ScoreLess,
    ::testing::Values(
        LessCase{"higher score wins", 10, 10, 5.0, 6.0, 1},
        LessCase{"lower score loses", 10, 10, 6.0, 5.0, 0},
        LessCase{"equal scores, more inliers in B", 10, 20, 5.0, 5.0, 0},
        LessCase{"equal scores, fewer inliers in B", 20, 10, 5.0, 5.0, 0},
        LessCase{"higher score with fewer inliers wins", 50, 3, 2.0, 2.5, 1},
        LessCase{"lower score with more inliers loses", 3, 50, 2.5, 2.0, 0},
        LessCase{"one ulp higher wins", 0, 0, 1.0, 1.0000000000000002, 1},
        LessCase{"zero against zero", 0, 5, 0.0, 0.0, 0},
        LessCase{"signed zeros are equal", 0, 0, -0.0, 0.0, 0},
        LessCase{"NaN in B is never better", 10, 10, 1.0, kNaN, 0},
        LessCase{"nothing beats a NaN in A", 10, 10, kNaN, 100.0, 0},
        LessCase{"NaN against NaN", 1, 2, kNaN, kNaN, 0},
        LessCase{"NaN in B against a zero", 0, 0, 0.0, kNaN, 0}),
    [](const ::testing::TestParamInfo<LessCase>& p) { return case_name(p.param.what); });

}  // namespace
}  // namespace kestrel
