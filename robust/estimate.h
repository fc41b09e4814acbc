// The typed entry to the core: one options struct in, one result struct out.
//
// Every front end (the MEX gateway with its argument checks and messages,
// the Python module, the command-line tool) turns its own arguments into an
// EstimateOptions, calls estimate_homography or estimate_fundamental, and
// turns the EstimateResult back into its own values. Nothing here knows of
// a host.
//
// Correspondences are TC_PAIRS: column-major 6 x N doubles, column i being
// (x1, y1, w1, x2, y2, w2) of pair i. Models are the nine doubles of the
// plug-ins' 3 x 3 outputs, column-major:
//   H: u1 ~ H u2 (maps the second point of a pair onto the first);
//   F: read row-major, u2^T F u1 = 0.
// Errors and thresholds are squared Sampson distances in pixels^2.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/refine.h"
#include "robust/run_status.h"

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

struct EstimateOptions {
  // Inlier threshold: a pair is an inlier when its squared Sampson distance
  // is <= threshold (pixels^2). A pixel distance d is threshold = d^2.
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
};

// What a run answers besides the outputs.
struct EstimateReport {
  RunStatus status = RunStatus::ok;
  bool refined = false;     // the refinement ran (info below)
  RefineInfo refine_info;   // its outcome; cost0/cost the costs in pixels^2
};

// The whole answer of a run, for front ends that want owned storage.
struct EstimateResult {
  RunStatus status = RunStatus::ok;
  double model[9] = {};              // all zero when no model was found
  std::vector<std::uint8_t> inliers;  // N bytes
  // N + 3 int32. [0] samples drawn, [1] local optimisations run (H with
  // count_only: firings of the trigger rule). Homography: [2] samples
  // rejected by the orientation test, the rest 0. Fundamental matrix:
  // [2 + m] the samples whose best candidate had m inliers.
  std::vector<std::int32_t> stats;
  bool refined = false;
  RefineInfo refine_info;
  int inlier_count() const;
};

// The runs. N < 4 (H) or N < 7 (F) draws nothing: the outputs stay zero.
// Cancelled at a check point (robust/cancel.h) a run returns
// RunStatus::cancelled with its outputs incomplete; out of memory for its
// work buffers, RunStatus::out_of_memory. With the refinement on, a
// cancellation during it returns RunStatus::cancelled as well. The
// generator advances by the run's draws (after the seed, when one is
// given); the refinement draws nothing from it.
EstimateReport estimate_homography(const double* pairs, int N, const EstimateOptions& options,
                                   const EstimateOutputs& out);
EstimateReport estimate_fundamental(const double* pairs, int N, const EstimateOptions& options,
                                    FMethod method, const EstimateOutputs& out);

EstimateResult estimate_homography(const double* pairs, int N, const EstimateOptions& options);
EstimateResult estimate_fundamental(const double* pairs, int N, const EstimateOptions& options,
                                    FMethod method);

enum class ModelKind { homography, fundamental };

// oriented_model: the model as the Python module and the command line give
// it, a[i][j] = row i, column j, from the core's nine column-major doubles
// m: H ~ adj(M), so that x2 ~ H x1 (as cv2.findHomography(x1, x2)); F = M^T,
// so that x2^T F x1 = 0. Then the scale: M / M[2][2] when |M[2][2]| >
// 1e-8 ||M||_F (OpenCV's scale); otherwise, M[2][2] being zero or lost in
// rounding, M / ||M||_F with the sign that makes the entry of largest
// magnitude positive (the first of equal ones in column-major order). The
// zero model stays zero.
void oriented_model(ModelKind kind, const double* m, double (&a)[3][3]);

// refine_model: the refinement of a found model as kestrelRefine runs it.
// `model` (9 doubles) is refined in place over the pairs `mask` marks
// (geometry/refine.h), and `mask` is replaced by the inliers of the
// returned model at threshold t. info.cost0 / info.cost are the costs of
// the model before and after (the refinement's cost under info.loss, over
// all pairs for H and the input mask for F, pixels^2, from the pixel error
// passes, geometry/refine.h;
// when the refinement could not run, the cost of the model under the
// threshold's loss, refine_threshold_loss, twice). Answers
// `cancelled` when the host's check (robust/cancel.h) asked to stop during
// the refinement, `out_of_memory` when a work buffer could not be
// allocated; in both cases model and mask are untouched and info is not
// written. `threads` (1 .. kMaxThreads): the refits of the re-consensus may
// use that many on the process's worker pool, where there are enough of
// them to pay; the answers are the same at every count.
enum class RefineOutcome { done, cancelled, out_of_memory };
RefineOutcome refine_model(ModelKind kind, const double* pairs, int N, double t, double* model,
                           std::uint8_t* mask, RefineInfo* info, int threads = 1);

}  // namespace kestrel
