// Floating-point environment for the LAPACK calls.
//
// On i386, Debian's LAPACK and BLAS are x87 code, whose registers carry 64-bit
// mantissas; kestrel's own arithmetic is SSE2 on every target. With the x87
// precision control set to 53 bits, each x87 operation rounds its mantissa as
// an SSE2 double operation does, so the decompositions give the same bits as
// on x86-64 (for values in the normal double range). LapackPrecision sets it
// for the life of the object and restores the caller's setting; elsewhere it
// does nothing.
#pragma once

namespace kestrel {

#if defined(__i386__) && defined(__GNUC__)
class LapackPrecision {
 public:
  LapackPrecision() {
    __asm__ __volatile__("fnstcw %0" : "=m"(saved_));
    const unsigned short cw = static_cast<unsigned short>((saved_ & ~0x300u) | 0x200u);
    __asm__ __volatile__("fldcw %0" : : "m"(cw));
  }
  ~LapackPrecision() { __asm__ __volatile__("fldcw %0" : : "m"(saved_)); }
  LapackPrecision(const LapackPrecision&) = delete;
  LapackPrecision& operator=(const LapackPrecision&) = delete;

 private:
  unsigned short saved_ = 0;
};
#else
class LapackPrecision {};
#endif

}  // namespace kestrel
