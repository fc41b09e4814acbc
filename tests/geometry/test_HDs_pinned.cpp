// HDs pinned bit for bit against a plain one-pair-at-a-time loop written
// here: the pass works on four pairs at a time and is built for more than one
// instruction set, and every lane must still round exactly as the loop does,
// infinities and signed zeros included. A NaN must stay a NaN; its sign and
// payload are not pinned (they depend on the operand order the compiler
// picks for a commutative operation, and nothing downstream reads them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "geometry/Htools.h"
#include "support/bits.h"

namespace kestrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The squared Sampson error as a plain loop: residuals from the design rows
// in column order, the closed-form pseudo-inverse of J, the squared norm.
void reference_hds(const double* A, const double* u, const double* h, double* err, int n) {
  const std::ptrdiff_t ld = 2 * static_cast<std::ptrdiff_t>(n);
  for (int i = 0; i < n; ++i) {
    const double* row = A + 2 * static_cast<std::ptrdiff_t>(i);
    double r1 = 0.0, r2 = 0.0;
    for (int j = 0; j < 9; ++j) {
      r1 += row[j * ld] * h[j];
      r2 += row[j * ld + 1] * h[j];
    }
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(i);
    const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4];
    const double a = h[0] - x1 * h[2], b = h[3] - x1 * h[5];
    const double e = h[1] - y1 * h[2], f = h[4] - y1 * h[5];
    const double cc = -h[8] - h[2] * x2 - h[5] * y2;
    const double g = cc * cc;
    const double N0 = a * (g + f * f) - b * e * f;
    const double N1 = b * (e * e + g) - a * e * f;
    const double N2 = cc * (e * e + f * f + g);
    const double D = a * N0 + b * N1 + cc * N2;
    double P[8];
    P[0] = N0 / D;
    P[1] = N1 / D;
    P[2] = N2 / D;
    P[3] = -cc * (a * e + b * f) / D;
    P[4] = ((b * b + g) * e - a * b * f) / D;
    P[5] = (f * (a * a + g) - a * b * e) / D;
    P[6] = -cc * (a * e + b * f) / D;
    P[7] = cc * (a * a + b * b + g) / D;
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      const double d = r1 * P[k] + r2 * P[4 + k];
      sum += d * d;
    }
    err[i] = sum;
  }
}

using test::bits;

// Pairs in pixel range, some with NaN / infinite coordinates; w2 mostly 1.
std::vector<double> random_pairs(int n, std::mt19937& gen, double special_rate) {
  std::uniform_real_distribution<double> px(-50.0, 700.0), pick(0.0, 1.0);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e-300};
  std::vector<double> u(6 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double* c = &u[6 * static_cast<std::size_t>(i)];
    c[0] = px(gen); c[1] = px(gen); c[2] = 1.0;
    c[3] = px(gen); c[4] = px(gen); c[5] = pick(gen) < 0.1 ? px(gen) / 300.0 : 1.0;
    for (int k = 0; k < 6; ++k)
      if (pick(gen) < special_rate) c[k] = specials[gen() % 7];
  }
  return u;
}

void expect_same_bits(const std::vector<double>& u, const double* h, int n, const char* what) {
  std::vector<std::int32_t> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  std::vector<double> A(18 * static_cast<std::size_t>(n) + 1), got(n + 1, -3.0), want(n + 1, -3.0);
  lin_hg(u.data(), A.data(), idx.data(), n);
  HDs(A.data(), u.data(), h, got.data(), n);
  reference_hds(A.data(), u.data(), h, want.data(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(std::isnan(got[i]), std::isnan(want[i])) << what << ": n " << n << ", pair " << i;
    if (std::isnan(want[i])) continue;
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << ": n " << n << ", pair " << i << ": " << got[i]
                                           << " vs " << want[i];
  }
  EXPECT_EQ(got[n], -3.0) << what << ": written past n";
}

TEST(HDsPinned, EveryLengthAroundTheBlockOfFour) {
  std::mt19937 gen(101);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int n = 0; n <= 13; ++n) {
    const std::vector<double> u = random_pairs(n, gen, 0.0);
    double h[9];
    for (double& v : h) v = nd(gen);
    expect_same_bits(u, h, n, "finite");
  }
}

TEST(HDsPinned, RandomModelsAndPairs) {
  std::mt19937 gen(102);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int rep = 0; rep < 50; ++rep) {
    const int n = 1 + static_cast<int>(gen() % 1500);
    const std::vector<double> u = random_pairs(n, gen, 0.0);
    double h[9];
    for (double& v : h) v = nd(gen);
    h[2] *= 1e-3;
    h[5] *= 1e-3;
    expect_same_bits(u, h, n, "random");
  }
}

TEST(HDsPinned, NonFiniteCoordinatesAndModels) {
  std::mt19937 gen(103);
  std::normal_distribution<double> nd(0.0, 1.0);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0};
  for (int rep = 0; rep < 60; ++rep) {
    const int n = 1 + static_cast<int>(gen() % 40);
    const std::vector<double> u = random_pairs(n, gen, 0.08);
    double h[9];
    for (double& v : h) v = nd(gen);
    if (rep % 2) h[gen() % 9] = specials[gen() % 5];
    if (rep % 5 == 0) for (double& v : h) v = 0.0;
    expect_same_bits(u, h, n, "non-finite");
  }
}

}  // namespace
}  // namespace kestrel
