#include "geometry/Etools.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "numeric/detmath.h"
#include "numeric/finite.h"
#include "numeric/lanes.h"
#include "numeric/lapwrap.h"

namespace kestrel {

namespace {

inline const double* pair_at(const double* u, std::int32_t k) {
  return u + 6 * static_cast<std::ptrdiff_t>(k);
}

inline bool used(const std::uint8_t* in, int i) { return in == nullptr || in[i] != 0; }

void set_identity(double* R) {
  for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

// c = a * b, 3 x 3 row-major; c may be neither a nor b.
void mul33(const double* a, const double* b, double* c) {
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      c[3 * r + k] = a[3 * r] * b[k] + a[3 * r + 1] * b[3 + k] + a[3 * r + 2] * b[6 + k];
}

// c = a * b^T.
void mul33t(const double* a, const double* b, double* c) {
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      c[3 * r + k] = a[3 * r] * b[3 * k] + a[3 * r + 1] * b[3 * k + 1] + a[3 * r + 2] * b[3 * k + 2];
}

double det33(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The 3 x 3 matrix of the affine map Ki.
void affine33(const double* Ki, double* M) {
  M[0] = Ki[0];
  M[1] = Ki[1];
  M[2] = Ki[2];
  M[3] = Ki[3];
  M[4] = Ki[4];
  M[5] = Ki[5];
  M[6] = 0.0;
  M[7] = 0.0;
  M[8] = 1.0;
}

// ------------------------------------------------ the five-point pieces

// Polynomials in x, y, z. A linear one is (x, y, z, 1); a quadratic one
// (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1); a cubic one has the 20 monomials
//   x^3 x^2y xy^2 y^3 x^2z xyz y^2z xz^2 yz^2 z^3 | x^2 xy y^2 xz yz z^2 x y z 1,
// the ten cubics first, then the quadratic order.

// q = a * b for linear a, b.
void mul11(const double* a, const double* b, double* q) {
  q[0] = a[0] * b[0];
  q[1] = a[0] * b[1] + a[1] * b[0];
  q[2] = a[1] * b[1];
  q[3] = a[0] * b[2] + a[2] * b[0];
  q[4] = a[1] * b[2] + a[2] * b[1];
  q[5] = a[2] * b[2];
  q[6] = a[0] * b[3] + a[3] * b[0];
  q[7] = a[1] * b[3] + a[3] * b[1];
  q[8] = a[2] * b[3] + a[3] * b[2];
  q[9] = a[3] * b[3];
}

// c += q * a for quadratic q, linear a.
void addmul21(const double* q, const double* a, double* c) {
  c[0] += q[0] * a[0];
  c[1] += q[0] * a[1] + q[1] * a[0];
  c[2] += q[1] * a[1] + q[2] * a[0];
  c[3] += q[2] * a[1];
  c[4] += q[0] * a[2] + q[3] * a[0];
  c[5] += q[1] * a[2] + q[3] * a[1] + q[4] * a[0];
  c[6] += q[2] * a[2] + q[4] * a[1];
  c[7] += q[3] * a[2] + q[5] * a[0];
  c[8] += q[4] * a[2] + q[5] * a[1];
  c[9] += q[5] * a[2];
  c[10] += q[0] * a[3] + q[6] * a[0];
  c[11] += q[1] * a[3] + q[6] * a[1] + q[7] * a[0];
  c[12] += q[2] * a[3] + q[7] * a[1];
  c[13] += q[3] * a[3] + q[6] * a[2] + q[8] * a[0];
  c[14] += q[4] * a[3] + q[7] * a[2] + q[8] * a[1];
  c[15] += q[5] * a[3] + q[8] * a[2];
  c[16] += q[6] * a[3] + q[9] * a[0];
  c[17] += q[7] * a[3] + q[9] * a[1];
  c[18] += q[8] * a[3] + q[9] * a[2];
  c[19] += q[9] * a[3];
}

// An orthonormal basis of the null space of the five epipolar equations
// (rows x2 (x) x1 of the listed pairs), by Householder QR of their 9 x 5
// transpose: the last four columns of Q, into N[0..3][9]. A column that is
// Returns false, for a sample that does not fix a four-dimensional null
// space, when a diagonal entry of R is below 1e-10 of the largest equation's
// norm (or a coordinate is not finite).
bool null_basis5(const double* xn, const std::int32_t* idx, double N[4][9]) {
  double M[5][9];  // M[i] = column i of the transpose: equation i
  for (int i = 0; i < 5; ++i) {
    const double* c = pair_at(xn, idx[i]);
    const double x1[3] = {c[0], c[1], 1.0}, x2[3] = {c[3], c[4], 1.0};
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) M[i][3 * j + l] = x2[j] * x1[l];
  }
  double scale = 0.0;
  for (int i = 0; i < 5; ++i) {
    double s = 0.0;
    for (int r = 0; r < 9; ++r) s += M[i][r] * M[i][r];
    if (!std::isfinite(s)) return false;
    if (s > scale) scale = s;
  }
  scale = std::sqrt(scale);
  double v[5][9], beta[5];
  for (int k = 0; k < 5; ++k) {
    double s = 0.0;
    for (int r = k; r < 9; ++r) s += M[k][r] * M[k][r];
    const double norm = std::sqrt(s);
    if (!(norm > 1e-10 * scale)) return false;
    for (int r = 0; r < 9; ++r) v[k][r] = 0.0;
    const double alpha = M[k][k] >= 0.0 ? -norm : norm;
    for (int r = k; r < 9; ++r) v[k][r] = M[k][r];
    v[k][k] -= alpha;
    double vv = 0.0;
    for (int r = k; r < 9; ++r) vv += v[k][r] * v[k][r];
    beta[k] = vv > 0.0 ? 2.0 / vv : 0.0;
    for (int i = k + 1; i < 5; ++i) {
      double d = 0.0;
      for (int r = k; r < 9; ++r) d += v[k][r] * M[i][r];
      d *= beta[k];
      for (int r = k; r < 9; ++r) M[i][r] -= d * v[k][r];
    }
  }
  for (int j = 0; j < 4; ++j) {
    double* q = N[j];
    for (int r = 0; r < 9; ++r) q[r] = (r == 5 + j) ? 1.0 : 0.0;
    for (int k = 4; k >= 0; --k) {
      if (beta[k] == 0.0) continue;
      double d = 0.0;
      for (int r = k; r < 9; ++r) d += v[k][r] * q[r];
      d *= beta[k];
      for (int r = k; r < 9; ++r) q[r] -= d * v[k][r];
    }
  }
  return true;
}

// The ten cubic constraints on E = x X + y Y + z Z + W (N = X, Y, Z, W) as
// the rows of C (10 x 20, row-major): det E, then the nine entries of
// 2 E E^T E - tr(E E^T) E, row by row.
void essential_cubics(const double N[4][9], double* C) {
  double e[9][4];  // entry k of E as a linear polynomial
  for (int k = 0; k < 9; ++k)
    for (int v = 0; v < 4; ++v) e[k][v] = N[v][k];
  for (int i = 0; i < 200; ++i) C[i] = 0.0;

  // det E = e0 (e4 e8 - e5 e7) + e1 (e5 e6 - e3 e8) + e2 (e3 e7 - e4 e6).
  double q[10], p[10], m[10];
  const int cof[3][5] = {{0, 4, 8, 5, 7}, {1, 5, 6, 3, 8}, {2, 3, 7, 4, 6}};
  for (const auto& f : cof) {
    mul11(e[f[1]], e[f[2]], p);
    mul11(e[f[3]], e[f[4]], m);
    for (int k = 0; k < 10; ++k) q[k] = p[k] - m[k];
    addmul21(q, e[f[0]], C);
  }

  // P = 2 E E^T - tr(E E^T) I (symmetric), then row 1 + 3r + c = (P E)(r, c).
  double EEt[3][3][10];
  for (int r = 0; r < 3; ++r)
    for (int s = r; s < 3; ++s) {
      double* out = EEt[r][s];
      for (int k = 0; k < 10; ++k) out[k] = 0.0;
      for (int k = 0; k < 3; ++k) {
        mul11(e[3 * r + k], e[3 * s + k], q);
        for (int j = 0; j < 10; ++j) out[j] += q[j];
      }
    }
  double tr[10];
  for (int j = 0; j < 10; ++j) tr[j] = EEt[0][0][j] + EEt[1][1][j] + EEt[2][2][j];
  double P[3][3][10];
  for (int r = 0; r < 3; ++r)
    for (int s = 0; s < 3; ++s) {
      const double* src = r <= s ? EEt[r][s] : EEt[s][r];
      for (int j = 0; j < 10; ++j) P[r][s][j] = 2.0 * src[j] - (r == s ? tr[j] : 0.0);
    }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double* row = C + 20 * (1 + 3 * r + c);
      for (int k = 0; k < 3; ++k) addmul21(P[r][k], e[3 * k + c], row);
    }
}

// Gauss-Jordan elimination of C's first ten columns (partial pivoting):
// afterwards C = [I | B]. Returns false on a pivot that is zero or not a
// number; otherwise *ratio is the smallest pivot's magnitude over the
// largest's.
bool reduce_cubics(double* C, double* ratio) {
  double lo = 0.0, hi = 0.0;
  for (int c = 0; c < 10; ++c) {
    int p = c;
    double best = std::fabs(C[20 * c + c]);
    for (int r = c + 1; r < 10; ++r) {
      const double a = std::fabs(C[20 * r + c]);
      if (a > best) {
        best = a;
        p = r;
      }
    }
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    if (c == 0 || best < lo) lo = best;
    if (c == 0 || best > hi) hi = best;
    if (p != c)
      for (int k = c; k < 20; ++k) {
        const double tmp = C[20 * c + k];
        C[20 * c + k] = C[20 * p + k];
        C[20 * p + k] = tmp;
      }
    const double inv = 1.0 / C[20 * c + c];
    for (int k = c; k < 20; ++k) C[20 * c + k] *= inv;
    for (int r = 0; r < 10; ++r) {
      if (r == c) continue;
      const double f = C[20 * r + c];
      if (f == 0.0) continue;
      for (int k = c; k < 20; ++k) C[20 * r + k] -= f * C[20 * c + k];
    }
  }
  *ratio = lo / hi;
  return true;
}


// The 20 monomials of essential_cubics at (x, y, z), and their derivatives
// in x, y and z.
void cubic_monomials(double x, double y, double z, double* m, double* mx, double* my, double* mz) {
  const double mon[20] = {x * x * x, x * x * y, x * y * y, y * y * y, x * x * z, x * y * z, y * y * z,
                          x * z * z, y * z * z, z * z * z, x * x,     x * y,     y * y,     x * z,
                          y * z,     z * z,     x,         y,         z,         1.0};
  const double dx[20] = {3 * x * x, 2 * x * y, y * y, 0, 2 * x * z, y * z, 0, z * z, 0, 0,
                         2 * x,     y,         0,     z, 0,         0,     1, 0,     0, 0};
  const double dy[20] = {0, x * x, 2 * x * y, 3 * y * y, 0, x * z, 2 * y * z, 0, z * z, 0,
                         0, x,     2 * y,     0,         z, 0,     0,         1, 0,     0};
  const double dz[20] = {0, 0, 0, 0, x * x, x * y, y * y, 2 * x * z, 2 * y * z, 3 * z * z,
                         0, 0, 0, x, y,     2 * z, 0,     0,         1,         0};
  for (int k = 0; k < 20; ++k) {
    m[k] = mon[k];
    mx[k] = dx[k];
    my[k] = dy[k];
    mz[k] = dz[k];
  }
}

// Gauss-Newton steps on the ten cubics C0 (10 x 20, as essential_cubics
// wrote them) from (x, y, z): the eigenvectors of the action matrix carry the
// rounding of the elimination, which the original equations no longer see.
// A step is kept only while it lowers the residual; at most four.
void polish_root(const double* C0, double* xyz) {
  double m[20], mx[20], my[20], mz[20];
  auto residual = [&](const double* p, double* f, double* J) {
    cubic_monomials(p[0], p[1], p[2], m, mx, my, mz);
    double ss = 0.0;
    for (int r = 0; r < 10; ++r) {
      const double* c = C0 + 20 * r;
      double v = 0.0, jx = 0.0, jy = 0.0, jz = 0.0;
      for (int k = 0; k < 20; ++k) {
        v += c[k] * m[k];
        jx += c[k] * mx[k];
        jy += c[k] * my[k];
        jz += c[k] * mz[k];
      }
      f[r] = v;
      J[3 * r] = jx;
      J[3 * r + 1] = jy;
      J[3 * r + 2] = jz;
      ss += v * v;
    }
    return ss;
  };
  double f[10], J[30];
  double cost = residual(xyz, f, J);
  for (int it = 0; it < 4 && cost > 0.0; ++it) {
    double A[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, g[3] = {0, 0, 0};
    for (int r = 0; r < 10; ++r)
      for (int a = 0; a < 3; ++a) {
        g[a] += J[3 * r + a] * f[r];
        for (int b = 0; b < 3; ++b) A[3 * a + b] += J[3 * r + a] * J[3 * r + b];
      }
    const double det = det33(A);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return;
    // Cramer's rule for A d = -g.
    double d[3];
    for (int c = 0; c < 3; ++c) {
      double B[9];
      for (int q = 0; q < 9; ++q) B[q] = A[q];
      for (int r = 0; r < 3; ++r) B[3 * r + c] = -g[r];
      d[c] = det33(B) / det;
    }
    const double p[3] = {xyz[0] + d[0], xyz[1] + d[1], xyz[2] + d[2]};
    double f2[10], J2[30];
    const double c2 = residual(p, f2, J2);
    if (!(c2 < cost)) return;
    cost = c2;
    for (int q = 0; q < 3; ++q) xyz[q] = p[q];
    for (int q = 0; q < 10; ++q) f[q] = f2[q];
    for (int q = 0; q < 30; ++q) J[q] = J2[q];
  }
}

// The eigenvector b of the action matrix A (10 x 10, row-major) for the
// real eigenvalue lambda, scaled to b[9] = 1: the first nine components
// solve (A - lambda I)[:, 0..8] b = -(A - lambda I)[:, 9], ten consistent
// equations, by elimination with partial pivoting over the ten rows.
// Returns false when a pivot is zero (lambda of multiplicity two, or b[9] = 0).
bool action_eigvec(const double* A, double lambda, double* b) {
  double M[10][11];
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 9; ++c) M[r][c] = A[10 * r + c] - (r == c ? lambda : 0.0);
    M[r][9] = -A[10 * r + 9];
  }
  M[9][9] += lambda;  // -(A - lambda I)(9, 9)
  for (int c = 0; c < 9; ++c) {
    int p = c;
    for (int r = c + 1; r < 10; ++r)
      if (std::fabs(M[r][c]) > std::fabs(M[p][c])) p = r;
    if (!(M[p][c] != 0.0)) return false;
    if (p != c)
      for (int k = c; k < 10; ++k) {
        const double tmp = M[c][k];
        M[c][k] = M[p][k];
        M[p][k] = tmp;
      }
    for (int r = c + 1; r < 10; ++r) {
      const double f = M[r][c] / M[c][c];
      if (f == 0.0) continue;
      for (int k = c; k < 10; ++k) M[r][k] -= f * M[c][k];
    }
  }
  b[9] = 1.0;
  for (int c = 8; c >= 0; --c) {
    double v = M[c][9];
    for (int k = c + 1; k < 9; ++k) v -= M[c][k] * b[k];
    b[c] = v / M[c][c];
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------ intrinsics

int Kinv(const double* K, double* Ki) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(K[i])) return K_not_finite;
  if (K[6] != 0.0 || K[7] != 0.0 || K[8] == 0.0) return K_not_affine;
  const double g = K[8];
  const double a = K[0] / g, b = K[1] / g, c = K[2] / g, d = K[3] / g, e = K[4] / g, f = K[5] / g;
  double big = std::fabs(a);
  if (std::fabs(b) > big) big = std::fabs(b);
  if (std::fabs(d) > big) big = std::fabs(d);
  if (std::fabs(e) > big) big = std::fabs(e);
  const double det = a * e - b * d;
  if (!(std::fabs(det) > 1e-12 * big * big) || !std::isfinite(det)) return K_singular;
  const double i0 = e / det, i1 = -b / det, i3 = -d / det, i4 = a / det;
  Ki[0] = i0;
  Ki[1] = i1;
  Ki[2] = -(i0 * c + i1 * f);
  Ki[3] = i3;
  Ki[4] = i4;
  Ki[5] = -(i3 * c + i4 * f);
  return K_ok;
}

void Knorm(const double* u, int n, const double* K1i, const double* K2i, double* xn) {
  for (int i = 0; i < n; ++i) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(i);
    double* o = xn + 6 * static_cast<std::ptrdiff_t>(i);
    const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4];
    o[0] = K1i[0] * x1 + K1i[1] * y1 + K1i[2];
    o[1] = K1i[3] * x1 + K1i[4] * y1 + K1i[5];
    o[2] = 1.0;
    o[3] = K2i[0] * x2 + K2i[1] * y2 + K2i[2];
    o[4] = K2i[3] * x2 + K2i[4] * y2 + K2i[5];
    o[5] = 1.0;
  }
}

// ------------------------------------------------------ five-point solver

namespace {

// ------------------------------------------- the action matrix's eigenvalues

// The eigenvalues of the action matrix (10 x 10, row-major) without a call
// into LAPACK: dgeev took about 60% of a sample's solve (workspace, norms and
// blocking written for large n). Balancing by powers of two (exact), reduction
// to upper Hessenberg form by elimination with partial pivoting, then the
// Francis double-shift QR iteration with exceptional shifts at 10 and 20
// iterations; at most 30 iterations an eigenvalue. A complex pair is returned
// as (wr, +wi), (wr, -wi) in adjacent slots. Returns false when the
// iteration does not converge or an entry is not finite.
constexpr int kAct = 10;

void balance10(double* a) {
  auto A = [a](int i, int j) -> double& { return a[kAct * i + j]; };
  bool done = false;
  while (!done) {
    done = true;
    for (int i = 0; i < kAct; ++i) {
      double c = 0.0, r = 0.0;
      for (int j = 0; j < kAct; ++j)
        if (j != i) {
          c += std::fabs(A(j, i));
          r += std::fabs(A(i, j));
        }
      if (c == 0.0 || r == 0.0) continue;
      double g = r / 2.0, f = 1.0;
      const double s = c + r;
      while (c < g) {
        f *= 2.0;
        c *= 4.0;
      }
      g = r * 2.0;
      while (c > g) {
        f /= 2.0;
        c /= 4.0;
      }
      if ((c + r) / f < 0.95 * s) {
        done = false;
        const double inv = 1.0 / f;
        for (int j = 0; j < kAct; ++j) A(i, j) *= inv;
        for (int j = 0; j < kAct; ++j) A(j, i) *= f;
      }
    }
  }
}

void hessenberg10(double* a) {
  auto A = [a](int i, int j) -> double& { return a[kAct * i + j]; };
  for (int m = 1; m < kAct - 1; ++m) {
    double x = 0.0;
    int p = m;
    for (int j = m; j < kAct; ++j)
      if (std::fabs(A(j, m - 1)) > std::fabs(x)) {
        x = A(j, m - 1);
        p = j;
      }
    if (p != m) {
      for (int j = m - 1; j < kAct; ++j) std::swap(A(p, j), A(m, j));
      for (int j = 0; j < kAct; ++j) std::swap(A(j, p), A(j, m));
    }
    if (x == 0.0) continue;
    for (int i = m + 1; i < kAct; ++i) {
      double y = A(i, m - 1);
      if (y == 0.0) continue;
      y /= x;
      A(i, m - 1) = 0.0;
      for (int j = m; j < kAct; ++j) A(i, j) -= y * A(m, j);
      for (int j = 0; j < kAct; ++j) A(j, m) += y * A(j, i);
    }
  }
}

// The QR iteration on the upper Hessenberg h (destroyed). Indices from 1 in
// the body, as the algorithm is usually written.
bool hessenberg_eigenvalues10(double* h, double* wr, double* wi) {
  auto a = [h](int i, int j) -> double& { return h[kAct * (i - 1) + (j - 1)]; };
  auto sign = [](double v, double s) { return s >= 0.0 ? std::fabs(v) : -std::fabs(v); };
  const int n = kAct;
  double anorm = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int j = (i > 1 ? i - 1 : 1); j <= n; ++j) anorm += std::fabs(a(i, j));
  if (!std::isfinite(anorm)) return false;
  int nn = n, l = 1;
  double t = 0.0;
  double p = 0.0, q = 0.0, r = 0.0, s = 0.0, w = 0.0, x = 0.0, y = 0.0, z = 0.0;
  while (nn >= 1) {
    int its = 0;
    do {
      for (l = nn; l >= 2; --l) {
        s = std::fabs(a(l - 1, l - 1)) + std::fabs(a(l, l));
        if (s == 0.0) s = anorm;
        if (std::fabs(a(l, l - 1)) + s == s) {
          a(l, l - 1) = 0.0;
          break;
        }
      }
      x = a(nn, nn);
      if (l == nn) {
        wr[nn - 1] = x + t;
        wi[nn - 1] = 0.0;
        --nn;
      } else {
        y = a(nn - 1, nn - 1);
        w = a(nn, nn - 1) * a(nn - 1, nn);
        if (l == nn - 1) {
          p = 0.5 * (y - x);
          q = p * p + w;
          z = std::sqrt(std::fabs(q));
          x += t;
          if (q >= 0.0) {
            z = p + sign(z, p);
            wr[nn - 2] = wr[nn - 1] = x + z;
            if (z != 0.0) wr[nn - 1] = x - w / z;
            wi[nn - 2] = wi[nn - 1] = 0.0;
          } else {
            wr[nn - 2] = wr[nn - 1] = x + p;
            wi[nn - 2] = z;
            wi[nn - 1] = -z;
          }
          nn -= 2;
        } else {
          if (its == 30) return false;
          if (its == 10 || its == 20) {
            t += x;
            for (int i = 1; i <= nn; ++i) a(i, i) -= x;
            s = std::fabs(a(nn, nn - 1)) + std::fabs(a(nn - 1, nn - 2));
            y = x = 0.75 * s;
            w = -0.4375 * s * s;
          }
          ++its;
          int m = nn - 2;
          for (; m >= l; --m) {
            z = a(m, m);
            r = x - z;
            s = y - z;
            p = (r * s - w) / a(m + 1, m) + a(m, m + 1);
            q = a(m + 1, m + 1) - z - r - s;
            r = a(m + 2, m + 1);
            s = std::fabs(p) + std::fabs(q) + std::fabs(r);
            p /= s;
            q /= s;
            r /= s;
            if (m == l) break;
            const double u = std::fabs(a(m, m - 1)) * (std::fabs(q) + std::fabs(r));
            const double v = std::fabs(p) * (std::fabs(a(m - 1, m - 1)) + std::fabs(z) + std::fabs(a(m + 1, m + 1)));
            if (u + v == v) break;
          }
          for (int i = m + 2; i <= nn; ++i) {
            a(i, i - 2) = 0.0;
            if (i != m + 2) a(i, i - 3) = 0.0;
          }
          for (int k = m; k <= nn - 1; ++k) {
            if (k != m) {
              p = a(k, k - 1);
              q = a(k + 1, k - 1);
              r = k != nn - 1 ? a(k + 2, k - 1) : 0.0;
              x = std::fabs(p) + std::fabs(q) + std::fabs(r);
              if (x != 0.0) {
                p /= x;
                q /= x;
                r /= x;
              }
            }
            s = sign(std::sqrt(p * p + q * q + r * r), p);
            if (s == 0.0) continue;
            if (k == m) {
              if (l != m) a(k, k - 1) = -a(k, k - 1);
            } else {
              a(k, k - 1) = -s * x;
            }
            p += s;
            x = p / s;
            y = q / s;
            z = r / s;
            q /= p;
            r /= p;
            for (int j = k; j <= nn; ++j) {
              p = a(k, j) + q * a(k + 1, j);
              if (k != nn - 1) {
                p += r * a(k + 2, j);
                a(k + 2, j) -= p * z;
              }
              a(k + 1, j) -= p * y;
              a(k, j) -= p * x;
            }
            const int mmin = nn < k + 3 ? nn : k + 3;
            for (int i = l; i <= mmin; ++i) {
              p = x * a(i, k) + y * a(i, k + 1);
              if (k != nn - 1) {
                p += z * a(i, k + 2);
                a(i, k + 2) -= p * r;
              }
              a(i, k + 1) -= p * q;
              a(i, k) -= p;
            }
          }
        }
      }
    } while (l < nn - 1);
  }
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(wr[i]) || !std::isfinite(wi[i])) return false;
  return true;
}

bool action_eigenvalues(const double* A, double* wr, double* wi) {
  double h[kAct * kAct];
  for (int k = 0; k < kAct * kAct; ++k) h[k] = A[k];
  if (!all_finite(h, kAct * kAct)) return false;
  balance10(h);
  hessenberg10(h);
  return hessenberg_eigenvalues10(h, wr, wi);
}


// A complex pair whose imaginary part is at most this fraction of 1 + |real
// part| is tried as a real root.
constexpr double kNearRealPair = 1e-2;
// ... and kept when its E (unit norm) has an essential_residual below this.
constexpr double kEssentialTol = 1e-9;
// A root whose E has an essential_residual at most this is not polished.
constexpr double kPolishAbove = 1e-13;

// How far the unit-norm E is from the essential matrices: the larger of
// |det E| and the Frobenius norm of 2 E E^T E - tr(E E^T) E.
double essential_residual(const double* E) {
  double EEt[9], T[9];
  mul33t(E, E, EEt);
  mul33(EEt, E, T);
  const double tr = EEt[0] + EEt[4] + EEt[8];
  double s = 0.0;
  for (int k = 0; k < 9; ++k) {
    const double v = 2.0 * T[k] - tr * E[k];
    s += v * v;
  }
  const double r = std::sqrt(s), d = std::fabs(det33(E));
  return r > d ? r : d;
}

// E = x N[0] + y N[1] + z N[2] + N[3] at unit norm; false when its norm is
// zero or not finite.
bool compose_chart(const double N[4][9], const double* xyz, double* E) {
  double s = 0.0;
  for (int k = 0; k < 9; ++k) {
    E[k] = xyz[0] * N[0][k] + xyz[1] * N[1][k] + xyz[2] * N[2][k] + N[3][k];
    s += E[k] * E[k];
  }
  const double norm = std::sqrt(s);
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
  for (int k = 0; k < 9; ++k) E[k] /= norm;
  return true;
}

// The solutions E = x N[0] + y N[1] + z N[2] + N[3] into Es (unit norm),
// their number returned; *ratio is the elimination's pivot ratio (0 when it
// failed).
int solve_chart(const double N[4][9], double* Es, double* ratio) {
  *ratio = 0.0;
  double C[200], C0[200];
  essential_cubics(N, C);
  if (!all_finite(C, 200)) return 0;
  for (int k = 0; k < 200; ++k) C0[k] = C[k];
  if (!reduce_cubics(C, ratio)) return 0;

  // Multiplication by x on the basis b = (x^2, xy, y^2, xz, yz, z^2, x, y,
  // z, 1): x b_k is a cubic (x^3, x^2y, xy^2, x^2z, xyz, xz^2: rows 0, 1, 2,
  // 4, 5, 7 of [I | B] give it as -B b) or another basis monomial. A b = x b
  // at every solution.
  static const int kCubicRow[6] = {0, 1, 2, 4, 5, 7};
  static const int kShift[4] = {0, 1, 3, 6};  // x * (x, y, z, 1) = (x^2, xy, xz, x)
  double A[100];  // row-major
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 10; ++j) A[10 * k + j] = -C[20 * kCubicRow[k] + 10 + j];
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 10; ++j) A[10 * (6 + k) + j] = (j == kShift[k]) ? 1.0 : 0.0;

  double wr[10], wi[10];
  if (!action_eigenvalues(A, wr, wi)) return 0;
  int count = 0;
  for (int j = 0; j < 10; ++j) {
    // A complex pair close to the real axis may be a double real root that
    // rounding has split: its real part is polished like a real root, and
    // kept only if it lands on an essential matrix.
    const bool near_pair = wi[j] > 0.0 && wi[j] <= kNearRealPair * (1.0 + std::fabs(wr[j]));
    if (wi[j] != 0.0 && !near_pair) continue;
    double b[10];
    if (!action_eigvec(A, wr[j], b)) continue;
    double xyz[3] = {b[6], b[7], b[8]};
    double* E = Es + 9 * count;
    if (!compose_chart(N, xyz, E)) continue;
    // Gauss-Newton only for a root that is off the essential matrices by
    // more than the rounding of its own composition.
    if (essential_residual(E) > kPolishAbove) {
      polish_root(C0, xyz);
      if (!compose_chart(N, xyz, E)) continue;
    }
    if (near_pair && essential_residual(E) > kEssentialTol) continue;
    ++count;
  }
  return count;
}

// Below this pivot ratio the elimination has lost too much: u2e5 tries the
// other three charts.
constexpr double kPoorPivotRatio = 1e-6;

}  // namespace

int u2e5(const double* xn, const std::int32_t* idx, double* Es) {
  double N[4][9];
  if (!null_basis5(xn, idx, N)) return 0;
  double ratio;
  int count = solve_chart(N, Es, &ratio);
  if (ratio >= kPoorPivotRatio) return count;
  // The chart's constant term N[3] is nearly orthogonal to a solution (which
  // then sits far out, |x| large) or the template is near a singular case:
  // the same system with N[k] (k < 3) as the constant term, the chart with
  // the best-conditioned elimination winning (the first on a tie).
  for (int k = 0; k < 3; ++k) {
    double M[4][9], Ek[90], rk;
    for (int v = 0; v < 4; ++v)
      for (int q = 0; q < 9; ++q) M[v][q] = N[v == k ? 3 : (v == 3 ? k : v)][q];
    const int ck = solve_chart(M, Ek, &rk);
    if (rk > ratio) {
      ratio = rk;
      count = ck;
      for (int q = 0; q < 9 * ck; ++q) Es[q] = Ek[q];
    }
  }
  return count;
}

// ----------------------------------------------------------- the errors

void EtoF(const double* E, const double* K1i, const double* K2i, double* F) {
  double A1[9], A2[9], T[9];
  affine33(K1i, A1);
  affine33(K2i, A2);
  mul33(E, A1, T);  // E K1^-1
  // F = A2^T T
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) F[3 * r + c] = A2[r] * T[c] + A2[3 + r] * T[3 + c] + A2[6 + r] * T[6 + c];
}

namespace {

// The Sampson error of the pairs at c (four for v4, one for double) under
// F = K2^-T E K1^-1 and G = K1^-T E K1^-1: the residual u2^T F u1, the
// gradient in u1 from F^T u2, the gradient in u2' from G u1.
template <class T>
inline void eds_lanes(T& err, const double* c, const double* F, const double* G) {
  T x1, y1, x2, y2;
  lanes(x1, c, 6);
  lanes(y1, c + 1, 6);
  lanes(x2, c + 3, 6);
  lanes(y2, c + 4, 6);
  const T l0 = F[0] * x2 + F[3] * y2 + F[6];
  const T l1 = F[1] * x2 + F[4] * y2 + F[7];
  const T l2 = F[2] * x2 + F[5] * y2 + F[8];
  const T m0 = G[0] * x1 + G[1] * y1 + G[2];
  const T m1 = G[3] * x1 + G[4] * y1 + G[5];
  const T r = l2 + l0 * x1 + l1 * y1;
  const T g2 = l0 * l0 + l1 * l1 + m0 * m0 + m1 * m1;
  err = r * r / g2;
}

KESTREL_LANE_CLONES
void eds_pass(const double* u, const double* F, const double* G, double* err, int n) {
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4 e;
    eds_lanes(e, u + 6 * i, F, G);
    for (int k = 0; k < 4; ++k) err[i + k] = e[k];
  }
  for (; i < n; ++i) eds_lanes(err[i], u + 6 * i, F, G);
}

}  // namespace

void EDs(const double* u, const double* E, const double* K1i, const double* K2i, double* err, int n) {
  if (n <= 0) return;
  double F[9], G[9];
  EtoF(E, K1i, K2i, F);
  EtoF(E, K1i, K1i, G);
  eds_pass(u, F, G, err, n);
}

// ------------------------------------------------------------------ pose

void composeE(const double* R, const double* t, double* E) {
  // Row r of [t]x R is the combination of R's rows given by row r of [t]x.
  const double tx[9] = {0.0, -t[2], t[1], t[2], 0.0, -t[0], -t[1], t[0], 0.0};
  mul33(tx, R, E);
}

int decomposeE(const double* E, double* R1, double* R2, double* t) {
  set_identity(R1);
  set_identity(R2);
  t[0] = t[1] = t[2] = 0.0;
  double A[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) A[r + 3 * c] = E[3 * r + c];  // column-major for LAPACK
  double s[3], Uc[9], VTc[9];
  if (lap_SVD(s, A, Uc, 3, VTc, 3) != 0) return 1;
  if (!(s[1] > 1e-12 * s[0])) return 1;
  double U[9], V[9];  // row-major
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      U[3 * r + c] = Uc[r + 3 * c];
      V[3 * r + c] = VTc[c + 3 * r];
    }
  if (det33(U) < 0)
    for (double& x : U) x = -x;
  if (det33(V) < 0)
    for (double& x : V) x = -x;
  const double W[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const double Wt[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  double T[9];
  mul33(U, W, T);
  mul33t(T, V, R1);
  mul33(U, Wt, T);
  mul33t(T, V, R2);
  t[0] = U[2];
  t[1] = U[5];
  t[2] = U[8];
  return 0;
}

int cheiralE(const double* R, const double* t, const double* xn, int n, const std::uint8_t* in,
             double far, std::uint8_t* front) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    int ok = 0;
    if (used(in, i)) {
      const double* c = xn + 6 * static_cast<std::ptrdiff_t>(i);
      const double x1[3] = {c[0], c[1], 1.0}, b[3] = {c[3], c[4], 1.0};
      double a[3];  // R x1
      for (int r = 0; r < 3; ++r) a[r] = R[3 * r] * x1[0] + R[3 * r + 1] * x1[1] + R[3 * r + 2] * x1[2];
      const double aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
      const double bb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
      const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
      const double at = a[0] * t[0] + a[1] * t[1] + a[2] * t[2];
      const double bt = b[0] * t[0] + b[1] * t[1] + b[2] * t[2];
      // |a x b|^2 by its own components: aa bb - ab^2 cancels for near-parallel rays.
      const double cx = a[1] * b[2] - a[2] * b[1], cy = a[2] * b[0] - a[0] * b[2],
                   cz = a[0] * b[1] - a[1] * b[0];
      const double D = cx * cx + cy * cy + cz * cz;
      if (D > 1e-24 * aa * bb) {
        // d1 a - d2 b = -t in the least-squares sense.
        const double d1 = (ab * bt - bb * at) / D;
        const double d2 = (aa * bt - ab * at) / D;
        ok = (d1 > 0.0 && d1 < far && d2 > 0.0 && d2 < far) ? 1 : 0;
      }
    }
    if (front) front[i] = static_cast<std::uint8_t>(ok);
    count += ok;
  }
  return count;
}

int poseE(const double* E, const double* xn, int n, const std::uint8_t* in, double far, double* R,
          double* t, std::uint8_t* front) {
  double R1[9], R2[9], tu[3];
  const bool ok = decomposeE(E, R1, R2, tu) == 0;
  int best = 0, best_k = -1;
  if (ok) {
    for (int k = 0; k < 4; ++k) {
      const double sg = (k % 2 == 0) ? 1.0 : -1.0;
      const double tk[3] = {sg * tu[0], sg * tu[1], sg * tu[2]};
      const int c = cheiralE(k < 2 ? R1 : R2, tk, xn, n, in, far, nullptr);
      if (c > best) {
        best = c;
        best_k = k;
      }
    }
  }
  if (best_k < 0) {
    set_identity(R);
    t[0] = t[1] = t[2] = 0.0;
    if (front)
      for (int i = 0; i < n; ++i) front[i] = 0;
    return 0;
  }
  const double sg = (best_k % 2 == 0) ? 1.0 : -1.0;
  const double* Rb = best_k < 2 ? R1 : R2;
  for (int i = 0; i < 9; ++i) R[i] = Rb[i];
  for (int i = 0; i < 3; ++i) t[i] = sg * tu[i];
  if (front) cheiralE(R, t, xn, n, in, far, front);
  return best;
}


// ------------------------------------------------------------ refinement

namespace {

// R exp([w]x) by Rodrigues' formula (the series for |w| < 1e-8).
void rotate_by(const double* R, const double* w, double* out) {
  const double th2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
  const double th = std::sqrt(th2);
  double a, b;  // exp([w]x) = I + a [w]x + b [w]x^2
  if (th < 1e-8) {
    a = 1.0 - th2 / 6.0;
    b = 0.5 - th2 / 24.0;
  } else {
    a = det_sin(th) / th;
    b = (1.0 - det_cos(th)) / th2;
  }
  const double W[9] = {0.0, -w[2], w[1], w[2], 0.0, -w[0], -w[1], w[0], 0.0};
  double W2[9], X[9];
  mul33(W, W, W2);
  for (int i = 0; i < 9; ++i) X[i] = ((i % 4 == 0) ? 1.0 : 0.0) + a * W[i] + b * W2[i];
  mul33(R, X, out);
}

// An orthonormal basis b1, b2 of the plane normal to the unit vector t.
void tangent_basis(const double* t, double* b1, double* b2) {
  int k = 0;
  if (std::fabs(t[1]) < std::fabs(t[k])) k = 1;
  if (std::fabs(t[2]) < std::fabs(t[k])) k = 2;
  const double e[3] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
  b1[0] = t[1] * e[2] - t[2] * e[1];
  b1[1] = t[2] * e[0] - t[0] * e[2];
  b1[2] = t[0] * e[1] - t[1] * e[0];
  const double s = std::sqrt(b1[0] * b1[0] + b1[1] * b1[1] + b1[2] * b1[2]);
  for (int i = 0; i < 3; ++i) b1[i] /= s;
  b2[0] = t[1] * b1[2] - t[2] * b1[1];
  b2[1] = t[2] * b1[0] - t[0] * b1[2];
  b2[2] = t[0] * b1[1] - t[1] * b1[0];
}

// The Sampson residual of one normalised pair under E in the first camera's
// pixels (p = P (E^T x2), q = P (E x1), P from K1i); with dE, also its
// derivative in the nine entries of E.

inline double sampson_term(const double* E, const double* Ki, const double* c, double* dE) {
  const double x1[3] = {c[0], c[1], 1.0}, x2[3] = {c[3], c[4], 1.0};
  double Ex1[3], Etx2[3];
  for (int j = 0; j < 3; ++j) {
    Ex1[j] = E[3 * j] * x1[0] + E[3 * j + 1] * x1[1] + E[3 * j + 2] * x1[2];
    Etx2[j] = E[j] * x2[0] + E[3 + j] * x2[1] + E[6 + j] * x2[2];
  }
  const double r = x2[0] * Ex1[0] + x2[1] * Ex1[1] + x2[2] * Ex1[2];
  // P = the first two rows of K1^-T: [[Ki0, Ki3, 0], [Ki1, Ki4, 0]].
  const double p0 = Ki[0] * Etx2[0] + Ki[3] * Etx2[1], p1 = Ki[1] * Etx2[0] + Ki[4] * Etx2[1];
  const double q0 = Ki[0] * Ex1[0] + Ki[3] * Ex1[1], q1 = Ki[1] * Ex1[0] + Ki[4] * Ex1[1];
  const double g2 = p0 * p0 + p1 * p1 + q0 * q0 + q1 * q1;
  const double rg = 1.0 / std::sqrt(g2);
  const double s = r * rg;
  if (dE) {
    // ds/dE(j, l) = x2_j x1_l / g - r / g^3 (alpha_l x2_j + beta_j x1_l).
    const double alpha[3] = {p0 * Ki[0] + p1 * Ki[1], p0 * Ki[3] + p1 * Ki[4], 0.0};
    const double beta[3] = {q0 * Ki[0] + q1 * Ki[1], q0 * Ki[3] + q1 * Ki[4], 0.0};
    const double k = s * rg * rg;
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l)
        dE[3 * j + l] = x2[j] * x1[l] * rg - k * (alpha[l] * x2[j] + beta[j] * x1[l]);
  }
  return s;
}

// The weight of a residual s in the Gauss-Newton normal equations: 1 for
// the squared loss (c2 = 0), 1 / (1 + s^2 / c2) for the Cauchy loss
// c2 log(1 + s^2 / c2) (its derivative in s^2).
inline double loss_weight(double s, double c2) { return c2 > 0.0 ? 1.0 / (1.0 + s * s / c2) : 1.0; }

inline double loss_of(double s, double c2) { return c2 > 0.0 ? c2 * det_log1p(s * s / c2) : s * s; }

double sampson_cost(const double* E, const double* Ki, const double* xn, int n, const std::uint8_t* in, double c2) {
  double cost = 0.0;
  for (int i = 0; i < n; ++i)
    if (used(in, i)) {
      const double s = sampson_term(E, Ki, xn + 6 * static_cast<std::ptrdiff_t>(i), nullptr);
      cost += loss_of(s, c2);
    }
  return cost;
}

// Solves (H + lambda diag(H)) d = -g for the 5 x 5 symmetric H by Cholesky.
// Returns false when the damped matrix is not positive definite.
bool damped_solve5(const double* H, const double* g, double lambda, double* d) {
  double L[25];
  for (int i = 0; i < 25; ++i) L[i] = H[i];
  for (int i = 0; i < 5; ++i) L[6 * i] += lambda * H[6 * i];
  for (int j = 0; j < 5; ++j) {
    double s = L[5 * j + j];
    for (int k = 0; k < j; ++k) s -= L[5 * j + k] * L[5 * j + k];
    if (!(s > 0.0)) return false;
    const double ljj = std::sqrt(s);
    L[5 * j + j] = ljj;
    for (int i = j + 1; i < 5; ++i) {
      double v = L[5 * i + j];
      for (int k = 0; k < j; ++k) v -= L[5 * i + k] * L[5 * j + k];
      L[5 * i + j] = v / ljj;
    }
  }
  double y[5];
  for (int i = 0; i < 5; ++i) {
    double v = -g[i];
    for (int k = 0; k < i; ++k) v -= L[5 * i + k] * y[k];
    y[i] = v / L[5 * i + i];
  }
  for (int i = 4; i >= 0; --i) {
    double v = y[i];
    for (int k = i + 1; k < 5; ++k) v -= L[5 * k + i] * d[k];
    d[i] = v / L[5 * i + i];
  }
  return true;
}

}  // namespace

int refineE(const double* xn, int n, const std::uint8_t* in, const double* K1i, double* R, double* t,
            double* E, int max_iter, ERefineInfo* info, double cauchy) {
  int m = 0;
  for (int i = 0; i < n; ++i) m += used(in, i) ? 1 : 0;
  ERefineInfo out;
  double Rc[9], tc[3], Ec[9];
  const double tn = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  const bool start_ok = all_finite(R, 9) && all_finite(t, 3) && tn > 0.0;
  if (start_ok) {
    for (int i = 0; i < 9; ++i) Rc[i] = R[i];
    for (int i = 0; i < 3; ++i) tc[i] = t[i] / tn;
    composeE(Rc, tc, Ec);
    out.cost0 = out.cost = sampson_cost(Ec, K1i, xn, n, in, cauchy);
  } else {
    out.cost0 = out.cost = std::numeric_limits<double>::quiet_NaN();
  }
  if (m < 5 || !start_ok || !std::isfinite(out.cost0)) {
    if (info) *info = out;
    return m;
  }
  double lambda = 1e-3;
  for (int it = 0; it < max_iter && out.cost > 0.0;) {
    // The derivatives of E in the five parameters at 0.
    double b1[3], b2[3];
    tangent_basis(tc, b1, b2);
    double D[5][9];
    const double tx[9] = {0.0, -tc[2], tc[1], tc[2], 0.0, -tc[0], -tc[1], tc[0], 0.0};
    double TR[9];
    mul33(tx, Rc, TR);
    for (int k = 0; k < 3; ++k) {
      double ek[3] = {0, 0, 0};
      ek[k] = 1.0;
      const double G[9] = {0.0, -ek[2], ek[1], ek[2], 0.0, -ek[0], -ek[1], ek[0], 0.0};
      mul33(TR, G, D[k]);
    }
    composeE(Rc, b1, D[3]);
    composeE(Rc, b2, D[4]);
    double H[25] = {}, g[5] = {};
    for (int i = 0; i < n; ++i) {
      if (!used(in, i)) continue;
      double dE[9];
      const double s = sampson_term(Ec, K1i, xn + 6 * static_cast<std::ptrdiff_t>(i), dE);
      double J[5];
      for (int k = 0; k < 5; ++k) {
        double v = 0.0;
        for (int q = 0; q < 9; ++q) v += dE[q] * D[k][q];
        J[k] = v;
      }
      const double w = loss_weight(s, cauchy);
      for (int a = 0; a < 5; ++a) {
        g[a] += w * J[a] * s;
        for (int b = 0; b < 5; ++b) H[5 * a + b] += w * J[a] * J[b];
      }
    }
    if (!all_finite(H, 25) || !all_finite(g, 5)) break;
    bool accepted = false;
    while (lambda <= 1e16) {
      double d[5];
      if (damped_solve5(H, g, lambda, d)) {
        double Rn[9], tn3[3], En[9];
        rotate_by(Rc, d, Rn);
        for (int q = 0; q < 3; ++q) tn3[q] = tc[q] + d[3] * b1[q] + d[4] * b2[q];
        const double s = std::sqrt(tn3[0] * tn3[0] + tn3[1] * tn3[1] + tn3[2] * tn3[2]);
        for (double& v : tn3) v /= s;
        composeE(Rn, tn3, En);
        const double cn = sampson_cost(En, K1i, xn, n, in, cauchy);
        if (cn < out.cost) {
          const double gain = out.cost - cn;
          for (int q = 0; q < 9; ++q) Rc[q] = Rn[q];
          for (int q = 0; q < 3; ++q) tc[q] = tn3[q];
          for (int q = 0; q < 9; ++q) Ec[q] = En[q];
          out.cost = cn;
          ++out.iterations;
          lambda = lambda * 0.1 > 1e-12 ? lambda * 0.1 : 1e-12;
          accepted = gain >= 1e-12 * cn;
          if (!accepted) lambda = 2e16;  // converged: leave both loops
          break;
        }
      }
      lambda *= 10.0;
    }
    if (!accepted) break;
    ++it;
  }
  for (int i = 0; i < 9; ++i) R[i] = Rc[i];
  for (int i = 0; i < 3; ++i) t[i] = tc[i];
  for (int i = 0; i < 9; ++i) E[i] = Ec[i];
  if (info) *info = out;
  return m;
}

}  // namespace kestrel
