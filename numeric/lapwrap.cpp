#include "numeric/lapwrap.h"

#include <cstdlib>

#include "numeric/finite.h"
#include "numeric/fpenv.h"

namespace kestrel {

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
  lapack_int lwork = -1, info = 0;
  double query = 0.0;
  dsyev_("V", "U", &N, A, &N, W, &query, &lwork, &info);
  if (info != 0) return 1;
  lwork = static_cast<lapack_int>(query);
  if (lwork < 1) lwork = 1;
  double* work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
  if (!work) return 1;
  {
    [[maybe_unused]] LapackPrecision precision;
    dsyev_("V", "U", &N, A, &N, W, work, &lwork, &info);
  }
  std::free(work);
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
  lapack_int lwork = -1, info = 0;
  double query = 0.0;
  dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, &query, &lwork, &info);
  if (info != 0) return 1;
  lwork = static_cast<lapack_int>(query);
  if (lwork < 1) lwork = 1;
  double* work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
  if (!work) return 1;
  {
    [[maybe_unused]] LapackPrecision precision;
    dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, work, &lwork, &info);
  }
  std::free(work);
  return info != 0 ? 1 : 0;
}

}  // namespace kestrel
