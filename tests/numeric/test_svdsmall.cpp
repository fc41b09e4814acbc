// The 9x8 road of svduv: its null vector must be LAPACK dgesvd's, bit for
// bit, and its singular values and other factors must meet the kit contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "numeric/lapwrap.h"
#include "numeric/svdsmall.h"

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

TEST(SmallSvd, NullVectorHasLapackBitsAndValuesAgree) {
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
      small_svd(a, 9, 8, d, u, true, v);
      for (int i = 0; i < 8; ++i) EXPECT_LE(std::fabs(d[i] - s[i]), 1e-13 * s[0]) << k.name << " value " << i;
    }
  }
}

TEST(SmallSvd, LeavesOutOfRangeMatricesToLapack) {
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

// small_svd alone, on its shapes: the factors reconstruct a and are orthogonal.
TEST(SmallSvd, FactorsMeetTheKitContract) {
  std::mt19937 g(99);
  for (int m : {8, 9, 12, 18})
    for (int n : {1, 5, 8, 9}) {
      if (n > m) continue;
      std::vector<double> a(static_cast<std::size_t>(m) * n), u(static_cast<std::size_t>(m) * m), v(81), d(9);
      for (double& x : a) x = uni(g);
      a[0] = 0.0;
      small_svd(a.data(), m, n, d.data(), u.data(), true, v.data());
      for (int k = 1; k < n; ++k) EXPECT_GE(d[k - 1], d[k]);
      double worst = 0.0;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
          double r = 0.0;
          for (int k = 0; k < n; ++k) r += u[i * m + k] * d[k] * v[j * n + k];
          worst = std::fmax(worst, std::fabs(r - a[i * n + j]));
        }
      for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) {
          double s = 0.0;
          for (int i = 0; i < m; ++i) s += u[i * m + p] * u[i * m + q];
          worst = std::fmax(worst, std::fabs(s - (p == q ? 1.0 : 0.0)));
        }
      EXPECT_LT(worst, 1e-13) << m << "x" << n;
    }
}

}  // namespace
}  // namespace kestrel
