// The sequential test's pieces: the logarithm it is built on, the decision
// threshold A, the learning of epsilon and delta, and the stopping rule with
// the good models the test rejects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "robust/sprt.h"

namespace kestrel {
namespace {

TEST(SprtLog, MatchesTheLibraryLogWithinTwoUnits) {
  const double xs[] = {1e-300, 4.9e-324, 1e-10, 0.01, 0.3, 0.5, 0.70710678118654746, 0.70710678118654757,
                       0.999, 1.0, 1.0000000001, 1.5, 2.0, 3.0, 10.0, 123456.789, 1e100, 1.7e308};
  for (double x : xs) {
    SCOPED_TRACE(x);
    const double want = std::log(x);
    const double got = sprt_log(x);
    EXPECT_LE(std::fabs(got - want), 2.0 * std::numeric_limits<double>::epsilon() * std::fmax(std::fabs(want), 1e-300) + 1e-320);
  }
  EXPECT_EQ(sprt_log(1.0), 0.0);
  EXPECT_EQ(sprt_log(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(sprt_log(-1.0)));
  EXPECT_TRUE(std::isnan(sprt_log(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(sprt_log(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(SprtThreshold, SolvesItsEquationAndGrowsWithTheHypothesisCost) {
  struct Case {
    double eps, delta, tm, ms;
  } cases[] = {{0.5, 0.01, 150, 1}, {0.1, 0.05, 150, 1}, {0.9, 0.001, 180, 1.7}, {0.3, 0.2, 10, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eps);
    const double A = sprt_threshold(c.eps, c.delta, c.tm, c.ms);
    const double C = (1 - c.delta) * std::log((1 - c.delta) / (1 - c.eps)) + c.delta * std::log(c.delta / c.eps);
    const double K = c.tm * C / c.ms;
    EXPECT_GT(A, 1.0);
    EXPECT_NEAR(A, K + 1 + std::log(A), 1e-9 * A);
    EXPECT_GT(sprt_threshold(c.eps, c.delta, 4 * c.tm, c.ms), A);
  }
  // No test can tell the hypotheses apart: never reject.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sprt_threshold(0.1, 0.1, 150, 1), inf);
  EXPECT_EQ(sprt_threshold(0.1, 0.2, 150, 1), inf);
  EXPECT_EQ(sprt_threshold(1.0, 0.01, 150, 1), inf);
  EXPECT_EQ(sprt_threshold(0.5, 0.0, 150, 1), inf);
  EXPECT_EQ(sprt_threshold(std::nan(""), 0.01, 150, 1), inf);
}

// The standard RANSAC count for one test that never rejects.
int plain_count(double eps, int m, double c) {
  return static_cast<int>(std::ceil(std::log(1 - c) / std::log(1 - std::pow(eps, m))));
}

TEST(SprtStopping, WithoutRejectionsItIsTheStandardCountAndRejectionsLengthenIt) {
  // delta0 >= epsilon: A is infinite, so the rule is the plain one.
  for (double eps : {0.3, 0.5, 0.8}) {
    for (int m : {4, 7}) {
      SCOPED_TRACE(::testing::Message() << eps << " " << m);
      Sprt never(0.01, 0.95, 150, m);
      never.on_best(static_cast<int>(eps * 1000), 1000);
      EXPECT_EQ(never.test().A, std::numeric_limits<double>::infinity());
      const int plain = plain_count(eps, m, 0.99);
      EXPECT_NEAR(never.samples_needed(0.99, 1000000), plain, 1);
      // With a real test a good model survives with 1 - 1/A only.
      Sprt real(0.01, 0.001, 150, m);
      real.on_best(static_cast<int>(eps * 1000), 1000);
      const double A = real.test().A;
      ASSERT_LT(A, std::numeric_limits<double>::infinity());
      const double keep = 1 - 1 / A;
      const int corrected = static_cast<int>(std::ceil(std::log(0.01) / std::log(1 - std::pow(eps, m) * keep)));
      EXPECT_NEAR(real.samples_needed(0.99, 1000000), corrected, 1);
      EXPECT_GE(real.samples_needed(0.99, 1000000), never.samples_needed(0.99, 1000000));
    }
  }
}

TEST(SprtStopping, ConfidenceBordersAndTheCap) {
  Sprt s(0.01, 0.001, 150, 4);
  s.on_best(500, 1000);
  for (int k = 0; k < 5; ++k) s.on_sample(1);
  EXPECT_EQ(s.samples_needed(0.0, 1000), 5);     // stop after what was drawn
  EXPECT_EQ(s.samples_needed(-1.0, 1000), 5);
  EXPECT_EQ(s.samples_needed(1.0, 1000), 1000);  // only the cap stops it
  EXPECT_EQ(s.samples_needed(std::nan(""), 1000), 1000);
  EXPECT_EQ(s.samples_needed(0.99, 10), 10);
  // Samples drawn count towards the total: the total does not move by drawing.
  const int total = s.samples_needed(0.99, 100000);
  s.on_sample(1);
  EXPECT_EQ(s.samples_needed(0.99, 100000), total);
}

TEST(SprtLearning, DeltaFromRejectionsAndEpsilonFromTheBestRedesignTheTest) {
  Sprt s(0.1, 0.05, 150, 4);
  EXPECT_EQ(s.designs(), 1);
  const double A0 = s.test().A;
  // Rejected models agreeing with one pair in a hundred pull delta down.
  for (int k = 0; k < 50; ++k) s.on_rejected(1, 100);
  EXPECT_LT(s.delta(), 0.02);
  EXPECT_GT(s.designs(), 1);
  EXPECT_NE(s.test().A, A0);
  EXPECT_DOUBLE_EQ(s.test().ratio_in, s.delta() / s.epsilon());
  EXPECT_DOUBLE_EQ(s.test().ratio_out, (1 - s.delta()) / (1 - s.epsilon()));
  // A small move of epsilon keeps the test; a large one replaces it.
  const int d = s.designs();
  s.on_best(102, 1000);
  EXPECT_EQ(s.designs(), d);
  s.on_best(600, 1000);
  EXPECT_EQ(s.designs(), d + 1);
  EXPECT_DOUBLE_EQ(s.epsilon(), 0.6);
  // Many designs: the oldest merge, and the rule still answers.
  for (int k = 0; k < 3 * Sprt::kMaxTests; ++k) {
    s.on_sample(1);
    s.on_best(k % 2 ? 600 : 400, 1000);
  }
  const int n = s.samples_needed(0.99, 1000000);
  EXPECT_GE(n, 3 * Sprt::kMaxTests);
  EXPECT_LT(n, 1000000);
}

TEST(SprtLearning, DeferredDesignsWaitForTheNextRound) {
  // The same evidence, once with designs at once and once in rounds.
  Sprt now(0.1, 0.05, 150, 4), rounds(0.1, 0.05, 150, 4);
  rounds.defer_designs();
  const SprtTest first = rounds.test();
  for (int k = 0; k < 50; ++k) {
    now.on_sample(1);
    rounds.on_sample(1);
    now.on_rejected(1, 100);
    rounds.on_rejected(1, 100);
  }
  now.on_best(600, 1000);
  rounds.on_best(600, 1000);
  // Epsilon moves at once, delta waits for the round's end; the round's
  // test stays the one it started with.
  EXPECT_EQ(rounds.epsilon(), now.epsilon());
  EXPECT_EQ(rounds.delta(), 0.05);
  EXPECT_GT(now.designs(), 2);
  EXPECT_EQ(rounds.designs(), 1);
  EXPECT_EQ(rounds.test().A, first.A);
  EXPECT_EQ(rounds.test().ratio_in, first.ratio_in);
  // The next round gets one test, from all the round's evidence at once:
  // delta is the estimate of every rejected pair (prior: 0.05 worth 100
  // pairs).
  EXPECT_TRUE(rounds.begin_round());
  EXPECT_EQ(rounds.designs(), 2);
  EXPECT_EQ(rounds.delta(), (50.0 + 0.05 * 100) / (5000.0 + 100));
  EXPECT_DOUBLE_EQ(rounds.test().ratio_in, rounds.delta() / rounds.epsilon());
  // The same evidence in other pieces: the same estimate and test.
  Sprt pieces(0.1, 0.05, 150, 4);
  pieces.defer_designs();
  pieces.on_samples(50, 50);
  pieces.on_rejected(20, 2000);
  pieces.on_rejected(30, 3000);
  pieces.on_best(600, 1000);
  EXPECT_TRUE(pieces.begin_round());
  EXPECT_EQ(pieces.delta(), rounds.delta());
  EXPECT_EQ(pieces.test().A, rounds.test().A);
  EXPECT_EQ(pieces.samples_needed(0.99, 1000000), rounds.samples_needed(0.99, 1000000));
  EXPECT_FALSE(rounds.begin_round());  // nothing moved since
  EXPECT_EQ(rounds.designs(), 2);
  // The samples of the first round count under its own A: with the first
  // test's A below the later ones', the rule asks for at least as many
  // samples as a run whose every sample had the final test.
  Sprt late(0.1, 0.05, 150, 4);
  for (int k = 0; k < 50; ++k) late.on_rejected(1, 100);
  late.on_best(600, 1000);
  for (int k = 0; k < 50; ++k) late.on_sample(1);
  ASSERT_LT(first.A, late.test().A);
  EXPECT_GE(rounds.samples_needed(0.99, 1000000), late.samples_needed(0.99, 1000000));
}

}  // namespace
}  // namespace kestrel
