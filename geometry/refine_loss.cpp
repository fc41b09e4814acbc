#include "geometry/refine_loss.h"

#include <cstring>

namespace kestrel {
namespace refine_detail {

// P(chi-square of d degrees of freedom <= c), and its mean below c.
double chi_cdf(int d, double c) {
  if (!(c > 0)) return 0;
  return d == 2 ? -det_expm1(-0.5 * c) : det_erf(std::sqrt(0.5 * c));
}
double truncated_chi_mean(int d, double c) {
  if (!(c > 0)) return 0;
  if (d == 2) {
    const double x = 0.5 * c;
    return x < 1e-8 ? 0.5 * c : 2.0 - c * det_exp(-x) / -det_expm1(-x);
  }
  const double z = std::sqrt(c);
  const double mass = det_erf(z / std::sqrt(2.0));
  if (mass < 1e-12) return c / 3;  // uniform in z below: E z^2 = c / 3
  return 1.0 - 2.0 * z * det_exp(-0.5 * c) / 2.5066282746310002 / mass;
}


// The loss's parameters from squared errors e[0..n) (those of all pairs up
// to kBand t, in any order, n <= kScaleSample; reordered in place): the
// noise variance s^2 by expectation-maximisation of the mixture of the
// header over the lower part of the support, e <= T = min(t, kLowCut s^2),
// the truncation at T undone; the outlier density measured where no inlier
// is, in the band (b, 4b], b = max(T, z_d s^2) (cut at kBand t), and
// carried below T as the law of uniform outliers has it (a share
// proportional to e^(d/2)). Fixing the outliers by the band rather than
// fitting their share inside the support keeps the inliers' own tail from
// being taken for outliers; reading the inliers below T keeps a cluster of
// near-outliers under t from being taken for their tail. No sort: the
// support is copied in the order of e and every sum runs in that order, the
// median comes from a selection, the band counts from a pass; the result
// depends on the errors alone. False when the support is too small or gives
// no positive variance.
bool fit_mixture(double* e, int n, double t, const Chi& chi, int P, RefineLoss* out, double start) {
  const int d = chi.d;
  double support[kScaleSample];
  int m = 0;
  double mean = 0;
  for (int i = 0; i < n; ++i)
    if (e[i] <= t) support[m++] = e[i], mean += e[i];
  if (m < P + 2) return false;
  mean /= m;
  // The start: the smaller of the mean and the median estimate of the
  // variance over the support (a cluster of near-outliers inflates the
  // mean, hardly the median). The median: the (m / 2)-th smallest, a value
  // the selection gives whatever order it leaves.
  double s2 = start;
  if (!(s2 > 0)) {
    std::partition(e, e + n, [t](double x) { return x <= t; });
    std::nth_element(e, e + m / 2, e + m);
    s2 = std::min(mean / d, e[m / 2] / chi.median);
  }
  double c = 0;
  if (!(s2 > 0)) return false;
  auto pow_d = [d](double x) { return d == 2 ? x : std::sqrt(x); };
  auto count_in = [e, n](double lo, double hi) {  // errors in (lo, hi]
    int k = 0;
    for (int i = 0; i < n; ++i) k += e[i] > lo && e[i] <= hi;
    return k;
  };
  for (int it = 0; it < 100; ++it) {
    // The inliers are read up to T = min(t, kLowCut s^2) only: the lower
    // part of the distribution, which near-outliers just inside t do not
    // reach; the truncation is undone below.
    const double T = std::min(t, kLowCut * s2);
    int mt = 0;
    for (int i = 0; i < m; ++i) mt += support[i] <= T;
    if (mt < P + 2) return false;
    const double F = chi_cdf(d, T / s2);
    if (!(F > 0)) break;
    // Outliers expected below T, from the band; their share p_out.
    const double b = std::min(std::max(T, chi.z * s2), 0.5 * kBand * t), b4 = std::min(4 * b, kBand * t);
    const int band = b4 > b ? count_in(b, b4) : 0;
    const double outliers = std::min(band * pow_d(T) / (pow_d(b4) - pow_d(b)), 0.999 * mt);
    const double p = 1 - outliers / mt;
    // R(e) = c e^y: outlier over inlier density (times the fractions).
    const double c0 = d == 2 ? 2 * s2 * F / T : 1.2533141373155003 * std::sqrt(s2) * F / std::sqrt(T);
    c = (1 - p) / p * c0;
    double sg = 0, sge = 0;
    // The support's errors up to T a block at a time, in order (det_exp_n:
    // the same bits as one det_exp each).
    double ex[kExpBlock], eb[kExpBlock];
    int len = 0;
    auto flush = [&] {
      for (int i = 0; i < len; ++i) ex[i] = eb[i] / (2 * s2);
      det_exp_n(ex, ex, len);
      for (int i = 0; i < len; ++i) {
        const double y = eb[i] / (2 * s2);
        const double g = y > 700 ? 0.0 : 1 / (1 + c * ex[i]);
        sg += g;
        sge += g * eb[i];
      }
      len = 0;
    };
    for (int i = 0; i < m; ++i)
      if (support[i] <= T) {
        eb[len++] = support[i];
        if (len == kExpBlock) flush();
      }
    flush();
    const double dof = sg * d - P;
    const double mc = truncated_chi_mean(d, T / s2);
    if (!(dof > 0) || !(mc > 0)) return false;
    const double next = sge / sg / mc * (sg * d / dof);
    if (!(next > 0) || !std::isfinite(next)) return false;
    const bool settled = std::fabs(next - s2) <= 1e-4 * s2;
    s2 = next;
    if (settled) break;
  }
  out->scale = std::sqrt(std::max(s2, kMinVariance * t));
  out->odds = std::max(c, kMinOdds);
  return std::isfinite(out->scale) && out->scale > 0 && std::isfinite(out->odds);
}

// The loss when no scale can be estimated: the threshold as the 99% point
// of the noise, the least odds.
RefineLoss threshold_loss(double t, const Chi& chi) { return RefineLoss{std::sqrt(t / chi.q), kMinOdds}; }

// Negative log-likelihood of errors e[0..n) (squared, pixels^2, taken up to
// T) under the mixture of inliers (chi-square of d degrees of freedom at
// variance s^2, truncated at T) and outliers uniform in the residual space
// (density (d/2) e^(d/2 - 1) / T^(d/2) in e), with s^2 and the inlier share
// p fitted by a few steps of expectation-maximisation. Each model gets its
// own noise scale, so the likelihood compares a tight fit of fewer pairs
// with a loose fit of more on one footing. Errors beyond T count at T.
double mixture_nll(const double* e, int n, double T, const Chi& chi, MixtureStart* start, int iterations) {
  const int d = chi.d;
  if (n <= 0) return 0;
  const double floor_e = 1e-12 * T;
  auto at = [&](int i) { return std::min(std::max(e[i], floor_e), T); };
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += at(i);
  double s2 = 0.25 * mean / n / d, p = 0.5;
  if (start && start->s2 > 0) s2 = start->s2, p = start->p;
  const double log_pout_c = det_log(0.5 * d) - 0.5 * d * det_log(T);  // + (d/2 - 1) log e
  const double log_half = -0.69314718055994531, log_isqrt2pi = -0.91893853320467274;
  // The factor e^(d/2 - 1) of both densities, summed once.
  double common = 0;
  if (d == 1)
    for (int i0 = 0; i0 < n; i0 += kExpBlock) {
      double lg[kExpBlock];
      const int len = std::min(kExpBlock, n - i0);
      for (int i = 0; i < len; ++i) lg[i] = at(i0 + i);
      det_log_n(lg, lg, len);
      for (int i = 0; i < len; ++i) common -= 0.5 * lg[i];
    }
  // The terms of one pair under the parameters of an iteration: li, the
  // log inlier term, z = lo - li, ez = e^-|z|.
  struct Terms {
    double base, lp, lq, s2;
  };
  auto terms = [&](const Terms& k, int i, double* li, double* z) {
    const double x = at(i);
    *li = k.lp + k.base - x / (2 * k.s2);
    *z = k.lq + log_pout_c - *li;
  };
  // out[i - i0] = e^-|z_i| for the block i0 .. i0 + b (det_exp_n: the same
  // bits as one det_exp each). A pool's worth of them is kept from the last
  // iteration for the likelihood, which reads the same terms.
  // The block's li and z stay in li_b, z_b.
  double ez[kExpBlock], li_b[kExpBlock], z_b[kExpBlock], kept[kPoolMax];
  const bool keep = n <= kPoolMax;
  auto block_terms = [&](const Terms& k, int i0, int b) {
    for (int i = 0; i < b; ++i) terms(k, i0 + i, &li_b[i], &z_b[i]);
  };
  auto exps = [&](const Terms& k, int i0, int b, double* out) {
    block_terms(k, i0, b);
    for (int i = 0; i < b; ++i) out[i] = -std::fabs(z_b[i]);
    det_exp_n(out, out, b);
  };
  // The iterations need only the posteriors; the likelihood is summed
  // once, under the parameters of the last iteration that ran.
  Terms last{};
  bool ran = false;
  for (int it = 0; it < iterations && s2 > 0 && std::isfinite(s2); ++it) {
    const double F = chi_cdf(d, T / s2);
    if (!(F > 0)) break;
    // The log inlier density without the factor e^(d/2 - 1) both share.
    const double base = (d == 2 ? log_half - det_log(s2) : log_isqrt2pi - 0.5 * det_log(s2)) - det_log(F);
    last = Terms{base, det_log(p), det_log1p(-p), s2};
    ran = true;
    double sg = 0, sge = 0;
    for (int i0 = 0; i0 < n; i0 += kExpBlock) {
      const int b = std::min(kExpBlock, n - i0);
      double* ex = keep ? kept + i0 : ez;
      exps(last, i0, b, ex);
      for (int i = 0; i < b; ++i) {
        const double g = z_b[i] < 0 ? 1 / (1 + ex[i]) : ex[i] / (1 + ex[i]);
        sg += g;
        sge += g * at(i0 + i);
      }
    }
    const double mc = truncated_chi_mean(d, T / s2);
    if (!(sg > 0) || !(mc > 0)) break;
    s2 = sge / sg / mc;
    p = std::min(std::max(sg / n, 1e-3), 1 - 1e-6);
  }
  if (!ran) return HUGE_VAL;
  if (start && !(start->s2 > 0)) start->s2 = s2, start->p = p;
  double sum = 0;
  for (int i0 = 0; i0 < n; i0 += kExpBlock) {
    const int b = std::min(kExpBlock, n - i0);
    if (keep) {
      std::memcpy(ez, kept + i0, sizeof(double) * static_cast<std::size_t>(b));
      block_terms(last, i0, b);
    } else {
      exps(last, i0, b, ez);
    }
    det_log1p_n(ez, ez, b);
    for (int i = 0; i < b; ++i) sum += (z_b[i] < 0 ? li_b[i] : li_b[i] + z_b[i]) + ez[i];
  }
  sum += common;
  return -sum;
}


}  // namespace refine_detail
}  // namespace kestrel
