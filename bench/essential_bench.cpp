// essential_bench: the essential matrix's geometry (geometry/Etools.h) beside
// OpenCV's findEssentialMat + recoverPose, on synthetic calibrated scenes
// (tests/support/synth_e.h: K = [600 0 320; 0 600 240; 0 0 1] for both
// cameras). One thread (cv::setNumThreads(1)).
//
//   essential_bench [--samples N] [--seeds S]   (0 skips a part)
//
// 1. The minimal solver: N noise-free five-point samples (general and
//    planar scenes, baselines 0.1, 0.5 and 2 at a depth of 5), each solved
//    by u2e5 and by cv::findEssentialMat on exactly those five points (which
//    returns every solution of its five-point kernel, stacked): the median
//    time per sample, the share with a solution within 1e-8 of the true E
//    (unit norm, up to sign), the median and worst of the best solution's
//    distance. Default N = 10000.
// 2. The pose from the true inliers (kestrel has no driver for E yet): 500
//    pairs, sigma 0.5 and 1 px, general and planar scenes, S seeds (default
//    10). kestrel: the best of 100 random five-point samples of the true
//    inliers (the sum of the EDs errors, each capped at 25 px^2), poseE,
//    refineE; OpenCV: findEssentialMat (RANSAC, LMEDS, USAC_DEFAULT,
//    USAC_ACCURATE, USAC_MAGSAC; threshold 1 px, confidence 0.999) + recoverPose
//    on the same true inliers. Rotation error and translation-direction
//    error (degrees): median and 90th percentile over the seeds; median time
//    of a call. Then OpenCV's methods on all 500 pairs with 10, 50 and 90%
//    outliers, the figures a driver of kestrel's will be held to.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "geometry/Etools.h"
#include "support/synth_e.h"

using namespace kestrel;
using test::ESceneSetup;
using test::ESynth;

namespace {

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void pixels(const ESynth& s, const std::vector<int>& idx, std::vector<cv::Point2d>* p1,
            std::vector<cv::Point2d>* p2) {
  p1->clear();
  p2->clear();
  for (int i : idx) {
    const double* c = &s.u[6 * static_cast<std::size_t>(i)];
    p1->emplace_back(c[0], c[1]);
    p2->emplace_back(c[3], c[4]);
  }
}

void minimal_solvers(int samples) {
  const bool planar[2] = {false, true};
  const double baselines[3] = {0.1, 0.5, 2.0};
  std::vector<double> tk, to, ek, eo;
  int okk = 0, oko = 0;
  const std::int32_t five[5] = {0, 1, 2, 3, 4};
  for (int i = 0; i < samples; ++i) {
    ESceneSetup scene;
    scene.planar = planar[i % 2];
    scene.baseline = baselines[(i / 2) % 3];
    const ESynth s = make_e_scene(5, scene, 1000u + static_cast<std::uint32_t>(i));
    double K1i[6], K2i[6];
    Kinv(s.K1, K1i);
    Kinv(s.K2, K2i);
    std::vector<double> xn(s.u.size());
    // kestrel: from the pixels, the normalisation included in the time.
    double Es[90];
    double t0 = now_us();
    Knorm(s.u.data(), 5, K1i, K2i, xn.data());
    const int m = u2e5(xn.data(), five, Es);
    tk.push_back(now_us() - t0);
    double best = INFINITY;
    for (int j = 0; j < m; ++j) best = std::min(best, test::e_distance(Es + 9 * j, s.E));
    ek.push_back(best);
    okk += best <= 1e-8;
    // OpenCV on the same five pixels.
    std::vector<cv::Point2d> p1, p2;
    pixels(s, {0, 1, 2, 3, 4}, &p1, &p2);
    const cv::Mat K(3, 3, CV_64F, const_cast<double*>(s.K1));
    t0 = now_us();
    const cv::Mat E = cv::findEssentialMat(p1, p2, K, cv::RANSAC, 0.999, 1.0);
    to.push_back(now_us() - t0);
    best = INFINITY;
    for (int j = 0; j + 3 <= E.rows; j += 3) {
      double e[9], nn = 0;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          e[3 * r + c] = E.at<double>(j + r, c);
          nn += e[3 * r + c] * e[3 * r + c];
        }
      for (double& v : e) v /= std::sqrt(nn);
      best = std::min(best, test::e_distance(e, s.E));
    }
    eo.push_back(best);
    oko += best <= 1e-8;
  }
  std::printf("minimal solver, %d noise-free samples (general and planar; baselines 0.1, 0.5, 2):\n", samples);
  std::printf("  %-28s %10s %14s %12s %12s\n", "", "time (us)", "within 1e-8", "median dist", "worst dist");
  std::printf("  %-28s %10.2f %13.2f%% %12.3g %12.3g\n", "kestrel Knorm + u2e5", pct(tk, 0.5),
              100.0 * okk / samples, pct(ek, 0.5), pct(ek, 1.0));
  std::printf("  %-28s %10.2f %13.2f%% %12.3g %12.3g\n", "cv::findEssentialMat (5 pts)", pct(to, 0.5),
              100.0 * oko / samples, pct(eo, 0.5), pct(eo, 1.0));
}

struct Row {
  std::string name;
  std::vector<double> rot, dir, time;
  int fails = 0;
};

// kestrel at the geometry level: the best of `samples` minimal samples of the
// listed pairs, poseE, refineE.
bool kestrel_pose(const ESynth& s, const std::vector<int>& idx, std::uint32_t seed, double* R, double* t) {
  double K1i[6], K2i[6];
  Kinv(s.K1, K1i);
  Kinv(s.K2, K2i);
  const int n = static_cast<int>(idx.size());
  std::vector<double> u(6 * idx.size()), xn(6 * idx.size()), err(idx.size());
  for (int k = 0; k < n; ++k) std::copy(&s.u[6 * idx[k]], &s.u[6 * idx[k]] + 6, &u[6 * k]);
  Knorm(u.data(), n, K1i, K2i, xn.data());
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> pick(0, n - 1);
  double best = INFINITY, E[9];
  for (int it = 0; it < 100; ++it) {
    std::int32_t sm[5];
    for (int k = 0; k < 5; ++k) {
      bool again;
      do {
        sm[k] = pick(g);
        again = false;
        for (int q = 0; q < k; ++q) again = again || sm[q] == sm[k];
      } while (again);
    }
    double Es[90];
    const int m = u2e5(xn.data(), sm, Es);
    for (int j = 0; j < m; ++j) {
      EDs(u.data(), Es + 9 * j, K1i, K2i, err.data(), n);
      double c = 0;
      for (double e : err) c += std::min(e, 25.0);
      if (c < best) {
        best = c;
        std::copy(Es + 9 * j, Es + 9 * j + 9, E);
      }
    }
  }
  if (!(best < INFINITY)) return false;
  if (poseE(E, xn.data(), n, nullptr, INFINITY, R, t, nullptr) == 0) return false;
  double E2[9];
  refineE(xn.data(), n, nullptr, K1i, R, t, E2, 50, nullptr);
  return true;
}

bool opencv_pose(const ESynth& s, const std::vector<int>& idx, int method, double* R, double* t) {
  std::vector<cv::Point2d> p1, p2;
  pixels(s, idx, &p1, &p2);
  const cv::Mat K(3, 3, CV_64F, const_cast<double*>(s.K1));
  cv::Mat mask;
  const cv::Mat E = cv::findEssentialMat(p1, p2, K, method, 0.999, 1.0, 1000, mask);
  if (E.rows != 3 || E.cols != 3) return false;
  cv::Mat Rm, tm;
  cv::recoverPose(E, p1, p2, K, Rm, tm, mask);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R[3 * r + c] = Rm.at<double>(r, c);
    t[r] = tm.at<double>(r, 0);
  }
  return true;
}

void print_rows(const std::vector<Row>& rows) {
  std::printf("  %-30s %9s %9s %9s %9s %10s %5s\n", "", "rot med", "rot 90%", "dir med", "dir 90%", "time (ms)",
              "fail");
  for (const Row& r : rows)
    std::printf("  %-30s %9.4f %9.4f %9.3f %9.3f %10.3f %5d\n", r.name.c_str(), pct(r.rot, 0.5), pct(r.rot, 0.9),
                pct(r.dir, 0.5), pct(r.dir, 0.9), pct(r.time, 0.5), r.fails);
}

const struct {
  const char* name;
  int code;
} kOpenCV[] = {{"RANSAC", cv::RANSAC},
               {"LMEDS", cv::LMEDS},
               {"USAC_DEFAULT", cv::USAC_DEFAULT},
               {"USAC_ACCURATE", cv::USAC_ACCURATE},
               {"USAC_MAGSAC", cv::USAC_MAGSAC}};

void record(Row* row, const ESynth& s, bool ok, const double* R, const double* t, double us) {
  row->time.push_back(us / 1000.0);
  if (!ok) {
    ++row->fails;
    row->rot.push_back(180.0);
    row->dir.push_back(180.0);
    return;
  }
  row->rot.push_back(test::rotation_error_deg(R, s.R));
  row->dir.push_back(test::direction_error_deg(t, s.t));
}

void poses(int seeds) {
  for (bool planar : {false, true})
    for (double sigma : {0.5, 1.0}) {
      std::vector<Row> rows;
      rows.push_back({"kestrel (true inl.)", {}, {}, {}, 0});
      for (const auto& m : kOpenCV) rows.push_back({std::string("cv ") + m.name + " (true inl.)", {}, {}, {}, 0});
      std::vector<Row> all;
      for (double of : {0.1, 0.5, 0.9})
        for (const auto& m : kOpenCV) {
          char name[64];
          std::snprintf(name, sizeof name, "cv %s, %d%% out", m.name, static_cast<int>(of * 100 + 0.5));
          all.push_back({name, {}, {}, {}, 0});
        }
      for (int seed = 1; seed <= seeds; ++seed) {
        ESceneSetup scene;
        scene.planar = planar;
        scene.sigma = sigma;
        scene.baseline = 1.0;
        const ESynth s = make_e_scene(500, scene, 7000u + static_cast<std::uint32_t>(seed));
        std::vector<int> idx(500);
        for (int i = 0; i < 500; ++i) idx[i] = i;
        double R[9], t[3];
        double t0 = now_us();
        bool ok = kestrel_pose(s, idx, static_cast<std::uint32_t>(seed), R, t);
        record(&rows[0], s, ok, R, t, now_us() - t0);
        for (std::size_t k = 0; k < sizeof kOpenCV / sizeof kOpenCV[0]; ++k) {
          cv::setRNGSeed(seed);
          t0 = now_us();
          ok = opencv_pose(s, idx, kOpenCV[k].code, R, t);
          record(&rows[1 + k], s, ok, R, t, now_us() - t0);
        }
        int a = 0;
        for (double of : {0.1, 0.5, 0.9}) {
          ESceneSetup so = scene;
          so.outlier_fraction = of;
          const ESynth o = make_e_scene(500, so, 7000u + static_cast<std::uint32_t>(seed));
          for (const auto& m : kOpenCV) {
            cv::setRNGSeed(seed);
            t0 = now_us();
            ok = opencv_pose(o, idx, m.code, R, t);
            record(&all[a++], o, ok, R, t, now_us() - t0);
          }
        }
      }
      std::printf("\npose, %s scene, sigma %.1f px, 500 pairs, %d seeds (errors in degrees):\n",
                  planar ? "planar" : "general", sigma, seeds);
      print_rows(rows);
      print_rows(all);
    }
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 10000, seeds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--samples")) samples = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seeds")) seeds = std::atoi(argv[i + 1]);
  }
  cv::setNumThreads(1);
  if (samples > 0) minimal_solvers(samples);
  if (seeds > 0) poses(seeds);
  return 0;
}
