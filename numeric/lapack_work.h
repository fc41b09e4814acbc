// The workspace of a LAPACK call, shared by the wrappers in lapwrap.cpp and
// lap_eigen_general.cpp.
//
// LAPACK's workspace query (lwork = -1) depends only on the routine, its
// jobs and the sizes, so each thread asks once per shape and keeps the
// answer. The cache is per thread, holds plain values and needs no
// cleaning. Workspaces up to kStackWork doubles live on the stack (a 9 x 9
// dsyev or a 10 x 10 dgeev asks for a few hundred); larger ones are
// allocated and freed here.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "numeric/fpenv.h"
#include "numeric/lapwrap.h"

namespace kestrel {
namespace lapack_detail {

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

constexpr lapack_int kStackWork = 2048;

// Runs call(work, &lwork, &info), a LAPACK routine with its workspace last:
// first as the workspace query for shape (m, n) unless cache knows it, then
// with a workspace of that size under LapackPrecision. Returns 0 on
// success, 1 if the query or the call report info != 0 or the workspace
// cannot be allocated.
template <class Call>
int with_workspace(LworkCache& cache, int m, int n, Call&& call) {
  lapack_int lwork = cache.find(m, n), info = 0;
  if (lwork < 0) {
    lwork = -1;
    double query = 0.0;
    call(&query, &lwork, &info);
    if (info != 0) return 1;
    lwork = static_cast<lapack_int>(query);
    if (lwork < 1) lwork = 1;
    cache.keep(m, n, lwork);
  }
  double stack_work[kStackWork];
  double* work = stack_work;
  if (lwork > kStackWork) {
    work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
    if (!work) return 1;
  }
  {
    [[maybe_unused]] LapackPrecision precision;
    call(work, &lwork, &info);
  }
  if (work != stack_work) std::free(work);
  return info != 0 ? 1 : 0;
}

}  // namespace lapack_detail
}  // namespace kestrel
