// fast_vs_opencv: the fast mode beside OpenCV's robust estimators on the
// bundled real pairs, for time and accuracy.
//
//   fast_vs_opencv [--quick] [--no-refine] [--cost] [DATA_DIR]
//
// For graf1_3 (homography) and stereo01 (fundamental matrix), at pixel
// thresholds 1.5 and 3 (kestrel: the squares, 2.25 and 9 px^2), confidence
// 0.99, once at one thread (kestrel's threads = 1, cv::setNumThreads(1))
// and once at the default (every core for both):
//   - time of one call: `full` the mean over the ten seeds of a call on all
//     pairs; `80%` the mean over ten random 80% subsets (three calls each);
//   - accuracy: the errors of the true inliers (the data's gt_inliers at the
//     threshold: geometric for H, Sampson for F) under the estimated model,
//     H the transfer error |x1 - H x2| in px, F the Sampson distance in px,
//     pooled over ten seeds; median and 90th percentile. Each seed also
//     shuffles the order of the pairs (the same order for every method), so
//     that methods without a seed of their own vary too.
// --cost prints the time of one hypothesis against one pair's error, the
// ratio the fast mode's sequential test is designed with.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/dense.h"
#include "numeric/null98.h"
#include "numeric/utools.h"
#include "robust/estimate.h"
#include "robust/threads.h"

#include "data_files.h"
#include "true_errors.h"

using namespace kestrel;

namespace {

// --no-refine: the fast mode without its final refinement.
bool g_no_refine = false;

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
  s->u = kestrel::bench::read_pairs(dir + "/" + name + ".pairs.txt", &s->N);
  if (s->N == 0) return false;
  std::ifstream js(dir + "/" + name + ".json");
  const std::string text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
  const std::string kind = hom ? "geom_" : "sampson_";
  s->gt15 = kestrel::bench::gt_inlier_mask(text, kind + "1.5px");
  s->gt3 = kestrel::bench::gt_inlier_mask(text, kind + "3px");
  return static_cast<int>(s->gt15.size()) == s->N && static_cast<int>(s->gt3.size()) == s->N;
}

// A method: fills the row-major 3x3 model (H: x1 ~ H x2; F: x2^T F x1 = 0)
// for the pairs u (TC_PAIRS) at pixel threshold px; false when it found none.
using Method = std::function<bool(const std::vector<double>& u, double px, int seed, double* M)>;

struct Row {
  std::string name;
  Method run;
};

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Method kestrel_method(bool hom, FMethod fm, Mode mode, int threads) {
  return [=](const std::vector<double>& u, double px, int seed, double* M) {
    EstimateOptions o;
    o.threshold = px * px;
    o.confidence = 0.99;
    o.seeded = true;
    o.seed = static_cast<unsigned>(seed);
    o.threads = threads;
    o.mode = mode;
    o.refine = g_no_refine ? RefineChoice::off : RefineChoice::by_mode;
    const int N = static_cast<int>(u.size() / 6);
    const EstimateResult r = hom ? estimate_homography(u.data(), N, o) : estimate_fundamental(u.data(), N, o, fm);
    return kestrel::bench::row_major_model(hom, r.model, M);
  };
}

Method opencv_method(bool hom, int method) {
  return [=](const std::vector<double>& u, double px, int seed, double* M) {
    const int N = static_cast<int>(u.size() / 6);
    std::vector<cv::Point2d> p1(N), p2(N);
    for (int i = 0; i < N; ++i) {
      p1[i] = cv::Point2d(u[6 * i] / u[6 * i + 2], u[6 * i + 1] / u[6 * i + 2]);
      p2[i] = cv::Point2d(u[6 * i + 3] / u[6 * i + 5], u[6 * i + 4] / u[6 * i + 5]);
    }
    cv::theRNG().state = static_cast<std::uint64_t>(seed) * 7919 + 1;
    cv::Mat m;
    if (hom)
      m = cv::findHomography(p2, p1, method, px, cv::noArray(), 2000, 0.99);
    else
      m = cv::findFundamentalMat(p1, p2, method, px, 0.99, 2000);
    if (m.rows < 3 || m.cols != 3) return false;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[3 * i + j] = m.at<double>(i, j);
    return true;
  };
}

// A permutation or subset of the pairs from a seed (xorshift, fixed).
std::vector<double> reorder(const std::vector<double>& u, std::uint64_t seed, double keep) {
  const int N = static_cast<int>(u.size() / 6);
  std::vector<int> idx(N);
  for (int i = 0; i < N; ++i) idx[i] = i;
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 12345;
  for (int i = N - 1; i > 0; --i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::swap(idx[i], idx[x % (i + 1)]);
  }
  const int n = static_cast<int>(keep * N);
  std::vector<double> v(6 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) std::memcpy(&v[6 * i], &u[6 * idx[i]], 6 * sizeof(double));
  return v;
}

void run_set(const Set& s, bool quick) {
  const int seeds = quick ? 3 : 10, subsets = quick ? 3 : 10, repeats = quick ? 1 : 3;
  for (int all_cores = 0; all_cores < 2; ++all_cores) {
    const int kt = all_cores ? 0 : 1;
    cv::setNumThreads(all_cores ? -1 : 1);
    std::vector<Row> rows;
    if (s.hom) {
      rows.push_back({"kestrel fast H", kestrel_method(true, FMethod::inner_ransac, Mode::fast, kt)});
      rows.push_back({"kestrel exact H", kestrel_method(true, FMethod::inner_ransac, Mode::exact, kt)});
    } else {
      rows.push_back({"kestrel fast F", kestrel_method(false, FMethod::inner_ransac, Mode::fast, kt)});
      rows.push_back({"kestrel fast Fiter", kestrel_method(false, FMethod::iterated_ls, Mode::fast, kt)});
      rows.push_back({"kestrel exact F", kestrel_method(false, FMethod::inner_ransac, Mode::exact, kt)});
      rows.push_back({"kestrel exact Fiter", kestrel_method(false, FMethod::iterated_ls, Mode::exact, kt)});
    }
    rows.push_back({"OpenCV RANSAC", opencv_method(s.hom, s.hom ? static_cast<int>(cv::RANSAC) : static_cast<int>(cv::FM_RANSAC))});
    if (s.hom) rows.push_back({"OpenCV RHO", opencv_method(true, cv::RHO)});
    const std::pair<const char*, int> usac[] = {
        {"OpenCV USAC_DEFAULT", cv::USAC_DEFAULT}, {"OpenCV USAC_FAST", cv::USAC_FAST},
        {"OpenCV USAC_ACCURATE", cv::USAC_ACCURATE}, {"OpenCV USAC_MAGSAC", cv::USAC_MAGSAC},
        {"OpenCV USAC_PROSAC", cv::USAC_PROSAC}, {"OpenCV USAC_PARALLEL", cv::USAC_PARALLEL}};
    for (const auto& m : usac) rows.push_back({m.first, opencv_method(s.hom, m.second)});

    for (double px : {1.5, 3.0}) {
      std::printf("\n%s, threshold %.1f px, %s\n", s.name.c_str(), px, all_cores ? "all cores" : "one thread");
      std::printf("%-22s %10s %10s %9s %9s %6s\n", "method", "full us", "80% us", "median", "p90", "fails");
      const std::vector<double>& gt = px < 2 ? s.gt15 : s.gt3;
      for (const Row& r : rows) {
        std::vector<double> errs;
        double t_full = 0, t_sub = 0;
        int fails = 0;
        double M[9];
        for (int k = 0; k < seeds; ++k) {
          const std::vector<double> v = reorder(s.u, static_cast<std::uint64_t>(k + 1), 1.0);
          const double t0 = now_us();
          const bool ok = r.run(v, px, k + 1, M);
          t_full += now_us() - t0;
          if (!ok) {
            ++fails;
            continue;
          }
          kestrel::bench::true_inlier_errors(s.u, s.N, s.hom, gt, M, &errs);
        }
        for (int k = 0; k < subsets; ++k) {
          const std::vector<double> v = reorder(s.u, static_cast<std::uint64_t>(1000 + k), 0.8);
          for (int rep = 0; rep < repeats; ++rep) {
            const double t0 = now_us();
            r.run(v, px, 100 + k * repeats + rep, M);
            t_sub += now_us() - t0;
          }
        }
        std::printf("%-22s %10.0f %10.0f %9.4f %9.4f %6d\n", r.name.c_str(), t_full / seeds,
                    t_sub / (subsets * repeats), kestrel::bench::nearest_rank_quantile(errs, 0.5),
                    kestrel::bench::nearest_rank_quantile(errs, 0.9), fails);
        std::fflush(stdout);
      }
    }
  }
}

// Time of one hypothesis in units of one pair's error, as the fast mode's
// test assumes it (kTimeModelH, kTimeModelF in robust/fast_ransac.cpp).
void cost(const Set& h, const Set& f) {
  const int reps = 20000;
  {
    const int N = h.N;
    std::vector<double> A(18 * static_cast<std::size_t>(N)), err(N);
    std::vector<std::int32_t> idx(N);
    for (int i = 0; i < N; ++i) idx[i] = i;
    lin_hg(h.u.data(), A.data(), idx.data(), N);
    double sink = 0;
    double t0 = now_us();
    for (int r = 0; r < reps; ++r) {
      double S[72], hv[9];
      const std::int32_t s[4] = {r % N, (r * 7 + 1) % N, (r * 13 + 2) % N, (r * 31 + 3) % N};
      for (int d = 0; d < 4; ++d)
        for (int j = 0; j < 9; ++j)
          for (int e = 0; e < 2; ++e) S[j * 8 + d * 2 + e] = A[j * 2 * N + s[d] * 2 + e];
      sink += all_Hori_valid(h.u.data(), s);
      if (!null98(S, hv)) {
        double dd[8], U[81], V[64];
        svduv(dd, S, U, 9, V, 8);
        hv[0] = U[8];
      }
      sink += hv[0];
    }
    const double t_model = (now_us() - t0) / reps;
    const double hm[9] = {1, 0.01, 0.0001, -0.02, 1, 0.0002, 3, 4, 1};
    t0 = now_us();
    for (int r = 0; r < reps / 20; ++r) {
      HDs(A.data(), h.u.data(), hm, err.data(), N);
      sink += err[r % N];
    }
    const double t_pair = (now_us() - t0) / (reps / 20) / N;
    std::printf("H: hypothesis %.3f us, one pair %.4f us, ratio %.0f (%g)\n", t_model, t_pair, t_model / t_pair,
                sink);
  }
  {
    const int N = f.N;
    std::vector<double> A(9 * static_cast<std::size_t>(N)), err(N);
    std::vector<std::int32_t> idx(N);
    for (int i = 0; i < N; ++i) idx[i] = i;
    lin_fm(f.u.data(), A.data(), idx.data(), N);
    double sink = 0;
    double t0 = now_us();
    for (int r = 0; r < reps; ++r) {
      double S[81] = {}, basis[81], cubic[4], roots[3];
      std::int32_t s[7], wl[18];
      for (int d = 0; d < 7; ++d) s[d] = (r * (2 * d + 3) + d) % N;
      for (int d = 0; d < 7; ++d)
        for (int j = 0; j < 9; ++j) S[d * 9 + j] = A[s[d] + j * N];
      if (nullspace(S, basis, 9, wl) != 2) continue;
      slcm(basis, basis + 9, cubic);
      const int nr = rroots3(cubic, roots);
      for (int j = 0; j < nr; ++j) {
        double F[9];
        for (int i = 0; i < 9; ++i) F[i] = roots[j] * basis[i] + (1 - roots[j]) * basis[9 + i];
        sink += all_ori_valid(F, f.u.data(), s, 7);
      }
    }
    const double t_model = (now_us() - t0) / reps;
    const double fm[9] = {0, -1e-6, 1e-3, 1e-6, 0, 0.1, -1e-3, -0.1, 1};
    t0 = now_us();
    for (int r = 0; r < reps / 20; ++r) {
      FDs(f.u.data(), fm, err.data(), N);
      sink += err[r % N];
    }
    const double t_pair = (now_us() - t0) / (reps / 20) / N;
    std::printf("F: hypotheses of a sample %.3f us, one pair %.4f us, ratio %.0f (%g)\n", t_model, t_pair,
                t_model / t_pair, sink);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, want_cost = false;
  std::string dir = KESTREL_DATA_DIR;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--quick") == 0)
      quick = true;
    else if (std::strcmp(argv[k], "--no-refine") == 0)
      g_no_refine = true;
    else if (std::strcmp(argv[k], "--cost") == 0)
      want_cost = true;
    else
      dir = argv[k];
  }
  Set h, f;
  if (!read_set(dir, "graf1_3", true, &h) || !read_set(dir, "stereo01", false, &f)) {
    std::fprintf(stderr, "fast_vs_opencv: cannot read graf1_3 / stereo01 in %s\n", dir.c_str());
    return 2;
  }
  if (want_cost) {
    cost(h, f);
    return 0;
  }
  std::printf("kestrel threads by default: %d\n", run_threads());
  run_set(h, quick);
  run_set(f, quick);
  return 0;
}
