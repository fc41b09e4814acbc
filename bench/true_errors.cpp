/*
 * Measures a model against pairs known to be true inliers: row_major_model brings a raw model into
 * row-major form, true_inlier_errors gathers pixel distances under it, and nearest_rank_quantile
 * sums up such a sample.
 */
#include "true_errors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "geometry/Ftools.h"

namespace kestrel::bench {

void true_inlier_errors(const std::vector<double>& u, int N, bool hom, const std::vector<double>& mask,
                        const double* M, std::vector<double>* out) {
  for (int i = 0; i < N; ++i) {
    if (mask[static_cast<std::size_t>(i)] == 0) continue;
    const double* c = &u[6 * static_cast<std::size_t>(i)];
    if (hom) {
      const double x2 = c[3] / c[5], y2 = c[4] / c[5];
      const double w = M[6] * x2 + M[7] * y2 + M[8];
      const double dx = (M[0] * x2 + M[1] * y2 + M[2]) / w - c[0] / c[2];
      const double dy = (M[3] * x2 + M[4] * y2 + M[5]) / w - c[1] / c[2];
      const double e = std::sqrt(dx * dx + dy * dy);
      out->push_back(std::isfinite(e) ? e : 1e9);
    } else {
      // FDs yields a squared distance, hence the root taken before the value joins the others in
      // pixels.
      double e2;
      FDs(c, M, &e2, 1);
      out->push_back(std::isfinite(e2) ? std::sqrt(e2) : 1e9);
    }
  }
}

// Sorts its own copy of v. With four values and q = 0.5 the index is 0.5 * 3 + 0.5 = 2, the third
// smallest.
double nearest_rank_quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

bool row_major_model(bool hom, const double* model, double* M) {
  bool any = false;
  for (int i = 0; i < 9; ++i) any = any || model[i] != 0;
  if (hom) {  // column-major H -> row-major
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[3 * i + j] = model[i + 3 * j];
  } else {  // f read row-major is F with u2^T F u1 = 0
    std::memcpy(M, model, 9 * sizeof(double));
  }
  return any;
}

}  // namespace kestrel::bench
