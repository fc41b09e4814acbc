#include "numeric/utools.h"

#include <cmath>

#include "numeric/lanes.h"

namespace kestrel {

const double tol = 1e-12;

void normu(const double* u, const std::int32_t* idx, int n, double* T1, double* T2) {
  T1[0] = T1[1] = T1[2] = 0.0;
  T2[0] = T2[1] = T2[2] = 0.0;
  if (n <= 0) return;
  double mx1 = 0.0, my1 = 0.0, mx2 = 0.0, my2 = 0.0;
  for (int k = 0; k < n; ++k) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(idx[k]);
    mx1 += c[0];
    my1 += c[1];
    mx2 += c[3];
    my2 += c[4];
  }
  mx1 /= n;
  my1 /= n;
  mx2 /= n;
  my2 /= n;
  double d1 = 0.0, d2 = 0.0;
  for (int k = 0; k < n; ++k) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(idx[k]);
    d1 += std::sqrt((c[0] - mx1) * (c[0] - mx1) + (c[1] - my1) * (c[1] - my1));
    d2 += std::sqrt((c[3] - mx2) * (c[3] - mx2) + (c[4] - my2) * (c[4] - my2));
  }
  if (d1 != 0.0) T1[0] = (n * 1.4142135623730951) / d1;
  if (d2 != 0.0) T2[0] = (n * 1.4142135623730951) / d2;
  T1[1] = -T1[0] * mx1;
  T1[2] = -T1[0] * my1;
  T2[1] = -T2[0] * mx2;
  T2[2] = -T2[0] * my2;
}

namespace {

// cov_mat for nine columns in one pass over the rows: every sum advances
// together, each from 0.0 in row order, so every entry gets the bits of its
// own separate sum. The full square is summed (entry (i, j) and (j, i) add
// the same products in the same order, so the two agree bit for bit), nine
// rows of three four-lane vectors (numeric/lanes.h), built for AVX2 and the
// baseline with the same lane-wise operations.
KESTREL_LANE_CLONES
void cov_mat9(double* M, const double* A, int rows) {
  v4 acc[9][3];
  const v4 zero = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 9; ++i) acc[i][0] = acc[i][1] = acc[i][2] = zero;
  for (int r = 0; r < rows; ++r) {
    const double* a = A + static_cast<std::ptrdiff_t>(r) * 9;
    const v4 b0 = {a[0], a[1], a[2], a[3]}, b1 = {a[4], a[5], a[6], a[7]}, b2 = {a[8], 0.0, 0.0, 0.0};
    for (int i = 0; i < 9; ++i) {
      const double ai = a[i];
      acc[i][0] += ai * b0;
      acc[i][1] += ai * b1;
      acc[i][2] += ai * b2;
    }
  }
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) M[i * 9 + j] = acc[i][j / 4][j % 4];
}

}  // namespace

void cov_mat(double* M, const double* A, int rows, int cols) {
  if (cols == 9) {
    cov_mat9(M, A, rows);
    return;
  }
  for (int i = 0; i < cols; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int r = 0; r < rows; ++r)
        sum += A[static_cast<std::ptrdiff_t>(r) * cols + i] * A[static_cast<std::ptrdiff_t>(r) * cols + j];
      M[i * cols + j] = sum;
      M[j * cols + i] = sum;
    }
}

void denormH(double* h, const double* T1, const double* T2) {
  const double s2 = T2[0], t2x = T2[1], t2y = T2[2];
  h[6] = t2x * h[0] + t2y * h[3] + h[6];
  h[7] = t2x * h[1] + t2y * h[4] + h[7];
  h[8] = t2x * h[2] + t2y * h[5] + h[8];
  for (int i = 0; i < 6; ++i) h[i] *= s2;
  const double v = 1.0 / T1[0];
  const double p = -T1[1] * v, q = -T1[2] * v;
  for (int c = 0; c < 3; ++c) {
    h[3 * c] = v * h[3 * c] + p * h[3 * c + 2];
    h[3 * c + 1] = v * h[3 * c + 1] + q * h[3 * c + 2];
  }
}

void denormF(double* f, const double* T1, const double* T2) {
  const double s2 = T2[0], t2x = T2[1], t2y = T2[2];
  f[6] = t2x * f[0] + t2y * f[3] + f[6];
  f[7] = t2x * f[1] + t2y * f[4] + f[7];
  f[8] = t2x * f[2] + t2y * f[5] + f[8];
  for (int i = 0; i < 6; ++i) f[i] *= s2;
  const double s1 = T1[0], t1x = T1[1], t1y = T1[2];
  for (int r = 0; r < 3; ++r) {
    f[3 * r + 2] = f[3 * r + 2] + t1x * f[3 * r] + t1y * f[3 * r + 1];
    f[3 * r] *= s1;
    f[3 * r + 1] *= s1;
  }
}

void scalmul(double* p, int count, int step, double x) {
  for (int i = 0; i < count; ++i) p[static_cast<std::ptrdiff_t>(i) * step] *= x;
}

namespace {

// The Gauss-Jordan reduction of a rows x cols system (rows <= cols). R, C > 0
// fix the size at compile time so that the loops unroll (the same
// operations in the same order); R = C = 0 read it from the arguments.
// work: the free columns at 0.., the pivot column of pivot row m at cols + m.
template <int R, int C>
int nullspace_rc(double* A, double* basis, int rows_any, int cols_any, std::int32_t* work) {
  const int rows = R > 0 ? R : rows_any, cols = C > 0 ? C : cols_any;
  int p = 0, k = 0;
  for (int c = 0; c < cols; ++c) {
    int best = p;
    double bestabs = p < rows ? std::fabs(A[p * cols + c]) : 0.0;
    for (int r = p + 1; r < rows; ++r) {
      const double a = std::fabs(A[r * cols + c]);
      if (a > bestabs) {
        bestabs = a;
        best = r;
      }
    }
    if (p >= rows || bestabs < tol) {
      work[k++] = c;
      for (int r = p; r < rows; ++r) A[r * cols + c] = 0.0;
      continue;
    }
    work[cols + p] = c;
    if (best != p)
      for (int j = c; j < cols; ++j) {
        const double t = A[p * cols + j];
        A[p * cols + j] = A[best * cols + j];
        A[best * cols + j] = t;
      }
    const double piv = A[p * cols + c];
    for (int j = c; j < cols; ++j) A[p * cols + j] /= piv;
    for (int r = 0; r < rows; ++r) {
      if (r == p) continue;
      const double f = A[r * cols + c];
      for (int j = c; j < cols; ++j) A[r * cols + j] -= f * A[p * cols + j];
    }
    ++p;
  }
  if (k == 0) return 0;
  for (int l = 0; l < k; ++l) {
    const int f = work[l];
    double* v = basis + l * cols;
    for (int j = 0; j < cols; ++j) v[j] = 0.0;
    for (int m = 0; m < cols - k; ++m) v[work[cols + m]] = -A[m * cols + f];
    v[f] = 1.0;
  }
  return k;
}

}  // namespace

int nullspace(double* A, double* basis, int n, std::int32_t* work) {
  if (n <= 0) return 0;
  if (n == 9) return nullspace_rc<9, 9>(A, basis, n, n, work);  // the seven-point system, padded
  return nullspace_rc<0, 0>(A, basis, n, n, work);
}

int seven_point_null(double* A, double* basis) {
  std::int32_t work[9 + 7];
  return nullspace_rc<7, 9>(A, basis, 7, 9, work);
}

}  // namespace kestrel
