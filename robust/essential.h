// The essential matrix of two calibrated cameras: its estimator and the
// relative pose it holds, for the front ends (the Python module, kestrel.cv,
// the M-file, the command line). The estimator is the fast mode's run
// (robust/fast_ransac.h) of EssentialModel (robust/essential_model.h), then
// the pose by the cheirality test and a final refinement on the essential
// manifold; there is no plug-in sequence for it, so EstimateOptions::mode
// does not change it.
//
// Conventions (geometry/Etools.h). E, R and K are nine doubles read
// row-major: m[3r + c] = M(r, c). Camera 1 is K1 [I | 0], camera 2 is
// K2 [R | t]: a scene point X in the first camera's frame is seen at
// x1 ~ K1 X and x2 ~ K2 (R X + t). E = [t]x R up to scale, so that
// x2n^T E x1n = 0 for the normalised points xn = K^-1 (px, py, 1)^T; the
// fundamental matrix of the pixels is K2^-T E K1^-1. t has unit norm.
//
// Pairs are TC_PAIRS in pixels (column-major 6 x N doubles, column i =
// (x1, y1, w1, x2, y2, w2), x and y read as stored, w taken as 1). The
// intrinsics K = [fx s cx; 0 fy cy; 0 0 1] (or any nonzero multiple of
// it; the last row (0, 0, g), g != 0).
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/refine.h"
#include "robust/options.h"
#include "robust/run_status.h"

namespace kestrel {

// The whole answer of an essential-matrix run.
struct EssentialResult {
  // ok / cancelled / out_of_memory (robust/run_status.h). A refused K
  // (k_status below) and fewer than 5 pairs are ok runs that drew nothing:
  // every output below stays zero, R = I (the front ends' status 1 for too few
  // pairs, model_status of robust/estimators.h with a sample of 5).
  RunStatus status = RunStatus::ok;
  // Kinv's verdict on the intrinsics (geometry/Etools.h KStatus: K_ok,
  // K_not_finite, K_not_affine, K_singular), and which matrix it is about
  // (0 when both are good, 1 for K1, 2 for K2). A refused K draws nothing;
  // the front ends turn it into their message.
  int k_status = 0;
  int bad_k = 0;
  // E, row-major (x2n^T E x1n = 0), unit Frobenius norm; all zero when no
  // model was found.
  double model[9] = {};
  // N bytes: 1 for the pairs whose squared Sampson error under E (pixels^2
  // of the first camera) is <= options.threshold.
  std::vector<std::uint8_t> inliers;
  // N + 3 int32, the fast mode's layout (FastStat, robust/fast_ransac.h):
  // [0] samples drawn, [1] local optimisations, [2] samples without a
  // model, [3] models the sequential test rejected, [4] tests designed.
  std::vector<std::int32_t> stats;
  // The recovered pose, camera 2 = [R | t]: R row-major (a rotation), t of
  // unit norm; R = I and t = 0 when no model was found or no inlier lies in
  // front of both cameras under any of E's four poses.
  double R[9] = {};
  double t[3] = {};
  // N bytes: 1 for the inliers that lie in front of both cameras under
  // (R, t) (triangulated depths positive and finite), and their count.
  std::vector<std::uint8_t> in_front;
  int in_front_count = 0;
  // Whether the final refinement ran (options.refine not off, a pose
  // found), and its outcome (robust/essential.cpp, refine_pose): steps its
  // accepted steps, inliers the pairs of its last fit (those within twice
  // the threshold's distance, 4 t, of the first fit), loss.scale the
  // Cauchy loss's c2 of that fit (pixels^2: the noise's variance the first
  // fit's inliers show; 0 when they show none, and the last fit is the
  // first), support the inliers of the answer, cost0 / cost the last fit's
  // cost (the sum of c2 log(1 + e / c2) over its pairs, e the squared
  // Sampson errors) under the run's model and under the answer; cost <=
  // cost0: a refinement that gains nothing leaves the run's answer (status
  // unchanged).
  bool refined = false;
  RefineInfo refine_info;
  int inlier_count() const;
};

// estimate_essential: E from the N pixel pairs `pairs` and the intrinsics
// K1, K2 (nine doubles each, row-major; K2 null: the same camera as K1).
// options.threshold is the squared Sampson distance of E in the first
// camera's pixels (pixels^2), as for H and F (the front ends' one-image
// distance d: d^2 / 2); confidence, max_samples, inlier_limit, lo (on or
// off), seed and threads as for the fast mode; options.refine: off skips the
// final refinement, by_mode and on run it. Same bits at every thread
// count. Cancelled at the fast mode's check points and in the refinement:
// status cancelled, outputs incomplete.
EssentialResult estimate_essential(const double* pairs, int N, const double* K1, const double* K2,
                                   const EstimateOptions& options);

// recover_pose: the pose of a given E (nine doubles, row-major) on the
// pairs marked in mask_in (N bytes, 1 = used; null: all) by the cheirality
// test, as cv.recoverPose: of E's four poses the one with the most marked
// pairs in front of both cameras. Writes R (9, row-major), t (3, unit norm)
// and mask_out (N bytes, may be null: 1 for the marked pairs in front) and
// returns their number; 0 with R = I, t = 0 when E has rank below two or no
// pair is in front. A refused K1 or K2 (K2 null: K1) returns -1 and writes
// nothing; -2 when its work buffer cannot be allocated.
int recover_pose(const double* E, const double* pairs, int N, const double* K1, const double* K2,
                 const std::uint8_t* mask_in, double* R, double* t, std::uint8_t* mask_out);

}  // namespace kestrel
