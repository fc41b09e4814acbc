// The homography model: design rows, Sampson error, orientation test,
// determinant and the three paths of the least-squares fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "support/compare.h"

namespace kestrel {
namespace {

// A homography (column-major, x1 ~ H x2) of moderate perspective.
const double kH0[9] = {1.05, -0.08, 2e-4, 0.12, 0.93, -1e-4, -14.0, 9.0, 1.0};

// n pairs that kH0 maps exactly, second points uniform in a 640x480 image,
// scaled by `scale` (to probe conditioning).
std::vector<double> exact_pairs(int n, unsigned seed, double scale = 1.0) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> X(0, 640), Y(0, 480);
  std::vector<double> u(6 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double* c = &u[6 * static_cast<std::size_t>(i)];
    c[3] = X(g);
    c[4] = Y(g);
    c[5] = 1;
    const double m0 = kH0[0] * c[3] + kH0[3] * c[4] + kH0[6];
    const double m1 = kH0[1] * c[3] + kH0[4] * c[4] + kH0[7];
    const double m2 = kH0[2] * c[3] + kH0[5] * c[4] + kH0[8];
    c[0] = m0 / m2;
    c[1] = m1 / m2;
    c[2] = 1;
    for (int j : {0, 1, 3, 4}) c[j] *= scale;
  }
  return u;
}

std::vector<std::int32_t> iota(int n) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

using test::proportional_gap;

TEST(HtoolsLinHg, RowsAreTheTwoResidualsOfEachPair) {
  const std::vector<double> u = exact_pairs(3, 1);
  std::vector<std::int32_t> idx{2, 0, 1};
  std::vector<double> A(18 * 3, -99.0);
  lin_hg(u.data(), A.data(), idx.data(), 3);
  for (int k = 0; k < 3; ++k) {
    const double* c = &u[6 * static_cast<std::size_t>(idx[k])];
    const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4], w2 = c[5];
    const double r0[9] = {x2, 0, -x1 * x2, y2, 0, -x1 * y2, w2, 0, -x1 * w2};
    const double r1[9] = {0, x2, -y1 * x2, 0, y2, -y1 * y2, 0, w2, -y1 * w2};
    for (int j = 0; j < 9; ++j) {
      EXPECT_EQ(A[2 * k + 6 * j], r0[j]);
      EXPECT_EQ(A[2 * k + 1 + 6 * j], r1[j]);
    }
  }
}

TEST(HtoolsLinHg, NothingIsWrittenForNoPairs) {
  std::vector<double> A(4, 7.0), err(4, 7.0);
  const std::vector<double> u = exact_pairs(1, 1);
  lin_hg(u.data(), A.data(), nullptr, 0);
  HDs(A.data(), u.data(), kH0, err.data(), 0);
  for (double a : A) EXPECT_EQ(a, 7.0);
  for (double e : err) EXPECT_EQ(e, 7.0);
}

class HtoolsHDs : public ::testing::Test {
 protected:
  static constexpr int n = 50;
  std::vector<double> u = exact_pairs(n, 3);
  std::vector<double> A = std::vector<double>(18 * n);
  std::vector<double> err = std::vector<double>(n);
  void SetUp() override { lin_hg(u.data(), A.data(), iota(n).data(), n); }
  std::vector<double> errors(const double* h) {
    lin_hg(u.data(), A.data(), iota(n).data(), n);
    HDs(A.data(), u.data(), h, err.data(), n);
    return err;
  }
};

TEST_F(HtoolsHDs, ExactPairsHaveZeroError) {
  for (double e : errors(kH0)) EXPECT_LT(e, 1e-18);
}

TEST_F(HtoolsHDs, ErrorIsTheSquaredDistanceOfAShiftedPoint) {
  // Moving x1 by d pixels along x makes the Sampson error close to the
  // squared geometric error, which for a small shift is about d^2/(1 + |J2|^2/|J1|^2)
  // and never more than d^2.
  for (double d : {0.5, 1.0, 2.0}) {
    u[0] += d;
    const double e = errors(kH0)[0];
    u[0] -= d;
    EXPECT_GT(e, 0.25 * d * d);
    EXPECT_LE(e, d * d * (1 + 1e-9));
  }
}

TEST_F(HtoolsHDs, ErrorIgnoresScaleAndSignOfTheModel) {
  for (int i = 0; i < n; i += 2) u[6 * i] += 1.5;  // make half of them non-zero
  const std::vector<double> e0 = errors(kH0);
  for (double k : {-1.0, 7.0, -1e-3, 1e6}) {
    double h[9];
    for (int i = 0; i < 9; ++i) h[i] = k * kH0[i];
    const std::vector<double> e = errors(h);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(e[i], e0[i], 1e-9 * (1 + e0[i])) << "k=" << k;
  }
}

TEST_F(HtoolsHDs, FirstWeightIsNeverRead) {
  u[6] += 2.0;
  const double e0 = errors(kH0)[1];
  u[6 + 2] = -3.0;
  EXPECT_EQ(errors(kH0)[1], e0);
}

TEST_F(HtoolsHDs, ImageAtInfinityStillGivesAFiniteError) {
  // h[2] x2 + h[5] y2 + h[8] = 0 on this pair: c = 0, a f != b e.
  const double h[9] = {1, 0, 1, 0, 1, 0, 0, 0, -10};
  u[3] = 10;
  u[4] = 3;
  EXPECT_TRUE(std::isfinite(errors(h)[0]));
  const double flat[9] = {0, 0, 1, 0, 0, 0, 0, 0, -10};  // a f = b e too
  EXPECT_FALSE(std::isfinite(errors(flat)[0]));
}

// HDs_part over consecutive ranges (lengths that split the four-pair lanes
// anywhere) writes exactly the bits of one HDs call, and nothing outside.
TEST(HtoolsHDsPart, PartsGiveTheBitsOfTheWholePass) {
  const int n = 37;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> px(0.0, 640.0);
  std::vector<double> u(6 * n);
  for (int i = 0; i < n; ++i) {
    u[6 * i] = px(gen), u[6 * i + 1] = px(gen), u[6 * i + 2] = 1.0;
    u[6 * i + 3] = px(gen), u[6 * i + 4] = px(gen), u[6 * i + 5] = 1.0;
  }
  std::vector<std::int32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::vector<double> A(18 * n), whole(n);
  lin_hg(u.data(), A.data(), idx.data(), n);
  const double h[9] = {0.9, 0.1, 2e-4, -0.05, 1.1, -1e-4, 20.0, -7.0, 1.0};
  HDs(A.data(), u.data(), h, whole.data(), n);
  for (int piece : {1, 3, 5, 8, 36}) {
    std::vector<double> parts(n + 1, -1.0);
    for (int i0 = 0; i0 < n; i0 += piece)
      HDs_part(A.data(), u.data(), h, parts.data(), n, i0, std::min(n, i0 + piece));
    for (int i = 0; i < n; ++i) EXPECT_EQ(parts[i], whole[i]) << "pieces of " << piece << ", pair " << i;
    EXPECT_EQ(parts[n], -1.0);
  }
}

TEST(HtoolsPinvJ, IsThePseudoInverseOfTheJacobian) {
  const double a = 0.7, b = -1.3, c = 2.1, e = 0.4, f = 0.9;
  double P[8];
  pinvJ(P, a, b, c, e, f);
  const double J[2][4] = {{a, b, c, 0}, {e, f, 0, c}};
  for (int r = 0; r < 2; ++r)
    for (int s = 0; s < 2; ++s) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += J[r][k] * P[4 * s + k];
      EXPECT_NEAR(v, r == s ? 1.0 : 0.0, 1e-14);  // J J+ = I
    }
  EXPECT_EQ(P[3], P[6]);
}

TEST(HtoolsOrientation, SidesOfTheSampleLines) {
  // Each case: four first-image points and four second-image points
  // (x, y, w), no three collinear unless the case says so.
  using Pts = std::vector<std::array<double, 3>>;
  const Pts square{{0, 0, 1}, {10, 0, 1}, {10, 10, 1}, {0, 10, 1}};
  auto map = [](Pts p, double sx, double w) {
    for (auto& q : p) q = {sx * q[0] * w, q[1] * w, w};
    return p;
  };
  // Point 2 on the line through points 0 and 1 in the first view, and on the
  // other side of it from point 3 in the second: its product is exactly 0.
  const Pts on_line{{0, 0, 1}, {10, 0, 1}, {20, 0, 1}, {0, 10, 1}};
  const Pts crossed{{0, 0, 1}, {10, 0, 1}, {20, -5, 1}, {0, 10, 1}};
  struct Case {
    const char* what;
    Pts first, second;
    int valid;
  };
  const Case cases[] = {
      {"a projective view of the same square", square, {{1, 1, 1}, {12, 0, 1}, {11, 9, 1}, {0, 12, 1}}, 1},
      {"mirror image in the second view", square, map(square, -1, 1), 0},
      {"w = -1 in one view", square, map(square, 1, -1), 0},
      {"w = -1 in both views", map(square, 1, -1), map(square, 1, -1), 1},
      {"a point exactly on a sample line", on_line, crossed, 1},
      {"that point off the line, on the other side", crossed, on_line, 1},
      {"a point that changes sides", {{0, 0, 1}, {10, 0, 1}, {20, 3, 1}, {0, 10, 1}}, crossed, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> u;
    for (int k = 0; k < 4; ++k) {
      u.insert(u.end(), c.first[k].begin(), c.first[k].end());
      u.insert(u.end(), c.second[k].begin(), c.second[k].end());
    }
    const std::int32_t fwd[4] = {0, 1, 2, 3}, rev[4] = {3, 2, 1, 0};
    EXPECT_EQ(all_Hori_valid(u.data(), fwd), c.valid) << c.what;
    EXPECT_EQ(all_Hori_valid(u.data(), rev), c.valid) << c.what << " (listed last draw first)";
  }
}

TEST(HtoolsDet3, RuleOfSarrus) {
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(det3(I), 1.0);
  const double twin[9] = {1, 2, 3, 4, 5, 6, 1, 2, 3};
  EXPECT_EQ(det3(twin), 0.0);
  const double m[9] = {2, -1, 3, 0, 4, 5, 1, 1, -2};
  const double mt[9] = {2, 0, 1, -1, 4, 1, 3, 5, -2};
  EXPECT_EQ(det3(m), -43.0);
  EXPECT_EQ(det3(mt), det3(m));
}

// All three paths of the fit, across their borders, and at a scale of 1e6.
TEST(HtoolsU2h, ExactPairsGiveTheHomographyOnEveryPath) {
  for (double scale : {1.0, 1e6})
    for (int n : {4, 5, 9, 10, 100}) {
      const std::vector<double> u = exact_pairs(n, 10 + n, scale);
      const std::vector<std::int32_t> idx = iota(n);
      double h[9];
      std::vector<double> work(18 * static_cast<std::size_t>(n));
      u2h(u.data(), idx.data(), n, h, work.data());
      double Hs[9];
      std::copy(kH0, kH0 + 9, Hs);
      // Scaling both images by s maps H to diag(s,s,1) H diag(1/s,1/s,1).
      for (int c = 0; c < 3; ++c) {
        Hs[3 * c] *= scale;
        Hs[3 * c + 1] *= scale;
      }
      for (int r = 0; r < 3; ++r) {
        Hs[r] /= scale;
        Hs[r + 3] /= scale;
      }
      // The four-point path solves the raw equations, so at 1e6 it keeps only
      // the digits their conditioning leaves; the normalised paths keep all.
      const double tol = n == 4 && scale > 1 ? 1e-4 : 1e-7;
      EXPECT_LT(proportional_gap(h, Hs), tol) << "n=" << n << " scale=" << scale;
      if (n == 4) {
        double norm = 0;
        for (double v : h) norm += v * v;
        EXPECT_NEAR(norm, 1.0, 1e-12);
      }
    }
}

TEST(HtoolsU2h, ListOrderAndWorkBufferDoNotMatter) {
  for (int n : {4, 7, 30}) {
    const std::vector<double> u = exact_pairs(n, 99);
    std::vector<std::int32_t> idx = iota(n);
    double a[9], b[9], c[9];
    std::vector<double> work(18 * static_cast<std::size_t>(n));
    u2h(u.data(), idx.data(), n, a, work.data());
    u2h(u.data(), idx.data(), n, b, nullptr);
    std::reverse(idx.begin(), idx.end());
    u2h(u.data(), idx.data(), n, c, work.data());
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i]) << "n=" << n;
    EXPECT_LT(proportional_gap(a, c), 1e-9) << "n=" << n;
  }
}

TEST(HtoolsU2h, CoincidentPointsFollowTheirDocumentedOutcome) {
  const int n = 12;
  std::vector<double> u = exact_pairs(n, 5);
  std::vector<double> v = u;
  for (int i = 0; i < n; ++i) {
    u[6 * i] = 3.0;  // every first-image point equal
    u[6 * i + 1] = 4.0;
    v[6 * i + 3] = 3.0;  // every second-image point equal
    v[6 * i + 4] = 4.0;
  }
  const std::vector<std::int32_t> idx = iota(n);
  double h[9];
  u2h(u.data(), idx.data(), n, h, nullptr);
  bool finite = true;
  for (double x : h) finite = finite && std::isfinite(x);
  EXPECT_FALSE(finite);
  u2h(v.data(), idx.data(), n, h, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h[i], 0.0);
}

}  // namespace
}  // namespace kestrel
