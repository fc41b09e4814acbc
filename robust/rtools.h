// Sampling and the sample count shared by both RANSAC drivers.
//
// An index pool is an int32 array of n entries filled once per run with
// 0..n-1 and permuted in place by every draw, never restored: after k draws
// of a sample the drawn values stand in its last k entries, draw i at
// position n-1-i. Every draw takes random() mod (n - i); callers guarantee
// n - i >= 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numeric/workbuf.h"

namespace kestrel {

// sample: draws one value from pool[0 .. n-i-1], moves it to pool[n-1-i]
// and returns it.
int sample(std::int32_t* pool, int n, int i);

// randsubset: k draws from the n entries (draw i as sample(pool, n, i));
// returns pool + n - k, where the k drawn values now lie. k <= 0 draws nothing.
std::int32_t* randsubset(std::int32_t* pool, int n, int k);

// multirsample: k draws; for every row j < rows and every e < width,
// dst[j*k*width + s*width + e] = src[j*n*width + c_s*width + e], c_s the
// s-th draw. On the 2N x 9 column-major homography design matrix (rows 9,
// width 2, k 4) this yields the 9 x 8 row-major sample matrix.
// When `at` is given, at[s] receives the pool position draw s was taken
// from, for unsample.
void multirsample(const double* src, int rows, int width, std::int32_t* pool, int k, int n,
                  double* dst, std::int32_t* at = nullptr);

// unsample: undoes the k draws from the n-entry pool that recorded their
// positions in `at` (the newest draws of the pool), leaving it as before them.
void unsample(std::int32_t* pool, int n, int k, const std::int32_t* at);

// rsampleT: k draws; dst[s*width + j] = src[c_s + j*n] for j < width: row s
// of dst is column c_s of the width x n source read with stride n. On the
// N x 9 column-major fundamental-matrix design matrix (width 9, k 7) it fills
// the first seven rows of the 9 x 9 seven-point system.
void rsampleT(const double* src, int width, std::int32_t* pool, int k, int n, double* dst);

// nsamples: samples needed so that, with confidence c, one sample of size s
// drawn without replacement from n correspondences of which I are inliers
// holds only inliers. 1 for s <= 0 or an all-inlier probability within
// 2.2204e-16 of 1; 1000000 for a probability below 2.2204e-16, for a count
// above 1000000 and when c is not a number; otherwise ceil(log(1-c)/log(1-P)),
// which is 0 or negative for c <= 0 (bounded below by -1000000).
int nsamples(int I, int n, int s, double c);

// The work buffers of one driver run, freed on every way out: the index pool
// and the inlier list (N int32 each), the design rows of all pairs
// (rows_per_pair * 9 * N doubles), the least-squares scratch (18 N doubles)
// and `vectors` error vectors of N doubles in one block.
struct RunBuffers {
  WorkBuf<std::int32_t> pool, inl;
  WorkBuf<double> design, scratch, errors;
  bool allocate(int N, std::size_t rows_per_pair, std::size_t vectors) {
    const std::size_t n = static_cast<std::size_t>(N);
    return pool.reset(n) && inl.reset(n) && design.reset(9 * rows_per_pair * n) &&
           scratch.reset(18 * n) && errors.reset(vectors * n);
  }
};

// Test hook: when set, both drivers report every minimal sample they draw
// (the k indices at the end of the pool, last draw first) before using it.
using SampleObserver = void (*)(const std::int32_t* drawn, int k, void* ctx);
void set_sample_observer(SampleObserver obs, void* ctx);
void observe_sample(const std::int32_t* drawn, int k);

// Test hook: when set, both drivers report every firing of the trigger of
// the local optimisation during the sample loop, with the number of samples
// drawn so far (the firing a driver's finish owes is not reported).
using LoTriggerObserver = void (*)(int drawn, void* ctx);
void set_lo_trigger_observer(LoTriggerObserver obs, void* ctx);
void observe_lo_trigger(int drawn);

}  // namespace kestrel
