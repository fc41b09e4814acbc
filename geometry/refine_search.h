// The refinement's re-consensus by sampling (internal to geometry/refine*).
//
// Where the input model is a compromise between the inliers and a cluster
// of near-outliers, no local descent leaves its basin: resample draws
// hypotheses from the pool near the input (a generator of its own, fixed
// seed), refits them by least squares and scores every refit and the input
// by the likelihood of the pool's errors under a mixture fitted to each
// (mixture_nll). It also tells a clean pool (the clean path's test). The
// refits may run on the runner's threads (RefineThreads), each into its
// own result, read in order: the same answer with any runner.
#pragma once

#include <cstdint>

#include "geometry/refine_models.h"

namespace kestrel {
namespace refine_detail {

// The clean path (HModel::kCleanPath): the pool's mixture puts at most this
// share of it outside the inliers. On the synthetic warps of real
// photographs the input's share is 0.03-0.12 at 1.5 and 3 px, on graffiti
// (a second cluster 2 px off the inliers' model) 0.20-0.27.
constexpr double kCleanShare = 0.15;
// The clean test reads at most this many of the pool's errors.
constexpr int kCleanTestPairs = 256;

// A homography's clean test on the errors err of all N pairs under a model
// (HDs' squared Sampson errors), as resample applies it: the pool (the
// pairs within kPool t, a fixed stride of at most kPoolMax) is clean when
// every pool pair is within t / 4, or when the mixture fitted to its errors
// (first to a fixed stride of at most kCleanTestPairs of them, then to all)
// puts at most `share` of it outside the inliers (the refinement's own
// test: kCleanShare). A pool of fewer than three samples' worth of pairs is
// clean too (nothing to search). Allocates nothing.
bool clean_homography_pool(const double* err, int N, double t, double share);

// A view of the pairs in pixels (no normalisation): for scoring pixel models.
Pairs pixel_pairs(const double* u, const std::int32_t* idx, int n);

// The likelihood cost over the pool `pix` (n pairs) of a pixel model, its
// errors into err (n doubles) first: mixture_nll of them up to kPool t.
template <class Model>
double pool_nll(const Pairs& pix, int n, const double* model, double t, double* err);

// Re-consensus by sampling: the pool is the pairs within kPool t of the
// input model (by input_err, the errors of all N pairs under it that the
// acceptance also reads) (a fixed stride of at most kPoolMax of them); hypotheses are
// fits to kSample pairs of the pool's core (its pairs within t / 4 of the
// input) drawn by a generator of this routine's
// own with a fixed seed (never the plug-ins' generator, so the plug-ins'
// sequences stay as they are and the result depends on the inputs alone).
// Every hypothesis and the input are scored by mixture_nll over the pool;
// returns true with the best hypothesis in `best` (pixels) when one beats
// the input. It finds a better basin where the plug-in's model is a
// compromise between the inliers and a cluster of near-outliers.
// *clean: the pool is clean (Model::kCleanPath, at most kCleanShare of it
// outside the inliers by the input's mixture, or every pool pair within
// t / 4 of the input): nothing searched. *no_memory, *cancelled: stopped.
template <class Model>
bool resample(const double* u, int N, double t, const double* input, const double* input_err, double* best,
              WorkBuf<std::int32_t>& pool, int* pool_n, std::int32_t* near, const RefineThreads* threads,
              bool* no_memory, bool* cancelled, bool* clean);

}  // namespace refine_detail
}  // namespace kestrel
