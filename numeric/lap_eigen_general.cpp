#include "numeric/lap_eigen_general.h"

#include <cstddef>
#include <cstdlib>

#include "numeric/finite.h"
#include "numeric/fpenv.h"
#include "numeric/lapwrap.h"

namespace kestrel {

extern "C" {
void dgeev_(const char* jobvl, const char* jobvr, const lapack_int* n, double* a,
            const lapack_int* lda, double* wr, double* wi, double* vl, const lapack_int* ldvl,
            double* vr, const lapack_int* ldvr, double* work, const lapack_int* lwork,
            lapack_int* info);
}

namespace {

// The answers of the workspace query, per size, for this thread.
struct GeevLwork {
  static constexpr int kSlots = 4;
  int key[kSlots];
  lapack_int lwork[kSlots];
  int used = 0;
  lapack_int find(int n) const {
    for (int k = 0; k < used; ++k)
      if (key[k] == n) return lwork[k];
    return -1;
  }
  void keep(int n, lapack_int w) {
    const int k = used < kSlots ? used++ : kSlots - 1;
    key[k] = n;
    lwork[k] = w;
  }
};

thread_local GeevLwork geev_lwork, geev_values_lwork;

constexpr lapack_int kStackWork = 2048;

// dgeev with jobs "N" and jobvr; VR is not touched for "N".
int geev(const char* jobvr, double* A, double* wr, double* wi, double* VR, int n, GeevLwork& cache) {
  const std::size_t nn = static_cast<std::size_t>(n > 0 ? n : 0);
  const bool vectors = jobvr[0] == 'V';
  if (!all_finite(A, nn * nn)) {
    fill_nan(wr, nn);
    fill_nan(wi, nn);
    if (vectors) fill_nan(VR, nn * nn);
    return 1;
  }
  const lapack_int N = n, one = 1;
  const lapack_int ldvr = vectors ? N : one;
  double vl = 0.0, vr_dummy = 0.0;
  double* vr = vectors ? VR : &vr_dummy;
  lapack_int lwork = cache.find(n), info = 0;
  if (lwork < 0) {
    lwork = -1;
    double query = 0.0;
    dgeev_("N", jobvr, &N, A, &N, wr, wi, &vl, &one, vr, &ldvr, &query, &lwork, &info);
    if (info != 0) return 1;
    lwork = static_cast<lapack_int>(query);
    if (lwork < 1) lwork = 1;
    cache.keep(n, lwork);
  }
  double stack_work[kStackWork];
  double* work = stack_work;
  if (lwork > kStackWork) {
    work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
    if (!work) return 1;
  }
  {
    [[maybe_unused]] LapackPrecision precision;
    dgeev_("N", jobvr, &N, A, &N, wr, wi, &vl, &one, vr, &ldvr, work, &lwork, &info);
  }
  if (work != stack_work) std::free(work);
  return info != 0 ? 1 : 0;
}

}  // namespace

int lap_geev(double* A, double* wr, double* wi, double* VR, int n) {
  return geev("V", A, wr, wi, VR, n, geev_lwork);
}

int lap_geev_values(double* A, double* wr, double* wi, int n) {
  return geev("N", A, wr, wi, nullptr, n, geev_values_lwork);
}

}  // namespace kestrel
