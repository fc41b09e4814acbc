// 3 x 3 row-major matrices and 3-vectors for the synthetic scenes of
// synth.cpp and synth_e.cpp.
#pragma once

#include <algorithm>

namespace kestrel {
namespace test {

// c = a b; c may be a or b.
inline void mul3(const double* a, const double* b, double* c) {
  double t[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      t[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  std::copy(t, t + 9, c);
}

// t = a^T; t may not be a.
inline void transpose3(const double* a, double* t) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[3 * j + i] = a[3 * i + j];
}

// y = a x; y may not be x.
inline void apply3(const double* a, const double* x, double* y) {
  for (int i = 0; i < 3; ++i) y[i] = a[3 * i] * x[0] + a[3 * i + 1] * x[1] + a[3 * i + 2] * x[2];
}

// c = a x b; c may not be a or b.
inline void cross3(const double* a, const double* b, double* c) {
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
}

}  // namespace test
}  // namespace kestrel
