#include "numeric/null98.h"

#include <cmath>

#include "numeric/finite.h"
#include "numeric/lapwrap.h"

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

// lapack_null98: h (9 doubles) with a^T h = 0 for the 9x8 row-major a, as
// dgesvd computes it (the ninth right singular vector of the 8x9 a^T), and
// the lower bidiagonal that dgesvd reduces a^T to (diag 8, offdiag 7
// entries). Returns false, writing nothing, when dgesvd would first rescale
// a (its largest |entry| nonzero and below 2^-459, or above 2^459). a must
// be finite.
static bool lapack_null98(const double* a, double* h, double* diag, double* offdiag) {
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
    diag[i] = di;
    if (i < 7) {
      double* sub = A + (i + 1) + kLd * i;
      const double tauq = ref_dlarfg(7 - i, sub, A + (i + 2 < 8 ? i + 2 : 7) + kLd * i, 1);
      const double ei = *sub;
      offdiag[i] = ei;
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


bool null98(const double* a, double* h) {
  if (!all_finite(a, 72)) return false;
  double d[8], e[8];
  if (!lapack_null98(a, h, d, e)) return false;
  // dgesvd's d are the singular values of this bidiagonal B (lower: d on
  // the diagonal, e below it) to a small relative error (dbdsqr): d[0] is
  // at most sigma_max(B) (1 + kRel) and d[7] at least sigma_min(B) (1 - kRel).
  // sigma_max(B) <= |B|_F and sigma_min(B) >= 1 / |B^-1|_F; B^-1 is lower
  // triangular with entries +-prod(e) / prod(d), each computed to a relative
  // error of a few units in the last place (no cancellation). A NaN or
  // infinity on the way (d[i] = 0, overflow) fails the comparison.
  constexpr double kRel = 1e-8;
  double sq = 0.0;
  for (int i = 0; i < 8; ++i) sq += d[i] * d[i];
  for (int i = 0; i < 7; ++i) sq += e[i] * e[i];
  double r[8];
  for (int i = 0; i < 8; ++i) r[i] = 1.0 / d[i];
  double inv_sq = 0.0;
  for (int j = 0; j < 8; ++j) {
    double x = r[j];  // (B^-1)(j, j)
    inv_sq += x * x;
    for (int i = j; i < 7; ++i) {
      x = -e[i] * x * r[i + 1];  // (B^-1)(i + 1, j)
      inv_sq += x * x;
    }
  }
  const double upper_max = std::sqrt(sq) * (1 + kRel);
  const double lower_min = 1.0 / std::sqrt(inv_sq) * (1 - kRel);
  // The rank test as the driver writes it, rounding being monotone.
  return kRankEps * upper_max * 9 < lower_min;
}

}  // namespace kestrel
