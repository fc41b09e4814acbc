/*
 * Computes eigenvalues of a general real matrix, with or without right eigenvectors, through one
 * helper around dgeev. Non-finite input is turned away first; the rest goes to with_workspace. The
 * two entry points keep separate per-thread caches, because the workspace size depends on the job
 * while the key holds only n.
 */
#include "numeric/lap_eigen_general.h"

#include <cstddef>

#include "numeric/finite.h"
#include "numeric/lapack_work.h"
#include "numeric/lapwrap.h"

namespace kestrel {

extern "C" {
void dgeev_(const char* jobvl, const char* jobvr, const lapack_int* n, double* a,
            const lapack_int* lda, double* wr, double* wi, double* vl, const lapack_int* ldvl,
            double* vr, const lapack_int* ldvr, double* work, const lapack_int* lwork,
            lapack_int* info);
}

using lapack_detail::LworkCache;
using lapack_detail::with_workspace;

namespace {

// Keyed by (n, n).
thread_local LworkCache geev_lwork, geev_values_lwork;

// dgeev with jobs "N" and jobvr; VR is not touched for "N".
int geev(const char* jobvr, double* A, double* wr, double* wi, double* VR, int n, LworkCache& cache) {
  const std::size_t nn = static_cast<std::size_t>(n > 0 ? n : 0);
  const bool vectors = jobvr[0] == 'V';
  if (!all_finite(A, nn * nn)) {
    fill_nan(wr, nn);
    fill_nan(wi, nn);
    if (vectors) fill_nan(VR, nn * nn);
    return 1;
  }
  const lapack_int N = n, one = 1;
  // dgeev checks that ldvr is at least 1 even when it ignores VR, and at least n for "V".
  const lapack_int ldvr = vectors ? N : one;
  double vl = 0.0, vr_dummy = 0.0;
  double* vr = vectors ? VR : &vr_dummy;
  // On a cache miss this runs twice: the size query leaves A intact, then the real call overwrites
  // it.
  return with_workspace(cache, n, n, [&](double* work, lapack_int* lwork, lapack_int* info) {
    dgeev_("N", jobvr, &N, A, &N, wr, wi, &vl, &one, vr, &ldvr, work, lwork, info);
  });
}

}  // namespace

int lap_geev(double* A, double* wr, double* wi, double* VR, int n) {
  return geev("V", A, wr, wi, VR, n, geev_lwork);
}

int lap_geev_values(double* A, double* wr, double* wi, int n) {
  return geev("N", A, wr, wi, nullptr, n, geev_values_lwork);
}

}  // namespace kestrel
