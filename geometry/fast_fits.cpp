#include "geometry/fast_fits.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/lanes.h"
#include "numeric/utools.h"

namespace kestrel {

namespace {

// The solver below is a template on the size so that its loops unroll for
// the 9x9 normal matrices of the fits; N = 0 reads the size at run time.

// Cholesky factor L (lower, row-major) of M - shift I, and the reciprocals
// of its diagonal in inv. A pivot at or below `floor` fails the
// factorisation (false), unless `raise`: then it is raised to the floor,
// the factors being those of M plus a perturbation of that size.
template <int N>
bool cholesky(const double* M, int n_any, double shift, double floor, bool raise, double* L, double* inv) {
  const int n = N ? N : n_any;
  for (int j = 0; j < n; ++j) {
    double d = M[j * n + j] - shift;
    for (int k = 0; k < j; ++k) d -= L[j * n + k] * L[j * n + k];
    if (!(d > floor)) {
      if (!raise) return false;
      d = floor;
    }
    const double r = std::sqrt(d);
    L[j * n + j] = r;
    inv[j] = 1 / r;
    for (int i = j + 1; i < n; ++i) {
      double s = M[i * n + j];
      for (int k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
      L[i * n + j] = s * inv[j];
    }
  }
  return true;
}

// y = (L L^T)^-1 x.
template <int N>
void cholesky_solve(const double* L, const double* inv, int n_any, const double* x, double* y) {
  const int n = N ? N : n_any;
  for (int i = 0; i < n; ++i) {
    double s = x[i];
    for (int k = 0; k < i; ++k) s -= L[i * n + k] * y[k];
    y[i] = s * inv[i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < n; ++k) s -= L[k * n + i] * y[k];
    y[i] = s * inv[i];
  }
}

// |x_new - x_old|^2 at which the inverse iteration stops: the vector
// settled to 1e-14, a few units of rounding above the floor of the
// iterates' own noise (about 1e-30 in this measure).
constexpr double kStepBound = 1e-28;
// fast_u2h_in's bound: settled to 1e-10, far below what a fit to noisy
// pairs can tell (its direction moves by 1e-4 and more with the noise of
// a pixel's tenth), so that a warm start ends after a few steps.
constexpr double kStepBoundLo = 1e-20;

template <int N>
double normal_min_eigvec_n(const double* M, int n_any, const double* x0, double step_bound, double* v) {
  const int n = N ? N : n_any;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double top = 0;
  for (int i = 0; i < n * n; ++i)
    if (!std::isfinite(M[i])) {
      for (int k = 0; k < n; ++k) v[k] = nan;
      return nan;
    }
  for (int i = 0; i < n; ++i)
    if (M[i * n + i] > top) top = M[i * n + i];
  if (!(top > 0)) {  // the zero matrix: every vector is a null vector
    for (int k = 0; k < n; ++k) v[k] = k == 0 ? 1.0 : 0.0;
    return 0;
  }
  // A pivot that rounding has left at or below kPivotFloor * the largest
  // diagonal entry is raised to that floor: the factors are those of M plus
  // a perturbation far below its rounding (2^-53 of the largest entry), so
  // the smallest eigenvector is M's to that order; a floor at the rounding
  // itself would blur eigenvalues near it (a 1e-15 range of the spectrum).
  // A tiny pivot only makes the solves grow fast along the wanted vector.
  constexpr double kPivotFloor = 0x1p-80;
  const double floor = kPivotFloor * top;
  double L[81], inv[9];
  cholesky<N>(M, n, 0, floor, true, L, inv);
  // Inverse iteration x <- (M - s I)^-1 x / |(M - s I)^-1 x| from a fixed
  // start (no axis and no simple pattern, so that it has a component along
  // any eigenvector). With s below the smallest eigenvalue lambda1 the
  // matrix stays positive definite, the iterates keep their sign, and they
  // converge by (lambda1 - s) / (lambda2 - s) per step. The first steps
  // use s = 0. When two small eigenvalues are close that is slow, so every
  // kShiftEvery steps until the vector settles the shift moves up to just
  // below the Rayleigh quotient rho = x^T M x (which exceeds lambda1 by about
  // (lambda2 - lambda1) times the square of the vector's error): the
  // largest of the kShares of rho for which M - s I still factors (so
  // s < lambda1), when it is above the current shift.
  constexpr int kMaxSteps = 60, kShiftEvery = 6;
  constexpr double kShares[3] = {1 - 1e-6, 1 - 1e-4, 0.99};
  double x[9], y[9];
  for (int k = 0; k < n; ++k) x[k] = 1.0 + 0.125 * k;
  if (x0) {  // a start near the answer, scaled to unit length (when finite and not zero)
    double nn = 0;
    for (int k = 0; k < n; ++k) nn += x0[k] * x0[k];
    if (nn > 0 && nn < std::numeric_limits<double>::infinity()) {
      const double scale = 1 / std::sqrt(nn);
      for (int k = 0; k < n; ++k) x[k] = x0[k] * scale;
    }
  }
  double lambda = nan, shift = 0;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (step > 0 && step % kShiftEvery == 0) {
      double rho = 0;
      for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int k = 0; k < n; ++k) s += M[i * n + k] * x[k];
        rho += x[i] * s;
      }
      double Ls[81], invs[9];
      for (double share : kShares) {
        const double s = share * rho;
        if (!(s > shift)) break;
        if (cholesky<N>(M, n, s, floor, false, Ls, invs)) {
          for (int i = 0; i < n * n; ++i) L[i] = Ls[i];
          for (int i = 0; i < n; ++i) inv[i] = invs[i];
          shift = s;
          break;
        }
      }
    }
    cholesky_solve<N>(L, inv, n, x, y);
    double nn = 0;
    for (int k = 0; k < n; ++k) nn += y[k] * y[k];
    const double norm = std::sqrt(nn), scale = 1 / norm;
    double moved = 0;
    for (int k = 0; k < n; ++k) {
      const double z = y[k] * scale;
      moved += (z - x[k]) * (z - x[k]);
      x[k] = z;
    }
    lambda = shift + 1 / norm;  // |(M - s I)^-1 x| = 1 / (lambda1 - s) near the eigenvector
    if (moved <= step_bound) break;
  }
  for (int k = 0; k < n; ++k) v[k] = x[k];
  return lambda;
}

}  // namespace

double normal_min_eigvec(const double* M, int n, double* v) {
  if (n == 9) return normal_min_eigvec_n<9>(M, 9, nullptr, kStepBound, v);
  if (n == 3) return normal_min_eigvec_n<3>(M, 3, nullptr, kStepBound, v);
  return normal_min_eigvec_n<0>(M, n, nullptr, kStepBound, v);
}

namespace {

// F (row-major) := F (I - v v^T), v the unit eigenvector of the smallest
// eigenvalue of F^T F: the nearest matrix of rank two (Frobenius), U
// diag(s1, s2, 0) V^T. The smallest eigenvalue of F^T F is far below the
// other two for the fits' models, so the inverse iteration settles in a
// few steps.
void rank_two(double* F) {
  double G[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) G[3 * i + j] = F[i] * F[j] + F[3 + i] * F[3 + j] + F[6 + i] * F[6 + j];
  double v[3];
  normal_min_eigvec(G, 3, v);
  for (int k = 0; k < 3; ++k) {
    const double w = F[3 * k] * v[0] + F[3 * k + 1] * v[1] + F[3 * k + 2] * v[2];
    for (int j = 0; j < 3; ++j) F[3 * k + j] -= w * v[j];
  }
}

}  // namespace

void fast_u2f(const double* u, const std::int32_t* idx, const double* weights, int n, double* F,
              double* work) {
  if (n <= 8) {
    if (weights)
      u2fw(u, idx, weights, n, F, work);
    else
      u2f(u, idx, n, F, work);
    return;
  }
  double T1[3], T2[3];
  normu(u, idx, n, T1, T2);
  lin_fmN(u, work, idx, n, T1, T2);
  if (weights)
    for (int k = 0; k < n; ++k) {
      double* row = work + 9 * static_cast<std::ptrdiff_t>(k);
      const double w = weights[idx[k]];
      for (int j = 0; j < 9; ++j) row[j] *= w;
    }
  double M[81];
  cov_mat(M, work, n, 9);
  normal_min_eigvec(M, 9, F);
  rank_two(F);
  denormF(F, T1, T2);
}

namespace {

// One pair's terms of the four weighted sums of the six products p_c p_d
// of sample_u2h, added into S: T = double for one pair, v4 for four in the
// lanes (each lane the same operations).
template <class T>
inline KESTREL_ALWAYS_INLINE void add_moments(const T& x1, const T& y1, const T& x2, const T& y2, T (*S)[6]) {
  const T one = T{} + 1.0;
  const T P[6] = {x2 * x2, x2 * y2, x2, y2 * y2, y2, one};
  const T r2 = x1 * x1 + y1 * y1;
  for (int q = 0; q < 6; ++q) {
    S[0][q] += P[q];
    S[1][q] += x1 * P[q];
    S[2][q] += y1 * P[q];
    S[3][q] += r2 * P[q];
  }
}

// Those sums over the normalised pairs, four pairs to the lanes of a v4
// (lane l sums pairs l, l + 4, ...; the lanes added at the end in a fixed
// order, then the pairs past the last four): the same bits on every target.
KESTREL_LANE_CLONES void moments_h(const double* u, const std::int32_t* idx, int n, const double* T1,
                                   const double* T2, double (*S)[6]) {
  v4 A[4][6] = {};
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const double* c[4];
    for (int l = 0; l < 4; ++l) c[l] = u + 6 * static_cast<std::ptrdiff_t>(idx[k + l]);
    add_moments<v4>(v4{c[0][0], c[1][0], c[2][0], c[3][0]} * T1[0] + T1[1],
                    v4{c[0][1], c[1][1], c[2][1], c[3][1]} * T1[0] + T1[2],
                    v4{c[0][3], c[1][3], c[2][3], c[3][3]} * T2[0] + T2[1],
                    v4{c[0][4], c[1][4], c[2][4], c[3][4]} * T2[0] + T2[2], A);
  }
  for (int i = 0; i < 4; ++i)
    for (int q = 0; q < 6; ++q) S[i][q] = (A[i][q][0] + A[i][q][1]) + (A[i][q][2] + A[i][q][3]);
  for (; k < n; ++k) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(idx[k]);
    add_moments<double>(T1[0] * c[0] + T1[1], T1[0] * c[1] + T1[2], T2[0] * c[3] + T2[1], T2[0] * c[4] + T2[2], S);
  }
}

}  // namespace

namespace {

// The normal matrix of lin_hgN's rows of the listed pairs, normalised by T1
// and T2, from moments. With p = (x2, y2, 1) and unknown 3c + r (column c,
// row r of H), a pair's two rows are
//   p_c at (c, 0) and -x1 p_c at (c, 2);  p_c at (c, 1) and -y1 p_c at (c, 2),
// so M[(c, r), (d, s)] is, by (r, s): (0, 0), (1, 1): sum p_c p_d;
// (0, 1): 0; (0, 2): -sum x1 p_c p_d; (1, 2): -sum y1 p_c p_d;
// (2, 2): sum (x1^2 + y1^2) p_c p_d. Four weighted sums of the six
// products p_c p_d (c <= d) per pair instead of 2 x 45 for the rows.
void normal_h(const double* u, const std::int32_t* idx, int n, const double* T1, const double* T2, double* M) {
  double S[4][6];
  moments_h(u, idx, n, T1, T2, S);
  // (c, d) -> the index of p_c p_d among the six.
  static constexpr int kPair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      for (int d = 0; d < 3; ++d)
        for (int t = 0; t < 3; ++t) {
          const int q = kPair[c][d];
          double v;
          if (r == 2 && t == 2)
            v = S[3][q];
          else if (r == 2 || t == 2)
            v = -S[(r == 2 ? t : r) + 1][q];
          else
            v = r == t ? S[0][q] : 0.0;
          M[(3 * c + r) * 9 + 3 * d + t] = v;
        }
}

}  // namespace

// The eigenproblem path of fast_u2h, for any n >= 4.
void sample_u2h(const double* u, const std::int32_t* idx, int n, double* h) {
  double T1[3], T2[3];
  normu(u, idx, n, T1, T2);
  double M[81];
  normal_h(u, idx, n, T1, T2, M);
  normal_min_eigvec(M, 9, h);
  denormH(h, T1, T2);
}

void fast_u2h_in(const double* u, const std::int32_t* idx, int n, const double* T1, const double* T2,
                 const double* start, double* h) {
  double M[81];
  normal_h(u, idx, n, T1, T2, M);
  normal_min_eigvec_n<9>(M, 9, start, kStepBoundLo, h);
}

void fast_u2h(const double* u, const std::int32_t* idx, int n, double* h, double* work) {
  if (n <= 9)
    u2h(u, idx, n, h, work);
  else
    sample_u2h(u, idx, n, h);
}

}  // namespace kestrel
