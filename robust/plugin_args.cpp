/*
 * Turns scalar arguments held as doubles into typed run options, checking the range before each
 * double-to-int cast, which is undefined for values int cannot hold.
 */
#include "robust/plugin_args.h"

#include <climits>
#include <cmath>

namespace kestrel {

int truncate_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT_MAX;
  if (x <= -2147483648.0) return INT_MIN;
  return static_cast<int>(x);
}

// For example, -1.5 truncates to -1 and becomes 4294967295.
unsigned plugin_seed(double x) { return static_cast<unsigned>(truncate_to_int(x)); }

int plugin_inlier_limit(double x) {
  // NaN fails x >= 1, so it needs no test of its own.
  if (!std::isinf(x) && x >= 1 && x < 2147483648.0) return static_cast<int>(x);
  return kNoInlierLimit;
}

LocalOpt plugin_lo(double lo, bool counts_firings) {
  if (lo > 0) return LocalOpt::on;
  if (lo < 0 && counts_firings) return LocalOpt::count_only;
  return LocalOpt::off;
}

}  // namespace kestrel
