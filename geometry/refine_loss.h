// The refinement's loss and its noise scale (internal to geometry/refine*).
//
// Loss: the cost of one squared Sampson error, rho(e), and its weight
// d rho / d e, for the mixture loss of geometry/refine.h (noise variance
// s^2, odds c) and for least squares (truncated at a cap, the clean path's
// cost). fit_mixture: the noise scale and the odds from the errors of a
// model (the scale rounds). mixture_nll: the likelihood of a model's pool
// errors under a mixture fitted to them (the search's score). Every
// elementary function is numeric/detmath's: the same bits on every target.
#pragma once

#include <algorithm>
#include <cmath>

#include "geometry/refine.h"
#include "numeric/detmath.h"

namespace kestrel {
namespace refine_detail {

// The least odds of the loss (RefineLoss::odds): with no outlier seen in
// the band, a pair still stops counting some 5 sigma out.
constexpr double kMinOdds = 1e-6;
// The least noise variance, in units of the threshold: exact data would
// otherwise drive the scale, and with it the loss, to rounding level.
constexpr double kMinVariance = 1e-8;
// The errors the scale estimate reads: up to kBand t, where the outlier
// band is cut off.
constexpr double kBand = 100;
// The re-consensus by sampling scores its hypotheses over the pairs within
// kPool t of the input model, at most kPoolMax of them (a fixed stride):
// enough to tell two basins apart, and the cost of a hypothesis stays
// bounded on large sets.
constexpr double kPool = 4;
constexpr int kPoolMax = 1024;
// The mixtures' exponentials are taken this many at a time (a buffer on
// the stack; det_exp_n vectorises over it).
constexpr int kExpBlock = 256;
// The scale estimate reads at most this many errors (a fixed stride
// through the support when it has more): the relative spread of the
// estimate is then about 1%, far below what moves the loss.
constexpr int kScaleSample = 1 << 12;

// The residual dimension d of a Sampson error (2 for a homography, 1 for
// F), the 99% point q_d of its chi-square law and the 99.99% point z_d
// (beyond z_d s^2, one inlier in 10 000: where the outlier band starts).
struct Chi {
  int d;
  double q, z;
  double median;  // the law's median
};
constexpr Chi kChiH = {2, 9.2103403719761836, 18.420680743952367, 1.3862943611198906};
constexpr Chi kChiF = {1, 6.6348966010212145, 15.136705226623606, 0.45493642311957283};
// The scale estimate reads the inliers' errors up to this multiple of the
// variance (the 90% point of the chi-square of 2 degrees of freedom, the
// 97% point of 1): the lower part of the distribution, below a cluster of
// near-outliers that a loose threshold admits.
constexpr double kLowCut = 4.6051701859880914;

// P(chi-square of d degrees of freedom <= c), and its mean below c.
double chi_cdf(int d, double c);
double truncated_chi_mean(int d, double c);

// The loss of the header on a squared error e (pixels^2), and its weight
// d rho / d e: with y = e / (2 s^2),
//   rho(e) = (1 + c) (e - 2 s^2 ln((1 + c e^y) / (1 + c))),
//   w(e)   = (1 + c) / (1 + c e^y).
// ls: least squares (rho = e, w = 1), for the test of the start only. A NaN
// error counts as a pair far out: the limit of rho, no weight.
struct Loss {
  double s2 = 1, c = 0;
  bool ls = false;
  double cap = HUGE_VAL;  // least squares: the most a pair counts (a NaN counts that)
  static Loss least_squares() { return Loss{1, 0, true}; }
  // odds 0: the clean path's cost, least squares truncated at scale^2 (the
  // threshold t); else the mixture's loss.
  static Loss of(const RefineLoss& l) {
    if (l.odds == 0) return Loss{1, 0, true, l.scale * l.scale};
    return Loss{l.scale * l.scale, l.odds, false};
  }
  double limit() const { return (1 + c) * 2 * s2 * det_log1p(1 / c); }
  double rho(double e) const {
    double w;
    return rho_weight(e, &w);
  }
  // The weight (1 + c) / (1 + c e^y) from em = e^y - 1 (y < 30), or from y
  // itself and ey = e^y far out (0 beyond y = 700, where e^y overflows).
  double weight_near(double em) const { return (1 + c) / (1 + c + c * em); }
  double weight_far(double y, double ey) const { return y > 700 ? 0.0 : (1 + c) / (1 + c * ey); }
  // Near (y < 30): rho = e - 2 s^2 ln(1 + x), x = c (e^y - 1) / (1 + c),
  // from em = e^y - 1 and l = ln(1 + x).
  double log_arg(double em) const { return c * em / (1 + c); }
  double rho_near(double e, double l) const { return clamp(e, e - 2 * s2 * l); }
  // Far out: rho = 2 s^2 (ln(1 + 1 / c) - ln(1 + e^-y / c)), from
  // l1c = ln(1 + 1 / c) and l = ln(1 + e^-y / c).
  double rho_far(double e, double l1c, double l) const { return clamp(e, 2 * s2 * (l1c - l)); }
  // (1 + c) r, r held to [0, e] (rounding must not take rho below 0 or
  // above least squares).
  double clamp(double e, double r) const { return (1 + c) * std::min(std::max(r, 0.0), e); }
  // rho(e), and the weight into *w, from one exponential.
  double rho_weight(double e, double* w) const {
    if (ls) {
      if (!(e <= cap)) {  // beyond the cap, or not a number
        *w = e == e && cap == HUGE_VAL ? 1.0 : 0.0;
        return e == e ? std::min(e, cap) : cap;
      }
      *w = 1.0;
      return e;
    }
    if (!(e == e)) {
      *w = 0;
      return limit();
    }
    const double y = e / (2 * s2);
    if (y < 30) {
      // e - 2 s^2 ln((1 + c e^y) / (1 + c)) = e - 2 s^2 ln(1 + x), without
      // cancellation for small y; det_log1p takes ln(1 + x) by its series
      // while x is tiny (the bulk of the pairs: the weight is then about 1).
      const double em = det_expm1(y);
      *w = weight_near(em);
      return rho_near(e, det_log1p(log_arg(em)));
    }
    *w = weight_far(y, det_exp(y));
    return rho_far(e, det_log1p(1 / c), det_log1p(det_exp(-y) / c));
  }
  // rho_weight of n <= kLossBlock errors into rho and w, the same bits:
  // the pairs near (y < 30) and those far out each take their
  // exponentials and logarithms together (det_expm1_n, det_exp_n,
  // det_log1p_n, each the scalar function's bits); a pair whose error is
  // not a number, and least squares, as rho_weight has them.
  static constexpr int kLossBlock = 64;
  void rho_weight_n(const double* e, double* rho, double* w, int n) const {
    if (ls) {
      for (int l = 0; l < n; ++l) rho[l] = rho_weight(e[l], &w[l]);
      return;
    }
    int near[kLossBlock], far[kLossBlock], nn = 0, nf = 0;
    double yn[kLossBlock], yf[kLossBlock];
    for (int l = 0; l < n; ++l) {
      if (!(e[l] == e[l])) {
        w[l] = 0;
        rho[l] = limit();
        continue;
      }
      const double y = e[l] / (2 * s2);
      if (y < 30)
        near[nn] = l, yn[nn++] = y;
      else
        far[nf] = l, yf[nf++] = y;
    }
    if (nn > 0) {
      double em[kLossBlock], lg[kLossBlock];
      det_expm1_n(yn, em, nn);
      for (int k = 0; k < nn; ++k) lg[k] = log_arg(em[k]);
      det_log1p_n(lg, lg, nn);
      for (int k = 0; k < nn; ++k) {
        const int l = near[k];
        w[l] = weight_near(em[k]);
        rho[l] = rho_near(e[l], lg[k]);
      }
    }
    if (nf > 0) {
      double up[kLossBlock], down[kLossBlock];
      for (int k = 0; k < nf; ++k) down[k] = -yf[k];
      det_exp_n(yf, up, nf);
      det_exp_n(down, down, nf);
      for (int k = 0; k < nf; ++k) down[k] = down[k] / c;
      det_log1p_n(down, down, nf);
      const double l1c = det_log1p(1 / c);
      for (int k = 0; k < nf; ++k) {
        const int l = far[k];
        w[l] = weight_far(yf[k], up[k]);
        rho[l] = rho_far(e[l], l1c, down[k]);
      }
    }
  }
};

// The loss's parameters from squared errors e[0..n) of all pairs up to
// kBand t (n <= kScaleSample, reordered in place), the noise variance by EM
// over the lower part of the support, the odds from the outlier band; a
// later round starts from the variance `start` (0: from the errors). False
// when the support is too small or gives no positive variance. See
// refine_loss.cpp.
bool fit_mixture(double* e, int n, double t, const Chi& chi, int P, RefineLoss* out, double start = 0);

// The loss when no scale can be estimated: the threshold as the 99% point
// of the noise, the least odds.
RefineLoss threshold_loss(double t, const Chi& chi);

// A mixture's fitted parameters, to start another fit from.
struct MixtureStart {
  double s2 = 0, p = 0;  // 0: the start from the errors themselves
};

// Negative log-likelihood of errors e[0..n) (taken up to T) under the
// mixture of chi-square inliers and uniform outliers, its variance and
// inlier share fitted by `iterations` EM steps (from *start when it holds
// a fit, which it receives otherwise). See refine_loss.cpp.
double mixture_nll(const double* e, int n, double T, const Chi& chi, MixtureStart* start = nullptr,
                   int iterations = 6);

}  // namespace refine_detail
}  // namespace kestrel
