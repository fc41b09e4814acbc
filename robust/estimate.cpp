#include "robust/estimate.h"

#include <cmath>
#include <cstring>

#include "robust/exp_ranF.h"
#include "robust/exp_ranH.h"
#include "robust/fast_ransac.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {

namespace {

// The drivers' own encoding of the local optimisation.
int homography_lo(LocalOpt lo) {
  switch (lo) {
    case LocalOpt::on: return 2;
    case LocalOpt::count_only: return -1;
    case LocalOpt::off: return 0;
  }
  return 0;
}

bool refine_wanted(const EstimateOptions& o) {
  const bool on = o.refine == RefineChoice::on || (o.refine == RefineChoice::by_mode && o.mode == Mode::fast);
  // A threshold that is not positive and finite found no model to refine.
  return on && o.threshold > 0 && std::isfinite(o.threshold);
}

// The refinement after a finished run, in place on the outputs.
void refine_after(ModelKind kind, const double* pairs, int N, const EstimateOptions& o,
                  const EstimateOutputs& out, EstimateReport* report) {
  if (report->status != RunStatus::ok || !refine_wanted(o)) return;
  if (!refine_model(kind, pairs, N, o.threshold, out.model, out.inliers, &report->refine_info)) {
    report->status = RunStatus::out_of_memory;
    return;
  }
  report->refined = true;
}

template <class Run>
EstimateReport run_with(const EstimateOptions& o, Run run) {
  const ThreadsScope threads(o.threads);
  if (o.seeded) srand(o.seed);
  EstimateReport report;
  report.status = run();
  return report;
}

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
  EstimateReport report = run_with(o, [&] {
    if (o.mode == Mode::fast) return fast_ransacH(pairs, N, o, out);
    return exp_ransacH(pairs, N, o.max_samples, out.model, out.inliers, homography_lo(o.lo), o.threshold,
                       o.confidence, out.stats, o.inlier_limit);
  });
  refine_after(ModelKind::homography, pairs, N, o, out, &report);
  return report;
}

EstimateReport estimate_fundamental(const double* pairs, int N, const EstimateOptions& o, FMethod method,
                                    const EstimateOutputs& out) {
  EstimateReport report = run_with(o, [&] {
    const FLocalOpt variant = method == FMethod::inner_ransac ? FLocalOpt::inner_ransac : FLocalOpt::iterated_ls;
    if (o.mode == Mode::fast) return fast_ransacF(pairs, N, o, variant, out);
    return exp_ransacF(pairs, N, o.max_samples, out.model, out.inliers, out.stats, o.threshold, o.confidence,
                       o.lo == LocalOpt::on ? 1 : 0, o.inlier_limit, variant);
  });
  refine_after(ModelKind::fundamental, pairs, N, o, out, &report);
  return report;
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

bool refine_model(ModelKind kind, const double* pairs, int N, double t, double* model, std::uint8_t* mask,
                  RefineInfo* info) {
  const bool is_h = kind == ModelKind::homography;
  double m0[9];
  std::memcpy(m0, model, sizeof m0);
  const RefineInfo r = is_h ? refineH(pairs, N, mask, t, model) : refineF(pairs, N, mask, t, model);
  const double cost0 = is_h ? refcostH(pairs, N, mask, t, m0) : refcostF(pairs, N, mask, t, m0);
  const double cost1 = is_h ? refcostH(pairs, N, mask, t, model) : refcostF(pairs, N, mask, t, model);
  if (r.status == RefineStatus::no_memory || cost0 < 0 || cost1 < 0) {
    std::memcpy(model, m0, sizeof m0);
    return false;
  }
  const int count = is_h ? refmaskH(pairs, N, model, t, mask) : refmaskF(pairs, N, model, t, mask);
  if (count < 0) {
    std::memcpy(model, m0, sizeof m0);
    return false;
  }
  *info = r;
  info->cost0 = cost0;
  info->cost = cost1;
  return true;
}

}  // namespace kestrel
