#include "numeric/lapwrap.h"

#include <cstdlib>

#include "numeric/finite.h"
#include "numeric/fpenv.h"

namespace kestrel {
namespace {

// LAPACK's workspace query depends only on the routine, its jobs and the
// sizes, so each thread asks once per shape and keeps the answer. The cache
// is per thread, holds plain values and needs no cleaning.
struct LworkCache {
  static constexpr int kSlots = 8;
  int key_m[kSlots], key_n[kSlots];
  lapack_int lwork[kSlots];
  int used = 0;
  // The cached lwork of (m, n), or -1.
  lapack_int find(int m, int n) const {
    for (int k = 0; k < used; ++k)
      if (key_m[k] == m && key_n[k] == n) return lwork[k];
    return -1;
  }
  void keep(int m, int n, lapack_int w) {
    const int k = used < kSlots ? used++ : kSlots - 1;
    key_m[k] = m;
    key_n[k] = n;
    lwork[k] = w;
  }
};

thread_local LworkCache eig_lwork, svd_lwork;

// Workspaces up to this many doubles live on the stack (dsyev of 9x9 asks
// for a few hundred); larger ones are allocated.
constexpr lapack_int kStackWork = 2048;

}  // namespace

// A NaN or infinite entry would send LAPACK into a loop that never ends: such a
// matrix is reported as a failure with all-NaN results.
int lap_eig(double* A, double* W, int n) {
  const std::size_t nn = static_cast<std::size_t>(n > 0 ? n : 0);
  if (!all_finite(A, nn * nn)) {
    fill_nan(A, nn * nn);
    fill_nan(W, nn);
    return 1;
  }
  const lapack_int N = n;
  lapack_int lwork = eig_lwork.find(n, n), info = 0;
  if (lwork < 0) {
    lwork = -1;
    double query = 0.0;
    dsyev_("V", "U", &N, A, &N, W, &query, &lwork, &info);
    if (info != 0) return 1;
    lwork = static_cast<lapack_int>(query);
    if (lwork < 1) lwork = 1;
    eig_lwork.keep(n, n, lwork);
  }
  double stack_work[kStackWork];
  double* work = stack_work;
  if (lwork > kStackWork) {
    work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
    if (!work) return 1;
  }
  {
    [[maybe_unused]] LapackPrecision precision;
    dsyev_("V", "U", &N, A, &N, W, work, &lwork, &info);
  }
  if (work != stack_work) std::free(work);
  return info != 0 ? 1 : 0;
}

int lap_SVD(double* S, double* A, double* U, int m, double* VT, int n) {
  const std::size_t mm = static_cast<std::size_t>(m > 0 ? m : 0), nn = static_cast<std::size_t>(n > 0 ? n : 0);
  if (!all_finite(A, mm * nn)) {
    fill_nan(S, mm < nn ? mm : nn);
    fill_nan(U, mm * mm);
    fill_nan(VT, nn * nn);
    return 1;
  }
  const lapack_int M = m, Nn = n;
  lapack_int lwork = svd_lwork.find(m, n), info = 0;
  if (lwork < 0) {
    lwork = -1;
    double query = 0.0;
    dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, &query, &lwork, &info);
    if (info != 0) return 1;
    lwork = static_cast<lapack_int>(query);
    if (lwork < 1) lwork = 1;
    svd_lwork.keep(m, n, lwork);
  }
  double stack_work[kStackWork];
  double* work = stack_work;
  if (lwork > kStackWork) {
    work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
    if (!work) return 1;
  }
  {
    [[maybe_unused]] LapackPrecision precision;
    dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, work, &lwork, &info);
  }
  if (work != stack_work) std::free(work);
  return info != 0 ? 1 : 0;
}

}  // namespace kestrel
