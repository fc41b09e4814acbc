#include "numeric/detmath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "numeric/lanes.h"

namespace kestrel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ln 2 in two parts: the high part has its low 32 bits zero, so k * kLn2Hi
// is exact for |k| < 2^20.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;

// pi / 2 in three parts (33 + 33 + 53 bits): k * each of the first two is
// exact for |k| < 2^20.
constexpr double kPio2_1 = 1.57079632673412561417e+00;
constexpr double kPio2_2 = 6.07710050630396597660e-11;
constexpr double kPio2_3 = 2.02226624879595063154e-21;
constexpr double kInvPio2 = 6.36619772367581382433e-01;
constexpr double kPio2 = 1.57079632679489661923e+00;
constexpr double kPi = 3.14159265358979311600e+00;

// 2^k for -1022 <= k <= 1023, from its bits.
double pow2(int k) {
  const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// frexp for a positive finite x: the bits of the C library's, read off the
// number itself for normal x.
double split_binary(double x, int* e) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) return std::frexp(x, e);  // subnormal
  *e = biased - 1022;
  bits = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1022} << 52);
  double m;
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

// The coefficients of the series below, computed once at compile time by
// the same correctly rounded operations the loops used to perform at each
// call (so the results keep their bits).
struct Expm1Coeffs {
  double c[17];  // 1/19!, then 1/18! .. 1/2! as the running division gives them
  constexpr Expm1Coeffs() : c{} {
    double f = 121645100408832000.0;  // 19!
    for (int n = 18, i = 0; n >= 2; --n, ++i) {
      f /= n + 1;
      c[i] = 1.0 / f;
    }
  }
};
constexpr Expm1Coeffs kExpm1;
struct OddInverses {
  double c[21];  // c[n] = 1 / (2n + 1)
  constexpr OddInverses() : c{} {
    for (int n = 0; n <= 20; ++n) c[n] = 1.0 / (2 * n + 1);
  }
};
constexpr OddInverses kOdd;

// Tables of the reductions, computed at compile time in long double (the
// same 64-bit significand on every x86 target, and folded by the compiler,
// not by the target) and stored as double pairs hi + lo, so that each entry
// carries some 70 bits.
constexpr long double kLn2L = 0.693147180559945309417232121458176568L;

// 2^(j/32), j = 0..31: e^(j ln2 / 32) by its series, summed in long double.
constexpr long double exp_series_l(long double r) {
  long double term = 1.0L, sum = 1.0L;
  for (int n = 1; n < 40; ++n) {
    term *= r / n;
    sum += term;
  }
  return sum;
}
struct Exp2Table {
  double hi[32], lo[32];
  constexpr Exp2Table() : hi{}, lo{} {
    for (int j = 0; j < 32; ++j) {
      const long double v = exp_series_l(j * kLn2L / 32);
      hi[j] = static_cast<double>(v);
      lo[j] = static_cast<double>(v - static_cast<long double>(hi[j]));
    }
  }
};
constexpr Exp2Table kExp2;

// ln(i / 64) for i = 45..91 (the centres c of the reduction of det_log):
// 2 atanh((c - 1) / (c + 1)) by its series in long double; 0 for c = 1.
constexpr long double log_series_l(long double c) {
  const long double s = (c - 1) / (c + 1), z = s * s;
  long double term = s, sum = 0;
  for (int n = 0; n < 60; ++n) {
    sum += term / (2 * n + 1);
    term *= z;
  }
  return 2 * sum;
}
struct LogTable {
  double hi[92], lo[92];
  constexpr LogTable() : hi{}, lo{} {
    for (int i = 45; i <= 91; ++i) {
      const long double v = log_series_l(i / 64.0L);
      hi[i] = static_cast<double>(v);
      lo[i] = static_cast<double>(v - static_cast<long double>(hi[i]));
    }
  }
};
constexpr LogTable kLogC;

// e^r - 1 for |r| <= ln(2) / 64 (plus rounding): the series to r^7 (the
// next term is below 2^-68 of the value).
double expm1_tiny(double r) {
  return r + r * r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120 + r * (1.0 / 720 + r * (1.0 / 5040))))));
}

// The reduction x = (32 k + j) ln2 / 32 + r, |r| <= ln2 / 64: k, j and r.
double reduce_ln2_32(double x, int* k, int* j) {
  // The nearest integer to x 32 / ln2 (|x| < 746, so it fits an int), by
  // truncation corrected downwards: floor's value without its call.
  const double y = x * (32 * kInvLn2) + 0.5;
  int in = static_cast<int>(y);
  if (in > y) --in;
  const double n = in;
  *j = in & 31;
  *k = (in - *j) / 32;
  // kLn2Hi / 32 keeps the low zero bits of kLn2Hi: n times it is exact for
  // |n| < 2^25.
  return (x - n * (kLn2Hi / 32)) - n * (kLn2Lo / 32);
}

// sin r and cos r for |r| <= pi / 4 (Taylor series to r^19 and r^18).
double sin_small(double r) {
  const double z = r * r;
  double p = -1.0 / 121645100408832000.0;  // -1 / 19!
  constexpr double kC[] = {1.0 / 355687428096000.0, -1.0 / 1307674368000.0, 1.0 / 6227020800.0,
                           -1.0 / 39916800.0,       1.0 / 362880.0,         -1.0 / 5040.0,
                           1.0 / 120.0,             -1.0 / 6.0};  // 1/17! .. -1/3!
  for (double c : kC) p = p * z + c;
  return r + r * z * p;
}
double cos_small(double r) {
  const double z = r * r;
  double p = 1.0 / 6402373705728000.0;  // 1 / 18!
  constexpr double kC[] = {-1.0 / 20922789888000.0, 1.0 / 87178291200.0, -1.0 / 479001600.0,
                           1.0 / 3628800.0,         -1.0 / 40320.0,      1.0 / 720.0,
                           -1.0 / 24.0,             0.5};  // -1/16! .. 1/2!
  for (double c : kC) p = p * z + c;
  // cos r = 1 - z/2 + ...: the polynomial holds 1/2 - z/24 + ... with alternating signs
  return 1.0 - z * p;
}

// The quadrant k and the reduced r = x - k pi/2, |r| <= pi/4 (about).
double reduce_pio2(double x, long* k) {
  const double n = std::floor(x * kInvPio2 + 0.5);
  *k = static_cast<long>(n);
  return ((x - n * kPio2_1) - n * kPio2_2) - n * kPio2_3;
}

// atan t for 0 <= t <= 1: two halvings of the angle (tan(a/2) =
// t / (1 + sqrt(1 + t^2))) bring t below tan(pi/16) < 0.2, where the series
// to t^41 converges far below the last bit.
double atan_unit(double t) {
  for (int i = 0; i < 2; ++i) t = t / (1.0 + std::sqrt(1.0 + t * t));
  const double z = t * t;
  double p = 0.0;
  for (int n = 20; n >= 1; --n) p = p * z + ((n & 1) ? -kOdd.c[n] : kOdd.c[n]);
  return 4.0 * (t + t * z * p);
}

}  // namespace

double det_exp(double x) {
  if (x != x) return x;
  if (x > 709.782712893384) return kInf;
  if (x < -745.1332191019412) return 0.0;
  int k, j;
  const double r = reduce_ln2_32(x, &k, &j);
  // e^x = 2^k 2^(j/32) e^r, 2^(j/32) = hi + lo, e^r = 1 + q.
  const double q = expm1_tiny(r);
  const double v = kExp2.hi[j] + (kExp2.hi[j] * q + kExp2.lo[j]);  // in [1, 2]
  // v >= 1, so for k >= -1022 the product is a normal number and the
  // multiplication by 2^k is exact.
  if (k >= -1022 && k <= 1023) return v * pow2(k);
  return std::ldexp(v, k);
}

namespace {

// The array functions below compute four arguments at a time in the lanes
// of a vector type, each lane with the scalar function's IEEE operations in
// the same order, so with the same bits.
typedef int i4 __attribute__((vector_size(16)));
typedef long long l4 __attribute__((vector_size(32)));

// y[i] = scalar(x[i]) for i < n: each four arguments through lanes(out, x4)
// when in_range(x4, ok) holds in all four lanes (NaN does not), else, and
// for the last n % 4, one at a time through scalar. Always inlined: the
// vector clone of each caller must compile it for its own instruction set.
template <class InRange, class Lanes>
inline KESTREL_ALWAYS_INLINE void by_fours(const double* x, double* y, int n, InRange in_range, Lanes lanes,
                                                    double (*scalar)(double)) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const v4 xi = {x[i], x[i + 1], x[i + 2], x[i + 3]};
    l4 ok;
    in_range(xi, ok);
    if (!(ok[0] && ok[1] && ok[2] && ok[3])) {
      for (int l = 0; l < 4; ++l) y[i + l] = scalar(x[i + l]);
      continue;
    }
    v4 out;
    lanes(out, xi);
    std::memcpy(y + i, &out, sizeof out);
  }
  for (; i < n; ++i) y[i] = scalar(x[i]);
}

// det_exp's reduction, lane by lane: x = (32 k + j) ln2 / 32 + r, with the
// table's 2^(j/32) = hi + lo and q = e^r - 1.
inline void exp_reduce(const v4& xi, i4& k, v4& q, v4& hi, v4& lo) {
  const v4 t = xi * (32 * kInvLn2) + 0.5;
  const i4 tr = __builtin_convertvector(t, i4);  // truncation, as the cast
  const v4 trd = __builtin_convertvector(tr, v4);
  // trd > t is -1 in a lane where it holds: the truncation rounded up.
  const i4 in = tr + __builtin_convertvector(trd > t, i4);
  const v4 nn = __builtin_convertvector(in, v4);
  const i4 j = in & 31;
  k = (in - j) / 32;
  const v4 r = (xi - nn * (kLn2Hi / 32)) - nn * (kLn2Lo / 32);
  q = r + r * r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120 + r * (1.0 / 720 + r * (1.0 / 5040))))));
  hi = v4{kExp2.hi[j[0]], kExp2.hi[j[1]], kExp2.hi[j[2]], kExp2.hi[j[3]]};
  lo = v4{kExp2.lo[j[0]], kExp2.lo[j[1]], kExp2.lo[j[2]], kExp2.lo[j[3]]};
}

// det_exp of four arguments in [-708, 709], lane by lane.
inline void exp_lanes(v4& out, const v4& xi) {
  i4 k;
  v4 q, hi, lo;
  exp_reduce(xi, k, q, hi, lo);
  const v4 v = hi + (hi * q + lo);
  const l4 bits = (__builtin_convertvector(k, l4) + 1023) << 52;
  v4 p;
  std::memcpy(&p, &bits, sizeof p);
  out = v * p;
}

// det_expm1 of four arguments in [0, 700]: its three paths (the series below
// 1/16, the table below 1/2, e^x - 1 above) in every lane, one of them kept.
inline void expm1_lanes(v4& out, const v4& xi) {
  // x >= 1/2: e^x - 1.
  v4 ex;
  exp_lanes(ex, xi);
  const v4 above = ex - 1.0;
  // 1/16 <= x < 1/2: (2^k hi - 1) + 2^k (hi q + lo), k = 0 or -1.
  i4 k;
  v4 q, hi, lo;
  exp_reduce(xi, k, q, hi, lo);
  const l4 k0 = __builtin_convertvector(k, l4) == 0;
  const v4 scale = k0 ? 1.0 : 0.5;
  const v4 mid = (scale * hi - 1.0) + scale * (hi * q + lo);
  // x < 1/16: the series to x^13.
  v4 p = v4{1.0, 1.0, 1.0, 1.0} * (1.0 / 6227020800.0);
  for (int c = 6; c < 17; ++c) p = p * xi + kExpm1.c[c];
  const v4 series = xi + xi * xi * p;
  out = xi >= 0.5 ? above : (xi >= 0.0625 ? mid : series);
}

KESTREL_LANE_CLONES void exp_run(const double* x, double* y, int n) {
  by_fours(
      x, y, n, [](const v4& v, l4& ok) { ok = (v >= -708.0) & (v <= 709.0); },
      [](v4& out, const v4& v) { exp_lanes(out, v); }, det_exp);
}

KESTREL_LANE_CLONES void expm1_run(const double* x, double* y, int n) {
  by_fours(
      x, y, n, [](const v4& v, l4& ok) { ok = (v >= 0.0) & (v <= 700.0); },
      [](v4& out, const v4& v) { expm1_lanes(out, v); }, det_expm1);
}

}  // namespace

void det_exp_n(const double* x, double* y, int n) { exp_run(x, y, n); }

double det_expm1(double x) {
  if (x != x) return x;
  const double a = std::fabs(x);
  if (a >= 0.5) return det_exp(x) - 1.0;
  if (a >= 0.0625) {
    // e^x - 1 = (2^k hi - 1) + 2^k (hi q + lo) with k = 0 or -1: the first
    // difference is exact (2^k hi lies within a factor 2 of 1), so nothing
    // cancels that is not exact.
    int k, j;
    const double r = reduce_ln2_32(x, &k, &j);
    const double q = expm1_tiny(r);
    const double scale = k == 0 ? 1.0 : 0.5;
    return (scale * kExp2.hi[j] - 1.0) + scale * (kExp2.hi[j] * q + kExp2.lo[j]);
  }
  // |x| < 1/16: x + x^2/2! + ... + x^13/13! (the next term is below 2^-70
  // of x).
  double p = 1.0 / 6227020800.0;  // 1 / 13!
  for (int i = 6; i < 17; ++i) p = p * x + kExpm1.c[i];
  return x + x * x * p;
}

double det_log(double x) {
  if (x != x) return x;
  if (x < 0) return kNaN;
  if (x == 0) return -kInf;
  if (x == kInf) return x;
  int e = 0;
  double m = split_binary(x, &e);  // x = m 2^e, 0.5 <= m < 1
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    --e;
  }
  // m in [0.707, 1.414): m = c (1 + f) with c the nearest multiple of 1/64
  // (exact; c = 1 around m = 1, so nothing cancels there); log(m / c) =
  // 2 atanh s, s = (m - c) / (m + c), |s| <= 1/180: the series to s^11.
  const int i = static_cast<int>(m * 64 + 0.5);
  const double c = i / 64.0;
  const double s = (m - c) / (m + c);
  const double z = s * s;
  const double p = z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11)))));
  const double log_f = 2.0 * s + 2.0 * s * p;
  return (e * kLn2Hi + kLogC.hi[i]) + (log_f + (e * kLn2Lo + kLogC.lo[i]));
}

double det_log1p(double x) {
  if (x != x) return x;
  if (x < -1.0) return kNaN;
  if (x == -1.0) return -kInf;
  if (x == kInf) return x;
  // Small |x|: the series x - x^2/2 + x^3/3 - x^4/4 (the next term is
  // below 2e-17 of the value).
  if (std::fabs(x) < 1e-4) return x * (1.0 - x * (0.5 - x * (1.0 / 3 - 0.25 * x)));
  const double u = 1.0 + x;
  // log(u) is exact for the rounded u; the factor x / (u - 1) carries the
  // rounding of 1 + x back into it.
  return det_log(u) * (x / (u - 1.0));
}

namespace {

// det_log of four positive normal numbers, lane by lane.
inline void log_lanes(v4& out, const v4& u) {
  l4 bits;
  std::memcpy(&bits, &u, sizeof bits);
  const l4 biased = (bits >> 52) & 0x7ff;
  const l4 mbits = (bits & ((1LL << 52) - 1)) | (1022LL << 52);
  v4 m;
  std::memcpy(&m, &mbits, sizeof m);
  const l4 low = m < 0.70710678118654752440;
  m = low ? m * 2.0 : m;
  const l4 e = biased - 1022 + low;  // low is -1 where it holds
  const i4 ci = __builtin_convertvector(m * 64 + 0.5, i4);
  const v4 c = __builtin_convertvector(ci, v4) / 64.0;
  const v4 sr = (m - c) / (m + c);
  const v4 z = sr * sr;
  const v4 p = z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11)))));
  const v4 log_f = 2.0 * sr + 2.0 * sr * p;
  const v4 ed = __builtin_convertvector(e, v4);
  const v4 hi = {kLogC.hi[ci[0]], kLogC.hi[ci[1]], kLogC.hi[ci[2]], kLogC.hi[ci[3]]};
  const v4 lo = {kLogC.lo[ci[0]], kLogC.lo[ci[1]], kLogC.lo[ci[2]], kLogC.lo[ci[3]]};
  out = (ed * kLn2Hi + hi) + (log_f + (ed * kLn2Lo + lo));
}

// det_log1p of four arguments in [0, 1e300]: both of its paths (the series
// below 1e-4, the logarithm of 1 + x above) in every lane, one of them kept.
inline void log1p_lanes(v4& out, const v4& xi) {
  const v4 series = xi * (1.0 - xi * (0.5 - xi * (1.0 / 3 - 0.25 * xi)));
  const l4 small = xi < 1e-4;  // x >= 0 here, so |x| < 1e-4
  const v4 u = 1.0 + xi;
  v4 logu;  // u >= 1 and normal
  log_lanes(logu, u);
  const v4 den = small ? 1.0 : u - 1.0;  // no 0 / 0 in the lanes of the series
  const v4 big = logu * (xi / den);
  out = small ? series : big;
}

KESTREL_LANE_CLONES void log_run(const double* x, double* y, int n) {
  by_fours(
      x, y, n,
      [](const v4& v, l4& ok) { ok = (v >= 2.2250738585072014e-308) & (v <= 1.7976931348623157e308); },
      [](v4& out, const v4& v) { log_lanes(out, v); }, det_log);
}

KESTREL_LANE_CLONES void log1p_run(const double* x, double* y, int n) {
  by_fours(
      x, y, n, [](const v4& v, l4& ok) { ok = (v >= 0.0) & (v <= 1e300); },
      [](v4& out, const v4& v) { log1p_lanes(out, v); }, det_log1p);
}

}  // namespace

void det_expm1_n(const double* x, double* y, int n) { expm1_run(x, y, n); }

void det_log_n(const double* x, double* y, int n) { log_run(x, y, n); }

void det_log1p_n(const double* x, double* y, int n) { log1p_run(x, y, n); }

double det_erf(double x) {
  if (x != x) return x;
  const double a = std::fabs(x);
  if (a >= 6.0) return x > 0 ? 1.0 : -1.0;
  // erf a = 2/sqrt(pi) e^{-a^2} sum_n 2^n a^{2n+1} / (1 3 5 ... (2n+1)):
  // every term positive, so nothing cancels; summed until the terms stop
  // changing the sum.
  const double z = 2.0 * a * a;
  double term = a, sum = a;
  for (int n = 1; n < 400; ++n) {
    term *= z / (2 * n + 1);
    const double next = sum + term;
    if (next == sum) break;
    sum = next;
  }
  const double r = 1.12837916709551257390 * det_exp(-a * a) * sum;  // 2 / sqrt(pi)
  const double v = r < 1.0 ? r : 1.0;
  return x < 0 ? -v : v;
}

double det_sin(double x) {
  if (x != x || std::fabs(x) == kInf) return kNaN;
  long k = 0;
  const double r = reduce_pio2(x, &k);
  switch (k & 3) {
    case 0: return sin_small(r);
    case 1: return cos_small(r);
    case 2: return -sin_small(r);
    default: return -cos_small(r);
  }
}

double det_cos(double x) {
  if (x != x || std::fabs(x) == kInf) return kNaN;
  long k = 0;
  const double r = reduce_pio2(x, &k);
  switch (k & 3) {
    case 0: return cos_small(r);
    case 1: return -sin_small(r);
    case 2: return -cos_small(r);
    default: return sin_small(r);
  }
}

double det_atan2(double y, double x) {
  if (x != x || y != y) return kNaN;
  const double ay = std::fabs(y), ax = std::fabs(x);
  double a;  // the angle of (|x|, |y|), in [0, pi/2]
  if (ay == 0.0)
    a = 0.0;
  else if (ax == 0.0)
    a = kPio2;
  else if (ay == kInf && ax == kInf)
    a = kPio2 / 2.0;
  else if (ay <= ax)
    a = atan_unit(ay / ax);
  else
    a = kPio2 - atan_unit(ax / ay);
  if (std::signbit(x)) a = kPi - a;
  return std::signbit(y) ? -a : a;
}

}  // namespace kestrel
