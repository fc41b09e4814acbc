#include "geometry/refine_models.h"

namespace kestrel {
namespace refine_detail {

// The residuals and derivatives of four pairs at a time in vector lanes, a
// block of 64 pairs at a time (each_block): the two residuals' rows into a
// block each, summed lane by lane.
KESTREL_LANE_CLONES double HModel::normal(const Pairs& ps, const State& s, const Loss& L, Normal& acc) {
  // d eps1 has no term in the middle row of H (entries 1, 4, 7; see eval).
  constexpr unsigned kFirstRow = Normal::kAll & ~(1u << 1 | 1u << 4 | 1u << 7);
  Normal::Block<kFirstRow> first;
  Normal::Block<Normal::kAll> second;
  return each_block(ps, L, [&](int b, const v4* q, v4* e) KESTREL_ALWAYS_INLINE {
    v4 d1[9], d2[9], e1, e2;
    eval<true>(q, s.h, ps.S1, ps.S2, d1, d2, &e1, &e2, e);
    first.put(b, d1, e1);
    second.put(b, d2, e2);
  }, [&](int quads, const double* w) KESTREL_ALWAYS_INLINE {
    acc.add(first, quads, w);
    acc.add(second, quads, w);
  });
}

// As HModel::normal, with one residual a pair.
KESTREL_LANE_CLONES double FModel::normal(const Pairs& ps, const State& s, const Loss& L, Normal& acc) {
  Normal::Block<Normal::kAll> rows;
  return each_block(ps, L, [&](int b, const v4* q, v4* e) KESTREL_ALWAYS_INLINE {
    v4 d[9], e1;
    eval<true>(q, s.f, ps.S1, ps.S2, d, &e1, e);
    rows.put(b, d, e1);
  }, [&](int quads, const double* w) KESTREL_ALWAYS_INLINE { acc.add(rows, quads, w); });
}

// The squared errors of pairs k0 .. k0 + n - 1 of ps under the model m
// into out, four at a time in lanes, the last n % 4 one at a time (the
// same bits either way); inlined into each model's errors, so that each of
// its clones vectorises it for its own target.
template <class Model>
KESTREL_ALWAYS_INLINE inline void errors_in_lanes(const Pairs& ps, int k0, int n, const double* m, double* out) {
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    v4 q[4], e;
    ps.point4(k0 + k, q);
    Model::squared(q, m, ps.S1, ps.S2, &e);
    std::memcpy(out + k, &e, sizeof e);
  }
  if (k < n) {  // the last pairs, the last of them again in the lanes past n
    v4 q[4], e;
    ps.point4(k0 + k, q, n - k);
    Model::squared(q, m, ps.S1, ps.S2, &e);
    for (int l = 0; k + l < n; ++l) out[k + l] = e[l];
  }
}

KESTREL_LANE_CLONES void HModel::errors(const Pairs& ps, int k0, int n, const double* m, double* out) {
  errors_in_lanes<HModel>(ps, k0, n, m, out);
}


KESTREL_LANE_CLONES void FModel::errors(const Pairs& ps, int k0, int n, const double* m, double* out) {
  errors_in_lanes<FModel>(ps, k0, n, m, out);
}


}  // namespace refine_detail
}  // namespace kestrel
