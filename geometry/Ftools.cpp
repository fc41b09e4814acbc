#include "geometry/Ftools.h"

#include <cmath>
#include <cstddef>

#include "numeric/console.h"
#include "numeric/dense.h"
#include "numeric/lanes.h"
#include "numeric/lapwrap.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"

namespace kestrel {

namespace {

// Correspondence k of TC_PAIRS.
inline const double* pair_at(const double* u, std::int32_t k) {
  return u + 6 * static_cast<std::ptrdiff_t>(k);
}

void set_zero9(double* F) {
  for (int i = 0; i < 9; ++i) F[i] = 0.0;
}

// Index of the smallest of d[0..n-1]: ties keep the lower index and a NaN
// never replaces the current choice.
int argmin(const double* d, int n) {
  int k = 0;
  for (int j = 1; j < n; ++j)
    if (d[k] > d[j]) k = j;
  return k;
}

// Null vector of n <= 8 equations given as the n x 9 column-major rows `A`
// (element (i, k) at i + n*k). The rows are copied as the first n columns of
// a 9 x 8 row-major matrix whose remaining columns are zero; the ninth column
// of the full U of its SVD is orthogonal to every column, hence to every
// equation. For n == 8 the copy has the layout of the input (the 8 x 9
// column-major rows are the 9 x 8 row-major matrix). Unit norm, sign
// arbitrary. Nothing beyond the n rows is read. Returns false, leaving F
// alone, when an entry is not finite: the SVD may then never return.
bool null_vector_upto8(const double* A, int n, double* F) {
  double S[72];
  for (int k = 0; k < 9; ++k)
    for (int i = 0; i < 8; ++i) {
      const double a = i < n ? A[i + n * k] : 0.0;
      if (!std::isfinite(a)) return false;
      S[8 * k + i] = a;
    }
  double d[8], U[81], V[64];
  svduv(d, S, U, 9, V, 8);
  for (int i = 0; i < 9; ++i) F[i] = U[9 * i + 8];
  return true;
}

// The shared body of u2f and u2fw; weights == null means unweighted.
void fit_F(const double* u, const std::int32_t* idx, const double* weights, int n, double* F,
           double* work) {
  if (n <= 0) {  // no equation: the zero model, whose errors are NaN, so it never wins
    set_zero9(F);
    return;
  }
  if (n <= 8) {
    // Eight equations (or fewer): the raw rows, no normalisation. They fit in
    // a local array, so this path never needs the scratch area.
    double A[72];
    lin_fm(u, A, idx, n);
    if (weights)
      for (int k = 0; k < n; ++k) scalmul(A + k, 9, n, weights[idx[k]]);
    if (!null_vector_upto8(A, n, F)) {
      set_zero9(F);  // a non-finite equation: the zero model, which never wins
      return;
    }
    singulF(F);
    return;
  }
  WorkBuf<double> own;
  if (!work) {
    if (!own.reset(9 * static_cast<std::size_t>(n))) {
      set_zero9(F);  // out of memory: the zero model, which never wins
      return;
    }
    work = own.get();
  }
  double T1[3], T2[3];
  normu(u, idx, n, T1, T2);
  lin_fmN(u, work, idx, n, T1, T2);
  if (weights)
    for (int k = 0; k < n; ++k)
      scalmul(work + 9 * static_cast<std::ptrdiff_t>(k), 9, 1, weights[idx[k]]);
  double M[81], d[9];
  cov_mat(M, work, n, 9);
  lap_eig(M, d, 9);  // a failure goes unnoticed: the fit is what M holds
  trnm(M, 9);
  const int k = argmin(d, 9);
  for (int i = 0; i < 9; ++i) F[i] = M[9 * i + k];
  singulF(F);
  denormF(F, T1, T2);
}

}  // namespace

double det3(const double* m) {
  return m[0] * m[4] * m[8] + m[2] * m[3] * m[7] + m[1] * m[5] * m[6] -
         (m[6] * m[4] * m[2] + m[7] * m[0] * m[5] + m[8] * m[3] * m[1]);
}

void crossprod_st(double* out, const double* a, const double* b, int st) {
  const double a0 = a[0], a1 = a[st], a2 = a[2 * st];
  const double b0 = b[0], b1 = b[st], b2 = b[2 * st];
  out[0] = a1 * b2 - a2 * b1;
  out[1] = a2 * b0 - a0 * b2;
  out[2] = a0 * b1 - a1 * b0;
}

void lin_fm(const double* u, double* A, const std::int32_t* idx, int n) {
  if (n <= 0) return;
  const std::ptrdiff_t ld = n;
  for (int i = 0; i < n; ++i) {
    const double* c = pair_at(u, idx[i]);
    const double* u1 = c;
    const double* u2 = c + 3;
    double* row = A + i;
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) row[(3 * j + l) * ld] = u2[j] * u1[l];
  }
}

void lin_fm_part(const double* u, double* A, int n, int i0, int i1) {
  const std::ptrdiff_t ld = n;
  for (int i = i0; i < i1; ++i) {
    const double* c = pair_at(u, i);
    double* row = A + i;
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) row[(3 * j + l) * ld] = c[3 + j] * c[l];
  }
}

void lin_fmN(const double* u, double* A, const std::int32_t* idx, int n, const double* T1,
             const double* T2) {
  for (int k = 0; k < n; ++k) {
    const double* c = pair_at(u, idx[k]);
    const double x1 = T1[0] * c[0] + T1[1], y1 = T1[0] * c[1] + T1[2];
    const double x2 = T2[0] * c[3] + T2[1], y2 = T2[0] * c[4] + T2[2];
    double* r = A + 9 * static_cast<std::ptrdiff_t>(k);
    r[0] = x2 * x1; r[1] = x2 * y1; r[2] = x2;
    r[3] = y2 * x1; r[4] = y2 * y1; r[5] = y2;
    r[6] = x1;      r[7] = y1;      r[8] = 1.0;
  }
}

void slcm(const double* F1, double* F2, double* c) {
  // x*B + D with B = F2, D = F1 - F2; each coefficient of det(x*B + D) is a
  // sum of determinants of B and D with columns (row-major reading) swapped.
  double D[9];
  for (int i = 0; i < 9; ++i) D[i] = F1[i] - F2[i];
  const double* B = F2;
  double m[9];
  c[0] = det3(B);
  c[1] = 0.0;
  c[2] = 0.0;
  for (int col = 0; col < 3; ++col) {
    for (int i = 0; i < 9; ++i) m[i] = (i % 3 == col) ? D[i] : B[i];
    c[1] += det3(m);
  }
  for (int col = 0; col < 3; ++col) {
    for (int i = 0; i < 9; ++i) m[i] = (i % 3 == col) ? B[i] : D[i];
    c[2] += det3(m);
  }
  c[3] = det3(D);
  for (int i = 0; i < 9; ++i) F2[i] = D[i];
}

int rroots3(const double* c, double* roots) {
  const double a1 = c[1] / c[0], a2 = c[2] / c[0], a3 = c[3] / c[0];
  const double s = a1 / 3;
  // x = y - s turns the cubic into y^3 + 3Q y + 2R = 0.
  const double R = (2 * a1 * a1 * a1 / 27 - a1 * a2 / 3 + a3) / 2;
  const double Q = (3 * a2 - a1 * a1) / 9;
  const double D = R * R + Q * Q * Q;
  if (D > 0) {
    // One real root, y = A - Q/A with A^3 one of -R +- sqrt(D) (the other
    // choice gives the same y). Taking the one of larger magnitude,
    // -R - sgn(R) sqrt(D), avoids the cancellation of sqrt(D) - R when R > 0:
    // there that difference loses all digits as Q^3 becomes small beside R^2,
    // and is exactly 0 when Q = 0 (x^3 + 8 would give 0/0). With
    // t = (|R| + sqrt(D))^(1/3) > 0: A = t for R < 0 and A = -t for R >= 0.
    const double t = std::pow(std::fabs(R) + std::sqrt(D), 1.0 / 3.0);
    roots[0] = (R < 0 ? t - Q / t : Q / t - t) - s;
    return 1;
  }
  // Three real roots (D <= 0 or NaN), by the trigonometric form.
  const double sigma = R > 0 ? 1.0 : -1.0;
  const double h = sigma * std::sqrt(-Q);
  double rho = R / (h * h * h);
  if (rho > 1) rho = 1;
  if (rho < -1) rho = -1;
  const double theta = std::acos(rho) / 3;
  const double pi3 = 1.0471975511965967;
  roots[0] = -2 * h * std::cos(theta) - s;
  roots[1] = 2 * h * std::cos(pi3 - theta) - s;
  roots[2] = 2 * h * std::cos(theta + pi3) - s;
  return 3;
}

namespace {

// The Sampson error of the pairs at c (four for v4, one for double) into err,
// and g^2, the squared gradient norm, into g2.
template <class T>
inline void fds_lanes(T& err, T& g2, const double* c, const double* F) {
  T x1, y1, x2, y2;
  lanes(x1, c, 6);
  lanes(y1, c + 1, 6);
  lanes(x2, c + 3, 6);
  lanes(y2, c + 4, 6);
  const T l10 = F[0] * x2 + F[3] * y2 + F[6];
  const T l11 = F[1] * x2 + F[4] * y2 + F[7];
  const T l12 = F[2] * x2 + F[5] * y2 + F[8];
  const T l20 = F[0] * x1 + F[1] * y1 + F[2];
  const T l21 = F[3] * x1 + F[4] * y1 + F[5];
  const T r = l12 + l10 * x1 + l11 * y1;
  g2 = l10 * l10 + l11 * l11 + l20 * l20 + l21 * l21;
  err = r * r / g2;
}

// The two error passes over 0..n-1, four pairs at a time (numeric/lanes.h).
KESTREL_LANE_CLONES
void fds_pass(const double* u, const double* Fin, double* err, int n) {
  double F[9];
  for (int j = 0; j < 9; ++j) F[j] = Fin[j];
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4 e, g2;
    fds_lanes(e, g2, u + 6 * i, F);
    for (int k = 0; k < 4; ++k) err[i + k] = e[k];
  }
  for (; i < n; ++i) {
    double g2;
    fds_lanes(err[i], g2, u + 6 * i, F);
  }
}

KESTREL_LANE_CLONES
void exfds_pass(const double* u, const double* Fin, double* err, double* w, int n) {
  double F[9];
  for (int j = 0; j < 9; ++j) F[j] = Fin[j];
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4 e, g2;
    fds_lanes(e, g2, u + 6 * i, F);
    v4 root;
    lane_sqrt(root, g2);
    const v4 wt = 1 / root;
    for (int k = 0; k < 4; ++k) {
      err[i + k] = e[k];
      w[i + k] = wt[k];
    }
  }
  for (; i < n; ++i) {
    double g2;
    fds_lanes(err[i], g2, u + 6 * i, F);
    w[i] = 1 / std::sqrt(g2);
  }
}

// The pass of FDs for m <= 3 models at once: each block of pairs is loaded
// once for all of them.
KESTREL_LANE_CLONES
void fds_pass_many(const double* u, const double* const* Fin, double* const* err, int m, int n) {
  double F[3][9];
  for (int c = 0; c < m; ++c)
    for (int j = 0; j < 9; ++j) F[c][j] = Fin[c][j];
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int c = 0; c < m; ++c) {
      v4 e, g2;
      fds_lanes(e, g2, u + 6 * i, F[c]);
      for (int k = 0; k < 4; ++k) err[c][i + k] = e[k];
    }
  }
  for (; i < n; ++i) {
    for (int c = 0; c < m; ++c) {
      double g2;
      fds_lanes(err[c][i], g2, u + 6 * i, F[c]);
    }
  }
}

}  // namespace

void FDs(const double* u, const double* F, double* err, int n) { fds_pass(u, F, err, n); }

void FDs_many(const double* u, const double* const* F, double* const* err, int m, int n) {
  if (m == 1) fds_pass(u, F[0], err[0], n);
  else if (m > 1) fds_pass_many(u, F, err, m > 3 ? 3 : m, n);
}

void exFDs(const double* u, const double* F, double* err, double* w, int n) {
  exfds_pass(u, F, err, w, n);
}

void epipole(double* e, const double* F) {
  const double lim = 1.9984e-15;
  crossprod_st(e, F, F + 6, 1);
  // A NaN component compares false both ways, so it counts as "in the interval".
  if (!(e[0] > lim || e[0] < -lim || e[1] > lim || e[1] < -lim || e[2] > lim || e[2] < -lim))
    crossprod_st(e, F + 3, F + 6, 1);
}

double getorisig(const double* F, const double* e, const double* c) {
  return (F[0] * c[3] + F[3] * c[4] + F[6] * c[5]) * (e[1] * c[2] - e[2] * c[1]);
}

int all_ori_valid(const double* F, const double* u, const std::int32_t* idx, int n) {
  if (n <= 0) return 1;
  double e[3];
  epipole(e, F);
  const double s0 = getorisig(F, e, pair_at(u, idx[0]));
  for (int i = 1; i < n; ++i) {
    const double s = getorisig(F, e, pair_at(u, idx[i]));
    if (s * s0 < 0) return 0;
  }
  return 1;
}

void u2f(const double* u, const std::int32_t* idx, int n, double* F, double* work) {
  fit_F(u, idx, nullptr, n, F, work);
}

void u2fw(const double* u, const std::int32_t* idx, const double* weights, int n, double* F,
          double* work) {
  fit_F(u, idx, weights, n, F, work);
}

void singulF(double* F) {
  static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double S[9];
  for (int i = 0; i < 9; ++i) S[i] = kIdentity[i];
  trnm(F, 3);  // row-major F -> the column-major array LAPACK reads
  double s[3], U[9], VT[9];
  if (lap_SVD(s, F, U, 3, VT, 3) != 0) {
    console_print("The algorithm computing SVD failed to converge.\n");
    for (int i = 0; i < 9; ++i) F[i] = kIdentity[i];
    return;
  }
  S[0] = s[0];
  S[4] = s[1];
  S[8] = 0.0;
  // Read row-major, VT is V and U is U^T: T = V S, then F = V S U^T, whose
  // transpose U S V^T is the rank-two matrix in the reading of the input.
  double T[9];
  mmul(T, VT, S, 3);
  mmul(F, T, U, 3);
  trnm(F, 3);
}

int seven_point_models(double* basis, const double* u, const std::int32_t* s, double (*cand)[9], bool* oriented) {
  double* F1 = basis;
  double* D = basis + 9;
  double cubic[4], roots[3];
  slcm(F1, D, cubic);
  const int nr = rroots3(cubic, roots);
  for (int j = 0; j < nr; ++j) {
    const double x = roots[j];
    double* cur = cand[j];
    for (int i = 0; i < 9; ++i) cur[i] = x * F1[i] + (1 - x) * D[i];
    oriented[j] = all_ori_valid(cur, u, s, 7) != 0;
  }
  return nr;
}

}  // namespace kestrel
