#include "robust/estimate.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "numeric/workbuf.h"
#include "robust/exp_ranF.h"
#include "robust/exp_ranH.h"
#include "robust/fast_ransac.h"
#include "robust/randgen.h"
#include "robust/sample_loop.h"
#include "robust/threads.h"

namespace kestrel {

namespace {

bool refine_wanted(const EstimateOptions& o) {
  const bool on = o.refine == RefineChoice::on || (o.refine == RefineChoice::by_mode && o.mode == Mode::fast);
  // A threshold that is not positive and finite found no model to refine.
  return on && o.threshold > 0 && std::isfinite(o.threshold);
}

// A homography whose final errors (`errors`: the fast run's own pass, or
// after an exact run the refinement's) make a clean pool is returned as the
// run found it, when its local optimisation ran: the refinement would take
// its clean path there, which rarely moves a model the run has already
// fitted by least squares to its inliers (a minimal sample's model it does
// move), at the cost of the degeneracy test and a pass of the normal
// equations over the inliers (and for the fast mode an error pass: a third
// to a half of the call on 300-1 800 pairs). The report is the clean path's
// for an unchanged model: the least-squares cost over the inliers,
// truncated at the threshold (from the refinement's error pass, the same
// bits as kestrelRefine's).
//
// The fast mode's pool counts as clean up to a share of kFastCleanShare
// outside the inliers, above the refinement's own (0.15): the run's basin
// search has already looked for a second cluster near the plane. On the
// warps of bench/truth_bench.py the shares are 0.02-0.17 (warp_board and
// warp_building_far at 1.5 px 0.14-0.17), on graf1_3 0.22-0.32 at 1.5 px
// and 0.16-0.36 at 3 px (the run's models, 10 seeds; its basin search has
// left the compromise where they are below 0.18). An exact run has searched
// for no basin: its gate is the refinement's own test, so that where the
// refinement would search, it still does.
constexpr double kFastCleanShare = 0.18;

bool clean_homography(int N, const EstimateOptions& o, const EstimateOutputs& out, const double* errors,
                      EstimateReport* report) {
  if (!errors || o.lo != LocalOpt::on) return false;
  const bool clean = o.mode == Mode::fast ? refine_clean_homography(errors, N, o.threshold, kFastCleanShare)
                                          : refine_clean_homography(errors, N, o.threshold);
  if (!clean) return false;
  RefineInfo info;
  double cost = 0;
  for (int i = 0; i < N; ++i)
    if (out.inliers[i]) {
      ++info.inliers;
      cost += errors[i] <= o.threshold ? errors[i] : o.threshold;
    }
  if (info.inliers < 5) return false;  // the refinement's own status then
  info.status = RefineStatus::unchanged;
  info.support = info.inliers;
  info.loss = RefineLoss{std::sqrt(o.threshold), 0};
  info.cost0 = info.cost = cost;
  report->refine_info = info;
  report->refined = true;
  return true;
}

// The refinement after a finished run, in place on the outputs, with the
// run's threads (inside run_with's scope). errors: a homography's final
// errors (N doubles): the fast run's own, or for an exact run a buffer for
// the refinement's pass; null for F, or where it could not be had.
void refine_after(ModelKind kind, const double* pairs, int N, const EstimateOptions& o,
                  const EstimateOutputs& out, double* errors, EstimateReport* report) {
  if (report->status != RunStatus::ok || !refine_wanted(o)) return;
  if (errors && o.mode == Mode::exact && o.lo == LocalOpt::on && !referrH(pairs, N, out.model, errors))
    errors = nullptr;  // no memory for the pass: the refinement runs as it would
  if (kind == ModelKind::homography && clean_homography(N, o, out, errors, report)) return;
  switch (refine_model(kind, pairs, N, o.threshold, out.model, out.inliers, &report->refine_info, run_threads())) {
    case RefineOutcome::done: break;
    case RefineOutcome::cancelled: report->status = RunStatus::cancelled; return;
    case RefineOutcome::out_of_memory: report->status = RunStatus::out_of_memory; return;
  }
  report->refined = true;
}

// A run under the options' thread count and seed, then its refinement
// under the same thread count.
// run(outputs) writes the run's outputs; for a fast homography to be
// refined they also take its final errors (the clean test above; an exact
// run's come from the refinement's pass after it).
template <class Run>
EstimateReport run_with(ModelKind kind, const double* pairs, int N, const EstimateOptions& o,
                        const EstimateOutputs& out, Run run) {
  const ThreadsScope threads(o.threads);
  if (o.seeded) srand(o.seed);
  EstimateReport report;
  EstimateOutputs with = out;
  WorkBuf<double> errors;
  const bool gated = kind == ModelKind::homography && refine_wanted(o) && o.lo == LocalOpt::on && N > 0;
  if (gated && errors.reset(static_cast<std::size_t>(N)) && o.mode == Mode::fast) {
    with.errors = errors.get();
    // A run that finds no model leaves them: no pair near it, no clean pool.
    for (int i = 0; i < N; ++i) with.errors[i] = std::numeric_limits<double>::quiet_NaN();
  }
  report.status = run(with);
  refine_after(kind, pairs, N, o, out, errors.get(), &report);
  return report;
}

// The drivers expect zeroed buffers. The fundamental-matrix run counts at stats[2 + m] with m up
// to N, hence N + 3 entries: for N = 10 the last index is 12. A negative N is sized as 0.
EstimateResult owned_result(int N) {
  EstimateResult r;
  r.inliers.assign(static_cast<std::size_t>(N > 0 ? N : 0), 0);
  r.stats.assign(static_cast<std::size_t>(N > 0 ? N : 0) + 3, 0);
  return r;
}

void take_report(const EstimateReport& rep, EstimateResult* r) {
  r->status = rep.status;
  r->refined = rep.refined;
  r->refine_info = rep.refine_info;
}

}  // namespace

int EstimateResult::inlier_count() const {
  int n = 0;
  for (std::uint8_t b : inliers) n += b != 0;
  return n;
}

EstimateReport estimate_homography(const double* pairs, int N, const EstimateOptions& o,
                                   const EstimateOutputs& out) {
  return run_with(ModelKind::homography, pairs, N, o, out, [&](const EstimateOutputs& to) {
    if (o.mode == Mode::fast) return fast_ransacH(pairs, N, o, to);
    return exp_ransacH(pairs, N, o, to);
  });
}

EstimateReport estimate_fundamental(const double* pairs, int N, const EstimateOptions& o, FMethod method,
                                    const EstimateOutputs& out) {
  return run_with(ModelKind::fundamental, pairs, N, o, out, [&](const EstimateOutputs& to) {
    if (o.mode == Mode::fast) return fast_ransacF(pairs, N, o, method, to);
    return exp_ransacF(pairs, N, o, method, to);
  });
}

EstimateResult estimate_homography(const double* pairs, int N, const EstimateOptions& o) {
  EstimateResult r = owned_result(N);
  take_report(estimate_homography(pairs, N, o, EstimateOutputs{r.model, r.inliers.data(), r.stats.data()}), &r);
  return r;
}

EstimateResult estimate_fundamental(const double* pairs, int N, const EstimateOptions& o, FMethod method) {
  EstimateResult r = owned_result(N);
  take_report(estimate_fundamental(pairs, N, o, method, EstimateOutputs{r.model, r.inliers.data(), r.stats.data()}),
              &r);
  return r;
}

namespace {
// The refinement's pieces on the pool's threads (run_tasks: the calling
// thread takes part; no more helpers than idle CPUs).
void refine_on_pool(int n, void (*fn)(int, int, void*), void* ctx, int workers) { run_tasks(n, workers, fn, ctx); }

// The refinement's routines of a model (geometry/refine.h): the
// refinement, the mask, and the law its threshold loss and its cost take.
struct RefineOps {
  RefineInfo (*refine)(const double*, int, const std::uint8_t*, double, double*, const RefineThreads*,
                       std::uint8_t*);
  int (*mask)(const double*, int, const double*, double, std::uint8_t*);
  bool homography_law;
};
const RefineOps kRefineH{refineH, refmaskH, true}, kRefineF{refineF, refmaskF, false};
const RefineOps& refine_ops(ModelKind kind) { return kind == ModelKind::homography ? kRefineH : kRefineF; }
}  // namespace

RefineOutcome refine_model(ModelKind kind, const double* pairs, int N, double t, double* model, std::uint8_t* mask,
                           RefineInfo* info, int threads) {
  const RefineOps& ops = refine_ops(kind);
  double m0[9];
  std::memcpy(m0, model, sizeof m0);
  RefineThreads pool;
  pool.workers = threads;
  pool.run = refine_on_pool;
  const RefineThreads* spread = threads > 1 ? &pool : nullptr;
  // A refinement that ran leaves the returned model's mask in `mask` (from
  // its acceptance's error pass); one that could not run, the input's.
  const RefineInfo r = ops.refine(pairs, N, mask, t, model, spread, mask);
  if (r.status == RefineStatus::cancelled) return RefineOutcome::cancelled;  // model untouched
  if (r.status == RefineStatus::no_memory) {
    std::memcpy(model, m0, sizeof m0);
    return RefineOutcome::out_of_memory;
  }
  // The costs as the refinement reports them when it ran; under the
  // threshold's loss when it could not.
  const bool ran = r.status == RefineStatus::refined || r.status == RefineStatus::unchanged;
  const RefineLoss loss = ran ? r.loss : refine_threshold_loss(t, ops.homography_law);
  const double cost0 = ran ? r.cost0 : refcost(ops.homography_law, pairs, N, mask, loss, m0);
  if (cost0 < 0) return RefineOutcome::out_of_memory;
  const int count = ran ? 0 : ops.mask(pairs, N, model, t, mask);
  if (count < 0) {
    std::memcpy(model, m0, sizeof m0);
    return RefineOutcome::out_of_memory;
  }
  *info = r;
  info->loss = loss;
  info->cost0 = cost0;
  info->cost = ran ? r.cost : cost0;
  return RefineOutcome::done;
}

void oriented_model(ModelKind kind, const double* m, double (&a)[3][3]) {
  auto M = [m](int i, int j) { return m[i + 3 * j]; };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      if (kind == ModelKind::homography) {
        // The cyclic indices give each cofactor its sign without a separate factor: i = 0, j = 1
        // yields M(2,1)M(0,2) - M(2,2)M(0,1). Nothing is divided by the determinant, so a singular
        // M is no special case.
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        a[i][j] = M(r0, c0) * M(r1, c1) - M(r0, c1) * M(r1, c0);
      } else {
        a[i][j] = M(j, i);
      }
    }
  double norm = 0, big = 0, sign = 1;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      norm = std::hypot(norm, a[i][j]);
      if (std::fabs(a[i][j]) > big) {
        big = std::fabs(a[i][j]);
        sign = a[i][j] < 0 ? -1 : 1;
      }
    }
  // The negated test also catches NaN; a zero or non-finite matrix is returned unscaled.
  if (!(norm > 0) || !std::isfinite(norm)) return;
  // With a[2][2] = 0 and the only other nonzero entries -4 and 3, the norm is 5 and s is -5,
  // giving 0.8 and -0.6.
  const double s = std::fabs(a[2][2]) > 1e-8 * norm ? a[2][2] : sign * norm;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) a[i][j] /= s;
}

}  // namespace kestrel
