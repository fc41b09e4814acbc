/*
 * Draws samples without replacement by swapping entries of a caller's index pool, copies the
 * matching design rows, and computes how many samples a run needs. The copying routines share one
 * swap step, so a draw depends on the thread's generator state and on the order earlier draws left
 * in the pool. Two observer hooks, which do nothing while null, report to tests.
 */
#include "robust/rtools.h"

#include <cmath>

#include "robust/randgen.h"

namespace kestrel {

namespace {
int sample_at(std::int32_t* pool, int n, int i, std::int32_t* at) {
  const int m = n - i;
  const int r = static_cast<int>(random() % m);
  if (at) *at = r;
  const std::int32_t t = pool[r];
  pool[r] = pool[m - 1];
  pool[m - 1] = t;
  return t;
}
}  // namespace

int sample(std::int32_t* pool, int n, int i) { return sample_at(pool, n, i, nullptr); }

std::int32_t* randsubset(std::int32_t* pool, int n, int k) {
  for (int i = 0; i < k; ++i) sample(pool, n, i);
  // For k <= 0 the result is the end of the pool, an empty range; n - k would point past it for a
  // negative k.
  return pool + (k > 0 ? n - k : n);
}

void multirsample(const double* src, int rows, int width, std::int32_t* pool, int k, int n,
                  double* dst, std::int32_t* at) {
  for (int s = 0; s < k; ++s) {
    const int c = sample_at(pool, n, s, at ? at + s : nullptr);
    for (int j = 0; j < rows; ++j) {
      const double* from = src + static_cast<std::ptrdiff_t>(j) * n * width +
                           static_cast<std::ptrdiff_t>(c) * width;
      double* to = dst + static_cast<std::ptrdiff_t>(j) * k * width + s * width;
      for (int e = 0; e < width; ++e) to[e] = from[e];
    }
  }
}

// Each draw was a swap, which is its own inverse, so repeating the swaps newest first restores the
// order; oldest first would fail where draws shared a position.
void unsample(std::int32_t* pool, int n, int k, const std::int32_t* at) {
  for (int s = k - 1; s >= 0; --s) {
    const int m = n - s;
    const std::int32_t t = pool[at[s]];
    pool[at[s]] = pool[m - 1];
    pool[m - 1] = t;
  }
}

void rsampleT(const double* src, int width, std::int32_t* pool, int k, int n, double* dst) {
  for (int s = 0; s < k; ++s) {
    const int c = sample(pool, n, s);
    for (int j = 0; j < width; ++j) dst[s * width + j] = src[c + static_cast<std::ptrdiff_t>(j) * n];
  }
}

int nsamples(int I, int n, int s, double c) {
  if (s <= 0) return 1;
  double num = 1.0, den = 1.0;
  for (int i = 0; i < s; ++i) {
    // With 0 <= I < s one factor is zero, so P is 0 and the cap is returned.
    num *= static_cast<double>(I - i);
    den *= static_cast<double>(n - i);
  }
  const double P = num / den;
  if (P < 2.2204e-16) return 1000000;
  if (1.0 - P < 2.2204e-16) return 1;
  // For I = 50, n = 100, s = 4, c = 0.95, P is about 0.0587 and the ratio about 49.5, giving 50.
  const double r = std::log(1.0 - c) / std::log(1.0 - P);
  if (std::isnan(r)) return 1000000;
  // Also catches the infinity from c = 1, which could not be converted to int.
  if (r > 1000000.0) return 1000000;
  if (r < -1000000.0) return -1000000;
  return static_cast<int>(std::ceil(r));
}

namespace {
SampleObserver g_observer = nullptr;
void* g_observer_ctx = nullptr;
}  // namespace

void set_sample_observer(SampleObserver obs, void* ctx) {
  g_observer = obs;
  g_observer_ctx = ctx;
}

void observe_sample(const std::int32_t* drawn, int k) {
  if (g_observer) g_observer(drawn, k, g_observer_ctx);
}

namespace {
LoTriggerObserver g_trigger_observer = nullptr;
void* g_trigger_observer_ctx = nullptr;
}  // namespace

void set_lo_trigger_observer(LoTriggerObserver obs, void* ctx) {
  g_trigger_observer = obs;
  g_trigger_observer_ctx = ctx;
}

void observe_lo_trigger(int drawn) {
  if (g_trigger_observer) g_trigger_observer(drawn, g_trigger_observer_ctx);
}

}  // namespace kestrel
