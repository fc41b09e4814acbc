// Samples evaluated ahead on worker threads, their outcomes applied in
// sample order: the one loop both RANSAC drivers run their samples on.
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
// The ring. Samples are numbered from 0 in drawing order within an epoch
// (the epoch grows each time drawn samples are taken back); sample s lives
// in slot s % R of the R slots. A slot is in one of four states:
//   free      holds nothing the run still needs: its sample was applied,
//             taken back, or never drawn. Only the calling thread touches
//             it, and only to draw into it.
//   drawn     holds sample s's input, written by the calling thread, and the
//             generator state after its draw (the engine's). Published once
//             the published count passes s; from then on the calling thread
//             reads it no more until it is done, and writes it no more until
//             it is free again.
//   claimed   exactly one thread holds the ticket (epoch, s), taken from the
//             claim counter; it alone writes the slot's outcome (evaluate).
//   done      the slot's done mark equals (epoch, s), stored with release by
//             the evaluating thread after evaluate; the calling thread owns
//             the slot again and applies it (acquire on the mark).
// The calling thread draws at most R samples ahead of the next one it
// applies, so a slot is free again before it is drawn into.
// Taking samples back: the calling thread first blocks the claim counter (no
// ticket can be taken, old or new), waits until every ticket already handed
// out in the old epoch is done, and only then undraws and redraws under the
// next epoch. A claim attempt that read the counter before the block fails
// its compare-exchange, because the counter's word changed; one that reads
// it after sees an epoch that was never published and takes nothing; a done
// mark of the old epoch never equals a ticket of the new one. When the run
// ends, the counter is blocked for good and the calling thread waits for
// every helper to leave before the slots go.
//
// Threads. The run's pool workers (robust/pool.h) run evaluate only: no host
// call, no console line, no counted allocation, no generator. A run with one
// thread never touches the pool and runs draw, evaluate and apply one after
// the other on the calling thread.
//
// When the workers come in. How many threads a run may use is fixed when its
// buffers are sized (RunThreads::allocate), from the pairs N and the models
// a sample scores: a sample's evaluation must be long enough to pay for the
// handing over (kPairsPerThread). Every run then starts on the calling
// thread alone and brings the workers in only after kInlineWork pair-model
// evaluations, so that runs which the stopping rule ends early never wait
// for them. These two rules are functions of the run's inputs. Once in,
// the workers must keep the samples
// coming at least as fast as the calling thread alone did in its inline
// samples: the run checks that window by window, and at every wait for a
// sample that is with a helper; where they fall behind (a machine busy with
// other work, where a helper holding the next sample waits for a core), it
// pauses them and goes on alone for a while (one window, then two, four,
// ... up to 16 as they keep falling behind), measuring its own pace afresh,
// and lets them back in. Tasks (run_tasks, split_pairs) within
// a run take no more threads than its size allows, outside the sample loop's
// region no more helpers than there were idle CPUs when the run first handed
// tasks out (idle_cpus, robust/pool.h), and none once a hand-over has not
// paid or while the sample loop has paused its workers. None of this can change
// an answer: only where the work runs depends on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numeric/workbuf.h"
#include "robust/pool.h"
#include "robust/threads.h"

namespace kestrel {

// What apply says of the run after its sample:
//   next   go on;
//   stop   the run is over (the samples drawn after it are dropped);
//   round  go on, and the samples drawn after this one are taken back and
//          drawn again (from the generator as apply left it): the driver
//          has begun a new round, whose samples are to be evaluated with
//          what it decided up to here. A driver that verifies its samples
//          in rounds (the fast mode) makes draw return false at the end of
//          a round and ends the round by returning `round` from the apply
//          of its last sample, or of any sample after which the rest of the
//          round is to be evaluated afresh.
enum class Step { next, stop, round };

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
  // True when a slot's evaluation is short against its draw and apply (the
  // fast mode): the calling thread, whose draws and applies then set the
  // run's pace, publishes its draws a few slots at a time and evaluates no
  // slot ahead of the one it waits for while the helpers are in.
  virtual bool light_samples() const { return false; }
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
// done. Called on a thread that is itself executing parallel work (a pool
// worker, or any thread inside a task or an evaluate), the tasks run there,
// one after the other, with that thread's worker number: work handed out
// from inside handed-out work would wait on threads that may be waiting on
// it. Tasks, like evaluate, touch plain memory only: no host, no console,
// no generator, no counted allocation, no cancellation check.
using TaskFn = void (*)(int task, int worker, void* ctx);
void run_tasks(int n, int threads, TaskFn fn, void* ctx);

// split_pairs: fn(i0, i1, ctx) over consecutive pieces [i0, i1) of 0 .. N-1
// (each a multiple of four pairs long, and at least min_piece long, but the
// last), on the threads of the
// run as run_tasks does, when N is large enough for that to pay
// (min_piece, kSplitPairs unless a test lowers it to reach the split with
// few pairs) and the calling thread is not itself executing parallel
// work (as in run_tasks); else fn(0, N, ctx) on the calling thread. For the
// passes of the local optimisations, whose pairs are independent of one
// another: the sums over them stay where they are, in index order on the
// calling thread.
constexpr int kSplitPairs = 8192;
using PairsFn = void (*)(int i0, int i1, void* ctx);
void split_pairs(int N, int threads, PairsFn fn, void* ctx, int min_piece = kSplitPairs);

// What run_samples returns.
enum class LoopEnd { stopped, cancelled };

// run_samples: runs `loop` over a ring of `slots` (>= 1) slots with
// `threads` (>= 1) threads, the calling thread among them, until apply
// returns Step::stop or the run is cancelled. With threads == 1 (or
// slots == 1) no worker is involved. A run that brings its workers in
// allocates the ring's marks (a done mark and a generator state per slot)
// as a work buffer; where that fails, it goes on on the calling thread
// alone, with the same answer. That buffer goes with the last thread to
// leave the run's region, which may be a helper, a moment after the return.
LoopEnd run_samples(SampleLoop& loop, int threads, int slots);

// ring_slots: the ring size run_samples is best given for `threads`.
int ring_slots(int threads);

// Pair-model evaluations (pairs times models scored per sample) that a
// run does on the calling thread alone before its workers come in: a few
// milliseconds of work, against which waking the workers is small even on a
// busy machine.
constexpr long kInlineWork = 1000000;

// Pairs times models scored per sample that one thread of a run must have
// for itself: a run with fewer in all keeps fewer threads (the calling thread
// alone below 2 * kPairsPerThread).
constexpr int kPairsPerThread = 600;

// threads_for_run: the threads a run of N pairs with `models` error vectors
// per sample uses when `threads` are allowed: at most threads, at most
// N * models / kPairsPerThread, at least 1. All threads while the tests'
// knob (set_test_threads) is on.
int threads_for_run(int N, int models, int threads);

// inline_samples: the samples a run of N pairs with `models` error vectors
// per sample applies on the calling thread before its workers come in:
// kInlineWork / (N * models), at least 1; none while the tests' knob
// (set_test_threads) is on.
long inline_samples(int N, int models);

// The shape of the run whose buffers a RunThreads holds, for run_samples,
// run_tasks and split_pairs on the same thread (which see only thread and
// slot counts): while a RunThreads lives, a run_samples of its thread with
// its slot count takes the inline samples from it (any other starts with
// kDefaultInlineSamples), run_tasks takes no more threads than the run's
// size allows (threads_for_run), and helpers_pay says whether handing out work
// still pays in this run. It starts true and turns false for the rest of the
// run when a hand-over took longer than the calling thread alone would have
// (from its own share of the work), or while the sample loop has paused its
// workers; run_tasks and split_pairs then work on the calling thread.
constexpr long kDefaultInlineSamples = 64;
struct RunPlan {
  long inline_samples = kDefaultInlineSamples;
  // A run that has no inline samples (inline_samples 0) may say what one
  // sample (one slot) takes the calling thread alone, in ns, as the
  // reference of its helpers' pace check; 0: no check.
  double solo_ns = 0;
  int slots = 1;
  bool helpers_pay = true;
  int threads = kMaxThreads;  // threads_for_run of the run: run_tasks uses no more
  int idle_cpus = -2;  // idle_cpus() when run_tasks first needed it; -2: not yet read
  RunPlan* outer = nullptr;
};
// The plan of the innermost RunThreads alive on the calling thread, or null.
RunPlan* current_run_plan();
void push_run_plan(RunPlan* plan);
void pop_run_plan(RunPlan* plan);

// A knob for the engine's tests only (never affects an answer, only where
// the work runs):
//   off        the rules above;
//   at_once    every run with several threads allowed uses them all and
//              brings its workers in from its first sample, short and small
//              runs included, so that the tests see the threads in every run;
//   at_once_then_paused  as at_once, and every check of the workers' pace
//              (windows of max(32, 2 * threads) samples; the first after
//              they come in is never judged) finds them behind, so the run
//              pauses them, goes on alone and lets them back in, by turns,
//              as on a machine too busy for them.
enum class TestThreads { off, at_once, at_once_then_paused };
// set_test_threads: sets the knob; returns the previous setting.
TestThreads set_test_threads(TestThreads mode);
// test_threads: the knob's setting (for drivers that decide themselves when
// their workers come in: the fast mode).
TestThreads test_threads();

// The threads of one run and their buffers: `count` threads over a ring of
// `slots` Slots, and `per_slot` error vectors of N doubles for each slot
// (slot k's vector j at errors + (k * per_slot + j) * N), in which evaluate
// leaves a sample's errors for apply to take over. count is
// threads_for_run(N, per_slot, threads); the ring is smaller than
// ring_slots(count) where its vectors would pass kSlotErrorBudget doubles
// (32 MB), and the thread count no larger than the ring. These are work
// buffers of the call like any other: the same two allocations at every
// thread count, so that a failure of either is the call's out-of-memory
// exit whatever the count.
constexpr std::size_t kSlotErrorBudget = std::size_t{4} << 20;

template <class Slot>
struct RunThreads {
  RunThreads() { push_run_plan(&plan_); }
  ~RunThreads() { pop_run_plan(&plan_); }
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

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
    count = threads_for_run(N, per_slot, threads);
    slots = count > 1 ? ring_slots(count) : 1;
    while (slots > 2 && static_cast<std::size_t>(slots) * per > kSlotErrorBudget) --slots;
    if (count > slots) count = slots;
    plan_.slots = slots;
    plan_.threads = threads_for_run(N, per_slot, threads);
    plan_.inline_samples = inline_samples(N, per_slot);
    return ring.reset(static_cast<std::size_t>(slots)) &&
           errors.reset(per * static_cast<std::size_t>(slots));
  }

 private:
  std::size_t n_ = 0, per_slot_ = 0;
  RunPlan plan_;
};

}  // namespace kestrel
