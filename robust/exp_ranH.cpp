#include "robust/exp_ranH.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/shortcuts.h"
#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/driver_rules.h"
#include "robust/exact_loop.h"
#include "robust/rtools.h"
#include "robust/sample_loop.h"
#include "robust/threads.h"

namespace kestrel {

namespace {
// HDs over the pairs, split over the run's threads for large N.
struct HPass {
  const double *A, *u, *h;
  double* err;
  int N;
};
void hds_piece(int i0, int i1, void* ctx) {
  const HPass& p = *static_cast<const HPass*>(ctx);
  HDs_part(p.A, p.u, p.h, p.err, p.N, i0, i1);
}
void hds_split(const double* A, const double* u, const double* h, double* err, int N) {
  HPass p{A, u, h, err, N};
  split_pairs(N, run_threads(), hds_piece, &p);
}
}  // namespace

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
    hds_split(A, u, fit, ev->scratch, N);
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
  hds_split(A, u, fit, ev->scratch, N);
  const ScoreRec f = exp_inlidxs(ev->scratch, N, inl, t);
  if (exp_less(best, f)) {
    std::swap(ev->current, ev->scratch);
    best = f;
    std::memcpy(model, fit, sizeof fit);
  }
  return best;
}

namespace {

// The errors of the N pairs under h into err, with their count and score.
// The driver uses them only when the score beats `bar`, the best sample's
// score (for the best model or the best sample; the best model's score is
// never below it). Every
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
    if ((i0 & 511) == 448 && sample_abandoned()) return r;  // the run will not look at it
  }
  return r;
}

// The sample loop of exp_ransacH (robust/sample_loop.h): draw takes a
// sample's four draws from the pool; evaluate gathers its rows, tests its
// orientation, solves for the null vector with the rank test, tests its
// conditioning and scores it; apply takes every decision in sample order:
// the counts, the best model and best sample, the local optimisation and
// the stopping rule.
class HomographyLoop final : public ExactLoop {
 public:
  // One sample: its draws and what they yield.
  struct Slot {
    double A[72];           // 9 x 8 sample matrix (gathered by evaluate)
    std::int32_t drawn[4];  // the pool's last four entries after the draws
    std::int32_t at[4];     // where each draw was taken from (for undraw)
    enum Stage : int { misoriented, rank_deficient, ill_conditioned, scored } stage;
    double h[9];  // the null vector (stages ill_conditioned and scored)
    ScoreRec own;  // its count and score (stage scored)
    double* err[1];  // the slot's error vector: the errors of h where the pass ran to the end
  };
  static constexpr int kCandidates = 1;  // models a sample scores

  HomographyLoop(const double* u, int N, const RansacSettings& s, double* H, RunBuffers& run, Slot* slots)
      : ExactLoop(u, N, s, H, run, &bestv_, &ev_.best_sample), lo_(s.lo), slots_(slots) {
    ev_.current = run.errors.get();
    ev_.scratch = ev_.current + N;
    bestv_ = ev_.scratch + N;
    ev_.best_sample = nullptr;  // designates the buffer of the best sample's errors
  }

  bool draws_follow_generator() const override { return true; }

  bool draw(int k) override {
    if (!may_draw()) return false;
    Slot& s = slots_[k];
    // The draws alone (no rows copied); evaluate gathers the sample matrix.
    multirsample(design_, 0, 2, pool_, 4, N_, s.A, s.at);
    std::memcpy(s.drawn, pool_ + N_ - 4, sizeof s.drawn);
    ++ahead_;
    return true;
  }

  void undraw(int k) override {
    unsample(pool_, N_, 4, slots_[k].at);
    --ahead_;
  }

  void evaluate(int k, int worker) override {
    Slot& s = slots_[k];
    // The sample matrix, as multirsample lays it out: draw d is
    // s.drawn[3 - d].
    for (int d = 0; d < 4; ++d) {
      const std::ptrdiff_t c = s.drawn[3 - d];
      for (int j = 0; j < 9; ++j)
        for (int e = 0; e < 2; ++e)
          s.A[j * 8 + d * 2 + e] = design_[static_cast<std::ptrdiff_t>(j) * N_ * 2 + c * 2 + e];
    }
    if (!all_Hori_valid(u_, s.drawn)) {  // the orientation test
      s.stage = Slot::misoriented;
      return;
    }
    // The null vector and the rank test (null98 where it can show the
    // answer, else the full SVD).
    if (!h_null_vector(s.A, s.h)) {
      s.stage = Slot::rank_deficient;
      return;
    }
    if (h_det_ratio(s.h) < kMinDetRatio) {  // too ill-conditioned to score
      s.stage = Slot::ill_conditioned;
      return;
    }
    s.stage = Slot::scored;
    s.own = score_sample(design_, u_, s.h, s.err[0], N_, threshold_, bar_.load(std::memory_order_relaxed));
  }

  Step apply(int k) override {
    Slot& s = slots_[k];
    count_sample(s.drawn, 4);
    if (s.stage == Slot::misoriented) ++nrej_;
    if (s.stage >= Slot::ill_conditioned) std::memcpy(h_, s.h, sizeof h_);
    if (s.stage == Slot::scored) {
      const bool improved = record_sample(s);
      bool recount = improved;
      if (homography_lo_first_due(drawn_, nlo_, book_.best_sample().rec()) || lo_due_on_new_best(drawn_, new_best_sample_)) {
        ++nlo_;
        observe_lo_trigger(drawn_);
        const ScoreRec cand = optimise(s.own);
        if (cand.count == kCancelled.count) {
          status_ = RunStatus::cancelled;
          return Step::stop;
        }
        if (accept(cand)) recount = true;
      }
      if (recount) limit_.lower_to(homography_samples_needed(book_.best().count, N_, conf_));
    }
    return next_step();
  }

  // The local optimisation a run that never fired its trigger owes (LO on),
  // and the outputs.
  RunStatus finish(const EstimateOutputs& out) {
    if (status_ != RunStatus::ok) return status_;
    if (nlo_ == 0 && lo_ != LocalOpt::off) {
      nlo_ = 1;
      const ScoreRec cand = optimise(ScoreRec{0, 0.0});
      if (cand.count == kCancelled.count) return RunStatus::cancelled;
      accept(cand);
    }
    // LO off fires the trigger too (its count decides the first firing) but
    // reports no optimisation.
    write_outputs(out, lo_ != LocalOpt::off ? nlo_ : 0);
    out.stats[2] = nrej_;
    return RunStatus::ok;
  }

 private:
  // A scored sample: the best model and the best sample it may become
  // (RunBest::record; a sample that either decision keeps beat the best
  // sample's score when it was evaluated too, so its pass ran to the end).
  // A new best sample also raises the bar of the early exit. True when it
  // became the best model.
  bool record_sample(Slot& s) {
    const RunBest::Recorded r = book_.record(s.own, h_, ev_.current, s.err[0]);
    new_best_sample_ = r.new_best_sample;
    if (new_best_sample_) bar_.store(s.own.score, std::memory_order_relaxed);
    return r.improved;
  }

  // The local optimisation from the best sample (LO on); with LO off or
  // counted only, the sample's own record, which the best already holds.
  ScoreRec optimise(const ScoreRec& own) {
    if (lo_ != LocalOpt::on) return own;
    if (!ev_.best_sample) return ScoreRec{0, 0.0};
    return exp_iterH(u_, N_, inl_, 4, h_, design_, threshold_, 2 * threshold_, &ev_, scratch_,
                     inl_limit_);
  }
  // A candidate of the local optimisation replaces the best model when it
  // scores higher and is well conditioned (the test its samples pass too;
  // the F driver has no conditioning test).
  bool accept(const ScoreRec& cand) { return h_det_ratio(h_) > kMinDetRatio && book_.accept(cand, h_, ev_.current); }

  // LO as this driver reads it: on, off, or the trigger's firings counted
  // (the F driver has no count_only).
  const LocalOpt lo_;
  Slot* slots_;

  HErrVecs ev_;
  double* bestv_;
  bool new_best_sample_ = false;   // the sample applied last became the best sample
  std::atomic<double> bar_{0.0};  // the best sample's score, for the early exit of evaluate
  int nrej_ = 0;
  double h_[9] = {};
};

}  // namespace

RunStatus exp_ransacH(const double* u, int N, const RansacSettings& s, const EstimateOutputs& out) {
  // Two design rows per pair; current, scratch and best errors.
  const DriverShape shape{4, 2, 3, lin_hg};
  return run_exact<HomographyLoop>(u, N, s, shape, out, [&](RunBuffers& run, HomographyLoop::Slot* ring) {
    return HomographyLoop(u, N, s, out.model, run, ring);
  });
}

}  // namespace kestrel
