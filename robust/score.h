// Scoring shared by both RANSAC drivers and their local optimisations.
//
// Errors are squared Sampson distances (pixels^2), one per correspondence in
// TC_PAIRS order; a correspondence is an inlier when its error is <= the
// threshold (a NaN never is). A model's score is the sum, in index order from
// 0.0, of exp_j over all errors; a model is better exactly when its score is
// strictly higher.
#pragma once

#include <cstdint>

namespace kestrel {

// Inlier count and score of one model at one threshold.
struct ScoreRec {
  int count;
  double score;
};

// What a local optimisation returns instead of a record when the run was
// cancelled at one of its check points (robust/cancel.h).
constexpr ScoreRec kCancelled{-2, 0.0};

// exp_j: truncated score term of error e at threshold t: 0 for t == 0 or
// e >= 2.25 t (cut computed as (t*9)*0.25), else 1 - e/(2.25 t). NaN in, NaN out.
double exp_j(double e, double t);

// exp_inlidxs: writes the increasing indices of the errors <= t into `inl`
// and returns their count with the score over all n errors.
ScoreRec exp_inlidxs(const double* err, int n, std::int32_t* inl, double t);

// exp_score: the count and score of exp_inlidxs without the index list.
ScoreRec exp_score(const double* err, int n, double t);

// exp_score_from: exp_score continued: the record of errors err[0..n-1]
// appended to `start`, the count and score of the errors before them (the
// score goes on as the same running sum, so a pass split into pieces gets
// the bits of one call over all of them).
ScoreRec exp_score_from(ScoreRec start, const double* err, int n, double t);

// exp_less: 1 when a model of score B is better than one of score A
// (A < B), else 0. Counts take no part; a NaN score is never better and
// nothing beats one.
int exp_less(double scoreA, double scoreB);
inline int exp_less(const ScoreRec& a, const ScoreRec& b) { return exp_less(a.score, b.score); }

}  // namespace kestrel
