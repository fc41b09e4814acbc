// Nonlinear refinement of a final model over its inliers.
//
// The plug-ins end with an algebraic least-squares fit; these routines take
// such a model (or any other) and minimise a geometric cost over the
// correspondences that its inlier mask marks, by Levenberg-Marquardt with
// analytic Jacobians:
//
//   cost = sum over the marked pairs of  min(e_i, 2.25 t)
//
// e_i the squared Sampson distance in pixels^2 of pair i, the error HDs /
// FDs give, t the inlier threshold (THRESHOLD, pixels^2). The truncation is
// where the plug-ins' score term 1 - e / (2.25 t) reaches 0, so the
// refinement maximises over the inliers the score the RANSAC maximised: a
// true inlier counts as in least squares (full statistical efficiency,
// which a Cauchy loss at t gives up: it weights a pair at e = t by one half
// and measurably lowers the accuracy), while a marked pair that the moving
// model leaves beyond 2.25 t stops pulling at all.
//   H: the Sampson error of the homography, both images at once. It is the
//      error the threshold and the inlier test are stated in, and the
//      first-order approximation of the reprojection error with noise in
//      both images (the symmetric transfer error would count the noise of
//      each image twice, once mapped through H).
//   F: the Sampson error, F kept of rank two through its factors
//      F = U diag(cos a, sin a, 0) V^T (U, V rotations updated by
//      exp([w]x); seven parameters).
//
// Points are normalised (centroid at 0, mean distance sqrt(2), per image)
// for the iteration; the cost stays that of the pixel coordinates. Only x
// and y are read; w is taken as 1, as the error routines do. Iterations are
// bounded (at most kRefineMaxSteps trial steps); a step is taken only when
// it lowers the cost, so the result never costs more than the input.
//
// Models: H as h[0..8] read column-major with u1 ~ H u2 (Htools.h), F as
// f[0..8] read row-major with u2^T F u1 = 0 (Ftools.h); both are the nine
// doubles of the plug-ins' 3 x 3 outputs as they stand. A refined model
// comes back with unit Frobenius norm and the sign that keeps it nearest to
// the input; an unrefined one comes back bit for bit as it went in.
// Correspondences are TC_PAIRS, column-major 6 x N doubles.
#pragma once

#include <cstdint>

namespace kestrel {

enum class RefineStatus : int {
  refined = 0,      // the cost fell: the model was replaced
  unchanged = 1,    // it ran, but no step lowered the cost (already a minimum)
  few_inliers = 2,  // fewer than 5 (H) or 8 (F) marked pairs
  degenerate = 3,   // coincident or collinear marked points in an image, a
                    // singular normal matrix at the start, a singular H or
                    // an F of rank below two
  not_finite = 4,   // a marked coordinate, an entry of the model or the
                    // threshold not finite, or a threshold <= 0
  no_memory = 5,    // a work buffer could not be allocated
};

// Upper bound on the trial steps of one refinement.
constexpr int kRefineMaxSteps = 50;

struct RefineInfo {
  RefineStatus status = RefineStatus::unchanged;
  int steps = 0;      // trial steps evaluated (accepted or not)
  int inliers = 0;    // marked pairs the cost runs over
  double cost0 = 0;   // the cost of the input model (0 when it did not run)
  double cost = 0;    // the cost of the returned model
};

// A short text for a status ("refined", "few inliers", ...).
const char* refine_status_text(RefineStatus s);

// refineH / refineF: refine the model in place over the pairs i < N with
// inl[i] != 0, at threshold t. On any status but `refined` the model is left
// untouched; nothing is ever made NaN. Allocate a few N-sized index and
// point buffers for the call.
RefineInfo refineH(const double* u, int N, const std::uint8_t* inl, double t, double* h);
RefineInfo refineF(const double* u, int N, const std::uint8_t* inl, double t, double* f);

// refcostH / refcostF: the cost above for a model, from HDs / FDs (the
// plug-ins' own error passes); a marked pair whose error is not a number
// counts 2.25 t, as it scores 0. -1 when a work buffer could not be
// allocated.
double refcostH(const double* u, int N, const std::uint8_t* inl, double t, const double* h);
double refcostF(const double* u, int N, const std::uint8_t* inl, double t, const double* f);

// refmaskH / refmaskF: inl[i] = 1 when the error of pair i under the model is
// <= t (HDs / FDs, the plug-ins' test: a NaN error is never an inlier), else
// 0, for i < N. Returns the number of inliers, -1 when a work buffer could
// not be allocated (inl then untouched).
int refmaskH(const double* u, int N, const double* h, double t, std::uint8_t* inl);
int refmaskF(const double* u, int N, const double* f, double t, std::uint8_t* inl);

}  // namespace kestrel
