// The plug-ins' reading of their scalar arguments (robust/plugin_args.h),
// one table per rule, at the borders where the rule changes its answer.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "robust/plugin_args.h"

namespace kestrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Casting NaN or an out-of-range double to int is undefined in C++, so these rows pin answers a
// plain cast would not guarantee. At the low border -2147483647.5 still truncates to -2147483647,
// one above INT_MIN.
TEST(PluginArgs, TruncateToIntGoesTowardZeroAndSaturates) {
  const struct {
    double x;
    int want;
  } cases[] = {
      {0.0, 0},          {-0.0, 0},          {2.9, 2},           {-2.9, -2},
      {kNaN, 0},         {kInf, INT_MAX},    {-kInf, INT_MIN},   {2147483646.9, 2147483646},
      {2147483647.0, INT_MAX}, {1e300, INT_MAX}, {-2147483647.5, -2147483647},
      {-2147483648.0, INT_MIN}, {-2147483649.0, INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_to_int(c.x), c.want) << "x = " << c.x;
}

// Truncation and saturation come before the reading as unsigned: -1.9 becomes -1, whose bits are
// 4294967295, and -inf becomes INT_MIN, hence 2147483648.
TEST(PluginArgs, SeedIsTheTruncatedIntsBits) {
  const struct {
    double x;
    unsigned want;
  } cases[] = {
      {0.0, 0u}, {7.8, 7u}, {-1.0, 4294967295u}, {-1.9, 4294967295u}, {kNaN, 0u}, {kInf, 2147483647u},
      {-kInf, 2147483648u},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_seed(c.x), c.want) << "x = " << c.x;
}

TEST(PluginArgs, InlierLimitOutsideOneTo32BitsIsNone) {
  const struct {
    double x;
    int want;
  } cases[] = {
      {1.0, 1},
      {1.9, 1},
      {8.0, 8},
      {0.999, kNoInlierLimit},
      {0.0, kNoInlierLimit},
      {-5.0, kNoInlierLimit},
      {kNaN, kNoInlierLimit},
      {kInf, kNoInlierLimit},
      {-kInf, kNoInlierLimit},
      {2147483647.0, 2147483647},
      {2147483647.9, 2147483647},
      {2147483648.0, kNoInlierLimit},
      {1e12, kNoInlierLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_inlier_limit(c.x), c.want) << "x = " << c.x;
}

// The sign is taken from the double itself, so 0.5 is on although it would truncate to 0. NaN and
// -0.0 are neither above nor below zero and give off.
TEST(PluginArgs, LoCountsNegativeValuesOnlyWhereTheRunCanCount) {
  const struct {
    double lo;
    bool counts;
    LocalOpt want;
  } cases[] = {
      {1, true, LocalOpt::on},          {1, false, LocalOpt::on},
      {2147483647, false, LocalOpt::on}, {0.5, true, LocalOpt::on},
      {0, true, LocalOpt::off},         {0, false, LocalOpt::off},
      {-1, true, LocalOpt::count_only}, {-2147483648.0, true, LocalOpt::count_only},
      {-1, false, LocalOpt::off},       {-0.5, false, LocalOpt::off},
      {kNaN, true, LocalOpt::off},      {-0.0, true, LocalOpt::off},
  };
  // The message prints both inputs because -1 stands in two rows that differ only in counts.
  for (const auto& c : cases)
    EXPECT_EQ(plugin_lo(c.lo, c.counts), c.want) << "lo = " << c.lo << " counts " << c.counts;
}

}  // namespace
}  // namespace kestrel
