#include "geometry/refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "geometry/refine_lm.h"
#include "geometry/refine_search.h"
#include "numeric/cancel.h"
#include "numeric/finite.h"
#include "numeric/workbuf.h"

namespace kestrel {

const char* refine_status_text(RefineStatus s) {
  switch (s) {
    case RefineStatus::refined: return "refined";
    case RefineStatus::unchanged: return "unchanged (nothing gained)";
    case RefineStatus::few_inliers: return "too few inliers";
    case RefineStatus::degenerate: return "degenerate inliers or model";
    case RefineStatus::not_finite: return "non-finite input or threshold <= 0";
    case RefineStatus::no_memory: return "out of memory";
    case RefineStatus::cancelled: return "cancelled";
  }
  return "unknown";
}

namespace {

using namespace refine_detail;

// The least relative gain of the reported cost for which the result
// replaces the input: below it the input is returned bit for bit.
constexpr double kMinGain = 1e-10;
// Trial steps of one Levenberg-Marquardt run of stage 1, and of stage 1 in all.
constexpr int kRoundSteps = 3, kStage1Steps = 20;
// The trial steps each of two competing paths gets before the likelihood
// picks one to polish.
constexpr int kArbitrationSteps = 8;
// Stage 1 ends when the noise scale changes by less than this fraction.
constexpr double kScaleSettled = 1e-3;
// The clean path moves the input only when least squares would gain more
// than this many times the gain expected of a model as good as the truth
// (see clean_path).
constexpr double kCleanGain = 2.0;
// The Levenberg-Marquardt steps of a scale round read at most this many
// pairs of the support (a fixed stride through it when it has more).
constexpr int kRoundPairs = 1 << 11;

// Stages 1 and 2 from the state s: scale and re-consensus rounds, then
// (with `polish`) the polish over the pairs of the cost at the settled loss
// (all of them, or the marked ones: Model::kCostOverAll),
// within `budget` trial steps.
// Fills loss, support and steps.
template <class Model>
Ran settle(int N, double t, const Pairs& all, const Pairs& marked, typename Model::State& s, RefineInfo& info,
           WorkBuf<double>& err, WorkBuf<std::int32_t>& sup, int budget, bool polish = true) {
  const Chi& chi = Model::chi;
  info.loss = threshold_loss(t, chi);
  const int stop = info.steps + budget;
  const int stage1 = info.steps + (polish ? std::min(kStage1Steps, budget / 2) : budget);
  double prev = 0;
  for (int round = 0; round < kRefineRounds; ++round) {
    if (cancel_requested()) return Ran::cancelled;
    int m = 0, n = 0;
    for (int i0 = 0; i0 < N; i0 += kErrBlock) {
      double e[kErrBlock];
      const int len = std::min(kErrBlock, N - i0);
      errors_of<Model>(all, i0, len, s.f9(), e);
      for (int i = 0; i < len; ++i) {
        if (e[i] <= t) sup[m++] = i0 + i;
        if (e[i] <= kBand * t) err[n++] = e[i];
      }
    }
    info.support = m;
    // The estimate reads a fixed stride of a large set.
    const int stride = n > kScaleSample ? (n + kScaleSample - 1) / kScaleSample : 1;
    int k = 0;
    for (int i = 0; i < n; i += stride) err[k++] = err[i];
    RefineLoss loss;
    // From the second round on, the estimate starts from the last one.
    if (!fit_mixture(err.get(), k, t, chi, Model::P, &loss, round > 0 ? prev * prev : 0)) break;
    info.loss = loss;
    if (round > 0 && std::fabs(loss.scale - prev) <= kScaleSettled * prev) break;
    prev = loss.scale;
    if (info.steps >= stage1) break;
    // The rounds only bring the model near the minimum at the current
    // scale; on a large support a fixed stride of it does that as well (the
    // polish below runs over all the pairs of the cost).
    const int every = m > kRoundPairs ? (m + kRoundPairs - 1) / kRoundPairs : 1;
    int r = 0;
    for (int i = 0; i < m; i += every) sup[r++] = sup[i];
    Pairs support = all;
    support.idx = sup.get();
    support.n = r;
    if (levenberg_marquardt<Model>(support, Loss::of(loss), s, std::min(kRoundSteps, stage1 - info.steps),
                                   &info.steps, kRelTolRounds) == Ran::cancelled)
      return Ran::cancelled;
  }
  if (!polish) return Ran::ok;
  return levenberg_marquardt<Model>(Model::kCostOverAll ? all : marked, Loss::of(info.loss), s, stop - info.steps,
                                    &info.steps, kRelTolPolish);
}

// The clean path: a consensus with no cluster of near-outliers is best
// served by all its pairs at full weight, the least-squares Sampson cost
// over the marked pairs (the efficient estimate under Gaussian noise). From
// an input as good as the truth, its gain is sigma^2 times a chi-square of
// P degrees of freedom, P sigma^2 on average, where its minimum leaves about
// (d n - P) sigma^2 (n pairs, d the residual's dimension). An input whose
// Gauss-Newton gain G = g^T A^-1 g (the equations at the input, `eq`, from
// well_posed) is at most kCleanGain P s^2, s^2 = (cost - G) / (d n - P), is
// inside that spread: moving it buys nothing the data can tell (on
// the synthetic warps of real photographs such moves took as many models
// away from the truth as towards it, by up to 10%), and `out` is the input
// as it stands. Otherwise Levenberg-Marquardt of that cost from the input.
// The loss reported is the cost truncated at t (RefineLoss::odds 0: a pair
// the result moves beyond t, or whose error is not a number, counts t), so
// the acceptance compares the two models on the pairs the input marked.
template <class Model>
Ran clean_path(double t, const Pairs& ps, typename Model::State& s, const double* m0, double* out,
               RefineInfo& info, const Equations<Model>& eq) {
  constexpr int P = Model::P;
  info.loss = RefineLoss{std::sqrt(t), 0};
  info.support = ps.n;
  std::memcpy(out, m0, 9 * sizeof(double));
  double d[P];
  if (!(eq.cost < HUGE_VAL) || !cholesky_solve<P>(eq.A, eq.g, d) || !all_finite(d, P)) return Ran::ok;
  double gain = 0;
  for (int r = 0; r < P; ++r) gain += eq.g[r] * d[r];
  const int dof = Model::chi.d * ps.n - P;
  if (dof <= 0 || !(gain > kCleanGain * P * (eq.cost - gain) / dof)) return Ran::ok;
  if (levenberg_marquardt<Model>(ps, Loss::least_squares(), s, kRefineMaxSteps, &info.steps, kRelTolPolish, &eq) ==
      Ran::cancelled)
    return Ran::cancelled;
  Model::to_pixels(s, ps, out);
  return Ran::ok;
}

// The whole refinement of the pixel model m0 (normalisation ps from the
// marked pairs) into `out` (pixels); fills info's loss, support and steps.
// When stage 0 found a second basin, *alt_out is set and `alt` / alt_info
// hold the path the likelihood ranked second. err0: the errors of all N
// pairs under m0 (the acceptance's pass, HDs / FDs).
template <class Model>
Ran refine_pixels(const double* u, int N, double t, const Pairs& ps, const double* m0, const double* err0,
                  const Equations<Model>& eq, double* out, RefineInfo& info, double* alt, RefineInfo& alt_info, bool* alt_out,
                  const RefineThreads* threads, bool* no_memory) {
  WorkBuf<double> err(static_cast<std::size_t>(N > 0 ? N : 1));
  WorkBuf<std::int32_t> sup(static_cast<std::size_t>(N > 0 ? N : 1)), pool;
  if (!err.ok() || !sup.ok()) {
    *no_memory = true;
    return Ran::ok;
  }
  Pairs all = ps;
  all.idx = nullptr;
  all.n = N;
  typename Model::State s;
  Model::from_pixels(m0, ps, &s);  // the caller has checked that it works
  if (cancel_requested()) return Ran::cancelled;
  *alt_out = false;
  int pool_n = 0;
  bool cancelled = false;
  bool clean = false;
  const bool other =
      resample<Model>(u, N, t, m0, err0, alt, pool, &pool_n, sup.get(), threads, no_memory, &cancelled, &clean);
  if (cancelled) return Ran::cancelled;
  if (*no_memory) return Ran::ok;
  // A homography whose search found no basin better than the input's is no
  // compromise either: the clean path (on graf1_3 at 1.5 px the scale rounds
  // took such inputs 17% farther from the truth, median over 20 subsets).
  if (clean || (Model::kCleanPath && !other)) return clean_path<Model>(t, ps, s, m0, out, info, eq);
  typename Model::State s2;
  const bool two = other && Model::from_pixels(alt, ps, &s2);
  if (!two) {
    if (settle<Model>(N, t, all, ps, s, info, err, sup, kRefineMaxSteps) == Ran::cancelled) return Ran::cancelled;
    Model::to_pixels(s, ps, out);
    return Ran::ok;
  }
  // Two basins: both paths are brought to their own scale and near their
  // minimum by the scale rounds on a short budget, the likelihood over the
  // pool picks one, and only that one is polished to its minimum. The other
  // is kept, as it stands, for the acceptance.
  RefineInfo info2 = info;
  if (settle<Model>(N, t, all, ps, s, info, err, sup, kArbitrationSteps, false) == Ran::cancelled)
    return Ran::cancelled;
  info2.steps = info.steps;
  if (settle<Model>(N, t, all, ps, s2, info2, err, sup, kArbitrationSteps, false) == Ran::cancelled)
    return Ran::cancelled;
  double out2[9];
  Model::to_pixels(s, ps, out);
  Model::to_pixels(s2, ps, out2);
  const Pairs pix = pixel_pairs(u, pool.get(), pool_n);
  // The trial steps of both paths so far (info2 counts on from info's).
  int steps = info2.steps;
  const bool alt_usable = all_finite(out2, 9);
  if (alt_usable &&
      pool_nll<Model>(pix, pool_n, out2, t, err.get()) < pool_nll<Model>(pix, pool_n, out, t, err.get())) {
    std::swap(info, info2);
    std::swap(s, s2);
    for (int i = 0; i < 9; ++i) std::swap(out[i], out2[i]);
  }
  if (levenberg_marquardt<Model>(Model::kCostOverAll ? all : ps, Loss::of(info.loss), s, kRefineMaxSteps - steps, &steps,
                                kRelTolPolish) ==
      Ran::cancelled)
    return Ran::cancelled;
  // A homography's basin, once chosen and polished, gets the clean path's
  // estimate: least squares over its own consensus (its pairs within t),
  // every inlier at full weight. The mixture's loss picked the basin; inside
  // it, its down-weighting of the inliers' tail cost accuracy (graf1_3 at
  // 3 px: 0.596 -> 0.495 px from the truth, median over 10 seeds).
  if (Model::kCleanPath) {
    int k = 0;
    for (int i0 = 0; i0 < N; i0 += kErrBlock) {
      double e[kErrBlock];
      const int len = std::min(kErrBlock, N - i0);
      errors_of<Model>(all, i0, len, s.f9(), e);
      for (int i = 0; i < len; ++i)
        if (e[i] <= t) sup[k++] = i0 + i;
    }
    Pairs consensus = all;
    consensus.idx = sup.get();
    consensus.n = k;
    if (k >= 2 * Model::kSample && steps < kRefineMaxSteps &&
        levenberg_marquardt<Model>(consensus, Loss::least_squares(), s, kRefineMaxSteps - steps, &steps,
                                   kRelTolPolish) == Ran::cancelled)
      return Ran::cancelled;
  }
  Model::to_pixels(s, ps, out);
  info.steps = steps;
  if (alt_usable) {
    *alt_out = true;
    std::memcpy(alt, out2, sizeof out2);
    alt_info = info2;
    alt_info.steps = steps;
  }
  return Ran::ok;
}

// Unit Frobenius norm, sign of the input (dot product >= 0).
void unit_like(double* out, const double* v, const double* like) {
  const double n = norm9(v);
  double dot = 0;
  for (int i = 0; i < 9; ++i) dot += v[i] * like[i];
  const double s = (dot < 0 ? -1.0 : 1.0) / n;
  for (int i = 0; i < 9; ++i) out[i] = s * v[i];
}

// Errors of all N pairs under the model into err (HDs or FDs).
// The design rows are built a block at a time (HDs gives each pair the same
// bits whatever the count it is called for), so the pass stays in the cache
// and needs 18 doubles of work per pair of a block, not of all N.
bool errors_H(const double* u, int N, const double* h, double* err) {
  constexpr int kBlock = 1024;
  const int b = std::min(N, kBlock);
  WorkBuf<double> A(18 * static_cast<std::size_t>(b));
  WorkBuf<std::int32_t> idx(static_cast<std::size_t>(b));
  if (!A.ok() || !idx.ok()) return false;
  for (int i = 0; i < b; ++i) idx[i] = i;
  for (int i0 = 0; i0 < N; i0 += kBlock) {
    const int n = std::min(kBlock, N - i0);
    const double* ub = u + 6 * static_cast<std::ptrdiff_t>(i0);
    lin_hg(ub, A.get(), idx.get(), n);
    HDs(A.get(), ub, h, err + i0, n);
  }
  return true;
}

bool errors_F(const double* u, int N, const double* f, double* err) {
  FDs(u, f, err, N);
  return true;
}

double robust_cost(const double* err, int N, const std::uint8_t* inl, const RefineLoss& loss) {
  const Loss L = Loss::of(loss);
  // The marked errors a block at a time through rho_weight_n (the same
  // bits as rho of each), summed in order.
  constexpr int kBlock = Loss::kLossBlock;
  double c = 0, e[kBlock] = {}, rho[kBlock], w[kBlock];
  int k = 0;
  auto flush = [&] {
    L.rho_weight_n(e, rho, w, k);
    for (int j = 0; j < k; ++j) c += rho[j];
    k = 0;
  };
  for (int i = 0; i < N; ++i)
    if (!inl || inl[i]) {
      e[k++] = err[i];
      if (k == kBlock) flush();
    }
  flush();
  return c;
}

int mask(const double* err, int N, double t, std::uint8_t* inl) {
  int n = 0;
  for (int i = 0; i < N; ++i) {
    inl[i] = err[i] <= t ? 1 : 0;
    n += inl[i];
  }
  return n;
}


// Stage 3: the candidate replaces the model when its reported cost at the
// loss is lower by more than kMinGain; else the model stays as it is. The
// costs come from the errors of all N pairs (the plug-ins' pass, `errors`):
// the model's into err_in (made on the first call, *have_in, and kept for a
// second candidate), the candidate's into err_out; *took tells whether the
// candidate's are the returned model's. cancel_requested() is consulted
// before each pass (answer true: *cancelled, the model untouched).
template <class ErrFn>
void accept(const double* cand, double* model, RefineInfo& info, int N, const std::uint8_t* costed, double* err_in,
            bool* have_in, double* err_out, bool* took, bool* no_memory, bool* cancelled, ErrFn errors) {
  if ((*cancelled = cancel_requested())) return;
  if (!*have_in && !(*have_in = errors(model, err_in))) {
    *no_memory = true;
    return;
  }
  info.cost0 = robust_cost(err_in, N, costed, info.loss);
  *took = false;
  if (std::memcmp(cand, model, 9 * sizeof(double)) == 0) {  // nothing moved: no second pass
    info.cost = info.cost0;
    info.status = RefineStatus::unchanged;
    return;
  }
  if ((*cancelled = cancel_requested())) return;
  // The candidate as it would be stored (unit norm, the model's sign) is
  // the one costed: the cost reported is that of the returned bits.
  const bool usable = all_finite(cand, 9) && norm9(cand) > 0;
  double stored[9] = {};
  if (usable) unit_like(stored, cand, model);
  double c1 = HUGE_VAL;
  if (usable && all_finite(stored, 9)) {
    if (!errors(stored, err_out)) {
      *no_memory = true;
      return;
    }
    c1 = robust_cost(err_out, N, costed, info.loss);
  }
  if (c1 < info.cost0 - kMinGain * info.cost0) {
    std::memcpy(model, stored, sizeof stored);
    info.cost = c1;
    info.status = RefineStatus::refined;
    *took = true;
  } else {
    info.cost = info.cost0;
    info.status = RefineStatus::unchanged;
  }
}

}  // namespace

RefineLoss refine_threshold_loss(double t, bool homography) {
  return threshold_loss(t, homography ? kChiH : kChiF);
}

namespace {

template <class Model>
RefineInfo refine_any(const double* u, int N, const std::uint8_t* inl, double t, double* m, int minimum,
                      bool (*errors)(const double*, int, const double*, double*), const RefineThreads* threads,
                      std::uint8_t* mask_out) {
  RefineInfo info;
  WorkBuf<std::int32_t> idx;
  Pairs ps;
  RefineStatus why;
  if (!gather(u, N, inl, t, minimum, idx, ps, info.inliers, &why)) {
    info.status = why;
    return info;
  }
  typename Model::State s;
  if (!all_finite(m, 9)) {
    info.status = RefineStatus::not_finite;
    return info;
  }
  if (cancel_requested()) {
    info.status = RefineStatus::cancelled;
    return info;
  }
  Equations<Model> eq;
  if (!Model::from_pixels(m, ps, &s) || !well_posed<Model>(ps, s, &eq)) {
    info.status = RefineStatus::degenerate;
    return info;
  }
  // The errors of all pairs under the input, by the plug-ins' pass: the
  // pool of the search and the acceptance both read them.
  if (cancel_requested()) {
    info.status = RefineStatus::cancelled;
    return info;
  }
  WorkBuf<double> err_in(static_cast<std::size_t>(N)), err_out(static_cast<std::size_t>(N));
  if (!err_in.ok() || !err_out.ok() || !errors(u, N, m, err_in.get())) {
    info.status = RefineStatus::no_memory;
    return info;
  }
  bool no_memory = false, two = false;
  double cand[9], alt[9] = {};
  RefineInfo alt_info = info;
  if (refine_pixels<Model>(u, N, t, ps, m, err_in.get(), eq, cand, info, alt, alt_info, &two, threads,
                           &no_memory) == Ran::cancelled) {
    info.status = RefineStatus::cancelled;
    return info;
  }
  bool cancelled = false;
  double m0[9];
  std::memcpy(m0, m, sizeof m0);
  // The pairs the cost runs over: all of them, or the marked ones.
  const std::uint8_t* costed = Model::kCostOverAll && info.loss.odds != 0 ? nullptr : inl;
  bool have_in = true, took = false;
  auto pass = [&](const double* x, double* err) { return errors(u, N, x, err); };
  if (!no_memory)
    accept(cand, m, info, N, costed, err_in.get(), &have_in, err_out.get(), &took, &no_memory, &cancelled, pass);
  // The path the likelihood ranked first gains nothing on the cost: the
  // other one may.
  if (!no_memory && !cancelled && two && info.status == RefineStatus::unchanged) {
    accept(alt, m, alt_info, N, costed, err_in.get(), &have_in, err_out.get(), &took, &no_memory, &cancelled, pass);
    if (alt_info.status == RefineStatus::refined) info = alt_info;
  }
  if (cancelled) {
    std::memcpy(m, m0, sizeof m0);
    info.status = RefineStatus::cancelled;
    return info;
  }
  if (no_memory) {
    info.status = RefineStatus::no_memory;
    return info;
  }
  // The returned model's mask, from the errors the acceptance made of it
  // (the last pass, over all N pairs, and the plug-ins' test).
  if (mask_out) mask(took ? err_out.get() : err_in.get(), N, t, mask_out);
  return info;
}

}  // namespace

RefineInfo refineH(const double* u, int N, const std::uint8_t* inl, double t, double* h,
                   const RefineThreads* threads, std::uint8_t* mask_out) {
  return refine_any<HModel>(u, N, inl, t, h, 5, errors_H, threads, mask_out);
}

RefineInfo refineF(const double* u, int N, const std::uint8_t* inl, double t, double* f,
                   const RefineThreads* threads, std::uint8_t* mask_out) {
  return refine_any<FModel>(u, N, inl, t, f, 8, errors_F, threads, mask_out);
}

double refcostH(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* h) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok() || !errors_H(u, N, h, err.get())) return -1;
  return robust_cost(err.get(), N, inl, loss);
}

double refcostF(const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss, const double* f) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok()) return -1;
  FDs(u, f, err.get(), N);
  return robust_cost(err.get(), N, inl, loss);
}

double refcost(bool homography, const double* u, int N, const std::uint8_t* inl, const RefineLoss& loss,
               const double* m) {
  // The clean path's cost (odds 0) runs over the marked pairs.
  return homography ? refcostH(u, N, HModel::kCostOverAll && loss.odds != 0 ? nullptr : inl, loss, m)
                    : refcostF(u, N, FModel::kCostOverAll && loss.odds != 0 ? nullptr : inl, loss, m);
}

bool refine_clean_homography(const double* err, int N, double t, double share) {
  return clean_homography_pool(err, N, t, share);
}

bool refine_clean_homography(const double* err, int N, double t) {
  return clean_homography_pool(err, N, t, kCleanShare);
}

bool referrH(const double* u, int N, const double* h, double* err) { return N <= 0 || errors_H(u, N, h, err); }

int refmaskH(const double* u, int N, const double* h, double t, std::uint8_t* inl) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok() || !errors_H(u, N, h, err.get())) return -1;
  return mask(err.get(), N, t, inl);
}

int refmaskF(const double* u, int N, const double* f, double t, std::uint8_t* inl) {
  if (N <= 0) return 0;
  WorkBuf<double> err(static_cast<std::size_t>(N));
  if (!err.ok()) return -1;
  FDs(u, f, err.get(), N);
  return mask(err.get(), N, t, inl);
}

}  // namespace kestrel
