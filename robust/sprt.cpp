#include "robust/sprt.h"

#include <cmath>
#include <limits>

namespace kestrel {

double sprt_log(double x) {
  if (!(x > 0)) return x == 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  if (x == std::numeric_limits<double>::infinity()) return x;
  int e = 0;
  double m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1): exact
  if (m < 0.70710678118654752) {
    m *= 2;  // exact
    --e;
  }
  // m in [0.7071, 1.4142): log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716;
  // the terms s^(2k+1) / (2k+1) fall below 2^-60 of the sum by k = 12.
  const double s = (m - 1) / (m + 1), s2 = s * s;
  // The coefficients 1 / (2k+1), k = 0..13, each the correctly rounded quotient.
  static constexpr double kInvOdd[14] = {1.0 / 1,  1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13,
                                         1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25, 1.0 / 27};
  double p = kInvOdd[13];
  for (int k = 12; k >= 0; --k) p = p * s2 + kInvOdd[k];
  // ln 2 in two pieces, the first with few enough bits that e * it is exact.
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  const double de = e;
  return de * kLn2Hi + (2 * s * p + de * kLn2Lo);
}

double sprt_threshold(double epsilon, double delta, double t_model, double models_per_sample) {
  const double inf = std::numeric_limits<double>::infinity();
  if (!(epsilon > 0 && epsilon < 1 && delta > 0 && delta < epsilon && t_model > 0 && t_model < inf &&
        models_per_sample > 0 && models_per_sample < inf))
    return inf;
  // C: the Kullback-Leibler divergence of the two hypotheses per pair (> 0
  // for delta < epsilon), the information one pair brings.
  const double C = (1 - delta) * sprt_log((1 - delta) / (1 - epsilon)) + delta * sprt_log(delta / epsilon);
  const double K = t_model * C / models_per_sample;
  // A = K + 1 + ln A by fixed-point iteration from K + 1: the map contracts
  // by 1/A <= 1/(K+1) < 1; a hundred steps leave it within 1e-6 of its
  // fixed point even for K = 0.01 (A = 1.15), far closer for the K of real
  // runs (tens to hundreds). A test is designed a few dozen times per run.
  // Once a step returns its own input every later step would too, so the
  // loop ends there with the bits of the hundredth step; for K of tens that
  // is after some ten steps.
  double A = K + 1;
  for (int i = 0; i < 100; ++i) {
    const double next = K + 1 + sprt_log(A);
    if (next == A) break;
    A = next;
  }
  return A;
}

Sprt::Sprt(double epsilon0, double delta0, double t_model, int m)
    : epsilon_(epsilon0), delta_(delta0), delta0_(delta0), t_model_(t_model), m_(m) {
  design();
}

void Sprt::design() {
  // m_S from the samples so far, one model per sample before any.
  const double ms = (models_ + 1) / (samples_ + 1);
  const double A = sprt_threshold(epsilon_, delta_, t_model_, ms);
  test_.A = A;
  if (A == std::numeric_limits<double>::infinity()) {
    test_.ratio_in = test_.ratio_out = 1;
  } else {
    test_.ratio_in = delta_ / epsilon_;
    test_.ratio_out = (1 - delta_) / (1 - epsilon_);
  }
  if (tests_ == kMaxTests) {
    // The oldest two as one, with the smaller A: a larger share of good
    // models rejected, so the rule can only ask for more samples.
    if (A_[1] < A_[0]) A_[0] = A_[1];
    k_[0] += k_[1];
    for (int i = 1; i + 1 < tests_; ++i) {
      A_[i] = A_[i + 1];
      k_[i] = k_[i + 1];
    }
    --tests_;
  }
  A_[tests_] = A;
  k_[tests_] = 0;
  ++tests_;
  ++designs_;
}

void Sprt::on_sample(int models) { on_samples(1, models); }

void Sprt::on_samples(int samples, int models) {
  models_ += models;
  samples_ += samples;
  k_[tests_ - 1] += samples;
}

void Sprt::on_rejected(int consistent, int tested) {
  rejected_consistent_ += consistent;
  rejected_tested_ += tested;
  if (!deferred_) take_delta();
}

void Sprt::take_delta() {
  // The estimate starts from delta0 worth kPrior pairs, so that the first
  // few rejections (a handful of pairs each) do not swing it.
  constexpr double kPrior = 100;
  constexpr double kMinDelta = 1e-4;
  double d = (rejected_consistent_ + delta0_ * kPrior) / (rejected_tested_ + kPrior);
  if (d < kMinDelta) d = kMinDelta;
  const double move = d > delta_ ? d - delta_ : delta_ - d;
  if (move > kDeltaMove * delta_) {
    delta_ = d;
    redesign();
  }
}

void Sprt::on_best(int inliers, int N) {
  if (inliers <= 0 || N <= 0) return;
  const double e = static_cast<double>(inliers) / N;
  const double move = e > epsilon_ ? e - epsilon_ : epsilon_ - e;
  if (move > kEpsilonMove * epsilon_) {
    epsilon_ = e;
    redesign();
  }
}

void Sprt::redesign() {
  if (deferred_)
    due_ = true;
  else
    design();
}

bool Sprt::begin_round() {
  take_delta();
  if (!due_) return false;
  due_ = false;
  design();
  return true;
}

int Sprt::samples_needed(double c, int cap) const {
  int drawn = 0;
  for (int i = 0; i < tests_; ++i) drawn += k_[i];
  if (!(c < 1)) return cap;  // 1 or NaN: only the cap stops the run
  if (c <= 0) return drawn;
  const double target = sprt_log(1 - c);
  double pg = 1;
  for (int i = 0; i < m_; ++i) pg *= epsilon_;
  // log eta of the samples drawn, each under its own test.
  double S = 0, L = 0;
  for (int i = 0; i < tests_; ++i) {
    const double keep = A_[i] == std::numeric_limits<double>::infinity() ? 1.0 : 1.0 - 1.0 / A_[i];
    const double q = pg * keep;
    if (q >= 1) return drawn;
    L = sprt_log(1 - q);  // 0 for q <= 0 or below the rounding of 1 - q
    S += k_[i] * L;
  }
  if (S <= target) return drawn;
  if (!(L < 0)) return cap;  // the current test's samples bring nothing
  const double more = std::ceil((target - S) / L);
  if (more >= static_cast<double>(cap) - drawn) return cap;
  return drawn + static_cast<int>(more);
}

}  // namespace kestrel
