// refine_accuracy: what the final refinement does to the accuracy of
// kestrel's models, over seeds and thresholds, beside OpenCV's methods.
//
//   refine_accuracy [--seeds N] [--threads T] [--sets STEM,STEM,...] [--summary]
//
// --sets: the data/ sets to measure (default graf1_3,stereo01); each is H
// or F by its JSON sidecar's "kind". --summary: instead of the full table,
// per set and threshold the refined kestrel rows beside OpenCV's best value
// of each column (the lowest among its methods), with the ratios.
//
// Real pairs (data/graf1_3 for H, data/stereo01 for F) with their ground
// truth (the JSON sidecars' gt_model and the gt_inliers mask sampson_1.5px):
// for each pixel threshold d in {1, 1.5, 2, 3, 5}, confidence 0.99 and seeds
// 1..N, kestrelH, kestrelF and kestrelFiter (typed core, LO on) with the
// refinement off and on, at THRESHOLD = d^2 / 2 (the squared Sampson
// distance that a one-sided pixel distance d corresponds to), and OpenCV's
// findHomography / findFundamentalMat methods at ransacReprojThreshold d,
// seeded through cv::setRNGSeed. The error of a model is taken over the
// true inliers: H the transfer error |x1 - H x2| (pixels), F the Sampson
// distance (pixels). Per seed, the median and the 90th percentile of those
// errors; the table gives the median over the seeds of each, and the mean
// time of a call.
//
// Synthetic scenes (tests/support/synth.h, 400 pairs, sigma 0.5 px, 30%
// far outliers, then 15% of the inliers moved by 1.5..4 px as near-outliers):
// the RMS distance of the model to the truth over the true inliers'
// noise-free matches, median over seeds, refinement off and on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "geometry/Ftools.h"
#include "robust/estimate.h"
#include "support/synth.h"

#include "data_files.h"

namespace {

using kestrel::bench::read_pairs;
using kestrel::bench::json_numbers;

using kestrel::test::SynthPairs;

struct Set {
  std::string name;
  bool h = true;
  int n = 0;
  std::vector<double> u;
  std::vector<std::uint8_t> truth;  // true inliers
  double model[9] = {};             // core convention
  std::vector<double> clean;        // synthetic only: the noise-free matches
};

bool load(const std::string& stem, bool h, Set* s) {
  const std::string dir = KESTREL_DATA_DIR;
  s->u = read_pairs(dir + "/" + stem + ".pairs.txt", &s->n);
  std::ifstream js(dir + "/" + stem + ".json");
  std::stringstream ss;
  ss << js.rdbuf();
  const std::string text = ss.str();
  const std::vector<double> m = json_numbers(text, "gt_model");
  const std::vector<double> mask = kestrel::bench::gt_inlier_mask(text, "sampson_1.5px");
  if (s->n == 0 || m.size() != 9 || static_cast<int>(mask.size()) != s->n) return false;
  s->name = stem;
  s->h = h;
  // gt_model row by row; the core's nine doubles are its column-major reading.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) s->model[r + 3 * c] = m[3 * r + c];
  s->truth.assign(mask.begin(), mask.end());
  return true;
}

// Errors of the true inliers under a model (core convention).
std::vector<double> errors(const Set& s, const double* m, const std::vector<double>& pts) {
  std::vector<double> e;
  for (int i = 0; i < s.n; ++i) {
    if (!s.truth[i]) continue;
    const double* c = &pts[6 * static_cast<std::size_t>(i)];
    if (s.h) {
      const double p0 = m[0] * c[3] + m[3] * c[4] + m[6];
      const double p1 = m[1] * c[3] + m[4] * c[4] + m[7];
      const double p2 = m[2] * c[3] + m[5] * c[4] + m[8];
      e.push_back(std::hypot(c[0] - p0 / p2, c[1] - p1 / p2));
    } else {
      double d;
      kestrel::FDs(c, m, &d, 1);
      e.push_back(std::sqrt(d));
    }
  }
  for (double& x : e)
    if (!std::isfinite(x)) x = INFINITY;
  return e;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const std::size_t k = static_cast<std::size_t>(pos);
  if (k + 1 >= v.size()) return v.back();
  return v[k] + (pos - static_cast<double>(k)) * (v[k + 1] - v[k]);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Method {
  std::string name;
  // Runs on the set at pixel threshold d with a seed; writes the model
  // (core convention). Returns false when no model was found.
  std::function<bool(const Set&, double, unsigned, double*)> run;
};

int g_threads = 1;

Method kestrel_method(const std::string& name, bool h, kestrel::FMethod fm, bool refine) {
  return {name + (refine ? " + refine" : ""), [=](const Set& s, double d, unsigned seed, double* m) {
            kestrel::EstimateOptions o;
            o.threshold = d * d / 2;
            o.confidence = 0.99;
            o.seeded = true;
            o.seed = seed;
            o.threads = g_threads;
            o.refine = refine ? kestrel::RefineChoice::on : kestrel::RefineChoice::off;
            const kestrel::EstimateResult r =
                h ? kestrel::estimate_homography(s.u.data(), s.n, o) : kestrel::estimate_fundamental(s.u.data(), s.n, o, fm);
            std::memcpy(m, r.model, sizeof r.model);
            return r.status == kestrel::RunStatus::ok && r.inlier_count() > 0;
          }};
}

void cv_points(const Set& s, cv::Mat& p1, cv::Mat& p2) {
  p1.create(s.n, 1, CV_64FC2);
  p2.create(s.n, 1, CV_64FC2);
  for (int i = 0; i < s.n; ++i) {
    const double* c = &s.u[6 * static_cast<std::size_t>(i)];
    p1.at<cv::Vec2d>(i) = cv::Vec2d(c[0], c[1]);
    p2.at<cv::Vec2d>(i) = cv::Vec2d(c[3], c[4]);
  }
}

bool take(const cv::Mat& M, bool column_major, double* m) {
  if (M.rows != 3 || M.cols != 3) return false;
  cv::Mat a;
  M.convertTo(a, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[column_major ? r + 3 * c : 3 * r + c] = a.at<double>(r, c);
  return true;
}

Method cv_method(const std::string& name, int method) {
  return {name, [=](const Set& s, double d, unsigned seed, double* m) {
            cv::Mat p1, p2, mask;
            cv_points(s, p1, p2);
            cv::setRNGSeed(static_cast<int>(seed));
            if (s.h) return take(cv::findHomography(p2, p1, method, d, mask, 100000, 0.99), true, m);
            return take(cv::findFundamentalMat(p1, p2, method, d, 0.99, 100000, mask), false, m);
          }};
}

struct Row {
  double median = 0, p90 = 0, ms = 0;
  int failed = 0;
};

Row measure(const Method& me, const Set& s, double d, int seeds) {
  std::vector<double> med, p90;
  Row row;
  double ms = 0;
  for (int k = 1; k <= seeds; ++k) {
    double m[9] = {};
    const double t0 = now_ms();
    const bool ok = me.run(s, d, static_cast<unsigned>(k), m);
    ms += now_ms() - t0;
    if (!ok) {
      ++row.failed;
      med.push_back(INFINITY);
      p90.push_back(INFINITY);
      continue;
    }
    const std::vector<double> e = errors(s, m, s.u);
    med.push_back(quantile(e, 0.5));
    p90.push_back(quantile(e, 0.9));
  }
  row.median = quantile(med, 0.5);
  row.p90 = quantile(p90, 0.5);
  row.ms = ms / seeds;
  return row;
}

// A synthetic scene with near-outliers: 15% of the inliers moved in the
// first image by 1.5..4 px (no longer true inliers).
Set synthetic(bool h, unsigned seed) {
  SynthPairs p = h ? kestrel::test::make_h_scene(400, 0.5, 0.3, seed) : kestrel::test::make_f_scene(400, 0.5, 0.3, seed);
  std::mt19937 g(seed * 7919u + 1);
  kestrel::test::move_near_outliers(p, g, 1.5, 4.0);
  Set s;
  s.name = h ? "synthetic H" : "synthetic F";
  s.h = h;
  s.n = p.n;
  s.u = p.u;
  s.clean = p.clean;
  s.truth = p.inlier;
  std::memcpy(s.model, p.model, sizeof s.model);
  return s;
}

// RMS over the true inliers of the noise-free matches' error.
double to_truth(const Set& s, const double* m) {
  const std::vector<double> e = errors(s, m, s.clean);
  double sum = 0;
  for (double x : e) sum += x * x;
  return std::sqrt(sum / static_cast<double>(e.size()));
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 10;
  bool summary = false;
  std::vector<std::string> stems = {"graf1_3", "stereo01"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seeds" && i + 1 < argc) seeds = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) g_threads = std::atoi(argv[++i]);
    else if (a == "--summary") summary = true;
    else if (a == "--sets" && i + 1 < argc) {
      stems.clear();
      std::stringstream list(argv[++i]);
      std::string stem;
      while (std::getline(list, stem, ',')) if (!stem.empty()) stems.push_back(stem);
    } else {
      std::fprintf(stderr, "usage: refine_accuracy [--seeds N] [--threads T] [--sets STEM,...] [--summary]\n");
      return 2;
    }
  }
  cv::setNumThreads(1);
  const double thresholds[] = {1, 1.5, 2, 3, 5};
  std::vector<Set> sets;
  for (const std::string& stem : stems) {
    const char kind = kestrel::bench::sidecar_kind(KESTREL_DATA_DIR, stem);
    Set s;
    if (!kind || !load(stem, kind == 'H', &s)) {
      std::fprintf(stderr, "refine_accuracy: cannot read data set %s\n", stem.c_str());
      return 1;
    }
    sets.push_back(std::move(s));
  }
  using kestrel::FMethod;
  const std::vector<Method> hm = {kestrel_method("kestrelH", true, FMethod::inner_ransac, false),
                                  kestrel_method("kestrelH", true, FMethod::inner_ransac, true),
                                  cv_method("cv RANSAC", cv::RANSAC),
                                  cv_method("cv RHO", cv::RHO),
                                  cv_method("cv USAC_DEFAULT", cv::USAC_DEFAULT),
                                  cv_method("cv USAC_ACCURATE", cv::USAC_ACCURATE),
                                  cv_method("cv USAC_MAGSAC", cv::USAC_MAGSAC)};
  const std::vector<Method> fm = {kestrel_method("kestrelF", false, FMethod::inner_ransac, false),
                                  kestrel_method("kestrelF", false, FMethod::inner_ransac, true),
                                  kestrel_method("kestrelFiter", false, FMethod::iterated_ls, false),
                                  kestrel_method("kestrelFiter", false, FMethod::iterated_ls, true),
                                  cv_method("cv FM_RANSAC", cv::FM_RANSAC),
                                  cv_method("cv USAC_DEFAULT", cv::USAC_DEFAULT),
                                  cv_method("cv USAC_ACCURATE", cv::USAC_ACCURATE),
                                  cv_method("cv USAC_MAGSAC", cv::USAC_MAGSAC)};
  std::printf("Real pairs: median over %d seeds of the per-seed median / 90th percentile of the true inliers'\n", seeds);
  std::printf("error (H: transfer px, F: Sampson px); mean ms per call. Confidence 0.99, %d kestrel thread(s).\n\n",
              g_threads);
  if (summary)
    std::printf("| set | px | method | median | p90 | cv best median | cv best p90 | median ratio | p90 ratio |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
  for (const Set& set : sets) {
    const Set* s = &set;
    const std::vector<Method>& ms = s->h ? hm : fm;
    if (!summary)
      std::printf("| %s | px | median | p90 | ms | no model |\n|---|---|---|---|---|---|\n", s->name.c_str());
    for (double d : thresholds) {
      std::vector<std::pair<std::string, Row>> rows;
      double best_median = INFINITY, best_p90 = INFINITY;
      for (const Method& me : ms) {
        const Row r = measure(me, *s, d, seeds);
        rows.emplace_back(me.name, r);
        if (me.name.rfind("cv ", 0) == 0) {
          best_median = std::min(best_median, r.median);
          best_p90 = std::min(best_p90, r.p90);
        }
        if (!summary)
          std::printf("| %s | %g | %.3f | %.3f | %.2f | %d |\n", me.name.c_str(), d, r.median, r.p90, r.ms, r.failed);
      }
      if (summary)
        for (const auto& nr : rows)
          if (nr.first.find("+ refine") != std::string::npos)
            std::printf("| %s | %g | %s | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f |\n", s->name.c_str(), d,
                        nr.first.c_str(), nr.second.median, nr.second.p90, best_median, best_p90,
                        nr.second.median / best_median, nr.second.p90 / best_p90);
    }
    if (!summary) std::printf("\n");
  }
  if (summary) return 0;
  std::printf("Synthetic scenes with near-outliers: RMS distance to the truth over the true inliers (px),\n");
  std::printf("median over %d seeds.\n\n| scene | px | off | on | on / off |\n|---|---|---|---|---|\n", seeds);
  for (bool h : {true, false}) {
    const Method off = kestrel_method(h ? "kestrelH" : "kestrelFiter", h, FMethod::iterated_ls, false);
    const Method on = kestrel_method(h ? "kestrelH" : "kestrelFiter", h, FMethod::iterated_ls, true);
    for (double d : thresholds) {
      std::vector<double> a, b;
      for (int k = 1; k <= seeds; ++k) {
        const Set s = synthetic(h, 500 + static_cast<unsigned>(k));
        double m0[9] = {}, m1[9] = {};
        a.push_back(off.run(s, d, static_cast<unsigned>(k), m0) ? to_truth(s, m0) : INFINITY);
        b.push_back(on.run(s, d, static_cast<unsigned>(k), m1) ? to_truth(s, m1) : INFINITY);
      }
      const double ma = quantile(a, 0.5), mb = quantile(b, 0.5);
      std::printf("| %s | %g | %.4f | %.4f | %.3f |\n", h ? "synthetic H (kestrelH)" : "synthetic F (kestrelFiter)", d,
                  ma, mb, mb / ma);
    }
  }
  return 0;
}
