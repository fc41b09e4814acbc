// The fast mode's fits (geometry/fast_fits.h): the small symmetric
// eigensolver against matrices of known spectrum, and fast_u2f / fast_u2h
// against u2f / u2fw / u2h on synthetic scenes. (Its seven-point null space
// is tested beside nullspace, tests/numeric/test_utools.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "geometry/fast_fits.h"
#include "numeric/dense.h"
#include "numeric/lapwrap.h"
#include "numeric/utools.h"
#include "support/synth.h"

namespace kestrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random orthogonal n x n matrix (columns), by Gram-Schmidt of Gaussian
// columns, twice for orthogonality to rounding.
std::vector<double> random_orthogonal(int n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> nd;
  std::vector<double> Q(static_cast<std::size_t>(n * n));
  for (double& x : Q) x = nd(g);
  for (int j = 0; j < n; ++j)
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k < j; ++k) {
        double d = 0;
        for (int i = 0; i < n; ++i) d += Q[i * n + j] * Q[i * n + k];
        for (int i = 0; i < n; ++i) Q[i * n + j] -= d * Q[i * n + k];
      }
      double nn = 0;
      for (int i = 0; i < n; ++i) nn += Q[i * n + j] * Q[i * n + j];
      for (int i = 0; i < n; ++i) Q[i * n + j] /= std::sqrt(nn);
    }
  return Q;
}

// M = Q diag(lambda) Q^T, row-major.
std::vector<double> with_spectrum(const std::vector<double>& Q, const std::vector<double>& lambda) {
  const int n = static_cast<int>(lambda.size());
  std::vector<double> M(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) M[i * n + j] += Q[i * n + k] * lambda[k] * Q[j * n + k];
  return M;
}

double rayleigh(const std::vector<double>& M, const double* v, int n) {
  double r = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) r += v[i] * M[i * n + j] * v[j];
  return r;
}

struct SpectrumCase {
  const char* what;
  std::vector<double> lambda;  // lambda[0] the smallest, the column of Q it belongs to
  bool axis;                   // Q = I (a diagonal matrix)
};

// A unit vector whose Rayleigh quotient is the smallest
// eigenvalue (to rounding, or a small share of the gap to the next one) and
// which is the eigenvector to the accuracy the gap allows.
TEST(FastFitsEigen, SmallestEigenvectorOfKnownSpectra) {
  const std::vector<SpectrumCase> cases = {
      {"9x9 well separated", {0.001, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"9x9 noise-like smallest pair (ratio 0.5)", {0.5, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"9x9 nearly equal smallest pair", {1, 1.001, 2, 3, 4, 5, 6, 7, 8}, false},
      {"9x9 exactly singular", {0, 1e-3, 1, 10, 100, 1e3, 1e4, 1e5, 1e6}, false},
      {"9x9 wide range", {1e-9, 1e-6, 1e-3, 1, 1e3, 1e6, 1e6, 1e6, 1e6}, false},
      {"9x9 diagonal, smallest last", {1e-4, 9, 8, 7, 6, 5, 4, 3, 2}, true},
      {"3x3 rank two", {0, 1, 2}, false},
      {"3x3 equal large pair", {1e-8, 5, 5}, false},
      {"3x3 nearly rank two (a fitted F^T F)", {1e-22, 0.7, 1.3}, false},
      {"5x5, a size read at run time", {0.01, 1, 2, 3, 4}, false},
  };
  for (const SpectrumCase& c : cases) {
    const int n = static_cast<int>(c.lambda.size());
    std::vector<double> Q = c.axis ? std::vector<double>(static_cast<std::size_t>(n * n), 0.0)
                                   : random_orthogonal(n, 7u + static_cast<std::uint32_t>(n));
    if (c.axis) {
      // The smallest eigenvalue on the last axis: lambda[0] belongs to column 0 of Q.
      for (int k = 0; k < n; ++k) Q[((k + n - 1) % n) * n + k] = 1;
    }
    const std::vector<double> M = with_spectrum(Q, c.lambda);
    double top = 0;
    for (double l : c.lambda) top = l > top ? l : top;
    const double gap = c.lambda[1] - c.lambda[0];
    {
      SCOPED_TRACE(c.what);
      double v[9];
      normal_min_eigvec(M.data(), n, v);
      double nn = 0;
      for (int i = 0; i < n; ++i) nn += v[i] * v[i];
      EXPECT_NEAR(nn, 1.0, 1e-13);
      EXPECT_LE(rayleigh(M, v, n) - c.lambda[0], 1e-12 * top + 1e-3 * gap);
      // A backward-stable solver leaves the eigenvector within an angle of
      // about eps * |M| / gap (M itself carries rounding of that order).
      if (gap > 0) {
        const double angle = 64 * 2.220446049250313e-16 * top / gap;
        double dot = 0;
        for (int i = 0; i < n; ++i) dot += v[i] * Q[i * n + 0];
        EXPECT_LE(1.0 - std::fabs(dot), 0.5 * angle * angle + 1e-13);
      }
    }
  }
}

TEST(FastFitsEigen, NonFiniteAndZeroMatrices) {
  double M[81] = {};
  for (int i = 0; i < 9; ++i) M[10 * i] = 1 + i;
  M[13] = M[37] = kNaN;
  double v[9];
  normal_min_eigvec(M, 9, v);
  for (double x : v) EXPECT_TRUE(std::isnan(x));
  double Z[81] = {};
  EXPECT_EQ(normal_min_eigvec(Z, 9, v), 0.0);
  double nn = 0;
  for (double x : v) nn += x * x;
  EXPECT_EQ(nn, 1.0);
}

// Scale and sign of a 3x3 model removed: unit Frobenius norm, the entry of
// largest magnitude positive.
void normalise(double* m) {
  double nn = 0, big = 0;
  for (int i = 0; i < 9; ++i) {
    nn += m[i] * m[i];
    if (std::fabs(m[i]) > std::fabs(big)) big = m[i];
  }
  const double s = (big < 0 ? -1 : 1) / std::sqrt(nn);
  for (int i = 0; i < 9; ++i) m[i] *= s;
}

struct FitCase {
  int n;
  double sigma;
  bool weighted;
};

// fast_u2f is u2f / u2fw to rounding for n > 8 (and u2f itself below), of
// rank two; fast_u2h is u2h to rounding for n > 9 (itself below).
TEST(FastFits, AgreeWithTheLapackFits) {
  const std::vector<FitCase> cases = {{8, 0.5, false}, {8, 0.5, true},   {9, 0.5, false},  {14, 0.5, false},
                                      {14, 1.0, true}, {60, 0.5, false}, {300, 0.5, true}, {300, 2.0, false},
                                      {40, 0.0, false}};
  for (const FitCase& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " sigma " + std::to_string(c.sigma) +
                 (c.weighted ? " weighted" : ""));
    const test::SynthPairs f = test::make_f_scene(c.n, c.sigma, 0.0, 11u + static_cast<std::uint32_t>(c.n));
    std::vector<std::int32_t> idx(c.n);
    for (int i = 0; i < c.n; ++i) idx[i] = c.n - 1 - i;  // not the identity order
    std::vector<double> w(c.n);
    for (int i = 0; i < c.n; ++i) w[i] = 0.5 + 0.01 * i;
    std::vector<double> work(18 * static_cast<std::size_t>(c.n));
    double a[9], b[9];
    if (c.weighted) {
      u2fw(f.u.data(), idx.data(), w.data(), c.n, a, work.data());
      fast_u2f(f.u.data(), idx.data(), w.data(), c.n, b, work.data());
    } else {
      u2f(f.u.data(), idx.data(), c.n, a, work.data());
      fast_u2f(f.u.data(), idx.data(), nullptr, c.n, b, work.data());
    }
    if (c.n <= 8) {
      for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i]);
    }
    normalise(a);
    normalise(b);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << "F entry " << i;
    EXPECT_LE(std::fabs(det3(b)), 1e-12);

    const test::SynthPairs h = test::make_h_scene(c.n, c.sigma, 0.0, 23u + static_cast<std::uint32_t>(c.n));
    u2h(h.u.data(), idx.data(), c.n, a, work.data());
    fast_u2h(h.u.data(), idx.data(), c.n, b, work.data());
    if (c.n <= 9) {
      for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i]);
    }
    normalise(a);
    normalise(b);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << "H entry " << i;
  }
}

// sample_u2h on samples of 4 to 9 pairs (where fast_u2h is u2h itself):
// the direction of u2h's model within the 1e-5 its squared condition
// allows, over many random samples of noisy scenes, and the exact model of
// noise-free pairs.
TEST(FastFits, SampleHomographyAgreesWithTheSvd) {
  for (const int n : {4, 5, 9}) {
    SCOPED_TRACE("n " + std::to_string(n));
    const test::SynthPairs noisy = test::make_h_scene(400, 1.0, 0.0, 31u + static_cast<std::uint32_t>(n));
    std::mt19937 g(7u + static_cast<std::uint32_t>(n));
    std::vector<double> work(18 * 9);
    double worst = 0;
    for (int trial = 0; trial < 500; ++trial) {
      std::vector<std::int32_t> idx;
      while (static_cast<int>(idx.size()) < n) {
        const std::int32_t k = static_cast<std::int32_t>(g() % 400);
        if (std::find(idx.begin(), idx.end(), k) == idx.end()) idx.push_back(k);
      }
      double a[9], b[9];
      u2h(noisy.u.data(), idx.data(), n, a, work.data());
      sample_u2h(noisy.u.data(), idx.data(), n, b);
      normalise(a);
      normalise(b);
      double dot = 0;
      for (int i = 0; i < 9; ++i) dot += a[i] * b[i];
      worst = std::max(worst, std::sqrt(std::max(0.0, 1 - dot * dot)));
    }
    EXPECT_LT(worst, 1e-5);
    const test::SynthPairs exact = test::make_h_scene(n, 0.0, 0.0, 41u + static_cast<std::uint32_t>(n));
    std::vector<std::int32_t> all(n);
    for (int i = 0; i < n; ++i) all[i] = i;
    double m[9], truth[9];
    sample_u2h(exact.u.data(), all.data(), n, m);
    std::copy(exact.model, exact.model + 9, truth);
    normalise(m);
    normalise(truth);
    double dot = 0;
    for (int i = 0; i < 9; ++i) dot += m[i] * truth[i];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-10);
  }
}

// A fit on noise-free pairs recovers the truth (both models).
TEST(FastFits, ExactPairsGiveTheTrueModel) {
  const test::SynthPairs f = test::make_f_scene(50, 0.0, 0.0, 5);
  const test::SynthPairs h = test::make_h_scene(50, 0.0, 0.0, 6);
  std::vector<std::int32_t> idx(50);
  for (int i = 0; i < 50; ++i) idx[i] = i;
  std::vector<double> work(18 * 50);
  double m[9], truth[9];
  fast_u2f(f.u.data(), idx.data(), nullptr, 50, m, work.data());
  std::copy(f.model, f.model + 9, truth);
  normalise(m);
  normalise(truth);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], truth[i], 1e-8) << "F entry " << i;
  fast_u2h(h.u.data(), idx.data(), 50, m, work.data());
  std::copy(h.model, h.model + 9, truth);
  normalise(m);
  normalise(truth);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], truth[i], 1e-8) << "H entry " << i;
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// fast_u2h_in: in the frame of similarities that are not the inliers' own
// (as those of a larger set: here shifted and scaled), from the fixed
// start, from a poor one and from its own answer, the model is the
// least-squares fit of the rows normalised in that frame (LAPACK's) to
// rounding; a start that is zero or not finite is the fixed start.
TEST(FastFits, HomographyInAGivenFrameIsTheLeastSquaresFit) {
  for (const int n : {10, 60, 300}) {
    SCOPED_TRACE("n " + std::to_string(n));
    const test::SynthPairs h = test::make_h_scene(n, 0.5, 0.0, 53u + static_cast<std::uint32_t>(n));
    std::vector<std::int32_t> idx(n);
    for (int i = 0; i < n; ++i) idx[i] = n - 1 - i;
    double T1[3], T2[3];
    normu(h.u.data(), idx.data(), n, T1, T2);
    T1[0] *= 0.7;  // another frame: the centre moved, the scale changed
    T1[1] += 0.3;
    T2[0] *= 1.3;
    T2[2] -= 0.4;
    // The least-squares fit in that frame by LAPACK, as u2h solves it in
    // its own: the rows normalised by T1 and T2, the eigenvector of the
    // smallest eigenvalue of their normal matrix, denormalised.
    std::vector<double> rows(18 * static_cast<std::size_t>(n));
    lin_hgN(h.u.data(), rows.data(), idx.data(), n, T1, T2);
    double M[81], d[9], want[9];
    cov_mat(M, rows.data(), 2 * n, 9);
    ASSERT_EQ(lap_eig(M, d, 9), 0);
    const int k = static_cast<int>(std::min_element(d, d + 9) - d);
    trnm(M, 9);
    for (int i = 0; i < 9; ++i) want[i] = M[9 * i + k];
    denormH(want, T1, T2);
    normalise(want);
    const double nan = std::nan("");
    const double zero[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, bad[9] = {nan, 0, 0, 0, 0, 0, 0, 0, 0},
                 off[9] = {1, 0.2, -0.1, 0.3, 1, 0.05, 0.2, -0.3, 1};
    double fixed[9];
    fast_u2h_in(h.u.data(), idx.data(), n, T1, T2, nullptr, fixed);
    for (const double* start : {static_cast<const double*>(nullptr), zero, bad, off}) {
      double got[9];
      fast_u2h_in(h.u.data(), idx.data(), n, T1, T2, start, got);
      if (start == zero || start == bad)
        for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], fixed[i]);
      // From the converged answer itself: one step, the same model.
      double again[9];
      fast_u2h_in(h.u.data(), idx.data(), n, T1, T2, got, again);
      denormH(got, T1, T2);
      denormH(again, T1, T2);
      normalise(got);
      normalise(again);
      for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-9) << "entry " << i;
        EXPECT_NEAR(again[i], want[i], 1e-9) << "entry " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
