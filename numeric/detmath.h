// Elementary functions with the same bits on every target.
//
// The C library's exp, log, sin, ... differ in the last bit between
// libraries and targets (glibc's i386 build against its x86-64 one, for
// instance), so any answer that depends on them is not reproducible across
// platforms. These are computed from +, -, *, /, sqrt, frexp and ldexp
// alone (each correctly rounded, so the same everywhere under the build's
// SSE2 and no-contraction rules): argument reduction by exact constants and
// fixed polynomials or series. They are accurate to a few units in the last
// place over the ranges below, not correctly rounded; what they promise is
// the same result everywhere.
//
// Special values follow the C library: NaN in, NaN out; exp(-inf) = 0,
// exp(+inf) = +inf; log(0) = -inf, log(x < 0) = NaN, log(+inf) = +inf;
// log1p(-1) = -inf; erf(+-inf) = +-1; sin and cos of an infinity are NaN.
// sin and cos reduce their argument by pi/2 in three parts, exact for
// |x| < 2^20; beyond that they lose accuracy (no caller needs it).
#pragma once

namespace kestrel {

double det_exp(double x);
double det_expm1(double x);
double det_log(double x);
double det_log1p(double x);
double det_erf(double x);
double det_sin(double x);
double det_cos(double x);
double det_atan2(double y, double x);

// det_exp_n: y[i] = det_exp(x[i]) for i < n, bit for bit (x and y may be
// the same array). Four arguments at a time, all in [-708, 709] (where
// neither the result nor 2^k leaves the normal numbers), go through one
// branch-free computation in vector lanes (AVX2 where the CPU has it, two
// SSE2 halves elsewhere: the same operations either way); any other four,
// and the last n % 4, through det_exp itself.
void det_exp_n(const double* x, double* y, int n);
// det_expm1_n: y[i] = det_expm1(x[i]), bit for bit, in the same way (the
// lanes for fours in [0, 700], det_expm1 itself otherwise).
void det_expm1_n(const double* x, double* y, int n);
// det_log_n: y[i] = det_log(x[i]), bit for bit, in the same way (the
// lanes for fours of positive normal x, det_log itself otherwise).
void det_log_n(const double* x, double* y, int n);
// det_log1p_n: y[i] = det_log1p(x[i]), bit for bit, in the same way (the
// lanes for fours in [0, 1e300], det_log1p itself otherwise).
void det_log1p_n(const double* x, double* y, int n);

}  // namespace kestrel
