// The homography RANSAC driver and its local optimisation.
//
// A homography is 9 doubles h[0..8]; read column-major it is H with
// u1 ~ H u2 (it maps the second point of a pair onto the first). Errors are
// squared Sampson distances over both images (pixels^2).
#pragma once

#include <cstdint>

#include "robust/options.h"
#include "robust/run_status.h"
#include "robust/score.h"

namespace kestrel {

// The three error vectors the driver lends exp_iterH.
struct HErrVecs {
  double* best_sample;  // read: the errors of the sample model to refine
  double* scratch;      // errors of each fitted model
  double* current;      // by exchange with scratch: errors of each new best fit
};

// exp_iterH: iterated least squares from the best sample's inliers at t:
// one fit on all of them, then `iterations` refits on the inliers of the
// previous fit at thresholds falling from t_max towards t (at most
// max(INL_LIMIT, 4) of them, drawn at random), every fit scored at t.
// Returns the best record (the sample's own when no fit beat it; (0, 0.0)
// when the sample has 3 inliers or fewer). When a fit beat the sample,
// `model` holds it and ev->current its errors. A is the driver's 2N x 9
// design matrix; `work` its 18N-double least-squares scratch; `inl` (N int32)
// is overwritten. Returns kCancelled when the run is cancelled before one of
// its iterations.
ScoreRec exp_iterH(const double* u, int N, std::int32_t* inl, int iterations, double* model,
                   const double* A, double t, double t_max, HErrVecs* ev, double* work,
                   int inl_limit);

// exp_ransacH: robust homography of the N correspondences in u.
//   s     the settings: threshold (pixels^2), confidence, sample limit,
//         inlier limit, and lo: LocalOpt::on runs exp_iterH, off none,
//         count_only none but counts every firing of the trigger rule.
//   out   model: 9 doubles, written whenever the best model changes; left
//         as it is (zero) when no model ever becomes the best. inliers: N
//         bytes, 1 for an inlier of the final model. stats: N + 3 int32,
//         [0] samples drawn, [1] local optimisations, [2] samples rejected
//         by the orientation test.
// N < 4 draws nothing and leaves every output as it is. Cancelled at a
// check point (robust/cancel.h), it returns RunStatus::cancelled with the
// inliers and stats unwritten (the model as far as the run got).
RunStatus exp_ransacH(const double* u, int N, const RansacSettings& s, const EstimateOutputs& out);

}  // namespace kestrel
