// One fuzz input = one call of a plug-in's entry point on the in-process host,
// or, when its first byte is 0xEE, one call of the essential-matrix
// estimator's core entry (estimate_essential; call_target.cpp says what is
// decoded and checked).
//
// run_call_bytes decodes the bytes into the plug-in, nlhs (0..4) and 0..9
// inputs (a third byte of 224 .. 239 makes it a kestrelEstimate call: KIND,
// TC_PAIRS, THRESHOLD and up to six NAME, VALUE pairs of its options, valid
// or not, in any case; its MaxSamples bounded as below, and given at the
// bound when the call names none) of any class the host knows (double, single, int32, logical, char,
// empty), with TC_PAIRS built from a few bytes: 0..300 columns (or a wrong
// row count) of random, planar, epipolar, all-equal, collinear, duplicated,
// integer-grid or raw coordinates, scaled to tiny or huge values and poisoned
// with NaN, infinities, denormals and extremes at chosen places. Scalars
// take the values at the borders of their rules (NaN, +-Inf, 0, negative,
// fractional, beyond 32 bits) or raw bits. Sometimes a work-buffer
// allocation is made to fail.
//
// Each call runs within a bounded time: MAX_SAMPLES is clamped to at most
// kMaxSamplesBound (NaN, zero, negative and fractional values are kept), and
// a call of 3 to 5 inputs that would sample (its default is 100000 samples)
// is given the missing inputs up to MAX_SAMPLES.
//
// After the call it checks what every call must satisfy whatever its
// inputs: nothing written past the output slots, no array leaked, the
// inputs unchanged, the error exit exactly when and with the message the
// argument rules predict, outputs of the right classes and sizes, a 0/1
// mask, non-negative counters within the sample bound, the zero outcome for
// too few pairs or no samples, a console holding only the known texts. Then
// it runs the call again at one thread and at k threads (ThreadsScope, k in
// 2 .. 16 from the bytes), each run under the same checks, and requires the
// three runs to agree exactly: error exit, console, every output and the
// generator state after the call. A seeded call runs again from the state
// the first run left (so it also shows that the seed alone decides), an
// unseeded one from the state the first run found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/sim_host.h"

namespace kestrel {
namespace fuzz {

constexpr int kMaxSamplesBound = 300;
constexpr int kMaxColumns = 300;

// Runs the call the bytes describe; returns "" when every check holds, else
// a description of the first that failed. `threads` is the k of the
// comparison with one thread; 0 takes thread_count_of_bytes.
std::string run_call_bytes(const std::uint8_t* data, std::size_t size, int threads = 0);

// The k that the bytes choose for the comparison with one thread: 2 .. 16,
// from a hash of all of them.
int thread_count_of_bytes(const std::uint8_t* data, std::size_t size);

// A one-line description of the call the bytes decode to (for the replay
// driver's verbose mode and for reports).
std::string describe_call_bytes(const std::uint8_t* data, std::size_t size);

// The exact outcome of a call as text: the error exit, the console, and each
// output handed back with its size and its elements (doubles as the hex of
// their bits, logicals as a 0/1 string, int32 in decimal); newlines as '|'.
std::string digest_of(const CallResult& r);

// Runs the call the bytes decode to (unchecked) and returns digest_of it.
std::string digest_call_bytes(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
}  // namespace kestrel
