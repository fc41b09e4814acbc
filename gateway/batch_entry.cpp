// kestrelBatch: many sets of point pairs in one call, side by side on
// threads of their own, each with the answer of its own kestrelEstimate call.
//
//   [M, INL, STATS, INFO] = kestrelBatch(KIND, SETS, THRESHOLD, NAME, VALUE, ...)
//
// SETS is a cell array of TC_PAIRS (6 x N_k doubles); M, INL, STATS and
// INFO are cell arrays of its shape, element k what
//   [M{k}, INL{k}, STATS{k}, INFO{k}] = kestrelEstimate(KIND, SETS{k}, THRESHOLD, ..., 'Seed', seed_k)
// returns, bit for bit. The options are kestrelEstimate's, and:
//   Seed      one integer for every set, or a vector of one per set; without
//             it, seed_k is the k-th next draw of the plug-in's generator
//             (random(), which starts as after srand(1) when the plug-in is
//             loaded; no other call of kestrelBatch moves it).
//   Threads   the threads of the whole batch (default the process's rule):
//             min(Threads, sets) workers take the sets in turn, each set
//             running with Threads / workers threads (at least 1).
//   Progress  false (default), true or a number of seconds P (true: 1): once
//             the batch has run P seconds, a line "kestrelBatch: k of K pair
//             sets done" every P seconds and a last one at the end, on the
//             host's console. Short batches print nothing; the answers are
//             the same with and without.
//
// The workers run the core only: no host call, no console line (what the
// core prints for a set is kept and printed in set order once all are
// done). The calling thread creates every output before they start, looks
// at the host's interrupt state while they run (Ctrl-C stops every set at
// its next check point; the call then ends as an interrupted plug-in call:
// nothing handed back, the generator as before the call) and prints the
// progress.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/entry.h"
#include "gateway/named_options.h"
#include "numeric/console.h"
#include "robust/cancel.h"
#include "robust/estimate.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {
namespace {

void print_batch_usage(Host& host) {
  host.print("Usage:\n\n");
  host.print("  [M, INL, STATS, INFO] = kestrelBatch(KIND, SETS, THRESHOLD, NAME, VALUE, ...)\n\n");
  host.print("Runs kestrelEstimate(KIND, SETS{k}, THRESHOLD, NAME, VALUE, ...) for every\n");
  host.print("cell of SETS, side by side on threads, and returns cell arrays of its outputs.\n");
  host.print("Options: kestrelEstimate's, 'Seed' (one for all or one per set; default one\n");
  host.print("drawn per set), 'Threads' (of the whole batch) and 'Progress' (false, true,\n");
  host.print("or the seconds between two progress lines).\n");
}

thread_local char t_batch_message[256];

// One set of the batch: its pairs, its outputs (host arrays the calling
// thread created) and what its run answered.
struct BatchItem {
  const double* pairs = nullptr;
  int n = 0;
  EstimateOutputs out{};
  unsigned seed = 0;
  EstimateReport report;
  std::string console;  // what the core printed during the run
  bool failed = false;  // an exception the core does not answer with a status
};

// The shared state of one batch.
struct Batch {
  std::vector<BatchItem>* items = nullptr;
  EstimateOptions options;
  const EstimatorInfo* estimator = nullptr;
  int item_threads = 1;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  int running = 0;  // workers not yet finished (under m)
  Host* host = nullptr;  // set when the sets run on the host's thread, which then asks it itself
};

bool batch_stop_requested(void* ctx) {
  Batch* b = static_cast<Batch*>(ctx);
  if (b->host && b->host->interruptPending()) b->stop = true;
  return b->stop.load(std::memory_order_relaxed);
}

thread_local std::string* t_item_console = nullptr;
void capture_console(const char* text) {
  if (t_item_console) *t_item_console += text;
}

// Runs the sets not yet taken, one after another, on the calling thread.
void run_items(Batch& b) {
  const ThreadsScope threads(b.item_threads);
  const CancelScope cancel(batch_stop_requested, &b);
  const ConsoleSink prev = set_console_sink(capture_console);
  std::vector<BatchItem>& items = *b.items;
  for (std::size_t k; !b.stop.load() && (k = b.next.fetch_add(1)) < items.size();) {
    BatchItem& it = items[k];
    EstimateOptions o = b.options;
    o.seeded = true;
    o.seed = it.seed;
    t_item_console = &it.console;
    try {
      it.report = b.estimator->run(it.pairs, it.n, o, it.out);
    } catch (...) {
      it.failed = true;
      b.stop = true;
    }
    t_item_console = nullptr;
    if (it.report.status != RunStatus::ok) b.stop = true;
    b.done.fetch_add(1);
  }
  set_console_sink(prev);
}

// The workers of one batch. Should anything leave the call while they run
// (an exception from the host's thread), they are stopped and joined on the
// way out, so that no joinable std::thread is ever destroyed.
class Workers {
 public:
  explicit Workers(Batch& b) : b_(b) {}
  ~Workers() {
    if (!threads.empty()) b_.stop = true;
    join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  void join() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
  std::vector<std::thread> threads;

 private:
  Batch& b_;
};

// SETS: a cell array of double 6 x N matrices.
void check_sets(Host& host, const HostArray* sets) {
  if (!host.isCell(sets))
    host.errMsgIdAndTxt(kIdPairs,
                        "CELL array of DOUBLE 6xN matrices expected as second parameter (one set of point pairs in "
                        "homogenous coordinates per cell).\n\n");
  const std::size_t K = host.getNumberOfElements(sets);
  for (std::size_t k = 0; k < K; ++k) {
    const HostArray* u = host.getCell(sets, k);
    if (!u || !host.isDouble(u) || host.getM(u) != 6) {
      std::snprintf(t_batch_message, sizeof t_batch_message,
                    "kestrelBatch: SETS{%zu} is not a DOUBLE 6xN matrix (point pairs in homogenous coordinates).\n\n",
                    k + 1);
      host.errMsgIdAndTxt(kIdPairs, t_batch_message);
    }
    check_pair_count(host, host.getN(u));
  }
}

// The progress lines: once the batch has run `period` seconds, one every
// `period` seconds, and a last one when it ends (a batch that ended sooner
// prints none).
class Progress {
 public:
  Progress(Host& host, double period, std::size_t total)
      : host_(host), period_(period), total_(total), start_(std::chrono::steady_clock::now()) {}
  void tick(std::size_t done) {
    if (period_ <= 0) return;
    const double t = elapsed();
    if (t < next_) return;
    next_ = t + period_;
    line(done);
  }
  void finish(std::size_t done) {
    if (printed_ || (period_ > 0 && elapsed() >= period_)) line(done);
  }

 private:
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  void line(std::size_t done) {
    host_.print("kestrelBatch: %zu of %zu pair sets done\n", done, total_);
    host_.flushConsole();
    printed_ = true;
  }
  Host& host_;
  double period_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_;
  double next_ = period_;
  bool printed_ = false;
};

}  // namespace

void batch_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  if (nrhs < 3) {
    print_batch_usage(host);
    return;
  }
  const EstimatorInfo& estimator = read_model_kind(host, prhs[0]);
  check_sets(host, prhs[1]);
  if (!host.isDouble(prhs[2]) || host.getNumberOfElements(prhs[2]) != 1)
    host.errMsgIdAndTxt(kIdThreshold, "DOUBLE scalar expected as third parameter (threshold).\n\n");
  if ((nrhs - 3) % 2 != 0)
    host.errMsgIdAndTxt(kIdNameValue, "kestrelBatch: options come in NAME, VALUE pairs after THRESHOLD.\n\n");
  const HostArray* sets = prhs[1];
  const std::size_t K = host.getNumberOfElements(sets);
  NamedOptions named;
  named.entry = "kestrelBatch";
  named.batch = true;
  named.sets = K;
  named.core.threshold = host.getPr(prhs[2])[0];
  read_named_options(host, 3, nrhs, prhs, &named);

  Batch b;
  b.estimator = &estimator;
  b.options = run_options(named, *estimator.model);
  const int total_threads = b.options.threads > 0 ? b.options.threads : run_threads();
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(total_threads), K);
  b.item_threads = workers > 0 ? std::max(1, total_threads / static_cast<int>(workers)) : 1;
  b.options.threads = 0;  // each worker's ThreadsScope says it

  // The seeds, drawn before anything else moves the generator; put back if
  // the call is interrupted.
  const RandState before = get_rand_state();
  std::vector<BatchItem> items(K);
  for (std::size_t k = 0; k < K; ++k)
    items[k].seed = !named.seeds.empty() ? named.seeds[k]
                                         : named.core.seeded ? named.core.seed : static_cast<unsigned>(kestrel::random());

  // Every output is created here, on the host's thread, before a worker starts.
  const std::size_t m = host.getM(sets), n = host.getN(sets);
  HostArray* out[4] = {host.createCell(m, n), host.createCell(m, n), host.createCell(m, n), host.createCell(m, n)};
  for (std::size_t k = 0; k < K; ++k) {
    const HostArray* u = host.getCell(sets, k);
    const std::size_t cols = host.getN(u);
    HostArray* model = host.createDoubleMatrix(3, 3);
    HostArray* inl = host.createLogicalRow(cols);
    HostArray* stats = host.createInt32Row(cols + 3);
    host.setCell(out[0], k, model);
    host.setCell(out[1], k, inl);
    host.setCell(out[2], k, stats);
    items[k].pairs = host.getPr(u);
    items[k].n = static_cast<int>(cols);
    items[k].out = EstimateOutputs{host.getPr(model), static_cast<std::uint8_t*>(host.getData(inl)),
                                   static_cast<std::int32_t*>(host.getData(stats))};
  }

  b.items = &items;
  Progress progress(host, named.progress, K);
  Workers pool(b);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      {
        std::lock_guard<std::mutex> lock(b.m);
        ++b.running;
      }
      pool.threads.emplace_back([&b] {
        run_items(b);
        std::lock_guard<std::mutex> lock(b.m);
        --b.running;
        b.cv.notify_one();
      });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(b.m);
      --b.running;
      break;  // fewer threads than asked for: those running take the rest
    }
  }
  if (pool.threads.empty()) {
    // No thread could be started: the sets run here, one after another.
    b.host = &host;
    b.item_threads = total_threads;
    run_items(b);
  } else {
    // The host's thread looks at the interrupt state and the progress while
    // the workers run.
    std::unique_lock<std::mutex> lock(b.m);
    while (b.running > 0) {
      b.cv.wait_for(lock, std::chrono::milliseconds(20));
      lock.unlock();
      if (host.interruptPending()) b.stop = true;
      progress.tick(b.done.load());
      lock.lock();
    }
  }
  pool.join();

  bool cancelled = false, failed = false;
  for (const BatchItem& it : items) {
    if (it.report.status == RunStatus::cancelled) cancelled = true;
    if (it.failed || it.report.status == RunStatus::out_of_memory) failed = true;
  }
  if (b.stop && !failed) cancelled = true;  // stopped before some sets began
  if (cancelled || failed) {
    set_rand_state(before);
    end_unfinished_call(host, out, 4, cancelled && !failed);
  }
  progress.finish(K);
  for (const BatchItem& it : items)
    if (!it.console.empty()) host.print("%s", it.console.c_str());
  for (std::size_t k = 0; k < K; ++k) host.setCell(out[3], k, refine_info(host, items[k].report));
  hand_outputs(host, nlhs, plhs, out);
}

}  // namespace kestrel
