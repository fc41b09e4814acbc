// The typed entry to the core: one options struct in, one result struct out.
//
// Every front end (the MEX gateway with its argument checks and messages,
// the Python module, the command-line tool) turns its own arguments into an
// EstimateOptions (robust/options.h), calls estimate_homography or estimate_fundamental, and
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
#include "robust/options.h"
#include "robust/run_status.h"

namespace kestrel {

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
