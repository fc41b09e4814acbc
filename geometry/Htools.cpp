#include "geometry/Htools.h"

#include <cmath>

#include "geometry/Ftools.h"
#include "numeric/dense.h"
#include "numeric/lanes.h"
#include "numeric/lapwrap.h"
#include "numeric/null98.h"
#include "numeric/shortcuts.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"

namespace kestrel {

bool h_null_vector(double* A, double* h) {
#ifdef KESTREL_LAPACK_IS_REFERENCE
  if (shortcut_on(Shortcut::null_vector) && null98(A, h)) return true;
#endif
  double d[8], U[81], V[64];
  svduv(d, A, U, 9, V, 8);
  if (sample_rank_deficient(d)) return false;
  for (int i = 0; i < 9; ++i) h[i] = U[9 * i + 8];  // the last left singular vector
  return true;
}

double h_det_ratio(const double* h) {
  const double s = h[8];
  return std::fabs(det3(h) / (s * s * s));
}

namespace {
inline void hg_rows(const double* c, double* r0, std::ptrdiff_t ld) {
  const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4], w2 = c[5];
  double* r1 = r0 + 1;
  r0[0 * ld] = x2;  r1[0 * ld] = 0.0;
  r0[1 * ld] = 0.0; r1[1 * ld] = x2;
  r0[2 * ld] = -x1 * x2; r1[2 * ld] = -y1 * x2;
  r0[3 * ld] = y2;  r1[3 * ld] = 0.0;
  r0[4 * ld] = 0.0; r1[4 * ld] = y2;
  r0[5 * ld] = -x1 * y2; r1[5 * ld] = -y1 * y2;
  r0[6 * ld] = w2;  r1[6 * ld] = 0.0;
  r0[7 * ld] = 0.0; r1[7 * ld] = w2;
  r0[8 * ld] = -x1 * w2; r1[8 * ld] = -y1 * w2;
}
}  // namespace

void lin_hg(const double* u, double* A, const std::int32_t* idx, int n) {
  if (n <= 0) return;
  const std::ptrdiff_t ld = 2 * static_cast<std::ptrdiff_t>(n);  // rows
  for (int k = 0; k < n; ++k)
    hg_rows(u + 6 * static_cast<std::ptrdiff_t>(idx[k]), A + 2 * static_cast<std::ptrdiff_t>(k), ld);
}

void lin_hg_part(const double* u, double* A, int n, int k0, int k1) {
  const std::ptrdiff_t ld = 2 * static_cast<std::ptrdiff_t>(n);
  for (int k = k0; k < k1; ++k)
    hg_rows(u + 6 * static_cast<std::ptrdiff_t>(k), A + 2 * static_cast<std::ptrdiff_t>(k), ld);
}

void lin_hgN(const double* u, double* A, const std::int32_t* idx, int n, const double* T1,
             const double* T2) {
  for (int k = 0; k < n; ++k) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(idx[k]);
    const double x1 = T1[0] * c[0] + T1[1], y1 = T1[0] * c[1] + T1[2];
    const double x2 = T2[0] * c[3] + T2[1], y2 = T2[0] * c[4] + T2[2];
    double* r = A + 18 * static_cast<std::ptrdiff_t>(k);
    r[0] = x2;  r[1] = 0.0; r[2] = -x1 * x2; r[3] = y2;  r[4] = 0.0; r[5] = -x1 * y2;
    r[6] = 1.0; r[7] = 0.0; r[8] = -x1;
    r[9] = 0.0; r[10] = x2; r[11] = -y1 * x2; r[12] = 0.0; r[13] = y2; r[14] = -y1 * y2;
    r[15] = 0.0; r[16] = 1.0; r[17] = -y1;
  }
}

namespace {

// The arithmetic of pinvJ, for one correspondence (T = double) or four (v4).
template <class T>
inline void pinv_cols(T* P, const T& a, const T& b, const T& c, const T& e, const T& f) {
  const T g = c * c;
  const T N0 = a * (g + f * f) - b * e * f;
  const T N1 = b * (e * e + g) - a * e * f;
  const T N2 = c * (e * e + f * f + g);
  const T D = a * N0 + b * N1 + c * N2;
  P[0] = N0 / D;
  P[1] = N1 / D;
  P[2] = N2 / D;
  P[3] = -c * (a * e + b * f) / D;
  P[4] = ((b * b + g) * e - a * b * f) / D;
  P[5] = (f * (a * a + g) - a * b * e) / D;
  P[6] = -c * (a * e + b * f) / D;
  P[7] = c * (a * a + b * b + g) / D;
}

// HDs on the pairs i .. i + width(T) - 1 into sum: the residuals from the
// design rows, the closed-form pseudo-inverse of the Jacobian, the squared norm.
template <class T>
inline void hds_lanes(T& sum, const double* const* col, const double* u, const double* h,
                      std::ptrdiff_t i) {
  const std::ptrdiff_t q = 2 * i;
  T r1 = T{}, r2 = T{};  // +0.0, as the scalar sums start
  T x;
  for (int j = 0; j < 9; ++j) {
    lanes(x, col[j] + q, 2);
    r1 += x * h[j];
    lanes(x, col[j] + q + 1, 2);
    r2 += x * h[j];
  }
  const double* c = u + 6 * i;
  T x1, y1, x2, y2;
  lanes(x1, c, 6);
  lanes(y1, c + 1, 6);
  lanes(x2, c + 3, 6);
  lanes(y2, c + 4, 6);
  const T a = h[0] - x1 * h[2], b = h[3] - x1 * h[5];
  const T e = h[1] - y1 * h[2], f = h[4] - y1 * h[5];
  const T cc = -h[8] - h[2] * x2 - h[5] * y2;
  T P[8];
  pinv_cols(P, a, b, cc, e, f);
  sum = T{};
  for (int k = 0; k < 4; ++k) {
    const T d = r1 * P[k] + r2 * P[4 + k];
    sum += d * d;
  }
}

// The error pass over pairs i0..i1-1 of n, four pairs at a time
// (numeric/lanes.h).
KESTREL_LANE_CLONES
void hds_pass(const double* A, const double* u, const double* hin, double* err, int n, int i0, int i1) {
  double h[9];
  for (int j = 0; j < 9; ++j) h[j] = hin[j];
  // Column j of the 2n x 9 design matrix; rows 2i and 2i + 1 belong to pair i.
  const std::ptrdiff_t ld = 2 * static_cast<std::ptrdiff_t>(n);
  const double* col[9];
  for (int j = 0; j < 9; ++j) col[j] = A + j * ld;
  std::ptrdiff_t i = i0;
  for (; i + 4 <= i1; i += 4) {
    v4 s;
    hds_lanes(s, col, u, h, i);
    for (int k = 0; k < 4; ++k) err[i + k] = s[k];
  }
  for (; i < i1; ++i) hds_lanes(err[i], col, u, h, i);
}

}  // namespace

void pinvJ(double* P, double a, double b, double c, double e, double f) {
  pinv_cols(P, a, b, c, e, f);
}

void HDs(const double* A, const double* u, const double* h, double* err, int n) {
  hds_pass(A, u, h, err, n, 0, n);
}

void HDs_part(const double* A, const double* u, const double* h, double* err, int n, int i0, int i1) {
  hds_pass(A, u, h, err, n, i0, i1);
}

namespace {

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

int all_Hori_valid(const double* u, const std::int32_t* s) {
  const double* p[4];
  const double* q[4];
  for (int k = 0; k < 4; ++k) {
    p[k] = u + 6 * static_cast<std::ptrdiff_t>(s[k]);
    q[k] = p[k] + 3;
  }
  double l[3], lq[3];
  crossprod_st(l, p[0], p[1], 1);
  crossprod_st(lq, q[0], q[1], 1);
  if (dot3(l, p[2]) * dot3(lq, q[2]) < 0) return 0;
  if (dot3(l, p[3]) * dot3(lq, q[3]) < 0) return 0;
  crossprod_st(l, p[2], p[3], 1);
  crossprod_st(lq, q[2], q[3], 1);
  if (dot3(l, p[0]) * dot3(lq, q[0]) < 0) return 0;
  if (dot3(l, p[1]) * dot3(lq, q[1]) < 0) return 0;
  return 1;
}

namespace {

// Index of the smallest of d[0..n-1]: ties keep the lower index and a NaN
// never replaces the current choice.
int argmin(const double* d, int n) {
  int k = 0;
  for (int j = 1; j < n; ++j)
    if (d[k] > d[j]) k = j;
  return k;
}

}  // namespace

void u2h(const double* u, const std::int32_t* idx, int n, double* h, double* work) {
  if (n < 4) {  // no homography is determined: the zero model, whose errors are NaN
    for (int i = 0; i < 9; ++i) h[i] = 0.0;
    return;
  }
  WorkBuf<double> own;
  if (!work) {
    if (!own.reset(18 * static_cast<std::size_t>(n))) {
      for (int i = 0; i < 9; ++i) h[i] = 0.0;  // out of memory: the zero model, which never wins
      return;
    }
    work = own.get();
  }
  if (n == 4) {
    // The 8x9 column-major rows are the 9x8 row-major sample matrix.
    double d[9], U[81], V[64];
    lin_hg(u, work, idx, n);
    svduv(d, work, U, 9, V, 8);
    for (int k = 0; k < 9; ++k) h[k] = U[9 * k + 8];
    return;
  }
  double T1[3], T2[3];
  normu(u, idx, n, T1, T2);
  lin_hgN(u, work, idx, n, T1, T2);
  if (n <= 9) {
    double d[9], V[81];
    svdu1v(d, work, 2 * n, V, 9);
    const int k = argmin(d, 9);
    for (int i = 0; i < 9; ++i) h[i] = V[9 * i + k];
  } else {
    double M[81], d[9];
    cov_mat(M, work, 2 * n, 9);
    lap_eig(M, d, 9);
    trnm(M, 9);
    const int k = argmin(d, 9);
    for (int i = 0; i < 9; ++i) h[i] = M[9 * i + k];
  }
  denormH(h, T1, T2);
}

}  // namespace kestrel
