// FDs and exFDs pinned bit for bit against a plain one-pair-at-a-time loop
// written here: the passes work on four pairs at a time and are built for
// more than one instruction set, and every lane must still round exactly as
// the loop does, infinities and signed zeros included. A NaN must stay a NaN;
// its sign and payload are not pinned (they depend on the operand order the
// compiler picks for a commutative operation, and nothing downstream reads
// them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "geometry/Ftools.h"
#include "support/bits.h"

namespace kestrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The squared Sampson error and the weight 1/sqrt(g^2) as a plain loop: the
// epipolar lines, the residual, the squared gradient norm, the quotient.
void reference_fds(const double* u, const double* F, double* err, double* w, int n) {
  for (int i = 0; i < n; ++i) {
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(i);
    const double x1 = c[0], y1 = c[1], x2 = c[3], y2 = c[4];
    const double l10 = F[0] * x2 + F[3] * y2 + F[6];
    const double l11 = F[1] * x2 + F[4] * y2 + F[7];
    const double l12 = F[2] * x2 + F[5] * y2 + F[8];
    const double l20 = F[0] * x1 + F[1] * y1 + F[2];
    const double l21 = F[3] * x1 + F[4] * y1 + F[5];
    const double r = l12 + l10 * x1 + l11 * y1;
    const double g2 = l10 * l10 + l11 * l11 + l20 * l20 + l21 * l21;
    err[i] = r * r / g2;
    w[i] = 1 / std::sqrt(g2);
  }
}

using test::bits;

// Pairs in pixel range, some with NaN / infinite / extreme coordinates; the
// w entries are mostly 1 (they are not read, but a stray read of them would
// change the bits).
std::vector<double> random_pairs(int n, std::mt19937& gen, double special_rate) {
  std::uniform_real_distribution<double> px(-50.0, 700.0), pick(0.0, 1.0);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e-300};
  std::vector<double> u(6 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double* c = &u[6 * static_cast<std::size_t>(i)];
    c[0] = px(gen); c[1] = px(gen); c[2] = pick(gen) < 0.1 ? px(gen) / 300.0 : 1.0;
    c[3] = px(gen); c[4] = px(gen); c[5] = pick(gen) < 0.1 ? px(gen) / 300.0 : 1.0;
    for (int k = 0; k < 6; ++k)
      if (pick(gen) < special_rate) c[k] = specials[gen() % 7];
  }
  return u;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want, int n,
                 const char* what, const char* which) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(std::isnan(got[i]), std::isnan(want[i]))
        << what << " " << which << ": n " << n << ", pair " << i << ": " << got[i] << " vs "
        << want[i];
    if (std::isnan(want[i])) continue;
    ASSERT_EQ(bits(got[i]), bits(want[i]))
        << what << " " << which << ": n " << n << ", pair " << i << ": " << got[i] << " vs "
        << want[i];
  }
  EXPECT_EQ(bits(got[n]), bits(-3.0)) << what << " " << which << ": written past n";
}

void expect_same_bits(const std::vector<double>& u, const double* F, int n, const char* what) {
  const std::size_t len = static_cast<std::size_t>(n) + 1;
  std::vector<double> want_e(len, -3.0), want_w(len, -3.0);
  reference_fds(u.data(), F, want_e.data(), want_w.data(), n);
  std::vector<double> e(len, -3.0);
  FDs(u.data(), F, e.data(), n);
  expect_same(e, want_e, n, what, "FDs error");
  std::vector<double> ex(len, -3.0), w(len, -3.0);
  exFDs(u.data(), F, ex.data(), w.data(), n);
  expect_same(ex, want_e, n, what, "exFDs error");
  expect_same(w, want_w, n, what, "exFDs weight");
}

// A random fundamental matrix of the pixel-coordinate size: entries of the
// part that multiplies two coordinates small beside the rest.
void random_F(double* F, std::mt19937& gen) {
  std::normal_distribution<double> nd(0.0, 1.0);
  const double scale[9] = {1e-6, 1e-6, 1e-3, 1e-6, 1e-6, 1e-3, 1e-3, 1e-3, 1.0};
  for (int k = 0; k < 9; ++k) F[k] = nd(gen) * scale[k];
}

TEST(FDsPinned, EveryLengthAroundTheBlockOfFour) {
  std::mt19937 gen(201);
  for (int n = 0; n <= 13; ++n) {
    const std::vector<double> u = random_pairs(n, gen, 0.0);
    double F[9];
    random_F(F, gen);
    expect_same_bits(u, F, n, "finite");
  }
}

TEST(FDsPinned, NothingWrittenForNonPositiveCounts) {
  std::mt19937 gen(202);
  const std::vector<double> u = random_pairs(8, gen, 0.0);
  double F[9];
  random_F(F, gen);
  for (int n : {0, -1, -7}) {
    double e[4] = {-3.0, -3.0, -3.0, -3.0}, w[4] = {-3.0, -3.0, -3.0, -3.0};
    FDs(u.data(), F, e, n);
    exFDs(u.data(), F, e + 2, w, n);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(bits(e[k]), bits(-3.0)) << "n " << n << ", entry " << k;
      EXPECT_EQ(bits(w[k]), bits(-3.0)) << "n " << n << ", entry " << k;
    }
  }
}

TEST(FDsPinned, RandomModelsAndPairs) {
  std::mt19937 gen(203);
  for (int rep = 0; rep < 50; ++rep) {
    const int n = rep < 5 ? 1497 + rep : 1 + static_cast<int>(gen() % 1500);
    const std::vector<double> u = random_pairs(n, gen, 0.0);
    double F[9];
    random_F(F, gen);
    expect_same_bits(u, F, n, "random");
  }
}

TEST(FDsPinned, NonFiniteCoordinatesAndModels) {
  std::mt19937 gen(204);
  std::normal_distribution<double> nd(0.0, 1.0);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0};
  for (int rep = 0; rep < 60; ++rep) {
    const int n = rep < 3 ? 1500 : 1 + static_cast<int>(gen() % 40);
    const std::vector<double> u = random_pairs(n, gen, 0.08);
    double F[9];
    for (double& v : F) v = nd(gen);
    if (rep % 2) F[gen() % 9] = specials[gen() % 5];
    if (rep % 5 == 0) for (double& v : F) v = 0.0;  // g^2 = 0: inf or NaN, weight inf
    if (rep % 7 == 3) for (double& v : F) v = -0.0;
    expect_same_bits(u, F, n, "non-finite");
  }
}

// Two pairs at opposite ends of the range in the same block of four: their
// lanes must not mix (a lane that rounds like its neighbour changes bits).
TEST(FDsPinned, LanesAreIndependent) {
  std::mt19937 gen(205);
  for (int rep = 0; rep < 20; ++rep) {
    const int n = 8 + rep % 5;
    std::vector<double> u = random_pairs(n, gen, 0.0);
    for (int i = 0; i < n; i += 2) {
      u[6 * i + 0] *= 1e8;
      u[6 * i + 4] *= 1e-8;
    }
    double F[9];
    random_F(F, gen);
    expect_same_bits(u, F, n, "mixed scales");
  }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// FDs_many gives each of its m models exactly what the plain loop gives it,
// whatever the count (around the block of four and beyond) and whatever
// pairs (non-finite ones among them).
TEST(FDsPinned, SeveralModelsInOnePassGiveEachItsOwnBits) {
  std::mt19937 gen(205);
  for (int rep = 0; rep < 40; ++rep) {
    const int n = rep < 14 ? rep : 1 + static_cast<int>(gen() % 1500);
    const std::vector<double> u = random_pairs(n, gen, rep % 3 == 0 ? 0.05 : 0.0);
    double F[3][9];
    for (auto& f : F) random_F(f, gen);
    for (int m = 1; m <= 3; ++m) {
      const std::size_t len = static_cast<std::size_t>(n) + 1;
      std::vector<std::vector<double>> got(3, std::vector<double>(len, -3.0));
      const double* models[3] = {F[0], F[1], F[2]};
      double* errs[3] = {got[0].data(), got[1].data(), got[2].data()};
      FDs_many(u.data(), models, errs, m, n);
      for (int c = 0; c < 3; ++c) {
        std::vector<double> want(len, -3.0), w(len, -3.0);
        if (c < m) reference_fds(u.data(), F[c], want.data(), w.data(), n);
        const std::string what = "FDs_many m " + std::to_string(m) + ", model " + std::to_string(c);
        expect_same(got[static_cast<std::size_t>(c)], want, c < m ? n : 0, what.c_str(), "error");
        if (c >= m) EXPECT_EQ(bits(got[static_cast<std::size_t>(c)][0]), bits(-3.0)) << what << ": written";
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
