#include "robust/fast_ransac.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "numeric/lanes.h"
#include "numeric/workbuf.h"
#include "robust/cancel.h"
#include "robust/driver_rules.h"
#include "robust/essential_model.h"
#include "robust/fast_rounds.h"
#include "robust/hf_models.h"
#include "robust/randgen.h"
#include "robust/rtools.h"
#include "robust/sample_loop.h"
#include "robust/sprt.h"
#include "robust/threads.h"

namespace kestrel {

namespace {

// fast_score's four partial sums: lane l of each v4 takes the errors
// i = l mod 4 of the blocks of four, in order (the counts as doubles, exact).
struct ScoreSums {
  v4 below, sum, all, count;
};
KESTREL_LANE_CLONES ScoreSums score_lanes(const double* err, int n, double t, double cut) {
  const v4 zero = {0, 0, 0, 0}, one = {1, 1, 1, 1}, vcut = zero + cut, vt = zero + t;
  ScoreSums s{zero, zero, zero, zero};
  for (int i = 0; i + 4 <= n; i += 4) {
    const v4 e = {err[i], err[i + 1], err[i + 2], err[i + 3]};
    const auto in = e < vcut;
    s.below += in ? one : zero;
    s.sum += in ? e : zero;
    s.all += e;  // NaN when any error is
    s.count += e <= vt ? one : zero;
  }
  return s;
}

// The counts of a[i] <= t, b[i] <= t and both over the blocks of four, in
// four lanes (as doubles, exact).
struct InlierOverlap {
  v4 a, b, both;
};
KESTREL_LANE_CLONES InlierOverlap overlap_lanes(const double* a, const double* b, int n, double t) {
  const v4 zero = {0, 0, 0, 0}, one = {1, 1, 1, 1}, vt = zero + t;
  InlierOverlap s{zero, zero, zero};
  for (int i = 0; i + 4 <= n; i += 4) {
    const v4 ea = {a[i], a[i + 1], a[i + 2], a[i + 3]}, eb = {b[i], b[i + 1], b[i + 2], b[i + 3]};
    const v4 ia = ea <= vt ? one : zero, ib = eb <= vt ? one : zero;
    s.a += ia;
    s.b += ib;
    s.both += ia * ib;
  }
  return s;
}

}  // namespace

ScoreRec fast_score(const double* err, int n, double t) {
  const double cut = (t * 9) * 0.25;
  const ScoreSums v = score_lanes(err, n, t, cut);
  double below[4], sum[4], all[4], count[4];
  for (int l = 0; l < 4; ++l) {
    below[l] = v.below[l];
    sum[l] = v.sum[l];
    all[l] = v.all[l];
    count[l] = v.count[l];
  }
  for (int i = n - n % 4; i < n; ++i) {  // the tail into lane 0
    const double e = err[i];
    const bool in = e < cut;
    below[0] += in ? 1.0 : 0.0;
    sum[0] += in ? e : 0.0;
    all[0] += e;
    count[0] += e <= t ? 1.0 : 0.0;
  }
  const double nb = (below[0] + below[1]) + (below[2] + below[3]);
  const double se = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  const double sa = (all[0] + all[1]) + (all[2] + all[3]);
  ScoreRec r{static_cast<int>((count[0] + count[1]) + (count[2] + count[3])), 0.0};
  if (t == 0) return r;
  r.score = sa != sa ? sa : nb - se / (2.25 * t);
  return r;
}

namespace {

// Pairs per step of a verification: the errors of a block come from one
// vectorised call, then the test reads them one by one. On the bundled sets
// a rejected model has read 9 to 45 pairs on average (ten runs of H and F),
// so the first block mostly holds the decision; it computes at most 63
// errors that are never read, about 0.8 us of homography errors, a third
// of one hypothesis.
constexpr int kBlock = 64;

// The estimates of the test before the run has seen a model.
// delta0: a bad model agrees with one pair in twenty, a pessimistic start
// for thresholds of a few pixels in images of hundreds: the run learns the
// real value from the models it rejects, and a high start only makes the
// first test cautious (it rejects later, never a good model sooner).
constexpr double kDelta0 = 0.05;
// epsilon0 is the smallest inlier ratio the run could find at all within its
// sample budget (see start_epsilon), clamped to [kEpsilonMin, kEpsilonMax]:
// a start above the true ratio rejects good models, one far below makes the
// test weak until the first model passes.
constexpr double kEpsilonMin = 0.02, kEpsilonMax = 0.2;

// The time of one hypothesis in units of one pair's verification (the
// t_M of the test) is the model's kTimeModel: bench/fast_vs_opencv --cost
// measures the hypotheses against the bare error of one pair, and the
// test's own step (a compare, a multiply, a branch) adds about 2 ns to each
// pair. A is insensitive to it: it grows like t_M, the expected number of
// pairs verified like ln A. The fewest inliers for a local optimisation
// are the model's kLoMin.

// Two basins (homography). Where a second cluster of pairs lies near the
// plane, the run's models may be a compromise between the two: more pairs
// within t than the plane has, fewer close to it (graf1_3: 419 pairs
// within 3 px against the true model's 371, 201 within 1 px against 235).
// - Two models are of one basin when the smaller of their inlier sets
//   shares at least kSameBasin of its pairs with the other.
// - The rival: of the models the run offered that lie in another basin
//   than the best and score at least kRivalShare of its score at t, the one
//   with the highest truncated score at kTight t. At the end it replaces
//   the best when it scores more there.
// - The basin search: where fewer than kCleanCore of the best's inliers lie
//   within t/2 (a clean core of tight noise has 0.9-1.0 on the bundled
//   warps at 3 px, 0.86-0.96 at 1.5 px; graf1_3 0.80-0.85), kBasinSamples
//   subsets of kBasinSize of the best's inliers, each optimised by
//   kBasinSteps fits. Measured on graf1_3, seeds 1-30 at 2 and 3 px, conf
//   0.99 and 0.995, fast mode and refinement: ten subsets left 1 of the 120
//   runs more than 1.2 px from the truth, twenty none; one fit a subset
//   left 1, two none, at two thirds the time of three. Once another basin
//   is found the search stops after kBasinMin subsets (after the first
//   instead, a run without the refinement ended 2.05 px off at 2 px); it
//   does not run when the rival already beats the best at kTight t (the
//   same tally and medians on those 120 runs and at 1.5 px, graf1_3's raw
//   call at 3 px 479 -> 264 us over seeds 1-5).
constexpr double kSameBasin = 0.9, kRivalShare = 0.7, kTight = 0.5;
constexpr int kBasinSamples = 20, kBasinMin = 10, kBasinSize = 5, kBasinSteps = 2;
constexpr double kCleanCore = 0.85;

// The fast local optimisations.
// Refits (homography): kLoSteps least-squares fits, each to the inliers
// of the optimisation's current model at t. A wider first net (2t) was
// measured no more accurate on graf1_3 and slower, and on sets with a
// second, broader consensus it drifts towards that one. Three fits: the
// third rarely changes the inlier set of the second.
constexpr int kLoSteps = 3;
// Reweighted (fundamental matrix, iterated): fits weighted by 1 / |gradient|
// of the previous fit (the Sampson weights) at 4t, 2t, t.
constexpr int kReweightSteps = 3;
// Reweighted after the inner RANSAC (fundamental matrix, inner RANSAC):
// five fits to random subsets of min(n/2, 14) of the n inliers, then two
// reweighted fits at 2t, t from the best: half the plug-in's ten inner
// samples, each without iterations of its own. Three subsets were measured
// less accurate on stereo01 (median Sampson error of the true inliers 0.237
// against 0.218 px at 1.5 px, fast_vs_opencv --quick).
constexpr int kInnerSamples = 5, kInnerSize = 14, kInnerSteps = 2;

// epsilon0: the ratio whose all-inlier samples the budget finds with the
// run's confidence, (ln(1/(1-c)) / max_samples)^(1/m), by bisection on
// eps^m (deterministic; no pow).
double start_epsilon(double c, int max_samples, int m) {
  if (!(c > 0 && c < 1) || max_samples <= 0) return kEpsilonMax;
  const double need = -sprt_log(1 - c) / max_samples;  // eps^m
  double lo = kEpsilonMin, hi = kEpsilonMax;
  for (int it = 0; it < 40; ++it) {
    const double mid = 0.5 * (lo + hi);
    double p = 1;
    for (int i = 0; i < m; ++i) p *= mid;
    (p < need ? lo : hi) = mid;
  }
  return hi;
}

// Errors of model m for pairs [i0, i1) of the (permuted) set, into err[i0..].
template <class Model>
struct ErrorFn {
  const Model* model;
  FastSet set;
  void operator()(const double* m, double* err, int i0, int i1) const { model->errors(set, m, err, i0, i1); }
};

template <class Model>
struct SplitPass {
  const ErrorFn<Model>* fn;
  const double* model;
  double* err;
  double* weights;  // with the Sampson weights (kWeights models)
};
template <class Model>
void split_piece(int i0, int i1, void* ctx) {
  const SplitPass<Model>& p = *static_cast<const SplitPass<Model>*>(ctx);
  if constexpr (Model::kWeights) {
    if (p.weights) {
      p.fn->model->weighted_errors(p.fn->set, p.model, p.err, p.weights, i0, i1);
      return;
    }
  }
  (*p.fn)(p.model, p.err, i0, i1);
}

// The result of one sequential test.
struct Verdict {
  bool passed;
  int tested, consistent;
};

// The errors of pairs [i0, N) of a model, split over the run's threads.
template <class Model>
struct RestPass {
  const ErrorFn<Model>* fn;
  const double* model;
  double* err;
  int i0;
};
template <class Model>
void rest_piece(int j0, int j1, void* ctx) {
  const RestPass<Model>& p = *static_cast<const RestPass<Model>*>(ctx);
  (*p.fn)(p.model, p.err, p.i0 + j0, p.i0 + j1);
}

// Pairs from which an error pass is split over the run's threads (the
// model's kSplitFrom): a pass must be long enough for the workers to pay
// for their hand-over, measured with 15 threads on synthetic sets (best of
// five calls, default threads against one). Below them the run's passes
// stay on the calling thread, so the default thread count is never slower
// than one thread.

// A model that has survived this many pairs is probably good: the errors of
// the rest are then computed in one pass split over the run's threads (when
// the set is long enough, kSplitH / kSplitF, and the rest long enough for
// split_pairs to split it), and the test goes on
// over them in the same order, so it decides as it would have. Rejections
// come far earlier (9 to 45 pairs on average on the bundled sets), so the
// errors of the rest are rarely computed in vain.
constexpr int kSurvived = 4096;

// Where a run splits its passes: from `from` pairs, the verification's rest
// after `survived` pairs (a multiple of kBlock), in pieces of at least
// `piece` pairs (split_pairs). The model's kSplitFrom, kSurvived and kSplitPairs
// unless a FastSplitScope lowers them; under one, `poison` fills the errors
// (and weights) a split pass is to write with NaN first, so that a pair the
// pass misses cannot keep a value of an earlier model.
struct SplitAt {
  int from, survived, piece;
  bool poison;
  int prepare_from, prepare_piece;  // the set's copy and design rows (FastRun::permute)
};

void poison(double* a, int n) {
  if (a) std::fill(a, a + n, std::numeric_limits<double>::quiet_NaN());
}

thread_local const FastSplitScope* t_split_scope = nullptr;

// Whether a model's prepare comes in parts a run may split (kSplitPrepare,
// robust/model.h).
template <class M, class = void>
struct splits_prepare : std::false_type {};
template <class M>
struct splits_prepare<M, std::void_t<decltype(M::kSplitPrepare)>> : std::bool_constant<M::kSplitPrepare> {};

// The copy of the set in its order of verification and the model's design
// rows are split over the run's threads from kPrepareFrom pairs, in pieces of
// kPreparePiece: some 20 ns a homography pair (the copy, 18 design doubles
// and the similarities' sums), so 16384 pairs are some 0.3 ms, against a
// hand-over of 20 to 150 us to workers that have slept.
constexpr int kPrepareFrom = 16384, kPreparePiece = 4096;

SplitAt split_at(int from) {
  if (t_split_scope) {
    const FastSplitScope& s = *t_split_scope;
    return SplitAt{s.from(), s.survived(), s.piece(), true, s.from(), s.piece()};
  }
  return SplitAt{from, kSurvived, kSplitPairs, false, kPrepareFrom, kPreparePiece};
}

// Verifies model m pair by pair in the set's order; err[0..tested-1] hold
// its errors afterwards (all N when it passed).
template <class Model>
Verdict verify(const ErrorFn<Model>& fn, const double* m, double* err, int N, double t, const SprtTest& test,
               const SplitAt& split) {
  // lambda is kept above 1e-300: a good model's ratio would otherwise sink
  // into denormals (slow on x86); from there a bad streak still needs about
  // 700 / ln(ratio_out) inconsistent pairs to reach A, so nothing changes.
  constexpr double kLambdaFloor = 1e-300;
  double lambda = 1.0;
  int c = 0;
  int ready = 0;  // errors computed ahead, err[0..ready-1]
  for (int i0 = 0; i0 < N; i0 += kBlock) {
    const int i1 = N - i0 > kBlock ? i0 + kBlock : N;
    if (i0 == split.survived && N >= split.from && N - i0 >= split.piece) {
      RestPass<Model> p{&fn, m, err, i0};
      if (split.poison) poison(err + i0, N - i0);
      split_pairs(N - i0, run_threads(), rest_piece<Model>, &p, split.piece);
      ready = N;
    }
    // A verification on a worker that the run no longer needs (its sample
    // was taken back) stops; its verdict is never applied.
    if ((i0 & 4095) == 0 && i0 > 0 && sample_abandoned()) return Verdict{false, i0, c};
    if (i1 > ready) fn(m, err, i0, i1);
    for (int i = i0; i < i1; ++i) {
      const bool in = err[i] <= t;
      c += in;
      lambda *= in ? test.ratio_in : test.ratio_out;
      if (lambda < kLambdaFloor) lambda = kLambdaFloor;
      if (lambda > test.A) return Verdict{false, i + 1, c};
    }
  }
  return Verdict{true, N, c};
}

// The work block of a run, kept by its thread for the next run: a call on
// a few thousand pairs needs some 250 kB, which malloc hands out as fresh
// pages (mmap) and returns to the kernel at the free, so that every call
// paid its page faults (95 to 163 us a call on 2 to 3 thousand pairs). A
// thread keeps one block of at most kKeptBlock bytes; a run that needs
// more, or that starts while a run of the same thread holds the block (a
// run inside a cancel check's callback), has a block of its own, freed when
// it ends. The kept block is freed when the thread ends.
constexpr std::size_t kKeptBlock = std::size_t{16} << 20;

struct ThreadBlock {
  void* p = nullptr;
  std::size_t bytes = 0;
  bool busy = false;
  ThreadBlock() = default;
  ThreadBlock(const ThreadBlock&) = delete;
  ThreadBlock& operator=(const ThreadBlock&) = delete;
  ~ThreadBlock() { std::free(p); }
};
thread_local ThreadBlock t_block;
// The second block a run keeps: its workers' scratch and the ring of its
// samples (robust/fast_rounds.h), where it brings them in: at 15 threads
// on 100000 pairs some 11 MB, whose fresh pages cost about 1 ms a call.
thread_local ThreadBlock t_workers_block;

class RunBlock {
 public:
  explicit RunBlock(ThreadBlock& kept = t_block) : b_(kept) {}
  RunBlock(const RunBlock&) = delete;
  RunBlock& operator=(const RunBlock&) = delete;
  ~RunBlock() {
    if (kept_) b_.busy = false;
    std::free(own_);
  }
  // At least `bytes` bytes (8-aligned), or null when they cannot be had.
  // Every run asks work_alloc for its block, so that a failure armed by
  // fail_allocation_after reaches it, and a run's bits do not depend on
  // what the block held before (every array is written before it is read).
  void* acquire(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    ThreadBlock& b = b_;
    if (!b.busy && bytes <= b.bytes) {
      if (!probe()) return nullptr;
      b.busy = kept_ = true;
      return b.p;
    }
    void* p = work_alloc(bytes);
    if (!p) return nullptr;
    if (!b.busy && bytes <= kKeptBlock) {
      std::free(b.p);
      b.p = p;
      b.bytes = bytes;
      b.busy = kept_ = true;
      return p;
    }
    own_ = p;
    return p;
  }

 private:
  // A kept block stands for an allocation: a failure armed for it fails it.
  static bool probe() {
    void* p = work_alloc(1);
    std::free(p);
    return p != nullptr;
  }
  ThreadBlock& b_;
  void* own_ = nullptr;
  bool kept_ = false;
};

// An array carved from a RunBlock.
template <class T>
struct Carved {
  T* p = nullptr;
  T* get() const { return p; }
};

// x mod d for 32-bit x and a fixed d > 0, without a division: Lemire,
// Kaser and Kurz, "Faster remainder by direct computation" (2019): with
// M = floor((2^64 - 1) / d) + 1, x mod d = ((M x mod 2^64) d) / 2^64, exact
// for every 32-bit x and d. Where the compiler has no 128-bit product the
// remainder is the division's; the value is the same.
class DrawMod {
 public:
  DrawMod() = default;
  explicit DrawMod(std::uint32_t d) : d_(d), m_(~std::uint64_t{0} / d + 1) {}
  std::uint32_t operator()(std::uint32_t x) const {
#if defined(__SIZEOF_INT128__)
    const std::uint64_t low = m_ * x;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
#else
    return x % d_;
#endif
  }

 private:
  std::uint32_t d_ = 1;
  std::uint64_t m_ = 0;
};

// One fast run of a model (robust/model.h): the buffers, the test, the
// best model, the loop.
template <class Model>
class FastRun {
 public:
  FastRun(const double* u, int N, const EstimateOptions& o, const typename Model::Params& params)
      : u0_(u), N_(N), o_(o), model_of_(params), split_(split_at(Model::kSplitFrom)),
        sprt_(start_epsilon(o.confidence, o.max_samples, Model::kSample), kDelta0, Model::kTimeModel,
              Model::kSample) {}

  // The run's arrays, carved from one block of the thread's RunBlock:
  // the pairs in the order of verification (6 N), the model's design rows
  // (kDesign N), the error buffers (5 N, and N for the rival or 2 N for
  // the Sampson weights), the fits' work (work_doubles), and four index
  // arrays of N.
  bool allocate() {
    const std::size_t n = static_cast<std::size_t>(N_);
    const std::size_t nd = Model::kDesign * n, nw = Model::work_doubles(n);
    const std::size_t ne = (5 + (Model::kRivals ? 1 : 0) + (Model::kWeights ? 2 : 0)) * n;
    const std::size_t doubles = 6 * n + nd + ne + nw, ints = 4 * n;
    if (n > (static_cast<std::size_t>(-1) / 4 - 64) / 64) return false;  // no size overflow below
    double* d = static_cast<double*>(block_.acquire(doubles * sizeof(double) + ints * sizeof(std::int32_t)));
    if (!d) return false;
    pairs_.p = d;
    design_.p = d + 6 * n;
    errors_.p = design_.p + nd;
    work_.p = errors_.p + ne;
    std::int32_t* i = reinterpret_cast<std::int32_t*>(work_.p + nw);
    perm_.p = i;
    where_.p = i + n;
    pool_.p = i + 2 * n;
    inl_.p = i + 3 * n;
    return true;
  }

  RunStatus run(const EstimateOutputs& out) {
    if (!allocate()) return RunStatus::out_of_memory;
    for (int d = 0; d < Model::kSample; ++d) draw_mod_[d] = DrawMod(static_cast<std::uint32_t>(N_ - d));
    permute();
    double* e = errors_.get();
    const std::size_t n = static_cast<std::size_t>(N_);
    cand_ = e;
    best_err_ = e + n;
    lo_a_ = e + 2 * n;
    sample_err_ = e + 3 * n;
    lo_err_ = e + 4 * n;
    double* more = e + 5 * n;
    if (Model::kRivals) {
      rival_err_ = more;
      more += n;
    }
    if (Model::kWeights) {  // the Sampson weights of the reweighted fits
      weights_ = more;
      weights_b_ = more + n;
    }
    fn_ = ErrorFn<Model>{&model_of_, set()};

    // The samples, in rounds (robust/fast_rounds.h): every sample of a
    // round is verified by the test of the round's start, so the samples
    // can be evaluated on the run's threads and give the same answer.
    sprt_.defer_designs();
    limit_ = SampleLimit(o_.max_samples);
    FastRounds<FastRun> rounds(*this, run_threads());
    const RunStatus sampled = rounds.run();
    if (sampled != RunStatus::ok) return sampled;
    if (Model::kRivals && have_best_ && o_.lo == LocalOpt::on) {
      const RunStatus st = basin_search();
      if (st != RunStatus::ok) return st;
    }
    if (have_best_ && have_rival_) arbitrate();
    // The outputs, back in the caller's order of the pairs.
    if (have_best_) std::memcpy(out.model, model_, sizeof model_);
    write_inlier_mask(best_err_, N_, o_.threshold, have_best_, perm_.get(), out.inliers);
    if (have_best_ && out.errors) {
      const std::int32_t* p = perm_.get();
      for (int i = 0; i < N_; ++i) out.errors[p[i]] = best_err_[i];
    }
    out.stats[kFastSamples] = drawn_;
    out.stats[kFastLocalOpts] = nlo_;
    out.stats[kFastNoModel] = no_model_;
    out.stats[kFastSprtRejected] = rejected_;
    out.stats[kFastTests] = sprt_.designs();
    return RunStatus::ok;
  }

 private:
  // The order of verification: a Fisher-Yates shuffle, one draw per pair,
  // from the order's own generator (splitmix, seeded by order_seed), which
  // leaves the run's generator as it found it; the set is copied in that order (and
  // the model's design rows built from the copy). The samples are then
  // the draws the plug-ins make from the same state, from a pool of the
  // caller's indices: for a seed both modes see the same samples (until a
  // local optimisation draws subsets of its own), so that a sample budget
  // which holds a good sample for the one holds it for the other.
  void permute() {
    std::int32_t* p = perm_.get();
    for (int i = 0; i < N_; ++i) p[i] = i;
    std::uint64_t g = order_seed();
    for (int i = N_ - 1; i > 0; --i) {
      const int j = static_cast<int>(splitmix(&g) % static_cast<std::uint64_t>(i + 1));
      std::swap(p[i], p[j]);
    }
    if constexpr (splits_prepare<Model>::value) {
      if (N_ >= split_.prepare_from) {
        split_prepare();
        return;
      }
    }
    copy_in_order(0, N_);
    model_of_.prepare(pairs_.get(), design_.get(), pool_.get(), N_);
  }

  // Places [i0, i1) of the order: the caller's pairs copied, their places
  // (where), the pool of indices.
  void copy_in_order(int i0, int i1) {
    const std::int32_t* p = perm_.get();
    std::int32_t* where = where_.get();
    double* up = pairs_.get();
    std::int32_t* pool = pool_.get();
    for (int i = i0; i < i1; ++i) {
      where[p[i]] = i;
      std::memcpy(up + 6 * static_cast<std::ptrdiff_t>(i), u0_ + 6 * static_cast<std::ptrdiff_t>(p[i]),
                  6 * sizeof(double));
      pool[i] = i;
    }
  }

  // The copy and the design rows in pieces of prepare_piece places over
  // the run's threads (run_tasks), then the model's frame of the copy.
  // Under a FastSplitScope the buffers are filled with NaN (indices with
  // -1) first, so that a place no piece writes shows.
  void split_prepare() {
    const int piece = split_.prepare_piece, pieces = (N_ + piece - 1) / piece;
    if (split_.poison) {
      const std::size_t n = static_cast<std::size_t>(N_);
      const double nan = std::numeric_limits<double>::quiet_NaN();
      std::fill(pairs_.get(), pairs_.get() + 6 * n, nan);
      std::fill(design_.get(), design_.get() + Model::kDesign * n, nan);
      std::fill(where_.get(), where_.get() + n, -1);
      std::fill(pool_.get(), pool_.get() + n, -1);
    }
    struct Ctx {
      FastRun* run;
      int piece;
    } ctx{this, piece};
    run_tasks(pieces, run_threads(), [](int task, int, void* c) {
      const Ctx& x = *static_cast<const Ctx*>(c);
      FastRun& r = *x.run;
      const int i0 = task * x.piece, i1 = std::min(r.N_, i0 + x.piece);
      r.copy_in_order(i0, i1);
      Model::design_rows(r.pairs_.get(), r.design_.get(), r.N_, i0, i1);
    }, &ctx);
    model_of_.frame(pairs_.get(), N_, run_threads());
  }

  FastSet set() const { return FastSet{pairs_.get(), design_.get(), N_}; }

  // splitmix64 (Steele, Lea and Flood): a step of the order's generator.
  static std::uint64_t splitmix(std::uint64_t* x) {
    std::uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  // The order's seed: the run's generator state folded in, read and not
  // advanced (integer arithmetic only: the same order on every target).
  static std::uint64_t order_seed() {
    const RandState st = get_rand_state();
    std::uint64_t x = 0;
    for (std::int32_t v : st.r) {
      x ^= static_cast<std::uint32_t>(v);
      splitmix(&x);
    }
    x ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(st.f)) << 32 | static_cast<std::uint32_t>(st.b);
    splitmix(&x);
    return x;
  }

  // The steps of the sample loop (FastRounds, robust/fast_rounds.h).
 public:
  static constexpr int kDraws = Model::kSample, kModels = Model::kMaxModels;
  using Outcome = FastOutcome<kModels>;

  // A minimal sample from the pool of the caller's indices (draw d at
  // pool[N - 1 - d]): the pool positions it took and the k pairs' places
  // in the verification order, in the pool's order (draw d at k - 1 - d).
  // The draws of sample() (robust/rtools.h), random() mod (N - d) and the
  // swap, with the remainders by multiplication (DrawMod).
  void draw_sample(std::int32_t* at, std::int32_t* place) {
    std::int32_t* pool = pool_.get();
    long rnd[kDraws];
    random_n(rnd, kDraws);
    for (int d = 0; d < kDraws; ++d) {
      const int m = N_ - d;
      const int r = static_cast<int>(draw_mod_[d](static_cast<std::uint32_t>(rnd[d])));
      at[d] = r;
      const std::int32_t v = pool[r];
      pool[r] = pool[m - 1];
      pool[m - 1] = v;
    }
    const std::int32_t* where = where_.get();
    for (int j = 0; j < kDraws; ++j) place[j] = where[pool[N_ - kDraws + j]];
  }
  void undraw_sample(const std::int32_t* at) { unsample(pool_.get(), N_, kDraws, at); }
  const SprtTest& test() const { return sprt_.test(); }

  // The sample's models and their verdicts under `test` (with the scores
  // of those that passed), their errors in the worker's scratch: on any
  // thread, reading the run's set alone.
  void evaluate_sample(const std::int32_t* place, const SprtTest& test, Outcome& out, double (*models)[9],
                       int worker) const {
    out.models = model_of_.hypotheses(set(), place, models);
    double* err = scratch(worker);
    for (int c = 0; c < out.models; ++c) {
      const Verdict v = verify(fn_, models[c], err, N_, o_.threshold, test, split_);
      out.verdict[c] = {v.passed, v.tested, v.consistent, v.passed ? fast_score(err, N_, o_.threshold) : ScoreRec{0, 0.0}};
    }
  }

  // The sample's outcome, in sample order on the calling thread: the counts,
  // delta's estimate, the best sample and the best model. The best of the
  // sampled models (before any local optimisation) is what the local
  // optimisation starts from; the best model of all (optimised or not) is
  // the answer. The first never beats the second, so a new best model is
  // also a new best sample. at_hand: the calling thread's scratch holds the
  // errors of the sample's last model; else the errors of a new best sample
  // are computed again (the same bits). True for a new best sample.
  bool take_sample(const Outcome& s, const double (*models)[9], bool at_hand) {
    ++drawn_;
    if (s.models == 0) ++no_model_;
    sprt_.on_sample(s.models);
    new_best_ = false;
    bool new_sample_best = false;
    for (int c = 0; c < s.models; ++c) {
      const typename Outcome::Verdict& v = s.verdict[c];
      if (!v.passed) {
        ++rejected_;
        sprt_.on_rejected(v.consistent, v.tested);
        continue;
      }
      if (!sample_best_.offer(v.rec)) continue;
      if (at_hand && c + 1 == s.models)
        std::swap(cand_, sample_err_);
      else
        full_pass(models[c], sample_err_, nullptr);
      std::memcpy(sample_model_, models[c], sizeof sample_model_);
      new_sample_best = true;
      if (offer(v.rec, sample_err_, models[c])) new_best_ = true;
    }
    return new_sample_best;
  }

  // Samples whose models were all rejected, as one (integer sums: the
  // bits of take_sample for each).
  void take_rejected(int samples, int models, int no_model, int consistent, int tested) {
    drawn_ += samples;
    no_model_ += no_model;
    sprt_.on_samples(samples, models);
    rejected_ += models;
    sprt_.on_rejected(consistent, tested);
  }

  // After a new best sample: its local optimisation, epsilon from a new
  // best model and the sample limit.
  RunStatus after_new_best() {
    if (o_.lo == LocalOpt::on && sample_best_.rec().count >= Model::kLoMin) {
      const RunStatus st = local_optimisation(sample_best_.rec(), sample_err_, sample_model_, &new_best_);
      if (st != RunStatus::ok) return st;
    }
    if (new_best_) {
      sprt_.on_best(best_.count, N_);
      update_limit();
    }
    return RunStatus::ok;
  }

  // A round starts: the test its estimates call for, and the limit.
  void begin_round() {
    if (sprt_.begin_round()) update_limit();
  }
  int limit() const { return limit_.value(); }

  // Scratch for the errors of `threads` evaluating threads (the calling
  // thread's is cand_) and `ring_bytes` for the loop's ring, from the
  // block the thread keeps; null when they cannot be had.
  void* scratch_ready(int threads, std::size_t ring_bytes) {
    const std::size_t ring = (ring_bytes + 63) / 64 * 64;
    const std::size_t n = static_cast<std::size_t>(threads - 1) * static_cast<std::size_t>(N_);
    char* p = static_cast<char*>(workers_block_.acquire(ring + 64 + n * sizeof(double)));
    if (!p) return nullptr;
    char* ring_at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + 63) / 64 * 64);
    more_scratch_ = reinterpret_cast<double*>(ring_at + ring);
    return ring_at;
  }

 private:
  double* scratch(int worker) const {
    return worker == 0 ? cand_ : more_scratch_ + static_cast<std::size_t>(worker - 1) * static_cast<std::size_t>(N_);
  }

  void update_limit() { limit_.follow(sprt_.samples_needed(o_.confidence, o_.max_samples)); }

  // Errors (and Sampson weights when `w`) of a model over all pairs, split
  // over the run's threads for many pairs.
  void full_pass(const double* m, double* err, double* w) {
    SplitPass<Model> p{&fn_, m, err, w};
    if (split_.poison) {
      poison(err, N_);
      poison(w, N_);
    }
    split_pairs(N_, N_ >= split_.from ? run_threads() : 1, split_piece<Model>, &p, split_.piece);
  }

  // A signature of a set of n pair indices in increasing order (nonzero):
  // equal sets give equal signatures, different ones almost never.
  static std::uint64_t signature(const std::int32_t* idx, int n) {
    std::uint64_t x = static_cast<std::uint64_t>(n);
    for (int k = 0; k < n; ++k) x = (x ^ static_cast<std::uint32_t>(idx[k])) * 0x100000001b3ull;
    return x | 1;
  }

  // The places of the errors <= theta into inl_ in increasing order, their
  // count. From split_.from pairs in pieces over the run's threads: piece p
  // writes its places from inl_[i0] on (never more than its length), then
  // the pieces close up in piece order on the calling thread.
  static constexpr int kMaxPlacePieces = 256;
  int inlier_places(const double* err, double theta) {
    std::int32_t* inl = inl_.get();
    if (N_ < split_.from || N_ < 2 * split_.piece || run_threads() <= 1) {
      int c = 0;
      for (int i = 0; i < N_; ++i) {
        inl[c] = i;
        c += err[i] <= theta;
      }
      return c;
    }
    struct Ctx {
      const double* err;
      std::int32_t* inl;
      double theta;
      int N, len;
      int count[kMaxPlacePieces];
    } ctx{err, inl, theta, N_, 0, {}};
    const int most = (N_ + kMaxPlacePieces - 1) / kMaxPlacePieces;
    ctx.len = (std::max(split_.piece, most) + 3) / 4 * 4;
    const int pieces = (N_ + ctx.len - 1) / ctx.len;
    if (split_.poison) std::fill(inl, inl + N_, -1);
    run_tasks(pieces, run_threads(), [](int p, int, void* c) {
      Ctx& x = *static_cast<Ctx*>(c);
      const int i0 = p * x.len, i1 = std::min(x.N, i0 + x.len);
      std::int32_t* o = x.inl + i0;
      int n = 0;
      for (int i = i0; i < i1; ++i) {
        o[n] = i;
        n += x.err[i] <= x.theta;
      }
      x.count[p] = n;
    }, &ctx);
    int c = ctx.count[0];
    for (int p = 1; p < pieces; ++p) {
      std::memmove(inl + c, inl + static_cast<std::ptrdiff_t>(p) * ctx.len,
                   sizeof(std::int32_t) * static_cast<std::size_t>(ctx.count[p]));
      c += ctx.count[p];
    }
    return c;
  }

  // The indices of the errors <= theta into inl_, their count; at most the
  // inlier limit of them (a random subset beyond it, at least `floor`).
  int inliers_at(const double* err, double theta, int floor, const std::int32_t** idx) {
    const int n = inlier_places(err, theta);
    *idx = inl_.get();
    const unsigned limit = static_cast<unsigned>(o_.inlier_limit);
    unsigned keep = static_cast<unsigned>(n);
    if (limit < keep) keep = limit > static_cast<unsigned>(floor) ? limit : static_cast<unsigned>(floor);
    if (keep < static_cast<unsigned>(n)) {
      *idx = randsubset(inl_.get(), n, static_cast<int>(keep));
      return static_cast<int>(keep);
    }
    return n;
  }

  // A fit of the local optimisation whose errors (at t) are in *err and
  // Sampson weights (kWeights) in *w: it replaces the optimisation's
  // current model when it beats it and the model finds it acceptable; the
  // buffers trade places then.
  bool take(const double* fit, double** err, double** w) {
    const ScoreRec r = fast_score(*err, N_, o_.threshold);
    if (!exp_less(lo_rec_, r) || !model_of_.acceptable(fit)) return false;
    lo_rec_ = r;
    std::swap(*err, lo_err_);
    lo_from_ = lo_err_;
    if (w) std::swap(*w, weights_);
    std::memcpy(lo_model_, fit, sizeof lo_model_);
    return true;
  }

  // The local optimisation of a sampled model (its score, errors, model);
  // its result is offered as the run's best model (*improved true when it
  // becomes it) or, from another basin, as the rival.
  RunStatus local_optimisation(const ScoreRec& from, const double* from_err, const double* from_model,
                               bool* improved) {
    ++nlo_;
    const double t = o_.threshold;
    double* work = work_.get();
    double fit[9];
    const std::int32_t* idx = nullptr;
    lo_rec_ = from;
    lo_from_ = from_err;  // the errors of the current model (read only)
    std::memcpy(lo_model_, from_model, sizeof lo_model_);
    if constexpr (Model::kLo == FastLo::refits) {
      std::uint64_t fitted = 0;  // the signature of the pairs the current model was fitted to (0: none)
      const int steps = searching_ ? kBasinSteps : kLoSteps;
      for (int k = 0; k < steps; ++k) {
        if (cancel_requested()) return RunStatus::cancelled;
        const int n = inliers_at(lo_from_, t, Model::kLoFloor, &idx);
        if (n < Model::kLoMin) break;
        // The current model's inliers are the pairs it was fitted to: the
        // fit would return it again.
        const std::uint64_t sig = signature(idx, n);
        if (sig == fitted) break;
        // In the basin search, a set of pairs an earlier chain fitted
        // leads where that chain went.
        if (searching_ && seen(sig)) break;
        model_of_.fit(set(), idx, nullptr, n, lo_model_, fit, work);
        full_pass(fit, lo_a_, nullptr);
        // A fit that gains nothing leaves the current model, and with it
        // the next fit's inliers, as they were: the next fit would repeat it.
        if (!take(fit, &lo_a_, nullptr)) break;
        fitted = sig;
      }
    } else {
      // The start model's Sampson weights, for the reweighted fits.
      full_pass(lo_model_, lo_a_, weights_);
      int steps = kReweightSteps;
      double theta = 4 * t;
      if (model_of_.inner_ransac()) {
        steps = kInnerSteps;
        theta = 2 * t;
        const int n = exp_inlidxs(from_err, N_, inl_.get(), t).count;
        const int k = n / 2 < kInnerSize ? n / 2 : kInnerSize;
        for (int s = 0; s < kInnerSamples && k >= Model::kLoFloor; ++s) {
          if (cancel_requested()) return RunStatus::cancelled;
          const std::int32_t* subset = randsubset(inl_.get(), n, k);
          model_of_.fit(set(), subset, nullptr, k, lo_model_, fit, work);
          full_pass(fit, lo_a_, weights_b_);
          take(fit, &lo_a_, &weights_b_);
        }
      }
      for (int k = 0; k < steps; ++k) {
        if (cancel_requested()) return RunStatus::cancelled;
        const int n = inliers_at(lo_from_, theta, Model::kLoFloor, &idx);
        if (n < Model::kLoFloor) break;
        model_of_.fit(set(), idx, weights_, n, lo_model_, fit, work);
        full_pass(fit, lo_a_, weights_b_);
        take(fit, &lo_a_, &weights_b_);
        theta *= 0.5;
      }
    }
    if (offer(lo_rec_, lo_from_, lo_model_)) *improved = true;
    return RunStatus::ok;
  }

  // The search for another basin (homography): where fewer than
  // kCleanCore of the best's inliers lie within t/2, kBasinSamples
  // subsets of kBasinSize of its inliers, each fitted and optimised like a
  // sample, until another basin is found after kBasinMin of them. Under a
  // compromise between two planes every minimal sample of
  // the run may lead its optimisation into the compromise; a few small
  // subsets of the compromise's inliers hold one plane's pairs alone, and
  // their optimisation reaches that plane. Their results are offered as
  // the samples' are. The subsets are drawn from the run's generator.
  RunStatus basin_search() {
    const double t = o_.threshold;
    std::int32_t* mine = pool_.get();  // the sampling is over: the pool is free
    if (best_.count < 2 * Model::kLoMin || !(fast_score(best_err_, N_, 0.5 * t).count < kCleanCore * best_.count))
      return RunStatus::ok;
    // A rival that already beats the best at kTight t has found the other
    // basin: the arbitration settles it without the search.
    if (rival_of(best_, best_err_) && exp_less(tight(best_err_), rival_tight_)) return RunStatus::ok;
    const int n = exp_inlidxs(best_err_, N_, mine, t).count;
    searching_ = true;
    double fit[9];
    for (int j = 0; j < kBasinSamples; ++j) {
      if (cancel_requested()) return RunStatus::cancelled;
      const std::int32_t* subset = randsubset(mine, n, kBasinSize);
      model_of_.fit(set(), subset, nullptr, kBasinSize, nullptr, fit, work_.get());
      if (!model_of_.acceptable(fit)) continue;
      full_pass(fit, cand_, nullptr);
      bool improved = false;
      const RunStatus st = local_optimisation(fast_score(cand_, N_, t), cand_, fit, &improved);
      if (st != RunStatus::ok) return st;
      // Another basin found (the best moved to one, or the rival would
      // replace the best) after at least kBasinMin subsets: done.
      if (j + 1 >= kBasinMin && (moved_ || (rival_of(best_, best_err_) && exp_less(tight(best_err_), rival_tight_))))
        break;
    }
    return RunStatus::ok;
  }

  // Whether the basin search fitted a set of this signature before (and
  // notes it when not).
  bool seen(std::uint64_t sig) {
    for (int k = 0; k < nseen_; ++k)
      if (seen_[k] == sig) return true;
    if (nseen_ < kSeen) seen_[nseen_++] = sig;
    return false;
  }

  // The share of the smaller of two inlier sets (errors <= t) that the
  // other holds; 1 when either is empty.
  double overlap(const double* a, const double* b) const {
    const double t = o_.threshold;
    const InlierOverlap v = overlap_lanes(a, b, N_, t);
    double na = (v.a[0] + v.a[1]) + (v.a[2] + v.a[3]), nb = (v.b[0] + v.b[1]) + (v.b[2] + v.b[3]);
    double both = (v.both[0] + v.both[1]) + (v.both[2] + v.both[3]);
    for (int i = N_ - N_ % 4; i < N_; ++i) {
      const bool ia = a[i] <= t, ib = b[i] <= t;
      na += ia ? 1.0 : 0.0;
      nb += ib ? 1.0 : 0.0;
      both += ia && ib ? 1.0 : 0.0;
    }
    const double m = na < nb ? na : nb;
    return m == 0 ? 1.0 : both / m;
  }
  bool distinct(const double* a, const double* b) const { return overlap(a, b) < kSameBasin; }

  // Rivals are kept for the homography with its local optimisation.
  bool rivals() const { return Model::kRivals && o_.lo == LocalOpt::on && have_best_; }

  // The truncated score at the tighter threshold kTight t.
  ScoreRec tight(const double* err) const { return fast_score(err, N_, kTight * o_.threshold); }

  // Whether the rival is one against a best of score b and errors e: of
  // another basin, and scoring at least kRivalShare of it.
  bool rival_of(const ScoreRec& b, const double* e) const {
    return have_rival_ && rival_.score >= kRivalShare * b.score && distinct(rival_err_, e);
  }

  // Keeps a model of another basin than the best (of score b, errors e)
  // as the rival when it scores at least kRivalShare of the best and its
  // tight score beats the rival's (or there is no rival against that best).
  void consider(const ScoreRec& r, const double* err, const double* m, const ScoreRec& b, const double* e,
                bool known_distinct = false) {
    if (!(r.score >= kRivalShare * b.score) || !(known_distinct || distinct(err, e))) return;
    const ScoreRec rt = tight(err);
    if (rival_of(b, e) && !exp_less(rival_tight_, rt)) return;
    rival_ = r;
    rival_tight_ = rt;
    std::memcpy(rival_err_, err, sizeof(double) * static_cast<std::size_t>(N_));
    std::memcpy(rival_model_, m, sizeof rival_model_);
    have_rival_ = true;
  }

  // Offers a model (its score, errors, model) to the run: it becomes the
  // best when it scores more; a homography of another basin than the best
  // may become the rival (the best it displaces, likewise). Returns whether
  // it became the best.
  bool offer(const ScoreRec& r, const double* err, const double* m) {
    if (exp_less(best_, r)) {
      if (rivals()) {
        if (!rival_of(r, err)) have_rival_ = false;
        if (distinct(best_err_, err)) {
          moved_ = searching_;
          consider(best_, best_err_, model_, r, err, true);
        }
      }
      best_ = r;
      std::memcpy(best_err_, err, sizeof(double) * static_cast<std::size_t>(N_));
      std::memcpy(model_, m, sizeof model_);
      have_best_ = true;
      return true;
    }
    if (rivals()) consider(r, err, m, best_, best_err_);
    return false;
  }

  // The answer between the best and its rival: a compromise between two
  // planes collects more pairs within t than either plane, but fewer close
  // to it. The rival wins by a higher truncated score at kTight t.
  void arbitrate() {
    if (!rival_of(best_, best_err_) || !exp_less(tight(best_err_), rival_tight_)) return;
    std::swap(best_, rival_);
    std::swap(best_err_, rival_err_);
    double m[9];
    std::memcpy(m, model_, sizeof m);
    std::memcpy(model_, rival_model_, sizeof m);
    std::memcpy(rival_model_, m, sizeof m);
  }

  const double* u0_;
  const int N_;
  const EstimateOptions& o_;
  Model model_of_;
  const SplitAt split_;  // split_at(kSplitFrom) at the start of the run
  Sprt sprt_;
  RunBlock block_;
  Carved<double> pairs_, design_, errors_, work_;
  Carved<std::int32_t> perm_, where_, pool_, inl_;
  ErrorFn<Model> fn_{};
  double *cand_ = nullptr, *best_err_ = nullptr, *sample_err_ = nullptr, *lo_a_ = nullptr, *lo_err_ = nullptr;
  double *weights_ = nullptr, *weights_b_ = nullptr;
  double* rival_err_ = nullptr;  // homography: the rival's errors
  const double* lo_from_ = nullptr;
  ScoreRec best_{0, 0.0}, lo_rec_{0, 0.0};
  BestSample sample_best_;  // the best of the sampled models
  double model_[9] = {}, sample_model_[9] = {}, lo_model_[9] = {};
  // Homography: the rival (its score at t and at kTight t, errors in
  // rival_err_, model).
  ScoreRec rival_{0, 0.0}, rival_tight_{0, 0.0};
  double rival_model_[9] = {};
  bool have_best_ = false, have_rival_ = false, searching_ = false;
  bool moved_ = false;  // in the basin search, the best moved to another basin
  static constexpr int kSeen = kBasinSamples * kBasinSteps;
  std::uint64_t seen_[kSeen] = {};  // the basin search's fitted sets
  int nseen_ = 0;
  int drawn_ = 0, nlo_ = 0, no_model_ = 0, rejected_ = 0;
  SampleLimit limit_{0};   // MAX_SAMPLES, then what the stopping rule asks for
  DrawMod draw_mod_[Model::kSample];  // the remainders mod N - d of draw d
  bool new_best_ = false;  // the sample being applied gave a new best model
  RunBlock workers_block_{t_workers_block};
  double* more_scratch_ = nullptr;  // the workers' error scratch, N doubles each (worker 1 first)
};

}  // namespace

template <class Model>
RunStatus fast_ransac(const double* u, int N, const EstimateOptions& o, const typename Model::Params& params,
                      const EstimateOutputs& out) {
  if (N < Model::kSample) return RunStatus::ok;
  FastRun<Model> run(u, N, o, params);
  return run.run(out);
}

// The models of the fast mode.
template RunStatus fast_ransac<HomographyModel>(const double*, int, const EstimateOptions&, const NoParams&,
                                                const EstimateOutputs&);
template RunStatus fast_ransac<FundamentalModel>(const double*, int, const EstimateOptions&, const FMethod&,
                                                 const EstimateOutputs&);
template RunStatus fast_ransac<EssentialModel>(const double*, int, const EstimateOptions&, const EssentialParams&,
                                               const EstimateOutputs&);

RunStatus fast_ransacH(const double* u, int N, const EstimateOptions& o, const EstimateOutputs& out) {
  return fast_ransac<HomographyModel>(u, N, o, NoParams{}, out);
}

RunStatus fast_ransacF(const double* u, int N, const EstimateOptions& o, FMethod variant,
                       const EstimateOutputs& out) {
  return fast_ransac<FundamentalModel>(u, N, o, variant, out);
}

FastSplitScope::FastSplitScope(int from, int survived, int piece)
    : from_(from), survived_(survived < kBlock ? kBlock : survived / kBlock * kBlock),
      piece_(piece < 4 ? 4 : piece), prev_(t_split_scope) {
  t_split_scope = this;
}
FastSplitScope::~FastSplitScope() { t_split_scope = prev_; }

}  // namespace kestrel
