// The essential matrix as a model of the fast mode (robust/model.h lists
// what each member means): E of the normalised points (geometry/Etools.h,
// row-major, x2n^T E x1n = 0), from samples of five pairs by the five-point
// solver, verified by its Sampson error in the first camera's pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "robust/model.h"

namespace kestrel {

// The cameras of an essential-matrix run: Kinv's affine maps of the pixels
// to normalised points (geometry/Etools.h), of K1 and of K2.
struct EssentialParams {
  double K1i[6], K2i[6];
};

struct EssentialModel {
  using Params = EssentialParams;
  using Refine = void;  // refineE on the pose (robust/essential.cpp)
  static constexpr int kSample = 5, kMaxModels = 10;
  static constexpr int kDesign = 6;  // the pairs normalised (Knorm), TC_PAIRS
  static constexpr bool kWeights = false;
  // Refits to the inliers: the linear fit of E over the normalised pairs
  // (eight or more), projected on the essential matrices.
  static constexpr FastLo kLo = FastLo::refits;
  static constexpr int kLoMin = 10, kLoFloor = 8;
  static constexpr bool kRivals = false;
  // The time of one sample's hypotheses in pair verifications: the
  // five-point solver and the orientation tests of its solutions take about
  // 11.5 us a sample (4.4 solutions on average; bench/essential_bench's
  // minimal-solver part 12.9 us with its own overhead, where the LAPACK
  // eigenvalue solver it replaced took 24.3 against 21.9 measured here
  // before), EDs 4.0 ns a pair in blocks of 64, and the test's own step adds
  // about 2 ns a pair.
  static constexpr double kTimeModel = 1900;
  // EDs costs about what FDs does (4.0 against 2.6 ns a pair): F's split.
  static constexpr int kSplitFrom = 262144;
  static std::size_t work_doubles(std::size_t n) { return 9 * n; }

  explicit EssentialModel(const EssentialParams& p) : p_(p) {}
  void prepare(const double* pairs, double* design, const std::int32_t* pool, int N);
  int hypotheses(const FastSet& set, const std::int32_t* s, double (*models)[9]) const;
  void errors(const FastSet& set, const double* m, double* err, int i0, int i1) const;
  void fit(const FastSet& set, const std::int32_t* idx, const double* w, int n, const double* start, double* m,
           double* work) const;
  // A fit is taken when it is an essential matrix (not the zero model of a
  // degenerate fit).
  bool acceptable(const double* m) const;
  bool inner_ransac() const { return false; }

 private:
  EssentialParams p_;
};

}  // namespace kestrel
