#include "robust/exp_ranF.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "geometry/Ftools.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/driver_rules.h"
#include "robust/exact_loop.h"
#include "robust/randgen.h"
#include "robust/rtools.h"
#include "robust/sample_loop.h"
#include "robust/threads.h"

namespace kestrel {

void exp_FDs(const double* u, const double* F, double* err, int n) { FDs(u, F, err, n); }

void exp_exFDs(const double* u, const double* F, double* err, double* w, int n) {
  exFDs(u, F, err, w, n);
}

namespace {
// FDs / exFDs over the pairs, split over the run's threads for large N
// (each pair's error depends on that pair alone).
struct FPass {
  const double *u, *F;
  double *err, *w;
};
void fds_piece(int i0, int i1, void* ctx) {
  const FPass& p = *static_cast<const FPass*>(ctx);
  const std::ptrdiff_t o = i0;
  if (p.w)
    exFDs(p.u + 6 * o, p.F, p.err + o, p.w + o, i1 - i0);
  else
    FDs(p.u + 6 * o, p.F, p.err + o, i1 - i0);
}
void fds_split(const double* u, const double* F, double* err, double* w, int N) {
  FPass p{u, F, err, w};
  split_pairs(N, run_threads(), fds_piece, &p);
}
}  // namespace


// ------------------------------------------------- local optimisations

namespace {

constexpr ScoreRec kOutOfMemory{-1, 0.0};

void copy9(double* dst, const double* src) { std::memcpy(dst, src, 9 * sizeof(double)); }

}  // namespace

namespace {

// The iterations of exp_iterF with its weight vector given. On the calling
// thread of a run (`begun` null) the cancellation check comes before every
// iteration; a task elsewhere counts the iterations it begins into *begun
// instead, for the calling thread to replay the checks.
ScoreRec iterF_run(const double* u, int N, std::int32_t* inl, int K, double* model, double t,
                   double t0, ErrTable errs, double* work, int inl_limit, double* weights,
                   int* begun) {
  const double step = (t0 - t) / K;
  double tau = t0;

  ScoreRec best = exp_inlidxs(errs[4], N, inl, t);
  double fit[9];
  u2f(u, inl, best.count, fit, work);

  // The fit's errors go to slot 1; a fit that becomes the best trades
  // places with slot 0, so slot 1 is always the scratch vector.
  for (int i = 0; i < K; ++i) {
    if (begun)
      ++*begun;
    else if (cancel_requested())
      return kCancelled;
    if (begun)
      exp_exFDs(u, fit, errs[1], weights, N);  // a task: on its own thread
    else
      fds_split(u, fit, errs[1], weights, N);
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
    u2fw(u, kept, weights, nkept, fit, work);
    if (i + 1 == K) break;
    tau -= step;
  }

  if (begun)
    exp_FDs(u, fit, errs[1], N);
  else
    fds_split(u, fit, errs[1], nullptr, N);
  const ScoreRec cs = exp_inlidxs(errs[1], N, inl, t);
  if (exp_less(best, cs)) {
    std::swap(errs[0], errs[1]);
    copy9(model, fit);
    best = cs;
  }
  return best;
}

// True when exp_iterF over N pairs can never thin its inliers (draw from the
// generator): at most N of them, and the limit max(inl_limit, 8) as the
// iterations compare it.
bool never_thins(int N, int inl_limit) {
  return static_cast<unsigned>(N) <= std::max(static_cast<unsigned>(inl_limit), 8u);
}

// Inner samples evaluated side by side: the scratch of one, and what it found.
struct InnerSample {
  std::int32_t subset[14];
  double model[9];
  ScoreRec rec;
  int begun;         // iterations its exp_iterF began (its check points)
  double* weights;   // counted allocation of the calling thread
  double* err[2];    // its two error vectors
  std::int32_t* own;  // its inlier list
  double* work;      // its least-squares scratch
  double* final_err;  // the vector that holds its model's errors at the end
};

struct InnerBatch {
  const double* u;
  int N, k, inl_limit;
  double t;
  InnerSample* samples;
};

void run_inner_sample(int s, int, void* ctx) {
  const InnerBatch& b = *static_cast<const InnerBatch*>(ctx);
  InnerSample& x = b.samples[s];
  u2f(b.u, x.subset, b.k, x.model, x.work);
  exp_FDs(b.u, x.model, x.err[0], b.N);
  double* table[5] = {x.err[0], x.err[1], x.err[0], x.err[0], x.err[0]};  // slots 0, 1 and 4 are read
  x.begun = 0;
  x.rec = iterF_run(b.u, b.N, x.own, 4, x.model, b.t, 2 * b.t, table, x.work, b.inl_limit,
                    x.weights, &x.begun);
  x.final_err = table[0];
}

// The scratch of the side-by-side inner samples beyond what the sequential
// loop allocates: 20 N doubles and N int32 each, by plain malloc (a failure
// here only sends exp_inFrani down the sequential loop). At most this many
// bytes. A driver run keeps it from one local optimisation to the next
// (InnerScratchScope), so that its pages are touched once per run.
constexpr std::size_t kInnerScratchBudget = std::size_t{96} << 20;

struct InnerScratch {
  char* p = nullptr;
  std::size_t size = 0;
  bool kept = false;  // a driver run keeps it
};
thread_local InnerScratch t_inner;

// `bytes` of scratch, or null when they cannot be had.
char* inner_scratch(std::size_t bytes) {
  if (t_inner.size < bytes || !t_inner.kept) {
    std::free(t_inner.p);
    t_inner.p = static_cast<char*>(std::malloc(bytes));
    t_inner.size = t_inner.p ? bytes : 0;
  }
  return t_inner.p;
}

// Keeps the scratch for the life of a driver run and frees it at the end.
class InnerScratchScope {
 public:
  InnerScratchScope() { t_inner.kept = true; }
  ~InnerScratchScope() {
    std::free(t_inner.p);
    t_inner = InnerScratch{};
  }
  InnerScratchScope(const InnerScratchScope&) = delete;
  InnerScratchScope& operator=(const InnerScratchScope&) = delete;
};

// exp_inFrani's inner samples side by side. The calling thread draws the
// subsets and allocates the weight vectors in the sequential loop's order,
// the tasks run, and then the calling thread consults the check points in
// the sequential loop's order (each inner sample's, then one per iteration
// its exp_iterF began), putting the generator where that loop would have it
// if one stops the run; the best of the inner samples, in order, wins.
ScoreRec inner_side_by_side(const double* u, int N, std::int32_t* inl, int n, int k, ScoreRec best,
                            ErrTable errs, double t, double* model, int n_inner, int inl_limit,
                            int threads, char* scratch, std::size_t per) {
  const std::size_t n_ = static_cast<std::size_t>(N);
  InnerSample samples[16];
  WorkBuf<double> weights[16];
  RandState drawn[17];  // drawn[s]: the generator before subset s is drawn
  for (int s = 0; s < n_inner; ++s) {
    InnerSample& x = samples[s];
    drawn[s] = get_rand_state();
    const std::int32_t* subset = randsubset(inl, n, k);
    std::memcpy(x.subset, subset, static_cast<std::size_t>(k) * sizeof(std::int32_t));
    if (!weights[s].reset(n_)) return kOutOfMemory;
    x.weights = weights[s].get();
    char* p = scratch + per * static_cast<std::size_t>(s);
    x.err[0] = reinterpret_cast<double*>(p);
    x.err[1] = x.err[0] + n_;
    x.work = x.err[1] + n_;
    x.own = reinterpret_cast<std::int32_t*>(x.work + 18 * n_);
  }
  drawn[n_inner] = get_rand_state();
  InnerBatch batch{u, N, k, inl_limit, t, samples};
  run_tasks(n_inner, threads, run_inner_sample, &batch);

  for (int s = 0; s < n_inner; ++s) {
    if (cancel_requested()) {
      set_rand_state(drawn[s]);
      return kCancelled;
    }
    for (int i = 0; i < samples[s].begun; ++i)
      if (cancel_requested()) {
        set_rand_state(drawn[s + 1]);
        return kCancelled;
      }
  }
  ScoreRec result = best;
  int winner = -1;
  for (int s = 0; s < n_inner; ++s)
    if (exp_less(result, samples[s].rec)) {
      result = samples[s].rec;
      winner = s;
    }
  if (winner >= 0) {
    std::memcpy(errs[0], samples[winner].final_err, n_ * sizeof(double));
    copy9(model, samples[winner].model);
  }
  return result;
}

}  // namespace

ScoreRec exp_iterF(const double* u, int N, std::int32_t* inl, int K, double* model, double t,
                   double t0, ErrTable errs, double* work, int inl_limit) {
  WorkBuf<double> weights(static_cast<std::size_t>(N));
  if (!weights.ok()) return kOutOfMemory;
  return iterF_run(u, N, inl, K, model, t, t0, errs, work, inl_limit, weights.get(), nullptr);
}

ScoreRec exp_inFrani(const double* u, int N, std::int32_t* inl, int n, ScoreRec best,
                     ErrTable errs, double t, double* work, double* model, int n_inner,
                     int inl_limit) {
  WorkBuf<std::int32_t> own(static_cast<std::size_t>(N));
  if (!own.ok()) return kOutOfMemory;
  if (n <= 15) return ScoreRec{0, 0.0};
  const int k = std::min(n / 2, 14);

  // Side by side on the run's threads, where the inner samples are
  // independent of one another: their subsets are drawn first, in order,
  // and nothing inside draws again.
  constexpr int kMaxInner = 16;
  const int threads = run_threads();
  const std::size_t n_ = static_cast<std::size_t>(N);
  // Each inner sample's block on a cache line of its own (and its doubles aligned).
  const std::size_t per = (20 * n_ * sizeof(double) + n_ * sizeof(std::int32_t) + 63) / 64 * 64;
  if (threads > 1 && n_inner > 1 && n_inner <= kMaxInner && never_thins(N, inl_limit) &&
      per * static_cast<std::size_t>(n_inner) <= kInnerScratchBudget) {
    struct FreeUnkept {  // outside a driver run the scratch goes with the call
      ~FreeUnkept() {
        if (!t_inner.kept) {
          std::free(t_inner.p);
          t_inner = InnerScratch{};
        }
      }
    } free_unkept;
    if (char* scratch = inner_scratch(per * static_cast<std::size_t>(n_inner)))
      return inner_side_by_side(u, N, inl, n, k, best, errs, t, model, n_inner, inl_limit,
                                threads, scratch, per);
  }

  std::swap(errs[0], errs[2]);  // slot 2 keeps the errors of the model handed over
  ScoreRec result = best;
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

// The sample loop of exp_ransacF (robust/sample_loop.h): draw reseeds the
// generator and takes a sample's seven draws; evaluate gathers the
// seven-point system, solves it (the two-fold null space, the cubic's real
// roots), tests each candidate's orientation and scores the oriented ones in
// one pass; apply takes every decision in sample order: the best model and
// best sample, the histogram, the local optimisation and the stopping rule.
class FundamentalLoop final : public ExactLoop {
 public:
  // One sample: its draws and what they yield.
  struct Slot {
    double A[81];           // the seven-point system; rows 8 and 9 zero (evaluate fills it)
    std::int32_t drawn[7];  // the pool's last seven entries after the draws
    int roots;              // real roots of the cubic; -1 when the null space is not two-fold
    double model[3][9];     // the candidate of each root
    bool oriented[3];       // its seven pairs pass the oriented epipolar test
    ScoreRec rec[3];        // its count and score (oriented candidates)
    double* err[3];         // the slot's error vectors: the errors of each candidate
  };
  static constexpr int kCandidates = 3;  // models a sample scores, at most

  FundamentalLoop(const double* u, int N, const RansacSettings& s, FMethod method, double* F, std::int32_t* STATS,
                  RunBuffers& run, Slot* slots, int seed)
      : ExactLoop(u, N, s, F, run, &errs_[3], &errs_[4]), STATS_(STATS), lo_(s.lo == LocalOpt::on), method_(method),
        slots_(slots), seed_(seed) {
    for (int e = 0; e < 4; ++e) errs_[e] = run.errors.get() + static_cast<std::size_t>(e) * N;
    errs_[4] = nullptr;
    // A fifth buffer outside the table. When the best sample's errors sit in
    // slot 0, the one the refit below overwrites, they are parked here first,
    // so the local optimisation always starts from the best sample model.
    spare_ = run.errors.get() + 4 * static_cast<std::size_t>(N);
  }

  // Every sample reseeds the generator from the draw before it.
  bool draws_follow_generator() const override { return false; }

  bool draw(int k) override {
    if (!may_draw()) return false;
    Slot& s = slots_[k];
    srand(static_cast<unsigned>(seed_));
    rsampleT(design_, 0, pool_, 7, N_, s.A);             // the draws alone; evaluate gathers the rows
    seed_ = rand();
    std::memcpy(s.drawn, pool_ + N_ - 7, sizeof s.drawn);
    ++ahead_;
    return true;
  }

  void evaluate(int k, int worker) override {
    Slot& s = slots_[k];
    // The seven rows, as rsampleT lays them out: draw d is s.drawn[6 - d].
    for (int d = 0; d < 7; ++d) {
      const std::ptrdiff_t c = s.drawn[6 - d];
      for (int j = 0; j < 9; ++j) s.A[d * 9 + j] = design_[c + static_cast<std::ptrdiff_t>(j) * N_];
    }
    std::fill(s.A + 63, s.A + 81, 0.0);
    // The plug-in's reduction of the rows with two zero rows appended
    // (nullspace; seven_point_null, the fast mode's, has its bits only for
    // finite equations), then the candidate of each root and its oriented
    // test.
    double basis[81];
    std::int32_t wl[18];
    s.roots = -1;
    if (nullspace(s.A, basis, 9, wl) != 2) return;
    s.roots = seven_point_models(basis, u_, s.drawn, s.model, s.oriented);
    const double* models[3];
    double* errs[3];
    int m = 0;
    for (int j = 0; j < s.roots; ++j) {
      if (!s.oriented[j]) continue;
      models[m] = s.model[j];
      errs[m++] = s.err[j];
    }
    // The candidates that pass the test share one pass over the pairs.
    if (m == 0 || sample_abandoned()) return;  // nothing to score, or no one to look at it
    ScoreRec rec[3];
    FDs_many(u_, models, errs, m, N_);
    for (int c = 0; c < m; ++c) rec[c] = exp_score(errs[c], N_, threshold_);
    for (int j = 0, c = 0; j < s.roots; ++j)
      if (s.oriented[j]) s.rec[j] = rec[c++];
  }

  Step apply(int k) override {
    Slot& s = slots_[k];
    count_sample(s.drawn, 7);
    if (s.roots >= 0) {
      bool improved = false, lo_now = false;
      int maxc = 0;
      for (int j = 0; j < s.roots; ++j) {
        if (!s.oriented[j]) continue;
        const RunBest::Recorded o = book_.record(s.rec[j], s.model[j], errs_[j], s.err[j]);
        maxc = std::max(maxc, s.rec[j].count);
        improved |= o.improved;
        lo_now |= lo_ && lo_due_on_new_best(drawn_, o.new_best_sample);
      }
      ++STATS_[2 + maxc];  // the histogram of the samples' best candidates
      accepted_ = false;
      if (lo_ && (fundamental_lo_first_due(drawn_, book_.best_sample()) || lo_now)) {
        observe_lo_trigger(drawn_);
        status_ = local_optimisation();
        if (status_ != RunStatus::ok) return Step::stop;
      }
      if (improved || accepted_) limit_.lower_to(fundamental_samples_needed(book_.best().count, N_, conf_));
    }
    return next_step();
  }

  // The local optimisation a run with a best sample that never fired its
  // trigger owes (LO on), and the outputs.
  RunStatus finish(const EstimateOutputs& out) {
    if (status_ != RunStatus::ok) return status_;
    if (lo_ && nlo_ == 0 && book_.best_sample().recorded())
      if (const RunStatus st = local_optimisation(); st != RunStatus::ok) return st;
    write_outputs(out, nlo_);
    return RunStatus::ok;
  }

 private:
  // Refits the best sample's inliers (those within 2t, then the fit's own
  // within t) and hands them to the plug-in's local optimisation; its
  // result replaces the best model when it scores higher. Returns why the
  // run must stop, if it must.
  RunStatus local_optimisation() {
    ++nlo_;
    const int c2 = exp_inlidxs(errs_[4], N_, inl_, 2 * threshold_).count;
    const bool parked = errs_[4] == errs_[0];
    if (parked) std::swap(errs_[0], spare_);
    u2f(u_, inl_, c2, cur_, scratch_);
    fds_split(u_, cur_, errs_[0], nullptr, N_);
    const int c3 = exp_inlidxs(errs_[0], N_, inl_, threshold_).count;
    if (g_lo_observer)
      g_lo_observer(errs_[4], N_, book_.best_sample().rec().score, threshold_, parked, g_lo_observer_ctx);
    const ScoreRec cs =
        method_ == FMethod::inner_ransac
            ? exp_inFrani(u_, N_, inl_, c3, book_.best(), errs_, threshold_, scratch_, cur_, 10, inl_limit_)
            : exp_iterF(u_, N_, inl_, 10, cur_, threshold_, 32 * threshold_, errs_, scratch_,
                        inl_limit_);
    if (cs.count == kCancelled.count) return RunStatus::cancelled;
    if (cs.count < 0) return RunStatus::out_of_memory;
    if (book_.accept(cs, cur_, errs_[0])) accepted_ = true;
    return RunStatus::ok;
  }

  std::int32_t* STATS_;
  // LO as this driver reads it: on or off (a homography run may count the
  // trigger's firings instead; this one has nothing to count them in).
  const bool lo_;
  const FMethod method_;
  Slot* slots_;

  ErrTable errs_;
  double* spare_;
  bool accepted_ = false;
  int seed_;
  double cur_[9] = {};
  InnerScratchScope inner_scratch_kept_;  // exp_inFrani's scratch, kept for the run
};

}  // namespace

void set_lo_start_observer(LoStartObserver obs, void* ctx) {
  g_lo_observer = obs;
  g_lo_observer_ctx = ctx;
}

RunStatus exp_ransacF(const double* u, int N, const RansacSettings& s, FMethod method,
                      const EstimateOutputs& out) {
  // One design row per pair; four error vectors and a spare. The loop's
  // first reseed comes from the generator once the buffers are set up.
  const DriverShape shape{7, 1, 5, lin_fm};
  return run_exact<FundamentalLoop>(u, N, s, shape, out, [&](RunBuffers& run, FundamentalLoop::Slot* ring) {
    return FundamentalLoop(u, N, s, method, out.model, out.stats, run, ring, rand());
  });
}

}  // namespace kestrel
