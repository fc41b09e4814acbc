/*
 * Builds a two-view scene with a known pose from a seed and measures how far an estimated pose or
 * essential matrix is from the truth. The generator fixes the second camera first, then draws
 * points until both views accept them, projects them to pixels with noise, overwrites some second
 * points as outliers, and finally maps the pixels back to normalised coordinates. One random
 * engine runs through all these steps, so adding, removing or reordering a draw changes everything
 * after it for the same seed. The error functions at the end use no randomness.
 */
#include "support/synth_e.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "support/mat3.h"

namespace kestrel {
namespace test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Scales v to length 1 in place. v must be non-zero, since a zero length would divide 0 by 0.
void unit(double* v) {
  const double s = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= s;
}

// Rotation by angle about the unit axis (Rodrigues).
void axis_angle(const double* k, double angle, double* R) {
  const double c = std::cos(angle), s = std::sin(angle), v = 1 - c;
  R[0] = c + k[0] * k[0] * v;
  R[1] = k[0] * k[1] * v - k[2] * s;
  R[2] = k[0] * k[2] * v + k[1] * s;
  R[3] = k[1] * k[0] * v + k[2] * s;
  R[4] = c + k[1] * k[1] * v;
  R[5] = k[1] * k[2] * v - k[0] * s;
  R[6] = k[2] * k[0] * v - k[1] * s;
  R[7] = k[2] * k[1] * v + k[0] * s;
  R[8] = c + k[2] * k[2] * v;
}

// Takes x as already divided by depth: x[2] is never read and K's last row is assumed to be 0 0 1.
void project(const double* K, const double* x, double* px) {
  px[0] = K[0] * x[0] + K[1] * x[1] + K[2];
  px[1] = K[4] * x[1] + K[5];
}

// Inverse of project. y is solved first because the skew term K[1] * y has to be subtracted before
// x can be found.
void unproject(const double* K, double px, double py, double* x) {
  x[1] = (py - K[5]) / K[4];
  x[0] = (px - K[2] - K[1] * x[1]) / K[0];
}

}  // namespace

ESynth make_e_scene(int n, const ESceneSetup& scene, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  std::normal_distribution<double> N(0.0, 1.0);
  ESynth s;
  s.n = n;
  const double K1[9] = {600, 0, 320, 0, 600, 240, 0, 0, 1};
  const double K2d[9] = {700, 0.5, 300, 0, 650, 250, 0, 0, 1};
  std::copy(K1, K1 + 9, s.K1);
  std::copy(scene.second_camera_differs ? K2d : K1, (scene.second_camera_differs ? K2d : K1) + 9, s.K2);

  const double centre[3] = {0.0, 0.0, 5.0};
  // Second camera centre and its look-at rotation with a roll.
  double C2[3] = {N(g), N(g), N(g)};
  unit(C2);
  for (double& c : C2) c *= scene.baseline;
  double z[3] = {centre[0] - C2[0], centre[1] - C2[1], centre[2] - C2[2]};
  unit(z);
  double up[3] = {0.0, 1.0, 0.0}, x[3], y[3];
  cross3(up, z, x);
  unit(x);
  cross3(z, x, y);
  double Rlook[9] = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};  // rows: camera axes
  const double zaxis[3] = {0, 0, 1};
  double Rroll[9];
  axis_angle(zaxis, 0.3 * U(g), Rroll);
  // The roll multiplies from the left, so it turns the image about the optical axis and the
  // scene's centre still projects to (0, 0).
  mul3(Rroll, Rlook, s.R);
  apply3(s.R, C2, s.t);
  // C2 has length baseline and R preserves length, so the division leaves |t| = 1.
  for (double& v : s.t) v = -v / scene.baseline;  // t = -R C2, kept as its direction
  const double tx[9] = {0, -s.t[2], s.t[1], s.t[2], 0, -s.t[0], -s.t[1], s.t[0], 0};
  mul3(tx, s.R, s.E);
  double en = 0;
  for (double v : s.E) en += v * v;
  for (double& v : s.E) v /= std::sqrt(en);

  // The plane: normal within 60 degrees of the first camera's axis.
  double nrm[3] = {0.0, 0.0, 1.0}, e1[3], e2[3];
  {
    double ax[3] = {U(g), U(g), 0.0};
    // Keeps unit from dividing by zero.
    if (ax[0] == 0 && ax[1] == 0) ax[0] = 1;
    unit(ax);
    double Rt[9];
    // U in [-1, 1) is mapped to [0, 1), so the tilt runs from 0 to just under 60 degrees.
    axis_angle(ax, (kPi / 3) * (0.5 * (U(g) + 1)), Rt);
    double n0[3] = {0, 0, 1};
    apply3(Rt, n0, nrm);
    double h[3] = {1.0, 0.0, 0.0};
    // With a tilt of at most 60 degrees the normal's z part is at least 0.5, so it is never
    // parallel to h and e1 is well defined.
    cross3(nrm, h, e1);
    unit(e1);
    cross3(nrm, e1, e2);
  }

  s.u.assign(6 * static_cast<std::size_t>(n), 0.0);
  s.xn = s.u;
  s.clean = s.u;
  s.inlier.assign(n, 1);
  for (int i = 0; i < n; ++i) {
    double X[3], x1[3], x2[3];
    for (int tries = 0;; ++tries) {
      if (scene.planar) {
        const double a = 2.5 * U(g), b = 2.5 * U(g);
        for (int k = 0; k < 3; ++k) X[k] = centre[k] + a * e1[k] + b * e2[k];
      } else {
        for (int k = 0; k < 3; ++k) X[k] = centre[k] + 2.0 * U(g);
      }
      double Xc[3] = {X[0] - C2[0], X[1] - C2[1], X[2] - C2[2]};
      double Y[3];
      apply3(s.R, Xc, Y);
      // Depths are tested before the divisions below, and a rejected point is drawn again from the
      // start.
      if (X[2] < 0.5 || Y[2] < 0.5) continue;
      for (int k = 0; k < 3; ++k) {
        x1[k] = X[k] / X[2];
        x2[k] = Y[k] / Y[2];
      }
      // With K1 this admits x from -160 to 800 px (320 +- 480), so inliers may fall outside the
      // 640 x 480 image.
      if (std::fabs(x1[0]) > 0.8 || std::fabs(x1[1]) > 0.8 || std::fabs(x2[0]) > 0.8 || std::fabs(x2[1]) > 0.8)
        continue;
      break;
    }
    double* c = &s.clean[6 * static_cast<std::size_t>(i)];
    c[0] = x1[0]; c[1] = x1[1]; c[2] = 1; c[3] = x2[0]; c[4] = x2[1]; c[5] = 1;
    double p1[2], p2[2];
    project(s.K1, x1, p1);
    project(s.K2, x2, p2);
    double* o = &s.u[6 * static_cast<std::size_t>(i)];
    // The noise is drawn even when sigma is 0, so changing only sigma keeps the same points and
    // the same choice of outliers.
    o[0] = p1[0] + scene.sigma * N(g);
    o[1] = p1[1] + scene.sigma * N(g);
    o[2] = 1;
    o[3] = p2[0] + scene.sigma * N(g);
    o[4] = p2[1] + scene.sigma * N(g);
    o[5] = 1;
  }
  // Outliers: the first round(fraction n) pairs after a shuffle of the indices.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), g);
  // lround rounds halves away from zero: n = 10 with fraction 0.25 gives 3 outliers.
  const int m = std::min(n, static_cast<int>(std::lround(scene.outlier_fraction * n)));
  std::uniform_real_distribution<double> W(0.0, 640.0), H(0.0, 480.0);
  for (int k = 0; k < m; ++k) {
    double* o = &s.u[6 * static_cast<std::size_t>(order[k])];
    // Only the second point is replaced; clean keeps the true match. The distance to the epipolar
    // line is not tested, so a 0 in inlier means redrawn, not necessarily a large residual.
    o[3] = W(g);
    o[4] = H(g);
    s.inlier[order[k]] = 0;
  }
  for (int i = 0; i < n; ++i) {
    const double* o = &s.u[6 * static_cast<std::size_t>(i)];
    double* q = &s.xn[6 * static_cast<std::size_t>(i)];
    unproject(s.K1, o[0], o[1], q);
    unproject(s.K2, o[3], o[4], q + 3);
    q[2] = 1;
    q[5] = 1;
  }
  return s;
}

// For unit-norm inputs p + m = 4, so the result is at most sqrt(2).
double e_distance(const double* A, const double* B) {
  double p = 0, m = 0;
  for (int i = 0; i < 9; ++i) {
    p += (A[i] - B[i]) * (A[i] - B[i]);
    m += (A[i] + B[i]) * (A[i] + B[i]);
  }
  return std::sqrt(std::min(p, m));
}

double rotation_error_deg(const double* R1, const double* R2) {
  double tr = 0;
  for (int i = 0; i < 9; ++i) tr += R1[i] * R2[i];  // trace(R1^T R2)
  const double c = std::max(-1.0, std::min(1.0, 0.5 * (tr - 1)));
  // acos loses digits near 0: use the antisymmetric part for small angles.
  double Rt[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Rt[3 * i + j] = R1[i] * R2[j] + R1[3 + i] * R2[3 + j] + R1[6 + i] * R2[6 + j];
  const double sx = Rt[7] - Rt[5], sy = Rt[2] - Rt[6], sz = Rt[3] - Rt[1];
  // The three differences have length 2 sin(angle), and the trace is 1 + 2 cos(angle). A quarter
  // turn gives c = 0 and sn = 1, hence 90 degrees.
  const double sn = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
  return std::atan2(sn, c) * 180.0 / kPi;
}

// Both atan2 arguments scale with |t1| |t2|, so the inputs need not be unit length. Opposite
// vectors give 180.
double direction_error_deg(const double* t1, const double* t2) {
  double c[3];
  cross3(t1, t2, c);
  const double sn = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  const double d = t1[0] * t2[0] + t1[1] * t2[1] + t1[2] * t2[2];
  return std::atan2(sn, d) * 180.0 / kPi;
}

}  // namespace test
}  // namespace kestrel
