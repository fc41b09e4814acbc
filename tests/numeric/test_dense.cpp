// Dense kit (svduv, svdu1v, trnm, mmul; row-major) and the LAPACK wrappers
// (lap_eig, lap_SVD; column-major).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "numeric/dense.h"
#include "numeric/lapwrap.h"

namespace kestrel {
namespace {

using Mat = std::vector<double>;

Mat random_matrix(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Mat a(static_cast<std::size_t>(rows) * cols);
  for (double& x : a) x = dist(gen);
  return a;
}

// Largest |x - y| over two arrays; NaN anywhere gives NaN, so that a
// tolerance check EXPECT_LT(diff, tol) fails on it.
double max_abs_diff(const Mat& x, const Mat& y) {
  if (x.size() != y.size()) return NAN;
  double m = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double d = std::fabs(x[i] - y[i]);
    if (std::isnan(d)) return NAN;
    m = std::max(m, d);
  }
  return m;
}

// Row-major product of (r x k) and (k x c), computed independently of mmul.
Mat product(const Mat& a, const Mat& b, int r, int k, int c) {
  Mat p(static_cast<std::size_t>(r) * c, 0.0);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) {
      double s = 0.0;
      for (int l = 0; l < k; ++l) s += a[i * k + l] * b[l * c + j];
      p[i * c + j] = s;
    }
  return p;
}

Mat transposed(const Mat& a, int rows, int cols) {
  Mat t(a.size());
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

// max |Q^T Q - I| for the row-major rows x cols matrix q (columns orthonormal).
double orthonormality_error(const Mat& q, int rows, int cols) {
  Mat g = product(transposed(q, rows, cols), q, cols, rows, cols);
  for (int i = 0; i < cols; ++i) g[i * cols + i] -= 1.0;
  return max_abs_diff(g, Mat(g.size(), 0.0));
}

void expect_descending_nonnegative(const Mat& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_GE(d[i], 0.0) << "value " << i;
    if (i > 0) {
      EXPECT_GE(d[i - 1], d[i]) << "values " << i - 1 << ", " << i;
    }
  }
}

constexpr double kTol = 1e-12;

// ---------------------------------------------------------------- svduv

struct Shape {
  int m, n;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.m << "x" << s.n; }

class DenseSvduv : public ::testing::TestWithParam<Shape> {};

TEST_P(DenseSvduv, FactorsReconstructAndAreOrthogonal) {
  const int m = GetParam().m, n = GetParam().n;
  const Mat a0 = random_matrix(m, n, 100u + 17u * m + n);
  Mat a = a0, u(m * m, NAN), v(n * n, NAN), d(n, NAN);
  ASSERT_EQ(svduv(d.data(), a.data(), u.data(), m, v.data(), n), 0);

  EXPECT_LT(orthonormality_error(u, m, m), kTol);
  EXPECT_LT(orthonormality_error(v, n, n), kTol);
  expect_descending_nonnegative(d);

  // a = u(:, 0..n-1) * diag(d) * v^T
  Mat rec(m * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += u[i * m + k] * d[k] * v[j * n + k];
      rec[i * n + j] = s;
    }
  EXPECT_LT(max_abs_diff(rec, a0), kTol);

  // The completing columns n..m-1 of u are orthogonal to every column of a.
  for (int c = n; c < m; ++c)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int i = 0; i < m; ++i) s += a0[i * n + j] * u[i * m + c];
      EXPECT_LT(std::fabs(s), kTol) << "u column " << c << ", a column " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(DenseShapes, DenseSvduv,
                         ::testing::Values(Shape{9, 8}, Shape{9, 9}, Shape{3, 3}, Shape{18, 9},
                                           Shape{12, 8}, Shape{1, 1}),
                         [](const ::testing::TestParamInfo<Shape>& p) {
                           return std::to_string(p.param.m) + "x" + std::to_string(p.param.n);
                         });

// The homography solver's use: the ninth column of u is the null vector of
// the 9x8 sample matrix read transposed, so a^T u9 = 0 and |u9| = 1.
TEST(DenseSvduvNullVector, NinthColumnOfUSolvesTransposedSystem) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const Mat a0 = random_matrix(9, 8, seed);
    Mat a = a0, u(81), v(64), d(8);
    ASSERT_EQ(svduv(d.data(), a.data(), u.data(), 9, v.data(), 8), 0);
    double norm2 = 0.0;
    for (int i = 0; i < 9; ++i) norm2 += u[i * 9 + 8] * u[i * 9 + 8];
    EXPECT_LT(std::fabs(norm2 - 1.0), kTol) << "seed " << seed;
    for (int j = 0; j < 8; ++j) {
      double s = 0.0;
      for (int i = 0; i < 9; ++i) s += a0[i * 8 + j] * u[i * 9 + 8];
      EXPECT_LT(std::fabs(s), kTol) << "seed " << seed << ", column " << j;
    }
    // Rank 8: the smallest value is well away from 0 for a generic matrix.
    EXPECT_GT(d[7], 1e-6) << "seed " << seed;
  }
}

// A matrix of rank 7 (two equal rows read transposed: two equal columns of
// a): the smallest singular value vanishes and the rank test sees it in d[7].
TEST(DenseSvduvNullVector, RankDeficientSampleShowsInLastValue) {
  Mat a0 = random_matrix(9, 8, 77u);
  for (int i = 0; i < 9; ++i) a0[i * 8 + 5] = a0[i * 8 + 2];
  Mat a = a0, u(81), v(64), d(8);
  ASSERT_EQ(svduv(d.data(), a.data(), u.data(), 9, v.data(), 8), 0);
  EXPECT_GT(d[0], 0.1);
  EXPECT_LT(d[7], 1e-12);
  EXPECT_LT(d[7] / d[0], 1e-12);
}

// ---------------------------------------------------------------- svdu1v

class DenseSvdu1v : public ::testing::TestWithParam<int> {};

TEST_P(DenseSvdu1v, ValuesAndVectorsReconstructNormalMatrix) {
  const int m = 2 * GetParam(), n = 9;
  const Mat a0 = random_matrix(m, n, 500u + m);
  Mat a = a0, v(n * n, NAN), d(n, NAN);
  ASSERT_EQ(svdu1v(d.data(), a.data(), m, v.data(), n), 0);

  EXPECT_LT(orthonormality_error(v, n, n), kTol);
  expect_descending_nonnegative(d);

  // a0^T a0 = v diag(d^2) v^T
  const Mat ata = product(transposed(a0, m, n), a0, n, m, n);
  Mat rec(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += v[i * n + k] * d[k] * d[k] * v[j * n + k];
      rec[i * n + j] = s;
    }
  EXPECT_LT(max_abs_diff(rec, ata), 1e-11);

  // a now holds the m x n left singular vectors: a0 = a diag(d) v^T.
  EXPECT_LT(orthonormality_error(a, m, n), kTol);
  Mat rec_a(m * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += a[i * n + k] * d[k] * v[j * n + k];
      rec_a[i * n + j] = s;
    }
  EXPECT_LT(max_abs_diff(rec_a, a0), kTol);
}

// 2n x 9 for n = 5..9 correspondences, as the homography fit passes them.
INSTANTIATE_TEST_SUITE_P(DenseCorrespondences, DenseSvdu1v, ::testing::Range(5, 10),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "rows" + std::to_string(2 * p.param);
                         });

// ------------------------------------------------ m < n computes nothing

TEST(DenseSvdShape, FewerRowsThanColumnsReturnsMinusOneAndTouchesNothing) {
  const int m = 3, n = 4;
  const Mat a0 = random_matrix(m, n, 9u);
  const double s = 12345.5;
  {
    Mat a = a0, u(m * m, s), v(n * n, s), d(n, s);
    EXPECT_EQ(svduv(d.data(), a.data(), u.data(), m, v.data(), n), -1);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(u, Mat(m * m, s));
    EXPECT_EQ(v, Mat(n * n, s));
    EXPECT_EQ(d, Mat(n, s));
  }
  {
    Mat a = a0, v(n * n, s), d(n, s);
    EXPECT_EQ(svdu1v(d.data(), a.data(), m, v.data(), n), -1);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(v, Mat(n * n, s));
    EXPECT_EQ(d, Mat(n, s));
  }
}

// ---------------------------------------------------------------- trnm, mmul

class DenseSquare : public ::testing::TestWithParam<int> {};

TEST_P(DenseSquare, TrnmTransposesInPlace) {
  const int n = GetParam();
  const Mat a0 = random_matrix(n, n, 40u + n);
  Mat a = a0;
  trnm(a.data(), n);
  EXPECT_EQ(a, transposed(a0, n, n));  // pure moves: exact
}

TEST_P(DenseSquare, MmulComputesProductAndRestoresSecondFactor) {
  const int n = GetParam();
  const Mat a0 = random_matrix(n, n, 60u + n), b0 = random_matrix(n, n, 80u + n);
  Mat a = a0, b = b0, c(n * n, NAN);
  mmul(c.data(), a.data(), b.data(), n);
  EXPECT_EQ(b, b0);  // transposed and back: bit for bit
  EXPECT_EQ(a, a0);
  EXPECT_LT(max_abs_diff(c, product(a0, b0, n, n, n)), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(DenseSizes, DenseSquare, ::testing::Values(1, 2, 3, 4, 9));

// A non-symmetric pair where a * b and a * b^T differ: catches a product that
// forgets to undo (or to do) the transposition of b.
TEST(DenseMmul, KnownThreeByThreeProduct) {
  Mat a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  Mat b = {2, 0, 1, 1, 3, 0, 0, 1, 4};
  const Mat b0 = b;
  Mat c(9, NAN);
  mmul(c.data(), a.data(), b.data(), 3);
  // Row i of c = sum_k a[i][k] * row k of b.
  const Mat expected = {4, 9, 13, 13, 21, 28, 22, 34, 47};
  EXPECT_EQ(c, expected);
  EXPECT_EQ(b, b0);
}

// ---------------------------------------------------------------- lap_eig

TEST(DenseLapEig, DiagonalMatrixGivesSortedDiagonalAndAxisVectors) {
  const int n = 5;
  const double diag[n] = {3.0, -1.0, 7.0, 0.5, -4.0};
  Mat A(n * n, 0.0);
  for (int i = 0; i < n; ++i) A[i * n + i] = diag[i];
  Mat W(n, NAN);
  ASSERT_EQ(lap_eig(A.data(), W.data(), n), 0);

  Mat sorted(diag, diag + n);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(W, sorted);  // the diagonal is already the answer: exact

  for (int j = 0; j < n; ++j) {
    const int axis = static_cast<int>(std::find(diag, diag + n, W[j]) - diag);
    ASSERT_LT(axis, n);
    for (int i = 0; i < n; ++i) {
      const double x = A[i + n * j];  // column j, column-major
      if (i == axis) {
        EXPECT_EQ(std::fabs(x), 1.0) << "eigenvector " << j;
      } else {
        EXPECT_EQ(x, 0.0) << "eigenvector " << j << ", entry " << i;
      }
    }
  }
}

class DenseLapEigRandom : public ::testing::TestWithParam<int> {};

TEST_P(DenseLapEigRandom, SymmetricMatrixSatisfiesEigenEquation) {
  const int n = GetParam();
  const Mat r = random_matrix(n, n, 300u + n);
  Mat A0(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) A0[i * n + j] = r[i * n + j] + r[j * n + i];
  Mat A = A0, W(n, NAN);
  ASSERT_EQ(lap_eig(A.data(), W.data(), n), 0);

  for (int j = 1; j < n; ++j) EXPECT_LE(W[j - 1], W[j]);
  EXPECT_LT(orthonormality_error(transposed(A, n, n), n, n), kTol);  // columns (col-major)
  for (int j = 0; j < n; ++j) {
    const double* vj = &A[n * j];  // column j; equally row j read row-major
    for (int i = 0; i < n; ++i) {
      double av = 0.0;
      for (int k = 0; k < n; ++k) av += A0[i * n + k] * vj[k];
      EXPECT_LT(std::fabs(av - W[j] * vj[i]), 1e-12) << "pair " << j << ", row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DenseSizes, DenseLapEigRandom, ::testing::Values(1, 3, 9));

// ---------------------------------------------------------------- lap_SVD

class DenseLapSvd : public ::testing::TestWithParam<Shape> {};

TEST_P(DenseLapSvd, ReconstructsWithDescendingValues) {
  const int m = GetParam().m, n = GetParam().n, k = std::min(m, n);
  const Mat A0 = random_matrix(m, n, 700u + 13u * m + n);  // column-major m x n
  Mat A = A0, S(k, NAN), U(m * m, NAN), VT(n * n, NAN);
  ASSERT_EQ(lap_SVD(S.data(), A.data(), U.data(), m, VT.data(), n), 0);

  expect_descending_nonnegative(S);
  // Column-major U read row-major is U^T: its rows orthonormal = U orthogonal.
  EXPECT_LT(orthonormality_error(U, m, m), kTol);
  EXPECT_LT(orthonormality_error(VT, n, n), kTol);

  Mat rec(m * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int l = 0; l < k; ++l) s += U[i + m * l] * S[l] * VT[l + n * j];
      rec[i + m * j] = s;
    }
  EXPECT_LT(max_abs_diff(rec, A0), kTol);
}

INSTANTIATE_TEST_SUITE_P(DenseShapes, DenseLapSvd,
                         ::testing::Values(Shape{3, 3}, Shape{9, 8}, Shape{4, 6}, Shape{6, 4},
                                           Shape{9, 9}),
                         [](const ::testing::TestParamInfo<Shape>& p) {
                           return std::to_string(p.param.m) + "x" + std::to_string(p.param.n);
                         });

// The rank-two fit's shape: a 3x3 of rank 2 has S[2] = 0 up to rounding and
// the known values of diag(5, 2, 0) under an orthogonal change of basis.
TEST(DenseLapSvdRank, KnownValuesUnderRotation) {
  // Q: a rotation about z by 30 degrees (column-major), A = Q diag(5, 2, 0) Q^T.
  const double pi = std::acos(-1.0);
  const double c = std::cos(pi / 6), s = std::sin(pi / 6);
  const double Q[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
  const double D[3] = {5, 2, 0};
  Mat A(9, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) A[i + 3 * j] += Q[i + 3 * l] * D[l] * Q[j + 3 * l];
  Mat S(3, NAN), U(9, NAN), VT(9, NAN);
  ASSERT_EQ(lap_SVD(S.data(), A.data(), U.data(), 3, VT.data(), 3), 0);
  EXPECT_LT(std::fabs(S[0] - 5.0), kTol);
  EXPECT_LT(std::fabs(S[1] - 2.0), kTol);
  EXPECT_LT(std::fabs(S[2]), kTol);
}

}  // namespace
}  // namespace kestrel
