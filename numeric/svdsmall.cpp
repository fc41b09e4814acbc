#include "numeric/svdsmall.h"

#include <cmath>

#include "numeric/lanes.h"

namespace kestrel {
namespace {

constexpr int kM = kSmallSvdRows, kN = kSmallSvdCols;

// Rotations stop once |p.q| <= kOrth * |p| |q| for every pair of columns.
constexpr double kOrth = 1.0e-14;
constexpr int kMaxSweeps = 40;
constexpr double kTiny = 1e-200;

// Sum of x[i] * y[i], i = lo .. len-1, in a fixed order: four partial sums
// over i mod 4, added as (s0 + s1) + (s2 + s3).
__attribute__((always_inline)) inline double dot(const double* x, const double* y, int lo, int len) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = lo; i < len; ++i) s[i & 3] += x[i] * y[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Reflector k: I - c w w^T on rows k..m-1, w = (w[k], .., w[m-1]);
// c = 0 means the identity.
struct Reflectors {
  double w[kN][kM];
  double c[kN];
};

inline void reflect(const Reflectors& h, int k, int m, double* x) {
  if (h.c[k] == 0.0) return;
  const double s = h.c[k] * dot(h.w[k], x, k, m);
  for (int i = k; i < m; ++i) x[i] -= s * h.w[k][i];
}

// Q x = H_0 H_1 ... H_{n-1} x for one column x of m entries.
inline void apply_q(const Reflectors& h, int n, int m, double* x) {
  for (int k = n - 1; k >= 0; --k) reflect(h, k, m, x);
}

// The body of small_svd for n = NN columns (a constant, so that the short
// loops unroll).
template <int NN>
void small_svd_n(const double* a, int m, double* d, double* u, bool full_u, double* v) {
  constexpr int n = NN;
  // Columns of a, scaled by 2^-e so that the largest entry lies in [1, 2).
  double col[kN][kM] = {};
  double amax = 0.0;
  for (int i = 0; i < m * n; ++i) amax = std::fmax(amax, std::fabs(a[i]));
  const int e = amax > 0.0 ? std::ilogb(amax) : 0;
  // 2^-e in two exact factors (each a normal double for any finite amax).
  const double f1 = std::ldexp(1.0, -e / 2), f2 = std::ldexp(1.0, -e - (-e / 2));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) col[j][i] = (a[i * n + j] * f1) * f2;

  // Householder QR with column pivoting: a P = Q R, the column of largest
  // remaining norm first. perm[k] is the column of a in place k.
  Reflectors h;
  int perm[kN];
  for (int j = 0; j < n; ++j) perm[j] = j;
  double R[kN][kN] = {};  // R[k][j], row k
  for (int k = 0; k < n; ++k) {
    int best = k;
    double best_norm = -1.0;
    for (int j = k; j < n; ++j) {
      const double nj = dot(col[j], col[j], k, m);
      if (nj > best_norm) {
        best_norm = nj;
        best = j;
      }
    }
    if (best != k) {
      for (int i = 0; i < m; ++i) {
        const double t = col[k][i];
        col[k][i] = col[best][i];
        col[best][i] = t;
      }
      const int t = perm[k];
      perm[k] = perm[best];
      perm[best] = t;
    }
    double* x = col[k];
    const double tail = dot(x, x, k + 1, m);
    double rkk = x[k];
    h.c[k] = 0.0;
    if (tail != 0.0) {
      const double norm = std::sqrt(x[k] * x[k] + tail);
      rkk = x[k] >= 0.0 ? -norm : norm;
      h.w[k][k] = x[k] - rkk;
      for (int i = k + 1; i < m; ++i) h.w[k][i] = x[i];
      h.c[k] = 2.0 / (h.w[k][k] * h.w[k][k] + tail);
      for (int j = k + 1; j < n; ++j) reflect(h, k, m, col[j]);
    }
    for (int i = 0; i < k; ++i) R[i][k] = col[k][i];
    R[k][k] = rkk;
    for (int i = k + 1; i < n; ++i) R[i][k] = 0.0;
  }

  // One-sided Jacobi on the columns of R^T (the rows of R, which pivoting
  // leaves close to orthogonal): R^T W = G with orthogonal columns, so that
  // R = W diag(|g_j|) (g_j / |g_j|)^T.
  double g[kN][kN], vv[kN][kN];
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      g[j][i] = R[j][i];
      vv[j][i] = i == j ? 1.0 : 0.0;
    }
  // Round-robin order: each round rotates up to five disjoint pairs, whose
  // rotations are independent of each other; a sweep of n - 1 (n even) or
  // n (n odd) rounds meets every pair once.
  const int slots = n + (n & 1);
  int ring[kN + 1];
  for (int i = 0; i < slots; ++i) ring[i] = i < n ? i : -1;
  double sq[kN];  // squared column norms: exact at each sweep's start, then updated
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int j = 0; j < n; ++j) sq[j] = dot(g[j], g[j], 0, n);
    for (int round = 0; round < slots - 1; ++round) {
      // The pairs' rotation angles, four at a time in the lanes of a v4
      // (lane-wise IEEE operations: the bits of the scalar formulas).
      int pp[5], qq[5];
      double cc[8], ss[8], al[8], be[8], ga[8];
      int np = 0;
      for (int k = 0; k < slots / 2; ++k) {
        int p = ring[k], q = ring[slots - 1 - k];
        if (p < 0 || q < 0) continue;
        if (p > q) {
          const int t = p;
          p = q;
          q = t;
        }
        pp[np] = p;
        qq[np] = q;
        al[np] = sq[p];
        be[np] = sq[q];
        ga[np] = dot(g[p], g[q], 0, n);
        ++np;
      }
      for (int k = np; k < 8; ++k) {
        al[k] = be[k] = 1.0;
        ga[k] = 0.0;
      }
      for (int b = 0; b < np; b += 4) {
        const v4 alpha = {al[b], al[b + 1], al[b + 2], al[b + 3]};
        const v4 beta = {be[b], be[b + 1], be[b + 2], be[b + 3]};
        const v4 gamma = {ga[b], ga[b + 1], ga[b + 2], ga[b + 3]};
        v4 sa, sb;
        lane_sqrt(sa, alpha);
        lane_sqrt(sb, beta);
        const v4 zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
        const v4 ag = gamma < zero ? -gamma : gamma;
        const auto rotate = ag > kOrth * sa * sb;  // all bits set in a lane that rotates
        const v4 safe_gamma = rotate ? gamma : one;
        const v4 zeta = (beta - alpha) / (2.0 * safe_gamma);
        const v4 az = zeta < zero ? -zeta : zeta;
        // t = sign(zeta) / (|zeta| + sqrt(1 + zeta^2)), the smaller root;
        // for a huge |zeta| the square would overflow and t is 1/(2 zeta).
        const v4 big = {1e150, 1e150, 1e150, 1e150};
        const v4 az_small = az > big ? zero : az;
        v4 root;
        lane_sqrt(root, one + az_small * az_small);
        const v4 r = one / (az + root);
        const v4 t = az > big ? 0.5 / zeta : (zeta < zero ? -r : r);
        v4 ct;
        lane_sqrt(ct, one + t * t);
        const v4 c = one / ct, sn = c * t;
        for (int l = 0; l < 4; ++l) {
          cc[b + l] = rotate[l] ? c[l] : 1.0;
          ss[b + l] = rotate[l] ? sn[l] : 0.0;
        }
      }
      int live = 0;
      for (int k = 0; k < np; ++k) {
        if (ss[k] == 0.0 && cc[k] == 1.0) continue;
        // |c p - s q|^2 = |p|^2 - t (p.q), |s p + c q|^2 = |q|^2 + t (p.q)
        const double tg = (ss[k] / cc[k]) * ga[k];
        sq[pp[k]] = sq[pp[k]] - tg;
        sq[qq[k]] = sq[qq[k]] + tg;
        pp[live] = pp[k];
        qq[live] = qq[k];
        cc[live] = cc[k];
        ss[live] = ss[k];
        ++live;
      }
      np = live;
      for (int k = 0; k < np; ++k) {
        const int p = pp[k], q = qq[k];
        const double c = cc[k], s = ss[k];
        for (int i = 0; i < n; ++i) {
          const double gp = g[p][i], gq = g[q][i];
          g[p][i] = c * gp - s * gq;
          g[q][i] = s * gp + c * gq;
          const double vp = vv[p][i], vq = vv[q][i];
          vv[p][i] = c * vp - s * vq;
          vv[q][i] = s * vp + c * vq;
        }
      }
      rotated = rotated || np > 0;
      // Keep slot 0, turn the others by one.
      const int last = ring[slots - 1];
      for (int i = slots - 1; i > 1; --i) ring[i] = ring[i - 1];
      ring[1] = last;
    }
    if (!rotated) break;
    // Entries far below the scale of the matrix (whose largest entry is
    // about 1) become zero: left alone, the rotations multiply them down
    // into subnormals, which cost a hundred cycles each and change nothing.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        if (std::fabs(g[j][i]) < kTiny) g[j][i] = 0.0;
        if (std::fabs(vv[j][i]) < kTiny) vv[j][i] = 0.0;
      }
  }

  // Singular values, their order (descending; ties keep the column order).
  double sig[kN];
  int order[kN];
  for (int j = 0; j < n; ++j) {
    sig[j] = std::sqrt(dot(g[j], g[j], 0, n));
    order[j] = j;
  }
  for (int j = 1; j < n; ++j) {
    const int oj = order[j];
    int i = j;
    for (; i > 0 && sig[order[i - 1]] < sig[oj]; --i) order[i] = order[i - 1];
    order[i] = oj;
  }

  // R = W S X^T: the left singular vectors of R are the columns of W, the
  // right ones x_j = g_j / |g_j| (a column of zero norm is completed to an
  // orthonormal set from the unit vectors). Both in the order of d.
  double ur[kN][kN], xr[kN][kN];
  for (int k = 0; k < n; ++k) {
    const int j = order[k];
    for (int i = 0; i < n; ++i) ur[k][i] = vv[j][i];
    if (sig[j] > 0.0) {
      for (int i = 0; i < n; ++i) xr[k][i] = g[j][i] / sig[j];
      continue;
    }
    for (int unit = 0; unit < n; ++unit) {
      double x[kN];
      for (int i = 0; i < n; ++i) x[i] = i == unit ? 1.0 : 0.0;
      for (int pass = 0; pass < 2; ++pass)
        for (int l = 0; l < k; ++l) {  // the zero columns come last
          const double s = dot(xr[l], x, 0, n);
          for (int i = 0; i < n; ++i) x[i] -= s * xr[l][i];
        }
      const double nx = std::sqrt(dot(x, x, 0, n));
      if (nx > 0.5) {
        for (int i = 0; i < n; ++i) xr[k][i] = x[i] / nx;
        break;
      }
    }
  }

  // a = Q R P^T = (Q W) S (P X)^T: row perm[i] of v is row i of X.
  for (int k = 0; k < n; ++k) {
    d[k] = (sig[order[k]] / f1) / f2;
    for (int i = 0; i < n; ++i) v[perm[i] * n + k] = xr[k][i];
  }
  // U = Q [Ur 0; 0 I]: the first n columns, then (full) the completion.
  const int ucols = full_u ? m : n;
  for (int k = 0; k < ucols; ++k) {
    double x[kM];
    for (int i = 0; i < m; ++i) x[i] = 0.0;
    if (k < n)
      for (int i = 0; i < n; ++i) x[i] = ur[k][i];
    else
      x[k] = 1.0;
    apply_q(h, n, m, x);
    for (int i = 0; i < m; ++i) u[i * ucols + k] = x[i];
  }
}

}  // namespace

void small_svd(const double* a, int m, int n, double* d, double* u, bool full_u, double* v) {
  switch (n) {
    case 1: return small_svd_n<1>(a, m, d, u, full_u, v);
    case 2: return small_svd_n<2>(a, m, d, u, full_u, v);
    case 3: return small_svd_n<3>(a, m, d, u, full_u, v);
    case 4: return small_svd_n<4>(a, m, d, u, full_u, v);
    case 5: return small_svd_n<5>(a, m, d, u, full_u, v);
    case 6: return small_svd_n<6>(a, m, d, u, full_u, v);
    case 7: return small_svd_n<7>(a, m, d, u, full_u, v);
    case 8: return small_svd_n<8>(a, m, d, u, full_u, v);
    default: return small_svd_n<9>(a, m, d, u, full_u, v);
  }
}

}  // namespace kestrel

namespace kestrel {
namespace {

// Reference BLAS dnrm2 (the scaled three-accumulator sum of squares), for
// `count` entries of stride `inc`.
double ref_dnrm2(int count, const double* x, int inc) {
  const double tsml = 0x1p-511, tbig = 0x1p486, ssml = 0x1p537, sbig = 0x1p-538;
  const double maxn = 1.7976931348623157e308;
  bool notbig = true;
  double asml = 0.0, amed = 0.0, abig = 0.0;
  for (int i = 0; i < count; ++i) {
    const double ax = std::fabs(x[i * inc]);
    if (ax > tbig) {
      abig = abig + (ax * sbig) * (ax * sbig);
      notbig = false;
    } else if (ax < tsml) {
      if (notbig) asml = asml + (ax * ssml) * (ax * ssml);
    } else {
      amed = amed + ax * ax;
    }
  }
  double scl = 1.0, sumsq = amed;
  if (abig > 0.0) {
    if (amed > 0.0 || amed > maxn || amed != amed) abig = abig + (amed * sbig) * sbig;
    scl = 1.0 / sbig;
    sumsq = abig;
  } else if (asml > 0.0) {
    if (amed > 0.0 || amed > maxn || amed != amed) {
      amed = std::sqrt(amed);
      asml = std::sqrt(asml) / ssml;
      double ymin = asml, ymax = amed;
      if (asml > amed) {
        ymin = amed;
        ymax = asml;
      }
      scl = 1.0;
      sumsq = ymax * ymax * (1.0 + (ymin / ymax) * (ymin / ymax));
    } else {
      scl = 1.0 / ssml;
      sumsq = asml;
    }
  }
  return scl * std::sqrt(sumsq);
}

// dlapy2 for finite x, y: sqrt(x^2 + y^2) without overflow.
double ref_dlapy2(double x, double y) {
  const double xa = std::fabs(x), ya = std::fabs(y);
  const double w = std::fmax(xa, ya), z = std::fmin(xa, ya);
  if (z == 0.0 || w > 1.7976931348623157e308) return w;
  return w * std::sqrt(1.0 + (z / w) * (z / w));
}

// dlarfg: the reflector that maps (alpha, x) to (beta, 0); alpha becomes
// beta, x the reflector's tail; returns tau.
double ref_dlarfg(int n, double* alpha, double* x, int inc) {
  if (n <= 1) return 0.0;
  double xnorm = ref_dnrm2(n - 1, x, inc);
  if (xnorm == 0.0) return 0.0;
  double beta = -std::copysign(ref_dlapy2(*alpha, xnorm), *alpha);
  const double safmin = 0x1p-969, rsafmn = 1.0 / safmin;
  int knt = 0;
  if (std::fabs(beta) < safmin) {
    do {
      ++knt;
      for (int i = 0; i < n - 1; ++i) x[i * inc] = rsafmn * x[i * inc];
      beta = beta * rsafmn;
      *alpha = *alpha * rsafmn;
    } while (std::fabs(beta) < safmin && knt < 20);
    xnorm = ref_dnrm2(n - 1, x, inc);
    beta = -std::copysign(ref_dlapy2(*alpha, xnorm), *alpha);
  }
  const double tau = (beta - *alpha) / beta;
  const double scal = 1.0 / (*alpha - beta);
  for (int i = 0; i < n - 1; ++i) x[i * inc] = scal * x[i * inc];
  for (int j = 0; j < knt; ++j) beta = beta * safmin;
  *alpha = beta;
  return tau;
}

// The 8x9 column-major matrix of dgesvd, element (r, c) at r + 8c.
constexpr int kLd = 8;

// dlarf from the right on rows r0..r0+rows-1, columns c0..c0+cols-1 of A:
// C := C (I - tau v v^T), v = A(vr, c0..) with v[0] = 1 (as set by the caller).
void ref_dlarf_right(double* A, int vr, int r0, int rows, int c0, int cols, double tau) {
  if (tau == 0.0) return;
  const double* v = A + vr + kLd * c0;  // stride kLd
  int lastv = cols;
  while (lastv > 0 && v[kLd * (lastv - 1)] == 0.0) --lastv;
  if (lastv == 0) return;
  double* C = A + r0 + kLd * c0;
  // iladlr: the last row with a nonzero entry in the first lastv columns.
  int lastc = 0;
  if (rows > 0) {
    if (C[rows - 1] != 0.0 || C[rows - 1 + kLd * (lastv - 1)] != 0.0) {
      lastc = rows;
    } else {
      for (int j = 0; j < lastv; ++j) {
        int i = rows;
        while (i >= 1 && C[(i - 1) + kLd * j] == 0.0) --i;
        if (i > lastc) lastc = i;
      }
    }
  }
  if (lastc == 0) return;
  double w[kLd];
  for (int i = 0; i < lastc; ++i) w[i] = 0.0;
  for (int j = 0; j < lastv; ++j) {
    const double t = 1.0 * v[kLd * j];
    for (int i = 0; i < lastc; ++i) w[i] = w[i] + t * C[i + kLd * j];
  }
  for (int j = 0; j < lastv; ++j)
    if (v[kLd * j] != 0.0) {
      const double t = -tau * v[kLd * j];
      for (int i = 0; i < lastc; ++i) C[i + kLd * j] = C[i + kLd * j] + w[i] * t;
    }
}

// dlarf from the left on rows r0.., columns c0..: C := (I - tau v v^T) C,
// v = A(r0.., vc) with v[0] = 1.
void ref_dlarf_left(double* A, int vc, int r0, int rows, int c0, int cols, double tau) {
  if (tau == 0.0) return;
  const double* v = A + r0 + kLd * vc;  // stride 1
  int lastv = rows;
  while (lastv > 0 && v[lastv - 1] == 0.0) --lastv;
  if (lastv == 0) return;
  double* C = A + r0 + kLd * c0;
  // iladlc: the last column with a nonzero entry in the first lastv rows.
  int lastc = 0;
  if (cols > 0) {
    if (C[kLd * (cols - 1)] != 0.0 || C[(lastv - 1) + kLd * (cols - 1)] != 0.0) {
      lastc = cols;
    } else {
      for (int j = cols; j >= 1 && lastc == 0; --j)
        for (int i = 0; i < lastv; ++i)
          if (C[i + kLd * (j - 1)] != 0.0) {
            lastc = j;
            break;
          }
    }
  }
  if (lastc == 0) return;
  double w[9];
  for (int j = 0; j < lastc; ++j) {
    double t = 0.0;
    for (int i = 0; i < lastv; ++i) t = t + C[i + kLd * j] * v[i];
    w[j] = 0.0 + 1.0 * t;
  }
  for (int j = 0; j < lastc; ++j)
    if (w[j] != 0.0) {
      const double t = -tau * w[j];
      for (int i = 0; i < lastv; ++i) C[i + kLd * j] = C[i + kLd * j] + v[i] * t;
    }
}

}  // namespace

bool lapack_null98(const double* a, double* h) {
  // dgesvd rescales a matrix whose largest entry lies outside
  // [sqrt(safe minimum) / precision, its inverse] = [2^-459, 2^459].
  double amax = 0.0;
  for (int i = 0; i < 72; ++i) amax = std::fmax(amax, std::fabs(a[i]));
  if (amax > 0.0 && (amax < 0x1p-459 || amax > 0x1p459)) return false;

  double A[72];  // the row-major 9x8 a read column-major: the 8x9 a^T
  for (int i = 0; i < 72; ++i) A[i] = a[i];
  double taup[8];
  // dgebd2 for 8 rows < 9 columns: lower bidiagonal.
  for (int i = 0; i < 8; ++i) {
    double* aii = A + i + kLd * i;
    taup[i] = ref_dlarfg(9 - i, aii, A + i + kLd * (i + 1), kLd);
    const double di = *aii;
    if (i < 7) {
      *aii = 1.0;
      ref_dlarf_right(A, i, i + 1, 7 - i, i, 9 - i, taup[i]);
    }
    *aii = di;
    if (i < 7) {
      double* sub = A + (i + 1) + kLd * i;
      const double tauq = ref_dlarfg(7 - i, sub, A + (i + 2 < 8 ? i + 2 : 7) + kLd * i, 1);
      const double ei = *sub;
      *sub = 1.0;
      ref_dlarf_left(A, i, i + 1, 7 - i, i + 1, 8 - i, tauq);
      *sub = ei;
    }
  }
  // dorgl2: the last row of P^T = e9^T G(8) ... G(1), G(i) = I - taup v v^T
  // with v = (1, A(i, i+1..8)) on columns i..8.
  double r[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1.0};
  for (int i = 7; i >= 0; --i) {
    const double tau = taup[i];
    if (tau == 0.0) continue;
    double v[9];
    v[0] = 1.0;
    for (int k = 1; k < 9 - i; ++k) v[k] = A[i + kLd * (i + k)];
    int lastv = 9 - i;
    while (lastv > 0 && v[lastv - 1] == 0.0) --lastv;
    if (lastv == 0) continue;
    // The row takes part only when it has a nonzero entry in those columns
    // (iladlr over rows i+1..8, of which it is the last).
    bool nonzero = false;
    for (int k = 0; k < lastv; ++k) nonzero = nonzero || r[i + k] != 0.0;
    if (!nonzero) continue;
    double w = 0.0;
    for (int k = 0; k < lastv; ++k) w = w + (1.0 * v[k]) * r[i + k];
    for (int k = 0; k < lastv; ++k)
      if (v[k] != 0.0) r[i + k] = r[i + k] + w * (-tau * v[k]);
  }
  for (int i = 0; i < 9; ++i) h[i] = r[i];
  return true;
}

}  // namespace kestrel
