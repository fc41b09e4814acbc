#include "geometry/refine_pairs.h"

#include <algorithm>

#include "numeric/lapwrap.h"
#include "numeric/utools.h"

namespace kestrel {
namespace refine_detail {

// A marked point set is collinear when the smaller principal spread of its
// normalised coordinates falls below this fraction of the larger.
constexpr double kCollinear = 1e-10;

void mul3(const double* A, const double* B, double* C) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
  std::memcpy(C, r, sizeof r);
}
void transpose3(const double* A, double* B) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = A[3 * j + i];
  std::memcpy(B, r, sizeof r);
}
void T_of(const double* T, double* m) {
  const double r[9] = {T[0], 0, T[1], 0, T[0], T[2], 0, 0, 1};
  std::memcpy(m, r, sizeof r);
}
void Tinv_of(const double* T, double* m) {
  const double r[9] = {1 / T[0], 0, -T[1] / T[0], 0, 1 / T[0], -T[2] / T[0], 0, 0, 1};
  std::memcpy(m, r, sizeof r);
}
double norm9(const double* v) {
  double s = 0;
  for (int i = 0; i < 9; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Singular values of a row-major 3 x 3 matrix (descending), with U and V
// row-major when wanted. False when LAPACK fails.
bool svd3(const double* M, double* S, double* U, double* V) {
  double A[9], Uc[9], VT[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) A[r + 3 * c] = M[3 * r + c];
  if (lap_SVD(S, A, Uc, 3, VT, 3) != 0) return false;
  if (U)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) U[3 * i + j] = Uc[i + 3 * j];
  if (V) std::memcpy(V, VT, sizeof VT);  // V(i, j) = VT[j + 3i]
  return true;
}

namespace {

// Spread test: 2 x 2 scatter of one image's normalised points.
bool collinear(const Pairs& ps, int off) {
  double sxx = 0, sxy = 0, syy = 0;
  for (int k = 0; k < ps.n; ++k) {
    double q[4];
    ps.point(k, q);
    const double x = q[off], y = q[off + 1];
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  const double tr = sxx + syy, det = sxx * syy - sxy * sxy;
  const double disc = std::sqrt(std::max(0.0, 0.25 * tr * tr - det));
  const double lmax = 0.5 * tr + disc, lmin = det / lmax;  // lmin without cancellation
  return !(lmin > kCollinear * lmax);
}

}  // namespace

// Gathers the marked pairs into idx and their normalisation into ps. False
// with the reason in *why when the refinement cannot run on them.
bool gather(const double* u, int N, const std::uint8_t* inl, double t, int minimum, WorkBuf<std::int32_t>& idx,
            Pairs& ps, int& count, RefineStatus* why) {
  count = 0;
  for (int i = 0; i < N; ++i) count += inl[i] != 0;
  *why = RefineStatus::not_finite;
  if (!(t > 0) || !std::isfinite(t)) return false;
  *why = RefineStatus::few_inliers;
  if (count < minimum) return false;
  *why = RefineStatus::no_memory;
  if (!idx.reset(static_cast<std::size_t>(count))) return false;
  *why = RefineStatus::not_finite;
  int k = 0;
  for (int i = 0; i < N; ++i) {
    if (!inl[i]) continue;
    const double* c = u + 6 * static_cast<std::ptrdiff_t>(i);
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[3]) || !std::isfinite(c[4])) return false;
    idx[k++] = i;
  }
  normu(u, idx.get(), count, ps.T1, ps.T2);
  *why = RefineStatus::degenerate;
  if (!(ps.T1[0] > 0) || !(ps.T2[0] > 0) || !std::isfinite(ps.T1[0]) || !std::isfinite(ps.T2[0])) return false;
  ps.u = u;
  ps.idx = idx.get();
  ps.n = count;
  ps.S1 = ps.T1[0] * ps.T1[0];
  ps.S2 = ps.T2[0] * ps.T2[0];
  if (collinear(ps, 0) || collinear(ps, 2)) return false;
  return true;
}


}  // namespace refine_detail
}  // namespace kestrel
