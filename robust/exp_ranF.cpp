#include "robust/exp_ranF.h"

#include <algorithm>
#include <cstring>

#include "geometry/Ftools.h"
#include "numeric/console.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/randgen.h"
#include "robust/rtools.h"

namespace kestrel {

// ---------------------------------------------------------------- scoring

double exp_j(double e, double t) {
  if (t == 0) return 0.0;
  const double cut = (t * 9) * 0.25;
  if (e >= cut) return 0.0;
  return 1.0 - e / (2.25 * t);
}

namespace {

// Scoring runs in blocks: the terms of a block come from a loop without
// branches or calls, which vectorises, and are then summed one by one in
// index order, so the score has the bits of the plain running sum.
constexpr int kScoreBlock = 256;

// term[k] = exp_j(err[k], t) for k < n.
inline void score_terms(const double* err, int n, double t, double* term) {
  const bool none = t == 0;
  const double cut = (t * 9) * 0.25, den = 2.25 * t;
  for (int k = 0; k < n; ++k) {
    const double e = err[k];
    const double q = 1.0 - e / den;
    term[k] = none || e >= cut ? 0.0 : q;
  }
}

}  // namespace

ScoreRec exp_inlidxs(const double* err, int n, std::int32_t* inl, double t) {
  ScoreRec r{0, 0.0};
  double term[kScoreBlock];
  std::int32_t found[kScoreBlock];
  for (int i0 = 0; i0 < n; i0 += kScoreBlock) {
    const int m = std::min(kScoreBlock, n - i0);
    const double* e = err + i0;
    score_terms(e, m, t, term);
    double s = r.score;
    int c = 0;
    for (int k = 0; k < m; ++k) {
      s += term[k];
      found[c] = i0 + k;  // kept only when it is an inlier
      c += e[k] <= t;
    }
    r.score = s;
    std::memcpy(inl + r.count, found, sizeof(std::int32_t) * static_cast<std::size_t>(c));
    r.count += c;
  }
  return r;
}

ScoreRec exp_score(const double* err, int n, double t) { return exp_score_from(ScoreRec{0, 0.0}, err, n, t); }

ScoreRec exp_score_from(ScoreRec start, const double* err, int n, double t) {
  ScoreRec r = start;
  double term[kScoreBlock];
  for (int i0 = 0; i0 < n; i0 += kScoreBlock) {
    const int m = std::min(kScoreBlock, n - i0);
    const double* e = err + i0;
    score_terms(e, m, t, term);
    int c = 0;
    for (int k = 0; k < m; ++k) c += e[k] <= t;
    double s = r.score;
    for (int k = 0; k < m; ++k) s += term[k];
    r.score = s;
    r.count += c;
  }
  return r;
}

int exp_less(int, int, double scoreA, double scoreB) { return scoreA < scoreB ? 1 : 0; }

void exp_FDs(const double* u, const double* F, double* err, int n) { FDs(u, F, err, n); }

void exp_exFDs(const double* u, const double* F, double* err, double* w, int n) {
  exFDs(u, F, err, w, n);
}

void exp_checkerrs(ErrTable errs) {
  if (errs[0] == errs[1] || errs[0] == errs[2] || errs[1] == errs[2])
    console_print("************ ERROR !!!!! *********************");
}

// ------------------------------------------------- local optimisations

namespace {

constexpr ScoreRec kOutOfMemory{-1, 0.0};

void copy9(double* dst, const double* src) { std::memcpy(dst, src, 9 * sizeof(double)); }

}  // namespace

ScoreRec exp_iterF(const double* u, int N, std::int32_t* inl, int K, double* model, double t,
                   double t0, ErrTable errs, double* work, int inl_limit) {
  WorkBuf<double> weights(static_cast<std::size_t>(N));
  if (!weights.ok()) return kOutOfMemory;
  const double step = (t0 - t) / K;
  double tau = t0;

  ScoreRec best = exp_inlidxs(errs[4], N, inl, t);
  double fit[9];
  u2f(u, inl, best.count, fit, work);

  // The fit's errors go to slot 1; a fit that becomes the best trades
  // places with slot 0, so slot 1 is always the scratch vector.
  for (int i = 0; i < K; ++i) {
    if (cancel_requested()) return kCancelled;
    exp_exFDs(u, fit, errs[1], weights.get(), N);
    const ScoreRec cs = exp_inlidxs(errs[1], N, inl, t);
    const double* evaluated = errs[1];
    if (exp_less(best, cs)) {
      std::swap(errs[0], errs[1]);
      evaluated = errs[0];
      copy9(model, fit);
      best = cs;
    }
    const int c1 = exp_inlidxs(evaluated, N, inl, tau).count;
    if (c1 < 8) return best;
    const unsigned M = std::max(static_cast<unsigned>(inl_limit), 8u);
    const std::int32_t* kept = inl;
    int nkept = c1;
    if (static_cast<unsigned>(c1) > M) {
      kept = randsubset(inl, c1, static_cast<int>(M));
      nkept = static_cast<int>(M);
    }
    u2fw(u, kept, weights.get(), nkept, fit, work);
    if (i + 1 == K) break;
    tau -= step;
  }

  exp_FDs(u, fit, errs[1], N);
  const ScoreRec cs = exp_inlidxs(errs[1], N, inl, t);
  if (exp_less(best, cs)) {
    std::swap(errs[0], errs[1]);
    copy9(model, fit);
    best = cs;
  }
  return best;
}

ScoreRec exp_inFrani(const double* u, int N, std::int32_t* inl, int n, ScoreRec best,
                     ErrTable errs, double t, double* work, double* model, int n_inner,
                     int inl_limit) {
  WorkBuf<std::int32_t> own(static_cast<std::size_t>(N));
  if (!own.ok()) return kOutOfMemory;
  if (n <= 15) return ScoreRec{0, 0.0};

  std::swap(errs[0], errs[2]);  // slot 2 keeps the errors of the model handed over
  ScoreRec result = best;
  const int k = std::min(n / 2, 14);
  double inner[9];
  for (int s = 0; s < n_inner; ++s) {
    if (cancel_requested()) return kCancelled;
    const std::int32_t* subset = randsubset(inl, n, k);
    u2f(u, subset, k, inner, work);
    exp_FDs(u, inner, errs[0], N);
    errs[4] = errs[0];
    const ScoreRec cs = exp_iterF(u, N, own.get(), 4, inner, t, 2 * t, errs, work, inl_limit);
    if (cs.count < 0) return cs;
    if (exp_less(result, cs)) {
      result = cs;
      std::swap(errs[0], errs[2]);
      copy9(model, inner);
    }
  }
  std::swap(errs[0], errs[2]);
  return result;
}

// ------------------------------------------------------------- driver

namespace {

LoStartObserver g_lo_observer = nullptr;
void* g_lo_observer_ctx = nullptr;

// The buffers of one run, freed on every way out.
struct FRun {
  WorkBuf<std::int32_t> pool, inl;
  WorkBuf<double> design, scratch, errbufs;
  bool allocate(int N) {
    const std::size_t n = static_cast<std::size_t>(N);
    return pool.reset(n) && inl.reset(n) && design.reset(9 * n) && scratch.reset(18 * n) &&
           errbufs.reset(5 * n);
  }
};

}  // namespace

void set_lo_start_observer(LoStartObserver obs, void* ctx) {
  g_lo_observer = obs;
  g_lo_observer_ctx = ctx;
}

RunStatus exp_ransacF(const double* u, int N, int max_samples, double* F, std::uint8_t* INL,
                      std::int32_t* STATS, double threshold, double conf, int lo, int inl_limit,
                      FLocalOpt variant) {
  if (N < 7) return RunStatus::ok;  // no sample of seven can be drawn
  RunBuffers run;  // one design row per pair; four error vectors and a spare
  if (!run.allocate(N, 1, 5)) return RunStatus::out_of_memory;
  std::int32_t* pool = run.pool.get();
  std::int32_t* inl = run.inl.get();
  double* design = run.design.get();
  double* scratch = run.scratch.get();
  for (int i = 0; i < N; ++i) pool[i] = i;
  lin_fm(u, design, pool, N);

  ErrTable errs;
  for (int s = 0; s < 4; ++s) errs[s] = run.errors.get() + static_cast<std::size_t>(s) * N;
  errs[4] = nullptr;
  // A fifth buffer outside the table. When the best sample's errors sit in
  // slot 0, the one the refit below overwrites, they are parked here first,
  // so the local optimisation always starts from the best sample model.
  double* spare = run.errors.get() + 4 * static_cast<std::size_t>(N);

  ScoreRec best{0, 0.0};
  double best_sample_score = 0.0;
  bool recorded = false, have_best = false;
  int drawn = 0, nlo = 0, limit = max_samples;

  double A[81], basis[81], cubic[4], roots[3], cur[9];
  std::int32_t wl[18];
  const std::int32_t* drawn7 = pool + N - 7;

  // Steps L1-L6: refit the best sample's inliers and hand them to the
  // plug-in's local optimisation. Returns why the run must stop, if it must.
  bool accepted = false;
  auto local_optimisation = [&]() -> RunStatus {
    ++nlo;
    const int c2 = exp_inlidxs(errs[4], N, inl, 2 * threshold).count;
    const bool parked = errs[4] == errs[0];
    if (parked) std::swap(errs[0], spare);
    u2f(u, inl, c2, cur, scratch);
    exp_FDs(u, cur, errs[0], N);
    const int c3 = exp_inlidxs(errs[0], N, inl, threshold).count;
    if (g_lo_observer)
      g_lo_observer(errs[4], N, best_sample_score, threshold, parked, g_lo_observer_ctx);
    const ScoreRec cs =
        variant == FLocalOpt::inner_ransac
            ? exp_inFrani(u, N, inl, c3, best, errs, threshold, scratch, cur, 10, inl_limit)
            : exp_iterF(u, N, inl, 10, cur, threshold, 32 * threshold, errs, scratch, inl_limit);
    if (cs.count == kCancelled.count) return RunStatus::cancelled;
    if (cs.count < 0) return RunStatus::out_of_memory;
    if (exp_less(best, cs)) {
      std::swap(errs[0], errs[3]);
      best = cs;
      copy9(F, cur);
      have_best = true;
      accepted = true;
    }
    return RunStatus::ok;
  };

  int seed = rand();
  while (max_samples > 0) {
    if (cancel_requested()) return RunStatus::cancelled;
    ++drawn;                                            // S1
    exp_checkerrs(errs);                                // S2
    srand(static_cast<unsigned>(seed));                 // S3
    rsampleT(design, 9, pool, 7, N, A);
    seed = rand();
    observe_sample(drawn7, 7);
    std::fill(A + 63, A + 81, 0.0);                     // S4
    if (nullspace(A, basis, 9, wl) == 2) {
      bool improved = false, lo_now = false;            // S5
      int maxc = 0;
      const double* F1 = basis;
      const double* D = basis + 9;
      slcm(F1, basis + 9, cubic);
      const int m = rroots3(cubic, roots);
      for (int j = 0; j < m; ++j) {                     // S6
        const double x = roots[j];
        for (int i = 0; i < 9; ++i) cur[i] = x * F1[i] + (1 - x) * D[i];
        if (!all_ori_valid(cur, u, drawn7, 7)) continue;
        exp_FDs(u, cur, errs[j], N);
        const ScoreRec cs = exp_inlidxs(errs[j], N, inl, threshold);
        maxc = std::max(maxc, cs.count);
        double* held = errs[j];
        if (exp_less(best, cs)) {
          std::swap(errs[j], errs[3]);
          held = errs[3];
          best = cs;
          copy9(F, cur);
          have_best = improved = true;
        }
        if (exp_less(0, cs.count, best_sample_score, cs.score)) {
          best_sample_score = cs.score;
          errs[4] = held;
          recorded = true;
          if (drawn > 50 && lo) lo_now = true;
        }
      }
      ++STATS[2 + maxc];                                // S7
      accepted = false;
      if (lo && ((drawn == 50 && recorded) || lo_now))  // S8, S9
        if (const RunStatus st = local_optimisation(); st != RunStatus::ok) return st;
      if (improved || accepted) {                       // S10
        const int L = nsamples(best.count + 1, N, 7, conf);
        if (L < limit) limit = L;
      }
    }
    if (drawn >= limit) break;                          // S11
  }

  if (lo && nlo == 0 && recorded)                       // E1
    if (const RunStatus st = local_optimisation(); st != RunStatus::ok) return st;

  for (int i = 0; i < N; ++i)                           // E2
    INL[i] = have_best && errs[3][i] <= threshold ? 1 : 0;
  STATS[0] = drawn;                                     // E3
  STATS[1] = nlo;
  return RunStatus::ok;
}

}  // namespace kestrel
