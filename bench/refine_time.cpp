// refine_time: the time of the final refinement beside the time of the run
// it follows.
//
//   refine_time [--reps R] [--big N] [--only SET:PX]
//
// For the bundled pairs (data/graf1_3 with kestrelH, data/stereo01 with
// kestrelF, typed core, LO on, one thread) at the pixel thresholds d in
// {1, 1.5, 2, 3, 5} (THRESHOLD = d^2 / 2) and seeds 1..5: the run's time
// with the refinement off, and the time of refine_model on its output, each
// the median of R repetitions (default 20). With --big N, one synthetic
// scene of N pairs for H and one for F (sigma 0.5 px, 30% far outliers):
// the time of one refinement of the truth over the pairs under THRESHOLD
// 2 px^2. --only graf1_3:3 runs one row (for a profiler). The last column
// is the refinement's trial steps, the mean over the seeds. Wall-clock
// times on a possibly shared machine: indicative.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "robust/estimate.h"
#include "support/synth.h"

#include "data_files.h"

namespace {

using kestrel::bench::read_pairs;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double median_ms(int reps, F f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const double a = now_ms();
    f();
    t.push_back(now_ms() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 20, big = 0;
  std::string only_set;  // --only SET:PX, one row of the table (for a profiler)
  double only_px = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--big" && i + 1 < argc) big = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc && std::strchr(argv[i + 1], ':')) {
      const std::string v = argv[++i];
      only_set = v.substr(0, v.find(':'));
      only_px = std::atof(v.c_str() + v.find(':') + 1);
    }
    else {
      std::fprintf(stderr, "usage: refine_time [--reps R] [--big N] [--only SET:PX]\n");
      return 2;
    }
  }
  const std::string dir = KESTREL_DATA_DIR;
  std::printf("| set | px | run ms | refine ms | refine / run | trial steps |\n|---|---|---|---|---|---|\n");
  double sum_run = 0, sum_ref = 0;
  int rows = 0;
  // The bundled pairs, or with --only any set of data/ (H or F by the
  // "kind" of its JSON sidecar).
  std::vector<std::pair<std::string, bool>> sets = {{"graf1_3", true}, {"stereo01", false}};
  if (!only_set.empty() && only_set != "graf1_3" && only_set != "stereo01") {
    const char kind = kestrel::bench::sidecar_kind(dir, only_set);
    if (!kind) {
      std::fprintf(stderr, "refine_time: no set %s with a kind H or F in %s\n", only_set.c_str(), dir.c_str());
      return 1;
    }
    sets = {{only_set, kind == 'H'}};
  }
  for (const auto& [stem, h] : sets) {
    int n = 0;
    const std::vector<double> u = read_pairs(dir + "/" + stem + ".pairs.txt", &n);
    if (n == 0) {
      std::fprintf(stderr, "refine_time: cannot read %s\n", stem.c_str());
      return 1;
    }
    for (double d : {1.0, 1.5, 2.0, 3.0, 5.0}) {
      if (!only_set.empty() && (only_set != stem || only_px != d)) continue;
      double run = 0, ref = 0;
      int steps = 0, steps_total = 0;
      for (unsigned seed = 1; seed <= 5; ++seed) {
        kestrel::EstimateOptions o;
        o.threshold = d * d / 2;
        o.confidence = 0.99;
        o.seeded = true;
        o.seed = seed;
        o.threads = 1;
        kestrel::EstimateResult r;
        auto once = [&] {
          r = h ? kestrel::estimate_homography(u.data(), n, o)
                : kestrel::estimate_fundamental(u.data(), n, o, kestrel::FMethod::inner_ransac);
        };
        run += median_ms(reps, once);
        const kestrel::ModelKind kind = h ? kestrel::ModelKind::homography : kestrel::ModelKind::fundamental;
        ref += median_ms(reps, [&] {
          double m[9];
          std::memcpy(m, r.model, sizeof m);
          std::vector<std::uint8_t> mask = r.inliers;
          kestrel::RefineInfo info;
          kestrel::refine_model(kind, u.data(), n, o.threshold, m, mask.data(), &info);
          steps = info.steps;
        });
        steps_total += steps;
      }
      run /= 5, ref /= 5;
      sum_run += run, sum_ref += ref;
      ++rows;
      std::printf("| %s | %g | %.3f | %.3f | %.2f | %.1f |\n", stem.c_str(), d, run, ref, ref / run, steps_total / 5.0);
    }
  }
  std::printf("| all | | %.3f | %.3f | %.2f | |\n", sum_run / std::max(rows, 1), sum_ref / std::max(rows, 1),
              sum_ref / sum_run);
  if (big > 0) {
    for (int which = 0; which < 2; ++which) {
      const bool h = which == 0;
      const kestrel::test::SynthPairs s =
          h ? kestrel::test::make_h_scene(big, 0.5, 0.3, 7) : kestrel::test::make_f_scene(big, 0.5, 0.3, 7);
      std::vector<std::uint8_t> mask(static_cast<std::size_t>(big));
      const kestrel::ModelKind kind = h ? kestrel::ModelKind::homography : kestrel::ModelKind::fundamental;
      double m[9];
      std::memcpy(m, s.model, sizeof m);
      std::vector<std::uint8_t> inl = s.inlier;
      const double a = now_ms();
      kestrel::RefineInfo info;
      kestrel::refine_model(kind, s.u.data(), big, 2.0, m, inl.data(), &info);
      std::printf("big %s N=%d: %.1f ms, status %d, steps %d\n", h ? "H" : "F", big, now_ms() - a,
                  static_cast<int>(info.status), info.steps);
    }
  }
  return 0;
}
