// The model interface: what a geometric model gives the estimators, listed
// once. The fast mode's run (robust/fast_ransac.cpp, FastRun<Model>) is
// written against it and knows no model by name; a model is one type that
// implements the list below, registered by one explicit instantiation of
// fast_ransac<Model> (robust/fast_ransac.cpp). The models: HomographyModel
// and FundamentalModel (robust/hf_models.h), EssentialModel
// (robust/essential_model.h).
//
// A model type M provides:
//
//   Params            what a run of the model takes besides the pairs and
//                     the options (NoParams when nothing; F: the local
//                     optimisation's FMethod; a calibrated model: its
//                     intrinsics); M is constructed from it, one M per run.
//   kSample           pairs of a minimal sample; a run of fewer pairs draws
//                     nothing and leaves its outputs zero.
//   kMaxModels        most models one sample gives (the size of the array
//                     hypotheses fills).
//   kDesign           doubles per pair of the model's precomputed rows
//                     (FastSet::design), written by prepare.
//   kWeights          the error pass also writes the Sampson weights
//                     (weighted_errors) that the reweighted local
//                     optimisation's fits take.
//   work_doubles(n)   the scratch doubles of fit for n pairs.
//   prepare(pairs, design, pool, N)
//                     once per run, after the pairs are copied in their
//                     order of verification: the design rows of all N pairs
//                     (pool holds 0 .. N-1) and whatever frame the model's
//                     tests need (H: the set's normalising similarities).
//   kSplitPrepare     (optional) prepare comes in two parts that a run of
//                     many pairs splits over its threads:
//     frame(pairs, N, threads)
//                     the frame of the tests from the copied pairs, on up
//                     to `threads` threads (run_tasks), the same doubles at
//                     every count (H: normu's sums over fixed pieces);
//     design_rows(pairs, design, N, i0, i1)
//                     the design rows of places [i0, i1), the same doubles
//                     as prepare writes (any thread, disjoint ranges).
//   hypotheses(set, s, models) -> count
//                     the models (0 .. kMaxModels, nine doubles each) of the
//                     sample s (kSample places in the order of verification,
//                     draw d at s[kSample - 1 - d]), after the model's
//                     degeneracy and orientation tests: a sample that fails
//                     one gives no model, counted as such (kFastNoModel).
//   errors(set, m, err, i0, i1)
//                     the error pass: the squared errors (pixels^2, the
//                     threshold's unit) of pairs [i0, i1) under model m into
//                     err[i0 ..]. Called from any thread of the run (const,
//                     plain memory only); a NaN error is never an inlier.
//   weighted_errors(set, m, err, w, i0, i1)
//                     the same errors and the pairs' Sampson weights (1 /
//                     the residual's gradient norm), when kWeights.
//   fit(set, idx, w, n, start, m, work)
//                     the least-squares model of the n pairs idx (weights w,
//                     or null for equal weights), from the current model
//                     `start` where the fit iterates from one (may be null:
//                     then from the pairs alone) into m.
//   acceptable(m)     whether a fit of the local optimisation may replace
//                     the current model (H: its conditioning test).
//   kLo, kLoMin, kLoFloor
//                     the local optimisation's scheme (FastLo), the fewest
//                     inliers of a sampled model (refits: of each fit's
//                     set) for it to run, and the fewest pairs the inlier
//                     limit's random subsets keep (reweighted: the fewest
//                     of each fit).
//   inner_ransac()    the reweighted scheme starts with the inner RANSAC of
//                     subsets of the inliers.
//   kRivals           the run keeps a rival of another basin and searches
//                     for one at the end (H: two planes, robust/fast_ransac.h).
//   kTimeModel        the time of one sample's hypotheses in pair
//                     verifications (the sequential test's t_M).
//   kSplitFrom        pairs from which passes over all pairs are split over
//                     the run's threads.
//   Refine            the model's refinement (geometry/refine_models.h's
//                     concept, listed below; refine_model, robust/estimate.h),
//                     or void where the model's entry refines in its own
//                     way (E: refineE on the pose, robust/essential.h).
//
// The rules every model shares, stated here rather than in each model:
//   mask              pair i is an inlier of the answer when its error under
//                     the answer is <= the threshold (a NaN error never is);
//                     STATS as FastStat (robust/fast_ransac.h).
//   score             the plug-ins' truncated score of the errors
//                     (fast_score), the best score wins.
//   orientation       the answer is the model's nine doubles as its
//                     hypotheses and fits write them (H: column-major, u1 ~
//                     H u2; F: read row-major, u2^T F u1 = 0; E: row-major,
//                     x2n^T E x1n = 0); the front ends' orientation of H and
//                     F is oriented_model's (estimate.h).
//
// The refinement's concept (geometry/refine_models.h, HModel and FModel):
//   P                 the parameters of a step (the tangent space's dimension)
//   chi               the law of its squared Sampson error (Chi: the
//                     residual's degrees of freedom, quantiles, median)
//   State             the normalised model the iteration moves; f9() its
//                     nine entries as eval and squared read them
//   eval, squared     the squared Sampson error of one pair or four in
//                     lanes (eval: with the derivatives by the nine entries)
//   errors            the squared errors of a run of pairs into a buffer
//   normal            the weighted normal equations of the pairs, returning
//                     their cost under a Loss
//   basis             the 9 x P basis of the tangent space at a State
//   step              the State moved by a step of P doubles in that basis
//   from_pixels       a pixel model into a State under the pairs'
//                     normalisation; false for a degenerate model
//   to_pixels         back to the model's nine doubles in pixels
//   fit, sample_fit   the algebraic least-squares fit of an index set, and
//                     of a minimal sample (the re-consensus's hypotheses)
//   kSample           the pairs of a re-consensus hypothesis
//   kHypotheses       the hypotheses of one re-consensus
//   kMixedSamples     every other hypothesis drawn from the whole pool
//   kCostOverAll      the cost runs over all N pairs (true) or over the
//                     marked ones
//   kCleanPath        a pool the mixture finds clean takes the least-squares
//                     path without a search
//   kRefitWeight      the relative cost of a refit per pair (the threads'
//                     hand-out)
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

// The set a fast run verifies, as a model's routines see it: the N pairs
// in the order of verification (TC_PAIRS, 6 N doubles, pixels) and the
// model's design rows of them (kDesign doubles a pair, prepare's layout).
struct FastSet {
  const double* pairs;
  const double* design;
  int N;
};

// The fast mode's local optimisations (robust/fast_ransac.cpp):
//   refits      least-squares fits at the threshold, each to the inliers
//               of the current model, stopped when the inlier set repeats
//               (H);
//   reweighted  Sampson-reweighted fits at 4t, 2t, t, after the inner
//               RANSAC when the model asks for it (F).
enum class FastLo { refits, reweighted };

// The Params of a model that takes nothing besides the pairs.
struct NoParams {};

}  // namespace kestrel
