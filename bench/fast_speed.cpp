// fast_speed: the fast mode's raw estimator (no final refinement), one
// thread, beside OpenCV's USAC_FAST and USAC_DEFAULT on the bundled pairs.
//
//   fast_speed [--seeds S] [--calls C] [--conf c[,c...]] [--kestrel-only] [DATA_DIR]
//
// graf1_3 (homography) and stereo01 (fundamental matrix, kestrel's inner
// RANSAC and iterated variants) at pixel distances 1.5 and 3: kestrel's
// THRESHOLD is d^2 / 2 (the squared Sampson distance of a one-sided pixel
// distance d), OpenCV's ransacReprojThreshold is d, at most 2000 iterations,
// cv::setNumThreads(1). Default: seeds 1..10, three calls per seed, the
// confidences 0.95 and 0.99.
//   - time: the median of the S*C calls of a method (the methods take
//     turns call by call, so that a busy spell of the machine falls on all);
//   - accuracy: the errors of the true inliers (the sidecar's gt_inliers at
//     the distance: geometric for H, Sampson for F) under each seed's model,
//     H the transfer error |x1 - H x2|, F the Sampson distance, in px,
//     pooled over the seeds: median and 90th percentile.
// --kestrel-only skips OpenCV (for profiling the fast mode alone).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "robust/estimate.h"

#include "data_files.h"
#include "true_errors.h"

using namespace kestrel;

namespace {

struct Set {
  std::string name;
  bool hom = true;
  int N = 0;
  std::vector<double> u;  // TC_PAIRS, column-major 6 x N
  std::vector<double> gt15, gt3;
};

bool read_set(const std::string& dir, const std::string& name, bool hom, Set* s) {
  s->name = name;
  s->hom = hom;
  s->u = bench::read_pairs(dir + "/" + name + ".pairs.txt", &s->N);
  if (s->N == 0) return false;
  std::ifstream js(dir + "/" + name + ".json");
  const std::string text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
  const std::string kind = hom ? "geom_" : "sampson_";
  s->gt15 = bench::gt_inlier_mask(text, kind + "1.5px");
  s->gt3 = bench::gt_inlier_mask(text, kind + "3px");
  return static_cast<int>(s->gt15.size()) == s->N && static_cast<int>(s->gt3.size()) == s->N;
}

// A method: fills the row-major 3x3 model (H: x1 ~ H x2; F: x2^T F x1 = 0);
// false when it found none.
using Method = std::function<bool(const Set& s, double px, double conf, int seed, double* M)>;

struct Row {
  std::string name;
  Method run;
  std::vector<double> times, errs;
  int fails = 0;
};

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Method kestrel_fast(FMethod fm) {
  return [=](const Set& s, double px, double conf, int seed, double* M) {
    EstimateOptions o;
    o.threshold = px * px / 2;
    o.confidence = conf;
    o.seeded = true;
    o.seed = static_cast<unsigned>(seed);
    o.threads = 1;
    o.mode = Mode::fast;
    o.refine = RefineChoice::off;
    const EstimateResult r =
        s.hom ? estimate_homography(s.u.data(), s.N, o) : estimate_fundamental(s.u.data(), s.N, o, fm);
    return bench::row_major_model(s.hom, r.model, M);
  };
}

Method opencv(int method) {
  return [=](const Set& s, double px, double conf, int seed, double* M) {
    std::vector<cv::Point2d> p1(s.N), p2(s.N);
    for (int i = 0; i < s.N; ++i) {
      const double* c = &s.u[6 * static_cast<std::size_t>(i)];
      p1[i] = cv::Point2d(c[0] / c[2], c[1] / c[2]);
      p2[i] = cv::Point2d(c[3] / c[5], c[4] / c[5]);
    }
    cv::theRNG().state = static_cast<std::uint64_t>(seed) * 7919 + 1;
    cv::Mat m = s.hom ? cv::findHomography(p2, p1, method, px, cv::noArray(), 2000, conf)
                      : cv::findFundamentalMat(p1, p2, method, px, conf, 2000);
    if (m.rows < 3 || m.cols != 3) return false;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[3 * i + j] = m.at<double>(i, j);
    return true;
  };
}

void run_set(const Set& s, double px, double conf, int seeds, int calls, bool kestrel_only) {
  std::vector<Row> rows;
  if (s.hom) {
    rows.push_back({"kestrel fast H (raw)", kestrel_fast(FMethod::inner_ransac), {}, {}, 0});
  } else {
    rows.push_back({"kestrel fast F (raw)", kestrel_fast(FMethod::inner_ransac), {}, {}, 0});
    rows.push_back({"kestrel fast Fiter (raw)", kestrel_fast(FMethod::iterated_ls), {}, {}, 0});
  }
  if (!kestrel_only) {
    rows.push_back({"OpenCV USAC_FAST", opencv(cv::USAC_FAST), {}, {}, 0});
    rows.push_back({"OpenCV USAC_DEFAULT", opencv(cv::USAC_DEFAULT), {}, {}, 0});
  }
  const std::vector<double>& gt = px < 2 ? s.gt15 : s.gt3;
  for (int c = 0; c < calls; ++c) {
    for (int k = 1; k <= seeds; ++k) {
      for (Row& r : rows) {
        double M[9];
        const double t0 = now_us();
        const bool ok = r.run(s, px, conf, k, M);
        r.times.push_back(now_us() - t0);
        if (c > 0) continue;  // the same model again
        if (!ok) {
          ++r.fails;
          continue;
        }
        bench::true_inlier_errors(s.u, s.N, s.hom, gt, M, &r.errs);
      }
    }
  }
  std::printf("\n%s, %.1f px (THRESHOLD %.4g), confidence %.2f, one thread\n", s.name.c_str(), px, px * px / 2,
              conf);
  std::printf("%-26s %9s %9s %9s %6s\n", "method", "us", "median", "p90", "fails");
  for (const Row& r : rows)
    std::printf("%-26s %9.0f %9.4f %9.4f %6d\n", r.name.c_str(), bench::nearest_rank_quantile(r.times, 0.5),
                bench::nearest_rank_quantile(r.errs, 0.5), bench::nearest_rank_quantile(r.errs, 0.9), r.fails);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 10, calls = 3;
  bool kestrel_only = false;
  std::vector<double> confs = {0.95, 0.99};
  std::string dir = KESTREL_DATA_DIR;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--seeds") == 0 && k + 1 < argc) {
      seeds = std::atoi(argv[++k]);
    } else if (std::strcmp(argv[k], "--calls") == 0 && k + 1 < argc) {
      calls = std::atoi(argv[++k]);
    } else if (std::strcmp(argv[k], "--conf") == 0 && k + 1 < argc) {
      confs.clear();
      std::istringstream ls(argv[++k]);
      for (std::string tok; std::getline(ls, tok, ',');) confs.push_back(std::atof(tok.c_str()));
    } else if (std::strcmp(argv[k], "--kestrel-only") == 0) {
      kestrel_only = true;
    } else {
      dir = argv[k];
    }
  }
  if (seeds < 1 || calls < 1) {
    std::fprintf(stderr, "fast_speed: --seeds and --calls must be >= 1\n");
    return 2;
  }
  Set h, f;
  if (!read_set(dir, "graf1_3", true, &h) || !read_set(dir, "stereo01", false, &f)) {
    std::fprintf(stderr, "fast_speed: cannot read graf1_3 / stereo01 in %s\n", dir.c_str());
    return 2;
  }
  cv::setNumThreads(1);
  for (const Set* s : {&h, &f})
    for (double conf : confs)
      for (double px : {1.5, 3.0}) run_set(*s, px, conf, seeds, calls, kestrel_only);
  return 0;
}
