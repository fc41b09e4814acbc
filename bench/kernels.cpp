// kestrel_kernels: Google Benchmark timings of the hot kernels, each beside
// an arithmetic bound derived from its operation count.
//
// Passes (per correspondence per scored model):
//   HPass   HDs + the driver's count/score loop (exp_j over all errors)
//   FPass   FDs + exp_inlidxs
// Per sample: svduv on the 9x8 sample matrix (and null98, which the
// homography driver uses in its place where it can), nullspace of the 9x9
// seven-point system, slcm + rroots3. Fits: u2h, u2f, u2fw on N inliers.
//
// Bound. The operation counts per correspondence are counted from the code
// (see kHDs.. below). The machine is calibrated at start-up: the clock from a
// chain of dependent integer adds (one cycle each), the throughput of one
// double division and the latency of one double add from dependent/independent
// loops. Multiplications and additions each have two pipes of width W
// doubles (W of the widest unit the machine has: 4 with AVX2, 8 with
// AVX-512, else 2; the division timed at that width); the bound of a loop
// is the largest of mul/(2W), add/(2W), div*cost(div) cycles, and for a sum
// kept in index order (the score) the add latency per term. The counters
// report ns per correspondence (or per call), the bound and measured/bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/dense.h"
#include "numeric/lanes.h"
#include "numeric/null98.h"
#include "numeric/utools.h"
#include "robust/exp_ranF.h"
#include "support/synth.h"

namespace {

using namespace kestrel;

// ------------------------------------------------------------- calibration

struct Machine {
  double ghz = 0;          // cycles per ns
  double div_cycles = 0;   // cycles per double division, vectorised as built
  double add_latency = 0;  // cycles of a dependent double add
  int width = 2;           // doubles per vector of the widest unit
};

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double calibrate_ghz() {
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const long iters = 2000000;
    const double t0 = seconds();
    long x = 0;
    for (long i = 0; i < iters; ++i) {
      // 16 dependent one-cycle adds
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          : "+r"(x));
    }
    const double dt = seconds() - t0;
    best = std::max(best, 16.0 * iters / dt / 1e9);
    benchmark::DoNotOptimize(x);
  }
  return best;
}

KESTREL_LANE_CLONES __attribute__((noinline)) void div_loop(const double* a, const double* b, double* c, int n) {
  for (int i = 0; i < n; ++i) c[i] = a[i] / b[i];
}

__attribute__((noinline)) double add_chain(const double* a, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i];
  return s;
}

// The widest vector unit of the machine, in doubles: the bound is what that
// unit allows, whatever width the code uses.
int widest_vector() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx512f")) return 8;
  if (__builtin_cpu_supports("avx2") || __builtin_cpu_supports("avx")) return 4;
#endif
  return 2;
}

Machine calibrate() {
  Machine m;
  m.ghz = calibrate_ghz();
  m.width = widest_vector();
  const int n = 2048;  // L1-resident
  std::vector<double> a(n, 3.0), b(n, 1.7), c(n);
  double best_div = 1e9, best_add = 1e9;
  for (int rep = 0; rep < 200; ++rep) {
    double t0 = seconds();
    div_loop(a.data(), b.data(), c.data(), n);
    best_div = std::min(best_div, (seconds() - t0) * 1e9 / n);
    benchmark::DoNotOptimize(c.data());
    t0 = seconds();
    double s = add_chain(a.data(), n);
    best_add = std::min(best_add, (seconds() - t0) * 1e9 / n);
    benchmark::DoNotOptimize(s);
  }
  m.div_cycles = best_div * m.ghz;
  m.add_latency = best_add * m.ghz;
  return m;
}

const Machine& machine() {
  static const Machine m = calibrate();
  return m;
}

// Operation counts per correspondence, counted from the code.
struct Ops {
  double mul, add, div;
  bool serial_sum;  // a sum in index order: one add latency per term
};
// HDs: residuals 18m 18a; a, b, e, f 4m 4a; c 2m 2a; pinvJ 23m 15a 7d
// (P[6] equals P[3]); the four squared components 12m 8a.
constexpr Ops kHDs{59, 47, 7, false};
// The count/score loop: exp_j's e / (2.25 t) and 1 - ..., the running sum.
constexpr Ops kScore{0, 2, 1, true};
// FDs: five line coefficients 10m 10a, residual 2m 2a, g^2 4m 3a, r*r/g^2 1m 1d.
constexpr Ops kFDs{17, 15, 1, false};

double bound_cycles(const Ops& o) {
  const Machine& m = machine();
  const double w = m.width;
  double c = std::max({o.mul / (2 * w), o.add / (2 * w), o.div * m.div_cycles});
  if (o.serial_sum) c = std::max(c, m.add_latency);
  return c;
}

void report(benchmark::State& st, double per_item_ns_bound, double items) {
  st.counters["ns_per_item"] =
      benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  st.counters["bound_ns"] = per_item_ns_bound;
  st.counters["GHz"] = machine().ghz;
}

// -------------------------------------------------------------- passes

void BM_HPass(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_h_scene(n, 0.5, 0.5, 11);
  std::vector<std::int32_t> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  std::vector<double> A(18 * static_cast<std::size_t>(n)), err(n);
  lin_hg(p.u.data(), A.data(), idx.data(), n);
  const double t = 4.0;
  for (auto _ : st) {
    HDs(A.data(), p.u.data(), p.model, err.data(), n);
    benchmark::DoNotOptimize(exp_score(err.data(), n, t));  // the driver's count/score pass
  }
  report(st, (bound_cycles(kHDs) + bound_cycles(kScore)) / machine().ghz, n);
}

void BM_HDs(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_h_scene(n, 0.5, 0.5, 11);
  std::vector<std::int32_t> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  std::vector<double> A(18 * static_cast<std::size_t>(n)), err(n);
  lin_hg(p.u.data(), A.data(), idx.data(), n);
  for (auto _ : st) {
    HDs(A.data(), p.u.data(), p.model, err.data(), n);
    benchmark::DoNotOptimize(err.data());
  }
  report(st, bound_cycles(kHDs) / machine().ghz, n);
}

void BM_FPass(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_f_scene(n, 0.5, 0.5, 11);
  std::vector<std::int32_t> inl(n);
  std::vector<double> err(n);
  for (auto _ : st) {
    FDs(p.u.data(), p.model, err.data(), n);
    benchmark::DoNotOptimize(exp_inlidxs(err.data(), n, inl.data(), 4.0));
  }
  report(st, (bound_cycles(kFDs) + bound_cycles(kScore)) / machine().ghz, n);
}

void BM_FDs(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_f_scene(n, 0.5, 0.5, 11);
  std::vector<double> err(n);
  for (auto _ : st) {
    FDs(p.u.data(), p.model, err.data(), n);
    benchmark::DoNotOptimize(err.data());
  }
  report(st, bound_cycles(kFDs) / machine().ghz, n);
}

void BM_ScoreLoop(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_f_scene(n, 0.5, 0.5, 11);
  std::vector<std::int32_t> inl(n);
  std::vector<double> err(n);
  FDs(p.u.data(), p.model, err.data(), n);
  for (auto _ : st) benchmark::DoNotOptimize(exp_inlidxs(err.data(), n, inl.data(), 4.0));
  report(st, bound_cycles(kScore) / machine().ghz, n);
}

// -------------------------------------------------------- minimal solvers

// Bounds of the per-sample kernels, by their dominant arithmetic:
// svduv 9x8 by one-sided Jacobi-free Golub-Kahan: ~4mn^2 + 8n^3 + (U: 4m^2 n)
// flops for bidiagonalisation and accumulation, ~ 4*9*64 + 8*512 + 4*81*8 =
// 8992; nullspace 9x9 Gauss-Jordan: n^3 = 729 multiply-adds (1458 flops);
// slcm + rroots3: 8 determinants (14 flops each) plus the cubic's ~40 flops,
// pow and acos. All at 4W flops per cycle (two mul and two add pipes).
double per_call_bound_ns(double flops) {
  const Machine& m = machine();
  return flops / (4.0 * m.width) / m.ghz;
}

std::vector<double> sample98(unsigned seed) {
  const test::SynthPairs p = test::make_h_scene(4, 0.5, 0.0, seed);
  std::vector<std::int32_t> idx = {0, 1, 2, 3};
  std::vector<double> A(72);
  lin_hg(p.u.data(), A.data(), idx.data(), 4);  // 8x9 col-major = 9x8 row-major
  return A;
}

void BM_svduv_9x8(benchmark::State& st) {
  const std::vector<double> A0 = sample98(3);
  double a[72], d[8], U[81], V[64];
  for (auto _ : st) {
    std::copy(A0.begin(), A0.end(), a);
    svduv(d, a, U, 9, V, 8);
    benchmark::DoNotOptimize(U);
  }
  report(st, per_call_bound_ns(8992), 1);
}

// What the homography driver takes from a sample instead of svduv where the
// reference LAPACK is linked (numeric/null98.h): the null vector with
// dgesvd's bits and the rank test from bounds; the bidiagonalisation and the
// accumulation of one row, ~ 4mn^2 + 4n^2 = 2560 flops.
void BM_null98(benchmark::State& st) {
  const std::vector<double> A0 = sample98(3);
  double h[9];
  for (auto _ : st) {
    benchmark::DoNotOptimize(null98(A0.data(), h));
    benchmark::DoNotOptimize(h);
  }
  report(st, per_call_bound_ns(2560), 1);
}

std::vector<double> system99(unsigned seed) {
  const test::SynthPairs p = test::make_f_scene(7, 0.5, 0.0, seed);
  std::vector<std::int32_t> idx = {0, 1, 2, 3, 4, 5, 6};
  std::vector<double> D(63), A(81, 0.0);
  lin_fm(p.u.data(), D.data(), idx.data(), 7);
  for (int s = 0; s < 7; ++s)
    for (int j = 0; j < 9; ++j) A[9 * s + j] = D[s + 7 * j];
  return A;
}

void BM_nullspace_9x9(benchmark::State& st) {
  const std::vector<double> A0 = system99(5);
  double a[81], basis[81];
  std::int32_t wl[18];
  for (auto _ : st) {
    std::copy(A0.begin(), A0.end(), a);
    benchmark::DoNotOptimize(nullspace(a, basis, 9, wl));
  }
  report(st, per_call_bound_ns(1458), 1);
}

void BM_slcm_rroots3(benchmark::State& st) {
  std::vector<double> A0 = system99(5);
  double basis[81], F2[9], c[4], r[3];
  std::int32_t wl[18];
  nullspace(A0.data(), basis, 9, wl);
  for (auto _ : st) {
    std::copy(basis + 9, basis + 18, F2);
    slcm(basis, F2, c);
    benchmark::DoNotOptimize(rroots3(c, r));
    benchmark::DoNotOptimize(r);
  }
  report(st, per_call_bound_ns(8 * 14 + 9 + 40), 1);
}

// ------------------------------------------------------------------ fits

// Per correspondence: the normalisation (two passes, ~20 flops and 2 sqrt),
// the design rows (H: 2 rows, ~12 flops; F: 1 row, ~12 flops) and the normal
// matrix, 45 entries of one multiply-add per row (H: 2 rows, 180 flops;
// F: 90 flops; u2fw adds 9 multiplications). The 9x9 eigenproblem is a
// constant that the per-correspondence figure at N = 100000 leaves out.
void BM_u2h(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_h_scene(n, 0.5, 0.0, 13);
  std::vector<std::int32_t> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  std::vector<double> work(18 * static_cast<std::size_t>(n));
  double h[9];
  for (auto _ : st) {
    u2h(p.u.data(), idx.data(), n, h, work.data());
    benchmark::DoNotOptimize(h);
  }
  report(st, (20 + 12 + 180) / (4.0 * machine().width) / machine().ghz, n);
}

void BM_u2f(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_f_scene(n, 0.5, 0.0, 13);
  std::vector<std::int32_t> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  std::vector<double> work(18 * static_cast<std::size_t>(n));
  double f[9];
  for (auto _ : st) {
    u2f(p.u.data(), idx.data(), n, f, work.data());
    benchmark::DoNotOptimize(f);
  }
  report(st, (20 + 12 + 90) / (4.0 * machine().width) / machine().ghz, n);
}

void BM_u2fw(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const test::SynthPairs p = test::make_f_scene(n, 0.5, 0.0, 13);
  std::vector<std::int32_t> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  std::vector<double> work(18 * static_cast<std::size_t>(n)), err(n), w(n);
  exFDs(p.u.data(), p.model, err.data(), w.data(), n);
  double f[9];
  for (auto _ : st) {
    u2fw(p.u.data(), idx.data(), w.data(), n, f, work.data());
    benchmark::DoNotOptimize(f);
  }
  report(st, (20 + 12 + 99) / (4.0 * machine().width) / machine().ghz, n);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {100, 1000, 10000, 100000}) b->Arg(n);
}

BENCHMARK(BM_HPass)->Apply(sizes);
BENCHMARK(BM_HDs)->Apply(sizes);
BENCHMARK(BM_FPass)->Apply(sizes);
BENCHMARK(BM_FDs)->Apply(sizes);
BENCHMARK(BM_ScoreLoop)->Apply(sizes);
BENCHMARK(BM_svduv_9x8);
BENCHMARK(BM_null98);
BENCHMARK(BM_nullspace_9x9);
BENCHMARK(BM_slcm_rroots3);
BENCHMARK(BM_u2h)->Apply(sizes);
BENCHMARK(BM_u2f)->Apply(sizes);
BENCHMARK(BM_u2fw)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Machine& m = machine();
  std::printf("calibration: %.2f GHz, %.2f cycles per double division (as built), %.2f cycles per "
              "dependent double add, vector width %d doubles\n",
              m.ghz, m.div_cycles, m.add_latency, m.width);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
