// Cancellation of a running estimation, so that a host can stop a long call
// on the user's request (Ctrl-C) and get its session back intact.
//
// The host installs a check for the runs of its thread (CancelScope). The
// drivers consult it at their check points, never inside a pass over the
// pairs:
//   - before every sample of exp_ransacH and exp_ransacF;
//   - before every iteration of exp_iterH and exp_iterF, and before every
//     inner sample of exp_inFrani;
//   - before every trial step of the final refinement (geometry/refine.h),
//     which then leaves its model untouched and says so in its status.
// The seam lives in the lowest layer so that geometry/ can consult it too;
// robust/cancel.h is the drivers' name for it.
// The longest stretch between two check points is one sample or one refit
// of a local optimisation: under 20 ms at 100 000 pairs (kestrel_bench
// --check-gaps). With several threads, exp_inFrani runs its inner samples
// side by side and consults their check points once they are all done, in
// the order the one-thread loop would: there the stretch is the batch of
// inner samples, about n_inner / threads of them one after another.
//
// When the check answers true the run stops at that point. The driver frees
// its work buffers and returns RunStatus::cancelled with its outputs
// incomplete (no inlier mask, no sample counts; the model and the F
// histogram as far as the run got), which the caller discards. The
// generator stays as far as the run drew: every draw before the check that
// stopped it, none after. Nothing else survives; the next run starts afresh.
//
// The check runs on the estimating thread, as often as every sample (some
// microseconds apart on small sets): it must be cheap (the load of a flag,
// or a clock read that rate-limits anything costlier) and must not throw.
// It may answer true more than once; the run stops at the first.
#pragma once

namespace kestrel {

// True asks the running estimation to stop. `ctx` is the scope's.
using CancelCheck = bool (*)(void* ctx);

// Installs `check` for the runs of the calling thread while the scope lives
// and restores the check it found on the way out. A null check means none.
class CancelScope {
 public:
  CancelScope(CancelCheck check, void* ctx);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelCheck prev_check_;
  void* prev_ctx_;
};

// cancel_requested: the answer of the calling thread's check; false when
// none is installed. The drivers' check points call it.
bool cancel_requested();

}  // namespace kestrel
