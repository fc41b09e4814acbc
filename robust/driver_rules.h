// The bookkeeping rules both RANSAC drivers follow, in one place: the best
// sample, the trigger of the local optimisation, the stopping rule, the
// work of a run and the inlier mask it ends with. Where the homography and
// the fundamental-matrix drivers differ, both forms are here side by side
// with the difference stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "robust/rtools.h"
#include "robust/run_status.h"
#include "robust/score.h"

namespace kestrel {

// The best sample model so far: the highest score of a minimal-sample model
// (not of a local optimisation's fit), which the local optimisation starts
// from. Its score also bounds the early exit of a pass over the pairs.
class BestSample {
 public:
  // Records `own` when it beats the best sample; true then.
  bool offer(const ScoreRec& own) {
    if (!exp_less(rec_, own)) return false;
    rec_ = own;
    recorded_ = true;
    return true;
  }
  const ScoreRec& rec() const { return rec_; }
  bool recorded() const { return recorded_; }

 private:
  ScoreRec rec_{0, 0.0};
  bool recorded_ = false;
};

// The best model of a run and its best sample, as both drivers decide them
// in sample order, with the error vectors that hold their errors. A driver
// keeps its error vectors as pointers it exchanges (never copies); RunBest
// is given two of them by address: `best_errors`, the one that holds the
// best model's errors, and `sample_errors`, the one that designates the
// best sample's (the local optimisation starts from it). `model` is the
// run's output, 9 doubles, written whenever the best model changes.
class RunBest {
 public:
  RunBest(double* model, double** best_errors, double** sample_errors)
      : model_(model), best_errors_(best_errors), sample_errors_(sample_errors) {}

  struct Recorded {
    bool improved;         // it became the best model
    bool new_best_sample;  // it became the best sample
  };

  // A scored minimal-sample model m (record `own`) whose errors are in
  // slot_errors, a vector of the sample's slot. Where a decision keeps its
  // errors, they take the place of `working`, the driver's vector, which the
  // slot keeps instead; as the best model they then trade places with the
  // best model's vector.
  Recorded record(const ScoreRec& own, const double* m, double*& working, double*& slot_errors) {
    if (exp_less(best_, own) || exp_less(best_sample_.rec(), own)) std::swap(working, slot_errors);
    double* held = working;
    Recorded r{exp_less(best_, own) != 0, false};
    if (r.improved) {
      std::swap(working, *best_errors_);
      held = *best_errors_;
      take(own, m);
    }
    r.new_best_sample = best_sample_.offer(own);
    if (r.new_best_sample) *sample_errors_ = held;
    return r;
  }

  // A fit m of the local optimisation (record `cand`, its errors in
  // `working`) replaces the best model when it scores higher; true then.
  bool accept(const ScoreRec& cand, const double* m, double*& working) {
    if (!exp_less(best_, cand)) return false;
    std::swap(working, *best_errors_);
    take(cand, m);
    return true;
  }

  const ScoreRec& best() const { return best_; }
  const double* best_errors() const { return *best_errors_; }
  const BestSample& best_sample() const { return best_sample_; }
  bool have_best() const { return have_best_; }

 private:
  void take(const ScoreRec& rec, const double* m) {
    best_ = rec;
    std::memcpy(model_, m, 9 * sizeof(double));
    have_best_ = true;
  }

  double* model_;
  double** best_errors_;
  double** sample_errors_;
  ScoreRec best_{0, 0.0};
  BestSample best_sample_;
  bool have_best_ = false;
};

// The sample at which the local optimisation runs first.
constexpr int kLoTriggerSample = 50;

// First firing of the trigger. The homography driver fires at the first
// scored sample from kLoTriggerSample on at which no optimisation has run
// yet and the best sample has more than its own four pairs as inliers; the
// fundamental-matrix driver fires at sample kLoTriggerSample exactly, when
// any best sample was recorded (otherwise its finish runs one).
inline bool homography_lo_first_due(int drawn, int optimisations, const ScoreRec& best_sample) {
  return drawn >= kLoTriggerSample && optimisations == 0 && best_sample.count > 4;
}
inline bool fundamental_lo_first_due(int drawn, const BestSample& best_sample) {
  return drawn == kLoTriggerSample && best_sample.recorded();
}

// Later firings, both drivers: every new best sample after sample
// kLoTriggerSample.
inline bool lo_due_on_new_best(int drawn, bool new_best_sample) {
  return new_best_sample && drawn > kLoTriggerSample;
}

// The stopping rule: the samples needed for confidence `conf` that one of
// them held only inliers, given the best model's inlier count. The
// fundamental-matrix driver counts one inlier more than its best model has.
inline int homography_samples_needed(int inliers, int N, double conf) {
  return nsamples(inliers, N, 4, conf);
}
inline int fundamental_samples_needed(int inliers, int N, double conf) {
  return nsamples(inliers + 1, N, 7, conf);
}

// The sample limit of a run: max_samples, lowered by the stopping rule
// (lower_to, the exact drivers), or following the fast mode's estimate of
// the samples needed (follow: the sequential test's estimate may rise when
// the test is designed anew), never above max_samples.
class SampleLimit {
 public:
  explicit SampleLimit(int max_samples) : limit_(max_samples), max_(max_samples) {}
  void lower_to(int needed) {
    if (needed < limit_) limit_ = needed;
  }
  void follow(int needed) { limit_ = needed < max_ ? needed : max_; }
  bool reached(int drawn) const { return drawn >= limit_; }
  int value() const { return limit_; }

 private:
  int limit_, max_;
};

// The finished run's inlier mask: INL[i] = 1 where err[i] <= t, the errors
// of the best model; all 0 when no model ever became the best.
inline void write_inlier_mask(const double* err, int N, double t, bool have_best, std::uint8_t* INL) {
  for (int i = 0; i < N; ++i) INL[i] = have_best && err[i] <= t ? 1 : 0;
}
// The same with the errors in another order than the pairs': err[i] is
// the error of pair order[i] (the fast mode's order of verification).
inline void write_inlier_mask(const double* err, int N, double t, bool have_best, const std::int32_t* order,
                              std::uint8_t* INL) {
  for (int i = 0; i < N; ++i) INL[order[i]] = have_best && err[i] <= t ? 1 : 0;
}

// The work of a run set up: the buffers, the index pool 0..N-1 and the
// design rows of every pair by `design` (lin_hg or lin_fm). False when a
// buffer cannot be allocated.
inline bool start_run(RunBuffers& run, const double* u, int N, std::size_t rows_per_pair,
                      std::size_t error_vectors,
                      void (*design)(const double*, double*, const std::int32_t*, int)) {
  if (!run.allocate(N, rows_per_pair, error_vectors)) return false;
  std::int32_t* pool = run.pool.get();
  for (int i = 0; i < N; ++i) pool[i] = i;
  design(u, run.design.get(), pool, N);
  return true;
}

}  // namespace kestrel
