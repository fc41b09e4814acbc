// Normalisation, normal matrix, denormalisation, scalmul and the
// Gauss-Jordan null space (utools).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/utools.h"
#include "support/synth.h"

namespace kestrel {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference Gauss-Jordan reduction of the row-major n x n matrix A, written
// straight from the rule: partial pivoting by absolute value, a column whose
// largest |entry| from the pivot row down is < 1e-12 is free (and zeroed from
// that row down). `upper_on_tie` picks the upper of two rows of equal
// absolute value, as nullspace must; false picks the lower one, the rule that
// the tie test rules out. Returns the free columns.
std::vector<int> reference_reduce(std::vector<double>& A, int n, bool upper_on_tie) {
  std::vector<int> freecols;
  int p = 0;
  for (int c = 0; c < n; ++c) {
    int best = p;
    double ba = p < n ? std::fabs(A[p * n + c]) : 0.0;
    for (int r = p + 1; r < n; ++r) {
      const double a = std::fabs(A[r * n + c]);
      if (upper_on_tie ? a > ba : a >= ba) {
        ba = a;
        best = r;
      }
    }
    if (p >= n || ba < 1e-12) {
      freecols.push_back(c);
      for (int r = p; r < n; ++r) A[r * n + c] = 0.0;
      continue;
    }
    for (int j = c; j < n; ++j) std::swap(A[p * n + j], A[best * n + j]);
    const double piv = A[p * n + c];
    for (int j = c; j < n; ++j) A[p * n + j] /= piv;
    for (int r = 0; r < n; ++r) {
      if (r == p) continue;
      const double f = A[r * n + c];
      for (int j = c; j < n; ++j) A[r * n + j] -= f * A[p * n + j];
    }
    ++p;
  }
  return freecols;
}

struct NullResult {
  int k;
  std::vector<double> A, basis;
  std::vector<std::int32_t> work;
};

NullResult run_nullspace(std::vector<double> A, int n) {
  NullResult r;
  r.A = std::move(A);
  r.basis.assign(static_cast<std::size_t>(n) * n, kNaN);
  r.work.assign(2 * static_cast<std::size_t>(n), -7);
  r.k = nullspace(r.A.data(), r.basis.data(), n, r.work.data());
  return r;
}

// max over the rows of the original matrix of |row . v| / (|row| |v|);
// NaN in, NaN out.
double worst_relative_residual(const std::vector<double>& A, int n, const double* v) {
  double vn = 0.0;
  for (int j = 0; j < n; ++j) vn += v[j] * v[j];
  vn = std::sqrt(vn);
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    double dot = 0.0, rn = 0.0;
    for (int j = 0; j < n; ++j) {
      dot += A[i * n + j] * v[j];
      rn += A[i * n + j] * A[i * n + j];
    }
    if (rn == 0.0) continue;
    const double e = std::fabs(dot) / (std::sqrt(rn) * vn);
    if (!(e <= worst)) worst = e;  // NaN sticks
  }
  return worst;
}

// ------------------------------------------------------------ nullspace

TEST(Nullspace, TiesKeepTheUpperRow) {
  // Column 0 holds 9 and -9: the pivot must come from row 0. Column 2 is a
  // rational combination of columns 0 and 1, so it is free, and its basis
  // vector carries rounding that depends on which row was taken.
  const int n = 3;
  const double a = -4.0 / 7.0, b = -7.0 / 3.0;
  const double c01[3][2] = {{9, -2}, {-9, -6}, {4, -4}};
  std::vector<double> A(9);
  for (int i = 0; i < 3; ++i) {
    A[3 * i] = c01[i][0];
    A[3 * i + 1] = c01[i][1];
    A[3 * i + 2] = a * c01[i][0] + b * c01[i][1];
  }
  std::vector<double> up = A, low = A;
  ASSERT_EQ(reference_reduce(up, n, true), std::vector<int>{2});
  ASSERT_EQ(reference_reduce(low, n, false), std::vector<int>{2});
  // The case discriminates: the two tie rules round differently.
  ASSERT_TRUE(up[2] != low[2] || up[5] != low[5]);

  const NullResult r = run_nullspace(A, n);
  ASSERT_EQ(r.k, 1);
  EXPECT_EQ(r.work[0], 2);
  EXPECT_EQ(r.work[3], 0);
  EXPECT_EQ(r.work[4], 1);
  EXPECT_EQ(r.basis[0], -up[2]);
  EXPECT_EQ(r.basis[1], -up[5]);
  EXPECT_EQ(r.basis[2], 1.0);
  EXPECT_LT(worst_relative_residual(A, n, r.basis.data()), 1e-15);
}

TEST(Nullspace, TolBorder) {
  // A = [[1, 5, 0], [0, v, 0], [0, 0, 1]]: column 1 below the first pivot
  // holds only v (and a 0). |v| >= tol is a pivot (full rank, k = 0); below it
  // the column is free, its entries from row 1 down become 0 and the entry
  // above (the 5) stays.
  const double below = std::nextafter(tol, 0.0);
  struct Case {
    double v;
    int k;
  } cases[] = {{1e-12, 0}, {-1e-12, 0}, {below, 1}, {-below, 1}, {0.0, 1}};
  ASSERT_EQ(tol, 1e-12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    const std::vector<double> A = {1, 5, 0, 0, c.v, 0, 0, 0, 1};
    const NullResult r = run_nullspace(A, 3);
    ASSERT_EQ(r.k, c.k);
    if (c.k == 0) {
      for (double x : r.basis) EXPECT_TRUE(std::isnan(x));  // nothing written
      continue;
    }
    EXPECT_EQ(r.work[0], 1);
    EXPECT_EQ(r.work[3], 0);
    EXPECT_EQ(r.work[4], 2);
    EXPECT_EQ(r.A[1], 5.0);  // above the pivot row: kept
    EXPECT_EQ(r.A[4], 0.0);  // from the pivot row down: zeroed (and moved)
    EXPECT_EQ(r.A[7], 0.0);
    EXPECT_EQ(r.basis[0], -5.0);
    EXPECT_EQ(r.basis[1], 1.0);
    EXPECT_EQ(r.basis[2], 0.0);
  }
}

TEST(Nullspace, NegativeLargestEntryIsAPivot) {
  // Column 0's largest entry is -5; taken by its absolute value it is the
  // pivot, so only column 1 is free: x0 - 2 x1 = 0 gives (2, 1).
  const std::vector<double> A = {-5, 10, 1e-13, -2e-13};
  const NullResult r = run_nullspace(A, 2);
  ASSERT_EQ(r.k, 1);
  EXPECT_EQ(r.work[0], 1);
  EXPECT_EQ(r.work[2], 0);
  EXPECT_NEAR(r.basis[0], 2.0, 1e-15);
  EXPECT_EQ(r.basis[1], 1.0);
  // Between a positive and a larger negative entry, the negative one wins.
  // Solved by hand: 3a + b = 0 and -5a + c = 0 with c = 1.
  const std::vector<double> B = {3, 1, 0, -5, 0, 1, 0, 0, 0};
  const NullResult rb = run_nullspace(B, 3);
  ASSERT_EQ(rb.k, 1);
  EXPECT_EQ(rb.work[0], 2);
  EXPECT_EQ(rb.work[3], 0);
  EXPECT_EQ(rb.work[4], 1);
  EXPECT_NEAR(rb.basis[0], 0.2, 1e-15);
  EXPECT_NEAR(rb.basis[1], -0.6, 1e-15);
  EXPECT_EQ(rb.basis[2], 1.0);
}

TEST(Nullspace, FreeColumns) {
  // Small matrices with hand-solved null spaces: free columns in increasing
  // order, pivot columns in the order found, basis vectors with 1 at their
  // free column and 0 at the other free columns.
  struct Case {
    const char* name;
    int n;
    std::vector<double> A;
    std::vector<int> freecols, pivcols;
    std::vector<double> basis;  // k vectors of n
  };
  const Case cases[] = {
      {"dependent third column", 3, {1, 2, 3, 2, 4, 6, 1, 0, 1}, {2}, {0, 1}, {-1, -1, 1}},
      {"zero middle column", 3, {1, 0, 2, 3, 0, 4, 0, 0, 0}, {1}, {0, 2}, {0, 1, 0}},
      {"rank one", 3, {1, 2, 3, 2, 4, 6, -1, -2, -3}, {1, 2}, {0}, {-2, 1, 0, -3, 0, 1}},
      {"leading zero column", 3, {0, 1, 1, 0, 1, 2, 0, 0, 0}, {0}, {1, 2}, {1, 0, 0}},
      {"two free of four", 4, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0},
       {2, 3}, {0, 1}, {-1, 0, 1, 0, 0, -1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NullResult r = run_nullspace(c.A, c.n);
    const int k = static_cast<int>(c.freecols.size());
    ASSERT_EQ(r.k, k);
    for (int l = 0; l < k; ++l) EXPECT_EQ(r.work[l], c.freecols[l]);
    for (int m = 0; m < c.n - k; ++m) EXPECT_EQ(r.work[c.n + m], c.pivcols[m]);
    for (int i = 0; i < k * c.n; ++i) EXPECT_NEAR(r.basis[i], c.basis[i], 1e-15) << "entry " << i;
    for (int l = 0; l < k; ++l)
      EXPECT_LT(worst_relative_residual(c.A, c.n, r.basis.data() + l * c.n), 1e-15);
  }
}

TEST(Nullspace, AllZeroGivesTheUnitVectors) {
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    const NullResult r = run_nullspace(std::vector<double>(n * n, 0.0), n);
    ASSERT_EQ(r.k, n);
    for (int l = 0; l < n; ++l) {
      EXPECT_EQ(r.work[l], l);
      for (int j = 0; j < n; ++j) EXPECT_EQ(r.basis[l * n + j], j == l ? 1.0 : 0.0);
    }
  }
}

TEST(Nullspace, NonPositiveSizeTouchesNothing) {
  for (int n : {0, -1, -9}) {
    double A[4] = {1, 2, 3, 4}, basis[4] = {7, 7, 7, 7};
    std::int32_t work[4] = {5, 5, 5, 5};
    EXPECT_EQ(nullspace(A, basis, n, work), 0);
    EXPECT_EQ(A[0], 1.0);
    EXPECT_EQ(A[3], 4.0);
    for (double b : basis) EXPECT_EQ(b, 7.0);
    for (std::int32_t w : work) EXPECT_EQ(w, 5);
  }
}

// The 9x9 seven-point system of correspondences `pick` of s (rows 0-6 the
// epipolar rows u2[j] u1[l], rows 7 and 8 zero). Coordinates are divided by
// `scale` first.
std::vector<double> seven_point_system(const test::SynthPairs& s, const int* pick, double scale) {
  std::vector<double> A(81, 0.0);
  for (int i = 0; i < 7; ++i) {
    const double* c = s.u.data() + 6 * pick[i];
    const double u1[3] = {c[0] / scale, c[1] / scale, c[2]};
    const double u2[3] = {c[3] / scale, c[4] / scale, c[5]};
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) A[9 * i + 3 * j + l] = u2[j] * u1[l];
  }
  return A;
}

TEST(Nullspace, SevenPointSystems) {
  // Seven correspondences in general position leave a two-dimensional null
  // space; the same correspondence drawn twice leaves three. Coordinates of
  // order one (pixels / 600), the scale the absolute tolerance suits.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    const test::SynthPairs s = test::make_f_scene(10, 0.0, 0.0, seed);
    const int general[7] = {0, 1, 2, 3, 4, 5, 6};
    const int duplicated[7] = {0, 1, 2, 3, 4, 5, 2};
    const std::vector<double> A = seven_point_system(s, general, 600.0);
    const NullResult r = run_nullspace(A, 9);
    ASSERT_EQ(r.k, 2);
    for (int l = 0; l < 2; ++l)
      EXPECT_LT(worst_relative_residual(A, 9, r.basis.data() + 9 * l), 1e-12);
    EXPECT_EQ(run_nullspace(seven_point_system(s, duplicated, 600.0), 9).k, 3);
  }
}

// --------------------------------------------------------------- normu

TEST(UtoolsNormu, Examples) {
  const double nan = kNaN;
  struct Case {
    const char* name;
    std::vector<double> u;  // TC_PAIRS
    std::vector<std::int32_t> idx;
    double T1[3], T2[3];
  };
  const Case cases[] = {
      {"n = 0", {1, 2, 1, 3, 4, 1}, {}, {0, 0, 0}, {0, 0, 0}},
      {"n = 1", {1, 2, 1, 3, 4, 1}, {0}, {0, 0, 0}, {0, 0, 0}},
      // w is not read: (2, 4, 2) is the point (2, 4), not (1, 2).
      {"w ignored",
       {2, 4, 2, 6, 8, 2, 4, 4, 1, 6, 10, 1},
       {0, 1},
       {kSqrt2, -3 * kSqrt2, -4 * kSqrt2},
       {kSqrt2, -6 * kSqrt2, -9 * kSqrt2}},
      // Four points at distance 1 from the centroid (2, 2); the second image
      // is the same set doubled: distance 2 from (4, 4).
      {"four points",
       {3, 2, 1, 6, 4, 1, 1, 2, 1, 2, 4, 1, 2, 3, 1, 4, 6, 1, 2, 1, 1, 4, 2, 1},
       {0, 1, 2, 3},
       {kSqrt2, -2 * kSqrt2, -2 * kSqrt2},
       {kSqrt2 / 2, -2 * kSqrt2, -2 * kSqrt2}},
      // Only listed columns are read: column 1 is NaN.
      {"listed only",
       {3, 2, 1, 6, 4, 1, nan, nan, nan, nan, nan, nan, 1, 2, 1, 2, 4, 1},
       {2, 0},
       {kSqrt2, -2 * kSqrt2, -2 * kSqrt2},
       {kSqrt2 / 2, -2 * kSqrt2, -2 * kSqrt2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double T1[3] = {nan, nan, nan}, T2[3] = {nan, nan, nan};
    normu(c.u.data(), c.idx.data(), static_cast<int>(c.idx.size()), T1, T2);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(T1[i], c.T1[i], 1e-15 * (1 + std::fabs(c.T1[i]))) << "T1[" << i << "]";
      EXPECT_NEAR(T2[i], c.T2[i], 1e-15 * (1 + std::fabs(c.T2[i]))) << "T2[" << i << "]";
    }
  }
}

TEST(UtoolsNormu, DegenerateImages) {
  // All first-image points equal: s1 = 0 and a zero translation (not 1);
  // the second image is unaffected. A NaN coordinate makes the sum of
  // distances NaN, which is not 0: the scale is NaN.
  const std::vector<double> u = {5, 7, 1, 0, 0, 1, 5, 7, 1, 2, 0, 1, 5, 7, 1, 0, 2, 1};
  const std::int32_t idx[3] = {0, 1, 2};
  double T1[3], T2[3];
  normu(u.data(), idx, 3, T1, T2);
  EXPECT_EQ(T1[0], 0.0);
  EXPECT_EQ(T1[1], 0.0);
  EXPECT_EQ(T1[2], 0.0);
  EXPECT_GT(T2[0], 0.0);

  std::vector<double> v = u;
  v[3] = kNaN;
  normu(v.data(), idx, 3, T1, T2);
  EXPECT_TRUE(std::isnan(T2[0]));
}

TEST(UtoolsNormu, CentroidAtOriginMeanDistanceSqrt2) {
  for (int n : {2, 9, 57}) {
    SCOPED_TRACE(n);
    const test::SynthPairs s = test::make_f_scene(n, 1.0, 0.2, 11u + n);
    std::vector<std::int32_t> idx(n);
    for (int i = 0; i < n; ++i) idx[i] = n - 1 - i;
    double T[2][3];
    normu(s.u.data(), idx.data(), n, T[0], T[1]);
    for (int im = 0; im < 2; ++im) {
      double mx = 0, my = 0, md = 0;
      for (int i = 0; i < n; ++i) {
        const double* c = s.u.data() + 6 * i + 3 * im;
        const double x = T[im][0] * c[0] + T[im][1], y = T[im][0] * c[1] + T[im][2];
        mx += x / n;
        my += y / n;
        md += std::sqrt(x * x + y * y) / n;
      }
      EXPECT_LT(std::fabs(mx), 1e-12);
      EXPECT_LT(std::fabs(my), 1e-12);
      EXPECT_LT(std::fabs(md - kSqrt2), 1e-12);
    }
  }
}

// ------------------------------------------------- cov_mat, denormF, scalmul

TEST(UtoolsCovMat, NormalMatrix) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> d(-2, 2);
  for (int rows : {0, 1, 8, 31}) {
    SCOPED_TRACE(rows);
    std::vector<double> A(static_cast<std::size_t>(rows) * 9);
    for (double& x : A) x = d(gen);
    std::vector<double> M(81, kNaN);
    cov_mat(M.data(), A.data(), rows, 9);
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) {
        double s = 0.0;
        for (int r = 0; r < rows; ++r) s += A[r * 9 + i] * A[r * 9 + j];
        EXPECT_LT(std::fabs(M[9 * i + j] - s), 1e-13);
        EXPECT_EQ(M[9 * i + j], M[9 * j + i]);
      }
  }
}

TEST(UtoolsDenormF, EquationOfNormalisedPointsCarriesOver) {
  // (T2 u2)^T Fn (T1 u1) must equal u2^T F u1 with F = denormF(Fn) for any
  // points, and F must equal T2^T Fn T1 formed explicitly.
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> d(-1, 1), pix(-500, 900), sc(0.001, 0.1);
  for (int trial = 0; trial < 20; ++trial) {
    double Fn[9], T1[3] = {sc(gen), pix(gen) / 100, pix(gen) / 100},
                  T2[3] = {sc(gen), pix(gen) / 100, pix(gen) / 100};
    for (double& x : Fn) x = d(gen);
    double F[9];
    std::memcpy(F, Fn, sizeof F);
    denormF(F, T1, T2);
    const double M1[9] = {T1[0], 0, T1[1], 0, T1[0], T1[2], 0, 0, 1};
    const double M2[9] = {T2[0], 0, T2[1], 0, T2[0], T2[2], 0, 0, 1};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double s = 0, mag = 0;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) {
            const double term = M2[3 * a + r] * Fn[3 * a + b] * M1[3 * b + c];
            s += term;
            mag += std::fabs(term);
          }
        EXPECT_LT(std::fabs(F[3 * r + c] - s), 1e-14 * mag + 1e-300) << r << "," << c;
      }
    for (int p = 0; p < 5; ++p) {
      const double u1[3] = {pix(gen), pix(gen), 1}, u2[3] = {pix(gen), pix(gen), 1};
      double n1[3], n2[3];
      for (int i = 0; i < 3; ++i) {
        n1[i] = M1[3 * i] * u1[0] + M1[3 * i + 1] * u1[1] + M1[3 * i + 2];
        n2[i] = M2[3 * i] * u2[0] + M2[3 * i + 1] * u2[1] + M2[3 * i + 2];
      }
      double rn = 0, r = 0, mag = 0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          rn += n2[a] * Fn[3 * a + b] * n1[b];
          r += u2[a] * F[3 * a + b] * u1[b];
          mag += std::fabs(u2[a] * F[3 * a + b] * u1[b]);
        }
      EXPECT_LT(std::fabs(r - rn), 1e-12 * mag);
    }
  }
}

TEST(UtoolsScalmul, CountAndStride) {
  struct Case {
    int count, step;
    double x;
    std::vector<double> expect;  // from {1, 2, ..., 8}
  };
  const Case cases[] = {
      {0, 1, 5.0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0, 3, 0.0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {3, 1, 2.0, {2, 4, 6, 4, 5, 6, 7, 8}},
      {3, 3, -1.0, {-1, 2, 3, -4, 5, 6, -7, 8}},
      {2, 4, 0.5, {0.5, 2, 3, 4, 2.5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " step " << c.step);
    std::vector<double> p = {1, 2, 3, 4, 5, 6, 7, 8};
    scalmul(p.data(), c.count, c.step, c.x);
    EXPECT_EQ(p, c.expect);
  }
}

// seven_point_null is nullspace on the 7 x 9 system padded to 9 x 9, bit for
// bit: generic equations (two free columns), a repeated equation and an
// equation that is a multiple of another (three), a zero column (free, and
// one more), and real
// seven-point samples from a scene.
TEST(Nullspace, SevenPointNullIsNullspaceBitForBit) {
  std::mt19937 g(3);
  std::normal_distribution<double> nd;
  std::vector<std::vector<double>> systems;
  for (int s = 0; s < 4; ++s) {
    std::vector<double> A(63);
    for (double& x : A) x = nd(g);
    systems.push_back(A);
  }
  std::vector<double> rep = systems[0];
  for (int j = 0; j < 9; ++j) rep[5 * 9 + j] = rep[2 * 9 + j];
  systems.push_back(rep);
  std::vector<double> mult = systems[1];
  for (int j = 0; j < 9; ++j) mult[6 * 9 + j] = -3 * mult[0 * 9 + j];
  systems.push_back(mult);
  std::vector<double> zero_col = systems[2];
  for (int r = 0; r < 7; ++r) zero_col[r * 9 + 4] = 0;
  systems.push_back(zero_col);
  const test::SynthPairs f = test::make_f_scene(70, 0.5, 0.3, 9);
  for (int s = 0; s < 10; ++s) {
    std::vector<double> A(63);
    for (int d = 0; d < 7; ++d) {
      const double* c = &f.u[6 * static_cast<std::size_t>(7 * s + d)];
      for (int j = 0; j < 3; ++j)
        for (int l = 0; l < 3; ++l) A[d * 9 + 3 * j + l] = c[3 + j] * c[l];
    }
    systems.push_back(A);
  }
  for (std::size_t i = 0; i < systems.size(); ++i) {
    SCOPED_TRACE("system " + std::to_string(i));
    std::vector<double> A9(81, 0.0), A7 = systems[i];
    std::copy(systems[i].begin(), systems[i].end(), A9.begin());
    double want[81], got[81];
    std::int32_t wl[18];
    const int k = nullspace(A9.data(), want, 9, wl);
    ASSERT_EQ(seven_point_null(A7.data(), got), k);
    EXPECT_EQ(k, i == 4 || i == 5 ? 3 : 2);  // a zero column is one of two free ones
    for (int j = 0; j < 9 * k; ++j) EXPECT_EQ(got[j], want[j]) << "entry " << j;
  }
}

}  // namespace
}  // namespace kestrel
