// The fast mode's sample loop in rounds: the same answer at every thread
// count, with the samples of a round evaluated on the run's threads.
//
// What a sample's verification needs from the samples before it (the
// sequential test's delta and epsilon, its decision threshold A) is taken
// from the state at the start of the sample's *round*, never from the
// samples before it in the same round:
//   - a round starts at the first sample, and after every sample that ends
//     one: the round's last (a round holds round_size(k) samples when it
//     starts after k samples) or a sample that gave a new best sample (its
//     local optimisation and the new epsilon are then the next round's);
//   - at the start of a round the test the estimates call for is designed
//     (Sprt::begin_round) and the sample limit is recomputed;
//   - within a round every sample is verified by the round's test; the
//     outcomes are applied in sample order (the counts, the rejected
//     models' pairs for delta's next estimate, the best sample, the
//     stopping rule after every sample).
// So the samples of a round are independent of each other until they are
// applied: they can be evaluated anywhere, in any order. A sample drawn
// after the run's stop, or after the end of its round, is never applied and
// leaves no trace: its draws are taken back (the index pool restored) and
// drawn again, from the generator as the run left it, for the next round.
//
// On one thread, and for as long as a run stays on its calling thread, a
// sample is drawn, evaluated and applied before the next is drawn: no work
// past the stop. A run brings its workers in (robust/sample_loop.h, in
// batches of kFastBatch samples a slot) once the work it expects ahead is
// worth it (fast_workers_pay). The generator state after a sample of a
// batch is replayed from the state before the batch (every sample takes the
// same number of draws), where the run stops or its local optimisation
// draws mid-batch.
#pragma once

#include <chrono>
#include <cstdint>

#include "robust/cancel.h"
#include "robust/randgen.h"
#include "robust/run_status.h"
#include "robust/sample_loop.h"
#include "robust/score.h"
#include "robust/sprt.h"

namespace kestrel {

// What the evaluation of one sample of a model that gives up to kModels
// models yields: the models verified (0: the sample gave none), each with
// the test's verdict and, when it passed, its truncated score over all
// pairs. (The models themselves go beside it.)
template <int kModels>
struct FastOutcome {
  int models;
  struct Verdict {
    bool passed;
    int tested, consistent;
    ScoreRec rec;  // passed models only
  } verdict[kModels];
};

// Samples of one slot of the ordered loop: enough work (some microseconds)
// to pay for its hand-over.
constexpr int kFastBatch = 16;

// round_size: the samples of a round that starts after `applied` samples:
// as many as were applied before it, at least kRoundMin and at most
// kRoundMax (long rounds keep the threads busy; short first rounds let the
// test learn delta early, as it did sample by sample).
constexpr int kRoundMin = 16, kRoundMax = 1024;
int round_size(int applied);

// fast_workers_pay: whether a run that has applied `applied` samples in
// `alone_ns` of sample work on its calling thread, and may apply up to
// `ahead` more, brings its workers in now: after at least kAloneMin
// samples and kAloneNs of their work, when the work ahead at its pace so
// far is at least kAheadNs. Waking the pool takes 5 to 30 us when it is
// warm, up to 150 us after an idle spell (the calling thread goes on
// meanwhile), and handing the samples out costs the calling thread some
// tens of microseconds more: a run's sample limit is the budget's until it
// has a model, so a run that ends after a few hundred samples would see
// milliseconds ahead after its first few (warp_board at 1.5 px: 217
// samples, 0.13 ms alone, 0.21 ms when the workers came in after 32).
constexpr int kAloneMin = 32;
constexpr double kAloneNs = 150e3, kAheadNs = 300e3;
bool fast_workers_pay(int applied, double alone_ns, long ahead);

// fast_ring_slots: the slots of a fast run's ring at `threads` threads: a
// few batches ahead per thread, few enough that the ring stays in the
// calling thread's cache.
int fast_ring_slots(int threads);

// replay_draws: the generator from `before`, advanced by `draws` draws.
void replay_draws(const RandState& before, int draws);

// The loop over a fast run. Run provides:
//   kDraws, kModels                pairs a sample draws, most models it gives
//   draw_sample(at, place)         its draws from the pool: the pool
//                                  positions (at, for taking it back) and the
//                                  pairs' places in the order of verification
//   undraw_sample(at)              takes them back (the pool as before)
//   test()                         the current test (the round's)
//   evaluate_sample(place, test, out, models, worker)
//                                  the models, verdicts and scores of a
//                                  sample: a function of its places, the
//                                  test and read-only run data, with
//                                  worker's scratch (0: the calling thread's)
//   take_rejected(samples, models, no_model, consistent, tested)
//                                  the outcome of `samples` samples whose
//                                  `models` models (no_model samples gave
//                                  none) were all rejected, after
//                                  `consistent` of their `tested` pairs: as
//                                  take_sample of each would have
//   take_sample(out, models, at_hand)  the outcome applied (counts, delta, best
//                                  sample, best); true when it gave a new
//                                  best sample. at_hand: the calling thread's
//                                  scratch still holds the errors of the
//                                  sample's last model (else they are
//                                  computed again where needed)
//   after_new_best()               the local optimisation and what follows a
//                                  new best; RunStatus
//   begin_round()                  the round's test and the sample limit
//   limit()                        the current sample limit
//   scratch_ready(threads, bytes)  scratch for `threads` workers and `bytes`
//                                  (64-aligned) for the ring; null: no
//                                  memory, stay on one thread
template <class Run>
class FastRounds final : public SampleLoop {
  static constexpr int kDraws = Run::kDraws, kModels = Run::kModels;
  using Outcome = FastOutcome<kModels>;

 public:
  FastRounds(Run& run, int threads) : run_(run), threads_(threads) {}

  // The samples of the run; ok, cancelled or what the local optimisation
  // returned.
  RunStatus run() {
    start_round();
    if (applied_ >= run_.limit()) return RunStatus::ok;
    const bool at_once = test_threads() != TestThreads::off;
    if (threads_ > 1 && at_once && engage()) return engaged_;
    const Clock::time_point t0 = Clock::now();
    for (;;) {
      if (cancel_requested()) return RunStatus::cancelled;
      std::int32_t at[kDraws], place[kDraws];
      run_.draw_sample(at, place);
      ++ahead_;
      run_.evaluate_sample(place, run_.test(), one_, one_models_, 0);
      if (apply_one(one_, one_models_, true) == Step::stop) return status_;
      if (threads_ > 1 && (applied_ & 15) == 0 && !tried_) {
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() - outside_ns_;
        if (fast_workers_pay(applied_, ns, static_cast<long>(run_.limit()) - applied_)) {
          solo_ns_ = ns / applied_;
          if (engage()) return engaged_;
        }
      }
    }
  }

  // SampleLoop: a slot is a batch of up to kFastBatch samples of one round.
  bool draws_follow_generator() const override { return true; }
  bool light_samples() const override { return true; }
  bool draw(int slot) override {
    undo_cut();
    int n = run_.limit() - ahead_;
    if (round_end_ - ahead_ < n) n = round_end_ - ahead_;
    if (n > kFastBatch) n = kFastBatch;
    if (n <= 0) return false;
    Batch& b = ring_[slot];
    prefetch_slot(slot + 4, true);
    b.before = get_rand_state();
    b.count = n;
    b.test = run_.test();
    for (int k = 0; k < n; ++k) run_.draw_sample(b.at[k], b.place[k]);
    ahead_ += n;
    return true;
  }
  void undraw(int slot) override {
    Batch& b = ring_[slot];
    for (int k = b.count - 1; k >= 0; --k) run_.undraw_sample(b.at[k]);
    ahead_ -= b.count;
  }
  void evaluate(int slot, int worker) override {
    Batch& b = ring_[slot];
    Lead lead{};
    bool leading = true;
    for (int k = 0; k < b.count; ++k) {
      Outcome& o = b.out[k];
      run_.evaluate_sample(b.place[k], b.test, o, b.model[k], worker);
      for (int c = 0; leading && c < o.models; ++c) leading = !o.verdict[c].passed;
      if (!leading) continue;
      ++lead.samples;
      lead.models += o.models;
      lead.no_model += o.models == 0;
      for (int c = 0; c < o.models; ++c) {
        lead.consistent += o.verdict[c].consistent;
        lead.tested += o.verdict[c].tested;
      }
    }
    b.lead = lead;
  }
  Step apply(int slot) override {
    Batch& b = ring_[slot];
    batch_ = &b;
    prefetch_slot(slot + 1, false);
    int j = 0;
    // The leading samples whose models were all rejected, as one: their
    // outcome is the sums of the lead (the test's estimates take the sums
    // of a round alone), after the check before each of them.
    const Lead& lead = b.lead;
    if (lead.samples > 1 && applied_ + lead.samples <= run_.limit()) {
      int k = 1;
      while (k < lead.samples && !cancel_requested()) ++k;
      if (k < lead.samples) {  // cancelled before sample k: those before it, one by one
        for (int i = 0; i < k; ++i) apply_one(b.out[i], b.model[i], false);
        at_ = k - 1;
        sync();
        status_ = RunStatus::cancelled;
        return Step::stop;
      }
      run_.take_rejected(lead.samples, lead.models, lead.no_model, lead.consistent, lead.tested);
      applied_ += lead.samples;
      j = lead.samples;
      at_ = j - 1;
      if (applied_ >= run_.limit()) {
        sync();
        return Step::stop;
      }
      if (applied_ >= round_end_) {
        start_round();
        if (applied_ >= run_.limit()) {
          sync();
          return Step::stop;
        }
        if (j < b.count) {
          cut_ = &b;
          cut_from_ = j;
        }
        return Step::round;
      }
    }
    for (; j < b.count; ++j) {
      // The run's check before every sample (the loop makes the one before
      // the batch's first).
      if (j > 0 && cancel_requested()) {
        at_ = j - 1;
        sync();
        status_ = RunStatus::cancelled;
        return Step::stop;
      }
      at_ = j;
      synced_ = false;
      const Step step = apply_one(b.out[j], b.model[j], false);
      if (step == Step::stop) {
        if (!synced_) sync();
        return Step::stop;
      }
      if (step == Step::round) {
        if (j + 1 < b.count) {  // the rest of the batch is taken back before the next draw
          cut_ = &b;
          cut_from_ = j + 1;
        }
        return Step::round;
      }
    }
    return Step::next;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A slot: what only the calling thread touches (the generator before
  // the draws, the pool positions), what it writes for the evaluating thread
  // (the samples, their test), and what that thread writes back, each on
  // cache lines of its own.
  // The sums of a batch's leading samples that gave no passed model.
  struct Lead {
    int samples, models, no_model, consistent, tested;
  };
  struct Batch {
    RandState before;
    std::int32_t at[kFastBatch][kDraws];
    alignas(64) int count;
    SprtTest test;
    std::int32_t place[kFastBatch][kDraws];
    alignas(64) Lead lead;
    Outcome out[kFastBatch];
    double model[kFastBatch][kModels][9];
  };

  // The lines of the next slot the calling thread is about to write (its
  // draws) or read (its outcomes), asked for ahead: they were last in a
  // helper's cache.
  void prefetch_slot(int slot, bool draws) const {
    const Batch& b = ring_[slot % slots_];
    const char* p = draws ? reinterpret_cast<const char*>(&b.count) : reinterpret_cast<const char*>(&b.lead);
    const std::size_t bytes = draws ? sizeof b.place + 64 : 64;
    for (std::size_t k = 0; k < bytes; k += 64) {
      if (draws)
        __builtin_prefetch(p + k, 1);
      else
        __builtin_prefetch(p + k, 0);
    }
  }

  void start_round() {
    run_.begin_round();
    round_end_ = applied_ + round_size(applied_);
  }

  // One sample's outcome: next, stop (the run is over: its limit, or a
  // local optimisation that did not return ok) or round (a new round
  // starts after it).
  Step apply_one(const Outcome& out, const double (*models)[9], bool at_hand) {
    ++applied_;
    best_ = run_.take_sample(out, models, at_hand);
    if (best_) {
      sync();  // the local optimisation draws from the generator as after this sample
      const Clock::time_point t0 = batch_ ? Clock::time_point{} : Clock::now();
      status_ = run_.after_new_best();
      if (!batch_) outside_ns_ += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      if (status_ != RunStatus::ok) return Step::stop;
    }
    if (applied_ >= run_.limit()) return Step::stop;
    if (best_ || applied_ >= round_end_) {
      start_round();
      return applied_ >= run_.limit() ? Step::stop : Step::round;
    }
    return Step::next;
  }

  // The generator as after sample at_ of the batch being applied (a no-op
  // on the calling thread alone, where it is that already).
  void sync() {
    synced_ = true;
    if (batch_) replay_draws(batch_->before, (at_ + 1) * Run::kDraws);
  }

  // The samples of the batch applied last that came after the end of its
  // round, newest first (the loop has taken back every later batch).
  void undo_cut() {
    if (!cut_) return;
    for (int k = cut_->count - 1; k >= cut_from_; --k) run_.undraw_sample(cut_->at[k]);
    ahead_ -= cut_->count - cut_from_;
    cut_ = nullptr;
  }

  // The rest of the run on the loop's threads; false (nothing done) when
  // their buffers cannot be had.
  bool engage() {
    tried_ = true;
    const int slots = fast_ring_slots(threads_);
    void* ring = run_.scratch_ready(threads_, sizeof(Batch) * static_cast<std::size_t>(slots));
    if (!ring) return false;
    ring_ = static_cast<Batch*>(ring);
    slots_ = slots;
    RunPlan plan;
    plan.slots = slots;
    plan.inline_samples = 0;
    plan.solo_ns = solo_ns_ * kFastBatch;
    plan.threads = threads_;
    push_run_plan(&plan);
    const LoopEnd end = run_samples(*this, threads_, slots);
    pop_run_plan(&plan);
    engaged_ = end == LoopEnd::cancelled ? RunStatus::cancelled : status_;
    return true;
  }

  Run& run_;
  const int threads_;
  Outcome one_{};
  double one_models_[kModels][9] = {};
  Batch* ring_ = nullptr;  // slots_ of them, in the run's memory
  int slots_ = 0;
  Batch* batch_ = nullptr;  // the batch being applied (null on the calling thread alone)
  Batch* cut_ = nullptr;    // a batch whose samples from cut_from_ on were not applied
  int cut_from_ = 0;
  int at_ = 0;              // the sample of batch_ being applied
  bool synced_ = false, best_ = false, tried_ = false;
  int applied_ = 0, ahead_ = 0, round_end_ = 0;
  double solo_ns_ = 0;      // a sample's work on the calling thread alone, ns
  double outside_ns_ = 0;   // the local optimisations' time on it alone: not sample work
  RunStatus status_ = RunStatus::ok, engaged_ = RunStatus::ok;
};

}  // namespace kestrel
