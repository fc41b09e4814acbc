// Samples evaluated ahead on worker threads, their outcomes applied in
// sample order: the one piece both RANSAC drivers run their sample loops on.
//
// A driver splits the body of its sample loop into three steps over a ring
// of slots (SampleLoop):
//   draw      on the calling thread, in sample order: the next sample's
//             indices and sample matrix into a slot, drawn from the calling
//             thread's generator (robust/randgen.h);
//   evaluate  on any thread, in any order: what the sample yields (models,
//             their counts and scores), a function of the slot's input and
//             of read-only run data alone;
//   apply     on the calling thread, in sample order: every decision of the
//             single-thread loop (best, best sample, counts, local
//             optimisation, stopping rule), with the outcome in the slot.
// Samples beyond the final limit may be drawn and evaluated; they are never
// applied and leave no trace.
//
// The generator. The engine keeps the state each draw leaves, and runs
// apply(k) with the generator set to the state after draw k, as the
// single-thread loop has it (a local optimisation inside apply draws from
// it). After apply(k) it goes back to the drawing state, unless the loop
// draws its samples straight from the generator (draws_follow_generator())
// and apply(k) consumed draws: then the samples drawn after k are taken back
// (undraw, newest first) and drawn again from the state apply(k) left. When
// the run ends, the generator holds what the last apply left; when it is
// cancelled, what the apply before left.
//
// Cancellation: cancel_requested() (robust/cancel.h) is consulted on the
// calling thread before every apply, the drivers' check point "before every
// sample".
//
// Workers run evaluate only: no host call, no console line, no allocation,
// no generator. The pool is one per process, started on first use and
// persistent; a run with threads == 1 never touches it and runs draw,
// evaluate and apply one after the other on the calling thread.
#pragma once

#include <cstddef>

#include "numeric/workbuf.h"

namespace kestrel {

enum class Step { next, stop };

class SampleLoop {
 public:
  virtual ~SampleLoop() = default;
  // Draws the next sample into `slot`; false when no further sample may be
  // drawn now (the driver's current limit is reached).
  virtual bool draw(int slot) = 0;
  // Takes back the newest drawn sample, which is in `slot` (only called for
  // loops whose draws follow the generator).
  virtual void undraw(int slot) { (void)slot; }
  // The outcome of the sample in `slot`; `worker` in 0 .. threads-1 names
  // the thread's own scratch (0 is the calling thread).
  virtual void evaluate(int slot, int worker) = 0;
  // The single-thread loop's decisions for the sample in `slot`.
  virtual Step apply(int slot) = 0;
  // True when the samples are drawn straight from the generator, so that
  // draws consumed by apply change the samples after it.
  virtual bool draws_follow_generator() const = 0;
};

// sample_abandoned: true inside evaluate when the run no longer needs the
// outcome (it has ended, or the sample was taken back to be drawn again), so
// that a long pass may stop; its slot is never applied. Always false on the
// calling thread of a run and outside evaluate. Cheap enough for every few
// dozen pairs.
bool sample_abandoned();

// run_tasks: fn(task, worker, ctx) for every task in 0 .. n-1, on the
// threads of the run the calling thread is in (its helpers while the run's
// workers are in), or on pool workers of its own (at most threads - 1 of
// them); worker in 0 .. kMaxThreads-1 names the executing thread's scratch
// (0 is the calling thread, which takes part). Returns once every task is
// done. Tasks, like evaluate, touch plain memory only: no host, no console,
// no generator, no counted allocation, no cancellation check.
using TaskFn = void (*)(int task, int worker, void* ctx);
void run_tasks(int n, int threads, TaskFn fn, void* ctx);

// split_pairs: fn(i0, i1, ctx) over consecutive pieces [i0, i1) of 0 .. N-1
// (each a multiple of four pairs long but the last), on the threads of the
// run as run_tasks does, when N is large enough for that to pay
// (kSplitPairs) and the calling thread is not itself a worker; else
// fn(0, N, ctx) on the calling thread. For the passes of the local
// optimisations, whose pairs are independent of one another: the sums over
// them stay where they are, in index order on the calling thread.
constexpr int kSplitPairs = 8192;
using PairsFn = void (*)(int i0, int i1, void* ctx);
void split_pairs(int N, int threads, PairsFn fn, void* ctx);

// What run_samples returns.
enum class LoopEnd { stopped, cancelled };

// run_samples: runs `loop` over a ring of `slots` (>= 1) slots with
// `threads` (>= 1) threads, the calling thread among them, until apply
// returns Step::stop or the run is cancelled. With threads == 1 (or
// slots == 1) no worker is involved.
LoopEnd run_samples(SampleLoop& loop, int threads, int slots);

// set_inline_time: how long (microseconds) a run with several threads goes
// on the calling thread alone before the workers join (500; 0 or less:
// from the first sample). Returns the previous value. For tests, which
// want the workers in short runs too.
long set_inline_time(long microseconds);

// ring_slots: the ring size run_samples is best given for `threads`.
int ring_slots(int threads);

// The threads of one run and their buffers: `count` threads over a ring of
// `slots` Slots, and `per_slot` error vectors of N doubles for each slot
// (slot k's vector j at errors + (k * per_slot + j) * N), in which evaluate
// leaves a sample's errors for apply to take over. The ring is smaller than
// ring_slots(threads) where its vectors would pass kSlotErrorBudget doubles
// (32 MB), and the thread count no larger than the ring. These are work buffers of the call
// like any other: the same two allocations at every thread count, so that a
// failure of either is the call's out-of-memory exit whatever the count.
constexpr std::size_t kSlotErrorBudget = std::size_t{4} << 20;

template <class Slot>
struct RunThreads {
  int count = 1, slots = 1;
  WorkBuf<Slot> ring;
  WorkBuf<double> errors;
  // Error vector j of slot k.
  double* vector(int k, int j) const {
    return errors.get() + (static_cast<std::size_t>(k) * per_slot_ + static_cast<std::size_t>(j)) * n_;
  }
  bool allocate(int N, int threads, int per_slot) {
    n_ = static_cast<std::size_t>(N);
    per_slot_ = static_cast<std::size_t>(per_slot);
    const std::size_t per = n_ * per_slot_;
    count = threads > 1 ? threads : 1;
    slots = count > 1 ? ring_slots(count) : 1;
    while (slots > 2 && static_cast<std::size_t>(slots) * per > kSlotErrorBudget) --slots;
    if (count > slots) count = slots;
    return ring.reset(static_cast<std::size_t>(slots)) &&
           errors.reset(per * static_cast<std::size_t>(slots));
  }

 private:
  std::size_t n_ = 0, per_slot_ = 0;
};

// start_worker_pool: starts the workers that runs with `threads` threads
// use, which the first such run would otherwise start: for a caller that
// wants to pay that once, up front (a test that measures the heap).
void start_worker_pool(int threads);

// stop_worker_pool: joins every worker of the pool and frees it (a new one
// starts on the next run that needs it). For hosts that unload the code the workers run
// (a MEX file cleared from memory); must not be called while a run is
// going on in any thread.
void stop_worker_pool();

}  // namespace kestrel
