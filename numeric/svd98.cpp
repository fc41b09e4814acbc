#include "numeric/svd98.h"

#include <cmath>

#include "numeric/lanes.h"

namespace kestrel {
namespace {

// ------------------------------------------------------------ svd98

// Rotations stop once |p.q| <= kOrth |p| |q| for every pair of rows.
constexpr double kOrth = 4.0e-16;
constexpr int kMaxSweeps = 40;
// Entries below this (the matrix scaled to about 1) become zero after each
// sweep: the rotations would only multiply them down into subnormals.
constexpr double kTiny = 1e-200;

// Sum of x[i] y[i] over i = lo .. len-1 in a fixed order.
inline double dot(const double* x, const double* y, int lo, int len) {
  double s = 0.0;
  for (int i = lo; i < len; ++i) s += x[i] * y[i];
  return s;
}

// Eight doubles in two lanes of four.
struct Row8 {
  v4 lo, hi;
};

inline double dot8(const Row8& a, const Row8& b) {
  const v4 zero = {0.0, 0.0, 0.0, 0.0};
  v4 s = zero + a.lo * b.lo;
  s = s + a.hi * b.hi;
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline void rotate8(Row8& p, Row8& q, double c, double s) {
  const v4 plo = p.lo, phi = p.hi, qlo = q.lo, qhi = q.hi;
  p.lo = c * plo - s * qlo;
  p.hi = c * phi - s * qhi;
  q.lo = s * plo + c * qlo;
  q.hi = s * phi + c * qhi;
}

inline void flush8(Row8& p) {
  const v4 zero = {0.0, 0.0, 0.0, 0.0}, tiny = {kTiny, kTiny, kTiny, kTiny};
  p.lo = (p.lo < tiny && p.lo > -tiny) ? zero : p.lo;
  p.hi = (p.hi < tiny && p.hi > -tiny) ? zero : p.hi;
}

inline double at(const Row8& p, int i) { return i < 4 ? p.lo[i] : p.hi[i - 4]; }

}  // namespace

// Built for AVX2 and for the baseline, chosen at run time (numeric/lanes.h):
// the same lane-wise operations either way.
KESTREL_LANE_CLONES
void svd98(const double* a, double* d, double* u, double* v) {
  // Columns of a, scaled by 2^-e so that the largest entry lies in [1, 2),
  // 2^-e in two exact factors (each a normal double for any finite a).
  double col[8][9];
  double amax = 0.0;
  for (int i = 0; i < 72; ++i) amax = std::fabs(a[i]) > amax ? std::fabs(a[i]) : amax;
  const int e = amax > 0.0 ? std::ilogb(amax) : 0;
  const double f1 = std::ldexp(1.0, -e / 2), f2 = std::ldexp(1.0, -e - (-e / 2));
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 9; ++i) col[j][i] = (a[i * 8 + j] * f1) * f2;

  // Householder QR with column pivoting: a P = Q R, the column of largest
  // remaining norm first (perm[k]: the column of a in place k). Reflector
  // k is I - c[k] w_k w_k^T on rows k..8.
  double w[8][9], c[8];
  int perm[8];
  for (int j = 0; j < 8; ++j) perm[j] = j;
  Row8 g[8], W[8];  // the rotated columns and the rotations of the Jacobi SVD
  double R[8][8];
  for (int k = 0; k < 8; ++k) {
    int best = k;
    double best_norm = -1.0;
    for (int j = k; j < 8; ++j) {
      const double nj = dot(col[j], col[j], k, 9);
      if (nj > best_norm) {
        best_norm = nj;
        best = j;
      }
    }
    if (best != k) {
      for (int i = 0; i < 9; ++i) {
        const double t = col[k][i];
        col[k][i] = col[best][i];
        col[best][i] = t;
      }
      const int t = perm[k];
      perm[k] = perm[best];
      perm[best] = t;
    }
    double* x = col[k];
    const double tail = dot(x, x, k + 1, 9);
    double rkk = x[k];
    c[k] = 0.0;
    if (tail != 0.0) {
      const double norm = std::sqrt(x[k] * x[k] + tail);
      rkk = x[k] >= 0.0 ? -norm : norm;
      w[k][k] = x[k] - rkk;
      for (int i = k + 1; i < 9; ++i) w[k][i] = x[i];
      c[k] = 2.0 / (w[k][k] * w[k][k] + tail);
      for (int j = k + 1; j < 8; ++j) {
        const double s = c[k] * dot(w[k], col[j], k, 9);
        for (int i = k; i < 9; ++i) col[j][i] -= s * w[k][i];
      }
    }
    for (int i = 0; i < k; ++i) R[i][k] = col[k][i];
    R[k][k] = rkk;
    for (int i = k + 1; i < 8; ++i) R[i][k] = 0.0;
  }

  // A second Householder QR, of R^T = Q2 R2, so that R = L Q2^T with the
  // lower triangle L = R2^T: after the pivoted QR, L is close to diagonal
  // and the Jacobi iteration below needs few sweeps. Reflector k of Q2 is
  // I - c2[k] w2_k w2_k^T on rows k..7.
  double rt[8][8];  // columns of R^T (= rows of R), reduced in place
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) rt[j][i] = R[j][i];
  double w2[8][8], c2[8], R2[8][8];
  for (int k = 0; k < 8; ++k) {
    double* x = rt[k];
    const double tail = dot(x, x, k + 1, 8);
    double rkk = x[k];
    c2[k] = 0.0;
    if (tail != 0.0) {
      const double norm = std::sqrt(x[k] * x[k] + tail);
      rkk = x[k] >= 0.0 ? -norm : norm;
      w2[k][k] = x[k] - rkk;
      for (int i = k + 1; i < 8; ++i) w2[k][i] = x[i];
      c2[k] = 2.0 / (w2[k][k] * w2[k][k] + tail);
      for (int j = k + 1; j < 8; ++j) {
        const double sc = c2[k] * dot(w2[k], rt[j], k, 8);
        for (int i = k; i < 8; ++i) rt[j][i] -= sc * w2[k][i];
      }
    }
    for (int i = 0; i < k; ++i) R2[i][k] = rt[k][i];
    R2[k][k] = rkk;
    for (int i = k + 1; i < 8; ++i) R2[i][k] = 0.0;
  }

  // One-sided Jacobi on the columns of L (the rows of R2): L W = G with
  // orthogonal columns, so that L = X diag(|g_j|) W^T with x_j = g_j / |g_j|.
  // Round-robin order: each round rotates four disjoint pairs, independent
  // of each other; seven rounds meet every pair once.
  for (int j = 0; j < 8; ++j) {
    g[j].lo = v4{R2[j][0], R2[j][1], R2[j][2], R2[j][3]};
    g[j].hi = v4{R2[j][4], R2[j][5], R2[j][6], R2[j][7]};
    W[j].lo = v4{j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, j == 2 ? 1.0 : 0.0, j == 3 ? 1.0 : 0.0};
    W[j].hi = v4{j == 4 ? 1.0 : 0.0, j == 5 ? 1.0 : 0.0, j == 6 ? 1.0 : 0.0, j == 7 ? 1.0 : 0.0};
  }
  int ring[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  double sq[8];  // squared norms: exact at each sweep's start, then updated
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int j = 0; j < 8; ++j) sq[j] = dot8(g[j], g[j]);
    for (int round = 0; round < 7; ++round) {
      int pp[4], qq[4];
      double al[4], be[4], ga[4];
      for (int k = 0; k < 4; ++k) {
        int p = ring[k], q = ring[7 - k];
        if (p > q) {
          const int t = p;
          p = q;
          q = t;
        }
        pp[k] = p;
        qq[k] = q;
        al[k] = sq[p];
        be[k] = sq[q];
        ga[k] = dot8(g[p], g[q]);
      }
      // The four rotations' angles in the lanes of a v4.
      const v4 alpha = {al[0], al[1], al[2], al[3]}, beta = {be[0], be[1], be[2], be[3]};
      const v4 gamma = {ga[0], ga[1], ga[2], ga[3]};
      const v4 zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
      const v4 big = {1e150, 1e150, 1e150, 1e150};
      v4 sa, sb;
      lane_sqrt(sa, alpha);
      lane_sqrt(sb, beta);
      const v4 ag = gamma < zero ? -gamma : gamma;
      const auto turn = ag > kOrth * sa * sb;
      const v4 zeta = (beta - alpha) / (2.0 * (turn ? gamma : one));
      const v4 az = zeta < zero ? -zeta : zeta;
      // t = sign(zeta) / (|zeta| + sqrt(1 + zeta^2)), the smaller root; for
      // a huge |zeta| the square would overflow and t is 1 / (2 zeta).
      const v4 azs = az > big ? zero : az;
      v4 root;
      lane_sqrt(root, one + azs * azs);
      const v4 r = one / (az + root);
      const v4 t = az > big ? 0.5 / zeta : (zeta < zero ? -r : r);
      v4 ct;
      lane_sqrt(ct, one + t * t);
      const v4 cs = one / ct, sn = cs * t, tg = t * gamma;
      for (int k = 0; k < 4; ++k) {
        if (!turn[k]) continue;
        rotated = true;
        rotate8(g[pp[k]], g[qq[k]], cs[k], sn[k]);
        rotate8(W[pp[k]], W[qq[k]], cs[k], sn[k]);
        // |c p - s q|^2 = |p|^2 - t (p.q), |s p + c q|^2 = |q|^2 + t (p.q)
        sq[pp[k]] = sq[pp[k]] - tg[k];
        sq[qq[k]] = sq[qq[k]] + tg[k];
      }
      // Keep slot 0, turn the others by one.
      const int last = ring[7];
      for (int i = 7; i > 1; --i) ring[i] = ring[i - 1];
      ring[1] = last;
    }
    if (!rotated) break;
    for (int j = 0; j < 8; ++j) {
      flush8(g[j]);
      flush8(W[j]);
    }
  }

  // Singular values and their order (descending; ties keep the row order).
  double sig[8];
  int order[8];
  for (int j = 0; j < 8; ++j) {
    sig[j] = std::sqrt(dot8(g[j], g[j]));
    order[j] = j;
  }
  for (int j = 1; j < 8; ++j) {
    const int oj = order[j];
    int i = j;
    for (; i > 0 && sig[order[i - 1]] < sig[oj]; --i) order[i] = order[i - 1];
    order[i] = oj;
  }

  // L = X S W^T (a column of G of zero norm is completed to an orthonormal
  // set from the unit vectors), so R = X S (Q2 W)^T and
  // a = Q R P^T = (Q X) S (P Q2 W)^T.
  double xr[8][8];
  for (int k = 0; k < 8; ++k) {
    const int j = order[k];
    if (sig[j] > 0.0) {
      for (int i = 0; i < 8; ++i) xr[k][i] = at(g[j], i) / sig[j];
      continue;
    }
    for (int unit = 0; unit < 8; ++unit) {
      double x[8];
      for (int i = 0; i < 8; ++i) x[i] = i == unit ? 1.0 : 0.0;
      for (int pass = 0; pass < 2; ++pass)
        for (int l = 0; l < k; ++l) {  // the zero columns come last
          const double sc = dot(xr[l], x, 0, 8);
          for (int i = 0; i < 8; ++i) x[i] -= sc * xr[l][i];
        }
      const double nx = std::sqrt(dot(x, x, 0, 8));
      if (nx > 0.5) {
        for (int i = 0; i < 8; ++i) xr[k][i] = x[i] / nx;
        break;
      }
    }
  }
  // V = P Q2 W: column k is Q2 applied to column order[k] of W, its row i
  // going to row perm[i]. The reflectors run over all columns at once, so
  // the columns' chains overlap.
  double y[8][9];
  for (int k = 0; k < 8; ++k) {
    d[k] = (sig[order[k]] / f1) / f2;
    for (int i = 0; i < 8; ++i) y[k][i] = at(W[order[k]], i);
  }
  for (int r = 7; r >= 0; --r) {
    if (c2[r] == 0.0) continue;
    for (int k = 0; k < 8; ++k) {
      const double sc = c2[r] * dot(w2[r], y[k], r, 8);
      for (int i = r; i < 8; ++i) y[k][i] -= sc * w2[r][i];
    }
  }
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 8; ++i) v[perm[i] * 8 + k] = y[k][i];
  // U = Q [X 0; 0 1], Q = H_0 ... H_7, all columns at once.
  double x[9][9];
  for (int k = 0; k < 9; ++k)
    for (int i = 0; i < 9; ++i) x[k][i] = k < 8 ? (i < 8 ? xr[k][i] : 0.0) : (i == 8 ? 1.0 : 0.0);
  for (int r = 7; r >= 0; --r) {
    if (c[r] == 0.0) continue;
    for (int k = 0; k < 9; ++k) {
      const double sc = c[r] * dot(w[r], x[k], r, 9);
      for (int i = r; i < 9; ++i) x[k][i] -= sc * w[r][i];
    }
  }
  for (int k = 0; k < 9; ++k)
    for (int i = 0; i < 9; ++i) u[i * 9 + k] = x[k][i];
}

// ------------------------------------------------------ lapack_null98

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
