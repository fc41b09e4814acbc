// The fundamental-matrix model (Ftools): determinant and cross product,
// design rows, the seven-point pieces (slcm, rroots3 and the sequence with
// nullspace), Sampson errors and weights, the epipole and the oriented
// epipolar test, the rank-two fits u2f / u2fw and singulF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Ftools.h"
#include "numeric/console.h"
#include "numeric/lapwrap.h"
#include "numeric/utools.h"
#include "numeric/workbuf.h"
#include "support/synth.h"

namespace kestrel {
namespace {

using test::SynthPairs;
using test::make_f_scene;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ----------------------------------------------------------- helpers

// Determinant by cofactors along the first row, independent of det3.
double det_ref(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

double frob(const double* m) {
  double s = 0.0;
  for (int i = 0; i < 9; ++i) s += m[i] * m[i];
  return std::sqrt(s);
}

// |det F| / |F|^3: 0 for rank two, scale free. NaN in, NaN out.
double rel_det(const double* F) {
  const double n = frob(F);
  return std::fabs(det_ref(F)) / (n * n * n);
}

// Distance between A and B as directions: max |a/|a| -+ b/|b||, the better
// of the two signs. NaN when either is NaN or zero.
double direction_error(const double* A, const double* B) {
  const double na = frob(A), nb = frob(B);
  double dp = 0.0, dm = 0.0;
  for (int i = 0; i < 9; ++i) {
    const double a = A[i] / na, b = B[i] / nb;
    const double ep = std::fabs(a - b), em = std::fabs(a + b);
    if (std::isnan(ep) || std::isnan(em)) return kNaN;
    dp = std::max(dp, ep);
    dm = std::max(dm, em);
  }
  return std::min(dp, dm);
}

// |u2^T F u1| / (|u2| |F| |u1|) with the homogeneous coordinates as stored.
double rel_epipolar_residual(const double* F, const double* c) {
  const double* u1 = c;
  const double* u2 = c + 3;
  double r = 0.0;
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 3; ++l) r += u2[j] * F[3 * j + l] * u1[l];
  const double n1 = std::sqrt(u1[0] * u1[0] + u1[1] * u1[1] + u1[2] * u1[2]);
  const double n2 = std::sqrt(u2[0] * u2[0] + u2[1] * u2[1] + u2[2] * u2[2]);
  return std::fabs(r) / (n1 * n2 * frob(F));
}

double algebraic(const double* F, const double* c) {
  double r = 0.0;
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 3; ++l) r += c[3 + j] * F[3 * j + l] * c[l];
  return r;
}

void cross_ref(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

std::vector<std::int32_t> iota_idx(int n) {
  std::vector<std::int32_t> idx(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) idx[i] = i;
  return idx;
}

// The F of coordinates scaled by k (x' = k x, y' = k y, w = 1).
void scale_F(const double* F, double k, double* Fk) {
  const double d[3] = {1 / k, 1 / k, 1.0};
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 3; ++l) Fk[3 * j + l] = d[j] * F[3 * j + l] * d[l];
}

// ------------------------------------------------- det3, crossprod_st

TEST(FtoolsDet3, ClosedForm) {
  struct Case {
    const char* name;
    double m[9];
    double det;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0},
      {"two equal rows", {1, 2, 3, 4, 5, 6, 1, 2, 3}, 0.0},
      {"two equal columns", {7, 7, 1, -2, -2, 5, 3, 3, 9}, 0.0},
      {"diagonal", {2, 0, 0, 0, 3, 0, 0, 0, 4}, 24.0},
      {"general", {1, 2, 3, 4, 5, 6, 7, 8, 10}, -3.0},
      {"permutation", {0, 1, 0, 1, 0, 0, 0, 0, 1}, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(det3(c.m), c.det);
    double t[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[3 * j + i] = c.m[3 * i + j];
    EXPECT_EQ(det3(t), c.det);  // the other reading of the same array
  }
}

TEST(FtoolsCrossprod, StridedComponents) {
  // (1, 2, 3) x (4, 5, 6) = (-3, 6, -3), read with strides 1, 2 and 3.
  const double a1[3] = {1, 2, 3}, b1[3] = {4, 5, 6};
  const double a2[6] = {1, -9, 2, -9, 3, -9}, b2[6] = {4, -9, 5, -9, 6, -9};
  const double cols[9] = {1, 4, -9, 2, 5, -9, 3, 6, -9};  // columns 0, 1 of a row-major 3x3
  struct Case {
    const char* name;
    const double *a, *b;
    int st;
  } cases[] = {{"stride 1", a1, b1, 1}, {"stride 2", a2, b2, 2}, {"stride 3", cols, cols + 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double out[3] = {kNaN, kNaN, kNaN};
    crossprod_st(out, c.a, c.b, c.st);
    EXPECT_EQ(out[0], -3.0);
    EXPECT_EQ(out[1], 6.0);
    EXPECT_EQ(out[2], -3.0);
  }
  const double e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0};
  double e3[3];
  crossprod_st(e3, e1, e2, 1);
  EXPECT_EQ(e3[0], 0.0);
  EXPECT_EQ(e3[1], 0.0);
  EXPECT_EQ(e3[2], 1.0);
}

// ------------------------------------------------------ lin_fm, lin_fmN

TEST(FtoolsLinFm, ColumnMajorRowsWithStoredW) {
  // w1 and w2 differ from 1 and are multiplied in as stored.
  const std::vector<double> u = {1, 2, 3, 4, 5, 6, -1, 0.5, 2, 7, -3, 0.25, 9, 8, -1, 1, 2, -2};
  const std::int32_t idx[4] = {2, 0, 1, 2};
  const int n = 4;
  std::vector<double> A(9 * n, kNaN);
  lin_fm(u.data(), A.data(), idx, n);
  for (int i = 0; i < n; ++i) {
    const double* c = u.data() + 6 * idx[i];
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l)
        EXPECT_EQ(A[i + n * (3 * j + l)], c[3 + j] * c[l]) << "row " << i << " col " << 3 * j + l;
  }
  // Row 1 is correspondence 0 = (1, 2, 3 | 4, 5, 6): spot values by hand.
  EXPECT_EQ(A[1 + n * 0], 4.0);   // x2 x1
  EXPECT_EQ(A[1 + n * 2], 12.0);  // x2 w1
  EXPECT_EQ(A[1 + n * 7], 12.0);  // w2 y1
  EXPECT_EQ(A[1 + n * 8], 18.0);  // w2 w1

  for (int m : {0, -2}) {
    std::vector<double> B(9, kNaN);
    lin_fm(u.data(), B.data(), idx, m);
    for (double x : B) EXPECT_TRUE(std::isnan(x));
  }
}

TEST(FtoolsLinFm, RowDotFIsTheEpipolarResidual) {
  const SynthPairs s = make_f_scene(12, 0.5, 0.25, 7u);
  const std::vector<std::int32_t> idx = iota_idx(s.n);
  std::vector<double> A(9 * s.n);
  lin_fm(s.u.data(), A.data(), idx.data(), s.n);
  for (int i = 0; i < s.n; ++i) {
    double dot = 0.0;
    for (int k = 0; k < 9; ++k) dot += A[i + s.n * k] * s.model[k];
    const double r = algebraic(s.model, s.u.data() + 6 * i);
    EXPECT_LT(std::fabs(dot - r), 1e-12 * (1 + std::fabs(r)));
  }
}

TEST(FtoolsLinFmN, RowMajorRowsOfNormalisedPoints) {
  const std::vector<double> u = {10, 20, 5, 30, -40, 2, -6, 8, 1, 0.5, 0.25, 3};
  const double T1[3] = {0.5, -1, 2}, T2[3] = {0.25, 3, -0.5};
  const std::int32_t idx[3] = {1, 0, 1};
  std::vector<double> A(27, kNaN);
  lin_fmN(u.data(), A.data(), idx, 3, T1, T2);
  for (int k = 0; k < 3; ++k) {
    const double* c = u.data() + 6 * idx[k];
    const double x1 = 0.5 * c[0] - 1, y1 = 0.5 * c[1] + 2;  // w ignored
    const double x2 = 0.25 * c[3] + 3, y2 = 0.25 * c[4] - 0.5;
    const double row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1};
    for (int j = 0; j < 9; ++j) EXPECT_DOUBLE_EQ(A[9 * k + j], row[j]) << k << "," << j;
  }
  std::vector<double> B(9, kNaN);
  lin_fmN(u.data(), B.data(), idx, 0, T1, T2);
  for (double x : B) EXPECT_TRUE(std::isnan(x));
}

// ------------------------------------------------------------- rroots3

// Coefficients of k (x - r)(x^2 + b x + c).
std::vector<double> one_real(double k, double r, double b, double c) {
  return {k, k * (b - r), k * (c - r * b), -k * r * c};
}

TEST(FtoolsRroots3, OneRealRoot) {
  struct Case {
    const char* name;
    std::vector<double> c;
    double root;
  };
  const Case cases[] = {
      // R < 0: sqrt(D) - R has no cancellation.
      {"(x-2)(x^2+1)", {1, -2, 1, -2}, 2.0},
      {"x^3 - 27", {1, 0, 0, -27}, 3.0},
      // R > 0 and sqrt(D) <= R: the root comes from the other cube root.
      {"(x+2)(x^2+1)", {1, 2, 1, 2}, -2.0},
      // Q = 0: sqrt(D) - R is exactly 0 here.
      {"x^3 + 8", {1, 0, 0, 8}, -2.0},
      {"(x+1)^3 + 8", {1, 3, 3, 9}, -3.0},
      {"-2 x^3 - 250", {-2, 0, 0, -250}, -5.0},
      // y^3 + 3Q y + 2R with y = -2 a root and |Q|^3 << R^2, both signs of Q.
      {"Q = 1e-7", {1, 0, 3e-7, 8 + 6e-7}, -2.0},
      {"Q = -1e-7", {1, 0, -3e-7, 8 - 6e-7}, -2.0},
      {"5 (Q = 1e-9)", {5, 0, 1.5e-8, 40 + 3e-8}, -2.0},
      // The same with x = y - 1: (x+1)^3 + 3Q (x+1) + 2R.
      {"Q = 1e-7, shifted", {1, 3, 3 + 3e-7, 9 + 9e-7}, -3.0},
      // Scaled and shifted cubics with a known real root.
      {"3(x-1.5)(x^2+x+1)", one_real(3, 1.5, 1, 1), 1.5},
      {"-0.25(x+7)(x^2+0.5x+2)", one_real(-0.25, -7, 0.5, 2), -7.0},
      {"(x-1000)(x^2+1)", one_real(1, 1000, 0, 1), 1000.0},
      {"(x-1e-3)(x^2-x+4)", one_real(1, 1e-3, -1, 4), 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double roots[3] = {kNaN, kNaN, kNaN};
    ASSERT_EQ(rroots3(c.c.data(), roots), 1);
    EXPECT_LT(std::fabs(roots[0] - c.root), 1e-13 * std::max(1.0, std::fabs(c.root)));
  }
}

// Sorted copy of the first m roots.
std::vector<double> sorted_roots(const double* roots, int m) {
  std::vector<double> v(roots, roots + m);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FtoolsRroots3, ThreeRealRoots) {
  struct Case {
    double k, r0, r1, r2;  // k (x - r0)(x - r1)(x - r2), r0 <= r1 <= r2
  };
  const Case cases[] = {{1, 1, 2, 3},       {1, -1, 0.5, 4},   {-3, -10, -9.5, 30},
                        {0.5, -2, 0, 2},    {7, 0.1, 0.2, 0.3}, {1, -1000, 1, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r0 << ", " << c.r1 << ", " << c.r2);
    const double s1 = c.r0 + c.r1 + c.r2, s2 = c.r0 * c.r1 + c.r0 * c.r2 + c.r1 * c.r2,
                 s3 = c.r0 * c.r1 * c.r2;
    const double coef[4] = {c.k, -c.k * s1, c.k * s2, -c.k * s3};
    double roots[3];
    ASSERT_EQ(rroots3(coef, roots), 3);
    const std::vector<double> got = sorted_roots(roots, 3);
    const double scale = std::max({1.0, std::fabs(c.r0), std::fabs(c.r2)});
    EXPECT_LT(std::fabs(got[0] - c.r0), 1e-10 * scale);
    EXPECT_LT(std::fabs(got[1] - c.r1), 1e-10 * scale);
    EXPECT_LT(std::fabs(got[2] - c.r2), 1e-10 * scale);
  }
  // D = 0 exactly with Q != 0: (x - 1)^2 (x + 2) = x^3 - 3x + 2 gives three
  // roots, the second and the third equal.
  const double dbl[4] = {1, 0, -3, 2};
  double roots[3];
  ASSERT_EQ(rroots3(dbl, roots), 3);
  EXPECT_EQ(roots[1], roots[2]);
  EXPECT_LT(std::fabs(roots[0] + 2), 1e-14);
  EXPECT_LT(std::fabs(roots[1] - 1), 1e-14);
}

TEST(FtoolsRroots3, RoundingPastTheArcCosineDomainIsClamped) {
  // Double roots (x - a)^2 (x - b): D is about 0 and rounding puts it on
  // either side. Where it is <= 0, the ratio R/h^3 is about +-1 and may come
  // out just beyond; then the roots must still be finite and right. The
  // preamble below repeats the routine's formulas only to confirm that the
  // sweep reaches that case.
  const double as[] = {-3.3, -1.7, -0.45, 0.1, 0.7, 1.3, 2.9, 5.5, 11.1, 0.3};
  const double bs[] = {-4.1, -0.9, 0.05, 0.6, 2.2, 7.7, -13.0};
  int clamped = 0, three = 0;
  for (double k : {1.0, 2.5, -0.3}) {
    for (double a : as) {
      for (double b : bs) {
        SCOPED_TRACE(testing::Message() << "k " << k << " a " << a << " b " << b);
        const double c[4] = {k, -k * (2 * a + b), k * (a * a + 2 * a * b), -k * a * a * b};
        const double a1 = c[1] / c[0], a2 = c[2] / c[0], a3 = c[3] / c[0];
        const double R = (2 * a1 * a1 * a1 / 27 - a1 * a2 / 3 + a3) / 2;
        const double Q = (3 * a2 - a1 * a1) / 9;
        const double D = R * R + Q * Q * Q;
        if (!(D > 0)) {
          const double h = (R > 0 ? 1.0 : -1.0) * std::sqrt(-Q);
          const double rho = R / (h * h * h);
          if (rho > 1 || rho < -1) ++clamped;
        }
        double roots[3];
        const int m = rroots3(c, roots);
        ASSERT_TRUE(m == 1 || m == 3);
        const double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
        if (m == 1) {  // the double root went complex by rounding; b remains
          EXPECT_LT(std::fabs(roots[0] - b), 1e-6 * scale);
          continue;
        }
        ++three;
        const std::vector<double> got = sorted_roots(roots, 3);
        std::vector<double> want = {a, a, b};
        std::sort(want.begin(), want.end());
        for (int i = 0; i < 3; ++i) EXPECT_LT(std::fabs(got[i] - want[i]), 1e-6 * scale);
      }
    }
  }
  EXPECT_GT(clamped, 0);
  EXPECT_GT(three, 0);
}

TEST(FtoolsRroots3, ZeroLeadingCoefficientGivesNonFiniteRoots) {
  const double c[4] = {0, 1, 2, 3};
  double roots[3];
  const int m = rroots3(c, roots);
  ASSERT_TRUE(m == 1 || m == 3);
  for (int i = 0; i < m; ++i) EXPECT_FALSE(std::isfinite(roots[i]));
}

// ---------------------------------------------------------------- slcm

TEST(FtoolsSlcm, CubicOfTheDeterminantAndDifference) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> d(-1, 1);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    double F1[9], F2[9], B[9];
    for (int i = 0; i < 9; ++i) {
      F1[i] = d(gen);
      F2[i] = d(gen);
    }
    std::memcpy(B, F2, sizeof B);
    double c[4];
    slcm(F1, F2, c);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(F2[i], F1[i] - B[i]);  // F2 now holds D
    for (double x : {-2.0, -0.5, 0.0, 0.3, 1.0, 3.7}) {
      double M[9];
      for (int i = 0; i < 9; ++i) M[i] = x * B[i] + F2[i];
      const double p = ((c[0] * x + c[1]) * x + c[2]) * x + c[3];
      EXPECT_LT(std::fabs(p - det_ref(M)), 1e-12 * (1 + std::fabs(x * x * x)));
    }
    // Every real root makes x F1 + (1 - x) D singular.
    double roots[3];
    const int m = rroots3(c, roots);
    for (int j = 0; j < m; ++j) {
      double M[9];
      for (int i = 0; i < 9; ++i) M[i] = roots[j] * F1[i] + (1 - roots[j]) * F2[i];
      EXPECT_LT(rel_det(M), 1e-10) << "root " << roots[j];
    }
  }
}

// ---------------------------------------------------- seven-point sequence

TEST(FtoolsSevenPoint, CandidatesFitTheSample) {
  // As the driver runs it, on raw pixel coordinates: design rows of all
  // correspondences, the 9x9 system of seven of them with two zero rows,
  // nullspace, slcm, rroots3 and the candidates x F1 + (1 - x) D.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const SynthPairs s = make_f_scene(20, 0.0, 0.0, seed);
    const std::vector<std::int32_t> all = iota_idx(s.n);
    std::vector<double> design(9 * s.n);
    lin_fm(s.u.data(), design.data(), all.data(), s.n);
    const std::int32_t pick[7] = {13, 2, 7, 19, 0, 11, 5};
    double A[81] = {};
    for (int i = 0; i < 7; ++i)
      for (int k = 0; k < 9; ++k) A[9 * i + k] = design[pick[i] + s.n * k];
    double basis[81];
    std::int32_t work[18];
    ASSERT_EQ(nullspace(A, basis, 9, work), 2);
    const double* F1 = basis;
    double* D = basis + 9;
    double c[4], roots[3];
    slcm(F1, D, c);
    const int m = rroots3(c, roots);
    ASSERT_TRUE(m == 1 || m == 3);
    double best = kNaN;
    int best_j = -1;
    double cand[3][9];
    for (int j = 0; j < m; ++j) {
      double* F = cand[j];
      for (int i = 0; i < 9; ++i) F[i] = roots[j] * F1[i] + (1 - roots[j]) * D[i];
      for (int i = 0; i < 7; ++i)
        EXPECT_LT(rel_epipolar_residual(F, s.u.data() + 6 * pick[i]), 1e-10) << "root " << j;
      EXPECT_LT(rel_det(F), 1e-9) << "root " << j;
      const double e = direction_error(F, s.model);
      if (best_j < 0 || e < best) {
        best = e;
        best_j = j;
      }
    }
    // One candidate is the true F, and it passes the orientation test.
    EXPECT_LT(best, 1e-6);
    ASSERT_GE(best_j, 0);
    EXPECT_EQ(all_ori_valid(cand[best_j], s.u.data(), pick, 7), 1);
  }
}

// ------------------------------------------------------------- FDs, exFDs

TEST(FtoolsFDs, ExactCorrespondencesHaveZeroError) {
  // F = [[0,0,0],[0,0,-3],[0,4,0]]: u2^T F u1 = 4 y1 w2 - 3 y2 w1, zero
  // exactly for 4 y1 = 3 y2 whatever x1 and x2.
  const double F[9] = {0, 0, 0, 0, 0, -3, 0, 4, 0};
  const std::vector<double> u = {5, 3, 1, -7, 4, 1, 0, -6, 1, 100, -8, 1, 1e3, 0, 1, 2, 0, 1};
  double err[3] = {kNaN, kNaN, kNaN};
  FDs(u.data(), F, err, 3);
  for (double e : err) EXPECT_EQ(e, 0.0);

  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const SynthPairs s = make_f_scene(50, 0.0, 0.0, seed);
    std::vector<double> e(s.n, kNaN);
    FDs(s.u.data(), s.model, e.data(), s.n);
    for (int i = 0; i < s.n; ++i) EXPECT_LT(e[i], 1e-16) << "seed " << seed << " pair " << i;
  }
}

TEST(FtoolsFDs, ErrorIsTheSquaredFirstOrderDistance) {
  // With F as above, r = 4 y1 - 3 y2 and the gradient over (x1, y1, x2, y2)
  // is (0, 4, 0, -3), of length 5. (1, -2) has r = 10: distance 2, error 4.
  const double F[9] = {0, 0, 0, 0, 0, -3, 0, 4, 0};
  const double u[6] = {9, 1, 1, -4, -2, 1};
  double err;
  FDs(u, F, &err, 1);
  EXPECT_EQ(err, 4.0);
  EXPECT_TRUE(err <= 4.0);   // an inlier at THRESHOLD 4 ...
  EXPECT_FALSE(err <= 3.0);  // ... but not at 3

  // On a real geometry: move exact correspondences by distance 2 along the
  // unit gradient of u2^T F u1 over (x1, y1, x2, y2); the error is 4 to
  // first order.
  const SynthPairs s = make_f_scene(30, 0.0, 0.0, 21u);
  std::vector<double> moved = s.u;
  const double* f = s.model;
  for (int i = 0; i < s.n; ++i) {
    double* c = moved.data() + 6 * i;
    const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4];
    const double g[4] = {f[0] * x2 + f[3] * y2 + f[6], f[1] * x2 + f[4] * y2 + f[7],
                         f[0] * x1 + f[1] * y1 + f[2], f[3] * x1 + f[4] * y1 + f[5]};
    const double gn = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3]);
    c[0] += 2 * g[0] / gn;
    c[1] += 2 * g[1] / gn;
    c[3] += 2 * g[2] / gn;
    c[4] += 2 * g[3] / gn;
  }
  std::vector<double> e(s.n);
  FDs(moved.data(), s.model, e.data(), s.n);
  for (int i = 0; i < s.n; ++i) EXPECT_LT(std::fabs(e[i] - 4.0), 1e-2) << "pair " << i;
}

TEST(FtoolsFDs, ScaleOfFChangesWeightsOnly) {
  const SynthPairs s = make_f_scene(40, 1.0, 0.3, 9u);
  std::vector<double> e0(s.n), w0(s.n), f0(s.n);
  exFDs(s.u.data(), s.model, e0.data(), w0.data(), s.n);
  FDs(s.u.data(), s.model, f0.data(), s.n);
  for (int i = 0; i < s.n; ++i) {
    EXPECT_DOUBLE_EQ(f0[i], e0[i]);
    // The weight is 1/sqrt(g^2): the error is (r * w)^2.
    const double rw = algebraic(s.model, s.u.data() + 6 * i) * w0[i];
    EXPECT_LT(std::fabs(rw * rw - e0[i]), 1e-10 * (1 + e0[i]));
  }
  for (double k : {-1.0, 7.0, 1e-3, -2.5e4, 1e6}) {
    SCOPED_TRACE(k);
    double Fk[9];
    for (int i = 0; i < 9; ++i) Fk[i] = k * s.model[i];
    std::vector<double> ek(s.n), wk(s.n), fk(s.n);
    exFDs(s.u.data(), Fk, ek.data(), wk.data(), s.n);
    FDs(s.u.data(), Fk, fk.data(), s.n);
    for (int i = 0; i < s.n; ++i) {
      EXPECT_LT(std::fabs(ek[i] - e0[i]), 1e-12 * (1 + e0[i]));
      EXPECT_LT(std::fabs(fk[i] - e0[i]), 1e-12 * (1 + e0[i]));
      EXPECT_LT(std::fabs(wk[i] * std::fabs(k) - w0[i]), 1e-12 * w0[i]);
    }
  }
}

TEST(FtoolsFDs, ReadsXAndYAsStoredAndIgnoresW) {
  const SynthPairs s = make_f_scene(1, 0.0, 0.0, 4u);
  const double* c = s.u.data();
  const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4];
  // Same x and y, other w: same error. Same point with x, y doubled and
  // w = 2: x and y are taken as they are, so the error is not 0.
  const std::vector<double> u = {x1,     y1,     1, x2 + 3, y2, 1,  //
                                 x1,     y1,     5, x2 + 3, y2, -3,
                                 2 * x1, 2 * y1, 2, x2,     y2, 1,
                                 x1,     y1,     1, x2,     y2, 1};
  double e[4];
  FDs(u.data(), s.model, e, 4);
  EXPECT_GT(e[0], 0.0);
  EXPECT_EQ(e[1], e[0]);
  EXPECT_LT(e[3], 1e-16);
  EXPECT_GT(e[2], 1.0);
}

TEST(FtoolsFDs, DegenerateInputs) {
  const SynthPairs s = make_f_scene(5, 1.0, 0.0, 2u);
  // n <= 0: nothing written.
  for (int n : {0, -4}) {
    double e[2] = {kNaN, kNaN}, w[2] = {-1, -1};
    FDs(s.u.data(), s.model, e, n);
    exFDs(s.u.data(), s.model, e, w, n);
    EXPECT_TRUE(std::isnan(e[0]) && std::isnan(e[1]));
    EXPECT_EQ(w[0], -1.0);
    EXPECT_EQ(w[1], -1.0);
  }
  // The zero model: 0/0 errors, infinite weights; never an inlier.
  const double Z[9] = {};
  std::vector<double> e(s.n), w(s.n);
  exFDs(s.u.data(), Z, e.data(), w.data(), s.n);
  for (int i = 0; i < s.n; ++i) {
    EXPECT_TRUE(std::isnan(e[i]));
    EXPECT_FALSE(e[i] <= 1e300);
    EXPECT_TRUE(std::isinf(w[i]));
  }
}

// ------------------------------------------------ epipole, orientation

TEST(FtoolsEpipole, RankTwoEpipoleIsTheNullVector) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const SynthPairs s = make_f_scene(1, 0.0, 0.0, seed);
    const double* F = s.model;
    double e[3], want[3];
    epipole(e, F);
    cross_ref(F, F + 6, want);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i], want[i]);
    const double en = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    for (int r = 0; r < 3; ++r)
      EXPECT_LT(std::fabs(F[3 * r] * e[0] + F[3 * r + 1] * e[1] + F[3 * r + 2] * e[2]),
                1e-12 * en);
  }
}

TEST(FtoolsEpipole, FallsBackToR2xR3WhenR1xR3VanishesToTheTolerance) {
  // r1 and r3 chosen so that r1 x r3 is exactly v times the unit vector of
  // one component; the closed interval [-1.9984e-15, 1.9984e-15] (and NaN)
  // falls back to r2 x r3.
  const double lim = 1.9984e-15;
  struct Value {
    double v;
    bool fallback;
  } values[] = {{lim, true},
                {-lim, true},
                {std::nextafter(lim, 1.0), false},
                {std::nextafter(-lim, -1.0), false},
                {kNaN, true},
                {0.0, true},
                {1.0, false}};
  for (int comp = 0; comp < 3; ++comp) {
    for (const Value& val : values) {
      SCOPED_TRACE(testing::Message() << "component " << comp << " value " << val.v);
      const double v = val.v;
      double F[9] = {0, 0, 0, 1, 2, 3, 0, 0, 0};
      if (comp == 0) { F[1] = v; F[8] = 1; }  // (0, v, 0) x (0, 0, 1) = (v, 0, 0)
      if (comp == 1) { F[2] = v; F[6] = 1; }  // (0, 0, v) x (1, 0, 0) = (0, v, 0)
      if (comp == 2) { F[0] = v; F[7] = 1; }  // (v, 0, 0) x (0, 1, 0) = (0, 0, v)
      double e[3], want[3];
      epipole(e, F);
      cross_ref(val.fallback ? F + 3 : F, F + 6, want);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i], want[i]) << "e[" << i << "]";
    }
  }
  // r1 parallel to r3, a rank-two F: the fallback is its null vector.
  const double F[9] = {1, 2, 3, 0, 1, 5, 2, 4, 6};
  double e[3], want[3];
  epipole(e, F);
  cross_ref(F + 3, F + 6, want);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i], want[i]);
  for (int r = 0; r < 3; ++r)
    EXPECT_EQ(F[3 * r] * e[0] + F[3 * r + 1] * e[1] + F[3 * r + 2] * e[2], 0.0);
}

TEST(FtoolsGetorisig, HandComputedSignValues) {
  struct Case {
    double F[9], e[3], c[6], s;
  } cases[] = {
      // (1*3 + 4*4 + 7*2) * (2*1 - 3*2) = 33 * -4.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3}, {1, 2, 1, 3, 4, 2}, -132.0},
      // (2) * (0*1 - 1*7).
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 1}, {5, 7, 1, 2, 9, 3}, -14.0},
      // w1 = -1: (1*1 + 0 + 0) * (1*(-1) - 0) = -1.
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {5, 1, 0}, {3, 3, -1, 1, 0, 1}, -1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getorisig(c.F, c.e, c.c), c.s);
    double negF[9];
    for (int i = 0; i < 9; ++i) negF[i] = -c.F[i];
    EXPECT_EQ(getorisig(negF, c.e, c.c), -c.s);
  }
}

TEST(FtoolsOrientation, SampleSignsAgainstTheFirst) {
  // Seven true correspondences of a scene in front of both cameras pass;
  // negating one point's homogeneous coordinates flips its sign value.
  const SynthPairs s = make_f_scene(7, 0.0, 0.0, 31u);
  const std::vector<std::int32_t> idx = iota_idx(7);
  double e[3];
  epipole(e, s.model);
  const double Frank1[9] = {1, 2, 3, 2, 4, 6, -1, -2, -3};
  enum Edit { none, neg_u1, neg_u2, first_on_epipole };
  struct Case {
    const char* name;
    std::vector<std::pair<int, Edit>> edits;
    int count;
    const double* F;
    int expect;
  } cases[] = {
      {"true correspondences", {}, 7, s.model, 1},
      {"all second points negated",
       {{0, neg_u2}, {1, neg_u2}, {2, neg_u2}, {3, neg_u2}, {4, neg_u2}, {5, neg_u2}, {6, neg_u2}},
       7, s.model, 1},
      {"one second point negated", {{4, neg_u2}}, 7, s.model, 0},
      {"one first point negated", {{2, neg_u1}}, 7, s.model, 0},
      {"last one negated", {{6, neg_u2}}, 7, s.model, 0},
      {"the reference negated", {{0, neg_u1}}, 7, s.model, 0},
      {"first sign value 0", {{0, first_on_epipole}, {3, neg_u2}}, 7, s.model, 1},
      {"count 1", {{0, neg_u2}}, 1, s.model, 1},
      {"count 2, opposite", {{1, neg_u1}}, 2, s.model, 0},
      {"rank one: zero epipole", {{3, neg_u2}}, 7, Frank1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> u = s.u;
    for (const auto& ed : c.edits) {
      double* col = u.data() + 6 * ed.first;
      if (ed.second == neg_u1)
        for (int i = 0; i < 3; ++i) col[i] = -col[i];
      if (ed.second == neg_u2)
        for (int i = 3; i < 6; ++i) col[i] = -col[i];
      if (ed.second == first_on_epipole)
        for (int i = 0; i < 3; ++i) col[i] = e[i];
    }
    if (c.F == s.model) {  // the case is about signs, so they must not be 0
      const double s0 = getorisig(c.F, e, u.data());
      if (c.edits.empty() || c.edits[0].second != first_on_epipole) {
        EXPECT_NE(s0, 0.0);
      } else {
        EXPECT_EQ(s0, 0.0);
      }
    }
    EXPECT_EQ(all_ori_valid(c.F, u.data(), idx.data(), c.count), c.expect);
    double negF[9];
    for (int i = 0; i < 9; ++i) negF[i] = -c.F[i];
    EXPECT_EQ(all_ori_valid(negF, u.data(), idx.data(), c.count), c.expect) << "with -F";
  }
  // An empty list passes without reading it.
  EXPECT_EQ(all_ori_valid(s.model, s.u.data(), nullptr, 0), 1);
}

// ------------------------------------------------------------- u2f, u2fw

TEST(FtoolsU2f, ExactCorrespondencesGiveTheTrueF) {
  // Both sides of the 8/9 border and a large n; coordinates scaled by 1e6 and
  // 1e-3 on the normalised path. The listed correspondences are the inliers
  // of a set with outliers, in shuffled order.
  struct Case {
    int n;
    double scale, tol;
  } cases[] = {{8, 1, 1e-8},    {9, 1, 1e-10},    {10, 1, 1e-10},  {100, 1, 1e-10},
               {9, 1e6, 1e-10}, {100, 1e6, 1e-10}, {50, 1e-3, 1e-10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " scale " << c.scale);
    SynthPairs s = make_f_scene(2 * c.n, 0.0, 0.5, 100u + c.n);
    for (int i = 0; i < s.n; ++i) {
      double* col = s.u.data() + 6 * i;
      col[0] *= c.scale;
      col[1] *= c.scale;
      col[3] *= c.scale;
      col[4] *= c.scale;
    }
    std::vector<std::int32_t> idx;
    for (int i = s.n - 1; i >= 0; --i)
      if (s.inlier[i]) idx.push_back(i);
    ASSERT_GE(static_cast<int>(idx.size()), c.n);
    idx.resize(c.n);
    std::shuffle(idx.begin(), idx.end(), std::mt19937(c.n));
    double truth[9];
    scale_F(s.model, c.scale, truth);

    double F[9], G[9];
    std::vector<double> work(9 * c.n, kNaN);
    u2f(s.u.data(), idx.data(), c.n, F, work.data());
    u2f(s.u.data(), idx.data(), c.n, G, nullptr);
    EXPECT_LT(direction_error(F, truth), c.tol);
    EXPECT_LT(rel_det(F), 1e-12);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(F[i], G[i]);  // own scratch, same fit
  }
}

TEST(FtoolsU2f, RankTwoForNoisyInput) {
  for (int n : {8, 9, 12, 50, 300}) {
    SCOPED_TRACE(n);
    const SynthPairs s = make_f_scene(n, 1.0, 0.0, 200u + n);
    const std::vector<std::int32_t> idx = iota_idx(n);
    double F[9];
    u2f(s.u.data(), idx.data(), n, F, nullptr);
    EXPECT_LT(rel_det(F), 1e-12);
    if (n >= 50) {  // the fit explains the noise: mean error about sigma^2
      std::vector<double> e(n);
      FDs(s.u.data(), F, e.data(), n);
      double mean = 0.0;
      for (double x : e) mean += x / n;
      EXPECT_LT(mean, 2.0);
      EXPECT_LT(direction_error(F, s.model), 0.05);
    }
  }
}

TEST(FtoolsU2f, FewerThanEightGiveARankTwoNullVector) {
  // Only the n listed correspondences are real; every other column is NaN,
  // so a read beyond them would show. The result comes from a unit null
  // vector v of the n equations by dropping v's smallest singular value s3:
  // |F|^2 = 1 - s3^2, and every equation is off by at most s3 |u1| |u2|.
  for (int n : {1, 2, 5, 7, 8}) {
    SCOPED_TRACE(n);
    const SynthPairs s = make_f_scene(n, 1.0, 0.0, 300u + n);
    std::vector<double> u(6 * 3 * n, kNaN);
    std::vector<std::int32_t> idx(n);
    for (int k = 0; k < n; ++k) {
      idx[k] = 3 * k + 1;
      std::copy(s.u.begin() + 6 * k, s.u.begin() + 6 * k + 6, u.begin() + 6 * idx[k]);
    }
    for (bool weighted : {false, true}) {
      SCOPED_TRACE(weighted ? "u2fw" : "u2f");
      std::vector<double> weights(3 * n, kNaN);
      for (int k = 0; k < n; ++k) weights[idx[k]] = 0.5 + k;
      double F[9];
      if (weighted)
        u2fw(u.data(), idx.data(), weights.data(), n, F, nullptr);
      else
        u2f(u.data(), idx.data(), n, F, nullptr);
      const double nf = frob(F);
      ASSERT_TRUE(std::isfinite(nf));
      EXPECT_GT(nf, 0.5);
      EXPECT_LT(nf, 1 + 1e-12);
      EXPECT_LT(rel_det(F), 1e-12);
      const double s3 = std::sqrt(std::max(0.0, 1 - nf * nf));
      for (int k = 0; k < n; ++k) {
        const double* c = u.data() + 6 * idx[k];
        const double n1 = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        const double n2 = std::sqrt(c[3] * c[3] + c[4] * c[4] + c[5] * c[5]);
        EXPECT_LT(std::fabs(algebraic(F, c)), (s3 + 1e-7) * n1 * n2) << "equation " << k;
      }
    }
  }
}

TEST(FtoolsU2f, NoEquationGivesTheZeroModel) {
  for (int n : {0, -1}) {
    double F[9];
    std::fill(F, F + 9, kNaN);
    u2f(nullptr, nullptr, n, F, nullptr);
    for (double x : F) EXPECT_EQ(x, 0.0);
    std::fill(F, F + 9, kNaN);
    u2fw(nullptr, nullptr, nullptr, n, F, nullptr);
    for (double x : F) EXPECT_EQ(x, 0.0);
  }
}

TEST(FtoolsU2f, NonFiniteEquationsUpToEightGiveTheZeroModel) {
  // An infinite coordinate or weight among at most eight equations: the zero
  // model (the decomposition is not attempted on such rows).
  const SynthPairs s = make_f_scene(8, 0.5, 0.0, 71u);
  const std::vector<std::int32_t> idx = iota_idx(8);
  const double inf = std::numeric_limits<double>::infinity();
  for (int n : {5, 8}) {
    SCOPED_TRACE(n);
    std::vector<double> u = s.u;
    u[6 * 3 + 4] = inf;
    double F[9];
    std::fill(F, F + 9, kNaN);
    u2f(u.data(), idx.data(), n, F, nullptr);
    for (double x : F) EXPECT_EQ(x, 0.0);
    std::vector<double> w(8, 1.0);
    w[1] = inf;
    std::fill(F, F + 9, kNaN);
    u2fw(s.u.data(), idx.data(), w.data(), n, F, nullptr);
    for (double x : F) EXPECT_EQ(x, 0.0);
  }
}

TEST(FtoolsU2f, FailedScratchAllocationGivesTheZeroModel) {
  const SynthPairs s = make_f_scene(20, 0.5, 0.0, 41u);
  const std::vector<std::int32_t> idx = iota_idx(s.n);
  double F[9];
  std::fill(F, F + 9, kNaN);
  fail_allocation_after(0);
  u2f(s.u.data(), idx.data(), s.n, F, nullptr);
  fail_allocation_after(-1);
  for (double x : F) EXPECT_EQ(x, 0.0);
  // With the scratch area lent, the same call needs no allocation and
  // gives the ordinary fit.
  double G[9];
  u2f(s.u.data(), idx.data(), s.n, G, nullptr);
  ASSERT_LT(rel_det(G), 1e-12);
  std::vector<double> work(9 * s.n);
  fail_allocation_after(0);
  u2f(s.u.data(), idx.data(), s.n, F, work.data());
  fail_allocation_after(-1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(F[i], G[i]);
}

TEST(FtoolsU2f, CoincidentPointsOfOneImage) {
  // All second-image points equal: its normalising scale is 0 and rows 0 and
  // 1 of the result are zero; all first-image points equal: columns 0, 1.
  const SynthPairs s = make_f_scene(12, 1.0, 0.0, 51u);
  const std::vector<std::int32_t> idx = iota_idx(s.n);
  for (int image : {1, 2}) {
    SCOPED_TRACE(image);
    std::vector<double> u = s.u;
    const int off = image == 1 ? 0 : 3;
    for (int i = 0; i < s.n; ++i) {
      u[6 * i + off] = 100.0;
      u[6 * i + off + 1] = 200.0;
    }
    double F[9];
    u2f(u.data(), idx.data(), s.n, F, nullptr);
    for (int i = 0; i < 9; ++i) {
      EXPECT_TRUE(std::isfinite(F[i]));
      const bool zeroed = image == 2 ? i < 6 : (i % 3) < 2;
      if (zeroed) {
        EXPECT_EQ(F[i], 0.0) << i;
      }
    }
  }
}

TEST(FtoolsU2fw, WeightsAgainstTheUnweightedFit) {
  struct Case {
    int n;
    double c;      // every weight; 0 marks random non-zero weights
    bool exact;    // unit weights: the same arithmetic as u2f
    double tol;
  } cases[] = {{8, 1.0, true, 0},   {9, 1.0, true, 0},    {30, 1.0, true, 0},
               {8, 3.7, false, 1e-9}, {30, 3.7, false, 1e-9}, {30, -0.2, false, 1e-9},
               {200, 1e3, false, 1e-9}, {8, 0.0, false, 1e-7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " weight " << c.c);
    const SynthPairs s = make_f_scene(c.n, 0.7, 0.0, 400u + c.n);
    const std::vector<std::int32_t> idx = iota_idx(c.n);
    std::vector<double> w(c.n, c.c);
    if (c.c == 0.0) {  // eight equations scaled by any non-zero weights
      std::mt19937 gen(c.n);
      std::uniform_real_distribution<double> d(0.1, 10.0);
      for (int i = 0; i < c.n; ++i) w[i] = (i % 3 == 0 ? -1 : 1) * d(gen);
    }
    double F[9], G[9];
    u2f(s.u.data(), idx.data(), c.n, F, nullptr);
    u2fw(s.u.data(), idx.data(), w.data(), c.n, G, nullptr);
    if (c.exact)
      for (int i = 0; i < 9; ++i) EXPECT_EQ(G[i], F[i]);
    else
      EXPECT_LT(direction_error(G, F), c.tol);
    EXPECT_LT(rel_det(G), 1e-12);
  }
}

TEST(FtoolsU2fw, WeightsAreIndexedByCorrespondence) {
  // Outliers weighted 0 drop out of the fit: on exact inliers the result is
  // the true F. The list is shuffled, so weights read by list position
  // would weight the wrong correspondences. Unweighted, the outliers spoil
  // the fit.
  const SynthPairs s = make_f_scene(40, 0.0, 0.25, 61u);
  std::vector<std::int32_t> idx = iota_idx(s.n);
  std::shuffle(idx.begin(), idx.end(), std::mt19937(61));
  std::vector<double> w(s.n);
  for (int i = 0; i < s.n; ++i) w[i] = s.inlier[i] ? 1.0 + 0.1 * (i % 5) : 0.0;
  double F[9], G[9];
  u2fw(s.u.data(), idx.data(), w.data(), s.n, F, nullptr);
  EXPECT_LT(direction_error(F, s.model), 1e-9);
  u2f(s.u.data(), idx.data(), s.n, G, nullptr);
  EXPECT_GT(direction_error(G, s.model), 1e-3);
}

// --------------------------------------------------------------- singulF

std::string g_console;
void capture(const char* text) { g_console += text; }

// Singular values of the row-major 3x3 m, descending.
void singular_values(const double* m, double* sv) {
  double a[9], U[9], VT[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i + 3 * j] = m[3 * i + j];
  ASSERT_EQ(lap_SVD(sv, a, U, 3, VT, 3), 0);
}

TEST(FtoolsSingulF, NearestRankTwo) {
  g_console.clear();
  const ConsoleSink old = set_console_sink(capture);

  double D[9] = {3, 0, 0, 0, 2, 0, 0, 0, 1};
  singulF(D);
  const double want[9] = {3, 0, 0, 0, 2, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_LT(std::fabs(D[i] - want[i]), 1e-14) << i;

  // Already of rank two (and not symmetric, so a transposed result shows).
  for (std::uint32_t seed : {1u, 2u}) {
    const SynthPairs s = make_f_scene(1, 0.0, 0.0, seed);
    double F[9];
    std::memcpy(F, s.model, sizeof F);
    singulF(F);
    for (int i = 0; i < 9; ++i) EXPECT_LT(std::fabs(F[i] - s.model[i]), 1e-14) << i;
  }
  const double upper[9] = {1, 2, 0, 0, 1, 5, 0, 0, 0};
  double Fu[9];
  std::memcpy(Fu, upper, sizeof Fu);
  singulF(Fu);
  for (int i = 0; i < 9; ++i) EXPECT_LT(std::fabs(Fu[i] - upper[i]), 1e-14) << i;

  // A general matrix: singular values (s0, s1, 0), at distance s2 from it.
  std::mt19937 gen(8);
  std::uniform_real_distribution<double> d(-3, 3);
  for (int trial = 0; trial < 10; ++trial) {
    double A[9], F[9], sa[3], sf[3];
    for (double& x : A) x = d(gen);
    std::memcpy(F, A, sizeof F);
    singulF(F);
    singular_values(A, sa);
    singular_values(F, sf);
    EXPECT_LT(std::fabs(sf[0] - sa[0]), 1e-13 * sa[0]);
    EXPECT_LT(std::fabs(sf[1] - sa[1]), 1e-13 * sa[0]);
    EXPECT_LT(sf[2], 1e-14 * sa[0]);
    double dist = 0.0;
    for (int i = 0; i < 9; ++i) dist += (A[i] - F[i]) * (A[i] - F[i]);
    EXPECT_LT(std::fabs(std::sqrt(dist) - sa[2]), 1e-13 * sa[0]);
  }
  set_console_sink(old);
  EXPECT_EQ(g_console, "");  // the failure message only on failure
}

}  // namespace
}  // namespace kestrel
