// The two models of the refinement behind one concept (internal to
// geometry/refine*).
//
// A model type M (HModel: a homography, FModel: a fundamental matrix)
// provides, as static members:
//   P                 the parameters of a step (the tangent space's dimension)
//   chi               its Sampson error's law (Chi: d, q, z, median)
//   State             the normalised model the iteration moves; f9() its
//                     nine entries as eval / squared read them
//   eval, squared     the squared Sampson error of one pair or four in lanes
//                     (eval: with the derivatives by the nine entries)
//   errors            squared errors of a run of pairs into a buffer
//   normal            the weighted normal equations of the pairs (Normal),
//                     returning their cost under a Loss
//   basis             the 9 x P basis of the tangent space at a State
//   step              the State moved by a step d (P doubles) in that basis
//   from_pixels       a pixel model (the plug-ins' nine doubles) into a
//                     State under the pairs' normalisation; false for a
//                     degenerate model
//   to_pixels         back to the plug-ins' nine doubles
//   fit, sample_fit   the algebraic least-squares fit of an index set, and
//                     of a minimal sample (the search's hypotheses)
//   kSample           the pairs of a hypothesis
//   kHypotheses       the hypotheses of one search
//   kMixedSamples     every other hypothesis drawn from the whole pool
//   kCostOverAll      the mixture loss's cost runs over all N pairs (H) or
//                     over the marked ones (F)
//   kCleanPath        a clean pool takes the clean path (see refine.cpp)
//   kRefitWeight      the relative cost of a refit a pair (thread hand-out)
// Points are normalised per image from the marked pairs; errors are in
// pixels^2 (Pairs::S1, S2 carry the scale).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "geometry/Ftools.h"
#include "geometry/fast_fits.h"
#include "geometry/refine_pairs.h"
#include "numeric/detmath.h"
#include "numeric/finite.h"
#include "numeric/utools.h"

namespace kestrel {
namespace refine_detail {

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
  static double normal(const Pairs& ps, const State& s, const Loss& L, Normal& acc);
  // The squared errors of pairs k0 .. k0 + n - 1 of ps under the model m
  // (the nine entries of its State's f9()) into out.
  static void errors(const Pairs& ps, int k0, int n, const double* m, double* out);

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
  static double normal(const Pairs& ps, const State& s, const Loss& L, Normal& acc);
  // The squared errors of pairs k0 .. k0 + n - 1 of ps under the model m
  // (the nine entries of its State's f9()) into out.
  static void errors(const Pairs& ps, int k0, int n, const double* m, double* out);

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

// The squared errors of pairs k0 .. k0 + n - 1 of ps under the model m.
template <class Model>
inline void errors_of(const Pairs& ps, int k0, int n, const double* m, double* out) {
  Model::errors(ps, k0, n, m, out);
}

}  // namespace refine_detail
}  // namespace kestrel
