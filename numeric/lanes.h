// Four correspondences at a time in the error passes.
//
// A v4 holds four doubles, one lane per correspondence. Its operators act lane
// by lane with the IEEE operations of the scalar code, so a lane holds the
// same bits as the scalar computation (the build forbids contraction into
// fused multiply-adds). The passes are written once as templates over T =
// double or v4; KESTREL_LANE_CLONES builds a pass twice on x86-64 GCC (AVX2
// and the baseline, where a v4 is two SSE2 registers), chosen at run time,
// the same operations either way. Not under AddressSanitizer or
// ThreadSanitizer: the dynamic loader runs the instrumented choosers before
// the sanitizer's runtime is up.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define KESTREL_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESTREL_LANE_CLONES
#endif

// Inlined into its caller whatever the optimiser judges: a helper or lambda
// of a cloned pass must be compiled inside each clone (an outlined one is
// built for the baseline only and loses the AVX2 code).
#if defined(__GNUC__)
#define KESTREL_ALWAYS_INLINE __attribute__((always_inline))
#else
#define KESTREL_ALWAYS_INLINE
#endif

namespace kestrel {

typedef double v4 __attribute__((vector_size(32)));

// Element k of pair-indexed data is p[k * stride]: four consecutive pairs
// (v4) or one (double).
inline void lanes(v4& x, const double* p, std::ptrdiff_t stride) {
  x = v4{p[0], p[stride], p[2 * stride], p[3 * stride]};
}
inline void lanes(double& x, const double* p, std::ptrdiff_t) { x = p[0]; }

// Correctly rounded square root, lane by lane: SSE2 (part of every x86-64)
// takes two lanes per instruction; elsewhere the lanes go one at a time.
// Either way each lane gets the IEEE square root that std::sqrt gives.
inline void lane_sqrt(v4& s, const v4& x) {
#if defined(__SSE2__)
  const __m128d lo = _mm_sqrt_pd(_mm_set_pd(x[1], x[0]));
  const __m128d hi = _mm_sqrt_pd(_mm_set_pd(x[3], x[2]));
  s = v4{_mm_cvtsd_f64(lo), _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo)), _mm_cvtsd_f64(hi),
         _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi))};
#else
  s = v4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

}  // namespace kestrel
