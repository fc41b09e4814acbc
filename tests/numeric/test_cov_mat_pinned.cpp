// cov_mat pinned bit for bit against the plain entry-by-entry sums written
// here: the nine-column path advances all 45 sums in one pass over the rows,
// and each entry must still be its own sum from 0.0 in row order, for random
// rows with NaN, infinities and entries of very different size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numeric/utools.h"
#include "support/bits.h"

namespace kestrel {
namespace {

void plain_cov(double* M, const double* A, int rows, int cols) {
  for (int i = 0; i < cols; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int r = 0; r < rows; ++r) sum += A[r * cols + i] * A[r * cols + j];
      M[i * cols + j] = sum;
      M[j * cols + i] = sum;
    }
}

using test::bits;

void check(const std::vector<double>& A, int rows, int cols, const char* what) {
  std::vector<double> got(cols * cols + 1, -5.0), want(cols * cols + 1, -5.0);
  cov_mat(got.data(), A.data(), rows, cols);
  plain_cov(want.data(), A.data(), rows, cols);
  for (int k = 0; k < cols * cols; ++k) {
    ASSERT_EQ(std::isnan(got[k]), std::isnan(want[k])) << what << ", rows " << rows << ", entry " << k;
    if (!std::isnan(want[k]))
      ASSERT_EQ(bits(got[k]), bits(want[k])) << what << ", rows " << rows << ", entry " << k;
  }
  EXPECT_EQ(got[cols * cols], -5.0) << what << ": written past the matrix";
}

std::vector<double> random_rows(int rows, int cols, std::mt19937& gen, double special_rate) {
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1e200, 1e-200};
  std::vector<double> A(static_cast<std::size_t>(rows) * cols);
  for (double& x : A) {
    x = nd(gen) * (pick(gen) < 0.2 ? 1e8 : 1.0);
    if (pick(gen) < special_rate) x = specials[gen() % 7];
  }
  return A;
}

TEST(CovMatPinned, NineColumnsRandomRows) {
  std::mt19937 gen(301);
  for (int rows : {0, 1, 2, 3, 8, 9, 10, 17, 18, 100, 2001}) check(random_rows(rows, 9, gen, 0.0), rows, 9, "finite");
}

TEST(CovMatPinned, NineColumnsNonFinite) {
  std::mt19937 gen(302);
  for (int rep = 0; rep < 30; ++rep) {
    const int rows = 1 + static_cast<int>(gen() % 60);
    check(random_rows(rows, 9, gen, 0.02), rows, 9, "non-finite");
  }
}

TEST(CovMatPinned, OtherColumnCounts) {
  std::mt19937 gen(303);
  for (int cols : {1, 3, 8, 10}) check(random_rows(25, cols, gen, 0.01), 25, cols, "other");
}

}  // namespace
}  // namespace kestrel
