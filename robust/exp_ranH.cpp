#include "robust/exp_ranH.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/dense.h"
#include "numeric/shortcuts.h"
#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/rtools.h"

namespace kestrel {

ScoreRec exp_iterH(const double* u, int N, std::int32_t* inl, int iterations, double* model,
                   const double* A, double t, double t_max, HErrVecs* ev, double* work,
                   int inl_limit) {
  const double step = (t_max - t) / iterations;
  ScoreRec best = exp_inlidxs(ev->best_sample, N, inl, t);
  if (best.count <= 3) return ScoreRec{0, 0.0};

  double fit[9];
  u2h(u, inl, best.count, fit, work);  // all inliers: no limit on the first fit
  double theta = t_max;
  for (int k = 0; k < iterations; ++k) {
    if (cancel_requested()) return kCancelled;
    HDs(A, u, fit, ev->scratch, N);
    const ScoreRec a = exp_inlidxs(ev->scratch, N, inl, t);
    const int ib = exp_inlidxs(ev->scratch, N, inl, theta).count;
    if (exp_less(best, a)) {
      std::swap(ev->current, ev->scratch);
      best = a;
      std::memcpy(model, fit, sizeof fit);
    }
    if (ib <= 3) return best;
    const unsigned limit = static_cast<unsigned>(inl_limit), count = static_cast<unsigned>(ib);
    unsigned m = count;
    if (limit < count) m = limit > 3 ? limit : 4;
    if (m >= count) m = count;
    if (m < count)
      u2h(u, randsubset(inl, ib, static_cast<int>(m)), static_cast<int>(m), fit, work);
    else
      u2h(u, inl, ib, fit, work);
    if (k + 1 < iterations) theta -= step;
  }
  HDs(A, u, fit, ev->scratch, N);
  const ScoreRec f = exp_inlidxs(ev->scratch, N, inl, t);
  if (exp_less(best, f)) {
    std::swap(ev->current, ev->scratch);
    best = f;
    std::memcpy(model, fit, sizeof fit);
  }
  return best;
}

namespace {

// Step 6: the errors of the N pairs under h into err, with their count and
// score. The driver uses them only when the score beats `bar`, the best
// sample's score (steps 7 and 8; the best score is never below it). Every
// score term lies in [0, 1], so after k pairs with score s the final score
// is at most (s + (N - k)) (1 + u)^(N - k), u = 2^-53 the rounding of each
// addition; once a bound above that cannot beat `bar` the pass stops and
// returns {0, -inf}, which beats nothing either. A NaN never stops it. With
// the early_exit shortcut off (numeric/shortcuts.h) the pass always runs
// to the end.
ScoreRec score_sample(const double* design, const double* u, const double* h, double* err, int N,
                      double threshold, double bar) {
  constexpr int kPiece = 64;
  if (!shortcut_on(Shortcut::early_exit)) {
    HDs(design, u, h, err, N);
    return exp_score(err, N, threshold);
  }
  ScoreRec r{0, 0.0};
  for (int i0 = 0; i0 < N; i0 += kPiece) {
    const int i1 = N - i0 > kPiece ? i0 + kPiece : N;
    HDs_part(design, u, h, err, N, i0, i1);
    r = exp_score_from(r, err + i0, i1 - i0, threshold);
    const double rest = static_cast<double>(N - i1);
    // (1 + (rest + 4) 2^-51) covers (1 + u)^rest and the three roundings here.
    if (i1 < N && (r.score + rest) * (1.0 + (rest + 4.0) * 0x1p-51) <= bar)
      return ScoreRec{0, -std::numeric_limits<double>::infinity()};
  }
  return r;
}

// |det(h) / h[8]^3|, the conditioning of a homography; NaN when h[8] = 0
// and det(h) = 0.
double det_ratio(const double* h) {
  const double s = h[8];
  return std::fabs(det3(h) / (s * s * s));
}

}  // namespace

RunStatus exp_ransacH(const double* u, int N, int max_samples, double* H, std::uint8_t* INL,
                      int lo, double threshold, double conf, std::int32_t* STATS, int inl_limit) {
  if (N < 4) return RunStatus::ok;  // no sample of four can be drawn
  RunBuffers run;  // two design rows per pair; current, scratch and best errors
  if (!run.allocate(N, 2, 3)) return RunStatus::out_of_memory;
  std::int32_t* pool = run.pool.get();
  std::int32_t* inl = run.inl.get();
  double* design = run.design.get();
  double* scratch = run.scratch.get();
  for (int i = 0; i < N; ++i) pool[i] = i;
  lin_hg(u, design, pool, N);

  HErrVecs ev;
  ev.current = run.errors.get();
  ev.scratch = ev.current + N;
  double* bestv = ev.scratch + N;
  ev.best_sample = nullptr;  // designates the buffer of the best sample's errors

  ScoreRec best{0, 0.0}, best_sample{0, 0.0};
  int drawn = 0, nlo = 0, nrej = 0, limit = max_samples;
  bool improved = false, have_best = false;
  double A[72], d[8], U[81], V[64], h[9];
  const std::int32_t* drawn4 = pool + N - 4;

  // Steps 10-11: the local optimisation and its acceptance.
  auto refine = [&](const ScoreRec& own) -> ScoreRec {
    if (lo != 2) return own;
    if (!ev.best_sample) return ScoreRec{0, 0.0};
    return exp_iterH(u, N, inl, 4, h, design, threshold, 2 * threshold, &ev, scratch, inl_limit);
  };
  auto accept = [&](const ScoreRec& cand) -> bool {
    if (!(exp_less(best, cand) && det_ratio(h) > 0.1)) return false;
    std::swap(ev.current, bestv);
    best = cand;
    std::memcpy(H, h, sizeof h);
    have_best = true;
    return true;
  };

  while (max_samples > 0) {
    if (cancel_requested()) return RunStatus::cancelled;
    ++drawn;                                                       // 1
    multirsample(design, 9, 2, pool, 4, N, A);
    observe_sample(drawn4, 4);
    if (!all_Hori_valid(u, drawn4)) {                              // 2
      ++nrej;
    } else {
      svduv(d, A, U, 9, V, 8);                                     // 3
      if (!(2.2204e-16 * d[0] * 9 > d[7])) {
        for (int i = 0; i < 9; ++i) h[i] = U[9 * i + 8];           // 4
        if (!(det_ratio(h) < 0.1)) {                               // 5
          ScoreRec own = score_sample(design, u, h, ev.current, N, threshold, best_sample.score);  // 6
          double* held = ev.current;
          if (exp_less(best, own)) {                               // 7
            std::swap(ev.current, bestv);
            held = bestv;
            best = own;
            std::memcpy(H, h, sizeof h);
            have_best = improved = true;
          }
          bool new_best_after_50 = false;
          if (exp_less(best_sample, own)) {                        // 8
            ev.best_sample = held;
            best_sample = own;
            new_best_after_50 = drawn > 50;
          }
          bool recompute = improved;
          if ((drawn >= 50 && nlo == 0 && best_sample.count > 4) || new_best_after_50) {  // 9
            ++nlo;                                                 // 10
            const ScoreRec cand = refine(own);
            if (cand.count == kCancelled.count) return RunStatus::cancelled;
            if (accept(cand)) recompute = true;                    // 11
          }
          if (recompute) {                                         // 12
            const int J = nsamples(best.count, N, 4, conf);
            improved = false;
            if (J < limit) limit = J;
          }
        }
      }
    }
    if (drawn >= limit) break;                                     // 13
  }

  if (nlo == 0 && lo != 0) {                                       // 14
    nlo = 1;
    const ScoreRec cand = refine(ScoreRec{0, 0.0});
    if (cand.count == kCancelled.count) return RunStatus::cancelled;
    accept(cand);
  }

  for (int i = 0; i < N; ++i) INL[i] = have_best && bestv[i] <= threshold ? 1 : 0;  // 15
  STATS[0] = drawn;                                                // 16
  STATS[1] = lo != 0 ? nlo : 0;
  STATS[2] = nrej;
  return RunStatus::ok;
}

}  // namespace kestrel
