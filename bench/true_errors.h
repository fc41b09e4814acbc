// The accuracy measure the fast-mode benchmarks share: the errors of a
// set's true inliers under a model, and the quantiles of a sample.
#pragma once

#include <vector>

namespace kestrel::bench {

// The error of each true inlier (mask[i] != 0, i < N) of the pairs u
// (TC_PAIRS, column-major 6 x N) under the row-major 3 x 3 model M, in px,
// appended to *out: for a homography (x1 ~ M x2) the transfer error
// |x1 - M x2|, for a fundamental matrix (x2^T M x1 = 0) the Sampson
// distance. A non-finite error counts as 1e9.
void true_inlier_errors(const std::vector<double>& u, int N, bool hom, const std::vector<double>& mask,
                        const double* M, std::vector<double>* out);

// The q-quantile of the values by the nearest rank (index q (n - 1) rounded);
// NaN when there are none.
double nearest_rank_quantile(std::vector<double> v, double q);

// kestrel's nine doubles as a row-major 3 x 3 model in the convention above
// (H read column-major, F row-major as it stands); false when all are zero
// (no model).
bool row_major_model(bool hom, const double* model, double* M);

}  // namespace kestrel::bench
