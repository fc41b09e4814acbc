// The 9x8 road of svduv (svd98.h): its null vector must be LAPACK dgesvd's,
// bit for bit, and its singular values and other factors must meet the kit
// contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "numeric/fpenv.h"
#include "numeric/lapwrap.h"
#include "numeric/svd98.h"

namespace kestrel {
namespace {

// dgesvd of the 8x9 column-major reading of the row-major 9x8 a: the
// singular values and the ninth row of V^T (= the null vector).
void lapack_reference(const double* a, double* s, double* h) {
  double A[72], U[64], VT[81];
  std::memcpy(A, a, sizeof A);
  lapack_int m = 8, n = 9, lwork = -1, info = 0;
  double q = 0.0;
  dgesvd_("A", "A", &m, &n, A, &m, s, U, &m, VT, &n, &q, &lwork, &info);
  std::vector<double> work(static_cast<std::size_t>(q));
  lwork = static_cast<lapack_int>(q);
  [[maybe_unused]] LapackPrecision precision;
  dgesvd_("A", "A", &m, &n, A, &m, s, U, &m, VT, &n, work.data(), &lwork, &info);
  for (int i = 0; i < 9; ++i) h[i] = VT[8 + 9 * i];
}

struct Kind {
  const char* name;
  // Fills a 9x8 row-major matrix from the generator.
  void (*fill)(std::mt19937& g, double* a);
};

std::uniform_real_distribution<double> uni(-1.0, 1.0);

const Kind kKinds[] = {
    {"uniform", [](std::mt19937& g, double* a) { for (int i = 0; i < 72; ++i) a[i] = uni(g); }},
    // Rows scaled like the design rows of pixel coordinates (x x', x, 1).
    {"graded", [](std::mt19937& g, double* a) {
       for (int i = 0; i < 9; ++i)
         for (int j = 0; j < 8; ++j) a[8 * i + j] = uni(g) * std::pow(10.0, (i % 3) * 2.5);
     }},
    // Rank seven: two equal equations.
    {"rank seven", [](std::mt19937& g, double* a) {
       for (int i = 0; i < 72; ++i) a[i] = uni(g);
       for (int i = 0; i < 9; ++i) a[8 * i + 5] = a[8 * i + 2];
     }},
    // Zeros in many places: the reflectors' trailing-zero trimming.
    {"sparse", [](std::mt19937& g, double* a) {
       for (int i = 0; i < 72; ++i) a[i] = (g() % 3 == 0) ? uni(g) : 0.0;
     }},
    // Whole zero rows and columns, including the last.
    {"zero lines", [](std::mt19937& g, double* a) {
       for (int i = 0; i < 72; ++i) a[i] = uni(g);
       const int r = static_cast<int>(g() % 9), c = static_cast<int>(g() % 8);
       for (int j = 0; j < 8; ++j) a[8 * r + j] = 0.0;
       for (int i = 0; i < 9; ++i) a[8 * i + c] = 0.0;
       for (int j = 0; j < 8; ++j) a[8 * 8 + j] = 0.0;
     }},
    // Entries near the ends of dnrm2's unscaled range.
    {"tiny and huge", [](std::mt19937& g, double* a) {
       const double scale = (g() % 2) ? 1e-130 : 1e130;
       for (int i = 0; i < 72; ++i) a[i] = uni(g) * scale * ((i % 7 == 0) ? 1e-20 : 1.0);
     }},
};

// The replica follows the reference LAPACK and BLAS that the build links by
// default; another LAPACK rounds otherwise (and svduv then leaves it alone).
TEST(SmallSvd, NullVectorHasLapackBitsAndValuesAgree) {
#ifndef KESTREL_LAPACK_IS_REFERENCE
  GTEST_SKIP() << "not linked with the reference LAPACK";
#endif
  for (const Kind& k : kKinds) {
    std::mt19937 g(12345);
    for (int trial = 0; trial < 400; ++trial) {
      double a[72], h[9], href[9], s[8], d[8], u[81], v[64];
      k.fill(g, a);
      lapack_reference(a, s, href);
      ASSERT_TRUE(lapack_null98(a, h)) << k.name;
      for (int i = 0; i < 9; ++i)
        ASSERT_EQ(std::memcmp(&h[i], &href[i], sizeof(double)), 0)
            << k.name << " trial " << trial << " entry " << i << ": " << h[i] << " vs " << href[i];
      svd98(a, d, u, v);
      for (int i = 0; i < 8; ++i) EXPECT_LE(std::fabs(d[i] - s[i]), 1e-13 * s[0]) << k.name << " value " << i;
    }
  }
}

TEST(SmallSvd, LeavesOutOfRangeMatricesToLapack) {
#ifndef KESTREL_LAPACK_IS_REFERENCE
  GTEST_SKIP() << "not linked with the reference LAPACK";
#endif
  double a[72], h[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  for (double scale : {1e-150, 1e150}) {
    for (int i = 0; i < 72; ++i) a[i] = scale * (1 + i % 5);
    EXPECT_FALSE(lapack_null98(a, h));
    EXPECT_EQ(h[0], 7.0);
  }
  for (double& x : a) x = 0.0;  // the zero matrix: every vector is a null vector
  double s[8], href[9];
  lapack_reference(a, s, href);
  ASSERT_TRUE(lapack_null98(a, h));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(h[i], href[i]);
}

// svd98 alone: the factors reconstruct a and are orthogonal, on every kind
// of matrix above.
TEST(SmallSvd, FactorsMeetTheKitContract) {
  for (const Kind& k : kKinds) {
    std::mt19937 g(99);
    for (int trial = 0; trial < 50; ++trial) {
      double a[72], d[8], u[81], v[64];
      k.fill(g, a);
      svd98(a, d, u, v);
      double amax = 0.0;
      for (double x : a) amax = std::fmax(amax, std::fabs(x));
      for (int i = 1; i < 8; ++i) EXPECT_GE(d[i - 1], d[i]) << k.name;
      EXPECT_GE(d[7], 0.0) << k.name;
      double rec = 0.0, orth = 0.0;
      for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 8; ++j) {
          double r = 0.0;
          for (int l = 0; l < 8; ++l) r += u[i * 9 + l] * d[l] * v[j * 8 + l];
          rec = std::fmax(rec, std::fabs(r - a[i * 8 + j]));
        }
      for (int p = 0; p < 9; ++p)
        for (int q = 0; q < 9; ++q) {
          double s = 0.0;
          for (int i = 0; i < 9; ++i) s += u[i * 9 + p] * u[i * 9 + q];
          orth = std::fmax(orth, std::fabs(s - (p == q ? 1.0 : 0.0)));
        }
      for (int p = 0; p < 8; ++p)
        for (int q = 0; q < 8; ++q) {
          double s = 0.0;
          for (int i = 0; i < 8; ++i) s += v[i * 8 + p] * v[i * 8 + q];
          orth = std::fmax(orth, std::fabs(s - (p == q ? 1.0 : 0.0)));
        }
      EXPECT_LT(rec, 1e-13 * amax) << k.name << " trial " << trial;
      EXPECT_LT(orth, 1e-13) << k.name << " trial " << trial;
    }
  }
}

}  // namespace
}  // namespace kestrel
