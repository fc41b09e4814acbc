// The target-independent elementary functions against the C library's:
// within a few units in the last place over the ranges the refinement and
// the fast mode use, and the C library's special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/detmath.h"

namespace kestrel {
namespace {

// Compares the det_ functions with the C library in three ways: fixed-seed random sampling of the
// one-argument functions, driven by a table of ranges and tolerances, a separate sampling of
// det_atan2, and a list of exact special values. Each table row pairs a function with its
// reference, and one parameterized test body serves them all, so a new function or range needs
// only a new row.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fn {
  const char* name;
  double (*det)(double);
  double (*ref)(double);
  double lo, hi;  // the range sampled
  double tol;     // relative (or absolute, near 0) tolerance
};

// Wrappers give each overloaded std function a single double(double) form that fits Fn::ref.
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
    // The floor keeps a zero reference from giving 0/0. It also loosens the check for exp below
    // about x = -691: at -700 the result is near 1e-304, so the error is divided by 1e-300
    // instead.
    const double err = std::fabs(got - want) / std::fmax(std::fabs(want), 1e-300);
    // Written as err <= tol so that a NaN error fails; the fmax below would silently drop it.
    ASSERT_TRUE(err <= f.tol) << f.name << "(" << x << ") = " << got << ", C library " << want;
    worst = std::fmax(worst, err);
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

// Samples are uniform, so a wide range hardly touches its small values: nearly all draws from
// 1e-300 to 1e300 are huge, hence the extra rows near 0 or 1. Tests are named by index because the
// row names contain spaces, which gtest does not allow.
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

// The bound is absolute, 1.6e-15, under four units in the last place for results between 2 and pi.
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
  // Equality is exact but treats 0.0 and -0.0 as the same, so the sign of a zero result is not
  // checked.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // NaN compares unequal even to itself, so these cases cannot join the table above.
  for (double v : {det_exp(kNaN), det_log(kNaN), det_log(-1), det_log1p(-2), det_erf(kNaN), det_sin(kInf),
                   det_cos(-kInf), det_atan2(kNaN, 1), det_expm1(kNaN)})
    EXPECT_TRUE(std::isnan(v));
}

// The array functions are their scalar ones bit for bit, for every entry:
// random arguments over each function's range, arguments around the ends of
// its vector path and the hand-overs inside it, and special values among
// them (so that a group of four holds an argument outside the vector path
// anywhere); lengths with every remainder mod 4, nothing written past n,
// and in place.
struct ArrayCase {
  const char* name;
  void (*array)(const double*, double*, int);
  double (*scalar)(double);
  std::uint32_t seed;
  bool log_scale;  // random arguments 10^u instead of u, u in [lo, hi]
  double lo, hi;
  std::vector<double> edges;
  int per_edge;
  double spread;  // each edge's arguments edge + spread u (edge (1 + spread u) on a log scale), |u| < 1
  std::vector<double> specials;
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

class DetMathArrays : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(DetMathArrays, EachEntryIsTheScalarFunction) {
  const ArrayCase& c = GetParam();
  std::mt19937 g(c.seed);
  std::uniform_real_distribution<double> range(c.lo, c.hi), unit(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 3000; ++i) x.push_back(c.log_scale ? std::pow(10.0, range(g)) : range(g));
  for (double edge : c.edges)
    for (int i = 0; i < c.per_edge; ++i)
      x.push_back(c.log_scale ? edge * (1 + c.spread * unit(g)) : edge + c.spread * unit(g));
  for (double v : c.specials) x.insert(x.begin() + static_cast<std::ptrdiff_t>(g() % x.size()), v);
  auto same = [&](double got, double at, const char* how) {
    const double want = c.scalar(at);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << how << "x = " << at << ": " << got << " vs " << want;
  };
  for (int n : {0, 1, 3, 5, 7, static_cast<int>(x.size())}) {
    std::vector<double> y(static_cast<std::size_t>(n) + 1, -7.0);
    c.array(x.data(), y.data(), n);
    for (int i = 0; i < n; ++i) same(y[i], x[i], "");
    EXPECT_EQ(y[static_cast<std::size_t>(n)], -7.0);  // nothing written past n
  }
  std::vector<double> z = x;
  c.array(z.data(), z.data(), static_cast<int>(z.size()));
  for (std::size_t i = 0; i < x.size(); ++i) same(z[i], x[i], "in place, ");
}

INSTANTIATE_TEST_SUITE_P(
    All, DetMathArrays,
    ::testing::Values(
        // exp: the whole range, and the ends of its vector path [-708, 709].
        ArrayCase{"exp", det_exp_n, det_exp, 5, false, -760.0, 720.0,
                  {-745.2, -745.0, -708.5, -708.0, -707.99, 0.0, 709.0, 709.77, 709.78, 709.7827, 709.79}, 5, 1e-3,
                  {kNaN, kInf, -kInf, 0.0, -0.0, 1e-300, -1e-300, 4.9e-324}},
        // log1p: 1e-20 to 1e300, around 1e-4 (where the series hands over to
        // the logarithm) and the table's steps.
        ArrayCase{"log1p", det_log1p_n, det_log1p, 9, true, -20.0, 300.0, {1e-4, 0.41421356, 1.0, 2.0, 1e300}, 8,
                  1e-6, {0.0, -0.0, -0.5, -1.0, -2.0, kNaN, kInf, 4.9e-324, 2e300}},
        // log: the whole exponent range, around the reduction's cut at
        // sqrt(1/2) and the least normal number.
        ArrayCase{"log", det_log_n, det_log, 13, true, -307.0, 308.0,
                  {0.70710678118654752, 1.0, 1.4142135623730951, 2.2250738585072014e-308}, 8, 1e-9,
                  {0.0, -0.0, -1.0, 1e-310, 4.9e-324, kNaN, kInf, -kInf, 1.7976931348623157e308}},
        // expm1: [0, 700], around the hand-overs at 1/16 and 1/2 and the end
        // of the vector path.
        ArrayCase{"expm1", det_expm1_n, det_expm1, 17, true, -12.0, 2.85, {0.0625, 0.5, 0.34657359, 700.0}, 8, 1e-9,
                  {0.0, -0.0, -0.1, -3.0, 701.0, 800.0, kNaN, kInf, -kInf}}),
    [](const ::testing::TestParamInfo<ArrayCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kestrel
