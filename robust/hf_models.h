// The homography and the fundamental matrix as models of the fast mode
// (robust/model.h lists what each member means). Their hypotheses are the
// plug-ins' minimal solvers and tests; their error passes the plug-ins'
// Sampson errors; their fits geometry/fast_fits.h's least squares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/refine_models.h"
#include "robust/model.h"
#include "robust/options.h"

namespace kestrel {

// The homography: u1 ~ H u2, column-major. Its tests judge a model of the
// pairs normalised by the set's similarities (T1, T2, normu's), so that
// they decide alike under a translation or scaling of the coordinates.
struct HomographyModel {
  using Params = NoParams;
  using Refine = refine_detail::HModel;
  static constexpr int kSample = 4, kMaxModels = 1;
  static constexpr int kDesign = 18;  // lin_hg's two rows of nine
  static constexpr bool kWeights = false;
  static constexpr FastLo kLo = FastLo::refits;
  // Fewest inliers for a local optimisation to be worth its fits: twice the
  // minimal sample, so that the least squares has redundancy to average the
  // noise over.
  static constexpr int kLoMin = 8, kLoFloor = 4;
  static constexpr bool kRivals = true;
  // bench/fast_vs_opencv --cost: 2.3 us a hypothesis against 13 ns a pair
  // (ratio 173), less the test's own 2 ns a pair.
  static constexpr double kTimeModel = 150;
  // Homography errors (13 ns a pair) split from 16384 pairs: with the
  // workers awake in a long run, synthetic 30000 pairs at 20% inliers on 15
  // threads took 1.9 ms against 2.5-2.6 from 32768 (best of 9, four times).
  static constexpr int kSplitFrom = 16384;
  static std::size_t work_doubles(std::size_t) { return 18 * 9; }  // u2h's 18 x 9 (larger fits need none)

  explicit HomographyModel(NoParams) {}
  void prepare(const double* pairs, double* design, const std::int32_t* pool, int N);
  static constexpr bool kSplitPrepare = true;
  void frame(const double* pairs, int N, int threads);
  static void design_rows(const double* pairs, double* design, int N, int i0, int i1);
  int hypotheses(const FastSet& set, const std::int32_t* s, double (*models)[9]) const;
  void errors(const FastSet& set, const double* m, double* err, int i0, int i1) const;
  void fit(const FastSet& set, const std::int32_t* idx, const double* w, int n, const double* start, double* m,
           double* work) const;
  bool acceptable(const double* m) const { return well_conditioned(m); }
  bool inner_ransac() const { return false; }

  // The conditioning test: |det / h33^3| >= 0.1 for the model of the
  // normalised pairs.
  bool well_conditioned(const double* h) const;

 private:
  double T1_[3] = {}, T2_[3] = {};  // normu's similarities of the whole set
};

// The fundamental matrix: u2^T F u1 = 0, read row-major.
struct FundamentalModel {
  using Params = FMethod;  // the local optimisation: inner RANSAC or iterated
  using Refine = refine_detail::FModel;
  static constexpr int kSample = 7, kMaxModels = 3;
  static constexpr int kDesign = 9;  // lin_fm's row, column-major N x 9
  static constexpr bool kWeights = true;
  static constexpr FastLo kLo = FastLo::reweighted;
  // Twice the minimal sample, so that the inner samples (half the inliers)
  // stay above the eight of a linear fit.
  static constexpr int kLoMin = 16, kLoFloor = 8;
  static constexpr bool kRivals = false;
  // All candidates of a seven-point sample 0.82 us against 2.6 ns a pair
  // (ratio 309), less the test's own step.
  static constexpr double kTimeModel = 180;
  // Fundamental-matrix errors (2.6 ns a pair) split from 65536 pairs: with
  // the workers awake in a long run, synthetic 100000 pairs at 20% inliers
  // (kestrelF's scheme) on 15 threads took 26-31 ms against 32.5-33 from
  // 262144 (best of 3, three times); at 20000 pairs a split was slower.
  static constexpr int kSplitFrom = 65536;
  static std::size_t work_doubles(std::size_t n) { return 9 * n; }

  explicit FundamentalModel(FMethod method) : method_(method) {}
  void prepare(const double* pairs, double* design, const std::int32_t* pool, int N);
  static constexpr bool kSplitPrepare = true;
  void frame(const double*, int, int) {}
  static void design_rows(const double* pairs, double* design, int N, int i0, int i1);
  int hypotheses(const FastSet& set, const std::int32_t* s, double (*models)[9]) const;
  void errors(const FastSet& set, const double* m, double* err, int i0, int i1) const;
  void weighted_errors(const FastSet& set, const double* m, double* err, double* w, int i0, int i1) const;
  void fit(const FastSet& set, const std::int32_t* idx, const double* w, int n, const double* start, double* m,
           double* work) const;
  bool acceptable(const double*) const { return true; }
  bool inner_ransac() const { return method_ == FMethod::inner_ransac; }

 private:
  FMethod method_;
};

}  // namespace kestrel
