#include "numeric/lapwrap.h"

#include <cstdlib>

namespace kestrel {

int lap_eig(double* A, double* W, int n) {
  const lapack_int N = n;
  lapack_int lwork = -1, info = 0;
  double query = 0.0;
  dsyev_("V", "U", &N, A, &N, W, &query, &lwork, &info);
  if (info != 0) return 1;
  lwork = static_cast<lapack_int>(query);
  if (lwork < 1) lwork = 1;
  double* work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
  if (!work) return 1;
  dsyev_("V", "U", &N, A, &N, W, work, &lwork, &info);
  std::free(work);
  return info != 0 ? 1 : 0;
}

int lap_SVD(double* S, double* A, double* U, int m, double* VT, int n) {
  const lapack_int M = m, Nn = n;
  lapack_int lwork = -1, info = 0;
  double query = 0.0;
  dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, &query, &lwork, &info);
  if (info != 0) return 1;
  lwork = static_cast<lapack_int>(query);
  if (lwork < 1) lwork = 1;
  double* work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
  if (!work) return 1;
  dgesvd_("A", "A", &M, &Nn, A, &M, S, U, &M, VT, &Nn, work, &lwork, &info);
  std::free(work);
  return info != 0 ? 1 : 0;
}

}  // namespace kestrel
