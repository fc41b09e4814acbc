// Seeded calibrated two-view scenes with known relative pose, for the
// essential-matrix tests and benchmark.
//
// The first camera is K1 [I | 0]; the second, K2 [R | t], sits at a
// distance `baseline` from the first in a random direction (sideways,
// forward and mixtures) and looks at the scene's centre (0, 0, 5) with a
// random roll of up to 0.3 rad. The scene is either a random box (depths
// 3..7 in the first camera) or a random plane through the centre, tilted by
// up to 60 degrees. Points are kept when both cameras see them in front
// (depth > 0.5) within a field of view of +-0.8 in normalised coordinates.
// Inliers get Gaussian noise of sigma pixels on x1, y1, x2, y2; outliers a
// second point drawn uniformly over the 640 x 480 image. All randomness
// comes from one std::mt19937 seeded with `seed`.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel {
namespace test {

struct ESynth {
  int n = 0;
  std::vector<double> u;               // TC_PAIRS in pixels, w = 1
  std::vector<double> xn;              // the same pairs normalised (K^-1 applied), noise and outliers included
  std::vector<double> clean;           // the normalised pairs before noise and outliers
  std::vector<std::uint8_t> inlier;    // 1 for a true inlier
  double K1[9], K2[9];                 // row-major intrinsics
  double R[9], t[3];                   // the true pose, |t| = 1
  double E[9];                         // [t]x R, unit Frobenius norm
};

struct ESceneSetup {
  bool planar = false;
  double baseline = 1.0;  // relative to the scene's depth of about 5
  double sigma = 0.0;     // pixels
  double outlier_fraction = 0.0;
  bool second_camera_differs = false;  // K2 = [700 0.5 300; 0 650 250; 0 0 1] instead of K1
};

// K1 = [600 0 320; 0 600 240; 0 0 1].
ESynth make_e_scene(int n, const ESceneSetup& scene, std::uint32_t seed);

// The distance between two unit-norm 3 x 3 matrices up to sign:
// min(|A - B|, |A + B|), Frobenius.
double e_distance(const double* A, const double* B);

// Rotation angle of R1^T R2 in degrees; angle between t1 and t2 in degrees
// (unsigned: t and -t are not the same direction).
double rotation_error_deg(const double* R1, const double* R2);
double direction_error_deg(const double* t1, const double* t2);

}  // namespace test
}  // namespace kestrel
