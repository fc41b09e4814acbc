#include "robust/essential.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/Etools.h"
#include "geometry/refine_loss.h"
#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/essential_model.h"
#include "robust/fast_ransac.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {

namespace {

// The depths a pair in front may have, in baselines: farther points are
// too close to infinity for their depths' signs to tell the poses apart
// (OpenCV's recoverPose counts them out likewise, at 50).
constexpr double kFar = 50;

// The final refinement's steps at most (refineE stops earlier when a step
// changes the cost by less than 1e-12 of it).
constexpr int kRefineSteps = 20;

// Kinv of K1 and of K2 (K2 null: K1's), or the verdict that refuses one:
// KStatus, and 1 or 2 for the matrix refused.
int cameras(const double* K1, const double* K2, EssentialParams* p, int* bad) {
  *bad = 0;
  int s = Kinv(K1, p->K1i);
  if (s != K_ok) {
    *bad = 1;
    return s;
  }
  if (!K2) {
    std::memcpy(p->K2i, p->K1i, sizeof p->K2i);
    return K_ok;
  }
  s = Kinv(K2, p->K2i);
  if (s != K_ok) *bad = 2;
  return s;
}

void identity(double* R) {
  for (int i = 0; i < 9; ++i) R[i] = i % 4 == 0 ? 1.0 : 0.0;
}

void unit_norm(double* E) {
  double n = 0;
  for (int i = 0; i < 9; ++i) n += E[i] * E[i];
  n = std::sqrt(n);
  if (n > 0)
    for (int i = 0; i < 9; ++i) E[i] /= n;
}

// The inliers of E at t (pixel errors into err), their count.
int mask_of(const double* pairs, int N, const double* E, const EssentialParams& p, double t, double* err,
            std::uint8_t* mask) {
  EDs(pairs, E, p.K1i, p.K2i, err, N);
  int n = 0;
  for (int i = 0; i < N; ++i) {
    mask[i] = err[i] <= t ? 1 : 0;
    n += mask[i];
  }
  return n;
}

// The noise's variance from the squared errors of the pairs marked in
// `mask`: their median over the median of the chi-square law of one degree
// of freedom (the Sampson residual's, kChiF); 0 when none is marked.
double noise_variance(const double* err, int N, const std::uint8_t* mask, double* scratch) {
  int m = 0;
  for (int i = 0; i < N; ++i)
    if (mask[i]) scratch[m++] = err[i];
  if (m == 0) return 0;
  std::nth_element(scratch, scratch + m / 2, scratch + m);
  return scratch[m / 2] / refine_detail::kChiF.median;
}

// The final refinement of the run's pose (R, t) on the essential manifold,
// in two fits by refineE: the first the least squares of the Sampson errors
// (pixels of the first camera) of the run's inliers; the second the Cauchy
// loss at the noise's variance that the first fit's inliers show, over the
// pairs within twice the threshold's distance of the first fit. The
// threshold is often several noise scales wide: a least-squares fit gives
// the outliers near their epipolar lines and the inliers' tails full pull,
// where the Cauchy loss weighs a pair at k noise scales by 1 / (1 + k^2),
// and the pairs just beyond the threshold still speak for the model that
// fits them. Over ten seeds (bench/essential_bench.py's sets, one thread),
// against the previous second fit (least squares over the inliers within
// the 99% point of that noise): stereo01 at 1.5 px R 0.100 / 0.463 ->
// 0.038 / 0.051 degrees (median / p90), t 0.75 / 2.32 -> 0.72 / 0.74;
// leuven_AB at 3 px R 0.20 / 0.53 -> 0.05 / 0.15, t 0.50 / 1.61 -> 0.13 /
// 0.39. The answer is never worse by the second fit's cost: the refined
// pose replaces the run's only when it has the lower cost over those pairs
// (refine_info's cost0, cost).
void refine_pose(const double* pairs, int N, const double* xn, const EssentialParams& p, const EstimateOptions& o,
                 double* err, double* scratch, std::uint8_t* fit, EssentialResult* r) {
  RefineInfo& ri = r->refine_info;
  r->refined = true;
  double R[9], t[3], E[9];
  std::memcpy(R, r->R, sizeof R);
  std::memcpy(t, r->t, sizeof t);
  ERefineInfo info;
  ri.inliers = refineE(xn, N, r->inliers.data(), p.K1i, R, t, E, kRefineSteps, &info);
  ri.steps = info.iterations;
  if (ri.inliers < 5) {
    ri.status = RefineStatus::few_inliers;
    ri.support = r->inlier_count();
    return;
  }
  // The second fit: the Cauchy loss at the noise's variance that the first
  // fit's inliers show, over the pairs within twice the threshold's distance
  // (4 t) of the first fit (noise_cut's `fit` marks the wide set here).
  EDs(pairs, E, p.K1i, p.K2i, err, N);
  const double var = noise_variance(err, N, r->inliers.data(), scratch);
  const double wide = 4 * o.threshold;
  for (int i = 0; i < N; ++i) fit[i] = err[i] <= wide ? 1 : 0;
  const double c2 = var > 0 && std::isfinite(var) ? var : 0;
  ri.loss.scale = c2;
  if (c2 > 0) {
    ri.inliers = refineE(xn, N, fit, p.K1i, R, t, E, kRefineSteps, &info, c2);
    ri.steps += info.iterations;
  } else {
    std::memcpy(fit, r->inliers.data(), static_cast<std::size_t>(N));
  }
  // Both costs over the second fit's pairs in its loss: the run's pose (no
  // step) and the refined one.
  double R0[9], t0[3], E0[9];
  std::memcpy(R0, r->R, sizeof R0);
  std::memcpy(t0, r->t, sizeof t0);
  ERefineInfo start;
  refineE(xn, N, fit, p.K1i, R0, t0, E0, 0, &start, c2);
  refineE(xn, N, fit, p.K1i, R, t, E, 0, &info, c2);
  ri.cost0 = start.cost0;
  ri.cost = info.cost0 < start.cost0 ? info.cost0 : start.cost0;
  if (!(info.cost0 < start.cost0)) {
    ri.status = RefineStatus::unchanged;
    ri.support = r->inlier_count();
    return;
  }
  ri.status = RefineStatus::refined;
  std::memcpy(r->R, R, sizeof R);
  std::memcpy(r->t, t, sizeof t);
  std::memcpy(r->model, E, sizeof E);
  unit_norm(r->model);
  ri.support = mask_of(pairs, N, r->model, p, o.threshold, err, r->inliers.data());
}

// The pose of the found model, refined on the manifold when wanted, and
// the inliers in front.
RunStatus pose_and_refine(const double* pairs, int N, const EssentialParams& p, const EstimateOptions& o,
                          EssentialResult* r) {
  const std::size_t n = static_cast<std::size_t>(N);
  WorkBuf<double> xn, err;
  WorkBuf<std::uint8_t> fit;
  if (!xn.reset(6 * n) || !err.reset(2 * n) || !fit.reset(n)) return RunStatus::out_of_memory;
  Knorm(pairs, N, p.K1i, p.K2i, xn.get());
  poseE(r->model, xn.get(), N, r->inliers.data(), kFar, r->R, r->t, nullptr);
  const bool refine = o.refine != RefineChoice::off && o.threshold > 0 && std::isfinite(o.threshold);
  if (refine && !(r->t[0] == 0 && r->t[1] == 0 && r->t[2] == 0)) {
    if (cancel_requested()) return RunStatus::cancelled;
    refine_pose(pairs, N, xn.get(), p, o, err.get(), err.get() + n, fit.get(), r);
  }
  r->in_front_count = cheiralE(r->R, r->t, xn.get(), N, r->inliers.data(), kFar, r->in_front.data());
  return RunStatus::ok;
}

}  // namespace

int EssentialResult::inlier_count() const {
  int n = 0;
  for (std::uint8_t b : inliers) n += b != 0;
  return n;
}

EssentialResult estimate_essential(const double* pairs, int N, const double* K1, const double* K2,
                                   const EstimateOptions& o) {
  EssentialResult r;
  const std::size_t n = static_cast<std::size_t>(N > 0 ? N : 0);
  r.inliers.assign(n, 0);
  r.in_front.assign(n, 0);
  r.stats.assign(n + 3, 0);
  identity(r.R);
  EssentialParams p;
  r.k_status = cameras(K1, K2, &p, &r.bad_k);
  if (r.k_status != K_ok || N < EssentialModel::kSample) return r;
  const ThreadsScope threads(o.threads);
  if (o.seeded) srand(o.seed);
  r.status = fast_ransac<EssentialModel>(pairs, N, o, p, EstimateOutputs{r.model, r.inliers.data(), r.stats.data()});
  bool found = false;
  for (double v : r.model) found = found || v != 0;
  if (r.status == RunStatus::ok && found) r.status = pose_and_refine(pairs, N, p, o, &r);
  return r;
}

int recover_pose(const double* E, const double* pairs, int N, const double* K1, const double* K2,
                 const std::uint8_t* mask_in, double* R, double* t, std::uint8_t* mask_out) {
  EssentialParams p;
  int bad = 0;
  if (cameras(K1, K2, &p, &bad) != K_ok) return -1;
  WorkBuf<double> xn;
  if (!xn.reset(6 * static_cast<std::size_t>(N > 0 ? N : 0))) return -2;
  if (N > 0) Knorm(pairs, N, p.K1i, p.K2i, xn.get());
  return poseE(E, xn.get(), N > 0 ? N : 0, mask_in, kFar, R, t, mask_out);
}

}  // namespace kestrel
