// Test helper: the bit pattern of a double, for checks that pin results bit
// for bit (a NaN compares by its payload, -0.0 differs from 0.0).
#pragma once

#include <cstdint>
#include <cstring>

namespace kestrel::test {

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

}  // namespace kestrel::test
