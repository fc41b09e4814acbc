// Nonlinear refinement of a final model, at the noise scale the data has.
//
// The plug-ins end with an algebraic least-squares fit over the pairs under
// the threshold t. The threshold is an upper bound typed by the user, often
// several times the actual noise, so that mask holds, beside the true
// inliers, near-outliers anywhere up to t. A least-squares cost over the
// mask (or one truncated at a multiple of t) gives each of them the full
// weight of an inlier. These routines take such a model and refine it in
// three stages:
//
//  1. Scale and re-consensus (IRLS). From the current model, the squared
//     Sampson errors e_i of ALL N pairs; the noise variance s^2 from those
//     with e_i <= t by a trimmed mean with its consistency factor:
//       s^2 = mean(e_i : e_i <= b) / m_d(b / s^2) * (n d) / (n d - P),
//     b = min(q_d s^2, t), solved by fixed-point iteration; m_d(c) is the
//     mean of a chi-square of d degrees of freedom below c (d = 2 for the
//     Sampson error of a homography, 1 for that of F; q_d its 99% point),
//     the last factor undoes the shrinking of fitted residuals (P model
//     parameters fitted to n pairs of d residuals each). Then a few
//     Levenberg-Marquardt steps of the robust cost below over all N pairs at
//     cutoff a = min(k_d s^2, t), and again, until the scale settles (at
//     most kRefineRounds rounds). Pairs the input mask left out come in when
//     the moving model fits them; marked pairs it does not fit drop out.
//  2. Polish: Levenberg-Marquardt of the same cost over the MARKED pairs at
//     the settled cutoff a, to its minimum.
//  3. Acceptance: the cost of the input and of the result over the marked
//     pairs, both from the plug-ins' own pixel error passes (HDs / FDs,
//     refcostH / refcostF at cutoff a). The result is returned only when it
//     costs less, by more than a relative 1e-10; otherwise the input comes
//     back bit for bit (status unchanged).
//
// The cost (pixels^2): Tukey's biweight on the Sampson distance,
//   cost = sum over the marked pairs of rho_a(e_i),
//   rho_a(e) = a/3 (1 - (1 - e/a)^3) for e < a, a/3 beyond (and for NaN),
// e_i the squared Sampson distance in pixels^2 of pair i. rho_a(e) = e for
// small e (a pair at the centre of the noise counts as in least squares);
// its weight (1 - e/a)^2 falls smoothly to 0 at the cutoff a, so a pair at
// a quarter of the cutoff already counts only 56%, one at the cutoff not at
// all. k_d puts a near 95% Gaussian efficiency (k_1 = 4.685^2, the
// textbook biweight; k_2 = 5.12^2 for the two-dimensional residual of H).
// INFO(3) / INFO(4) of kestrelRefine are this cost of the input and of the
// result, at the cutoff the refinement settled on (RefineInfo::cutoff).
//   H: the Sampson error of the homography, both images at once: the error
//      the threshold and the inlier test are stated in, the first-order
//      reprojection error with noise in both images.
//   F: the Sampson error, F kept of rank two through its factors
//      F = U diag(cos a, sin a, 0) V^T (U, V rotations updated by
//      exp([w]x); seven parameters).
//
// Points are normalised (centroid at 0, mean distance sqrt(2), per image,
// from the marked pairs) for the iteration; the errors stay those of the
// pixel coordinates. The iteration reads x and y only and takes w as 1
// (every front end writes w = 1); HDs reads w2 and FDs w1 and w2 in their
// residuals, so for pairs with w != 1 the iteration minimises a cost other
// than the reported one, and the acceptance (stage 3, on the reported cost)
// then keeps whichever is cheaper. Trial steps are bounded (at most
// kRefineMaxSteps over all stages). Nothing is random: the result depends
// on the inputs only, never on a generator or the thread count.
//
// Cancellation: before every trial step and every error pass the
// refinement consults cancel_requested() (numeric/cancel.h); when it
// answers true the refinement stops there, leaves the model untouched and
// returns status `cancelled`.
//
// Models: H as h[0..8] read column-major with u1 ~ H u2 (Htools.h), F as
// f[0..8] read row-major with u2^T F u1 = 0 (Ftools.h); both are the nine
// doubles of the plug-ins' 3 x 3 outputs as they stand. A refined model
// comes back with unit Frobenius norm and the sign that keeps it nearest to
// the input; an unrefined one comes back bit for bit as it went in, and
// never holds a NaN. Correspondences are TC_PAIRS, column-major 6 x N
// doubles.
#pragma once

#include <cstdint>

namespace kestrel {

enum class RefineStatus : int {
  refined = 0,      // the cost fell: the model was replaced
  unchanged = 1,    // it ran, but gained nothing (already a minimum)
  few_inliers = 2,  // fewer than 5 (H) or 8 (F) marked pairs
  degenerate = 3,   // coincident or collinear marked points in an image, a
                    // singular normal matrix at the start, a singular H or
                    // an F of rank below two
  not_finite = 4,   // a marked coordinate, an entry of the model or the
                    // threshold not finite, or a threshold <= 0
  no_memory = 5,    // a work buffer could not be allocated
  cancelled = 6,    // cancel_requested() answered true: stopped, model untouched
};

// Upper bound on the trial steps of one refinement, all stages together.
constexpr int kRefineMaxSteps = 50;
// Upper bound on the scale-and-re-consensus rounds (stage 1).
constexpr int kRefineRounds = 5;

// The parameters of the cost: the noise sigma s (pixels) and the odds c
// (outlier over inlier density at error 0, >= 1e-6).
struct RefineLoss {
  double scale = 0;
  double odds = 0;
};

struct RefineInfo {
  RefineStatus status = RefineStatus::unchanged;
  int steps = 0;      // trial steps evaluated (accepted or not), all stages
  int inliers = 0;    // marked pairs the cost runs over
  int support = 0;    // pairs of all N with e <= t under the last model of stage 1
  RefineLoss loss;    // the cost's parameters it settled on (all 0 when it did not run)
  double cost0 = 0;   // the cost of the input model under `loss` (0 when it did not run)
  double cost = 0;    // the cost of the returned model under `loss`
};

// The cost's parameters when no scale is estimated: the threshold t
// (pixels^2) as the 99% point of the noise, the least odds.
RefineLoss refine_threshold_loss(double t, bool homography);

// A short text for a status ("refined", "too few inliers", ...).
const char* refine_status_text(RefineStatus s);

// refineH / refineF: refine the model in place over the pairs i < N with
// inl[i] != 0, at threshold t (pixels^2). On any status but `refined` the
// model is left untouched; nothing is ever made NaN. Allocate a few
// N-sized buffers for the call.
RefineInfo refineH(const double* u, int N, const std::uint8_t* inl, double t, double* h);
RefineInfo refineF(const double* u, int N, const std::uint8_t* inl, double t, double* f);

// refcostH / refcostF: the cost above under `loss` for a model, from HDs /
// FDs (the plug-ins' own error passes) over the marked pairs; a marked pair
// whose error is not a number counts as one far out (the loss's limit).
// -1 when a work buffer could not be allocated.
double refcostH(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* h);
double refcostF(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* f);

// refmaskH / refmaskF: inl[i] = 1 when the error of pair i under the model is
// <= t (HDs / FDs, the plug-ins' test: a NaN error is never an inlier), else
// 0, for i < N. Returns the number of inliers, -1 when a work buffer could
// not be allocated (inl then untouched).
int refmaskH(const double* u, int N, const double* h, double t, std::uint8_t* inl);
int refmaskF(const double* u, int N, const double* f, double t, std::uint8_t* inl);

}  // namespace kestrel
