// The fast mode: a second RANSAC, for callers who want speed rather than
// the plug-ins' sequence of samples, written once against the model
// interface (robust/model.h). For the homography and the fundamental matrix
// it shares the plug-ins' minimal solvers, orientation tests, error
// functions and the problems of their least-squares fits (solved by its own
// small solvers, geometry/fast_fits.h), and differs in what it does with
// them:
//
//   - the pairs are verified in one order per run, a permutation drawn once
//     by a generator of its own (seeded from the run's generator, which it
//     does not advance), so that a file sorted by position or by match
//     quality does not bias the test; the samples are the plug-ins' draws
//     from the run's generator, the same for a seed in both modes;
//   - a homography sample's tests (orientation, rank, conditioning) judge
//     its model of the pairs normalised by the set's similarities, so that
//     they decide alike under a translation or scaling of the coordinates;
//   - each model is verified by Wald's sequential test (robust/sprt.h):
//     most bad models are rejected after a few dozen pairs;
//   - a model that passes is scored with the plug-ins' truncated score over
//     all pairs, and the best score wins;
//   - the local optimisation runs only for a new best sampled model (the
//     best of the minimal-sample models so far) with enough inliers for a
//     fit, and its result competes with the best model of all;
//   - homography: a model of another basin than the best (an inlier set
//     that shares less than 90% with the best's) scoring at least 0.7 of
//     it is kept as the rival; where fewer than 85% of the best's inliers
//     lie within t/2, up to twenty subsets of five of its inliers are
//     optimised too, and at the end the rival wins by a higher truncated score at
//     t/2 (a compromise between two planes has more pairs within t than
//     either, fewer close to it);
//   - the run stops by the stopping rule that counts the good models the
//     test rejected, or at MAX_SAMPLES.
// The final refinement (refine_model) is the caller's (robust/estimate.cpp).
//
// Everything that decides runs on the calling thread in one order. The
// samples come in rounds (robust/fast_rounds.h): each is verified by the
// test of its round's start, so that a long run's samples can be verified
// on the run's threads and applied in order; the error passes of the local
// optimisations over many pairs are split over the threads (split_pairs),
// their sums kept in index order. So the answer for a seed is the same at
// every thread count.
#pragma once

#include <cstdint>

#include "robust/model.h"
#include "robust/options.h"
#include "robust/run_status.h"
#include "robust/score.h"

namespace kestrel {

// What the fast runs write into STATS (N + 3 int32, zero on entry).
enum FastStat : int {
  kFastSamples = 0,       // samples drawn
  kFastLocalOpts = 1,     // local optimisations run
  kFastNoModel = 2,       // samples that gave no model to verify (orientation,
                          // rank, conditioning, no real root)
  kFastSprtRejected = 3,  // models the sequential test rejected
  kFastTests = 4,         // tests designed (the first one included)
};

// fast_score: the plug-ins' truncated score of n errors at threshold t (the
// sum of 1 - e / (2.25 t) over the errors e < 2.25 t) and the count of
// e <= t, computed as (errors below the cut) - (their sum) / (2.25 t) in four
// interleaved partial sums (error i into sum i mod 4, the four then added
// in a fixed order), which vectorise: exp_score's value up to rounding, at a
// fraction of its cost (one division per model, not one per pair). Any NaN
// error makes the score NaN (never a new best), as in exp_score; t == 0
// scores 0. The fast runs score every model that passes the test with it.
ScoreRec fast_score(const double* err, int n, double t);

// fast_ransacH / fast_ransacF: the fast mode's runs over the N pairs of u
// (TC_PAIRS) with the options' threshold, lo (on or off; count_only counts
// as off), confidence, inlier_limit and max_samples; the generator as the
// caller left it. Writes out.model (the plug-ins' convention), out.inliers
// and out.stats (FastStat) when it returns ok; N < 4 (H) or N < 7 (F) draws
// nothing and leaves the outputs zero. RunStatus::cancelled at a check point
// (before every sample, every iteration and every inner sample of a local
// optimisation); RunStatus::out_of_memory when its work block cannot be had
// (a block the thread kept from its last run is reused: fast_ransac.cpp).
RunStatus fast_ransacH(const double* u, int N, const EstimateOptions& options, const EstimateOutputs& out);
// fast_ransac<Model>: the run of any model of robust/model.h (N <
// Model::kSample draws nothing); instantiated in fast_ransac.cpp for each
// model, fast_ransacH and fast_ransacF being those of HomographyModel and
// FundamentalModel.
template <class Model>
RunStatus fast_ransac(const double* u, int N, const EstimateOptions& options, const typename Model::Params& params,
                      const EstimateOutputs& out);
RunStatus fast_ransacF(const double* u, int N, const EstimateOptions& options, FMethod variant,
                       const EstimateOutputs& out);

// For tests: while a FastSplitScope lives, the fast runs started on the
// calling thread split their error passes over the run's threads from far
// fewer pairs than by default (passes over all pairs from 32768 pairs for H
// and 262144 for F; the verification's rest after a model has survived 4096
// pairs; pieces of at least 8192 pairs), so that a test reaches the split
// passes with a few thousand pairs: the passes over all pairs from `from`
// pairs on, the rest after `survived` pairs (rounded down to a multiple of
// 64, at least 64), in pieces of at least `piece` pairs (at least 4); and
// every split pass first fills the errors it is to write with NaN, so that a
// pair it misses shows in the answer rather than keeping the error of an
// earlier model. The answers are those of the unsplit run, bit for bit.
// Scopes nest: the innermost one rules, and the one it found is restored on
// the way out.
class FastSplitScope {
 public:
  FastSplitScope(int from, int survived, int piece);
  ~FastSplitScope();
  FastSplitScope(const FastSplitScope&) = delete;
  FastSplitScope& operator=(const FastSplitScope&) = delete;

  int from() const { return from_; }
  int survived() const { return survived_; }
  int piece() const { return piece_; }

 private:
  int from_, survived_, piece_;
  const FastSplitScope* prev_;
};

}  // namespace kestrel
