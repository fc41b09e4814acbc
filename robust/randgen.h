// The random generator of every draw: a self-contained reproduction, bit for
// bit, of the GNU C library's random() (the additive feedback generator of
// degree 31 behind srandom/random/rand), so that a RAND_SEED gives the same
// samples on every platform and compiler.
//
// One state per thread (for the MEX hosts, which call the plug-ins on one
// thread, that is one state per process, as in the C library): it persists
// between calls of the plug-ins, so an unseeded call continues the sequence
// of the last one. Every thread's state starts as after srand(1).
#pragma once

#include <cstdint>

namespace kestrel {

// random: next value in 0 .. 2^31 - 1.
long random();

// srand: seeds the state as the C library's srand/srandom do (a seed of 0
// counts as 1).
void srand(unsigned int seed);

// rand: the next random() value, as an int.
int rand();

// random_n: the next n random() values into out, in order (one call for a
// sample's draws).
void random_n(long* out, int n);

// The whole generator state, so that a test or a caller can save and restore it.
struct RandState {
  std::int32_t r[31];
  int f, b;  // front and rear taps into r
};
RandState get_rand_state();
void set_rand_state(const RandState& s);

}  // namespace kestrel
