// Test helpers for the cancellation check: a check that answers after a set
// number of questions, and the comparison of two generator states.
#pragma once

#include <cstring>

#include "robust/randgen.h"

namespace kestrel::test {

// Answers false `after` times, then true (a pending interrupt from the
// (after+1)-th question on); a negative `after` never answers true.
struct CountingCheck {
  long after = -1;
  long calls = 0;
  static bool check(void* p) {
    auto* c = static_cast<CountingCheck*>(p);
    ++c->calls;
    return c->after >= 0 && c->calls > c->after;
  }
};

inline bool same_state(const RandState& a, const RandState& b) {
  return a.f == b.f && a.b == b.b && std::memcmp(a.r, b.r, sizeof a.r) == 0;
}

}  // namespace kestrel::test
