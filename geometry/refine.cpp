#include "geometry/refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "geometry/Ftools.h"
#include "geometry/fast_fits.h"
#include "geometry/Htools.h"
#include "numeric/cancel.h"
#include "numeric/detmath.h"
#include "numeric/finite.h"
#include "numeric/lanes.h"
#include "numeric/lapwrap.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"

namespace kestrel {

const char* refine_status_text(RefineStatus s) {
  switch (s) {
    case RefineStatus::refined: return "refined";
    case RefineStatus::unchanged: return "unchanged (nothing gained)";
    case RefineStatus::few_inliers: return "too few inliers";
    case RefineStatus::degenerate: return "degenerate inliers or model";
    case RefineStatus::not_finite: return "non-finite input or threshold <= 0";
    case RefineStatus::no_memory: return "out of memory";
    case RefineStatus::cancelled: return "cancelled";
  }
  return "unknown";
}

namespace {

// Relative decrease of the cost below which a step (accepted or predicted)
// ends a Levenberg-Marquardt run: far below the statistical spread of the
// cost (about P / N of it for P parameters and N pairs). The scale rounds,
// which only bring the model near the minimum at a scale they then
// re-estimate, stop at the coarse one; the polish at the fine one (the
// algebraic fit of a homography is often within 1e-4 of its minimum's cost,
// and the last steps still move the model towards the truth).
constexpr double kRelTolRounds = 1e-4, kRelTolPolish = 1e-6;
// The least relative gain of the reported cost for which the result
// replaces the input: below it the input is returned bit for bit.
constexpr double kMinGain = 1e-10;
// Marquardt damping: start, bounds, factor.
constexpr double kLambda0 = 1e-8, kLambdaMin = 1e-12, kLambdaMax = 1e8, kLambdaStep = 10.0;
// A marked point set is collinear when the smaller principal spread of its
// normalised coordinates falls below this fraction of the larger.
constexpr double kCollinear = 1e-10;
// The normal matrix at the start is singular when its smallest eigenvalue is
// below this fraction of its largest.
constexpr double kSingular = 1e-13;
// Trial steps of one Levenberg-Marquardt run of stage 1, and of stage 1 in all.
constexpr int kRoundSteps = 3, kStage1Steps = 20;
// The trial steps each of two competing paths gets before the likelihood
// picks one to polish.
constexpr int kArbitrationSteps = 8;
// Stage 1 ends when the noise scale changes by less than this fraction.
constexpr double kScaleSettled = 1e-3;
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
// EM steps of a hypothesis' mixture, started from the input's fitted one (the
// input's own fit takes 6 from the errors alone).
constexpr int kHypothesisEmSteps = 3;
// A refit of the re-consensus is scored only when its core (its pool pairs
// within t / 4) holds at least this share of the input's core. The inliers'
// basin can have a slightly smaller core than a compromise that takes in a
// cluster of near-outliers (on `books` at 3 px 99-104 pairs against the
// input's 105, with a far better likelihood); below 90% a refit has lost
// inliers, not near-outliers.
constexpr double kCoreShare = 0.9;
// The clean path (HModel::kCleanPath): the pool's mixture puts at most this
// share of it outside the inliers. On the synthetic warps of real
// photographs the input's share is 0.03-0.12 at 1.5 and 3 px, on graffiti
// (a second cluster 2 px off the inliers' model) 0.20-0.27.
constexpr double kCleanShare = 0.15;
// The clean path moves the input only when least squares would gain more
// than this many times the gain expected of a model as good as the truth
// (see clean_path).
constexpr double kCleanGain = 2.0;
constexpr int kPoolWords = kPoolMax / 64;  // a subset of the pool as a bit mask
// The refits of the re-consensus go to the runner's threads (RefineThreads)
// by their work, refits times pool pairs times the model's kRefitWeight (an
// F refit costs about twice an H one a pair): a thread for every
// kRefitWorkPerThread of it (some 0.1 ms), at most kRefitWorkers (there are
// a few dozen refits), and none unless that makes kRefitLeastWorkers: a
// hand-over has a latency of its own, which a few threads' worth of work
// must outweigh. Measured in kestrel_bench's sweep (all cores against one
// thread in the same run, 15 cores): with a thread for every 1024 and no
// least count, the fast mode's calls took 9-14% less time over the 45 cells
// on average, but stereo12's F calls at 1-2 px (12-20 refits of 113-118
// pairs, 2-4 threads) some 5% more; books F at 3 px (30 refits of 111
// pairs, 6 threads) 0.52 -> 0.41 ms from Python.
constexpr long kRefitWorkPerThread = 1024;
constexpr int kRefitWorkers = 8;
constexpr int kRefitLeastWorkers = 4;
// The mixtures' exponentials are taken this many at a time (a buffer on
// the stack; det_exp_n vectorises over it).
constexpr int kExpBlock = 256;
// Error passes over all pairs go through a buffer of this many on the stack.
constexpr int kErrBlock = 256;
// The scale estimate reads at most this many errors (a fixed stride
// through the support when it has more): the relative spread of the
// estimate is then about 1%, far below what moves the loss.
constexpr int kScaleSample = 1 << 12;
// The Levenberg-Marquardt steps of a scale round read at most this many
// pairs of the support (a fixed stride through it when it has more).
constexpr int kRoundPairs = 1 << 11;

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

// ------------------------------------------------------------- small algebra

// 3 x 3 matrices row-major.
void mul3(const double* A, const double* B, double* C) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
  std::memcpy(C, r, sizeof r);
}
void transpose3(const double* A, double* B) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = A[3 * j + i];
  std::memcpy(B, r, sizeof r);
}
void T_of(const double* T, double* m) {
  const double r[9] = {T[0], 0, T[1], 0, T[0], T[2], 0, 0, 1};
  std::memcpy(m, r, sizeof r);
}
void Tinv_of(const double* T, double* m) {
  const double r[9] = {1 / T[0], 0, -T[1] / T[0], 0, 1 / T[0], -T[2] / T[0], 0, 0, 1};
  std::memcpy(m, r, sizeof r);
}
double norm9(const double* v) {
  double s = 0;
  for (int i = 0; i < 9; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Singular values of a row-major 3 x 3 matrix (descending), with U and V
// row-major when wanted. False when LAPACK fails.
bool svd3(const double* M, double* S, double* U, double* V) {
  double A[9], Uc[9], VT[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) A[r + 3 * c] = M[3 * r + c];
  if (lap_SVD(S, A, Uc, 3, VT, 3) != 0) return false;
  if (U)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) U[3 * i + j] = Uc[i + 3 * j];
  if (V) std::memcpy(V, VT, sizeof VT);  // V(i, j) = VT[j + 3i]
  return true;
}

// x = A^-1 b for a symmetric positive definite P x P matrix (row-major),
// by Cholesky. False when A is not positive definite (to rounding).
template <int P>
bool cholesky_solve(const double* A, const double* b, double* x) {
  double L[P * P] = {};
  for (int j = 0; j < P; ++j) {
    double s = A[j * P + j];
    for (int k = 0; k < j; ++k) s -= L[j * P + k] * L[j * P + k];
    if (!(s > 0)) return false;
    const double d = std::sqrt(s);
    L[j * P + j] = d;
    for (int i = j + 1; i < P; ++i) {
      double v = A[i * P + j];
      for (int k = 0; k < j; ++k) v -= L[i * P + k] * L[j * P + k];
      L[i * P + j] = v / d;
    }
  }
  double y[P];
  for (int i = 0; i < P; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= L[i * P + k] * y[k];
    y[i] = v / L[i * P + i];
  }
  for (int i = P - 1; i >= 0; --i) {
    double v = y[i];
    for (int k = i + 1; k < P; ++k) v -= L[k * P + i] * x[k];
    x[i] = v / L[i * P + i];
  }
  return true;
}

// ------------------------------------------------------------- the pairs

// A set of pairs read from TC_PAIRS and normalised on the fly: all N pairs
// (idx null) or those idx lists. T1, T2: (s, tx, ty) of each image, from
// the marked pairs; S1 = s1^2, S2 = s2^2 turn normalised derivatives into
// pixel ones.
struct Pairs {
  const double* u = nullptr;
  const std::int32_t* idx = nullptr;
  int n = 0;
  double T1[3] = {}, T2[3] = {};
  double S1 = 0, S2 = 0;
  void point(int k, double* q) const {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(idx ? idx[k] : k);
    q[0] = T1[0] * c[0] + T1[1];
    q[1] = T1[0] * c[1] + T1[2];
    q[2] = T2[0] * c[3] + T2[1];
    q[3] = T2[0] * c[4] + T2[2];
  }
  // Pairs k .. k + 3 as point() gives them, one pair to a lane; with
  // count < 4, pairs k .. k + count - 1, the last of them again in the
  // lanes beyond.
  void point4(int k, v4* q, int count = 4) const {
    int j[4] = {k, k + 1, k + 2, k + 3};
    if (count < 4)
      for (int l = count; l < 4; ++l) j[l] = k + count - 1;
    if (idx)
      for (int& x : j) x = idx[x];
    const double* c[4];
    for (int l = 0; l < 4; ++l) c[l] = u + 6 * static_cast<std::ptrdiff_t>(j[l]);
    q[0] = v4{c[0][0], c[1][0], c[2][0], c[3][0]} * T1[0] + T1[1];
    q[1] = v4{c[0][1], c[1][1], c[2][1], c[3][1]} * T1[0] + T1[2];
    q[2] = v4{c[0][3], c[1][3], c[2][3], c[3][3]} * T2[0] + T2[1];
    q[3] = v4{c[0][4], c[1][4], c[2][4], c[3][4]} * T2[0] + T2[2];
  }
};

// Spread test: 2 x 2 scatter of one image's normalised points.
bool collinear(const Pairs& ps, int off) {
  double sxx = 0, sxy = 0, syy = 0;
  for (int k = 0; k < ps.n; ++k) {
    double q[4];
    ps.point(k, q);
    const double x = q[off], y = q[off + 1];
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  const double tr = sxx + syy, det = sxx * syy - sxy * sxy;
  const double disc = std::sqrt(std::max(0.0, 0.25 * tr * tr - det));
  const double lmax = 0.5 * tr + disc, lmin = det / lmax;  // lmin without cancellation
  return !(lmin > kCollinear * lmax);
}

// Gathers the marked pairs into idx and their normalisation into ps. False
// with the reason in *why when the refinement cannot run on them.
bool gather(const double* u, int N, const std::uint8_t* inl, double t, int minimum, WorkBuf<std::int32_t>& idx,
            Pairs& ps, int& count, RefineStatus* why) {
  count = 0;
  for (int i = 0; i < N; ++i) count += inl[i] != 0;
  *why = RefineStatus::not_finite;
  if (!(t > 0) || !std::isfinite(t)) return false;
  *why = RefineStatus::few_inliers;
  if (count < minimum) return false;
  *why = RefineStatus::no_memory;
  if (!idx.reset(static_cast<std::size_t>(count))) return false;
  *why = RefineStatus::not_finite;
  int k = 0;
  for (int i = 0; i < N; ++i) {
    if (!inl[i]) continue;
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(i);
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[3]) || !std::isfinite(c[4])) return false;
    idx[k++] = i;
  }
  normu(u, idx.get(), count, ps.T1, ps.T2);
  *why = RefineStatus::degenerate;
  if (!(ps.T1[0] > 0) || !(ps.T2[0] > 0) || !std::isfinite(ps.T1[0]) || !std::isfinite(ps.T2[0])) return false;
  ps.u = u;
  ps.idx = idx.get();
  ps.n = count;
  ps.S1 = ps.T1[0] * ps.T1[0];
  ps.S2 = ps.T2[0] * ps.T2[0];
  if (collinear(ps, 0) || collinear(ps, 2)) return false;
  return true;
}

// ------------------------------------------------------------- the loss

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

// The normal equations in the nine model entries: M = sum w d d^T (lower
// triangle, packed row by row), G = sum w eps d. Rows come four at a time,
// one to a lane of a v4 (four pairs' residuals as the vector passes give
// them), and are stored a block at a time; each entry of M is then summed
// over the block lane by lane, and the four lanes are added once, at the
// end, in a fixed order: the same bits on every target and instruction set,
// with no transposition of the rows into scalars.
struct Normal {
  static constexpr int kQuads = 16;  // 64 rows a block
  static constexpr unsigned kAll = 0x1FF;
  double M[45] = {};
  double G[9] = {};
  v4 M4[45] = {};
  v4 G4[9] = {};
  // A block of up to kQuads times four rows: d of row l of quad b in
  // D[j][b][l], its residual in E[b][l]; entries outside `Mask` (bit j:
  // entry j) are zero by construction, and only the products of the
  // others are summed.
  template <unsigned Mask>
  struct Block {
    v4 D[9][kQuads];
    v4 E[kQuads];
    // Quad b's rows (d[j] entry j) and residuals.
    KESTREL_ALWAYS_INLINE void put(int b, const v4* d, const v4& eps) {
      for (int j = 0; j < 9; ++j)
        if (Mask >> j & 1) D[j][b] = d[j];
      E[b] = eps;
    }
  };
  // Adds the first `quads` quads of the block under the weights w (w[4 b
  // + l] for row l of quad b). A row of weight 0 (a pair far out, not a
  // number, or no pair) adds nothing: it is cleared first, so that no
  // infinity or NaN of it reaches the sums.
  template <unsigned Mask>
  KESTREL_ALWAYS_INLINE void add(Block<Mask>& blk, int quads, const double* w) {
    typedef long long m4 __attribute__((vector_size(32)));
    v4 WD[9][kQuads];
    for (int b = 0; b < quads; ++b) {
      const v4 wb = {w[4 * b], w[4 * b + 1], w[4 * b + 2], w[4 * b + 3]};
      const m4 keep = wb != 0;
      for (int j = 0; j < 9; ++j) {
        if (!(Mask >> j & 1)) continue;
        blk.D[j][b] = (v4)((m4)blk.D[j][b] & keep);
        WD[j][b] = wb * blk.D[j][b];
      }
      blk.E[b] = (v4)((m4)blk.E[b] & keep);
    }
    // A full block (all but the last) with its length known to the
    // compiler: the sums over it are unrolled.
    if (quads == kQuads)
      sum_rows(blk, WD, kQuads);
    else
      sum_rows(blk, WD, quads);
  }
  template <unsigned Mask>
  KESTREL_ALWAYS_INLINE void sum_rows(const Block<Mask>& blk, const v4 (*WD)[kQuads], int quads) {
    for (int j = 0, q = 0; j < 9; ++j) {
      if (!(Mask >> j & 1)) {
        q += j + 1;
        continue;
      }
      v4 g{};
      for (int b = 0; b < quads; ++b) g += WD[j][b] * blk.E[b];
      G4[j] += g;
      for (int k = 0; k <= j; ++k, ++q) {
        if (!(Mask >> k & 1)) continue;
        v4 m{};
        for (int b = 0; b < quads; ++b) m += WD[j][b] * blk.D[k][b];
        M4[q] += m;
      }
    }
  }
  // The sums over all rows added so far into M and G.
  void total() {
    for (int q = 0; q < 45; ++q) M[q] = (M4[q][0] + M4[q][1]) + (M4[q][2] + M4[q][3]);
    for (int j = 0; j < 9; ++j) G[j] = (G4[j][0] + G4[j][1]) + (G4[j][2] + G4[j][3]);
  }
  // A = B^T M B, g = B^T G for the 9 x P basis B (row-major).
  template <int P>
  void project(const double* B, double* A, double* g) {
    total();
    double full[81];
    for (int j = 0, q = 0; j < 9; ++j)
      for (int k = 0; k <= j; ++k, ++q) full[9 * j + k] = full[9 * k + j] = M[q];
    double MB[9 * P];
    for (int j = 0; j < 9; ++j)
      for (int c = 0; c < P; ++c) {
        double s = 0;
        for (int k = 0; k < 9; ++k) s += full[9 * j + k] * B[k * P + c];
        MB[j * P + c] = s;
      }
    for (int r = 0; r < P; ++r) {
      double s = 0;
      for (int k = 0; k < 9; ++k) s += B[k * P + r] * G[k];
      g[r] = s;
      for (int c = 0; c < P; ++c) {
        double v = 0;
        for (int k = 0; k < 9; ++k) v += B[k * P + r] * MB[k * P + c];
        A[r * P + c] = v;
      }
    }
  }
};

// ------------------------------------------------------------------ H

// The correctly rounded square root of a double or, lane by lane, of a v4.
template <class T>
inline void lane_root(T& r, const T& x) {
  if constexpr (std::is_same_v<T, v4>)
    lane_sqrt(r, x);
  else
    r = std::sqrt(x);
}
// T itself, in a parameter that must not take part in deducing T.
template <class T>
struct Same {
  using type = T;
};

// The pass of a model's normal equations over ps, a block of 64 pairs at a
// time: eval(b, q, e) evaluates quad b of the block (q: its four pairs in
// lanes; e: their squared errors) into the model's blocks of rows, the
// loss of the 64 is taken together, and add(quads, w) sums the rows under
// their weights. Returns the cost, summed pair by pair in order. The lanes
// past the last pair repeat it, under weight 0.
template <class Eval, class Add>
inline KESTREL_ALWAYS_INLINE double each_block(const Pairs& ps, const Loss& L, Eval&& eval, Add&& add) {
  constexpr int kBlock = 4 * Normal::kQuads;
  static_assert(kBlock == Loss::kLossBlock, "a block of rows is a block of losses");
  double c = 0;
  for (int k0 = 0; k0 < ps.n; k0 += kBlock) {
    const int len = std::min(kBlock, ps.n - k0), quads = (len + 3) / 4;
    double el[kBlock], rho[kBlock], w[kBlock];
    for (int b = 0; b < quads; ++b) {
      v4 q[4], e;
      ps.point4(k0 + 4 * b, q, std::min(4, len - 4 * b));
      eval(b, q, &e);
      std::memcpy(el + 4 * b, &e, sizeof e);
    }
    L.rho_weight_n(el, rho, w, len);
    for (int i = 0; i < len; ++i) c += rho[i];
    for (int i = len; i < 4 * quads; ++i) w[i] = 0;
    add(quads, w);
  }
  return c;
}

// Sampson residual of the homography: eps = L^-1 r with L L^T = J J^T, J the
// pixel Jacobian of the two algebraic residuals r; |eps|^2 is the squared
// Sampson error. The state: the normalised homography hn, column-major,
// unit norm.
struct HModel {
  static constexpr int P = 8;  // the tangent space of the unit sphere in R^9
  static constexpr const Chi& chi = kChiH;
  struct State {
    double h[9];
    const double* f9() const { return h; }
  };

  // Squared Sampson error of one pair; with grad, also d eps / d hn into
  // d1, d2 (9 each). T = double, or v4 for four pairs in lanes (each lane
  // the same operations as one double).
  template <bool grad, class T = double>
  static void eval(const T* q, const double* h, double S1, double S2, typename Same<T>::type* d1,
                   typename Same<T>::type* d2, T* e1, T* e2, T* err) {
    const T x1 = q[0], y1 = q[1], x2 = q[2], y2 = q[3];
    const T m0 = h[0] * x2 + h[3] * y2 + h[6];
    const T m1 = h[1] * x2 + h[4] * y2 + h[7];
    const T m2 = h[2] * x2 + h[5] * y2 + h[8];
    const T r1 = m0 - x1 * m2, r2 = m1 - y1 * m2;
    const T a = h[0] - x1 * h[2], b = h[3] - x1 * h[5];
    const T e = h[1] - y1 * h[2], f = h[4] - y1 * h[5];
    const T C11 = S2 * (a * a + b * b) + S1 * m2 * m2;
    const T C12 = S2 * (a * e + b * f);
    const T C22 = S2 * (e * e + f * f) + S1 * m2 * m2;
    T l11, l22;
    lane_root(l11, C11);
    const T l21 = C12 / l11;
    lane_root(l22, C22 - l21 * l21);
    const T eps1 = r1 / l11;
    const T eps2 = (r2 - l21 * eps1) / l22;
    if constexpr (grad) {
      // By h[r + 3c], with p = (x2, y2, 1), alpha = (a, b, 0), beta = (e, f, 0):
      //   d r1 = p_c (1, 0, -x1)_r,  d r2 = p_c (0, 1, -y1)_r,
      //   d C11 = 2 S1 m2 p_c [r = 2] + 2 S2 alpha_c (1, 0, -x1)_r,
      //   d C22 = 2 S1 m2 p_c [r = 2] + 2 S2 beta_c (0, 1, -y1)_r,
      //   d C12 = S2 (beta_c (1, 0, -x1)_r + alpha_c (0, 1, -y1)_r);
      // then the derivatives of the Cholesky factor and of eps = L^-1 r.
      // Rows 0 and 1 of H and its third column have most of these zero:
      // they are written out without them (the same operations in the same
      // order on the rest).
      const T i11 = 1 / l11, i22 = 1 / l22;
      const T k = 2 * S1 * m2;
      const double S2x2 = 2 * S2;
      // r = 2 (j = 3c + 2): every term.
      auto third_row = [&](int j, const T& dr1, const T& dr2, const T& dC11, const T& dC12, const T& dC22) {
        const T dl11 = 0.5 * dC11 * i11;
        const T dl21 = (dC12 - l21 * dl11) * i11;
        const T dl22 = 0.5 * (dC22 - 2 * l21 * dl21) * i22;
        d1[j] = (dr1 - eps1 * dl11) * i11;
        d2[j] = (dr2 - eps1 * dl21 - l21 * d1[j] - eps2 * dl22) * i22;
      };
      const T p[2] = {x2, y2}, al[2] = {a, b}, be[2] = {e, f};
      for (int c = 0; c < 2; ++c) {
        // r = 0: d r2 = d C22 = 0.
        const T dl11 = 0.5 * (S2x2 * al[c]) * i11;
        const T dl21 = (S2 * be[c] - l21 * dl11) * i11;
        const T dl22 = 0.5 * -(2 * l21 * dl21) * i22;
        d1[3 * c] = (p[c] - eps1 * dl11) * i11;
        d2[3 * c] = (-(eps1 * dl21) - l21 * d1[3 * c] - eps2 * dl22) * i22;
        // r = 1: d r1 = d C11 = 0, so d1 = 0.
        const T el21 = S2 * al[c] * i11;
        const T el22 = 0.5 * (S2x2 * be[c] - 2 * l21 * el21) * i22;
        d1[3 * c + 1] = T{};
        d2[3 * c + 1] = (p[c] - eps1 * el21 - eps2 * el22) * i22;
        third_row(3 * c + 2, -x1 * p[c], -y1 * p[c], k * p[c] - S2x2 * al[c] * x1, -S2 * (x1 * be[c] + y1 * al[c]),
                  k * p[c] - S2x2 * be[c] * y1);
      }
      // The third column: alpha_2 = beta_2 = 0.
      d1[6] = i11;
      d2[6] = -(l21 * d1[6]) * i22;
      d1[7] = T{};
      d2[7] = i22;
      third_row(8, -x1, -y1, k, T{}, k);
    }
    *e1 = eps1;
    *e2 = eps2;
    *err = eps1 * eps1 + eps2 * eps2;
  }

  // The squared error alone (for errors_of).
  template <class T>
  static void squared(const T* q, const double* h, double S1, double S2, T* e) {
    T e1, e2;
    eval<false>(q, h, S1, S2, nullptr, nullptr, &e1, &e2, e);
  }

  // Householder basis of the tangent space at h: 8 orthonormal columns
  // orthogonal to h (9 x 8, row-major).
  static void basis(const State& s, double* B) {
    const double* h = s.h;
    int k = 0;
    for (int j = 1; j < 9; ++j)
      if (std::fabs(h[j]) > std::fabs(h[k])) k = j;
    double v[9];
    std::memcpy(v, h, sizeof v);
    v[k] += h[k] < 0 ? -1.0 : 1.0;
    double vv = 0;
    for (double x : v) vv += x * x;
    const double c = 2.0 / vv;
    for (int r = 0; r < 9; ++r)
      for (int j = 0, col = 0; j < 9; ++j) {
        if (j == k) continue;
        B[r * P + col++] = (r == j ? 1.0 : 0.0) - c * v[r] * v[j];
      }
  }

  // Accumulates the weighted normal equations of the pairs; returns their
  // cost. The residuals and derivatives of four pairs at a time in vector
  // lanes, a block of 64 pairs at a time (each_block): the two residuals'
  // rows into a block each, summed lane by lane.
  KESTREL_LANE_CLONES static double normal(const Pairs& ps, const State& s, const Loss& L, Normal& acc) {
    // d eps1 has no term in the middle row of H (entries 1, 4, 7; see eval).
    constexpr unsigned kFirstRow = Normal::kAll & ~(1u << 1 | 1u << 4 | 1u << 7);
    Normal::Block<kFirstRow> first;
    Normal::Block<Normal::kAll> second;
    return each_block(ps, L, [&](int b, const v4* q, v4* e) KESTREL_ALWAYS_INLINE {
      v4 d1[9], d2[9], e1, e2;
      eval<true>(q, s.h, ps.S1, ps.S2, d1, d2, &e1, &e2, e);
      first.put(b, d1, e1);
      second.put(b, d2, e2);
    }, [&](int quads, const double* w) KESTREL_ALWAYS_INLINE {
      acc.add(first, quads, w);
      acc.add(second, quads, w);
    });
  }

  static constexpr int kSample = 4;    // pairs of a hypothesis of the re-consensus
  // A homography's search runs only where the pool holds a share of
  // outliers (kCleanPath below), and there its hardest case is an input
  // that is itself the compromise, 1-2 px off the inliers' model: its core
  // then holds fewer of them, and few samples reach their basin. Every
  // other hypothesis is drawn from the whole pool, and there are twice F's
  // number. On graf1_3 at 3 px, over 61 random orders of the pairs, the
  // refined kestrelH reaches the inliers' basin on 56 (47 with 16
  // hypotheses from the core alone), the fast mode on 54 (35); the
  // refinement's instructions over the bundled pairs +10%.
  static constexpr int kHypotheses = 32;
  static constexpr bool kMixedSamples = true;
  // A homography's cost runs over all N pairs (see geometry/refine.h).
  static constexpr bool kCostOverAll = true;
  // A homography whose pool the input's mixture finds clean (at most
  // kCleanShare of it outside the inliers) takes the clean path (see
  // refine_pixels): least squares over the marked pairs, no search.
  static constexpr bool kCleanPath = true;
  static constexpr int kRefitWeight = 1;  // see kRefitWorkPerThread
  // The algebraic fits of the re-consensus: the plug-ins' least squares,
  // solved without LAPACK (geometry/fast_fits.h; its set-up costs more than
  // these small problems).
  static void fit(const double* u, const std::int32_t* idx, int n, double* m, double* work) {
    fast_u2h(u, idx, n, m, work);
  }
  // A hypothesis from its kSample pairs (the same eigenproblem; the SVD of
  // u2h costs more than the rest of a hypothesis).
  static void sample_fit(const double* u, const std::int32_t* idx, int n, double* m, double*) {
    sample_u2h(u, idx, n, m);
  }

  // The state of a pixel model: Hn = T1 H T2^-1 (H read column-major), unit
  // norm. False for a zero, non-finite or singular H.
  static bool from_pixels(const double* h, const Pairs& ps, State* s) {
    double H[9], T[9], Ti[9], Hn[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) H[3 * r + c] = h[r + 3 * c];
    T_of(ps.T1, T);
    Tinv_of(ps.T2, Ti);
    mul3(T, H, Hn);
    mul3(Hn, Ti, Hn);
    const double norm = norm9(Hn);
    double sv[3];
    if (!(norm > 0) || !std::isfinite(norm) || !svd3(Hn, sv, nullptr, nullptr) || !(sv[2] > 1e-12 * sv[0]))
      return false;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) s->h[r + 3 * c] = Hn[3 * r + c] / norm;
    return true;
  }
  // Back to pixels: H = T1^-1 Hn T2, column-major.
  static void to_pixels(const State& s, const Pairs& ps, double* h) {
    double Hn[9], T[9], Ti[9], Hr[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Hn[3 * r + c] = s.h[r + 3 * c];
    Tinv_of(ps.T1, Ti);
    T_of(ps.T2, T);
    mul3(Ti, Hn, Hr);
    mul3(Hr, T, Hr);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[r + 3 * c] = Hr[3 * r + c];
  }

  static State step(const State& s, const double* B, const double* d) {
    State n;
    for (int r = 0; r < 9; ++r) {
      double v = s.h[r];
      for (int c = 0; c < P; ++c) v += B[r * P + c] * d[c];
      n.h[r] = v;
    }
    const double nn = norm9(n.h);
    for (double& x : n.h) x /= nn;
    return n;
  }
};

// ------------------------------------------------------------------ F

// Sampson residual eps = r / g of u2'^T Fn u1', g the pixel gradient norm.
// Fn = U diag(cos a, sin a, 0) V^T, U and V rotations (row-major).
struct FModel {
  static constexpr int P = 7;  // w_U (3), w_V (3), a
  static constexpr const Chi& chi = kChiF;
  struct State {
    double U[9], V[9];
    double a = 0;
    double f[9];  // row-major Fn, kept in step with U, V, a
    void update() {
      const double D[2] = {det_cos(a), det_sin(a)};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) f[3 * i + j] = U[3 * i] * D[0] * V[3 * j] + U[3 * i + 1] * D[1] * V[3 * j + 1];
    }
    const double* f9() const { return f; }
  };

  // T = double, or v4 for four pairs in lanes (each lane the same
  // operations as one double).
  template <bool grad, class T = double>
  static void eval(const T* q, const double* f, double S1, double S2, typename Same<T>::type* d, T* eps, T* err) {
    const T x1 = q[0], y1 = q[1], x2 = q[2], y2 = q[3];
    const T l20 = f[0] * x1 + f[1] * y1 + f[2];  // F u1
    const T l21 = f[3] * x1 + f[4] * y1 + f[5];
    const T l22 = f[6] * x1 + f[7] * y1 + f[8];
    const T l10 = f[0] * x2 + f[3] * y2 + f[6];  // F^T u2
    const T l11 = f[1] * x2 + f[4] * y2 + f[7];
    const T r = x2 * l20 + y2 * l21 + l22;
    const T g2 = S1 * (l10 * l10 + l11 * l11) + S2 * (l20 * l20 + l21 * l21);
    T g;
    lane_root(g, g2);
    const T e = r / g;
    if constexpr (grad) {
      // d eps = (d r - eps d(g^2) / (2 g)) / g, with d r = u2[j] u1[l] and
      // d(g^2) / 2 = A[l] u2[j] + Bv[j] u1[l] by f[3j + l].
      const T zero{}, one = zero + 1.0;  // in every lane
      const T u1[3] = {x1, y1, one}, u2[3] = {x2, y2, one};
      const T A[3] = {S1 * l10, S1 * l11, zero}, Bv[3] = {S2 * l20, S2 * l21, zero};
      const T ig = 1 / g, c = e * ig;
      for (int j = 0; j < 3; ++j)
        for (int l = 0; l < 3; ++l) d[3 * j + l] = (u2[j] * u1[l] - c * (A[l] * u2[j] + Bv[j] * u1[l])) * ig;
    }
    *eps = e;
    *err = e * e;
  }

  template <class T>
  static void squared(const T* q, const double* f, double S1, double S2, T* e) {
    T e1;
    eval<false>(q, f, S1, S2, nullptr, &e1, e);
  }

  // [e_k]x, row-major.
  static void cross(int k, double* m) {
    std::fill(m, m + 9, 0.0);
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    m[3 * i + j] = -1;
    m[3 * j + i] = 1;
  }

  // d Fn / d parameters at the state: 9 x 7, row-major (rows: Fn row-major).
  static void basis(const State& s, double* B) {
    const double D[9] = {det_cos(s.a), 0, 0, 0, det_sin(s.a), 0, 0, 0, 0};
    const double dD[9] = {-det_sin(s.a), 0, 0, 0, det_cos(s.a), 0, 0, 0, 0};
    double Vt[9], X[9], m[9];
    transpose3(s.V, Vt);
    for (int k = 0; k < 3; ++k) {
      cross(k, X);
      mul3(s.U, X, m);  // U [e_k]x D V^T
      mul3(m, D, m);
      mul3(m, Vt, m);
      for (int r = 0; r < 9; ++r) B[r * P + k] = m[r];
      mul3(s.U, D, m);  // -U D [e_k]x V^T
      mul3(m, X, m);
      mul3(m, Vt, m);
      for (int r = 0; r < 9; ++r) B[r * P + 3 + k] = -m[r];
    }
    mul3(s.U, dD, m);
    mul3(m, Vt, m);
    for (int r = 0; r < 9; ++r) B[r * P + 6] = m[r];
  }

  // As HModel::normal, with one residual a pair.
  KESTREL_LANE_CLONES static double normal(const Pairs& ps, const State& s, const Loss& L, Normal& acc) {
    Normal::Block<Normal::kAll> rows;
    return each_block(ps, L, [&](int b, const v4* q, v4* e) KESTREL_ALWAYS_INLINE {
      v4 d[9], e1;
      eval<true>(q, s.f, ps.S1, ps.S2, d, &e1, e);
      rows.put(b, d, e1);
    }, [&](int quads, const double* w) KESTREL_ALWAYS_INLINE { acc.add(rows, quads, w); });
  }

  // exp([w]x) by Rodrigues' formula, row-major.
  static void rotation(const double* w, double* R) {
    const double th = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double K[9] = {0, -w[2], w[1], w[2], 0, -w[0], -w[1], w[0], 0};
    double K2[9];
    mul3(K, K, K2);
    // sin(th) / th and (1 - cos th) / th^2, by their series near 0.
    const double a = th < 1e-4 ? 1 - th * th / 6 : det_sin(th) / th;
    const double b = th < 1e-4 ? 0.5 - th * th / 24 : (1 - det_cos(th)) / (th * th);
    for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0 ? 1.0 : 0.0) + a * K[i] + b * K2[i];
  }

  static constexpr int kSample = 9;  // the least sample of u2f's normalised path
  // F keeps 16 hypotheses from the core: the mixed draws of H moved F's
  // errors both ways by up to 16% on books and stereo01 in the sweep.
  static constexpr int kHypotheses = 16;
  static constexpr bool kMixedSamples = false;
  static constexpr bool kCostOverAll = false;  // over the marked pairs
  // F always searches: its search is also the repair of a weak start (the
  // iterated local optimisation's models), whatever the pool holds; and a
  // distance to a line lets outliers along their lines pass for inliers, so
  // the pool's mixture does not tell a clean consensus.
  static constexpr bool kCleanPath = false;
  static constexpr int kRefitWeight = 2;  // see kRefitWorkPerThread
  static void fit(const double* u, const std::int32_t* idx, int n, double* m, double* work) {
    fast_u2f(u, idx, nullptr, n, m, work);
  }
  static void sample_fit(const double* u, const std::int32_t* idx, int n, double* m, double* work) {
    fit(u, idx, n, m, work);
  }

  // The state of a pixel model: Fn = T2^-T F T1^-1 (F read row-major)
  // factored. False for an F of rank below two or not finite.
  static bool from_pixels(const double* f, const Pairs& ps, State* s) {
    double A[9], B[9], Fn[9];
    Tinv_of(ps.T2, A);
    transpose3(A, A);
    Tinv_of(ps.T1, B);
    mul3(A, f, Fn);
    mul3(Fn, B, Fn);
    double sv[3];
    if (!all_finite(Fn, 9) || !svd3(Fn, sv, s->U, s->V) || !all_finite(sv, 3) || !(sv[0] > 0) ||
        !(sv[1] > 1e-12 * sv[0]))
      return false;
    // The third factor is dropped: its sign is free, so both can be rotations.
    if (det3(s->U) < 0)
      for (int i = 0; i < 3; ++i) s->U[3 * i + 2] = -s->U[3 * i + 2];
    if (det3(s->V) < 0)
      for (int i = 0; i < 3; ++i) s->V[3 * i + 2] = -s->V[3 * i + 2];
    s->a = det_atan2(sv[1], sv[0]);
    s->update();
    return true;
  }
  // Back to pixels: F = T2^T Fn T1, row-major.
  static void to_pixels(const State& s, const Pairs& ps, double* f) {
    double A[9], B[9];
    T_of(ps.T2, A);
    transpose3(A, A);
    T_of(ps.T1, B);
    mul3(A, s.f, f);
    mul3(f, B, f);
  }

  static State step(const State& s, const double*, const double* d) {
    State n;
    double R[9];
    rotation(d, R);
    mul3(s.U, R, n.U);
    rotation(d + 3, R);
    mul3(s.V, R, n.V);
    n.a = s.a + d[6];
    n.update();
    return n;
  }
};

// ------------------------------------------------------------- error passes

// The squared errors of pairs k0 .. k0 + n - 1 of ps under the model m
// into out, four at a time in lanes, the last n % 4 one at a time (the
// same bits either way).
template <class Model>
KESTREL_LANE_CLONES void errors_of(const Pairs& ps, int k0, int n, const double* m, double* out) {
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    v4 q[4], e;
    ps.point4(k0 + k, q);
    Model::squared(q, m, ps.S1, ps.S2, &e);
    std::memcpy(out + k, &e, sizeof e);
  }
  if (k < n) {  // the last pairs, the last of them again in the lanes past n
    v4 q[4], e;
    ps.point4(k0 + k, q, n - k);
    Model::squared(q, m, ps.S1, ps.S2, &e);
    for (int l = 0; k + l < n; ++l) out[k + l] = e[l];
  }
}

// ------------------------------------------------------------- the iteration

// The normal equations at s, and the cost at s into *cost (HUGE_VAL when
// not finite). False when the equations are not finite.
template <class Model>
bool normal_eq(const Pairs& ps, const typename Model::State& s, const Loss& L, double* A, double* g, double* B,
               double* cost) {
  constexpr int P = Model::P;
  Normal acc;
  const double c = Model::normal(ps, s, L, acc);
  *cost = std::isfinite(c) ? c : HUGE_VAL;
  Model::basis(s, B);
  acc.template project<P>(B, A, g);
  return all_finite(A, P * P) && all_finite(g, P);
}

// Normal equations at a state: A, g in the tangent basis B, and the cost.
template <class Model>
struct Equations {
  double A[Model::P * Model::P], g[Model::P], B[9 * Model::P], cost;
};

// The unweighted normal matrix of the pairs at s is far from singular. Its
// equations (least squares over ps at s) into *eq: the clean path starts
// from them.
template <class Model>
bool well_posed(const Pairs& ps, const typename Model::State& s, Equations<Model>* eq) {
  constexpr int P = Model::P;
  if (!normal_eq<Model>(ps, s, Loss::least_squares(), eq->A, eq->g, eq->B, &eq->cost)) return false;
  double A[P * P], W[P];
  std::memcpy(A, eq->A, sizeof A);
  if (lap_eig(A, W, P) != 0) return false;
  return W[P - 1] > 0 && W[0] > kSingular * W[P - 1];
}

enum class Ran { ok, cancelled };

// Levenberg-Marquardt of the cost at loss L over ps from s, at most
// `budget` trial steps (counted into *steps), until a step gains less than
// a relative `tol`; s becomes the best state reached. A step is taken only
// when it lowers the cost.
// `start`: the equations at s under L over ps, when the caller has them.
template <class Model>
Ran levenberg_marquardt(const Pairs& ps, const Loss& L, typename Model::State& s, int budget, int* steps,
                        double tol, const Equations<Model>* start = nullptr) {
  constexpr int P = Model::P;
  double A[P * P], g[P], B[9 * P], cost;
  if (cancel_requested()) return Ran::cancelled;
  if (start) {
    std::memcpy(A, start->A, sizeof A);
    std::memcpy(g, start->g, sizeof g);
    std::memcpy(B, start->B, sizeof B);
    cost = start->cost;
    if (!(cost < HUGE_VAL)) return Ran::ok;
  } else if (!normal_eq<Model>(ps, s, L, A, g, B, &cost) || !(cost < HUGE_VAL)) {
    return Ran::ok;
  }
  double lambda = kLambda0;
  for (int used = 0; used < budget; ++used) {
    if (cancel_requested()) return Ran::cancelled;
    ++*steps;
    double Ad[P * P], mg[P], d[P];
    std::memcpy(Ad, A, sizeof Ad);
    for (int j = 0; j < P; ++j) Ad[j * P + j] *= 1.0 + lambda, mg[j] = -g[j];
    if (!cholesky_solve<P>(Ad, mg, d) || !all_finite(d, P)) break;
    // The decrease the quadratic model predicts for this step (the cost is
    // sum rho(|eps|^2): gradient 2 g, Gauss-Newton Hessian 2 A): when even
    // that is below the tolerance, the cost is at its minimum within reach.
    double gd = 0, dAd = 0, dn = 0;
    for (int r = 0; r < P; ++r) {
      gd += g[r] * d[r];
      dn += d[r] * d[r];
      for (int c = 0; c < P; ++c) dAd += d[r] * A[r * P + c] * d[c];
    }
    const double predicted = -(2 * gd + dAd);
    if (!(predicted > tol * cost)) break;
    // The trial's cost and its normal equations in one pass: most steps
    // are taken, and the cost is the same sum, in the same order, as
    // cost_of's.
    const typename Model::State n = Model::step(s, B, d);
    double An[P * P], gn[P], Bn[9 * P], c;
    const bool posed = normal_eq<Model>(ps, n, L, An, gn, Bn, &c);
    if (c < cost) {
      const double gain = cost - c;
      s = n;
      cost = c;
      lambda = std::max(lambda / kLambdaStep, kLambdaMin);
      if (gain <= tol * c || std::sqrt(dn) < 1e-14 || !posed) break;
      std::memcpy(A, An, sizeof A);
      std::memcpy(g, gn, sizeof g);
      std::memcpy(B, Bn, sizeof B);
    } else {
      lambda *= kLambdaStep;
      if (lambda > kLambdaMax) break;
    }
  }
  return Ran::ok;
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
bool fit_mixture(double* e, int n, double t, const Chi& chi, int P, RefineLoss* out, double start = 0) {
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
struct MixtureStart {
  double s2 = 0, p = 0;  // 0: the start from the errors themselves
};
double mixture_nll(const double* e, int n, double T, const Chi& chi, MixtureStart* start = nullptr,
                   int iterations = 6) {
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

// A view of the pairs in pixels (no normalisation): for scoring pixel models.
Pairs pixel_pairs(const double* u, const std::int32_t* idx, int n) {
  Pairs p;
  p.u = u;
  p.idx = idx;
  p.n = n;
  p.T1[0] = p.T2[0] = 1;
  p.S1 = p.S2 = 1;
  return p;
}

// The likelihood cost of a model's errors err[0..n) over the pool:
// mixture_nll of them up to kPool t (not a number: HUGE_VAL). `start` as
// mixture_nll's.
template <class Model>
double pool_score(const double* err, int n, double t, MixtureStart* start = nullptr) {
  const double v = mixture_nll(err, n, kPool * t, Model::chi, start);
  return std::isfinite(v) ? v : HUGE_VAL;
}

// The same for a pixel model over the pool `pix` (n pairs), its errors
// into err (n doubles) first.
template <class Model>
double pool_nll(const Pairs& pix, int n, const double* model, double t, double* err) {
  errors_of<Model>(pix, 0, n, model, err);
  return pool_score<Model>(err, n, t);
}

// A refit of the re-consensus: its pool pairs (a bit mask over the pool);
// its result, the refitted model and its likelihood cost over the pool
// (HUGE_VAL: not scored).
struct RefitTask {
  std::uint64_t set[kPoolWords];
};
struct RefitResult {
  double v;
  double model[9];
};

// The refits of one re-consensus, one task each (RefineThreads): each
// worker has its own scratch (n errors, n indices, the fit's work buffer of
// `work_len` doubles).
template <class Model>
struct Refits {
  const double* u;
  Pairs pix;  // the pool, in pixels
  const std::int32_t* pool;
  int n;
  double t;
  int input_core;
  MixtureStart input_fit;
  const RefitTask* tasks;
  RefitResult* results;
  double* err;
  std::int32_t* fit_idx;
  double* work;
  std::size_t work_len;

  // Task i: the least-squares fit to its pairs, its errors over the pool,
  // and its likelihood when its core holds kCoreShare of the input's.
  static void run(int i, int worker, void* ctx) {
    const Refits& r = *static_cast<const Refits*>(ctx);
    const RefitTask& task = r.tasks[i];
    RefitResult& out = r.results[i];
    out.v = HUGE_VAL;
    double* err = r.err + static_cast<std::size_t>(worker) * static_cast<std::size_t>(r.n);
    std::int32_t* fit_idx = r.fit_idx + static_cast<std::size_t>(worker) * static_cast<std::size_t>(r.n);
    double* work = r.work + static_cast<std::size_t>(worker) * r.work_len;
    int k = 0;
    for (int q = 0; q < r.n; ++q)
      if (task.set[q >> 6] >> (q & 63) & 1) fit_idx[k++] = r.pool[q];
    Model::fit(r.u, fit_idx, k, out.model, work);
    if (!all_finite(out.model, 9) || !(norm9(out.model) > 0)) return;
    int core = 0;
    errors_of<Model>(r.pix, 0, r.n, out.model, err);
    for (int q = 0; q < r.n; ++q) core += err[q] <= 0.25 * r.t;
    if (core < kCoreShare * r.input_core) return;
    MixtureStart from = r.input_fit;
    const double v = mixture_nll(err, r.n, kPool * r.t, Model::chi, &from, kHypothesisEmSteps);
    out.v = std::isfinite(v) ? v : HUGE_VAL;
  }
};

// Re-consensus by sampling: the pool is the pairs within kPool t of the
// input model (a fixed stride of at most kPoolMax of them); hypotheses are
// fits to kSample pairs of the pool's core (its pairs within t / 4 of the
// input) drawn by a generator of this routine's
// own with a fixed seed (never the plug-ins' generator, so the plug-ins'
// sequences stay as they are and the result depends on the inputs alone).
// Every hypothesis and the input are scored by mixture_nll over the pool;
// returns true with the best hypothesis in `best` (pixels) when one beats
// the input. It finds a better basin where the plug-in's model is a
// compromise between the inliers and a cluster of near-outliers.
template <class Model>
bool resample(const double* u, int N, double t, const double* input, double* best, WorkBuf<std::int32_t>& pool,
              int* pool_n, std::int32_t* near, const RefineThreads* threads, bool* no_memory, bool* cancelled,
              bool* clean) {
  *clean = false;
  const Pairs all = pixel_pairs(u, nullptr, N);
  // One pass: the pairs near the input into `near` (N entries of scratch).
  int m = 0;
  for (int i0 = 0; i0 < N; i0 += kErrBlock) {
    double e[kErrBlock];
    const int len = std::min(kErrBlock, N - i0);
    errors_of<Model>(all, i0, len, input, e);
    for (int i = 0; i < len; ++i)
      if (e[i] <= kPool * t) near[m++] = i0 + i;
  }
  *pool_n = 0;
  if (m < 3 * Model::kSample) return false;
  const int stride = m > kPoolMax ? (m + kPoolMax - 1) / kPoolMax : 1;
  // The pool and its errors now; the search's buffers once it is known to
  // run.
  WorkBuf<double> err(static_cast<std::size_t>(m / stride + 1));
  if (!pool.reset(static_cast<std::size_t>(m / stride + 1)) || !err.ok()) {
    *no_memory = true;
    return false;
  }
  if (cancel_requested()) {
    *cancelled = true;
    return false;
  }
  int n = 0;
  for (int k = 0; k < m; k += stride) pool[n++] = near[k];
  *pool_n = n;
  const Pairs pix = pixel_pairs(u, pool.get(), n);
  errors_of<Model>(pix, 0, n, input, err.get());
  // A refit whose consensus in the pool is below half the input's is not
  // scored (the likelihood is the costly part), nor one whose core (its
  // pairs within t / 4) is below kCoreShare of the input's: a model that
  // gathers clearly fewer pairs at the noise's own scale is not the
  // inliers' basin.
  int input_consensus = 0, input_core = 0;
  for (int q = 0; q < n; ++q) {
    const double e = err[q];
    input_consensus += e <= t;
    input_core += e <= 0.25 * t;
  }
  // Every pool pair already within t / 4 of the input: no near-outliers
  // between the noise's scale and the pool's bound, so no compromise to
  // leave (a better basin would need pairs beyond the pool, which its
  // likelihood cannot see). Nothing to search.
  if (input_core == n) {
    *clean = Model::kCleanPath;
    return false;
  }
  // The input's fitted mixture over the pool: the score to beat, and the
  // start of each hypothesis' fit.
  MixtureStart input_fit;
  double best_nll = pool_score<Model>(err.get(), n, t, &input_fit);
  // A homography's pool that the mixture finds all but clean (at most
  // kCleanShare of it outside the inliers, a few scattered pairs): there is
  // no cluster of near-outliers that could hold the model in a compromise.
  // Nothing to search; the caller takes the clean path.
  if (Model::kCleanPath && 1 - input_fit.p <= kCleanShare) {
    *clean = true;
    return false;
  }
  WorkBuf<double> work(18 * static_cast<std::size_t>(n + Model::kSample));
  WorkBuf<std::int32_t> fit_idx(static_cast<std::size_t>(n));
  WorkBuf<double> merr(static_cast<std::size_t>(n));
  if (!work.ok() || !fit_idx.ok() || !merr.ok()) {
    *no_memory = true;
    return false;
  }
  // The sets of pairs to refit, as bit masks over the pool, in the order
  // the hypotheses give them; a set already among them is not refitted
  // again (the same model bit for bit, and so the same verdict; on a clean
  // set most hypotheses gather the same consensus).
  constexpr int kSeenMax = 2 * Model::kHypotheses;
  RefitTask refits[kSeenMax];
  int n_refits = 0;
  // The samples are drawn from the input's core (its pool pairs within
  // t / 4; `near` is free again): a cluster of near-outliers sits mostly
  // beyond it, so more of the samples are all inliers, and the refits
  // below take them to their own basin. A core too small for that: the
  // whole pool. With Model::kMixedSamples, every odd hypothesis is drawn
  // from the whole pool instead (see HModel).
  int ncore = 0;
  for (int q = 0; q < n; ++q)
    if (err[q] <= 0.25 * t) near[ncore++] = pool[q];
  const std::int32_t* source = near;
  if (ncore < 3 * Model::kSample) source = pool.get(), ncore = n;
  std::uint64_t g = 0x9E3779B97F4A7C15ull;  // xorshift64*, fixed seed
  auto draw = [&g](int below) {
    g ^= g >> 12, g ^= g << 25, g ^= g >> 27;
    return static_cast<int>(((g * 0x2545F4914F6CDD1Dull) >> 33) % static_cast<std::uint64_t>(below));
  };
  // First, in order on the calling thread: each hypothesis' sample, its
  // minimal fit and the sets of its refits.
  for (int h = 0; h < Model::kHypotheses; ++h) {
    if (h % 8 == 0 && cancel_requested()) {
      *cancelled = true;
      return false;
    }
    std::int32_t pick[Model::kSample];
    for (int j = 0; j < Model::kSample; ++j) {
      bool again = true;
      while (again) {
        pick[j] = Model::kMixedSamples && (h & 1) ? pool[draw(n)] : source[draw(ncore)];
        again = false;
        for (int q = 0; q < j; ++q) again = again || pick[q] == pick[j];
      }
    }
    double cand[9];
    Model::sample_fit(u, pick, Model::kSample, cand, work.get());
    if (!all_finite(cand, 9) || !(norm9(cand) > 0)) continue;
    // The hypothesis is refitted by least squares to its pairs of the pool
    // under t, and under t / 4, as a local optimisation does: a minimal fit
    // carries the noise of its few pairs, a refit that of its consensus;
    // the tighter refit leaves out a cluster of near-outliers that the
    // threshold admits.
    // The minimal fit's errors over the pool, once for both refits.
    int under_t = 0;
    errors_of<Model>(pix, 0, n, cand, merr.get());
    for (int q = 0; q < n; ++q) under_t += merr[q] <= t;
    if (under_t < 2 * Model::kSample || 2 * under_t < input_consensus) continue;
    for (double within : {t, 0.25 * t}) {
      RefitTask task{};
      int k = 0;
      for (int q = 0; q < n; ++q)
        if (merr[q] <= within) ++k, task.set[q >> 6] |= std::uint64_t{1} << (q & 63);
      if (k < 2 * Model::kSample || 2 * k < input_consensus) continue;
      bool again = false;
      for (int r = 0; r < n_refits && !again; ++r)
        again = std::memcmp(refits[r].set, task.set, sizeof task.set) == 0;
      if (!again) refits[n_refits++] = task;
    }
  }
  if (n_refits == 0) return false;
  // Then the refits, on the runner's threads when they are worth it, each
  // into its own result.
  const long refit_work = static_cast<long>(n_refits) * n * Model::kRefitWeight;
  int workers = 1;
  if (threads && threads->run && threads->workers > 1)
    workers = static_cast<int>(std::min<long>({static_cast<long>(threads->workers), static_cast<long>(kRefitWorkers),
                                              static_cast<long>(n_refits), refit_work / kRefitWorkPerThread}));
  if (workers < kRefitLeastWorkers) workers = 1;
  const std::size_t work_len = 18 * static_cast<std::size_t>(n + Model::kSample);
  RefitResult results[kSeenMax];
  WorkBuf<double> more_err, more_work;
  WorkBuf<std::int32_t> more_idx;
  Refits<Model> job{u, pix, pool.get(), n, t, input_core, input_fit, refits, results,
                    err.get(), fit_idx.get(), work.get(), work_len};
  if (workers > 1) {
    // Scratch for every worker. Where it cannot be had, the refits run on
    // the calling thread alone, in the buffers above (whose contents are no
    // longer needed), with the same answer: running out of memory does not
    // depend on the thread count.
    const std::size_t w = static_cast<std::size_t>(workers), nn = static_cast<std::size_t>(n);
    if (more_err.reset(w * nn) && more_idx.reset(w * nn) && more_work.reset(w * work_len)) {
      job.err = more_err.get();
      job.fit_idx = more_idx.get();
      job.work = more_work.get();
    } else {
      workers = 1;
    }
  }
  if (cancel_requested()) {
    *cancelled = true;
    return false;
  }
  if (workers > 1)
    threads->run(n_refits, &Refits<Model>::run, &job, workers);
  else
    for (int i = 0; i < n_refits; ++i) Refits<Model>::run(i, 0, &job);
  // Last, in order: the first refit of the least cost, when it beats the
  // input.
  bool found = false;
  for (int i = 0; i < n_refits; ++i)
    if (results[i].v < best_nll) {
      best_nll = results[i].v;
      std::memcpy(best, results[i].model, sizeof results[i].model);
      found = true;
    }
  return found;
}

// Stages 1 and 2 from the state s: scale and re-consensus rounds, then
// (with `polish`) the polish over the pairs of the cost at the settled loss
// (all of them, or the marked ones: Model::kCostOverAll),
// within `budget` trial steps.
// Fills loss, support and steps.
template <class Model>
Ran settle(int N, double t, const Pairs& all, const Pairs& marked, typename Model::State& s, RefineInfo& info,
           WorkBuf<double>& err, WorkBuf<std::int32_t>& sup, int budget, bool polish = true) {
  const Chi& chi = Model::chi;
  info.loss = threshold_loss(t, chi);
  const int stop = info.steps + budget;
  const int stage1 = info.steps + (polish ? std::min(kStage1Steps, budget / 2) : budget);
  double prev = 0;
  for (int round = 0; round < kRefineRounds; ++round) {
    if (cancel_requested()) return Ran::cancelled;
    int m = 0, n = 0;
    for (int i0 = 0; i0 < N; i0 += kErrBlock) {
      double e[kErrBlock];
      const int len = std::min(kErrBlock, N - i0);
      errors_of<Model>(all, i0, len, s.f9(), e);
      for (int i = 0; i < len; ++i) {
        if (e[i] <= t) sup[m++] = i0 + i;
        if (e[i] <= kBand * t) err[n++] = e[i];
      }
    }
    info.support = m;
    // The estimate reads a fixed stride of a large set.
    const int stride = n > kScaleSample ? (n + kScaleSample - 1) / kScaleSample : 1;
    int k = 0;
    for (int i = 0; i < n; i += stride) err[k++] = err[i];
    RefineLoss loss;
    // From the second round on, the estimate starts from the last one.
    if (!fit_mixture(err.get(), k, t, chi, Model::P, &loss, round > 0 ? prev * prev : 0)) break;
    info.loss = loss;
    if (round > 0 && std::fabs(loss.scale - prev) <= kScaleSettled * prev) break;
    prev = loss.scale;
    if (info.steps >= stage1) break;
    // The rounds only bring the model near the minimum at the current
    // scale; on a large support a fixed stride of it does that as well (the
    // polish below runs over all the pairs of the cost).
    const int every = m > kRoundPairs ? (m + kRoundPairs - 1) / kRoundPairs : 1;
    int r = 0;
    for (int i = 0; i < m; i += every) sup[r++] = sup[i];
    Pairs support = all;
    support.idx = sup.get();
    support.n = r;
    if (levenberg_marquardt<Model>(support, Loss::of(loss), s, std::min(kRoundSteps, stage1 - info.steps),
                                   &info.steps, kRelTolRounds) == Ran::cancelled)
      return Ran::cancelled;
  }
  if (!polish) return Ran::ok;
  return levenberg_marquardt<Model>(Model::kCostOverAll ? all : marked, Loss::of(info.loss), s, stop - info.steps,
                                    &info.steps, kRelTolPolish);
}

// The clean path: a consensus with no cluster of near-outliers is best
// served by all its pairs at full weight, the least-squares Sampson cost
// over the marked pairs (the efficient estimate under Gaussian noise). From
// an input as good as the truth, its gain is sigma^2 times a chi-square of
// P degrees of freedom, P sigma^2 on average, where its minimum leaves about
// (d n - P) sigma^2 (n pairs, d the residual's dimension). An input whose
// Gauss-Newton gain G = g^T A^-1 g (the equations at the input, `eq`, from
// well_posed) is at most kCleanGain P s^2, s^2 = (cost - G) / (d n - P), is
// inside that spread: moving it buys nothing the data can tell (on
// the synthetic warps of real photographs such moves took as many models
// away from the truth as towards it, by up to 10%), and `out` is the input
// as it stands. Otherwise Levenberg-Marquardt of that cost from the input.
// The loss reported is the cost truncated at t (RefineLoss::odds 0: a pair
// the result moves beyond t, or whose error is not a number, counts t), so
// the acceptance compares the two models on the pairs the input marked.
template <class Model>
Ran clean_path(double t, const Pairs& ps, typename Model::State& s, const double* m0, double* out,
               RefineInfo& info, const Equations<Model>& eq) {
  constexpr int P = Model::P;
  info.loss = RefineLoss{std::sqrt(t), 0};
  info.support = ps.n;
  std::memcpy(out, m0, 9 * sizeof(double));
  double d[P];
  if (!(eq.cost < HUGE_VAL) || !cholesky_solve<P>(eq.A, eq.g, d) || !all_finite(d, P)) return Ran::ok;
  double gain = 0;
  for (int r = 0; r < P; ++r) gain += eq.g[r] * d[r];
  const int dof = Model::chi.d * ps.n - P;
  if (dof <= 0 || !(gain > kCleanGain * P * (eq.cost - gain) / dof)) return Ran::ok;
  if (levenberg_marquardt<Model>(ps, Loss::least_squares(), s, kRefineMaxSteps, &info.steps, kRelTolPolish, &eq) ==
      Ran::cancelled)
    return Ran::cancelled;
  Model::to_pixels(s, ps, out);
  return Ran::ok;
}

// The whole refinement of the pixel model m0 (normalisation ps from the
// marked pairs) into `out` (pixels); fills info's loss, support and steps.
// When stage 0 found a second basin, *alt_out is set and `alt` / alt_info
// hold the path the likelihood ranked second.
template <class Model>
Ran refine_pixels(const double* u, int N, double t, const Pairs& ps, const double* m0, const Equations<Model>& eq,
                  double* out, RefineInfo& info, double* alt, RefineInfo& alt_info, bool* alt_out,
                  const RefineThreads* threads, bool* no_memory) {
  WorkBuf<double> err(static_cast<std::size_t>(N > 0 ? N : 1));
  WorkBuf<std::int32_t> sup(static_cast<std::size_t>(N > 0 ? N : 1)), pool;
  if (!err.ok() || !sup.ok()) {
    *no_memory = true;
    return Ran::ok;
  }
  Pairs all = ps;
  all.idx = nullptr;
  all.n = N;
  typename Model::State s;
  Model::from_pixels(m0, ps, &s);  // the caller has checked that it works
  if (cancel_requested()) return Ran::cancelled;
  *alt_out = false;
  int pool_n = 0;
  bool cancelled = false;
  bool clean = false;
  const bool other =
      resample<Model>(u, N, t, m0, alt, pool, &pool_n, sup.get(), threads, no_memory, &cancelled, &clean);
  if (cancelled) return Ran::cancelled;
  if (*no_memory) return Ran::ok;
  if (clean) return clean_path<Model>(t, ps, s, m0, out, info, eq);
  typename Model::State s2;
  const bool two = other && Model::from_pixels(alt, ps, &s2);
  if (!two) {
    if (settle<Model>(N, t, all, ps, s, info, err, sup, kRefineMaxSteps) == Ran::cancelled) return Ran::cancelled;
    Model::to_pixels(s, ps, out);
    return Ran::ok;
  }
  // Two basins: both paths are brought to their own scale and near their
  // minimum by the scale rounds on a short budget, the likelihood over the
  // pool picks one, and only that one is polished to its minimum. The other
  // is kept, as it stands, for the acceptance.
  RefineInfo info2 = info;
  if (settle<Model>(N, t, all, ps, s, info, err, sup, kArbitrationSteps, false) == Ran::cancelled)
    return Ran::cancelled;
  info2.steps = info.steps;
  if (settle<Model>(N, t, all, ps, s2, info2, err, sup, kArbitrationSteps, false) == Ran::cancelled)
    return Ran::cancelled;
  double out2[9];
  Model::to_pixels(s, ps, out);
  Model::to_pixels(s2, ps, out2);
  const Pairs pix = pixel_pairs(u, pool.get(), pool_n);
  // The trial steps of both paths so far (info2 counts on from info's).
  int steps = info2.steps;
  const bool alt_usable = all_finite(out2, 9);
  if (alt_usable &&
      pool_nll<Model>(pix, pool_n, out2, t, err.get()) < pool_nll<Model>(pix, pool_n, out, t, err.get())) {
    std::swap(info, info2);
    std::swap(s, s2);
    for (int i = 0; i < 9; ++i) std::swap(out[i], out2[i]);
  }
  if (levenberg_marquardt<Model>(Model::kCostOverAll ? all : ps, Loss::of(info.loss), s, kRefineMaxSteps - steps, &steps,
                                kRelTolPolish) ==
      Ran::cancelled)
    return Ran::cancelled;
  Model::to_pixels(s, ps, out);
  info.steps = steps;
  if (alt_usable) {
    *alt_out = true;
    std::memcpy(alt, out2, sizeof out2);
    alt_info = info2;
    alt_info.steps = steps;
  }
  return Ran::ok;
}

// Unit Frobenius norm, sign of the input (dot product >= 0).
void unit_like(double* out, const double* v, const double* like) {
  const double n = norm9(v);
  double dot = 0;
  for (int i = 0; i < 9; ++i) dot += v[i] * like[i];
  const double s = (dot < 0 ? -1.0 : 1.0) / n;
  for (int i = 0; i < 9; ++i) out[i] = s * v[i];
}

// Errors of all N pairs under the model into err (HDs or FDs).
// The design rows are built a block at a time (HDs gives each pair the same
// bits whatever the count it is called for), so the pass stays in the cache
// and needs 18 doubles of work per pair of a block, not of all N.
bool errors_H(const double* u, int N, const double* h, double* err) {
  constexpr int kBlock = 1024;
  const int b = std::min(N, kBlock);
  WorkBuf<double> A(18 * static_cast<std::size_t>(b));
  WorkBuf<std::int32_t> idx(static_cast<std::size_t>(b));
  if (!A.ok() || !idx.ok()) return false;
  for (int i = 0; i < b; ++i) idx[i] = i;
  for (int i0 = 0; i0 < N; i0 += kBlock) {
    const int n = std::min(kBlock, N - i0);
    const double* ub = u + 6 * static_cast<std::ptrdiff_t>(i0);
    lin_hg(ub, A.get(), idx.get(), n);
    HDs(A.get(), ub, h, err + i0, n);
  }
  return true;
}

bool errors_F(const double* u, int N, const double* f, double* err) {
  FDs(u, f, err, N);
  return true;
}

double robust_cost(const double* err, int N, const std::uint8_t* inl, const RefineLoss& loss) {
  const Loss L = Loss::of(loss);
  // The marked errors a block at a time through rho_weight_n (the same
  // bits as rho of each), summed in order.
  constexpr int kBlock = Loss::kLossBlock;
  double c = 0, e[kBlock] = {}, rho[kBlock], w[kBlock];
  int k = 0;
  auto flush = [&] {
    L.rho_weight_n(e, rho, w, k);
    for (int j = 0; j < k; ++j) c += rho[j];
    k = 0;
  };
  for (int i = 0; i < N; ++i)
    if (!inl || inl[i]) {
      e[k++] = err[i];
      if (k == kBlock) flush();
    }
  flush();
  return c;
}

int mask(const double* err, int N, double t, std::uint8_t* inl) {
  int n = 0;
  for (int i = 0; i < N; ++i) {
    inl[i] = err[i] <= t ? 1 : 0;
    n += inl[i];
  }
  return n;
}


// Stage 3: the candidate replaces the model when its reported cost at the
// loss is lower by more than kMinGain; else the model stays as it is. The
// costs come from the errors of all N pairs (the plug-ins' pass, `errors`):
// the model's into err_in (made on the first call, *have_in, and kept for a
// second candidate), the candidate's into err_out; *took tells whether the
// candidate's are the returned model's. cancel_requested() is consulted
// before each pass (answer true: *cancelled, the model untouched).
template <class ErrFn>
void accept(const double* cand, double* model, RefineInfo& info, int N, const std::uint8_t* costed, double* err_in,
            bool* have_in, double* err_out, bool* took, bool* no_memory, bool* cancelled, ErrFn errors) {
  if ((*cancelled = cancel_requested())) return;
  if (!*have_in && !(*have_in = errors(model, err_in))) {
    *no_memory = true;
    return;
  }
  info.cost0 = robust_cost(err_in, N, costed, info.loss);
  *took = false;
  if (std::memcmp(cand, model, 9 * sizeof(double)) == 0) {  // nothing moved: no second pass
    info.cost = info.cost0;
    info.status = RefineStatus::unchanged;
    return;
  }
  if ((*cancelled = cancel_requested())) return;
  // The candidate as it would be stored (unit norm, the model's sign) is
  // the one costed: the cost reported is that of the returned bits.
  const bool usable = all_finite(cand, 9) && norm9(cand) > 0;
  double stored[9] = {};
  if (usable) unit_like(stored, cand, model);
  double c1 = HUGE_VAL;
  if (usable && all_finite(stored, 9)) {
    if (!errors(stored, err_out)) {
      *no_memory = true;
      return;
    }
    c1 = robust_cost(err_out, N, costed, info.loss);
  }
  if (c1 < info.cost0 - kMinGain * info.cost0) {
    std::memcpy(model, stored, sizeof stored);
    info.cost = c1;
    info.status = RefineStatus::refined;
    *took = true;
  } else {
    info.cost = info.cost0;
    info.status = RefineStatus::unchanged;
  }
}

}  // namespace

RefineLoss refine_threshold_loss(double t, bool homography) {
  return threshold_loss(t, homography ? kChiH : kChiF);
}

namespace {

template <class Model>
RefineInfo refine_any(const double* u, int N, const std::uint8_t* inl, double t, double* m, int minimum,
                      bool (*errors)(const double*, int, const double*, double*), const RefineThreads* threads,
                      std::uint8_t* mask_out) {
  RefineInfo info;
  WorkBuf<std::int32_t> idx;
  Pairs ps;
  RefineStatus why;
  if (!gather(u, N, inl, t, minimum, idx, ps, info.inliers, &why)) {
    info.status = why;
    return info;
  }
  typename Model::State s;
  if (!all_finite(m, 9)) {
    info.status = RefineStatus::not_finite;
    return info;
  }
  if (cancel_requested()) {
    info.status = RefineStatus::cancelled;
    return info;
  }
  Equations<Model> eq;
  if (!Model::from_pixels(m, ps, &s) || !well_posed<Model>(ps, s, &eq)) {
    info.status = RefineStatus::degenerate;
    return info;
  }
  bool no_memory = false, two = false;
  double cand[9], alt[9] = {};
  RefineInfo alt_info = info;
  if (refine_pixels<Model>(u, N, t, ps, m, eq, cand, info, alt, alt_info, &two, threads, &no_memory) ==
      Ran::cancelled) {
    info.status = RefineStatus::cancelled;
    return info;
  }
  bool cancelled = false;
  double m0[9];
  std::memcpy(m0, m, sizeof m0);
  // The pairs the cost runs over: all of them, or the marked ones.
  const std::uint8_t* costed = Model::kCostOverAll && info.loss.odds != 0 ? nullptr : inl;
  WorkBuf<double> err_in(static_cast<std::size_t>(N)), err_out(static_cast<std::size_t>(N));
  bool have_in = false, took = false;
  auto pass = [&](const double* x, double* err) { return errors(u, N, x, err); };
  if (!err_in.ok() || !err_out.ok()) no_memory = true;
  if (!no_memory)
    accept(cand, m, info, N, costed, err_in.get(), &have_in, err_out.get(), &took, &no_memory, &cancelled, pass);
  // The path the likelihood ranked first gains nothing on the cost: the
  // other one may.
  if (!no_memory && !cancelled && two && info.status == RefineStatus::unchanged) {
    accept(alt, m, alt_info, N, costed, err_in.get(), &have_in, err_out.get(), &took, &no_memory, &cancelled, pass);
    if (alt_info.status == RefineStatus::refined) info = alt_info;
  }
  if (cancelled) {
    std::memcpy(m, m0, sizeof m0);
    info.status = RefineStatus::cancelled;
    return info;
  }
  if (no_memory) {
    info.status = RefineStatus::no_memory;
    return info;
  }
  // The returned model's mask, from the errors the acceptance made of it
  // (the last pass, over all N pairs, and the plug-ins' test).
  if (mask_out) mask(took ? err_out.get() : err_in.get(), N, t, mask_out);
  return info;
}

}  // namespace

RefineInfo refineH(const double* u, int N, const std::uint8_t* inl, double t, double* h,
                   const RefineThreads* threads, std::uint8_t* mask_out) {
  return refine_any<HModel>(u, N, inl, t, h, 5, errors_H, threads, mask_out);
}

RefineInfo refineF(const double* u, int N, const std::uint8_t* inl, double t, double* f,
                   const RefineThreads* threads, std::uint8_t* mask_out) {
  return refine_any<FModel>(u, N, inl, t, f, 8, errors_F, threads, mask_out);
}

double refcostH(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* h) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok() || !errors_H(u, N, h, err.get())) return -1;
  return robust_cost(err.get(), N, inl, loss);
}

double refcostF(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* f) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok()) return -1;
  FDs(u, f, err.get(), N);
  return robust_cost(err.get(), N, inl, loss);
}

double refcost(bool homography, const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss,
               const double* m) {
  // The clean path's cost (odds 0) runs over the marked pairs.
  return homography ? refcostH(u, N, HModel::kCostOverAll && loss.odds != 0 ? nullptr : inl, loss, m)
                    : refcostF(u, N, FModel::kCostOverAll && loss.odds != 0 ? nullptr : inl, loss, m);
}

int refmaskH(const double* u, int N, const double* h, double t, std::uint8_t* inl) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok() || !errors_H(u, N, h, err.get())) return -1;
  return mask(err.get(), N, t, inl);
}

int refmaskF(const double* u, int N, const double* f, double t, std::uint8_t* inl) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok()) return -1;
  FDs(u, f, err.get(), N);
  return mask(err.get(), N, t, inl);
}

}  // namespace kestrel
