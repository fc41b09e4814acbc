#include "geometry/refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <Eigen/Dense>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/finite.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"

namespace kestrel {

const char* refine_status_text(RefineStatus s) {
  switch (s) {
    case RefineStatus::refined: return "refined";
    case RefineStatus::unchanged: return "unchanged (no step lowered the cost)";
    case RefineStatus::few_inliers: return "too few inliers";
    case RefineStatus::degenerate: return "degenerate inliers or model";
    case RefineStatus::not_finite: return "non-finite input or threshold <= 0";
    case RefineStatus::no_memory: return "out of memory";
  }
  return "unknown";
}

namespace {

using Mat3 = Eigen::Matrix3d;
using Vec9 = Eigen::Matrix<double, 9, 1>;
using Mat9 = Eigen::Matrix<double, 9, 9>;

// The truncation of the loss, in units of the threshold (as the score's).
constexpr double kTruncation = 2.25;
// Relative decrease of the cost below which an accepted (or predicted) step
// ends the run: far below the statistical spread of the cost (about P / N of
// it for P parameters and N inliers).
constexpr double kRelTol = 1e-8;
// Marquardt damping: start, bounds, factor.
constexpr double kLambda0 = 1e-8, kLambdaMin = 1e-12, kLambdaMax = 1e8, kLambdaStep = 10.0;
// A marked point set is collinear when the smaller principal spread of its
// normalised coordinates falls below this fraction of the larger.
constexpr double kCollinear = 1e-10;
// The normal matrix at the start is singular when its smallest eigenvalue is
// below this fraction of its largest.
constexpr double kSingular = 1e-13;

// The marked pairs in normalised coordinates, 4 doubles each: x1', y1', x2', y2'.
struct Points {
  WorkBuf<double> p;
  int n = 0;
  double T1[3] = {}, T2[3] = {};  // (s, tx, ty) of each image
  double S1 = 0, S2 = 0;          // s1^2, s2^2: pixel derivatives are s * normalised ones
};

// Spread test: 2x2 scatter of one image's normalised points.
bool collinear(const double* p, int n, int off) {
  double sxx = 0, sxy = 0, syy = 0;
  for (int k = 0; k < n; ++k) {
    const double x = p[4 * k + off], y = p[4 * k + off + 1];
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  const double tr = sxx + syy, det = sxx * syy - sxy * sxy;
  const double disc = std::sqrt(std::max(0.0, 0.25 * tr * tr - det));
  const double lmax = 0.5 * tr + disc, lmin = det / lmax;  // lmin without cancellation
  return !(lmin > kCollinear * lmax);
}

// Gathers and normalises the marked pairs; the status says why it cannot run.
RefineStatus gather(const double* u, int N, const std::uint8_t* inl, double t, int minimum,
                    Points& pts, int& count) {
  count = 0;
  for (int i = 0; i < N; ++i) count += inl[i] != 0;
  if (!(t > 0) || !std::isfinite(t)) return RefineStatus::not_finite;
  if (count < minimum) return RefineStatus::few_inliers;
  WorkBuf<std::int32_t> idx(static_cast<std::size_t>(count));
  if (!idx.ok() || !pts.p.reset(4 * static_cast<std::size_t>(count))) return RefineStatus::no_memory;
  int k = 0;
  for (int i = 0; i < N; ++i) {
    if (!inl[i]) continue;
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(i);
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[3]) || !std::isfinite(c[4]))
      return RefineStatus::not_finite;
    idx[k++] = i;
  }
  normu(u, idx.get(), count, pts.T1, pts.T2);
  if (!(pts.T1[0] > 0) || !(pts.T2[0] > 0) || !std::isfinite(pts.T1[0]) || !std::isfinite(pts.T2[0]))
    return RefineStatus::degenerate;
  double* p = pts.p.get();
  for (k = 0; k < count; ++k) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(idx[k]);
    p[4 * k] = pts.T1[0] * c[0] + pts.T1[1];
    p[4 * k + 1] = pts.T1[0] * c[1] + pts.T1[2];
    p[4 * k + 2] = pts.T2[0] * c[3] + pts.T2[1];
    p[4 * k + 3] = pts.T2[0] * c[4] + pts.T2[2];
  }
  pts.n = count;
  pts.S1 = pts.T1[0] * pts.T1[0];
  pts.S2 = pts.T2[0] * pts.T2[0];
  if (collinear(p, count, 0) || collinear(p, count, 2)) return RefineStatus::degenerate;
  return RefineStatus::refined;  // ready
}

Mat3 T_of(const double* T) {
  Mat3 m;
  m << T[0], 0, T[1], 0, T[0], T[2], 0, 0, 1;
  return m;
}
Mat3 Tinv_of(const double* T) {
  Mat3 m;
  m << 1 / T[0], 0, -T[1] / T[0], 0, 1 / T[0], -T[2] / T[0], 0, 0, 1;
  return m;
}

// The loss of a squared error e at threshold t: e, truncated at 2.25 t,
// where the plug-ins' score term 1 - e / (2.25 t) reaches 0. Minimising it
// over the marked pairs maximises their score. Its weight in the normal
// equations: 1 below the truncation, 0 beyond.
inline double loss(double e, double t) { return e < kTruncation * t ? e : kTruncation * t; }
inline double weight(double e, double t) { return e < kTruncation * t ? 1.0 : 0.0; }

// The normal equations in the nine model entries, summed point by point:
// M = sum w d d^T (lower triangle, packed row by row), G = sum w eps d.
struct Normal {
  double M[45] = {};
  double G[9] = {};
  void add(const double* d, double eps, double w) {
    for (int j = 0, q = 0; j < 9; ++j) {
      const double wd = w * d[j];
      G[j] += wd * eps;
      for (int k = 0; k <= j; ++k) M[q++] += wd * d[k];
    }
  }
  // Two rows at once (the two residuals of a homography pair).
  void add2(const double* d1, double eps1, const double* d2, double eps2, double w) {
    for (int j = 0, q = 0; j < 9; ++j) {
      const double a = w * d1[j], b = w * d2[j];
      G[j] += a * eps1 + b * eps2;
      for (int k = 0; k <= j; ++k) M[q++] += a * d1[k] + b * d2[k];
    }
  }
  void unpack(Mat9& m, Vec9& g) const {
    for (int j = 0, q = 0; j < 9; ++j) {
      g[j] = G[j];
      for (int k = 0; k <= j; ++k, ++q) m(j, k) = m(k, j) = M[q];
    }
  }
};

// ------------------------------------------------------------------ H

// Sampson residual of the homography: eps = L^-1 r with L L^T = J J^T, J the
// pixel Jacobian of the two algebraic residuals r; |eps|^2 is the squared
// Sampson error. hn: the normalised homography, column-major.
struct HModel {
  static constexpr int P = 8;  // the tangent space of the unit sphere in R^9
  using State = Vec9;          // hn, unit norm
  using Jac = Eigen::Matrix<double, 9, P>;

  // Squared Sampson error of one point; with grad, also d eps / d hn into
  // d1, d2 (9 doubles each).
  template <bool grad>
  static double eval(const double* q, const double* h, double S1, double S2, double* d1, double* d2,
                     double* e1, double* e2) {
    const double x1 = q[0], y1 = q[1], x2 = q[2], y2 = q[3];
    const double m0 = h[0] * x2 + h[3] * y2 + h[6];
    const double m1 = h[1] * x2 + h[4] * y2 + h[7];
    const double m2 = h[2] * x2 + h[5] * y2 + h[8];
    const double r1 = m0 - x1 * m2, r2 = m1 - y1 * m2;
    const double a = h[0] - x1 * h[2], b = h[3] - x1 * h[5];
    const double e = h[1] - y1 * h[2], f = h[4] - y1 * h[5];
    const double C11 = S2 * (a * a + b * b) + S1 * m2 * m2;
    const double C12 = S2 * (a * e + b * f);
    const double C22 = S2 * (e * e + f * f) + S1 * m2 * m2;
    const double l11 = std::sqrt(C11);
    const double l21 = C12 / l11;
    const double l22 = std::sqrt(C22 - l21 * l21);
    const double eps1 = r1 / l11;
    const double eps2 = (r2 - l21 * eps1) / l22;
    if constexpr (grad) {
      const double u2[3] = {x2, y2, 1.0};
      // d r1, d r2, d m2 and d C11, d C12, d C22 by h[r + 3c]; da, db, de,
      // df have two non-zeros each.
      double dr1[9], dr2[9], dC11[9], dC12[9], dC22[9];
      const double k = 2 * S1 * m2;
      for (int c = 0; c < 3; ++c) {
        dr1[3 * c] = u2[c], dr1[3 * c + 1] = 0, dr1[3 * c + 2] = -x1 * u2[c];
        dr2[3 * c] = 0, dr2[3 * c + 1] = u2[c], dr2[3 * c + 2] = -y1 * u2[c];
        dC11[3 * c] = dC11[3 * c + 1] = 0, dC11[3 * c + 2] = k * u2[c];
        dC22[3 * c] = dC22[3 * c + 1] = 0, dC22[3 * c + 2] = k * u2[c];
        dC12[3 * c] = dC12[3 * c + 1] = dC12[3 * c + 2] = 0;
      }
      dC11[0] += 2 * S2 * a, dC11[2] -= 2 * S2 * a * x1, dC11[3] += 2 * S2 * b, dC11[5] -= 2 * S2 * b * x1;
      dC22[1] += 2 * S2 * e, dC22[2] -= 2 * S2 * e * y1, dC22[4] += 2 * S2 * f, dC22[5] -= 2 * S2 * f * y1;
      dC12[0] = S2 * e, dC12[1] = S2 * a, dC12[2] = -S2 * (x1 * e + y1 * a);
      dC12[3] = S2 * f, dC12[4] = S2 * b, dC12[5] = -S2 * (x1 * f + y1 * b);
      // The derivatives of the Cholesky factor, then of eps = L^-1 r.
      const double i11 = 1 / l11, i22 = 1 / l22;
      for (int j = 0; j < 9; ++j) {
        const double dl11 = 0.5 * dC11[j] * i11;
        const double dl21 = (dC12[j] - l21 * dl11) * i11;
        const double dl22 = 0.5 * (dC22[j] - 2 * l21 * dl21) * i22;
        d1[j] = (dr1[j] - eps1 * dl11) * i11;
        d2[j] = (dr2[j] - eps1 * dl21 - l21 * d1[j] - eps2 * dl22) * i22;
      }
    }
    *e1 = eps1;
    *e2 = eps2;
    return eps1 * eps1 + eps2 * eps2;
  }

  static double cost(const Points& pts, const State& h, double t) {
    const double* p = pts.p.get();
    double c = 0;
    for (int k = 0; k < pts.n; ++k) {
      double e1, e2;
      const double e = eval<false>(p + 4 * k, h.data(), pts.S1, pts.S2, nullptr, nullptr, &e1, &e2);
      c += loss(e, t);
    }
    return std::isfinite(c) ? c : HUGE_VAL;
  }

  // Householder basis of the tangent space at h: 8 orthonormal columns
  // orthogonal to h.
  static Jac basis(const State& h) {
    int k = 0;
    h.cwiseAbs().maxCoeff(&k);
    Vec9 v = h;
    v[k] += h[k] < 0 ? -1.0 : 1.0;
    const Mat9 Q = Mat9::Identity() - (2.0 / v.squaredNorm()) * v * v.transpose();
    Jac B;
    for (int j = 0, c = 0; j < 9; ++j)
      if (j != k) B.col(c++) = Q.col(j);
    return B;
  }

  // A = B^T (sum w J^T J) B, g = B^T sum w J^T eps; returns the cost at h.
  static double normal(const Points& pts, const State& h, double t, Eigen::Matrix<double, P, P>& A,
                       Eigen::Matrix<double, P, 1>& g, Jac& B) {
    Normal acc;
    double c = 0;
    const double* p = pts.p.get();
    double d1[9], d2[9];
    for (int k = 0; k < pts.n; ++k) {
      double e1, e2;
      const double e = eval<true>(p + 4 * k, h.data(), pts.S1, pts.S2, d1, d2, &e1, &e2);
      c += loss(e, t);
      const double w = weight(e, t);
      if (w == 0) continue;  // beyond the truncation (or not a number): no pull
      acc.add2(d1, e1, d2, e2, w);
    }
    Mat9 M;
    Vec9 G;
    acc.unpack(M, G);
    B = basis(h);
    A = B.transpose() * M * B;
    g = B.transpose() * G;
    return std::isfinite(c) ? c : HUGE_VAL;
  }

  static State step(const State& h, const Jac& B, const Eigen::Matrix<double, P, 1>& d) {
    State n = h + B * d;
    return n / n.norm();
  }
};

// ------------------------------------------------------------------ F

// Sampson residual eps = r / g of u2'^T Fn u1', g the pixel gradient norm.
// Fn = U diag(cos a, sin a, 0) V^T, U and V rotations.
struct FModel {
  static constexpr int P = 7;  // w_U (3), w_V (3), a
  struct State {
    Mat3 U, V;
    double a = 0;
    Vec9 f() const {  // row-major Fn
      const Mat3 F = U * Eigen::Vector3d(std::cos(a), std::sin(a), 0).asDiagonal() * V.transpose();
      Vec9 v;
      for (int j = 0; j < 3; ++j)
        for (int l = 0; l < 3; ++l) v[3 * j + l] = F(j, l);
      return v;
    }
  };
  using Jac = Eigen::Matrix<double, 9, P>;

  template <bool grad>
  static double eval(const double* q, const double* f, double S1, double S2, double* d, double* eps) {
    const double x1 = q[0], y1 = q[1], x2 = q[2], y2 = q[3];
    const double l20 = f[0] * x1 + f[1] * y1 + f[2];  // F u1
    const double l21 = f[3] * x1 + f[4] * y1 + f[5];
    const double l22 = f[6] * x1 + f[7] * y1 + f[8];
    const double l10 = f[0] * x2 + f[3] * y2 + f[6];  // F^T u2
    const double l11 = f[1] * x2 + f[4] * y2 + f[7];
    const double r = x2 * l20 + y2 * l21 + l22;
    const double g2 = S1 * (l10 * l10 + l11 * l11) + S2 * (l20 * l20 + l21 * l21);
    const double g = std::sqrt(g2);
    const double e = r / g;
    if constexpr (grad) {
      // d eps = (d r - eps d(g^2) / (2 g)) / g, with d r = u2[j] u1[l] and
      // d(g^2) / 2 = A[l] u2[j] + Bv[j] u1[l] by f[3j + l].
      const double u1[3] = {x1, y1, 1.0}, u2[3] = {x2, y2, 1.0};
      const double A[3] = {S1 * l10, S1 * l11, 0.0}, Bv[3] = {S2 * l20, S2 * l21, 0.0};
      const double ig = 1 / g, c = e * ig;
      for (int j = 0; j < 3; ++j)
        for (int l = 0; l < 3; ++l) d[3 * j + l] = (u2[j] * u1[l] - c * (A[l] * u2[j] + Bv[j] * u1[l])) * ig;
    }
    *eps = e;
    return e * e;
  }

  static double cost(const Points& pts, const State& s, double t) {
    const Vec9 f = s.f();
    const double* p = pts.p.get();
    double c = 0;
    for (int k = 0; k < pts.n; ++k) {
      double e1;
      c += loss(eval<false>(p + 4 * k, f.data(), pts.S1, pts.S2, nullptr, &e1), t);
    }
    return std::isfinite(c) ? c : HUGE_VAL;
  }

  static Mat3 cross(int k) {
    Mat3 m = Mat3::Zero();
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    m(i, j) = -1;
    m(j, i) = 1;
    return m;
  }
  static Vec9 rowmajor(const Mat3& m) {
    Vec9 v;
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) v[3 * j + l] = m(j, l);
    return v;
  }

  // d Fn / d parameters at the state, row-major.
  static Jac basis(const State& s) {
    const Mat3 D = Eigen::Vector3d(std::cos(s.a), std::sin(s.a), 0).asDiagonal();
    Jac B;
    for (int k = 0; k < 3; ++k) {
      B.col(k) = rowmajor(s.U * cross(k) * D * s.V.transpose());
      B.col(3 + k) = rowmajor(-(s.U * D * cross(k) * s.V.transpose()));
    }
    const Mat3 dD = Eigen::Vector3d(-std::sin(s.a), std::cos(s.a), 0).asDiagonal();
    B.col(6) = rowmajor(s.U * dD * s.V.transpose());
    return B;
  }

  static double normal(const Points& pts, const State& s, double t, Eigen::Matrix<double, P, P>& A,
                       Eigen::Matrix<double, P, 1>& g, Jac& B) {
    const Vec9 f = s.f();
    Normal acc;
    double c = 0;
    const double* p = pts.p.get();
    double d[9];
    for (int k = 0; k < pts.n; ++k) {
      double e1;
      const double e = eval<true>(p + 4 * k, f.data(), pts.S1, pts.S2, d, &e1);
      c += loss(e, t);
      const double w = weight(e, t);
      if (w == 0) continue;
      acc.add(d, e1, w);
    }
    Mat9 M;
    Vec9 G;
    acc.unpack(M, G);
    B = basis(s);
    A = B.transpose() * M * B;
    g = B.transpose() * G;
    return std::isfinite(c) ? c : HUGE_VAL;
  }

  static Mat3 rotation(const Eigen::Vector3d& w) {
    const double th = w.norm();
    if (th == 0) return Mat3::Identity();
    return Eigen::AngleAxisd(th, w / th).toRotationMatrix();
  }

  static State step(const State& s, const Jac&, const Eigen::Matrix<double, P, 1>& d) {
    State n;
    n.U = s.U * rotation(d.segment<3>(0));
    n.V = s.V * rotation(d.segment<3>(3));
    n.a = s.a + d[6];
    return n;
  }
};

// Levenberg-Marquardt from s; returns the best state reached in s, the
// cost of the start in cost0 and that of the result in cost. Fails (returns
// false, s untouched) only when the normal matrix at the start is singular
// or not finite.
template <class Model>
bool levenberg_marquardt(const Points& pts, double t, typename Model::State& s, double& cost0, double& cost,
                         int& steps) {
  constexpr int P = Model::P;
  using MatP = Eigen::Matrix<double, P, P>;
  using VecP = Eigen::Matrix<double, P, 1>;
  MatP A;
  VecP g;
  typename Model::Jac B;
  cost0 = cost = Model::normal(pts, s, t, A, g, B);
  steps = 0;
  if (!(cost < HUGE_VAL) || !A.allFinite() || !g.allFinite()) return false;
  {
    Eigen::SelfAdjointEigenSolver<MatP> es(A, Eigen::EigenvaluesOnly);
    const double lmax = es.eigenvalues()[P - 1], lmin = es.eigenvalues()[0];
    if (es.info() != Eigen::Success || !(lmax > 0) || !(lmin > kSingular * lmax)) return false;
  }
  double lambda = kLambda0;
  steps = 0;
  while (steps < kRefineMaxSteps) {
    ++steps;
    MatP Ad = A;
    Ad.diagonal() *= 1.0 + lambda;
    const Eigen::LDLT<MatP> ldlt(Ad);
    const VecP d = ldlt.solve(-g);
    if (ldlt.info() != Eigen::Success || !d.allFinite()) break;
    // The decrease the quadratic model predicts for this step: when even
    // that is below the tolerance, the cost is at its minimum within reach.
    const double predicted = -(g.dot(d) + 0.5 * d.dot(A * d));
    if (!(predicted > kRelTol * cost)) break;
    const typename Model::State n = Model::step(s, B, d);
    const double c = Model::cost(pts, n, t);
    if (c < cost) {
      const double gain = cost - c;
      s = n;
      cost = c;
      lambda = std::max(lambda / kLambdaStep, kLambdaMin);
      if (gain <= kRelTol * c || d.norm() < 1e-14) break;
      Model::normal(pts, s, t, A, g, B);
      if (!A.allFinite() || !g.allFinite()) break;
    } else {
      lambda *= kLambdaStep;
      if (lambda > kLambdaMax) break;
    }
  }
  return true;
}

// Unit Frobenius norm, sign of the input (dot product >= 0).
void unit_like(double* out, const Vec9& v, const double* like) {
  const double n = v.norm();
  double dot = 0;
  for (int i = 0; i < 9; ++i) dot += v[i] * like[i];
  const double s = (dot < 0 ? -1.0 : 1.0) / n;
  for (int i = 0; i < 9; ++i) out[i] = s * v[i];
}

}  // namespace

RefineInfo refineH(const double* u, int N, const std::uint8_t* inl, double t, double* h) {
  RefineInfo info;
  Points pts;
  info.status = gather(u, N, inl, t, 5, pts, info.inliers);
  if (info.status == RefineStatus::refined && !all_finite(h, 9)) info.status = RefineStatus::not_finite;
  if (info.status != RefineStatus::refined) return info;
  // Hn = T1 H T2^-1, H read column-major.
  const Mat3 H = Eigen::Map<const Mat3>(h);
  const Mat3 Hn = T_of(pts.T1) * H * Tinv_of(pts.T2);
  const double norm = Hn.norm();
  const Eigen::Vector3d hsv = Eigen::JacobiSVD<Mat3>(Hn).singularValues();
  if (!(norm > 0) || !std::isfinite(norm) || !(hsv[2] > 1e-12 * hsv[0])) {
    info.status = RefineStatus::degenerate;
    return info;
  }
  Vec9 s = Eigen::Map<const Vec9>(Hn.data()) / norm;
  double cost = 0;
  if (!levenberg_marquardt<HModel>(pts, t, s, info.cost0, cost, info.steps)) {
    info.status = RefineStatus::degenerate;
    info.cost = info.cost0;
    return info;
  }
  if (!(cost < info.cost0)) {
    info.status = RefineStatus::unchanged;
    info.cost = info.cost0;
    return info;
  }
  const Mat3 Hr = Tinv_of(pts.T1) * Eigen::Map<const Mat3>(s.data()) * T_of(pts.T2);
  const Vec9 v = Eigen::Map<const Vec9>(Hr.data());
  if (!v.allFinite() || !(v.norm() > 0)) {
    info.status = RefineStatus::degenerate;
    info.cost = info.cost0;
    return info;
  }
  unit_like(h, v, h);
  info.cost = cost;
  info.status = RefineStatus::refined;
  return info;
}

RefineInfo refineF(const double* u, int N, const std::uint8_t* inl, double t, double* f) {
  RefineInfo info;
  Points pts;
  info.status = gather(u, N, inl, t, 8, pts, info.inliers);
  if (info.status == RefineStatus::refined && !all_finite(f, 9)) info.status = RefineStatus::not_finite;
  if (info.status != RefineStatus::refined) return info;
  // Fn = T2^-T F T1^-1, F read row-major.
  const Mat3 F = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(f);
  const Mat3 Fn = Tinv_of(pts.T2).transpose() * F * Tinv_of(pts.T1);
  const Vec9 fn0 = FModel::rowmajor(Fn);
  {
    double e1;
    double c = 0;
    for (int k = 0; k < pts.n; ++k)
      c += loss(FModel::eval<false>(pts.p.get() + 4 * k, fn0.data(), pts.S1, pts.S2, nullptr, &e1), t);
    info.cost0 = std::isfinite(c) ? c : HUGE_VAL;
  }
  const Eigen::JacobiSVD<Mat3> svd(Fn, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d sv = svd.singularValues();
  if (!sv.allFinite() || !(sv[0] > 0) || !(sv[1] > 1e-12 * sv[0])) {
    info.status = RefineStatus::degenerate;
    return info;
  }
  FModel::State s;
  s.U = svd.matrixU();
  s.V = svd.matrixV();
  if (s.U.determinant() < 0) s.U.col(2) *= -1;  // the third factor is dropped: free sign
  if (s.V.determinant() < 0) s.V.col(2) *= -1;
  s.a = std::atan2(sv[1], sv[0]);
  double start = 0, cost = 0;  // start: the rank-two projection of the input (the input when it has rank two)
  if (!levenberg_marquardt<FModel>(pts, t, s, start, cost, info.steps)) {
    info.status = RefineStatus::degenerate;
    info.cost = info.cost0;
    return info;
  }
  if (!(cost < info.cost0)) {
    info.status = RefineStatus::unchanged;
    info.cost = info.cost0;
    return info;
  }
  const Vec9 fn = s.f();
  const Mat3 Fr = T_of(pts.T2).transpose() *
                  Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(fn.data()) * T_of(pts.T1);
  const Vec9 v = FModel::rowmajor(Fr);
  if (!v.allFinite() || !(v.norm() > 0)) {
    info.status = RefineStatus::degenerate;
    info.cost = info.cost0;
    return info;
  }
  unit_like(f, v, f);
  info.cost = cost;
  info.status = RefineStatus::refined;
  return info;
}

namespace {

// Errors of all N pairs under the model into err (HDs or FDs).
bool errors_H(const double* u, int N, const double* h, double* err) {
  WorkBuf<double> A(18 * static_cast<std::size_t>(N));
  WorkBuf<std::int32_t> idx(static_cast<std::size_t>(N));
  if (!A.ok() || !idx.ok()) return false;
  for (int i = 0; i < N; ++i) idx[i] = i;
  lin_hg(u, A.get(), idx.get(), N);
  HDs(A.get(), u, h, err, N);
  return true;
}

double robust_cost(const double* err, int N, const std::uint8_t* inl, double t) {
  double c = 0;
  for (int i = 0; i < N; ++i)
    if (inl[i]) c += loss(err[i], t);
  return c;
}

int mask(const double* err, int N, double t, std::uint8_t* inl) {
  int n = 0;
  for (int i = 0; i < N; ++i) {
    inl[i] = err[i] <= t ? 1 : 0;
    n += inl[i];
  }
  return n;
}

}  // namespace

double refcostH(const double* u, int N, const std::uint8_t* inl, double t, const double* h) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok() || !errors_H(u, N, h, err.get())) return -1;
  return robust_cost(err.get(), N, inl, t);
}

double refcostF(const double* u, int N, const std::uint8_t* inl, double t, const double* f) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok()) return -1;
  FDs(u, f, err.get(), N);
  return robust_cost(err.get(), N, inl, t);
}

int refmaskH(const double* u, int N, const double* h, double t, std::uint8_t* inl) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok() || !errors_H(u, N, h, err.get())) return -1;
  return mask(err.get(), N, t, inl);
}

int refmaskF(const double* u, int N, const double* f, double t, std::uint8_t* inl) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok()) return -1;
  FDs(u, f, err.get(), N);
  return mask(err.get(), N, t, inl);
}

}  // namespace kestrel
