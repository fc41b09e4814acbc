#include "numeric/lapwrap.h"

#include "numeric/finite.h"
#include "numeric/lapack_work.h"

namespace kestrel {
using lapack_detail::LworkCache;
using lapack_detail::with_workspace;

namespace {

thread_local LworkCache eig_lwork, svd_lwork;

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
  return with_workspace(eig_lwork, n, n, [&](double* work, lapack_int* lwork, lapack_int* info) {
    dsyev_("V", "U", &N, A, &N, W, work, lwork, info);
  });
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
  return with_workspace(svd_lwork, m, n, [&](double* work, lapack_int* lwork, lapack_int* info) {
    dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, work, lwork, info);
  });
}

}  // namespace kestrel
