// What the two exact drivers (exp_ransacH, exp_ransacF) share around their
// sample loops: the loop's members that mean the same in both and the steps
// both take alike (ExactLoop: the draw against the sample limit, the count
// of a sample applied, the stop, the mask and STATS[0 .. 1] of the finished
// run), and the run that sets a loop up, runs its samples and finishes it
// (run_exact). What a sample yields, the trigger of the local optimisation,
// the optimisation itself, what STATS[1] counts and STATS[2 ..] stay with
// each driver: there their rules differ (driver_rules.h states how).
#pragma once

#include <cstddef>
#include <cstdint>

#include "robust/driver_rules.h"
#include "robust/options.h"
#include "robust/rtools.h"
#include "robust/run_status.h"
#include "robust/sample_loop.h"
#include "robust/threads.h"

namespace kestrel {

// The shape of a driver's run.
struct DriverShape {
  int sample_size;              // pairs of a minimal sample; fewer pairs draw nothing
  std::size_t rows_per_pair;    // design rows of one pair (lin_hg 2, lin_fm 1)
  std::size_t error_vectors;    // the run's own error vectors of N doubles
  void (*design)(const double*, double*, const std::int32_t*, int);  // lin_hg or lin_fm
};

// The members of an exact sample loop: the run's inputs and settings, its
// buffers (RunBuffers, owned by run_exact), the best model and best sample,
// the sample limit and the counts both drivers keep.
class ExactLoop : public SampleLoop {
 protected:
  // best_errors / sample_errors: the derived loop's designators of the best
  // model's and the best sample's error vectors (RunBest); members of the
  // derived loop, given by address before they are set.
  ExactLoop(const double* u, int N, const RansacSettings& s, double* model, RunBuffers& run,
            double** best_errors, double** sample_errors)
      : u_(u), N_(N), threshold_(s.threshold), conf_(s.confidence), inl_limit_(s.inlier_limit),
        pool_(run.pool.get()), inl_(run.inl.get()), design_(run.design.get()), scratch_(run.scratch.get()),
        book_(model, best_errors, sample_errors), limit_(s.max_samples) {}

  // A sample may be drawn: the sample limit is above the samples drawn
  // ahead (the limit only falls, so a sample drawn may still go unapplied).
  bool may_draw() const { return !limit_.reached(ahead_); }
  // The sample applied next, `k` draws: counted and shown to the sample
  // observer (robust/rtools.h), in sample order.
  void count_sample(const std::int32_t* drawn, int k) {
    ++drawn_;
    observe_sample(drawn, k);
  }
  // After a sample's decisions: the run stops once the samples applied reach
  // the sample limit.
  Step next_step() const { return limit_.reached(drawn_) ? Step::stop : Step::next; }
  // What both drivers write of a finished run: the inlier mask of the best
  // model's errors (write_inlier_mask), STATS[0] the samples applied and
  // STATS[1] `optimisations` (each driver's own count; the rest of STATS is
  // the driver's).
  void write_outputs(const EstimateOutputs& out, int optimisations) const {
    write_inlier_mask(book_.best_errors(), N_, threshold_, book_.have_best(), out.inliers);
    out.stats[0] = drawn_;
    out.stats[1] = optimisations;
  }

  const double* u_;
  const int N_;
  const double threshold_, conf_;
  const int inl_limit_;
  std::int32_t* pool_;     // the index pool 0..N-1 the draws permute
  std::int32_t* inl_;      // N int32: inlier lists of the local optimisation
  const double* design_;   // the design rows of every pair
  double* scratch_;        // 18N doubles of least-squares scratch
  RunBest book_;
  SampleLimit limit_;
  int drawn_ = 0;  // samples applied
  int ahead_ = 0;  // samples drawn (applied or not)
  int nlo_ = 0;    // local optimisations (or firings of the trigger, counted)
  RunStatus status_ = RunStatus::ok;  // why the samples stopped early, if they did
};

// A driver's run: N below the sample size draws nothing and leaves every
// output as it is; then the run's buffers with the design rows
// (start_run), the threads with Loop::kCandidates error vectors per slot
// (the Slot's err[]), the loop make(run, ring) builds, its samples (none
// when max_samples <= 0) and loop.finish(out). Out of memory for a buffer,
// RunStatus::out_of_memory; cancelled during the samples, cancelled.
template <class Loop, class Make>
RunStatus run_exact(const double* u, int N, const RansacSettings& s, const DriverShape& shape,
                    const EstimateOutputs& out, Make make) {
  if (N < shape.sample_size) return RunStatus::ok;  // no minimal sample can be drawn
  RunBuffers run;
  if (!start_run(run, u, N, shape.rows_per_pair, shape.error_vectors, shape.design)) return RunStatus::out_of_memory;
  RunThreads<typename Loop::Slot> threads;
  if (!threads.allocate(N, run_threads(), Loop::kCandidates)) return RunStatus::out_of_memory;
  for (int k = 0; k < threads.slots; ++k)
    for (int j = 0; j < Loop::kCandidates; ++j) threads.ring[k].err[j] = threads.vector(k, j);
  Loop loop = make(run, threads.ring.get());
  if (s.max_samples > 0 && run_samples(loop, threads.count, threads.slots) == LoopEnd::cancelled)
    return RunStatus::cancelled;
  return loop.finish(out);
}

}  // namespace kestrel
