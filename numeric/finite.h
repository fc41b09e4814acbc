// The guard in front of LAPACK: its iterations do not terminate on a NaN or
// infinite entry, so such a matrix never reaches it and its factors come back
// as NaN instead.
#pragma once

#include <cstddef>
#include <limits>

namespace kestrel {

// True when none of the `count` doubles is NaN or infinite.
inline bool all_finite(const double* a, std::size_t count) {
  double acc = 0.0;
  for (std::size_t i = 0; i < count; ++i) acc += a[i] * 0.0;  // NaN iff some entry is not finite
  return acc == 0.0;
}

inline void fill_nan(double* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) p[i] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kestrel
