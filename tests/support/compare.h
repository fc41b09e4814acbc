// Test helper: how far two 3x3 models are from being equal up to scale.
#pragma once

#include <cmath>

namespace kestrel::test {

// Largest |a/|a| - s b/|b|| over the nine entries, s the sign that aligns
// them: 0 when a ~ b. NaN when either norm is not finite, so that a
// tolerance check on it fails.
inline double proportional_gap(const double* a, const double* b) {
  double na = 0, nb = 0, dot = 0;
  for (int i = 0; i < 9; ++i) {
    na += a[i] * a[i];
    nb += b[i] * b[i];
    dot += a[i] * b[i];
  }
  const double s = dot < 0 ? -1.0 : 1.0;
  double gap = 0;
  for (int i = 0; i < 9; ++i) gap = std::fmax(gap, std::fabs(a[i] / std::sqrt(na) - s * b[i] / std::sqrt(nb)));
  return std::isfinite(na + nb) ? gap : NAN;
}

}  // namespace kestrel::test
