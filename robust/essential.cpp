#include "robust/essential.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/Etools.h"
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

// The pose of the found model, refined on the manifold when wanted, and
// the inliers in front.
RunStatus pose_and_refine(const double* pairs, int N, const EssentialParams& p, const EstimateOptions& o,
                          EssentialResult* r) {
  WorkBuf<double> xn, err;
  if (!xn.reset(6 * static_cast<std::size_t>(N)) || !err.reset(static_cast<std::size_t>(N)))
    return RunStatus::out_of_memory;
  Knorm(pairs, N, p.K1i, p.K2i, xn.get());
  std::uint8_t* inl = r->inliers.data();
  poseE(r->model, xn.get(), N, inl, kFar, r->R, r->t, nullptr);
  const bool refine = o.refine != RefineChoice::off && o.threshold > 0 && std::isfinite(o.threshold);
  if (refine && !(r->t[0] == 0 && r->t[1] == 0 && r->t[2] == 0)) {
    if (cancel_requested()) return RunStatus::cancelled;
    double R[9], t[3], E[9];
    std::memcpy(R, r->R, sizeof R);
    std::memcpy(t, r->t, sizeof t);
    ERefineInfo info;
    const int used = refineE(xn.get(), N, inl, p.K1i, R, t, E, kRefineSteps, &info);
    RefineInfo& ri = r->refine_info;
    ri.inliers = used;
    ri.steps = info.iterations;
    ri.cost0 = info.cost0;
    ri.cost = info.cost;
    if (used < 5) {
      ri.status = RefineStatus::few_inliers;
    } else if (info.iterations > 0 && info.cost < info.cost0) {
      // Never worse by the refinement's cost: refineE keeps a step only
      // when it lowers the summed Sampson error of the marked pairs.
      ri.status = RefineStatus::refined;
      std::memcpy(r->R, R, sizeof R);
      std::memcpy(r->t, t, sizeof t);
      std::memcpy(r->model, E, sizeof E);
      unit_norm(r->model);
      ri.support = mask_of(pairs, N, r->model, p, o.threshold, err.get(), inl);
    } else {
      ri.status = RefineStatus::unchanged;
    }
    if (ri.status != RefineStatus::refined) ri.support = r->inlier_count();
    r->refined = true;
  }
  r->in_front_count = cheiralE(r->R, r->t, xn.get(), N, inl, kFar, r->in_front.data());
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
