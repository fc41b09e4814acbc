#include "geometry/refine_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "numeric/cancel.h"
#include "numeric/finite.h"

namespace kestrel {
namespace refine_detail {

// EM steps of a hypothesis' mixture, started from the input's fitted one (the
// input's own fit takes 6 from the errors alone).
constexpr int kHypothesisEmSteps = 3;
// A refit of the re-consensus is scored only when its core (its pool pairs
// within t / 4) holds at least this share of the input's core. The inliers'
// basin can have a slightly smaller core than a compromise that takes in a
// cluster of near-outliers (on `books` at 3 px 99-104 pairs against the
// input's 105, with a far better likelihood); below 90% a refit has lost
// inliers, not near-outliers.
constexpr double kCoreShare = 0.9;
// A homography's refit replaces the input's basin only when its likelihood
// cost over the pool is lower by more than kBasinGain per parameter. Two
// fits of one basin to the same pool differ by about that much: twice the
// difference of their log-likelihoods is roughly a chi-square of P degrees
// of freedom. A refit within that spread is the input's basin seen through
// other pairs; the two paths that would follow (scale rounds, arbitration,
// polish: 3-4 times the search's time on graf1_3) end at the least-squares
// model of its consensus, which on graf1_3 lies farther from the truth than
// the exact run's (0.52-0.53 px against 0.49; the refits that leave the
// compromise gain 20-95).
constexpr double kBasinGain = 0.5;
constexpr int kPoolWords = kPoolMax / 64;  // a subset of the pool as a bit mask
// The refits of the re-consensus go to the runner's threads (RefineThreads)
// by their work, refits times pool pairs times the model's kRefitWeight (an
// F refit costs about twice an H one a pair): a thread for every
// kRefitWorkPerThread of it (some 0.1 ms), at most kRefitWorkers (there are
// a few dozen refits), and none unless that makes kRefitLeastWorkers: a
// hand-over has a latency of its own, which a few threads' worth of work
// must outweigh. Measured in kestrel_bench's sweep (all cores against one
// thread in the same run, 15 cores): with a thread for every 1024 and no
// least count, the fast mode's calls took 9-14% less time over the 45 cells
// on average, but stereo12's F calls at 1-2 px (12-20 refits of 113-118
// pairs, 2-4 threads) some 5% more; books F at 3 px (30 refits of 111
// pairs, 6 threads) 0.52 -> 0.41 ms from Python.
constexpr long kRefitWorkPerThread = 1024;
constexpr int kRefitWorkers = 8;
constexpr int kRefitLeastWorkers = 4;

// The passes over the pool that may stop early read it this many pairs at
// a time (a multiple of the lanes: each pair's error has the same bits
// whatever the blocks).
constexpr int kAbandonBlock = 64;

// The errors of a model over the pool `pix` (n pairs) into err, a block at
// a time; false as soon as fewer than `needed` of them can be under t (err
// then holds only the blocks read).
template <class Model>
bool consensus_of(const Pairs& pix, int n, const double* model, double t, int needed, double* err) {
  int under = 0;
  for (int q0 = 0; q0 < n; q0 += kAbandonBlock) {
    const int len = std::min(kAbandonBlock, n - q0);
    errors_of<Model>(pix, q0, len, model, err + q0);
    for (int q = q0; q < q0 + len; ++q) under += err[q] <= t;
    if (under + (n - q0 - len) < needed) return false;
  }
  return true;
}

// A view of the pairs in pixels (no normalisation): for scoring pixel models.
Pairs pixel_pairs(const double* u, const std::int32_t* idx, int n) {
  Pairs p;
  p.u = u;
  p.idx = idx;
  p.n = n;
  p.T1[0] = p.T2[0] = 1;
  p.S1 = p.S2 = 1;
  return p;
}

// The likelihood cost of a model's errors err[0..n) over the pool:
// mixture_nll of them up to kPool t (not a number: HUGE_VAL). `start` as
// mixture_nll's.
template <class Model>
double pool_score(const double* err, int n, double t, MixtureStart* start = nullptr) {
  const double v = mixture_nll(err, n, kPool * t, Model::chi, start);
  return std::isfinite(v) ? v : HUGE_VAL;
}

// The same for a pixel model over the pool `pix` (n pairs), its errors
// into err (n doubles) first.
template <class Model>
double pool_nll(const Pairs& pix, int n, const double* model, double t, double* err) {
  errors_of<Model>(pix, 0, n, model, err);
  return pool_score<Model>(err, n, t);
}

// A refit of the re-consensus: its pool pairs (a bit mask over the pool);
// its result, the refitted model and its likelihood cost over the pool
// (HUGE_VAL: not scored).
struct RefitTask {
  std::uint64_t set[kPoolWords];
};
struct RefitResult {
  double v;
  double model[9];
};

// The refits of one re-consensus, one task each (RefineThreads): each
// worker has its own scratch (n errors, n indices, the fit's work buffer of
// `work_len` doubles).
template <class Model>
struct Refits {
  const double* u;
  Pairs pix;  // the pool, in pixels
  const std::int32_t* pool;
  int n;
  double t;
  int input_core;
  MixtureStart input_fit;
  const RefitTask* tasks;
  RefitResult* results;
  double* err;
  std::int32_t* fit_idx;
  double* work;
  std::size_t work_len;

  // Task i: the least-squares fit to its pairs, its errors over the pool,
  // and its likelihood when its core holds kCoreShare of the input's.
  static void run(int i, int worker, void* ctx) {
    const Refits& r = *static_cast<const Refits*>(ctx);
    const RefitTask& task = r.tasks[i];
    RefitResult& out = r.results[i];
    out.v = HUGE_VAL;
    double* err = r.err + static_cast<std::size_t>(worker) * static_cast<std::size_t>(r.n);
    std::int32_t* fit_idx = r.fit_idx + static_cast<std::size_t>(worker) * static_cast<std::size_t>(r.n);
    double* work = r.work + static_cast<std::size_t>(worker) * r.work_len;
    int k = 0;
    for (int q = 0; q < r.n; ++q)
      if (task.set[q >> 6] >> (q & 63) & 1) fit_idx[k++] = r.pool[q];
    Model::fit(r.u, fit_idx, k, out.model, work);
    if (!all_finite(out.model, 9) || !(norm9(out.model) > 0)) return;
    // Its core, a block at a time: a refit that can no longer reach
    // kCoreShare of the input's is not scored (about half of them on
    // graf1_3), and the rest of its pass is not needed.
    const double least = kCoreShare * r.input_core;
    int core = 0;
    for (int q0 = 0; q0 < r.n; q0 += kAbandonBlock) {
      const int len = std::min(kAbandonBlock, r.n - q0);
      errors_of<Model>(r.pix, q0, len, out.model, err + q0);
      for (int q = q0; q < q0 + len; ++q) core += err[q] <= 0.25 * r.t;
      if (core + (r.n - q0 - len) < least) return;
    }
    MixtureStart from = r.input_fit;
    const double v = mixture_nll(err, r.n, kPool * r.t, Model::chi, &from, kHypothesisEmSteps);
    out.v = std::isfinite(v) ? v : HUGE_VAL;
  }
};

bool clean_homography_pool(const double* err, int N, double t, double share) {
  int m = 0;
  for (int i = 0; i < N; ++i) m += err[i] <= kPool * t;
  if (m < 3 * HModel::kSample) return true;
  const int stride = m > kPoolMax ? (m + kPoolMax - 1) / kPoolMax : 1;
  double pool[kPoolMax];
  int n = 0, core = 0;
  for (int i = 0, k = 0; i < N; ++i)
    if (err[i] <= kPool * t && k++ % stride == 0) {
      pool[n++] = err[i];
      core += err[i] <= 0.25 * t;
    }
  if (core == n) return true;
  MixtureStart fit;
  if (n > kCleanTestPairs) {
    double sub[kCleanTestPairs];
    const int every = (n + kCleanTestPairs - 1) / kCleanTestPairs;
    int k = 0;
    for (int q = 0; q < n; q += every) sub[k++] = pool[q];
    pool_score<HModel>(sub, k, t, &fit);
    if (1 - fit.p <= share) return true;
    fit = MixtureStart{};
  }
  pool_score<HModel>(pool, n, t, &fit);
  return 1 - fit.p <= share;
}

// Re-consensus by sampling (refine_search.h).
template <class Model>
bool resample(const double* u, int N, double t, const double* input, const double* input_err, double* best,
              WorkBuf<std::int32_t>& pool, int* pool_n, std::int32_t* near, const RefineThreads* threads,
              bool* no_memory, bool* cancelled, bool* clean) {
  *clean = false;
  // The pairs near the input into `near` (N entries of scratch), from the
  // errors the caller has of it.
  int m = 0;
  for (int i = 0; i < N; ++i)
    if (input_err[i] <= kPool * t) near[m++] = i;
  *pool_n = 0;
  if (m < 3 * Model::kSample) return false;
  const int stride = m > kPoolMax ? (m + kPoolMax - 1) / kPoolMax : 1;
  // The pool and its errors now; the search's buffers once it is known to
  // run.
  WorkBuf<double> err(static_cast<std::size_t>(m / stride + 1));
  if (!pool.reset(static_cast<std::size_t>(m / stride + 1)) || !err.ok()) {
    *no_memory = true;
    return false;
  }
  if (cancel_requested()) {
    *cancelled = true;
    return false;
  }
  int n = 0;
  for (int k = 0; k < m; k += stride) pool[n++] = near[k];
  *pool_n = n;
  // A homography's clean test reads the input's errors the caller has (the
  // plug-ins' pass), and of a large pool a fixed stride of at most
  // kCleanTestPairs (the share it estimates is then within about 0.03 of
  // the whole pool's, against a margin of 0.05-0.12 to the sets on either
  // side of kCleanShare): the pool's own pass and its whole mixture only
  // where the search runs.
  if (Model::kCleanPath) {
    int core = 0;
    for (int q = 0; q < n; ++q) core += input_err[pool[q]] <= 0.25 * t;
    if (core == n) {  // see below
      *clean = true;
      return false;
    }
    if (n > kCleanTestPairs) {
      double sub[kCleanTestPairs];
      const int every = (n + kCleanTestPairs - 1) / kCleanTestPairs;
      int k = 0;
      for (int q = 0; q < n; q += every) sub[k++] = input_err[pool[q]];
      MixtureStart fit;
      pool_score<Model>(sub, k, t, &fit);
      if (1 - fit.p <= kCleanShare) {
        *clean = true;
        return false;
      }
    }
  }
  const Pairs pix = pixel_pairs(u, pool.get(), n);
  errors_of<Model>(pix, 0, n, input, err.get());
  // A refit whose consensus in the pool is below half the input's is not
  // scored (the likelihood is the costly part), nor one whose core (its
  // pairs within t / 4) is below kCoreShare of the input's: a model that
  // gathers clearly fewer pairs at the noise's own scale is not the
  // inliers' basin.
  int input_consensus = 0, input_core = 0;
  for (int q = 0; q < n; ++q) {
    const double e = err[q];
    input_consensus += e <= t;
    input_core += e <= 0.25 * t;
  }
  // The least consensus of a hypothesis (and of its refits' sets): twice a
  // sample, half the input's.
  const int needed = std::max(2 * Model::kSample, (input_consensus + 1) / 2);
  // Every pool pair already within t / 4 of the input: no near-outliers
  // between the noise's scale and the pool's bound, so no compromise to
  // leave (a better basin would need pairs beyond the pool, which its
  // likelihood cannot see). Nothing to search.
  if (input_core == n) {
    *clean = Model::kCleanPath;
    return false;
  }
  // The input's fitted mixture over the pool: the score to beat, and the
  // start of each hypothesis' fit.
  MixtureStart input_fit;
  double best_nll = pool_score<Model>(err.get(), n, t, &input_fit);
  // A homography's pool that the mixture finds all but clean (at most
  // kCleanShare of it outside the inliers, a few scattered pairs): there is
  // no cluster of near-outliers that could hold the model in a compromise.
  // Nothing to search; the caller takes the clean path.
  if (Model::kCleanPath && 1 - input_fit.p <= kCleanShare) {
    *clean = true;
    return false;
  }
  WorkBuf<double> work(18 * static_cast<std::size_t>(n + Model::kSample));
  WorkBuf<std::int32_t> fit_idx(static_cast<std::size_t>(n));
  WorkBuf<double> merr(static_cast<std::size_t>(n));
  if (!work.ok() || !fit_idx.ok() || !merr.ok()) {
    *no_memory = true;
    return false;
  }
  // The sets of pairs to refit, as bit masks over the pool, in the order
  // the hypotheses give them; a set already among them is not refitted
  // again (the same model bit for bit, and so the same verdict; on a clean
  // set most hypotheses gather the same consensus).
  constexpr int kSeenMax = 2 * Model::kHypotheses;
  RefitTask refits[kSeenMax];
  int n_refits = 0;
  // The samples are drawn from the input's core (its pool pairs within
  // t / 4; `near` is free again): a cluster of near-outliers sits mostly
  // beyond it, so more of the samples are all inliers, and the refits
  // below take them to their own basin. A core too small for that: the
  // whole pool. With Model::kMixedSamples, every odd hypothesis is drawn
  // from the whole pool instead (see HModel).
  int ncore = 0;
  for (int q = 0; q < n; ++q)
    if (err[q] <= 0.25 * t) near[ncore++] = pool[q];
  const std::int32_t* source = near;
  if (ncore < 3 * Model::kSample) source = pool.get(), ncore = n;
  std::uint64_t g = 0x9E3779B97F4A7C15ull;  // xorshift64*, fixed seed
  auto draw = [&g](int below) {
    g ^= g >> 12, g ^= g << 25, g ^= g >> 27;
    return static_cast<int>(((g * 0x2545F4914F6CDD1Dull) >> 33) % static_cast<std::uint64_t>(below));
  };
  // First, in order on the calling thread: each hypothesis' sample, its
  // minimal fit and the sets of its refits.
  for (int h = 0; h < Model::kHypotheses; ++h) {
    if (h % 8 == 0 && cancel_requested()) {
      *cancelled = true;
      return false;
    }
    std::int32_t pick[Model::kSample];
    for (int j = 0; j < Model::kSample; ++j) {
      bool again = true;
      while (again) {
        pick[j] = Model::kMixedSamples && (h & 1) ? pool[draw(n)] : source[draw(ncore)];
        again = false;
        for (int q = 0; q < j; ++q) again = again || pick[q] == pick[j];
      }
    }
    double cand[9];
    Model::sample_fit(u, pick, Model::kSample, cand, work.get());
    if (!all_finite(cand, 9) || !(norm9(cand) > 0)) continue;
    // The hypothesis is refitted by least squares to its pairs of the pool
    // under t, and under t / 4, as a local optimisation does: a minimal fit
    // carries the noise of its few pairs, a refit that of its consensus;
    // the tighter refit leaves out a cluster of near-outliers that the
    // threshold admits.
    // The minimal fit's errors over the pool, once for both refits, a block
    // at a time: a hypothesis that can no longer gather `needed` pairs under
    // t is dropped before the rest of its pass (on graf1_3 two in three are,
    // most after half the pool).
    if (!consensus_of<Model>(pix, n, cand, t, needed, merr.get())) continue;
    for (double within : {t, 0.25 * t}) {
      RefitTask task{};
      int k = 0;
      for (int q = 0; q < n; ++q)
        if (merr[q] <= within) ++k, task.set[q >> 6] |= std::uint64_t{1} << (q & 63);
      if (k < needed) continue;
      bool again = false;
      for (int r = 0; r < n_refits && !again; ++r)
        again = std::memcmp(refits[r].set, task.set, sizeof task.set) == 0;
      if (!again) refits[n_refits++] = task;
    }
  }
  if (n_refits == 0) return false;
  // Then the refits, on the runner's threads when they are worth it, each
  // into its own result.
  const long refit_work = static_cast<long>(n_refits) * n * Model::kRefitWeight;
  int workers = 1;
  if (threads && threads->run && threads->workers > 1)
    workers = static_cast<int>(std::min<long>({static_cast<long>(threads->workers), static_cast<long>(kRefitWorkers),
                                              static_cast<long>(n_refits), refit_work / kRefitWorkPerThread}));
  if (workers < kRefitLeastWorkers) workers = 1;
  const std::size_t work_len = 18 * static_cast<std::size_t>(n + Model::kSample);
  RefitResult results[kSeenMax];
  WorkBuf<double> more_err, more_work;
  WorkBuf<std::int32_t> more_idx;
  Refits<Model> job{u, pix, pool.get(), n, t, input_core, input_fit, refits, results,
                    err.get(), fit_idx.get(), work.get(), work_len};
  if (workers > 1) {
    // Scratch for every worker. Where it cannot be had, the refits run on
    // the calling thread alone, in the buffers above (whose contents are no
    // longer needed), with the same answer: running out of memory does not
    // depend on the thread count.
    const std::size_t w = static_cast<std::size_t>(workers), nn = static_cast<std::size_t>(n);
    if (more_err.reset(w * nn) && more_idx.reset(w * nn) && more_work.reset(w * work_len)) {
      job.err = more_err.get();
      job.fit_idx = more_idx.get();
      job.work = more_work.get();
    } else {
      workers = 1;
    }
  }
  if (cancel_requested()) {
    *cancelled = true;
    return false;
  }
  if (workers > 1)
    threads->run(n_refits, &Refits<Model>::run, &job, workers);
  else
    for (int i = 0; i < n_refits; ++i) Refits<Model>::run(i, 0, &job);
  // Last, in order: the first refit of the least cost, when it beats the
  // input (a homography's by more than kBasinGain).
  bool found = false;
  if (Model::kCleanPath) best_nll -= kBasinGain * Model::P;
  for (int i = 0; i < n_refits; ++i)
    if (results[i].v < best_nll) {
      best_nll = results[i].v;
      std::memcpy(best, results[i].model, sizeof results[i].model);
      found = true;
    }
  return found;
}

template double pool_nll<HModel>(const Pairs&, int, const double*, double, double*);
template double pool_nll<FModel>(const Pairs&, int, const double*, double, double*);
template bool resample<HModel>(const double*, int, double, const double*, const double*, double*, WorkBuf<std::int32_t>&, int*,
                               std::int32_t*, const RefineThreads*, bool*, bool*, bool*);
template bool resample<FModel>(const double*, int, double, const double*, const double*, double*, WorkBuf<std::int32_t>&, int*,
                               std::int32_t*, const RefineThreads*, bool*, bool*, bool*);

}  // namespace refine_detail
}  // namespace kestrel
