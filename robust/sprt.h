// Wald's sequential probability ratio test for the verification of RANSAC
// models (Chum and Matas, "Optimal Randomized RANSAC", 2008), and the
// stopping rule that allows for the good models the test throws away.
//
// A model is verified pair by pair. Each pair either is consistent with it
// (its squared error <= the threshold) or not. Under the hypothesis that the
// model is good a pair is consistent with probability epsilon (the inlier
// ratio); under the hypothesis that it is bad, with probability delta. The
// likelihood ratio lambda of the pairs seen so far is multiplied by
// delta/epsilon for a consistent pair and by (1-delta)/(1-epsilon) for an
// inconsistent one; the model is rejected as soon as lambda > A. The
// decision threshold A minimises the expected time of the run (the paper's
// equation: A = K + 1 + ln A, K = t_M C / m_S, C = (1-delta)
// ln((1-delta)/(1-epsilon)) + delta ln(delta/epsilon), t_M the time of one
// hypothesis in units of one pair's verification, m_S the models per sample).
// A good model is rejected with probability at most 1/A.
//
// The run learns epsilon (from its best model) and delta (from the models
// the test rejects); when either moves far enough a new test (a new A) is
// designed. Every test keeps the number of samples drawn under it, so the
// stopping rule can count each sample with the chance that its good model
// survived the test of its time:
//   eta = prod_i (1 - P_g (1 - 1/A_i))^k_i,  P_g = epsilon^m,
// and the run stops once eta <= 1 - confidence.
//
// Every quantity here comes from +, -, *, / and frexp (sprt_log below), so
// the tests and the sample limits have the same bits on every platform.
#pragma once

namespace kestrel {

// sprt_log: the natural logarithm of x > 0 (finite), from frexp and a series
// in +, -, *, / only: within 2 units in the last place, and the same bits on
// every target. -inf for x == 0, NaN for x < 0 or NaN, +inf for +inf.
double sprt_log(double x);

// One test: the two factors of lambda and the decision threshold.
struct SprtTest {
  double ratio_in;   // delta / epsilon (a consistent pair)
  double ratio_out;  // (1 - delta) / (1 - epsilon) (an inconsistent pair)
  double A;          // reject when lambda > A; +inf: never reject
};

// sprt_threshold: A for epsilon, delta, t_M and m_S as above; +inf when the
// test cannot tell good from bad (delta >= epsilon, epsilon >= 1, or any
// input not a positive finite number).
double sprt_threshold(double epsilon, double delta, double t_model, double models_per_sample);

// The tests of one run and the samples drawn under each.
class Sprt {
 public:
  // epsilon0, delta0: the estimates before the run has seen anything.
  // t_model: the time of one hypothesis in pair verifications; m: the
  // sample size.
  Sprt(double epsilon0, double delta0, double t_model, int m);

  const SprtTest& test() const { return test_; }
  double epsilon() const { return epsilon_; }
  double delta() const { return delta_; }
  int designs() const { return designs_; }

  // One sample drawn under the current test, and the models it gave for
  // verification (for m_S); on_samples: `samples` of them with `models` in
  // all (the same sums).
  void on_sample(int models);
  void on_samples(int samples, int models);
  // A model the test rejected after `tested` pairs, `consistent` of them
  // consistent: the estimate of delta takes them in, and the test is
  // designed anew when delta moved by more than kDeltaMove of itself.
  void on_rejected(int consistent, int tested);
  // A new best model with `inliers` of `N` pairs: epsilon = inliers / N and
  // a new test when epsilon moved by more than kEpsilonMove of itself.
  void on_best(int inliers, int N);

  // Rounds: once defer_designs() was called, on_best still updates epsilon
  // (samples_needed uses it) and on_rejected gathers the rejected models'
  // pairs, but delta is estimated from them, and the new test either calls
  // for is designed, at begin_round() only: every sample of a round is
  // verified by the test of the round's start, and what a round's samples
  // do to the estimates depends on their sums alone, not on their order.
  // begin_round() returns whether it designed a test.
  void defer_designs() { deferred_ = true; }
  bool begin_round();

  // samples_needed: the total number of samples after which eta <= 1 - c
  // with the current epsilon, given the samples drawn so far; the samples
  // drawn so far when that already holds (also for c <= 0), `cap` when it
  // would take more (and for c >= 1 or NaN).
  int samples_needed(double c, int cap) const;

  // How far an estimate moves before a new test is designed (relative).
  static constexpr double kDeltaMove = 0.1;
  static constexpr double kEpsilonMove = 0.05;
  // Tests kept apart for the stopping rule; beyond, the oldest two merge
  // into one with the smaller A (which only lengthens the run).
  static constexpr int kMaxTests = 32;

 private:
  void design();
  void redesign();  // design() now, or at the next begin_round() when deferred
  void take_delta();  // delta from the rejected models' pairs, when it moved by kDeltaMove

  double epsilon_, delta_, delta0_, t_model_;
  int m_;
  // delta's estimate: the consistent and the tested pairs of rejected models.
  double rejected_consistent_ = 0, rejected_tested_ = 0;
  // m_S's estimate: models verified and samples drawn.
  double models_ = 0, samples_ = 0;
  SprtTest test_{};
  double A_[kMaxTests];
  int k_[kMaxTests];
  int tests_ = 0, designs_ = 0;
  bool deferred_ = false, due_ = false;  // designs wait for begin_round; one is due
};

}  // namespace kestrel
