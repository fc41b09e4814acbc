// The options of a run, typed: what every front end fills in and what the
// drivers read, one field one meaning. The typed entry (robust/estimate.h)
// takes an EstimateOptions; a driver (exp_ransacH, exp_ransacF) reads the
// part of it that is its own, the RansacSettings.
#pragma once

#include <cstdint>

namespace kestrel {

// What the RANSAC does with a promising sample.
enum class LocalOpt {
  off,         // nothing; STATS[1] is 0
  count_only,  // nothing, but every firing of the trigger rule is counted in
               // STATS[1] (homography only: a negative LO of kestrelH)
  on,          // the model's local optimisation (H: iterated least squares;
               // F: the FMethod's)
};

// The local optimisation of a fundamental-matrix run.
enum class FMethod {
  inner_ransac,  // kestrelF: an inner RANSAC over the best sample's inliers
  iterated_ls,   // kestrelFiter: iterated reweighted least squares
};

// The estimator: the plug-ins' own sequence of samples, or the opt-in fast mode
// (an estimator of its own, with answers of its own, just as reproducible).
enum class Mode { exact, fast };

// The refinement after the RANSAC (geometry/refine.h).
enum class RefineChoice {
  by_mode,  // on in the fast mode, off in the exact one
  off,
  on,
};

// No limit on the inliers of a least-squares fit.
constexpr int kNoInlierLimit = 1000000000;
// The sample limit of the plug-ins when none is given.
constexpr int kDefaultMaxSamples = 100000;

// What a RANSAC driver reads: the scoring, the local optimisation and the
// stopping rule of its sample loop.
struct RansacSettings {
  // Inlier threshold: a pair is an inlier when its squared Sampson distance
  // is <= threshold (pixels^2): a Sampson distance s is threshold = s^2, the
  // front ends' one-image distance d (OpenCV's ransacReprojThreshold,
  // max_distance=) is threshold = d^2 / 2.
  double threshold = 0;
  LocalOpt lo = LocalOpt::on;
  // The probability that the run has drawn at least one all-inlier sample
  // when it stops by the stopping rule; <= 1. (Values <= 0 stop after the
  // first sample that finds a model.)
  double confidence = 0.95;
  // Upper bound on the pairs of one least-squares fit of the local
  // optimisation (a random subset of the inliers beyond it), >= 1.
  int inlier_limit = kNoInlierLimit;
  // Upper bound on the samples drawn; <= 0 draws none.
  int max_samples = kDefaultMaxSamples;
};

// A whole run: the driver's settings, and what the typed entry does around
// the driver (the seed, the threads, the estimator, the refinement).
struct EstimateOptions : RansacSettings {
  // Seed of the generator (robust/randgen.h) before the run; without one
  // the run continues the calling thread's sequence. A seed of 0 gives the
  // run of seed 1 (the generator's own rule).
  bool seeded = false;
  unsigned seed = 0;
  // Threads of the run (1 .. kMaxThreads); 0: run_threads()'s own rule
  // (robust/threads.h). The answers never depend on it.
  int threads = 0;
  Mode mode = Mode::exact;
  RefineChoice refine = RefineChoice::off;
};

// Where a run writes its outputs: buffers the caller owns, all zero on entry
// (the MEX gateway points them into the host's output arrays).
struct EstimateOutputs {
  double* model;         // 9 doubles
  std::uint8_t* inliers;  // N bytes: 1 for an inlier of the final model
  std::int32_t* stats;    // N + 3 int32: see EstimateResult::stats
  // When not null (the fast mode only; N doubles): the final model's
  // squared Sampson error of every pair, as the inlier test read it
  // (untouched when the run found no model).
  double* errors = nullptr;
};

}  // namespace kestrel
