// Seeded synthetic correspondences with known truth, shared by the tests.
//
// Two pinhole cameras (focal length 600 px, principal point (320, 240)) look
// at a scene in front of both; the first is K[I|0], the second K[R|t] with a
// random small rotation and a baseline of about one unit. A scene point
// gives the correspondence (x1, y1, 1, x2, y2, 1) in pixels. Inliers get
// independent Gaussian noise of the given sigma (pixels) on x1, y1, x2, y2;
// outliers get a second point drawn uniformly over a 640 x 480 image,
// redrawn until it is at least 10 px (first-order) away from the true model,
// so that the mask is the truth. All randomness comes from one std::mt19937
// seeded with `seed`.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kestrel {
namespace test {

struct SynthPairs {
  int n = 0;
  std::vector<double> u;           // TC_PAIRS: column-major 6 x n, w = 1
  std::vector<double> clean;       // as u, before noise and outliers: the true matches
  std::vector<std::uint8_t> inlier;  // 1 for a true inlier, 0 for an outlier
  double model[9] = {};            // the truth, unit Frobenius norm (see below)
};

// A random non-planar scene (depths 4..8 in the first camera). model is F in
// the row-major reading with u2^T F u1 = 0 (f[3j + l] multiplies u2[j] u1[l]),
// of rank two.
SynthPairs make_f_scene(int n, double sigma, double outlier_fraction, std::uint32_t seed);

// A random plane (depth about 5, tilted up to about 35 degrees) seen by the
// two cameras. model is H in the column-major reading with u1 ~ H u2
// (h[r + 3c] = H(r, c)).
SynthPairs make_h_scene(int n, double sigma, double outlier_fraction, std::uint32_t seed);

// Near-outliers: each true inlier, with probability 15% (g() % 100 < 15),
// has its first point moved by a length uniform in [min_px, max_px) in a
// uniform direction, and stops being a true inlier. The draws, in order per
// inlier: the test, the length, the direction. `clean` is left as it was.
void move_near_outliers(SynthPairs& s, std::mt19937& g, double min_px, double max_px);

// Number of outliers the generators place for n and a fraction:
// round(fraction * n), clamped to [0, n].
int outlier_count(int n, double outlier_fraction);

}  // namespace test
}  // namespace kestrel
