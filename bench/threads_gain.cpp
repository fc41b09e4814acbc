// kestrel_threads_gain: the time of one call on one thread beside the same
// call at the default thread count (robust/threads.h), for the bundled pairs
// and synthetic sets of 100 to 100000 pairs (half of them outliers; at 1000
// and 10000 pairs also 80 %), H, F (inner RANSAC) and Fiter.
//
//   kestrel_threads_gain [--quick] [--reps R] [--sizes N,N,...] [DATA_DIR]
//
// Every call of a row starts from the same seed, so both columns time the
// same samples; the row says "differs" if the two answers are not bit for
// bit the same (they never should be). A time is the median of R calls
// (default 15; fewer for the long rows) after one untimed call of each.
// gain = t(1 thread) / t(default): below 1 the threads slowed the call down.
// --quick stops the synthetic sizes at 10000; --sizes runs only the
// synthetic sets of the sizes given (and not the bundled pairs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "robust/estimate.h"
#include "robust/threads.h"
#include "support/synth.h"

#include "data_files.h"

namespace {

using kestrel::bench::read_pairs;

using namespace kestrel;

enum class Kind { H, F, Fiter };

const char* kind_name(Kind k) { return k == Kind::H ? "H" : k == Kind::F ? "F" : "Fiter"; }

struct Set {
  std::string name;
  int n = 0;
  std::vector<double> u;
};

struct Answer {
  EstimateResult r;
  bool operator==(const Answer& o) const {
    return std::memcmp(r.model, o.r.model, sizeof r.model) == 0 && r.inliers == o.r.inliers &&
           r.stats == o.r.stats && r.status == o.r.status;
  }
};

Answer call(const Set& s, Kind k, int threads) {
  EstimateOptions o;
  o.threshold = 4.0;  // 2 px
  o.seeded = true;
  o.seed = 7;
  o.threads = threads;
  Answer a;
  a.r.inliers.assign(static_cast<std::size_t>(s.n), 0);
  a.r.stats.assign(static_cast<std::size_t>(s.n) + 3, 0);
  const EstimateOutputs out{a.r.model, a.r.inliers.data(), a.r.stats.data()};
  const EstimateReport rep =
      k == Kind::H ? estimate_homography(s.u.data(), s.n, o, out)
                   : estimate_fundamental(s.u.data(), s.n, o,
                                          k == Kind::F ? FMethod::inner_ransac : FMethod::iterated_ls, out);
  a.r.status = rep.status;
  return a;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median wall time (ms) of `reps` calls.
double time_calls(const Set& s, Kind k, int threads, int reps) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now();
    (void)call(s, k, threads);
    t.push_back((now() - t0) * 1e3);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void row(const Set& s, Kind k, int reps, int threads) {
  const Answer one = call(s, k, 1);
  const double t0 = now();
  const Answer many = call(s, k, threads);
  const double first = now() - t0;
  // Long calls get fewer repetitions (about two seconds a column at most).
  const int r = std::max(3, std::min(reps, static_cast<int>(2.0 / std::max(first, 1e-6))));
  // Interleaved, so that a change of the machine's load falls on both columns.
  std::vector<double> a, b;
  for (int i = 0; i < r; ++i) {
    a.push_back(time_calls(s, k, 1, 1));
    b.push_back(time_calls(s, k, threads, 1));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  const double t1 = a[a.size() / 2], tn = b[b.size() / 2];
  std::printf("%-22s %-5s %7d %7d %10.3f %10.3f %6.2f %s\n", s.name.c_str(), kind_name(k), s.n,
              one.r.stats[0], t1, tn, t1 / tn, one == many ? "" : "differs");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = KESTREL_DATA_DIR;
  int reps = 15;
  bool quick = false;
  std::vector<int> sizes = {100, 300, 1000, 3000, 10000, 30000, 100000};
  bool real = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
      sizes.clear();
      real = false;
      for (const char* p = argv[++i]; *p;) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        if (v > 0) sizes.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
      }
    }
    else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else
      dir = argv[i];
  }
  const int threads = run_threads();
  std::printf("# kestrel_threads_gain: default thread count %d; THRESHOLD 4, seed 7, CONF 0.95\n", threads);
  std::printf("# times: median ms of one call, 1 thread and default, interleaved\n");
  std::printf("%-22s %-5s %7s %7s %10s %10s %6s\n", "set", "model", "N", "samples", "ms_1", "ms_dflt", "gain");

  for (const char* stem : {"graf1_3", "stereo01"}) {
    if (!real) break;
    Set s;
    s.name = stem;
    s.u = read_pairs(dir + "/" + stem + ".pairs.txt", &s.n);
    if (s.n == 0) {
      std::fprintf(stderr, "kestrel_threads_gain: cannot read %s.pairs.txt in the data folder\n", stem);
      continue;
    }
    for (Kind k : {Kind::H, Kind::F, Kind::Fiter}) row(s, k, reps, threads);
  }
  // Half of the pairs outliers (runs of some dozens to hundreds of samples),
  // and, for the long runs where the threads are meant to pay, 80 %.
  for (const double outliers : {0.5, 0.8}) {
    for (int n : sizes) {
      if (quick && n > 10000) break;
      if (outliers > 0.5 && n != 1000 && n != 10000) continue;
      for (Kind k : {Kind::H, Kind::F, Kind::Fiter}) {
        const test::SynthPairs p =
            k == Kind::H ? test::make_h_scene(n, 0.5, outliers, 3) : test::make_f_scene(n, 0.5, outliers, 3);
        Set s;
        s.name = std::string("synthetic ") + (k == Kind::H ? "plane " : "scene ") +
                 std::to_string(static_cast<int>(outliers * 100 + 0.5)) + "%";
        s.n = p.n;
        s.u = p.u;
        row(s, k, reps, threads);
      }
    }
  }
  return 0;
}
