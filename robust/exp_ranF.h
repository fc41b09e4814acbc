// The fundamental-matrix RANSAC driver with its two local optimisations.
//
// Errors are squared Sampson distances (pixels^2), scored as robust/score.h
// states.
#pragma once

#include <cstdint>

#include "robust/options.h"
#include "robust/run_status.h"
#include "robust/score.h"

namespace kestrel {

// exp_FDs / exp_exFDs: the drivers' names for FDs / exFDs (Ftools.h).
void exp_FDs(const double* u, const double* F, double* err, int n);
void exp_exFDs(const double* u, const double* F, double* err, double* w, int n);

// Error table of the fundamental-matrix driver: slots 0..3 designate four
// distinct error vectors of N doubles; slot 4 designates the one that holds
// the best sample model's errors. Roles change by exchanging slots only.
using ErrTable = double* [5];

// exp_iterF: iterated (re)weighted least squares from the errors designated
// by slot 4. Fits the inliers of that start at t, then K weighted refits,
// each to the inliers of the previous fit at a threshold falling from t0 by
// (t0 - t)/K, every fit scored at t. Returns the best record seen (the
// start's own record when no fit beat it). Whenever a fit beats the start,
// `model` holds the best fit and slot 0 its errors; otherwise both are left
// as they were. Uses slot 1 as scratch; `inl` (N int32) is overwritten;
// `work` is the least-squares scratch of 18N doubles. Returns {-1, 0.0} when
// its weight vector cannot be allocated, kCancelled when the run is cancelled
// before one of its iterations.
ScoreRec exp_iterF(const double* u, int N, std::int32_t* inl, int K, double* model, double t,
                   double t0, ErrTable errs, double* work, int inl_limit);

// exp_inFrani: inner RANSAC over the n inliers listed in `inl` (permuted in
// place): ten (n_inner) fits to random subsets of min(n/2, 14), each refined
// by exp_iterF (4 iterations from 2t). Starts from the driver's best record
// `best`; returns it unchanged when nothing beats it and (0, 0.0) when
// n <= 15. When the result beats `best`, `model` holds it and slot 0 its
// errors. Returns {-1, 0.0} when a work buffer cannot be allocated,
// kCancelled when the run is cancelled before one of its inner samples.
ScoreRec exp_inFrani(const double* u, int N, std::int32_t* inl, int n, ScoreRec best,
                     ErrTable errs, double t, double* work, double* model, int n_inner,
                     int inl_limit);

// The fast mode's name for FMethod (robust/options.h).
using FLocalOpt = FMethod;

// exp_ransacF: robust fundamental matrix of the N correspondences in u.
//   s       the settings: threshold (pixels^2), confidence, sample limit,
//           inlier limit, and lo: LocalOpt::on runs the local optimisation
//           `method`, anything else none.
//   out     model: 9 doubles (row-major u2^T F u1 = 0), written whenever the
//           best model changes; left as it is (zero) when no model becomes
//           the best. inliers: N bytes, 1 for an inlier of the final model.
//           stats: N + 3 int32 zero on entry, [0] samples drawn, [1] local
//           optimisations run, [2 + m] samples whose best candidate had m
//           inliers.
// N < 7 draws nothing and leaves every output as it is. Cancelled at a
// check point (robust/cancel.h), it returns RunStatus::cancelled.
RunStatus exp_ransacF(const double* u, int N, const RansacSettings& s, FMethod method,
                      const EstimateOutputs& out);

// Test hook: when set, exp_ransacF reports every local optimisation just
// before the plug-in's own optimisation runs: the errors it starts from
// (slot 4), N, the best sample's score and threshold, and whether those
// errors had to be moved out of slot 0 to survive the refit.
using LoStartObserver = void (*)(const double* start_errs, int N, double best_sample_score,
                                 double threshold, bool parked, void* ctx);
void set_lo_start_observer(LoStartObserver obs, void* ctx);

}  // namespace kestrel
