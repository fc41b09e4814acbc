// The pairs a refinement runs over and the normal equations it sums over
// them (internal to geometry/refine*).
//
// Pairs: a set of TC_PAIRS columns, all N or an index list, normalised on
// the fly per image (gather: the marked pairs and their normalisation, or
// the reason the refinement cannot run on them). Normal: the normal
// equations in the nine model entries, summed four pairs to a vector lane
// in a fixed order (the same bits on every target and instruction set);
// each_block: the pass a model's normal() is built on, 64 pairs a block,
// their losses taken together. Small 3 x 3 algebra.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "geometry/refine_loss.h"
#include "numeric/lanes.h"
#include "numeric/workbuf.h"

namespace kestrel {
namespace refine_detail {

// Error passes over all pairs go through a buffer of this many on the stack.
constexpr int kErrBlock = 256;

// 3 x 3 matrices row-major: C = A B, B = A^T; the normalisation T =
// (s, tx, ty) as a matrix and its inverse; the Frobenius norm of 9 doubles.
void mul3(const double* A, const double* B, double* C);
void transpose3(const double* A, double* B);
void T_of(const double* T, double* m);
void Tinv_of(const double* T, double* m);
double norm9(const double* v);
// Singular values of a row-major 3 x 3 matrix (descending), with U and V
// row-major when wanted. False when LAPACK fails.
bool svd3(const double* M, double* S, double* U, double* V);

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

// Gathers the marked pairs into idx and their normalisation into ps. False
// with the reason in *why when the refinement cannot run on them (a
// threshold not positive, too few, not finite, coincident or collinear).
bool gather(const double* u, int N, const std::uint8_t* inl, double t, int minimum, WorkBuf<std::int32_t>& idx,
            Pairs& ps, int& count, RefineStatus* why);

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

}  // namespace refine_detail
}  // namespace kestrel
