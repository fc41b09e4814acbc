// Nonlinear refinement of a final model, at the noise scale the data has.
//
// The plug-ins end with an algebraic least-squares fit over the pairs under
// the threshold t. The threshold is an upper bound typed by the user, often
// several times the actual noise, so that mask holds, beside the true
// inliers, near-outliers anywhere up to t, and a least-squares cost over it
// (or one truncated at a multiple of t) gives each of them the weight of an
// inlier. Where the pairs near the model are clean, though, that fit is
// already what an efficient estimator gives, and a homography takes the
// clean path instead of the stages below:
//
//  C. Clean path (H). The pool of stage 0 is clean when the input's mixture
//     over it puts at most 15% of it outside the inliers (or every pool
//     pair lies within t/4), or when the search of stage 0 finds no basin
//     better than the input's. The cost is then least squares of the
//     Sampson error over the marked pairs (reported truncated at t:
//     RefineLoss::odds 0, scale sqrt(t)). One pass of its normal equations
//     at the input predicts the Gauss-Newton gain G; the input moves only
//     when G exceeds twice the P s^2 a model as good as the truth would
//     gain (s^2 the residual variance), by Levenberg-Marquardt of that
//     cost; else it comes back bit for bit (status unchanged). A basin the
//     search chose ends, after its polish, with least squares over its own
//     pairs within t.
//
// Otherwise (F always) these routines refine the model in four stages:
//
//  0. Re-consensus by sampling. Where the plug-in's model is a compromise
//     between the inliers and a cluster of near-outliers, no local descent
//     leaves its basin. The pairs within 4t of the input model form a pool
//     (at most 1024 of them, a fixed stride); hypotheses, fits to 4 (H) or
//     9 (F) pairs of its core, the pairs within t/4 of the input (16 for F;
//     32 for H, every other one drawn from the whole pool instead), drawn
//     by a generator of the
//     refinement's own with a fixed seed, each refitted by least squares
//     to its pool pairs under t and under t/4, are scored with the input by
//     the negative log-likelihood of the pool's errors under the mixture
//     below (each model with its own fitted noise scale, by a few EM steps
//     from the input's fit; a refit to a set of pairs already refitted is
//     not repeated; only refits whose core, their pool pairs within t/4,
//     holds at least 90% of the input's core are scored). No hypothesis is
//     drawn when every pool pair is already within t/4 of the input, nor
//     for a clean homography pool (stage C): no cluster there to leave.
//     When one beats the input, both paths run stages 1-2 on a short budget (kArbitrationSteps trial
//     steps each), the lower likelihood cost over the pool picks one, and
//     only that one is polished to its minimum; the other is kept for the
//     acceptance.
//  1. Scale and re-consensus (IRLS). From the current model, the squared
//     Sampson errors e_i of ALL N pairs; the support is those with e_i <= t.
//     The noise variance s^2 by expectation-maximisation of a mixture over
//     the lower part of the support, e <= T = min(t, 4.61 s^2) (a cluster
//     of near-outliers under t would otherwise pass for the inliers'
//     tail): inliers whose e / s^2 is chi-square of d degrees of
//     freedom (d = 2 for the Sampson error of a homography, 1 for F),
//     truncated at T, and outliers uniform in the d-dimensional residual,
//     whose density is measured where no inlier is (errors in (b, 4b],
//     b = max(T, 18.4 s^2 for H, 15.1 s^2 for F: one inlier in 10 000
//     beyond) and carried below T in proportion to e^(d/2). The
//     truncation at T is undone by the chi-square's truncated mean, the
//     shrinking of fitted residuals by the factor (n d) / (n d - P). Then a
//     few Levenberg-Marquardt steps of the cost below over the support (at
//     most 2048 of its pairs, a fixed stride), and
//     again, until the scale settles (at most kRefineRounds rounds).
//  2. Polish: Levenberg-Marquardt of the cost (below) at the settled loss,
//     to its minimum (a step gaining less than a relative 1e-6 ends it; the
//     scale rounds of stage 1 stop at 1e-4).
//  3. Acceptance: the cost of the input and of the result, both from the
//     plug-ins' own pixel error passes (HDs / FDs,
//     refcostH / refcostF under the settled loss). The result is returned
//     only when it costs less, by more than a relative 1e-10; otherwise the
//     input comes back bit for bit (status unchanged).
//
// The cost of stages 0-3 (pixels^2), with s the noise sigma and c the odds of the loss
// (the outlier over the inlier density at error 0, from the mixture; at
// least 1e-6), y = e / (2 s^2):
//   cost = sum over the pairs of the cost of rho(e_i),
//   rho(e) = (1 + c) (e - 2 s^2 ln((1 + c e^y) / (1 + c))),
// e_i the squared Sampson distance in pixels^2 of pair i. Its weight
// d rho / d e = (1 + c) / (1 + c e^y) is, up to the factor 1 + c, the
// posterior probability that a pair at error e is an inlier: 1 in the bulk
// of the noise (a pair there counts as in least squares, full efficiency),
// falling to 0 where the outliers' density overtakes the inliers'. rho
// saturates at 2 s^2 (1 + c) ln(1 + 1/c); a NaN error counts that much.
// INFO(3) / INFO(4) of kestrelRefine are this cost of the input and of the
// result under the loss the refinement settled on (RefineInfo::loss).
//   H: the Sampson error of the homography, both images at once: the error
//      the threshold and the inlier test are stated in, the first-order
//      reprojection error with noise in both images. The pairs of the
//      cost are ALL N pairs: the saturating loss gives a pair far from the
//      model a constant, so the cost compares two models on every pair
//      either of them explains. Over the marked pairs alone, a model that
//      is a compromise between the inliers and a cluster of near-outliers
//      would be judged on its own consensus, which holds the cluster and
//      lacks the inliers it misses, and a model of the inliers would lose
//      to it; and a mask cut near the noise (t of a few sigma) would keep
//      the polish to the pairs that agree with the input.
//   F: the Sampson error, F kept of rank two through its factors
//      F = U diag(cos a, sin a, 0) V^T (U, V rotations updated by
//      exp([w]x); seven parameters). The pairs of the cost are the MARKED
//      pairs: a distance to an epipolar line has one degree of freedom, and
//      over all pairs the outliers that lie near their lines by chance
//      weigh in (on synthetic scenes the refined F came out farther from
//      the truth than over the marked pairs).
//
// Points are normalised (centroid at 0, mean distance sqrt(2), per image,
// from the marked pairs) for the iteration; the errors stay those of the
// pixel coordinates. The iteration reads x and y only and takes w as 1
// (every front end writes w = 1); HDs reads w2 and FDs w1 and w2 in their
// residuals, so for pairs with w != 1 the iteration minimises a cost other
// than the reported one, and the acceptance (stage 3, on the reported cost)
// then keeps whichever is cheaper. Trial steps are bounded (at most
// kRefineMaxSteps over all stages). Stage 0's refits may run on several
// threads (RefineThreads below), each into its own result, read in order
// afterwards. Nothing depends on the thread count or
// on the plug-ins' generator, and the elementary functions are kestrel's
// own (numeric/detmath.h), not the C library's: the same inputs give the
// same bits on every target.
//
// Cancellation: before every trial step, every error pass and every eighth
// hypothesis the refinement consults cancel_requested() (numeric/cancel.h);
// at the first true it stops, leaves the model untouched and returns status
// `cancelled`.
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
// Upper bound on the scale-and-re-consensus rounds of stage 1.
constexpr int kRefineRounds = 3;

// The parameters of the cost: the noise sigma s (pixels) and the odds c
// (outlier over inlier density at error 0, >= 1e-6). odds 0: the clean
// path's cost, least squares truncated at scale^2 over the marked pairs.
struct RefineLoss {
  double scale = 0;
  double odds = 0;
};

struct RefineInfo {
  RefineStatus status = RefineStatus::unchanged;
  int steps = 0;      // trial steps evaluated (accepted or not), all stages
  int inliers = 0;    // marked pairs (the start's consensus; F's cost runs over them)
  int support = 0;    // pairs of all N with e <= t under the last model of stage 1
  RefineLoss loss;    // the cost's parameters it settled on (all 0 when it did not run)
  double cost0 = 0;   // the cost of the input model under `loss` (0 when it did not run)
  double cost = 0;    // the cost of the returned model under `loss`
};

// How the refinement may spread independent pieces of its work over
// threads (the refits of stage 0's hypotheses): run(n, fn, ctx, workers)
// calls fn(task, worker, ctx) for every task in 0 .. n-1 and returns once
// all are done, worker in 0 .. workers - 1 naming the executing thread's
// scratch (0: the calling thread). The pieces touch plain memory only (no
// host call, no allocation, no cancellation check), each writes its own
// result, and the results are read in task order afterwards: the answers
// are the same with any runner. Null, or workers 1: in order on the calling
// thread. The robust layer supplies its thread pool (robust/estimate.h).
struct RefineThreads {
  int workers = 1;
  void (*run)(int n, void (*fn)(int task, int worker, void* ctx), void* ctx, int workers) = nullptr;
};

// The cost's parameters when no scale is estimated: the threshold t
// (pixels^2) as the 99% point of the noise, the least odds.
RefineLoss refine_threshold_loss(double t, bool homography);

// A short text for a status ("refined", "too few inliers", ...).
const char* refine_status_text(RefineStatus s);

// refineH / refineF: refine the model in place from the pairs i < N with
// inl[i] != 0 (the start's consensus), at threshold t (pixels^2). On any
// status but `refined` the model is left untouched; nothing is ever made
// NaN. Allocate a few N-sized buffers for the call. `threads`: see
// RefineThreads (null: the calling thread alone; the same answers).
// mask_out, when not null (it may be inl itself): on `refined` and
// `unchanged`, the returned model's mask as refmaskH / refmaskF give it,
// from the acceptance's own error pass; on any other status untouched.
RefineInfo refineH(const double* u, int N, const std::uint8_t* inl, double t, double* h,
                   const RefineThreads* threads = nullptr, std::uint8_t* mask_out = nullptr);
RefineInfo refineF(const double* u, int N, const std::uint8_t* inl, double t, double* f,
                   const RefineThreads* threads = nullptr, std::uint8_t* mask_out = nullptr);

// refcostH / refcostF: the cost above under `loss` for a model, from HDs /
// FDs (the plug-ins' own error passes) over the marked pairs, or over all N
// when inl is null (as refineH costs); a pair whose error is not a number
// counts as one far out (the loss's limit).
// -1 when a work buffer could not be allocated.
double refcostH(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* h);
double refcostF(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* f);
// refcost: the cost refineH / refineF report (RefineInfo::cost0, cost) for a
// model of the kind, inl the start's consensus: refcostH over all N pairs,
// refcostF over the marked ones.
double refcost(bool homography, const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss,
               const double* m);

// refine_clean_homography: true when the pool of a homography whose errors
// of all N pairs (HDs' squared Sampson errors, pixels^2) are err is clean
// by the refinement's test (every pool pair within t / 4, or a mixture
// fitted to the pool's errors putting at most `share` of it outside the
// inliers; the refinement itself takes its clean path at a share of 0.15).
// The fast mode returns such a model as its run found it
// (robust/estimate.cpp).
bool refine_clean_homography(const double* err, int N, double t, double share);
// The same test at the refinement's own share: the pool refineH would read
// from these errors takes its clean path, no search. refine=True after an
// exact run returns such a model as the run found it (robust/estimate.cpp).
bool refine_clean_homography(const double* err, int N, double t);

// referrH: the errors of all N pairs under h into err (N doubles), by the
// pass refineH reads them with (HDs, design rows a block at a time): the
// same bits. False when a work buffer could not be allocated.
bool referrH(const double* u, int N, const double* h, double* err);

// refmaskH / refmaskF: inl[i] = 1 when the error of pair i under the model is
// <= t (HDs / FDs, the plug-ins' test: a NaN error is never an inlier), else
// 0, for i < N. Returns the number of inliers, -1 when a work buffer could
// not be allocated (inl then untouched).
int refmaskH(const double* u, int N, const double* h, double t, std::uint8_t* inl);
int refmaskF(const double* u, int N, const double* f, double t, std::uint8_t* inl);

}  // namespace kestrel
