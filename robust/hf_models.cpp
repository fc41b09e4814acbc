#include "robust/hf_models.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "geometry/fast_fits.h"
#include "numeric/utools.h"
#include "robust/sample_loop.h"

namespace kestrel {

namespace {

// A homography h (column-major, u1 ~ H u2) of the caller's coordinates in
// the frame of the normalised pairs: Hn = T1 H T2^-1 (T = (scale, shift x,
// shift y), normu's similarity).
void to_normalised(const double* h, const double* T1, const double* T2, double* n) {
  // T1 H: rows 0, 1 scaled and shifted by row 2.
  double a[9];
  for (int c = 0; c < 3; ++c) {
    const double w = h[2 + 3 * c];
    a[3 * c] = T1[0] * h[3 * c] + T1[1] * w;
    a[1 + 3 * c] = T1[0] * h[1 + 3 * c] + T1[2] * w;
    a[2 + 3 * c] = w;
  }
  // (T1 H) T2^-1, T2^-1 = [1/s 0 -tx/s; 0 1/s -ty/s; 0 0 1].
  const double is = 1 / T2[0];
  for (int r = 0; r < 3; ++r) {
    n[r] = a[r] * is;
    n[r + 3] = a[r + 3] * is;
    n[r + 6] = a[r + 6] - (a[r] * T2[1] + a[r + 3] * T2[2]) * is;
  }
}

// Whether two of the four pairs share a point in either image (matchers
// that keep several matches of one keypoint make many such pairs: 158 of
// warp_board's 318 share their second point). A homography maps the
// shared point u to both partners only when it is singular: its system
// has rank 7 (u in the second image: the four rows of the two pairs span
// u's three multiples) or its null vector is singular (u in the first),
// so the rank or the determinant test rejects the sample; this test does
// it before the system is built and solved (on warp_board, 27% of the
// samples, 0.3 ms of 0.6 at 1.5 px).
bool shares_a_point(const double* up, const std::int32_t* s) {
  for (int a = 0; a < 4; ++a) {
    const double* p = up + 6 * static_cast<std::ptrdiff_t>(s[a]);
    for (int b = a + 1; b < 4; ++b) {
      const double* r = up + 6 * static_cast<std::ptrdiff_t>(s[b]);
      if ((p[0] == r[0] && p[1] == r[1]) || (p[3] == r[3] && p[4] == r[4])) return true;
    }
  }
  return false;
}

}  // namespace

void HomographyModel::prepare(const double* pairs, double* design, const std::int32_t* pool, int N) {
  lin_hg(pairs, design, pool, N);
  frame(pairs, N, 1);
}

// normu's similarities of the copy, its sums taken over fixed pieces of
// the pairs (pieces fixed by N: at most kFramePieces of at least
// kFramePiece pairs, each summed in index order, the pieces' sums added in
// piece order), the pieces on the run's threads: the same doubles at every
// thread count, and normu's own for N <= kFramePiece (one piece).
namespace {
constexpr int kFramePiece = 4096, kFramePieces = 64;
struct FramePass {
  const double* u;
  int N, len;
  double mean[4];            // the centroids (x1, y1, x2, y2), after the first pass
  double s[kFramePieces][4];  // a piece's sums
};
void frame_centroid(int task, int, void* ctx) {
  FramePass& f = *static_cast<FramePass*>(ctx);
  const int i0 = task * f.len, i1 = std::min(f.N, i0 + f.len);
  double mx1 = 0.0, my1 = 0.0, mx2 = 0.0, my2 = 0.0;
  for (int k = i0; k < i1; ++k) {
    const double* c = f.u + 6 * static_cast<std::ptrdiff_t>(k);
    mx1 += c[0];
    my1 += c[1];
    mx2 += c[3];
    my2 += c[4];
  }
  double* o = f.s[task];
  o[0] = mx1, o[1] = my1, o[2] = mx2, o[3] = my2;
}
void frame_spread(int task, int, void* ctx) {
  FramePass& f = *static_cast<FramePass*>(ctx);
  const int i0 = task * f.len, i1 = std::min(f.N, i0 + f.len);
  const double mx1 = f.mean[0], my1 = f.mean[1], mx2 = f.mean[2], my2 = f.mean[3];
  double d1 = 0.0, d2 = 0.0;
  for (int k = i0; k < i1; ++k) {
    const double* c = f.u + 6 * static_cast<std::ptrdiff_t>(k);
    d1 += std::sqrt((c[0] - mx1) * (c[0] - mx1) + (c[1] - my1) * (c[1] - my1));
    d2 += std::sqrt((c[3] - mx2) * (c[3] - mx2) + (c[4] - my2) * (c[4] - my2));
  }
  f.s[task][0] = d1;
  f.s[task][1] = d2;
}
}  // namespace

void HomographyModel::frame(const double* pairs, int N, int threads) {
  FramePass f;
  f.u = pairs;
  f.N = N;
  int pieces = (N + kFramePiece - 1) / kFramePiece;
  if (pieces > kFramePieces) pieces = kFramePieces;
  if (pieces < 1) pieces = 1;
  f.len = static_cast<int>((static_cast<long>(N) + pieces - 1) / pieces);
  pieces = (N + f.len - 1) / f.len;
  run_tasks(pieces, threads, frame_centroid, &f);
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  for (int p = 0; p < pieces; ++p)
    for (int j = 0; j < 4; ++j) m[j] += f.s[p][j];
  for (int j = 0; j < 4; ++j) f.mean[j] = m[j] / N;
  run_tasks(pieces, threads, frame_spread, &f);
  double d1 = 0.0, d2 = 0.0;
  for (int p = 0; p < pieces; ++p) {
    d1 += f.s[p][0];
    d2 += f.s[p][1];
  }
  // normu's closing steps.
  T1_[0] = T1_[1] = T1_[2] = 0.0;
  T2_[0] = T2_[1] = T2_[2] = 0.0;
  if (d1 != 0.0) T1_[0] = (N * 1.4142135623730951) / d1;
  if (d2 != 0.0) T2_[0] = (N * 1.4142135623730951) / d2;
  T1_[1] = -T1_[0] * f.mean[0];
  T1_[2] = -T1_[0] * f.mean[1];
  T2_[1] = -T2_[0] * f.mean[2];
  T2_[2] = -T2_[0] * f.mean[3];
}

void HomographyModel::design_rows(const double* pairs, double* design, int N, int i0, int i1) {
  lin_hg_part(pairs, design, N, i0, i1);
}

// In the caller's coordinates the conditioning test would depend on where
// the origin lies: h33 is the third coordinate of the image of the origin,
// so moving the points 3e4 px away turns a good model's 0.95 into 0.013. In
// normalised coordinates it is invariant under a translation and a scaling
// of either image.
bool HomographyModel::well_conditioned(const double* h) const {
  double n[9];
  to_normalised(h, T1_, T2_, n);
  return h_det_ratio(n) >= kMinDetRatio;
}

// The plug-in's orientation test, null vector and rank test, and
// conditioning test, all on the pairs normalised by the set's similarities,
// so that they decide alike wherever the caller's origin lies and whatever
// the scale of the coordinates (in pixels of a far origin, or scaled by
// 1e5, the rows of the 9 x 8 system mix x x' of 1e10 and more with 1, and
// the rank test fails every sample); the model then in the caller's
// coordinates. 1 model or 0.
int HomographyModel::hypotheses(const FastSet& set, const std::int32_t* s, double (*models)[9]) const {
  const double* up = set.pairs;
  double q[24];  // the sample normalised, pair k at 6k
  for (int k = 0; k < 4; ++k) {
    const double* c = up + 6 * static_cast<std::ptrdiff_t>(s[k]);
    double* o = q + 6 * k;
    o[0] = T1_[0] * c[0] + T1_[1];
    o[1] = T1_[0] * c[1] + T1_[2];
    o[2] = 1;
    o[3] = T2_[0] * c[3] + T2_[1];
    o[4] = T2_[0] * c[4] + T2_[2];
    o[5] = 1;
  }
  static constexpr std::int32_t kOrder[4] = {0, 1, 2, 3}, kRows[4] = {3, 2, 1, 0};
  if (!all_Hori_valid(q, kOrder)) return 0;
  if (shares_a_point(up, s)) return 0;
  // The 8 x 9 column-major rows, draw d at rows 2d, 2d + 1: the 9 x 8
  // row-major sample matrix.
  double A[72];
  lin_hg(q, A, kRows, 4);
  double* h = models[0];
  if (!h_null_vector(A, h)) return 0;
  if (!(h_det_ratio(h) >= kMinDetRatio)) return 0;
  denormH(h, T1_, T2_);
  return 1;
}

void HomographyModel::errors(const FastSet& set, const double* m, double* err, int i0, int i1) const {
  HDs_part(set.design, set.pairs, m, err, set.N, i0, i1);
}

// More than nine pairs: in the frame of the whole set, from the current
// model; fewer: u2h's own fit.
void HomographyModel::fit(const FastSet& set, const std::int32_t* idx, const double*, int n, const double* start,
                          double* m, double* work) const {
  if (n > 9 && start) {
    double from[9];
    to_normalised(start, T1_, T2_, from);
    fast_u2h_in(set.pairs, idx, n, T1_, T2_, from, m);
    denormH(m, T1_, T2_);
  } else {
    fast_u2h(set.pairs, idx, n, m, work);
  }
}

void FundamentalModel::prepare(const double* pairs, double* design, const std::int32_t* pool, int N) {
  lin_fm(pairs, design, pool, N);
}

void FundamentalModel::design_rows(const double* pairs, double* design, int N, int i0, int i1) {
  lin_fm_part(pairs, design, N, i0, i1);
}

// The plug-in's null space, cubic and oriented epipolar test. 0 to 3
// models.
int FundamentalModel::hypotheses(const FastSet& set, const std::int32_t* s, double (*models)[9]) const {
  double A[63];
  const double* design = set.design;
  for (int d = 0; d < 7; ++d) {
    const std::ptrdiff_t c = s[6 - d];
    for (int j = 0; j < 9; ++j) A[d * 9 + j] = design[c + static_cast<std::ptrdiff_t>(j) * set.N];
  }
  double basis[81], cand[3][9];
  bool oriented[3];
  if (seven_point_null(A, basis) != 2) return 0;
  const int nr = seven_point_models(basis, set.pairs, s, cand, oriented);
  int count = 0;
  for (int j = 0; j < nr; ++j)
    if (oriented[j]) std::memcpy(models[count++], cand[j], sizeof cand[j]);
  return count;
}

void FundamentalModel::errors(const FastSet& set, const double* m, double* err, int i0, int i1) const {
  FDs(set.pairs + 6 * static_cast<std::ptrdiff_t>(i0), m, err + i0, i1 - i0);
}

void FundamentalModel::weighted_errors(const FastSet& set, const double* m, double* err, double* w, int i0,
                                       int i1) const {
  const std::ptrdiff_t o = i0;
  exFDs(set.pairs + 6 * o, m, err + o, w + o, i1 - i0);
}

void FundamentalModel::fit(const FastSet& set, const std::int32_t* idx, const double* w, int n, const double*,
                           double* m, double* work) const {
  fast_u2f(set.pairs, idx, w, n, m, work);
}

}  // namespace kestrel
