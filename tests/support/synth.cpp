/*
 * Builds random two-view scenes whose true model and inlier marks are known. A seeded generator
 * first gives a camera pair, from which the fundamental matrix or the plane's homography follows.
 * The outliers are chosen next, because the step that fills the pairs reads those marks to decide
 * between adding noise and replacing the second point. All draws of a scene come from one
 * generator in a fixed order, so adding or moving a draw changes every later value for the same
 * seed.
 */
#include "support/synth.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "support/mat3.h"

namespace kestrel {
namespace test {
namespace {

constexpr double kFocal = 600.0, kCx = 320.0, kCy = 240.0;
constexpr double kWidth = 640.0, kHeight = 480.0;

using M3 = double[9];  // row-major 3x3

// Scales the nine entries to unit Euclidean norm and leaves the sign as it is; an all-zero matrix
// would turn into NaN.
void normalise9(double* m) {
  double s = 0.0;
  for (int i = 0; i < 9; ++i) s += m[i] * m[i];
  s = std::sqrt(s);
  for (int i = 0; i < 9; ++i) m[i] /= s;
}

// Inverse by the adjugate (the matrices here are well conditioned).
void inverse3(const double* a, double* inv) {
  // These cofactors are the first column of the inverse and also give the determinant, which is
  // not tested for zero. The output is written while the input is still being read, so the two
  // must not overlap.
  const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8],
               c02 = a[3] * a[7] - a[4] * a[6];
  const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  inv[0] = c00 / det;
  inv[3] = c01 / det;
  inv[6] = c02 / det;
  inv[1] = (a[2] * a[7] - a[1] * a[8]) / det;
  inv[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  inv[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  inv[2] = (a[1] * a[5] - a[2] * a[4]) / det;
  inv[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  inv[8] = (a[0] * a[4] - a[1] * a[3]) / det;
}

// Camera 1 sits at the origin, and a point X in its frame is R X + t in camera 2's; both cameras
// share K.
struct Rig {
  M3 K, Kinv, R;
  double t[3];
};

// Rodrigues rotation about a random axis by an angle of up to 0.15 rad, and
// a baseline dominated by a sideways component of 0.5..1.
Rig make_rig(std::mt19937& gen) {
  std::uniform_real_distribution<double> sym(-1.0, 1.0);
  Rig g;
  const double K[9] = {kFocal, 0, kCx, 0, kFocal, kCy, 0, 0, 1};
  const double Kinv[9] = {1 / kFocal, 0, -kCx / kFocal, 0, 1 / kFocal, -kCy / kFocal, 0, 0, 1};
  std::copy(K, K + 9, g.K);
  std::copy(Kinv, Kinv + 9, g.Kinv);
  double ax[3] = {sym(gen), sym(gen), sym(gen)};
  // The tiny term avoids 0/0 if all three axis components are drawn as zero.
  const double an = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]) + 1e-300;
  for (double& v : ax) v /= an;
  const double th = 0.15 * sym(gen), c = std::cos(th), s = std::sin(th), C = 1 - c;
  const double x = ax[0], y = ax[1], z = ax[2];
  const double R[9] = {c + x * x * C,     x * y * C - z * s, x * z * C + y * s,
                       y * x * C + z * s, c + y * y * C,     y * z * C - x * s,
                       z * x * C - y * s, z * y * C + x * s, c + z * z * C};
  std::copy(R, R + 9, g.R);
  // At least 0.5, so the baseline never vanishes; with t = 0 the matrix [t]x R, and F with it,
  // would be zero.
  const double side = 0.5 + 0.5 * std::fabs(sym(gen));
  g.t[0] = sym(gen) < 0 ? -side : side;
  g.t[1] = 0.3 * sym(gen);
  g.t[2] = 0.3 * sym(gen);
  return g;
}

// Projection of the camera-1 point X by camera 1 (cam2 false) or 2 (true).
void project(const Rig& g, const double* X, bool cam2, double* px) {
  double Y[3] = {X[0], X[1], X[2]};
  if (cam2) {
    apply3(g.R, X, Y);
    for (int i = 0; i < 3; ++i) Y[i] += g.t[i];
  }
  double p[3];
  apply3(g.K, Y, p);
  px[0] = p[0] / p[2];
  px[1] = p[1] / p[2];
}

// The third coordinate of R X + t, which is what project() divides by for camera 2.
double depth2(const Rig& g, const double* X) {
  return g.R[6] * X[0] + g.R[7] * X[1] + g.R[8] * X[2] + g.t[2];
}

// First-order (Sampson) distance of (x1, y1) <-> (x2, y2) from F, row-major.
double sampson_distance(const double* F, const double* p1, const double* p2) {
  const double u1[3] = {p1[0], p1[1], 1.0}, u2[3] = {p2[0], p2[1], 1.0};
  double Fu1[3], Ftu2[3], Ft[9];
  apply3(F, u1, Fu1);
  transpose3(F, Ft);
  apply3(Ft, u2, Ftu2);
  const double r = u2[0] * Fu1[0] + u2[1] * Fu1[1] + u2[2] * Fu1[2];
  return std::fabs(r) / std::sqrt(Fu1[0] * Fu1[0] + Fu1[1] * Fu1[1] + Ftu2[0] * Ftu2[0] +
                                  Ftu2[1] * Ftu2[1]);
}

// Distance in the first image between u1 and the image of u2 under H
// (row-major here).
double transfer_distance(const double* H, const double* p1, const double* p2) {
  const double u2[3] = {p2[0], p2[1], 1.0};
  double m[3];
  apply3(H, u2, m);
  return std::hypot(p1[0] - m[0] / m[2], p1[1] - m[1] / m[2]);
}

// Marks round(fraction * n) random correspondences as outliers.
void choose_outliers(SynthPairs& s, double fraction, std::mt19937& gen) {
  s.inlier.assign(static_cast<std::size_t>(s.n), 1);
  const int k = outlier_count(s.n, fraction);
  std::vector<int> order(static_cast<std::size_t>(s.n));
  for (int i = 0; i < s.n; ++i) order[i] = i;
  // Each step takes from the entries not yet used, so exactly k different indices are cleared.
  for (int i = 0; i < k; ++i) {  // partial Fisher-Yates
    std::uniform_int_distribution<int> pick(i, s.n - 1);
    std::swap(order[i], order[pick(gen)]);
    s.inlier[order[i]] = 0;
  }
}

template <class PointGen, class Dist>
void fill_pairs(SynthPairs& s, const Rig& g, double sigma, std::mt19937& gen, PointGen scene_point,
                Dist model_distance, double min_outlier_distance) {
  // A normal distribution needs a positive deviation; the substitute 1.0 is never drawn from,
  // since noise is added only when sigma > 0.
  std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
  std::uniform_real_distribution<double> ux(0.0, kWidth), uy(0.0, kHeight);
  s.u.assign(6 * static_cast<std::size_t>(s.n), 0.0);
  s.clean.assign(6 * static_cast<std::size_t>(s.n), 0.0);
  for (int i = 0; i < s.n; ++i) {
    double X[3];
    do {
      scene_point(X);
    } while (depth2(g, X) < 0.5);
    double p1[2], p2[2];
    project(g, X, false, p1);
    project(g, X, true, p2);
    // Stored before noise or replacement, so even an outlier keeps its exact projections here.
    double* e = s.clean.data() + 6 * static_cast<std::size_t>(i);
    e[0] = p1[0];
    e[1] = p1[1];
    e[2] = 1.0;
    e[3] = p2[0];
    e[4] = p2[1];
    e[5] = 1.0;
    if (!s.inlier[i]) {
      // Redraws until the point lies far enough from the model, so that no outlier fits it by
      // chance. The first point stays exact.
      do {
        p2[0] = ux(gen);
        p2[1] = uy(gen);
      } while (model_distance(p1, p2) < min_outlier_distance);
    } else if (sigma > 0) {
      p1[0] += noise(gen);
      p1[1] += noise(gen);
      p2[0] += noise(gen);
      p2[1] += noise(gen);
    }
    double* c = s.u.data() + 6 * static_cast<std::size_t>(i);
    c[0] = p1[0];
    c[1] = p1[1];
    c[2] = 1.0;
    c[3] = p2[0];
    c[4] = p2[1];
    c[5] = 1.0;
  }
}

}  // namespace

int outlier_count(int n, double outlier_fraction) {
  if (n <= 0) return 0;
  // Halves round away from zero: 5 pairs at 0.5 give 2.5, hence 3 outliers. The clamp covers
  // fractions outside 0..1.
  const long k = std::lround(outlier_fraction * n);
  return static_cast<int>(std::clamp<long>(k, 0, n));
}

SynthPairs make_f_scene(int n, double sigma, double outlier_fraction, std::uint32_t seed) {
  std::mt19937 gen(seed);
  SynthPairs s;
  s.n = std::max(n, 0);
  const Rig g = make_rig(gen);
  // F = K^-T [t]x R K^-1: (R X + t)^T [t]x R X = 0 for every X.
  const double tx[9] = {0, -g.t[2], g.t[1], g.t[2], 0, -g.t[0], -g.t[1], g.t[0], 0};
  double E[9], KinvT[9], F[9];
  mul3(tx, g.R, E);
  transpose3(g.Kinv, KinvT);
  mul3(KinvT, E, F);
  // Writing over F is allowed because mul3 builds its product in a temporary.
  mul3(F, g.Kinv, F);
  normalise9(F);
  std::copy(F, F + 9, s.model);

  choose_outliers(s, outlier_fraction, gen);
  // The slopes keep exact points inside the first image: 600 * 0.4 = 240, so x spans 80..560 and y
  // 0..480. The second image has no such bound.
  std::uniform_real_distribution<double> fov(-0.4, 0.4), depth(4.0, 8.0);
  auto scene_point = [&](double* X) {
    const double z = depth(gen);
    X[0] = fov(gen) * z;
    X[1] = fov(gen) * z;
    X[2] = z;
  };
  auto dist = [&](const double* p1, const double* p2) { return sampson_distance(F, p1, p2); };
  fill_pairs(s, g, sigma, gen, scene_point, dist, 10.0);
  return s;
}

SynthPairs make_h_scene(int n, double sigma, double outlier_fraction, std::uint32_t seed) {
  std::mt19937 gen(seed);
  SynthPairs s;
  s.n = std::max(n, 0);
  const Rig g = make_rig(gen);
  std::uniform_real_distribution<double> tilt(-0.7, 0.7), z0(4.0, 6.0);
  double nrm[3] = {tilt(gen), tilt(gen), 1.0};
  const double nn = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + 1.0);
  for (double& v : nrm) v /= nn;
  const double d = nrm[2] * z0(gen);  // plane n^T X = d through (0, 0, z0)
  // u2 ~ K (R + t n^T / d) K^-1 u1 for points of the plane; H is its inverse.
  double A[9], H21[9], H12[9];
  // On the plane n^T X / d = 1, so R X + t equals (R + t n^T / d) X.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A[3 * i + j] = g.R[3 * i + j] + g.t[i] * nrm[j] / d;
  mul3(g.K, A, H21);
  mul3(H21, g.Kinv, H21);
  inverse3(H21, H12);
  normalise9(H12);
  // The homography is stored column by column, unlike F, which is copied row by row.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) s.model[r + 3 * c] = H12[3 * r + c];

  choose_outliers(s, outlier_fraction, gen);
  std::uniform_real_distribution<double> fov(-0.4, 0.4);
  auto scene_point = [&](double* X) {
    const double ray[3] = {fov(gen), fov(gen), 1.0};
    // The ray's z is 1, so lambda is the depth. It stays positive: before normalisation the tilt
    // terms add up to at most 2 * 0.7 * 0.4 = 0.56 against 1.
    const double lambda = d / (nrm[0] * ray[0] + nrm[1] * ray[1] + nrm[2]);
    for (int i = 0; i < 3; ++i) X[i] = lambda * ray[i];
  };
  auto dist = [&](const double* p1, const double* p2) { return transfer_distance(H12, p1, p2); };
  fill_pairs(s, g, sigma, gen, scene_point, dist, 30.0);
  return s;
}

// Turns about 15 in 100 inliers into outliers by shifting their first-image point min_px to max_px
// in a random direction. Existing outliers are skipped before any draw, and the clean coordinates
// stay unchanged.
void move_near_outliers(SynthPairs& s, std::mt19937& g, double min_px, double max_px) {
  std::uniform_real_distribution<double> len(min_px, max_px), ang(0, 6.283185307179586);
  for (int i = 0; i < s.n; ++i) {
    if (!s.inlier[i] || g() % 100 >= 15) continue;
    const double l = len(g), a = ang(g);
    s.u[6 * i] += l * std::cos(a);
    s.u[6 * i + 1] += l * std::sin(a);
    s.inlier[i] = 0;
  }
}

}  // namespace test
}  // namespace kestrel
