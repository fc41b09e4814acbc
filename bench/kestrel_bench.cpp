// kestrel_bench: whole estimations of kestrel's drivers beside OpenCV 4 on
// the same correspondences, printed as Markdown tables.
//
// Per data set: the bundled real pairs (data/graf1_3 for H, data/stereo01 for
// F) and seeded synthetic scenes (tests/support/synth.h) at N = 100 .. 100000
// and inlier ratios 0.9, 0.5, 0.2. Every method gets the same matches and a
// comparable setting:
//   - inlier threshold t = 2 px: kestrel's THRESHOLD is a squared Sampson
//     distance, so it gets t^2 = 4; OpenCV's ransacReprojThreshold is a
//     distance and gets t = 2 (LMEDS ignores it);
//   - confidence 0.95 and at most 100000 samples for everyone (kestrel's
//     entry-point defaults; OpenCV is given the same confidence and maxIters),
//     except F at inlier ratio 0.2 and N = 100000, where the sample count the
//     confidence asks for is far above 100000: there everyone stops at 2000;
//   - kestrel: INL_LIMIT 1000000000, RAND_SEED 42 before each call;
//   - OpenCV: points as double.
// Every table comes twice, from two runs over the same sets:
//   - one thread: each kestrel call inside kestrel::ThreadsScope(1), OpenCV
//     after cv::setNumThreads(1);
//   - all cores: kestrel inside ThreadsScope(T), OpenCV after
//     cv::setNumThreads(T), T = --threads or the CPUs the process may use;
//     OpenCV's methods gain USAC_PARALLEL, the settings of USAC_DEFAULT as
//     cv::UsacParams (usac_default_params) with isParallel = true. With
//     isParallel = false those settings give USAC_DEFAULT's model bit for
//     bit on most sets; each all-cores table says whether they did on its
//     set.
// kestrel's answers do not depend on the thread count: the bench compares
// samples, inliers and model bits of every kestrel row of the two runs and
// prints every difference.
// Reported per method: the median wall time of one call over several calls,
// kestrel's time over each OpenCV method's, STATS[0] (samples drawn), the
// inlier count, and the accuracy against the truth on the true inliers
// (H: median transfer error |x1 - H x2| in px; F: median Sampson distance in
// px). Each run ends with a summary: per set and kestrel method, the fastest
// OpenCV method whose accuracy is at least kestrel's. At N = 100000 the peak
// memory of one call is measured in a child process (growth of the peak
// resident size over the call).
//
// Usage: kestrel_bench [--quick] [--min-n N] [--max-n N] [--only H|F] [--reps K]
//                      [--threads T] [--run one|all|both] [--no-memory]
//                      [--no-real] [--no-synth] [--cancel-check]
//                      [--check-gaps] [--refine] [--conf-sweep FILE]
//                      [--thresholds CSV] [--fast-threads CSV]
//   --quick         N <= 10000 only (a run of a few minutes)
//   --threads T     the thread count of the all-cores run (default: the CPUs
//                   of the process's affinity mask)
//   --run           which runs: the one-thread run, the all-cores run or both
//                   (default both)
//   --cancel-check  kestrel runs with a cancellation check installed, as the
//                   Octave and Python hosts install one (it never fires)
//   --check-gaps    only the time between the drivers' cancellation checks
//                   at N = 100000: how soon a call can stop on Ctrl-C
//   --refine        the final refinement (geometry/refine.h) after each kestrel
//                   driver, as kestrelRefine runs it, in rows of their own; kestrel's
//                   THRESHOLD is then t^2 / 2, which means what OpenCV's t means
//                   (a squared Sampson distance over both images of t^2 / 2 is a
//                   distance of about t in one image); the synthetic sets are
//                   N = 1000 and 10000 at inlier ratios 0.5 and 0.2; a summary
//                   table compares each refined model with the most accurate
//                   OpenCV method and gives the time the refinement adds.
//   --conf-sweep FILE  only the confidence sweep, at one thread: every method
//                   on the bundled real pairs at CONF (OpenCV: confidence)
//                   0.9, 0.95, 0.99 and 0.999, one CSV line per set, method
//                   and confidence in FILE (median ms per call of 25 calls
//                   or --reps, samples, inliers, accuracy); bench/plot_conf.sh
//                   draws it. The fast mode (robust/estimate.h, Mode::fast)
//                   has lines of its own.
//   --thresholds CSV  only the real sets of data/ (every NAME.json there) at
//                   thresholds 1, 1.5, 2, 3 and 5 px, CONF 0.99, in the runs of
//                   --run: kestrel through the typed core (exact, exact with the
//                   refinement, fast) beside OpenCV's methods (with USAC_PROSAC;
//                   USAC_PARALLEL in the all-cores run); the time of one call,
//                   the mean over random 80% subsets, the median and 90th
//                   percentile of the accuracy over seeds, and a summary per
//                   set and threshold. Markdown on standard output, one line per
//                   run, set, threshold and method in CSV (for
//                   bench/plot_thresholds.sh); "-" or "" for none.
//   --fast-threads CSV  only the fast mode at one thread and at --threads
//                   (and the exact mode there) on the real sets at 1.5 and
//                   3 px and on synthetic calls of 10000 to 100000 pairs at
//                   5 to 20% inliers: the speed-up of each call against its
//                   one-thread time (bench/plot_fast_threads.sh draws it).
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "robust/cancel.h"
#include "geometry/refine.h"
#include "robust/estimate.h"
#include "robust/exp_ranF.h"
#include "robust/exp_ranH.h"
#include "robust/plugin_args.h"
#include "robust/randgen.h"
#include "robust/threads.h"
#include "support/synth.h"

#include "data_files.h"

namespace {

using kestrel::bench::read_pairs;
using kestrel::bench::json_numbers;

using kestrel::test::SynthPairs;

constexpr double kTpx = 2.0;               // inlier threshold in pixels
constexpr double kConf = 0.95;             // the entry points' default, and everyone's
constexpr int kInlLimit = 1000000000;      // the entry points' "no limit"
constexpr int kMaxSamples = 100000;        // the entry points' default
constexpr int kBoundedSamples = 2000;      // F, N = 100000, inlier ratio 0.2
constexpr unsigned kSeed = 42;

// kestrel's THRESHOLD: t^2, or t^2 / 2 with --refine and --thresholds.
double g_kthr = kTpx * kTpx;
// OpenCV's threshold in pixels: kTpx but in --thresholds.
double g_tpx = kTpx;

// The confidence of every method: kConf but in the confidence sweep.
double g_conf = kConf;

// The run under way: kestrel's thread count (a ThreadsScope around each
// call) and whether OpenCV's methods include USAC_PARALLEL. OpenCV's own
// count is set once per run with cv::setNumThreads.
int g_threads = 1;
bool g_usac_parallel = false;

struct DataSet {
  std::string name;
  char kind = 'H';  // 'H' or 'F'
  SynthPairs p;     // u, inlier (the truth), model (core convention)
  int max_samples = kMaxSamples;
};

// ------------------------------------------------------------ real data

bool load_real(const std::string& stem, char kind, DataSet* d) {
  const std::string dir = KESTREL_DATA_DIR;
  int n = 0;
  d->p.u = read_pairs(dir + "/" + stem + ".pairs.txt", &n);
  std::ifstream js(dir + "/" + stem + ".json");
  std::stringstream ss;
  ss << js.rdbuf();
  const std::string text = ss.str();
  const std::vector<double> m = json_numbers(text, "gt_model");
  const std::vector<double> mask = kestrel::bench::gt_inlier_mask(text, "sampson_1.5px");
  if (n == 0 || m.size() != 9 || static_cast<int>(mask.size()) != n) return false;
  d->name = stem + " (real, N=" + std::to_string(n) + ")";
  d->kind = kind;
  d->p.n = n;
  // gt_model is the caller's 3x3 matrix row by row; the plug-ins hand the
  // core's nine doubles to the caller column-major: core[r + 3c] = M(r, c).
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) d->p.model[r + 3 * c] = m[3 * r + c];
  d->p.inlier.assign(mask.begin(), mask.end());
  return true;
}

// ------------------------------------------------------------- accuracy

// Median of the values, NaN for none; a NaN value sorts last (counts as large).
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  for (double& x : v)
    if (std::isnan(x)) x = INFINITY;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Transfer error |x1 - H x2| (h column-major, u1 ~ H u2) over the true inliers.
double h_accuracy(const double* h, const DataSet& d) {
  std::vector<double> e;
  for (int i = 0; i < d.p.n; ++i) {
    if (!d.p.inlier[i]) continue;
    const double* c = &d.p.u[6 * static_cast<std::size_t>(i)];
    const double p0 = h[0] * c[3] + h[3] * c[4] + h[6];
    const double p1 = h[1] * c[3] + h[4] * c[4] + h[7];
    const double p2 = h[2] * c[3] + h[5] * c[4] + h[8];
    e.push_back(std::hypot(c[0] - p0 / p2, c[1] - p1 / p2));
  }
  return median(e);
}

// Sampson distance under f (row-major, u2^T F u1 = 0) over the true inliers.
double f_accuracy(const double* f, const DataSet& d) {
  std::vector<double> e;
  for (int i = 0; i < d.p.n; ++i) {
    if (!d.p.inlier[i]) continue;
    const double* c = &d.p.u[6 * static_cast<std::size_t>(i)];
    const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4];
    const double a0 = f[0] * x2 + f[3] * y2 + f[6], a1 = f[1] * x2 + f[4] * y2 + f[7];
    const double b0 = f[0] * x1 + f[1] * y1 + f[2], b1 = f[3] * x1 + f[4] * y1 + f[5];
    const double r = x2 * b0 + y2 * b1 + (f[6] * x1 + f[7] * y1 + f[8]);
    e.push_back(std::fabs(r) / std::sqrt(a0 * a0 + a1 * a1 + b0 * b0 + b1 * b1));
  }
  return median(e);
}

double accuracy(const double* model, const DataSet& d) {
  return d.kind == 'H' ? h_accuracy(model, d) : f_accuracy(model, d);
}

// ------------------------------------------------------------- methods

struct Outcome {
  double model[9] = {};
  int samples = -1;  // STATS[0]; -1 for OpenCV
  int inliers = 0;
  double refine_ms = -1;  // the refinement's share of the call; -1 when none ran
};

struct Method {
  std::string name;
  bool is_kestrel;
  std::function<void(const DataSet&, Outcome*)> run;
};

// Everything a call needs that is not part of its cost: the output arrays of
// the drivers and OpenCV's point arrays.
struct Inputs {
  std::vector<std::uint8_t> inl;
  std::vector<std::int32_t> stats;
  cv::Mat p1, p2;  // N x 1 CV_64FC2: first-image and second-image points
};
Inputs g_in;

void prepare(const DataSet& d) {
  const int n = d.p.n;
  g_in.inl.assign(n, 0);
  g_in.stats.assign(static_cast<std::size_t>(n) + 3, 0);
  g_in.p1.create(n, 1, CV_64FC2);
  g_in.p2.create(n, 1, CV_64FC2);
  for (int i = 0; i < n; ++i) {
    const double* c = &d.p.u[6 * static_cast<std::size_t>(i)];
    g_in.p1.at<cv::Vec2d>(i) = cv::Vec2d(c[0], c[1]);
    g_in.p2.at<cv::Vec2d>(i) = cv::Vec2d(c[3], c[4]);
  }
}

// --cancel-check: the check a host installs, reading a flag that nobody sets.
bool g_cancel_check = false;
std::atomic<bool> g_never{false};
bool never_cancel(void*) { return g_never.load(std::memory_order_relaxed); }

template <class Run>
void checked(Run run) {
  if (!g_cancel_check) return run();
  kestrel::CancelScope scope(never_cancel, nullptr);
  run();
}

void count_inliers(Outcome* o) {
  o->inliers = 0;
  for (std::uint8_t b : g_in.inl) o->inliers += b ? 1 : 0;
}

double now_ms();

// The refinement after a driver, as kestrelRefine runs it: the model over
// the driver's inliers, then the mask of the refined model.
void refine_after(char kind, const DataSet& d, Outcome* o) {
  const double t0 = now_ms();
  if (kind == 'H') {
    kestrel::refineH(d.p.u.data(), d.p.n, g_in.inl.data(), g_kthr, o->model);
    kestrel::refmaskH(d.p.u.data(), d.p.n, o->model, g_kthr, g_in.inl.data());
  } else {
    kestrel::refineF(d.p.u.data(), d.p.n, g_in.inl.data(), g_kthr, o->model);
    kestrel::refmaskF(d.p.u.data(), d.p.n, o->model, g_kthr, g_in.inl.data());
  }
  o->refine_ms = now_ms() - t0;
}

Method kestrel_h(const std::string& name, int lo, bool refine = false) {
  return {name, true, [lo, refine](const DataSet& d, Outcome* o) {
            std::fill(g_in.stats.begin(), g_in.stats.end(), 0);
            std::fill(o->model, o->model + 9, 0.0);
            kestrel::srand(kSeed);
            checked([&] {
              kestrel::ThreadsScope threads(g_threads);
              // threshold, LO, confidence, inlier limit, sample limit
              const kestrel::RansacSettings s{g_kthr, kestrel::plugin_lo(lo, true), g_conf, kInlLimit, d.max_samples};
              kestrel::exp_ransacH(d.p.u.data(), d.p.n, s,
                                   kestrel::EstimateOutputs{o->model, g_in.inl.data(), g_in.stats.data()});
            });
            o->samples = g_in.stats[0];
            if (refine) refine_after('H', d, o);
            count_inliers(o);
          }};
}

Method kestrel_f(const std::string& name, int lo, kestrel::FLocalOpt v, bool refine = false) {
  return {name, true, [lo, v, refine](const DataSet& d, Outcome* o) {
            std::fill(g_in.stats.begin(), g_in.stats.end(), 0);
            std::fill(o->model, o->model + 9, 0.0);
            kestrel::srand(kSeed);
            checked([&] {
              kestrel::ThreadsScope threads(g_threads);
              // threshold, LO, confidence, inlier limit, sample limit
              const kestrel::RansacSettings s{g_kthr, kestrel::plugin_lo(lo, false), g_conf, kInlLimit, d.max_samples};
              kestrel::exp_ransacF(d.p.u.data(), d.p.n, s, v,
                                   kestrel::EstimateOutputs{o->model, g_in.inl.data(), g_in.stats.data()});
            });
            o->samples = g_in.stats[0];
            if (refine) refine_after('F', d, o);
            count_inliers(o);
          }};
}

// The seed of the kestrel calls; the order of the pairs is the caller's.
unsigned g_seed = kSeed;

// kestrel through the typed core: options as a front end builds them.
Method kestrel_typed(const std::string& name, char kind, kestrel::FMethod fm, kestrel::Mode mode,
                     kestrel::RefineChoice refine) {
  return {name, true, [kind, fm, mode, refine](const DataSet& d, Outcome* o) {
            std::fill(g_in.stats.begin(), g_in.stats.end(), 0);
            std::fill(g_in.inl.begin(), g_in.inl.end(), 0);
            std::fill(o->model, o->model + 9, 0.0);
            kestrel::EstimateOptions opt;
            opt.threshold = g_kthr;
            opt.lo = kestrel::LocalOpt::on;
            opt.confidence = g_conf;
            opt.inlier_limit = kInlLimit;
            opt.max_samples = d.max_samples;
            opt.seeded = true;
            opt.seed = g_seed;
            opt.threads = g_threads;
            opt.mode = mode;
            opt.refine = refine;
            const kestrel::EstimateOutputs out{o->model, g_in.inl.data(), g_in.stats.data()};
            checked([&] {
              if (kind == 'H')
                kestrel::estimate_homography(d.p.u.data(), d.p.n, opt, out);
              else
                kestrel::estimate_fundamental(d.p.u.data(), d.p.n, opt, fm, out);
            });
            o->samples = g_in.stats[0];
            count_inliers(o);
          }};
}

bool g_refine_rows = false;  // --refine

void take_cv(const cv::Mat& M, const cv::Mat& mask, bool column_major, Outcome* o) {
  std::fill(o->model, o->model + 9, 0.0);
  o->inliers = mask.empty() ? 0 : cv::countNonZero(mask);
  if (M.rows != 3 || M.cols != 3) return;  // no model (or several for 7-point input)
  cv::Mat m;
  M.convertTo(m, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) o->model[column_major ? r + 3 * c : 3 * r + c] = m.at<double>(r, c);
}

// findHomography(src, dst) gives dst ~ H src: src = second-image points, so
// that H maps the second point onto the first, as kestrel's does.
Method cv_h(const std::string& name, int method) {
  return {name, false, [method](const DataSet& d, Outcome* o) {
            cv::Mat mask;
            cv::Mat H = cv::findHomography(g_in.p2, g_in.p1, method, g_tpx, mask, d.max_samples, g_conf);
            take_cv(H, mask, true, o);
          }};
}

// findFundamentalMat(p1, p2) gives p2^T F p1 = 0, kestrel's row-major reading.
Method cv_f(const std::string& name, int method) {
  return {name, false, [method](const DataSet& d, Outcome* o) {
            cv::Mat mask;
            cv::Mat F = cv::findFundamentalMat(g_in.p1, g_in.p2, method, g_tpx, g_conf, d.max_samples, mask);
            take_cv(F, mask, false, o);
          }};
}

// USAC_DEFAULT's settings as cv::UsacParams, parallel or not, with the
// threshold, confidence and maxIters every method gets. UsacParams' own
// local optimisation (inner LO, 5 iterations) reproduces USAC_DEFAULT only
// on the easy sets; inner and iterative LO with 10 iterations of 14 points
// reproduces its model bit for bit on most (OpenCV 4.6, isParallel = false:
// all the sets but F N=100 at inlier ratio 0.2 and F N=1000 at 0.5, where
// no choice of these three fields does). Each all-cores table says whether
// it did on its set.
cv::UsacParams usac_default_params(const DataSet& d, bool parallel) {
  cv::UsacParams p;
  p.loMethod = cv::LOCAL_OPTIM_INNER_AND_ITER_LO;
  p.loIterations = 10;
  p.loSampleSize = 14;
  p.threshold = g_tpx;
  p.confidence = g_conf;
  p.maxIterations = d.max_samples;
  p.isParallel = parallel;
  return p;
}

// USAC_DEFAULT with its hypotheses spread over OpenCV's threads.
Method cv_usac_parallel(char kind) {
  return {"cv USAC_PARALLEL", false, [kind](const DataSet& d, Outcome* o) {
            cv::Mat mask;
            const cv::UsacParams p = usac_default_params(d, true);
            if (kind == 'H')
              take_cv(cv::findHomography(g_in.p2, g_in.p1, mask, p), mask, true, o);
            else
              take_cv(cv::findFundamentalMat(g_in.p1, g_in.p2, mask, p), mask, false, o);
          }};
}

// Whether USAC_DEFAULT's settings with isParallel = false give the model of
// USAC_DEFAULT (`usac_default`, from its row), bit for bit.
bool serial_usac_is_default(const DataSet& d, const Outcome& usac_default) {
  Outcome o;
  cv::Mat mask;
  const cv::UsacParams p = usac_default_params(d, false);
  if (d.kind == 'H')
    take_cv(cv::findHomography(g_in.p2, g_in.p1, mask, p), mask, true, &o);
  else
    take_cv(cv::findFundamentalMat(g_in.p1, g_in.p2, mask, p), mask, false, &o);
  return std::memcmp(o.model, usac_default.model, sizeof o.model) == 0 && o.inliers == usac_default.inliers;
}

std::vector<Method> methods_of_one_thread(char kind) {
  if (kind == 'H' && g_refine_rows)
    return {kestrel_h("kestrelH/Hiter LO on", 2),
            kestrel_h("kestrelH/Hiter LO on + refine", 2, true),
            cv_h("cv RANSAC", cv::RANSAC),
            cv_h("cv RHO", cv::RHO),
            cv_h("cv LMEDS", cv::LMEDS),
            cv_h("cv USAC_DEFAULT", cv::USAC_DEFAULT),
            cv_h("cv USAC_FAST", cv::USAC_FAST),
            cv_h("cv USAC_ACCURATE", cv::USAC_ACCURATE),
            cv_h("cv USAC_MAGSAC", cv::USAC_MAGSAC)};
  if (g_refine_rows)
    return {kestrel_f("kestrelF LO on", 1, kestrel::FLocalOpt::inner_ransac),
            kestrel_f("kestrelF LO on + refine", 1, kestrel::FLocalOpt::inner_ransac, true),
            kestrel_f("kestrelFiter LO on", 1, kestrel::FLocalOpt::iterated_ls),
            kestrel_f("kestrelFiter LO on + refine", 1, kestrel::FLocalOpt::iterated_ls, true),
            cv_f("cv FM_RANSAC", cv::FM_RANSAC),
            cv_f("cv FM_LMEDS", cv::FM_LMEDS),
            cv_f("cv USAC_DEFAULT", cv::USAC_DEFAULT),
            cv_f("cv USAC_FAST", cv::USAC_FAST),
            cv_f("cv USAC_ACCURATE", cv::USAC_ACCURATE),
            cv_f("cv USAC_MAGSAC", cv::USAC_MAGSAC)};
  if (kind == 'H')
    return {kestrel_h("kestrelH LO on", 2),
            kestrel_h("kestrelH LO off", 0),
            cv_h("cv RANSAC", cv::RANSAC),
            cv_h("cv RHO", cv::RHO),
            cv_h("cv LMEDS", cv::LMEDS),
            cv_h("cv USAC_DEFAULT", cv::USAC_DEFAULT),
            cv_h("cv USAC_FAST", cv::USAC_FAST),
            cv_h("cv USAC_ACCURATE", cv::USAC_ACCURATE),
            cv_h("cv USAC_MAGSAC", cv::USAC_MAGSAC)};
  return {kestrel_f("kestrelF LO on", 1, kestrel::FLocalOpt::inner_ransac),
          kestrel_f("kestrelF/Fiter LO off", 0, kestrel::FLocalOpt::inner_ransac),
          kestrel_f("kestrelFiter LO on", 1, kestrel::FLocalOpt::iterated_ls),
          cv_f("cv FM_RANSAC", cv::FM_RANSAC),
          cv_f("cv FM_LMEDS", cv::FM_LMEDS),
          cv_f("cv USAC_DEFAULT", cv::USAC_DEFAULT),
          cv_f("cv USAC_FAST", cv::USAC_FAST),
          cv_f("cv USAC_ACCURATE", cv::USAC_ACCURATE),
          cv_f("cv USAC_MAGSAC", cv::USAC_MAGSAC)};
}

// The methods of the run under way: all-cores runs add USAC_PARALLEL.
std::vector<Method> methods_for(char kind) {
  std::vector<Method> ms = methods_of_one_thread(kind);
  if (g_usac_parallel) ms.push_back(cv_usac_parallel(kind));
  return ms;
}

// ------------------------------------------------------------- timing

struct Options {
  bool quick = false, memory = true, real = true, synth = true;
  int min_n = 0, max_n = 100000, reps = 0;
  char only = 0;
};

double now_ms() {
  using clk = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clk::now().time_since_epoch()).count();
}

// Calls: up to `reps` (by N when not given), stopping early once 4 s have
// gone by and at least two calls (one above 20 s) have been made.
int reps_for(int n, const Options& o) {
  if (o.reps > 0) return o.reps;
  return n <= 1000 ? 9 : n <= 10000 ? 5 : 3;
}

struct Row {
  double ms;
  Outcome out;
  double acc;
  double refine_ms = -1;  // median share of the refinement, -1 for none
};

// OpenCV 4.6's USAC_ACCURATE crashes (SIGSEGV inside findHomography and
// findFundamentalMat) on the synthetic sets of 100000 pairs at inlier ratio
// 0.5; it is left out from that size on.
bool skipped(const Method& m, const DataSet& d) {
  return m.name == "cv USAC_ACCURATE" && d.p.n >= 100000;
}

Row time_method(const Method& m, const DataSet& d, const Options& opt) {
  const int reps = reps_for(d.p.n, opt);
  std::vector<double> t;
  Row row{};
  if (skipped(m, d)) {
    row.ms = row.acc = NAN;
    return row;
  }
  double spent = 0.0;
  std::vector<double> tr;
  for (int r = 0; r < reps; ++r) {
    Outcome o;
    const double t0 = now_ms();
    m.run(d, &o);
    const double dt = now_ms() - t0;
    t.push_back(dt);
    if (o.refine_ms >= 0) tr.push_back(o.refine_ms);
    spent += dt;
    row.out = o;
    if ((spent > 4000.0 && r >= 1) || spent > 20000.0) break;
  }
  row.ms = median(t);
  if (!tr.empty()) row.refine_ms = median(tr);
  row.acc = accuracy(row.out.model, d);
  return row;
}

// "n/a" for a value that is not a number (a skipped method), "inf" for a
// model whose error is infinite or not a number (no model, say).
std::string fmt(const char* f, double v) {
  if (std::isnan(v)) return "n/a";
  if (!std::isfinite(v)) return "inf";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string fmt_ms(double v) {
  return fmt(v < 1 ? "%.3f" : v < 100 ? "%.2f" : "%.0f", v);
}

// --refine: one line per refined kestrel row, for the summary table.
std::vector<std::string> g_summary;

// Per run: one line per kestrel row for the table of the fastest OpenCV
// method at least as accurate.
std::vector<std::string> g_fastest;

// The name of the run under way in the headings: "one thread" or
// "all cores (T threads)".
std::string g_run_label;

// kestrel's answers of a run, by set and method, to compare the runs.
struct Answer {
  std::string key;  // set: method
  int samples, inliers;
  double model[9];
};
std::vector<Answer> g_answers;

// The row of kestrel method i beside the fastest OpenCV method of its set
// whose accuracy is at least kestrel's (skipped methods take no part).
std::string fastest_line(const DataSet& d, const std::vector<Method>& ms, const std::vector<Row>& rows,
                         std::size_t i) {
  std::size_t best = ms.size();
  for (std::size_t j = 0; j < ms.size(); ++j) {
    if (ms[j].is_kestrel || std::isnan(rows[j].ms) || !(rows[j].acc <= rows[i].acc)) continue;
    if (best == ms.size() || rows[j].ms < rows[best].ms) best = j;
  }
  std::string that = "none as accurate", ratio = "—";
  if (best < ms.size()) {
    that = ms[best].name.substr(3) + " " + fmt_ms(rows[best].ms) + " (" + fmt("%.3f", rows[best].acc) + ")";
    ratio = fmt("%.2f", rows[i].ms / rows[best].ms);
  }
  return "| " + std::string(d.kind == 'H' ? "H: " : "F: ") + d.name + " | " + ms[i].name + " | " +
         fmt_ms(rows[i].ms) + " | " + fmt("%.3f", rows[i].acc) + " | " + that + " | " + ratio + " | " +
         std::to_string(rows[i].out.samples) + ", " + std::to_string(rows[i].out.inliers) + " |";
}

void run_set(const DataSet& d, const Options& opt) {
  prepare(d);
  const std::vector<Method> ms = methods_for(d.kind);
  std::vector<Row> rows;
  for (const Method& m : ms) {
    std::fprintf(stderr, "%s, %s: %s\n", g_run_label.c_str(), d.name.c_str(), m.name.c_str());  // progress, and the culprit of a crash
    rows.push_back(time_method(m, d, opt));
  }
  int ntrue = 0;
  for (std::uint8_t b : d.p.inlier) ntrue += b;

  std::printf("\n#### %s: %s, %s\n\n", d.kind == 'H' ? "H" : "F", d.name.c_str(), g_run_label.c_str());
  std::printf("Truth: %d true inliers; %s of the true model on them: %s px. "
              "MAX_SAMPLES / maxIters %d. Ratio = kestrel time / OpenCV time (< 1: kestrel faster).\n\n",
              ntrue, d.kind == 'H' ? "median transfer error" : "median Sampson distance",
              fmt("%.3f", accuracy(d.p.model, d)).c_str(), d.max_samples);
  std::printf("| method | ms/call |");
  for (std::size_t j = 0; j < ms.size(); ++j)
    if (!ms[j].is_kestrel) std::printf(" / %s |", ms[j].name.substr(3).c_str());
  std::printf(" samples | inliers | %s (px) |\n|---|---:|", d.kind == 'H' ? "med. transfer err" : "med. Sampson dist");
  for (const Method& m : ms)
    if (!m.is_kestrel) std::printf("---:|");
  std::printf("---:|---:|---:|\n");
  for (std::size_t i = 0; i < ms.size(); ++i) {
    std::printf("| %s | %s |", ms[i].name.c_str(), fmt_ms(rows[i].ms).c_str());
    for (std::size_t j = 0; j < ms.size(); ++j) {
      if (ms[j].is_kestrel) continue;
      if (ms[i].is_kestrel)
        std::printf(" %s |", fmt("%.2f", rows[i].ms / rows[j].ms).c_str());
      else
        std::printf("  |");
    }
    std::printf(" %s | %d | %s |\n",
                rows[i].out.samples >= 0 ? std::to_string(rows[i].out.samples).c_str() : "—",
                rows[i].out.inliers, fmt("%.3f", rows[i].acc).c_str());
  }
  if (g_usac_parallel) {
    for (std::size_t j = 0; j < ms.size(); ++j)
      if (ms[j].name == "cv USAC_DEFAULT")
        std::printf("\nUSAC_PARALLEL: USAC_DEFAULT's settings with isParallel = true; with isParallel = false "
                    "they give USAC_DEFAULT's model on this set: %s.\n",
                    serial_usac_is_default(d, rows[j].out) ? "yes, bit for bit" : "**no**");
  }
  std::fflush(stdout);
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (!ms[i].is_kestrel) continue;
    Answer a{(d.kind == 'H' ? "H: " : "F: ") + d.name + ": " + ms[i].name, rows[i].out.samples,
             rows[i].out.inliers, {}};
    std::memcpy(a.model, rows[i].out.model, sizeof a.model);
    g_answers.push_back(a);
    g_fastest.push_back(fastest_line(d, ms, rows, i));
  }
  if (!g_refine_rows) return;
  // The most accurate OpenCV method of this set, and each refined row
  // beside it and beside its own unrefined row (the row before it).
  std::size_t best = ms.size();
  for (std::size_t j = 0; j < ms.size(); ++j)
    if (!ms[j].is_kestrel && !std::isnan(rows[j].acc) && (best == ms.size() || rows[j].acc < rows[best].acc)) best = j;
  for (std::size_t i = 1; i < ms.size(); ++i) {
    if (rows[i].refine_ms < 0 || best == ms.size()) continue;
    const double base = rows[i].ms - rows[i].refine_ms;
    char line[512];
    std::snprintf(line, sizeof line, "| %s | %s | %s | %s | %s (%s) | %s | %s | %s |", d.name.c_str(),
                  ms[i].name.c_str(), fmt("%.3f", rows[i - 1].acc).c_str(), fmt("%.3f", rows[i].acc).c_str(),
                  ms[best].name.substr(3).c_str(), fmt("%.3f", rows[best].acc).c_str(),
                  rows[i].acc <= rows[best].acc ? "yes" : "no", fmt("%.3f", rows[i].refine_ms).c_str(),
                  fmt("%.1f", 100.0 * rows[i].refine_ms / base).c_str());
    g_summary.push_back(line);
  }
}

// ------------------------------------------------------------- memory

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), -1 when absent.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

// The set of the memory table: N = 100000 at inlier ratio 0.5.
DataSet memory_set(char kind) {
  DataSet d;
  d.kind = kind;
  d.p = kind == 'H' ? kestrel::test::make_h_scene(100000, 0.5, 0.5, 7)
                    : kestrel::test::make_f_scene(100000, 0.5, 0.5, 7);
  d.name = "synthetic";
  return d;
}

// The child of peak_kb (a fresh process of this program): one call of
// method `index` of the run's methods on the memory set, the inputs built
// and touched first and the peak then reset to the present size
// (clear_refs 5). Prints the growth in kB.
int peak_child(char kind, std::size_t index) {
  cv::setNumThreads(g_threads);
  const DataSet d = memory_set(kind);
  const std::vector<Method> ms = methods_for(kind);
  if (index >= ms.size()) return 2;
  prepare(d);
  Outcome o;
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kb("VmRSS");
  ms[index].run(d, &o);
  std::printf("%ld\n", status_kb("VmHWM") - before);
  return 0;
}

// Growth of the peak resident size over one call of method `index` of the
// run's methods, measured by peak_child in a fresh process (a fork alone
// would inherit thread pools without their threads), -1 when it fails.
long peak_kb(char kind, std::size_t index) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], STDOUT_FILENO);
    close(fd[0]);
    close(fd[1]);
    const std::string k(1, kind), i = std::to_string(index), t = std::to_string(g_threads),
                      par = g_usac_parallel ? "1" : "0";
    std::vector<const char*> args = {"kestrel_bench"};
    if (g_cancel_check) args.push_back("--cancel-check");
    for (const char* a : {"--peak-child", k.c_str(), i.c_str(), t.c_str(), par.c_str()}) args.push_back(a);
    args.push_back(nullptr);
    execv("/proc/self/exe", const_cast<char* const*>(args.data()));
    _exit(127);
  }
  close(fd[1]);
  std::string text;
  char buf[64];
  for (ssize_t got; (got = read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  close(fd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || text.empty()) return -1;
  return std::atol(text.c_str());
}

// The drivers' own work buffers for N pairs, counted from their allocations:
// H: pool and inlier list (4N each), 2N x 9 design rows, 18N scratch, three
// error vectors; F: the same with N x 9 rows and five error vectors, plus the
// local optimisations' weight vector (8N) and index list (4N).
double counted_mb(const Method& m, int n) {
  const double N = n;
  double b = 0;
  if (m.name.rfind("kestrelH", 0) == 0) b = 8 * N + 144 * N + 144 * N + 24 * N;
  else b = 8 * N + 72 * N + 144 * N + 40 * N + (m.name.find("LO on") != std::string::npos ? 12 * N : 0);
  return b / (1024.0 * 1024.0);
}

void run_memory(const Options& opt) {
  std::printf("\n#### Peak memory of one call, N = 100000, inlier ratio 0.5, %s\n\n", g_run_label.c_str());
  std::printf("Growth of the peak resident size (VmHWM after resetting it through /proc/self/clear_refs) over one "
              "call in a fresh process, inputs already resident; "
              "for kestrel also its work buffers as counted from the allocations.\n\n");
  std::printf("| set | method | measured (MiB) | counted work buffers (MiB) |\n|---|---|---:|---:|\n");
  for (char kind : {'H', 'F'}) {
    if (opt.only && opt.only != kind) continue;
    const DataSet d = memory_set(kind);
    const std::vector<Method> ms = methods_for(kind);
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (skipped(ms[i], d)) continue;
      std::fprintf(stderr, "memory, %s: %s\n", g_run_label.c_str(), ms[i].name.c_str());
      const long kb = peak_kb(kind, i);
      std::printf("| %c | %s | %s | %s |\n", kind, ms[i].name.c_str(), kb < 0 ? "failed" : fmt("%.1f", kb / 1024.0).c_str(),
                  ms[i].is_kestrel ? fmt("%.1f", counted_mb(ms[i], d.p.n)).c_str() : "—");
      std::fflush(stdout);
    }
  }
}

// ------------------------------------------------- cancellation checks

// Records the time of every check: their count and the longest stretch
// between two of them (the call's start and end count as checks), which
// bounds how long a requested stop waits.
struct GapLog {
  double last = 0, longest = 0;
  long checks = 0;
  void mark() {
    const double t = now_ms();
    longest = std::max(longest, t - last);
    last = t;
  }
  static bool check(void* p) {
    auto* g = static_cast<GapLog*>(p);
    g->mark();
    ++g->checks;
    return false;
  }
};

void run_check_gaps() {
  std::printf("\n#### Time between cancellation checks, N = 100000, %s\n\n", g_run_label.c_str());
  std::printf("One call per row, a check installed that records the time of every check point "
              "(between samples, between local-optimisation iterations). Longest gap: the longest stretch "
              "between two checks, or between the call's start or end and the nearest check: "
              "the longest a requested stop waits.\n\n");
  std::printf("| set | method | samples | checks | ms/call | longest gap (ms) |\n|---|---|---:|---:|---:|---:|\n");
  for (char kind : {'H', 'F'}) {
    for (int set = 0; set < 3; ++set) {
      DataSet d;
      d.kind = kind;
      const int n = 100000;
      if (set < 2) {
        const double ratio = set == 0 ? 0.5 : 0.2;
        d.p = kind == 'H' ? kestrel::test::make_h_scene(n, 0.5, 1.0 - ratio, 7)
                          : kestrel::test::make_f_scene(n, 0.5, 1.0 - ratio, 7);
        d.name = set == 0 ? "synthetic, inlier ratio 0.5" : "synthetic, inlier ratio 0.2";
        if (kind == 'F' && set == 1) d.max_samples = kBoundedSamples;
      } else {
        // Matches without any structure, the long call of a Ctrl-C: bounded here.
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> U(0.0, 1000.0);
        d.p.n = n;
        d.p.u.resize(6 * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          double* c = &d.p.u[6 * static_cast<std::size_t>(i)];
          c[0] = U(rng), c[1] = U(rng), c[2] = 1, c[3] = U(rng), c[4] = U(rng), c[5] = 1;
        }
        d.p.inlier.assign(n, 0);
        d.name = "unstructured, 300 samples";
        d.max_samples = 300;
      }
      prepare(d);
      for (const Method& m : methods_for(kind)) {
        if (!m.is_kestrel) continue;
        GapLog g;
        Outcome o;
        const double t0 = now_ms();
        g.last = t0;
        {
          kestrel::CancelScope scope(GapLog::check, &g);
          m.run(d, &o);
        }
        g.mark();
        std::printf("| %c %s | %s | %d | %ld | %s | %s |\n", kind, d.name.c_str(), m.name.c_str(), o.samples,
                    g.checks, fmt_ms(g.last - t0).c_str(), fmt("%.1f", g.longest).c_str());
        std::fflush(stdout);
      }
    }
  }
}

// ------------------------------------------------------------- runs

// One of the two runs over the sets: its thread count for kestrel and
// OpenCV, and whether OpenCV's methods include USAC_PARALLEL.
struct ThreadRun {
  std::string label;  // "one thread", "all cores (T threads)"
  int threads;
  bool usac_parallel;
};

void begin_run(const ThreadRun& r) {
  g_threads = r.threads;
  g_usac_parallel = r.usac_parallel;
  g_run_label = r.label;
  cv::setNumThreads(r.threads);
  g_fastest.clear();
  g_summary.clear();
  g_answers.clear();
  std::string title = r.label;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  std::printf("\n### %s\n\nkestrel: every call inside kestrel::ThreadsScope(%d); OpenCV: cv::setNumThreads(%d)%s.\n",
              title.c_str(), r.threads, r.threads, r.usac_parallel ? ", and USAC_PARALLEL among its methods" : "");
}

// Every table of one run; returns kestrel's answers of the run.
std::vector<Answer> run_tables(const Options& opt, const ThreadRun& r) {
  begin_run(r);
  if (opt.real) {
    DataSet h, f;
    if ((!opt.only || opt.only == 'H') && load_real("graf1_3", 'H', &h)) run_set(h, opt);
    if ((!opt.only || opt.only == 'F') && load_real("stereo01", 'F', &f)) run_set(f, opt);
  }
  if (opt.synth) {
    for (char kind : {'H', 'F'}) {
      if (opt.only && opt.only != kind) continue;
      for (int n : {100, 1000, 10000, 100000}) {
        if (n > opt.max_n || n < opt.min_n) continue;
        if (g_refine_rows && n != 1000 && n != 10000) continue;
        for (double ratio : {0.9, 0.5, 0.2}) {
          if (g_refine_rows && ratio > 0.6) continue;
          DataSet d;
          d.kind = kind;
          d.p = kind == 'H' ? kestrel::test::make_h_scene(n, 0.5, 1.0 - ratio, 7)
                            : kestrel::test::make_f_scene(n, 0.5, 1.0 - ratio, 7);
          char nm[96];
          std::snprintf(nm, sizeof nm, "synthetic N=%d, inlier ratio %.1f", n, ratio);
          d.name = nm;
          if (kind == 'F' && n == 100000 && ratio < 0.3) d.max_samples = kBoundedSamples;
          run_set(d, opt);
        }
      }
    }
  }
  if (opt.memory && !opt.quick && opt.max_n >= 100000) run_memory(opt);

  if (!g_fastest.empty()) {
  std::printf("\n#### Summary, %s: kestrel beside the fastest OpenCV method at least as accurate\n\n", r.label.c_str());
  std::printf("Per set and kestrel method: its ms per call and accuracy (median transfer error (H) or median Sampson "
              "distance (F) of the true inliers, px), the fastest OpenCV method of this run whose accuracy is at "
              "least kestrel's (its ms per call and accuracy), and kestrel's time over that method's.\n\n");
  std::printf("| set | method | ms/call | accuracy (px) | fastest OpenCV at least as accurate | kestrel / that | "
              "samples, inliers |\n|---|---|---:|---:|---|---:|---|\n");
  for (const std::string& l : g_fastest) std::printf("%s\n", l.c_str());
  }

  if (g_refine_rows) {
    std::printf("\n#### With the final refinement, %s: accuracy beside the most accurate OpenCV method, and its cost\n\n",
                r.label.c_str());
    std::printf("Accuracy: median transfer error (H) or median Sampson distance (F) of the true inliers, px. "
                "Refinement time: median over the calls; added = refinement time / time of the call without it.\n\n");
    std::printf("| set | kestrel | unrefined | refined | most accurate OpenCV | refined at least as accurate | "
                "refinement (ms) | added (%%) |\n|---|---|---:|---:|---|---|---:|---:|\n");
    for (const std::string& l : g_summary) std::printf("%s\n", l.c_str());
  }
  std::fflush(stdout);
  return g_answers;
}

// kestrel's answers must not depend on the thread count: one line for every
// kestrel row whose samples, inliers or model bits differ between the runs.
void compare_answers(const std::vector<Answer>& one, const std::vector<Answer>& all, const ThreadRun& r) {
  std::printf("\n### kestrel's answers at one thread and at %s\n\n", r.label.c_str());
  int differ = 0;
  for (const Answer& a : one) {
    const Answer* b = nullptr;
    for (const Answer& x : all)
      if (x.key == a.key) b = &x;
    if (!b) continue;
    if (a.samples == b->samples && a.inliers == b->inliers && std::memcmp(a.model, b->model, sizeof a.model) == 0)
      continue;
    ++differ;
    std::printf("**DIFFERENT** %s: samples, inliers %d, %d at one thread, %d, %d at %s; model bits %s.\n",
                a.key.c_str(), a.samples, a.inliers, b->samples, b->inliers, r.label.c_str(),
                std::memcmp(a.model, b->model, sizeof a.model) == 0 ? "the same" : "different");
  }
  if (differ == 0)
    std::printf("Samples, inliers and model bits of all %zu kestrel rows are the same in both runs.\n", one.size());
  else
    std::printf("\n%d of %zu kestrel rows differ between the runs: an answer that depends on the thread count.\n",
                differ, one.size());
}

// --conf-sweep: every method of the one-thread run on the bundled real pairs
// at each confidence, one CSV line per set, method and confidence, in the
// order set, method, confidence (each method's lines together).
int run_conf_sweep(const std::string& file, Options opt) {
  if (opt.reps == 0) opt.reps = 25;  // calls of well under 10 ms: more of them steady the medians
  g_threads = 1;
  g_usac_parallel = false;
  cv::setNumThreads(1);
  std::ofstream out(file);
  if (!out) {
    std::fprintf(stderr, "kestrel_bench: cannot write %s\n", file.c_str());
    return 1;
  }
  std::string cpu;
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (cpu.empty() && std::getline(in, line))
      if (line.compare(0, 10, "model name") == 0) cpu = line.substr(line.find(':') + 2);
  }
  out << "# kestrel_bench --conf-sweep: one thread (kestrel ThreadsScope(1), cv::setNumThreads(1)), OpenCV "
      << CV_VERSION << ", CPU " << (cpu.empty() ? "unknown" : cpu) << "\n"
      << "# threshold t = " << kTpx << " px (kestrel THRESHOLD " << g_kthr
      << ", OpenCV ransacReprojThreshold t), at most " << kMaxSamples
      << " samples; CONF and OpenCV's confidence set alike\n"
      << "# ms_per_call: median wall time of a call; samples: kestrel's STATS[0] (empty for OpenCV);\n"
      << "# accuracy_px: median transfer error (H) or median Sampson distance (F) of the true inliers\n"
      << "set,model,n,method,conf,ms_per_call,samples,inliers,accuracy_px\n";
  const std::pair<const char*, char> pairs[] = {{"graf1_3", 'H'}, {"stereo01", 'F'}};
  for (const auto& [stem, kind] : pairs) {
    if (opt.only && opt.only != kind) continue;
    DataSet d;
    if (!load_real(stem, kind, &d)) {
      std::fprintf(stderr, "kestrel_bench: cannot read data/%s\n", stem);
      return 1;
    }
    prepare(d);
    std::vector<Method> ms = methods_for(kind);
    // The fast mode beside the exact drivers (its refinement by the mode).
    const auto fast = [&](const char* name, kestrel::FMethod fm) {
      ms.insert(ms.begin() + 2, kestrel_typed(name, kind, fm, kestrel::Mode::fast, kestrel::RefineChoice::by_mode));
    };
    if (kind == 'H') {
      fast("kestrelH fast", kestrel::FMethod::inner_ransac);
    } else {
      fast("kestrelFiter fast", kestrel::FMethod::iterated_ls);
      fast("kestrelF fast", kestrel::FMethod::inner_ransac);
    }
    for (const Method& m : ms) {
      for (double conf : {0.9, 0.95, 0.99, 0.999}) {
        g_conf = conf;
        std::fprintf(stderr, "%s: %s, confidence %g\n", stem, m.name.c_str(), conf);
        const Row r = time_method(m, d, opt);
        char line[256];
        std::snprintf(line, sizeof line, "%s,%c,%d,%s,%g,%.4g,%s,%d,%.6g\n", stem, kind, d.p.n, m.name.c_str(), conf,
                      r.ms, r.out.samples >= 0 ? std::to_string(r.out.samples).c_str() : "", r.out.inliers, r.acc);
        out << line;
      }
    }
  }
  g_conf = kConf;
  std::printf("wrote %s\n", file.c_str());
  return out.good() ? 0 : 1;
}

// ------------------------------------------- real pairs over thresholds

// --thresholds: every real set of data/ at the pixel thresholds of
// kThresholdsPx, CONF 0.99, on one thread and on all cores. kestrel through
// the typed core (robust/estimate.h) in the exact mode without and with the
// refinement and in the fast mode; OpenCV's methods beside it.
//
// OpenCV's findHomography / findFundamentalMat draw from a generator state of
// their own that cv::setRNGSeed does not reach: the same input gives the same
// answer every time. So a "seed" here is a random order of the pairs, the
// same order for every method (kestrel also gets the seed itself). Per
// method, set and threshold:
//   - the time of one call: the median over the seeds' calls;
//   - the mean time over kSubsets random 80% subsets of the pairs (one call
//     each; OpenCV's USAC times are heavy-tailed over the matches);
//   - the median and the 90th percentile over the seeds of the accuracy
//     (median transfer error (H) or Sampson distance (F) of the true inliers,
//     the set's sampson_1.5px mask).
// Calls go seed by seed (subset by subset), every method once per seed, so
// that a slow spell of the machine spreads over all methods.

constexpr double kThresholdsPx[] = {1, 1.5, 2, 3, 5};
constexpr double kSweepConf = 0.99;
constexpr int kSeeds = 11;
constexpr int kSubsets = 10;

std::vector<Method> sweep_methods(char kind) {
  using kestrel::FMethod;
  using kestrel::Mode;
  using kestrel::RefineChoice;
  std::vector<Method> ms;
  if (kind == 'H') {
    ms.push_back(kestrel_typed("kestrelH", 'H', FMethod::inner_ransac, Mode::exact, RefineChoice::off));
    ms.push_back(kestrel_typed("kestrelH + refine", 'H', FMethod::inner_ransac, Mode::exact, RefineChoice::on));
    ms.push_back(kestrel_typed("kestrelH fast", 'H', FMethod::inner_ransac, Mode::fast, RefineChoice::by_mode));
    ms.push_back(cv_h("cv RANSAC", cv::RANSAC));
    ms.push_back(cv_h("cv RHO", cv::RHO));
    ms.push_back(cv_h("cv LMEDS", cv::LMEDS));
  } else {
    for (const auto& [nm, fm] : {std::pair<const char*, FMethod>{"kestrelF", FMethod::inner_ransac},
                                 std::pair<const char*, FMethod>{"kestrelFiter", FMethod::iterated_ls}}) {
      const std::string n = nm;
      ms.push_back(kestrel_typed(n, 'F', fm, Mode::exact, RefineChoice::off));
      ms.push_back(kestrel_typed(n + " + refine", 'F', fm, Mode::exact, RefineChoice::on));
      ms.push_back(kestrel_typed(n + " fast", 'F', fm, Mode::fast, RefineChoice::by_mode));
    }
    ms.push_back(cv_f("cv RANSAC", cv::FM_RANSAC));
    ms.push_back(cv_f("cv LMEDS", cv::FM_LMEDS));
  }
  const std::pair<const char*, int> usac[] = {{"cv USAC_DEFAULT", cv::USAC_DEFAULT},
                                              {"cv USAC_FAST", cv::USAC_FAST},
                                              {"cv USAC_ACCURATE", cv::USAC_ACCURATE},
                                              {"cv USAC_MAGSAC", cv::USAC_MAGSAC},
                                              {"cv USAC_PROSAC", cv::USAC_PROSAC}};
  for (const auto& [nm, flag] : usac) ms.push_back(kind == 'H' ? cv_h(nm, flag) : cv_f(nm, flag));
  if (g_usac_parallel) ms.push_back(cv_usac_parallel(kind));
  return ms;
}

// The real sets of data/: every NAME.json with a NAME.pairs.txt (H sets
// first, then F, each by name); `kind` from the sidecar's "kind", only that
// kind when `only` is 'H' or 'F'.
std::vector<DataSet> real_sets(char only) {
  std::vector<std::string> stems;
  for (const auto& e : std::filesystem::directory_iterator(KESTREL_DATA_DIR)) {
    const std::string f = e.path().filename().string();
    if (f.size() > 5 && f.compare(f.size() - 5, 5, ".json") == 0) stems.push_back(f.substr(0, f.size() - 5));
  }
  std::sort(stems.begin(), stems.end());
  std::vector<DataSet> sets;
  for (const std::string& s : stems) {
    const char kind = kestrel::bench::sidecar_kind(KESTREL_DATA_DIR, s);
    if (!kind || (only && only != kind)) continue;
    DataSet d;
    if (!load_real(s, kind, &d)) {
      std::fprintf(stderr, "kestrel_bench: cannot read the set %s of the data directory\n", s.c_str());
      continue;
    }
    d.name = s;
    sets.push_back(std::move(d));
  }
  // The homography sets first, each kind by name.
  std::stable_sort(sets.begin(), sets.end(), [](const DataSet& a, const DataSet& b) { return a.kind > b.kind; });
  return sets;
}

// The pairs of d in the order `order` (all of them or the first m).
DataSet reordered(const DataSet& d, const std::vector<int>& order, int m) {
  DataSet r;
  r.name = d.name;
  r.kind = d.kind;
  r.max_samples = d.max_samples;
  r.p.n = m;
  std::memcpy(r.p.model, d.p.model, sizeof r.p.model);
  r.p.u.resize(6 * static_cast<std::size_t>(m));
  r.p.inlier.resize(m);
  for (int i = 0; i < m; ++i) {
    const std::size_t j = static_cast<std::size_t>(order[i]);
    std::copy_n(&d.p.u[6 * j], 6, &r.p.u[6 * static_cast<std::size_t>(i)]);
    r.p.inlier[i] = d.p.inlier[j];
  }
  return r;
}

std::vector<int> random_order(int n, unsigned seed) {
  std::vector<int> o(n);
  for (int i = 0; i < n; ++i) o[i] = i;
  std::mt19937 rng(seed);
  std::shuffle(o.begin(), o.end(), rng);
  return o;
}

// The q-quantile of the values (linear between order statistics); NaN counts
// as infinitely large, as in median().
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  for (double& x : v)
    if (std::isnan(x)) x = INFINITY;
  std::sort(v.begin(), v.end());
  const double p = q * static_cast<double>(v.size() - 1);
  const std::size_t i = static_cast<std::size_t>(p);
  if (i + 1 >= v.size()) return v.back();
  const double f = p - static_cast<double>(i);
  return f == 0 ? v[i] : v[i] + f * (v[i + 1] - v[i]);
}

struct SweepRow {
  std::string method;
  std::vector<double> errs;  // per seed, to compare the runs (kestrel rows)
  bool is_kestrel;
  double t_px;
  double ms_median, ms_subsets;  // one call: median over seeds; mean over the 80% subsets
  double err_median, err_p90;    // accuracy over the seeds, px
  double inliers, samples;       // medians over the seeds (samples: kestrel only, else -1)
};

std::vector<SweepRow> sweep_set(const DataSet& d, double t_px) {
  g_kthr = t_px * t_px / 2;  // a one-sided distance t as the front ends' max_distance maps it
  g_tpx = t_px;
  const std::vector<Method> ms = sweep_methods(d.kind);
  const std::size_t nm = ms.size();
  std::vector<std::vector<double>> t(nm), sub(nm), err(nm), inl(nm), smp(nm);
  const int m80 = std::max(1, static_cast<int>(std::lround(0.8 * d.p.n)));
  for (int draw = -1; draw < kSeeds + kSubsets; ++draw) {
    // draw -1: a warm-up call of every method, not counted.
    const bool subset = draw >= kSeeds;
    const unsigned seed = static_cast<unsigned>(subset ? 1000 + draw : 1 + std::max(draw, 0));
    const DataSet v = reordered(d, random_order(d.p.n, seed), subset ? m80 : d.p.n);
    prepare(v);
    g_seed = seed;
    for (std::size_t k = 0; k < nm; ++k) {
      Outcome o;
      const double t0 = now_ms();
      ms[k].run(v, &o);
      const double dt = now_ms() - t0;
      if (draw < 0) continue;
      if (subset) {
        sub[k].push_back(dt);
        continue;
      }
      t[k].push_back(dt);
      err[k].push_back(accuracy(o.model, v));
      inl[k].push_back(o.inliers);
      smp[k].push_back(o.samples);
    }
  }
  std::vector<SweepRow> rows;
  for (std::size_t k = 0; k < nm; ++k) {
    double mean = 0;
    for (double x : sub[k]) mean += x;
    rows.push_back({ms[k].name, ms[k].is_kestrel ? err[k] : std::vector<double>(), ms[k].is_kestrel, t_px, median(t[k]), mean / static_cast<double>(sub[k].size()),
                    median(err[k]), quantile(err[k], 0.9), median(inl[k]),
                    ms[k].is_kestrel ? median(smp[k]) : -1.0});
  }
  g_seed = kSeed;
  return rows;
}

// Per set and threshold, one line per kestrel row: the fastest OpenCV method
// whose median error is at most 1.05 times kestrel's, kestrel's time over its
// (one call and the subsets' mean), and whether kestrel's median and p90 are
// at most those of OpenCV's most accurate method (least median, then p90).
void sweep_summary(const std::string& set, char kind, const std::vector<SweepRow>& rows,
                   std::vector<std::string>* lines) {
  std::size_t best = rows.size();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].is_kestrel) continue;
    if (best == rows.size() || rows[j].err_median < rows[best].err_median ||
        (rows[j].err_median == rows[best].err_median && rows[j].err_p90 < rows[best].err_p90))
      best = j;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_kestrel) continue;
    std::size_t fast = rows.size();
    for (std::size_t j = 0; j < rows.size(); ++j) {
      if (rows[j].is_kestrel || !(rows[j].err_median <= 1.05 * rows[i].err_median)) continue;
      if (fast == rows.size() || rows[j].ms_median < rows[fast].ms_median) fast = j;
    }
    std::string that = "none within 1.05x", ratio = "—", ratio_sub = "—";
    if (fast < rows.size()) {
      that = rows[fast].method.substr(3) + " " + fmt_ms(rows[fast].ms_median) + " (" +
             fmt("%.3f", rows[fast].err_median) + ")";
      ratio = fmt("%.2f", rows[i].ms_median / rows[fast].ms_median);
      ratio_sub = fmt("%.2f", rows[i].ms_subsets / rows[fast].ms_subsets);
    }
    std::string most = "—", med_ok = "—", p90_ok = "—";
    if (best < rows.size()) {
      most = rows[best].method.substr(3) + " (" + fmt("%.3f", rows[best].err_median) + ", " +
             fmt("%.3f", rows[best].err_p90) + ")";
      med_ok = rows[i].err_median <= rows[best].err_median ? "yes" : "**no**";
      p90_ok = rows[i].err_p90 <= rows[best].err_p90 ? "yes" : "**no**";
    }
    char line[768];
    std::snprintf(line, sizeof line, "| %c: %s | %g | %s | %s | %s (%s) | %s | %s | %s | %s | %s | %s |", kind,
                  set.c_str(), rows[i].t_px, rows[i].method.c_str(), fmt_ms(rows[i].ms_median).c_str(),
                  fmt("%.3f", rows[i].err_median).c_str(), fmt("%.3f", rows[i].err_p90).c_str(), that.c_str(),
                  ratio.c_str(), ratio_sub.c_str(), most.c_str(), med_ok.c_str(), p90_ok.c_str());
    lines->push_back(line);
  }
}

int run_threshold_sweep(const std::string& file, const Options& opt, const std::vector<ThreadRun>& runs) {
  std::ofstream csv;
  if (!file.empty() && file != "-") {
    csv.open(file);
    if (!csv) {
      std::fprintf(stderr, "kestrel_bench: cannot write %s\n", file.c_str());
      return 1;
    }
    csv << "# kestrel_bench --thresholds: the real sets at each pixel threshold t (kestrel THRESHOLD t^2 / 2, OpenCV t), "
        << "CONF / confidence " << kSweepConf << ", OpenCV " << CV_VERSION << "\n"
        << "# per method: ms_median the median time of one call over " << kSeeds << " seeds (random orders of the pairs), "
        << "ms_subsets the mean over " << kSubsets << " random 80% subsets;\n"
        << "# err_median / err_p90: median and 90th percentile over the seeds of the median transfer error (H) or "
        << "Sampson distance (F) of the true inliers, px\n"
        << "set,model,n,run,threads,threshold_px,method,ms_median,ms_subsets,err_median,err_p90,inliers,samples\n";
  }
  const std::vector<DataSet> sets = real_sets(opt.only);
  if (sets.empty()) {
    std::fprintf(stderr, "kestrel_bench: no real sets in the data directory\n");
    return 1;
  }
  g_conf = kSweepConf;
  std::printf("## kestrel beside OpenCV %s on the real sets, thresholds 1 to 5 px\n\n", CV_VERSION);
  std::printf("Pixel threshold t: kestrel THRESHOLD = t^2 / 2 (a squared Sampson distance over both images; the "
              "M-files' MaxDistance and Python's max_distance map a distance t so), OpenCV ransacReprojThreshold = t "
              "(LMEDS ignores it). CONF and OpenCV's confidence %.2f, at most %d samples / maxIters. kestrel through "
              "the typed core: LO on, no inlier limit; \"+ refine\" the exact mode with the refinement, \"fast\" the "
              "fast mode (its refinement by the mode). A seed is a random order of the pairs, the same for every "
              "method (OpenCV's methods give one answer per input whatever cv::setRNGSeed says); kestrel also gets "
              "the seed. ms: the median time of one call over %d seeds; 80%% ms: the mean over %d random 80%% subsets, "
              "one call each. Error: the median transfer error |x1 - H x2| (H) or Sampson distance (F) of the true "
              "inliers (sampson_1.5px of the set's ground truth), px; its median and 90th percentile over the seeds.\n",
              kSweepConf, kMaxSamples, kSeeds, kSubsets);
  // kestrel's errors per seed in the first run, by set, threshold and method:
  // the answers must not depend on the thread count.
  std::vector<std::pair<std::string, std::vector<double>>> first;
  int compared = 0, differ = 0;
  for (std::size_t ri = 0; ri < runs.size(); ++ri) {
    const ThreadRun& r = runs[ri];
    begin_run(r);
    std::vector<std::string> summary;
    for (const DataSet& d : sets) {
      int ntrue = 0;
      for (std::uint8_t b : d.p.inlier) ntrue += b;
      std::printf("\n#### %c: %s (real, N=%d, %d true inliers; the truth's error on them %s px), %s\n\n", d.kind,
                  d.name.c_str(), d.p.n, ntrue, fmt("%.3f", accuracy(d.p.model, d)).c_str(), r.label.c_str());
      std::printf("| t (px) | method | ms | 80%% ms | error median | error p90 | inliers | samples |\n"
                  "|---:|---|---:|---:|---:|---:|---:|---:|\n");
      for (double t : kThresholdsPx) {
        std::fprintf(stderr, "%s, %s: t = %g px\n", r.label.c_str(), d.name.c_str(), t);
        const std::vector<SweepRow> rows = sweep_set(d, t);
        for (const SweepRow& w : rows) {
          std::printf("| %g | %s | %s | %s | %s | %s | %.0f | %s |\n", t, w.method.c_str(), fmt_ms(w.ms_median).c_str(),
                      fmt_ms(w.ms_subsets).c_str(), fmt("%.3f", w.err_median).c_str(), fmt("%.3f", w.err_p90).c_str(),
                      w.inliers, w.samples >= 0 ? fmt("%.0f", w.samples).c_str() : "—");
          if (csv.is_open()) {
            char line[512];
            std::snprintf(line, sizeof line, "%s,%c,%d,%s,%d,%g,%s,%.4g,%.4g,%.6g,%.6g,%.0f,%s\n", d.name.c_str(),
                          d.kind, d.p.n, r.threads == 1 ? "one" : "all", r.threads, t, w.method.c_str(), w.ms_median,
                          w.ms_subsets, w.err_median, w.err_p90, w.inliers,
                          w.samples >= 0 ? fmt("%.0f", w.samples).c_str() : "");
            csv << line;
          }
        }
        std::fflush(stdout);
        sweep_summary(d.name, d.kind, rows, &summary);
        for (const SweepRow& w : rows) {
          if (!w.is_kestrel) continue;
          const std::string key = d.name + ", t = " + fmt("%g", t) + " px, " + w.method;
          if (ri == 0) {
            first.emplace_back(key, w.errs);
            continue;
          }
          for (const auto& [k, e] : first) {
            if (k != key) continue;
            ++compared;
            if (e.size() != w.errs.size() || std::memcmp(e.data(), w.errs.data(), e.size() * sizeof(double)) != 0) {
              ++differ;
              std::printf("\n**DIFFERENT** %s: kestrel's errors over the seeds differ from the %s run.\n", key.c_str(),
                          runs[0].label.c_str());
            }
          }
        }
      }
    }
    std::printf("\n#### Summary, %s\n\n", r.label.c_str());
    std::printf("Per set, threshold and kestrel row: its ms and error (median, p90 over the seeds, px); the fastest "
                "OpenCV method whose median error is at most 1.05x kestrel's (its ms and median error), kestrel's time "
                "over that method's (one call, and the mean over the 80%% subsets); OpenCV's most accurate method "
                "(least median error; its median, p90) and whether kestrel's median and p90 are at most its.\n\n");
    std::printf("| set | t (px) | kestrel | ms | error median (p90) | fastest OpenCV within 1.05x | kestrel / that | "
                "80%% subsets | most accurate OpenCV (median, p90) | median <= | p90 <= |\n"
                "|---|---:|---|---:|---|---|---:|---:|---|---|---|\n");
    for (const std::string& l : summary) std::printf("%s\n", l.c_str());
    std::fflush(stdout);
  }
  if (runs.size() > 1)
    std::printf("\n### kestrel's answers in both runs\n\n%s\n",
                differ == 0 ? ("The error bits of every seed are the same in both runs for all " + std::to_string(compared) +
                               " kestrel rows.").c_str()
                            : (std::to_string(differ) + " of " + std::to_string(compared) +
                               " kestrel rows differ between the runs: an answer that depends on the thread count.").c_str());
  g_conf = kConf;
  g_kthr = kTpx * kTpx;
  g_tpx = kTpx;
  if (csv.is_open()) std::fprintf(stderr, "wrote %s\n", file.c_str());
  return csv.is_open() && !csv.good() ? 1 : 0;
}

// ------------------------------------------ the fast mode on all cores

// --fast-threads CSV: the fast mode at one thread and at T threads (the
// all-cores count), and the exact mode at T threads, on the real sets of
// data/ at 1.5 and 3 px and on synthetic long calls (10000 to 100000 pairs,
// 5 to 20% inliers, 2 px). kestrel through the typed core: LO on, CONF
// 0.99, no inlier limit, seed 1, the fast mode with its refinement. Each
// time is the best of --reps calls (default 7, 3 from 30000 pairs), the
// three calls of a repetition one after the other, so that a slow spell of
// the machine spreads over all three. The fast answers at 1 and T threads
// are compared bit for bit (model, mask, STATS). The exact mode is left
// out where its samples times the pairs pass 2e9 pair errors (seconds of
// work on all cores): there it is far slower than the fast mode.
// speed-up = fast at 1 thread / fast at T; fast / exact = the two at T.
// For the calls of at least 2 ms on one thread, the fastest OpenCV method
// at T threads as accurate (fastest_cv_as_accurate).
struct FastCase {
  DataSet d;
  double t_px;
  kestrel::FMethod fm;
  const char* method;
};

struct FastTimes {
  double one = INFINITY, all = INFINITY, exact = INFINITY;
  int samples = 0, exact_samples = 0;
  bool same = true;
  double acc = NAN;                 // the fast model's accuracy, px
  std::string cv = "none as accurate";  // the fastest OpenCV method as accurate at T threads
  double cv_ms = INFINITY;
};

// The fastest OpenCV method (at T threads, USAC_PARALLEL among them) whose
// accuracy is at most 1.05x that of the fast model, `acc`: its name and
// best time over `reps` calls. A method whose first call takes more than a
// second is timed once.
void fastest_cv_as_accurate(const FastCase& c, double acc, int reps, FastTimes* r) {
  g_tpx = c.t_px;
  g_conf = 0.99;
  std::vector<Method> ms;
  const std::pair<const char*, int> usac[] = {{"USAC_DEFAULT", cv::USAC_DEFAULT}, {"USAC_FAST", cv::USAC_FAST},
                                              {"USAC_ACCURATE", cv::USAC_ACCURATE}, {"USAC_MAGSAC", cv::USAC_MAGSAC}};
  for (const auto& [nm, flag] : usac) ms.push_back(c.d.kind == 'H' ? cv_h(nm, flag) : cv_f(nm, flag));
  ms.push_back(c.d.kind == 'H' ? cv_h("RANSAC", cv::RANSAC) : cv_f("RANSAC", cv::FM_RANSAC));
  ms.push_back(cv_usac_parallel(c.d.kind));
  ms.back().name = "USAC_PARALLEL";
  for (const Method& m : ms) {
    // USAC_ACCURATE (skipped()) and USAC_MAGSAC crash inside OpenCV 4.6 on
    // the synthetic sets of 100000 pairs at 10% inliers.
    if (c.d.p.n >= 100000 && (m.name == "USAC_ACCURATE" || m.name == "USAC_MAGSAC")) continue;
    Outcome o;
    double best = INFINITY;
    for (int k = 0; k < reps; ++k) {
      const double t0 = now_ms();
      m.run(c.d, &o);
      const double dt = now_ms() - t0;
      best = std::min(best, dt);
      if (dt > 1000) break;
    }
    if (!(accuracy(o.model, c.d) <= 1.05 * acc) || !(best < r->cv_ms)) continue;
    r->cv_ms = best;
    r->cv = m.name;
  }
  g_tpx = kTpx;
  g_conf = kConf;
}

// One kestrel call of the case at `threads` threads in `mode`; the outputs in
// model / g_in.
void fast_call(const FastCase& c, kestrel::Mode mode, int threads, double* model) {
  std::fill(g_in.stats.begin(), g_in.stats.end(), 0);
  std::fill(g_in.inl.begin(), g_in.inl.end(), 0);
  std::fill(model, model + 9, 0.0);
  kestrel::EstimateOptions opt;
  opt.threshold = c.t_px * c.t_px / 2;
  opt.lo = kestrel::LocalOpt::on;
  opt.confidence = 0.99;
  opt.inlier_limit = kInlLimit;
  opt.max_samples = c.d.max_samples;
  opt.seeded = true;
  opt.seed = 1;
  opt.threads = threads;
  opt.mode = mode;
  const kestrel::EstimateOutputs out{model, g_in.inl.data(), g_in.stats.data()};
  if (c.d.kind == 'H')
    kestrel::estimate_homography(c.d.p.u.data(), c.d.p.n, opt, out);
  else
    kestrel::estimate_fundamental(c.d.p.u.data(), c.d.p.n, opt, c.fm, out);
}

FastTimes time_fast_case(const FastCase& c, int threads, int reps) {
  prepare(c.d);
  FastTimes r;
  double m1[9], mt[9], me[9];
  // The exact mode's samples from one call at T threads first: left out
  // when it would take seconds.
  fast_call(c, kestrel::Mode::exact, threads, me);
  r.exact_samples = g_in.stats[0];
  const bool exact = static_cast<double>(r.exact_samples) * c.d.p.n <= 2e9;
  for (int k = -1; k < reps; ++k) {  // k = -1: a warm-up call of each, not counted
    double t0 = now_ms();
    fast_call(c, kestrel::Mode::fast, 1, m1);
    const double one = now_ms() - t0;
    const std::vector<std::uint8_t> inl1 = g_in.inl;
    const std::vector<std::int32_t> st1 = g_in.stats;
    t0 = now_ms();
    fast_call(c, kestrel::Mode::fast, threads, mt);
    const double all = now_ms() - t0;
    r.same = r.same && std::memcmp(m1, mt, sizeof m1) == 0 && inl1 == g_in.inl && st1 == g_in.stats;
    r.samples = st1[0];
    r.acc = accuracy(m1, c.d);
    double ex = INFINITY;
    if (exact) {
      t0 = now_ms();
      fast_call(c, kestrel::Mode::exact, threads, me);
      ex = now_ms() - t0;
    }
    if (k < 0) continue;
    r.one = std::min(r.one, one);
    r.all = std::min(r.all, all);
    r.exact = std::min(r.exact, ex);
  }
  return r;
}

int run_fast_threads(const std::string& file, const Options& opt, int threads) {
  std::vector<FastCase> cases;
  for (const DataSet& d : real_sets(opt.only))
    for (double t : {1.5, 3.0}) {
      if (d.kind == 'H') {
        cases.push_back({d, t, kestrel::FMethod::inner_ransac, "H"});
      } else {
        cases.push_back({d, t, kestrel::FMethod::inner_ransac, "F"});
        cases.push_back({d, t, kestrel::FMethod::iterated_ls, "Fiter"});
      }
    }
  if (opt.synth)
    for (char kind : {'H', 'F'}) {
      if (opt.only && opt.only != kind) continue;
      for (int n : {10000, 30000, 100000}) {
        if (n > opt.max_n || n < opt.min_n) continue;
        for (double ratio : {0.05, 0.1, 0.2}) {
          DataSet d;
          d.kind = kind;
          d.p = kind == 'H' ? kestrel::test::make_h_scene(n, 0.5, 1.0 - ratio, 7)
                            : kestrel::test::make_f_scene(n, 0.5, 1.0 - ratio, 7);
          char nm[96];
          std::snprintf(nm, sizeof nm, "synthetic %d, %.0f%% inliers", n, 100 * ratio);
          d.name = nm;
          cases.push_back({d, 2.0, kestrel::FMethod::inner_ransac, kind == 'H' ? "H" : "F"});
          if (kind == 'F') cases.push_back({d, 2.0, kestrel::FMethod::iterated_ls, "Fiter"});
        }
      }
    }
  std::ofstream csv;
  if (!file.empty() && file != "-") {
    csv.open(file);
    if (!csv) {
      std::fprintf(stderr, "kestrel_bench: cannot write %s\n", file.c_str());
      return 1;
    }
    csv << "# kestrel_bench --fast-threads: the fast mode at 1 and " << threads
        << " threads, the exact mode at " << threads << " (best of the calls, ms)\n"
        << "set,method,n,threshold_px,samples,fast_one_ms,fast_all_ms,speedup,exact_all_ms,exact_samples,accuracy_px,"
        << "cv_method,cv_all_ms,same_bits\n";
  }
  std::printf("## The fast mode on all cores (%d threads)\n\n"
              "kestrel through the typed core, LO on, CONF 0.99, seed 1, no inlier limit, THRESHOLD t^2 / 2; the "
              "fast mode with its refinement. ms: the best of the calls. speed-up: fast at 1 thread / fast at %d; "
              "fast / exact: both at %d threads (— where the exact mode would take seconds).\n\n"
              "For the calls of at least 2 ms on one thread, the fastest OpenCV method at %d threads (cv::setNumThreads, "
              "USAC_PARALLEL among them) whose accuracy (the median transfer error (H) or Sampson distance (F) of the "
              "true inliers) is at most 1.05x the fast model's, and the fast mode's time at %d threads over its.\n\n"
              "| set | model | N | t (px) | samples | fast, 1 thread | fast, %d | speed-up | exact, %d | fast / exact | "
              "accuracy (px) | fastest OpenCV as accurate | fast / that | same bits |\n"
              "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---|\n",
              threads, threads, threads, threads, threads, threads, threads);
  int differ = 0;
  for (const FastCase& c : cases) {
    std::fprintf(stderr, "fast threads: %s %s %g px\n", c.d.name.c_str(), c.method, c.t_px);
    const int reps = opt.reps > 0 ? opt.reps : c.d.p.n >= 30000 ? 3 : 7;
    FastTimes r = time_fast_case(c, threads, reps);
    if (r.one >= 2.0) {  // the calls the targets are about: OpenCV beside them
      cv::setNumThreads(threads);
      fastest_cv_as_accurate(c, r.acc, reps, &r);
    }
    differ += r.same ? 0 : 1;
    const bool ex = std::isfinite(r.exact);
    const bool cv_row = r.one >= 2.0, cv_found = std::isfinite(r.cv_ms);
    std::printf("| %s | %s | %d | %g | %d | %s | %s | %.2f | %s | %s | %s | %s | %s | %s |\n", c.d.name.c_str(),
                c.method, c.d.p.n, c.t_px, r.samples, fmt_ms(r.one).c_str(), fmt_ms(r.all).c_str(), r.one / r.all,
                ex ? fmt_ms(r.exact).c_str() : "—", ex ? fmt("%.2f", r.all / r.exact).c_str() : "—",
                fmt("%.3f", r.acc).c_str(),
                cv_row ? (cv_found ? (r.cv + " " + fmt_ms(r.cv_ms)).c_str() : r.cv.c_str()) : "—",
                cv_row && cv_found ? fmt("%.2f", r.all / r.cv_ms).c_str() : "—", r.same ? "yes" : "**no**");
    std::fflush(stdout);
    if (csv.is_open()) {
      std::string name = c.d.name;  // "synthetic 10000, 5% inliers": no comma in a field
      std::replace(name.begin(), name.end(), ',', ';');
      char line[512];
      std::snprintf(line, sizeof line, "%s,%s,%d,%g,%d,%.4g,%.4g,%.4g,%s,%d,%.4g,%s,%s,%d\n", name.c_str(),
                    c.method, c.d.p.n, c.t_px, r.samples, r.one, r.all, r.one / r.all,
                    ex ? fmt("%.4g", r.exact).c_str() : "", r.exact_samples, r.acc, cv_found ? r.cv.c_str() : "",
                    cv_found ? fmt("%.4g", r.cv_ms).c_str() : "", r.same ? 1 : 0);
      csv << line;
    }
  }
  std::printf("\n%s\n", differ == 0 ? "The fast answers at 1 and all threads are the same bits in every row."
                                     : (std::to_string(differ) + " rows differ between 1 and all threads.").c_str());
  if (csv.is_open()) std::fprintf(stderr, "wrote %s\n", file.c_str());
  return differ == 0 && (!csv.is_open() || csv.good()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int all_threads = kestrel::usable_cpus();
  std::string runs = "both", sweep_file, thresholds_file;
  bool thresholds = false, fast_threads = false;
  std::string fast_threads_file;
  bool check_gaps = false, peak = false;
  char peak_kind = 'H';
  std::size_t peak_index = 0;
  const char* usage =
      "usage: kestrel_bench [--quick] [--min-n N] [--max-n N] [--only H|F] [--reps K] [--threads T] "
      "[--run one|all|both] [--no-memory] [--no-real] [--no-synth] [--cancel-check] [--check-gaps] [--refine] "
      "[--conf-sweep FILE] [--thresholds CSV] [--fast-threads CSV]\n"
      "Markdown tables on standard output, progress on standard error; --conf-sweep writes FILE only.\n";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      opt.quick = true;
      opt.max_n = 10000;
    } else if (a == "--max-n" && i + 1 < argc) {
      opt.max_n = std::atoi(argv[++i]);
    } else if (a == "--min-n" && i + 1 < argc) {
      opt.min_n = std::atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      opt.only = argv[++i][0];
    } else if (a == "--reps" && i + 1 < argc) {
      opt.reps = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      all_threads = kestrel::parse_thread_count(argv[++i]);
      if (all_threads == 0) {
        std::fprintf(stderr, "kestrel_bench: --threads takes a positive integer\n");
        return 2;
      }
    } else if (a == "--run" && i + 1 < argc) {
      runs = argv[++i];
      if (runs != "one" && runs != "all" && runs != "both") {
        std::fprintf(stderr, "%s", usage);
        return 2;
      }
    } else if (a == "--no-memory") {
      opt.memory = false;
    } else if (a == "--no-real") {
      opt.real = false;
    } else if (a == "--no-synth") {
      opt.synth = false;
    } else if (a == "--cancel-check") {
      g_cancel_check = true;
    } else if (a == "--check-gaps") {
      check_gaps = true;
    } else if (a == "--refine") {
      g_refine_rows = true;
      g_kthr = kTpx * kTpx / 2;
      opt.memory = false;
    } else if (a == "--conf-sweep" && i + 1 < argc) {
      sweep_file = argv[++i];
    } else if (a == "--thresholds" && i + 1 < argc) {
      thresholds = true;
      thresholds_file = argv[++i];
    } else if (a == "--fast-threads" && i + 1 < argc) {
      fast_threads = true;
      fast_threads_file = argv[++i];
    } else if (a == "--peak-child" && i + 4 < argc) {  // run_memory's child process
      peak = true;
      peak_kind = argv[++i][0];
      peak_index = static_cast<std::size_t>(std::atoi(argv[++i]));
      g_threads = std::atoi(argv[++i]);
      g_usac_parallel = argv[++i][0] == '1';
    } else if (a == "--help" || a == "-h") {
      std::printf("%s", usage);
      return 0;
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  if (peak) return peak_child(peak_kind, peak_index);
  if (!sweep_file.empty()) return run_conf_sweep(sweep_file, opt);
  if (fast_threads) return run_fast_threads(fast_threads_file, opt, all_threads);

  const ThreadRun one{"one thread", 1, false};
  const ThreadRun all{"all cores (" + std::to_string(all_threads) + (all_threads == 1 ? " thread)" : " threads)"),
                    all_threads, true};
  std::vector<ThreadRun> chosen;
  if (runs != "all") chosen.push_back(one);
  if (runs != "one") chosen.push_back(all);

  if (thresholds) return run_threshold_sweep(thresholds_file, opt, chosen);

  if (check_gaps) {
    for (const ThreadRun& r : chosen) {
      begin_run(r);
      run_check_gaps();
    }
    return 0;
  }

  std::printf("## kestrel beside OpenCV %s\n\n", CV_VERSION);
  std::printf("Threshold t = %.0f px (kestrel THRESHOLD = %s = %g, OpenCV ransacReprojThreshold = t), "
              "confidence %.2f. Synthetic sets: sigma 0.5 px on inliers, "
              "outliers at least 10 px off the true model, seed 7. ",
              kTpx, g_refine_rows ? "t^2 / 2" : "t^2", g_kthr, kConf);
  if (chosen.size() == 2)
    std::printf("Two runs over the same sets: first on one thread, then on all cores (%d threads).\n", all_threads);
  else
    std::printf("One run: %s.\n", chosen[0].label.c_str());

  std::vector<std::vector<Answer>> answers;
  for (const ThreadRun& r : chosen) answers.push_back(run_tables(opt, r));
  if (answers.size() == 2 && !answers[0].empty()) compare_answers(answers[0], answers[1], all);
  return 0;
}
