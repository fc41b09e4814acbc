#include "robust/randgen.h"

namespace kestrel {
namespace {

constexpr int kDeg = 31;  // degree of the trinomial x^31 + x^3 + 1
constexpr int kSep = 3;

RandState make_state(unsigned int seed) {
  RandState s{};
  if (seed == 0) seed = 1;
  std::int32_t word = static_cast<std::int32_t>(seed);
  s.r[0] = word;
  for (int i = 1; i < kDeg; ++i) {
    // state[i] = 16807 * state[i-1] mod (2^31 - 1), by Schrage's method
    // on the signed 32-bit word, exactly as the C library computes it.
    const long hi = word / 127773;
    const long lo = word % 127773;
    long w = 16807 * lo - 2836 * hi;
    if (w < 0) w += 2147483647;
    word = static_cast<std::int32_t>(w);
    s.r[i] = word;
  }
  s.f = kSep;
  s.b = 0;
  return s;
}

long step(RandState& s) {
  const std::uint32_t val =
      static_cast<std::uint32_t>(s.r[s.f]) + static_cast<std::uint32_t>(s.r[s.b]);
  s.r[s.f] = static_cast<std::int32_t>(val);
  if (++s.f >= kDeg) s.f = 0;
  if (++s.b >= kDeg) s.b = 0;
  return static_cast<long>(val >> 1);
}

// The warm-up of 10 * kDeg discarded values is ten rounds of the ring from
// f = kSep, b = 0 back to the same taps; within a round, step n adds r[n]
// to r[(n + kSep) mod kDeg]. Written out without the wrap of the taps, the
// same additions in the same order (kept scalar: vectors of two lanes would
// load across the stores of the step before, which is slower).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
RandState seeded(unsigned int seed) {
  RandState s = make_state(seed);
  std::uint32_t r[kDeg];
  for (int i = 0; i < kDeg; ++i) r[i] = static_cast<std::uint32_t>(s.r[i]);
  for (int round = 0; round < 10; ++round) {
    for (int n = 0; n < kDeg - kSep; ++n) r[n + kSep] += r[n];
    for (int n = kDeg - kSep; n < kDeg; ++n) r[n + kSep - kDeg] += r[n];
  }
  for (int i = 0; i < kDeg; ++i) s.r[i] = static_cast<std::int32_t>(r[i]);
  return s;
}

// One state per thread: the MEX hosts call every plug-in on their one
// interpreter thread, where this is the process's one state; front ends that
// run estimations on several threads get independent, reproducible streams.
thread_local RandState g_state = seeded(1);

}  // namespace

long random() { return step(g_state); }
void random_n(long* out, int n) {
  RandState& s = g_state;
  for (int k = 0; k < n; ++k) out[k] = step(s);
}
void srand(unsigned int seed) { g_state = seeded(seed); }
int rand() { return static_cast<int>(random()); }
RandState get_rand_state() { return g_state; }
void set_rand_state(const RandState& s) { g_state = s; }

}  // namespace kestrel
