// The target-independent elementary functions against the C library's:
// within a few units in the last place over the ranges the refinement and
// the fast mode use, and the C library's special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numeric/detmath.h"

namespace kestrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fn {
  const char* name;
  double (*det)(double);
  double (*ref)(double);
  double lo, hi;  // the range sampled
  double tol;     // relative (or absolute, near 0) tolerance
};

double ref_exp(double x) { return std::exp(x); }
double ref_expm1(double x) { return std::expm1(x); }
double ref_log(double x) { return std::log(x); }
double ref_log1p(double x) { return std::log1p(x); }
double ref_erf(double x) { return std::erf(x); }
double ref_sin(double x) { return std::sin(x); }
double ref_cos(double x) { return std::cos(x); }

void PrintTo(const Fn& f, std::ostream* os) { *os << f.name; }

class DetMath : public ::testing::TestWithParam<Fn> {};

TEST_P(DetMath, CloseToTheCLibrary) {
  const Fn f = GetParam();
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(f.lo, f.hi);
  double worst = 0;
  for (int i = 0; i < 20000; ++i) {
    const double x = u(gen);
    const double want = f.ref(x), got = f.det(x);
    const double err = std::fabs(got - want) / std::fmax(std::fabs(want), 1e-300);
    ASSERT_TRUE(err <= f.tol) << f.name << "(" << x << ") = " << got << ", C library " << want;
    worst = std::fmax(worst, err);
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, DetMath,
    ::testing::Values(Fn{"exp", det_exp, ref_exp, -700, 700, 4e-16}, Fn{"exp near 0", det_exp, ref_exp, -1, 1, 4e-16},
                      Fn{"expm1", det_expm1, ref_expm1, -0.6, 0.6, 4e-16},
                      Fn{"expm1 wide", det_expm1, ref_expm1, -40, 40, 4e-16},
                      Fn{"log", det_log, ref_log, 1e-300, 1e300, 4e-16}, Fn{"log near 1", det_log, ref_log, 0.5, 2, 1e-15},
                      Fn{"log1p", det_log1p, ref_log1p, -0.999, 10, 1e-15},
                      Fn{"log1p tiny", det_log1p, ref_log1p, -1e-9, 1e-9, 1e-15},
                      Fn{"erf", det_erf, ref_erf, -7, 7, 1e-14}, Fn{"sin", det_sin, ref_sin, -100, 100, 1e-14},
                      Fn{"cos", det_cos, ref_cos, -100, 100, 1e-14}),
    [](const ::testing::TestParamInfo<Fn>& i) { return "f" + std::to_string(i.index); });

TEST(DetMath, Atan2CloseToTheCLibraryInEveryQuadrant) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-50, 50);
  for (int i = 0; i < 20000; ++i) {
    const double y = u(gen), x = u(gen);
    EXPECT_NEAR(det_atan2(y, x), std::atan2(y, x), 4e-16 * 4) << y << ", " << x;
  }
}

TEST(DetMath, SpecialValuesAsTheCLibrary) {
  struct Case {
    const char* what;
    double got, want;
  };
  const Case cases[] = {
      {"exp(-inf)", det_exp(-kInf), 0.0},        {"exp(inf)", det_exp(kInf), kInf},
      {"exp(800)", det_exp(800), kInf},          {"exp(-800)", det_exp(-800), 0.0},
      {"exp(0)", det_exp(0), 1.0},               {"log(0)", det_log(0), -kInf},
      {"log(inf)", det_log(kInf), kInf},         {"log(1)", det_log(1), 0.0},
      {"log1p(-1)", det_log1p(-1), -kInf},       {"log1p(0)", det_log1p(0), 0.0},
      {"expm1(0)", det_expm1(0), 0.0},           {"erf(inf)", det_erf(kInf), 1.0},
      {"erf(-inf)", det_erf(-kInf), -1.0},       {"erf(0)", det_erf(0), 0.0},
      {"sin(0)", det_sin(0), 0.0},               {"cos(0)", det_cos(0), 1.0},
      {"atan2(0, -1)", det_atan2(0.0, -1.0), std::atan2(0.0, -1.0)},
      {"atan2(-0, -1)", det_atan2(-0.0, -1.0), std::atan2(-0.0, -1.0)},
      {"atan2(1, 0)", det_atan2(1.0, 0.0), std::atan2(1.0, 0.0)},
      {"atan2(inf, inf)", det_atan2(kInf, kInf), std::atan2(kInf, kInf)},
      {"atan2(1, -inf)", det_atan2(1.0, -kInf), std::atan2(1.0, -kInf)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  for (double v : {det_exp(kNaN), det_log(kNaN), det_log(-1), det_log1p(-2), det_erf(kNaN), det_sin(kInf),
                   det_cos(-kInf), det_atan2(kNaN, 1), det_expm1(kNaN)})
    EXPECT_TRUE(std::isnan(v));
}

// det_exp_n is det_exp bit for bit: random arguments over the whole range
// and around the ends of the branch-free range, the special values between
// them (so that runs start and end everywhere), odd lengths, in place.
TEST(DetMath, ExpOfAnArrayIsExpOfEachEntry) {
  std::mt19937 g(5);
  std::uniform_real_distribution<double> wide(-760.0, 720.0), unit(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 3000; ++i) x.push_back(wide(g));
  for (double edge : {-745.2, -745.0, -708.5, -708.0, -707.99, 0.0, 709.0, 709.77, 709.78, 709.7827, 709.79})
    for (int i = 0; i < 5; ++i) x.push_back(edge + 1e-3 * unit(g));
  for (double v : {kNaN, kInf, -kInf, 0.0, -0.0, 1e-300, -1e-300, 4.9e-324})
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(g() % x.size()), v);
  for (int n : {0, 1, 3, 7, static_cast<int>(x.size())}) {
    std::vector<double> y(static_cast<std::size_t>(n) + 1, -1.0);
    det_exp_n(x.data(), y.data(), n);
    for (int i = 0; i < n; ++i) {
      const double want = det_exp(x[i]);
      EXPECT_EQ(std::memcmp(&y[i], &want, sizeof want), 0) << "x = " << x[i] << ": " << y[i] << " vs " << want;
    }
    EXPECT_EQ(y[static_cast<std::size_t>(n)], -1.0);  // nothing written past n
  }
  std::vector<double> z = x;
  det_exp_n(z.data(), z.data(), static_cast<int>(z.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = det_exp(x[i]);
    EXPECT_EQ(std::memcmp(&z[i], &want, sizeof want), 0) << "in place, x = " << x[i];
  }
}

// det_log1p_n is det_log1p bit for bit: arguments from 1e-20 to 1e300 on a
// log scale and around 1e-4 (where the series hands over to the
// logarithm) and around the table's steps, with zeros, negatives, NaN and
// infinities among them (outside the branch-free range).
TEST(DetMath, Log1pOfAnArrayIsLog1pOfEachEntry) {
  std::mt19937 g(9);
  std::uniform_real_distribution<double> expo(-20.0, 300.0), unit(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 3000; ++i) x.push_back(std::pow(10.0, expo(g)));
  for (double edge : {1e-4, 0.41421356, 1.0, 2.0, 1e300})
    for (int i = 0; i < 8; ++i) x.push_back(edge * (1 + 1e-6 * unit(g)));
  for (double v : {0.0, -0.0, -0.5, -1.0, -2.0, kNaN, kInf, 4.9e-324, 2e300})
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(g() % x.size()), v);
  for (int n : {0, 1, 5, static_cast<int>(x.size())}) {
    std::vector<double> y(static_cast<std::size_t>(n) + 1, -7.0);
    det_log1p_n(x.data(), y.data(), n);
    for (int i = 0; i < n; ++i) {
      const double want = det_log1p(x[i]);
      EXPECT_EQ(std::memcmp(&y[i], &want, sizeof want), 0) << "x = " << x[i] << ": " << y[i] << " vs " << want;
    }
    EXPECT_EQ(y[static_cast<std::size_t>(n)], -7.0);
  }
}

// det_log_n is det_log bit for bit: positive normal arguments over the
// whole exponent range and around the reduction's cut at sqrt(1/2), with
// zeros, subnormals, negatives, NaN and infinities among them.
TEST(DetMath, LogOfAnArrayIsLogOfEachEntry) {
  std::mt19937 g(13);
  std::uniform_real_distribution<double> expo(-307.0, 308.0), unit(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 3000; ++i) x.push_back(std::pow(10.0, expo(g)));
  for (double edge : {0.70710678118654752, 1.0, 1.4142135623730951, 2.2250738585072014e-308})
    for (int i = 0; i < 8; ++i) x.push_back(edge * (1 + 1e-9 * unit(g)));
  for (double v : {0.0, -0.0, -1.0, 1e-310, 4.9e-324, kNaN, kInf, -kInf, 1.7976931348623157e308})
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(g() % x.size()), v);
  std::vector<double> y(x.size());
  det_log_n(x.data(), y.data(), static_cast<int>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = det_log(x[i]);
    EXPECT_EQ(std::memcmp(&y[i], &want, sizeof want), 0) << "x = " << x[i] << ": " << y[i] << " vs " << want;
  }
}

// det_expm1_n is det_expm1 bit for bit: arguments over [0, 700] on a log
// scale, around the hand-overs at 1/16 and 1/2 and the end of the
// branch-free range, with negatives, NaN and infinities among them.
TEST(DetMath, Expm1OfAnArrayIsExpm1OfEachEntry) {
  std::mt19937 g(17);
  std::uniform_real_distribution<double> expo(-12.0, 2.85), unit(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 3000; ++i) x.push_back(std::pow(10.0, expo(g)));
  for (double edge : {0.0625, 0.5, 0.34657359, 700.0})
    for (int i = 0; i < 8; ++i) x.push_back(edge * (1 + 1e-9 * unit(g)));
  for (double v : {0.0, -0.0, -0.1, -3.0, 701.0, 800.0, kNaN, kInf, -kInf})
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(g() % x.size()), v);
  std::vector<double> y(x.size());
  det_expm1_n(x.data(), y.data(), static_cast<int>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = det_expm1(x[i]);
    EXPECT_EQ(std::memcmp(&y[i], &want, sizeof want), 0) << "x = " << x[i] << ": " << y[i] << " vs " << want;
  }
}

}  // namespace
}  // namespace kestrel
