#include "numeric/dense.h"

#include <cstdlib>

#include "numeric/finite.h"
#include "numeric/fpenv.h"
#include "numeric/lapwrap.h"

namespace kestrel {
namespace {

// Workspace for dgesvd: on the stack up to this size (the 9x8 and 18x9
// shapes of the minimal solvers ask for a few hundred), else on the heap.
constexpr int kStackWork = 2048;

// Runs dgesvd with the given jobs on the col-major rows x cols array `a`.
void gesvd(const char* jobu, const char* jobvt, lapack_int rows, lapack_int cols, double* a,
           double* s, double* u, lapack_int ldu, double* vt, lapack_int ldvt) {
  // The workspace query depends only on the jobs and the shape: asked once
  // per thread and shape.
  struct Slot {
    lapack_int rows, cols, lwork;
    char jobvt;
  };
  thread_local Slot cache[8];
  thread_local int used = 0;
  lapack_int lwork = -1, info = 0;
  for (int k = 0; k < used; ++k)
    if (cache[k].rows == rows && cache[k].cols == cols && cache[k].jobvt == jobvt[0]) lwork = cache[k].lwork;
  if (lwork < 0) {
    double query = 0.0;
    dgesvd_(jobu, jobvt, &rows, &cols, a, &rows, s, u, &ldu, vt, &ldvt, &query, &lwork, &info);
    lwork = static_cast<lapack_int>(query);
    const int k = used < 8 ? used++ : 7;
    cache[k] = Slot{rows, cols, lwork, jobvt[0]};
  }
  double stack_work[kStackWork];
  double* work = stack_work;
  if (lwork > kStackWork) {
    work = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(lwork)));
    if (!work) {  // fall back on the minimal workspace LAPACK accepts
      work = stack_work;
      lwork = kStackWork;
    }
  }
  if (lwork < 1) lwork = 1;
  {
    [[maybe_unused]] LapackPrecision precision;
    dgesvd_(jobu, jobvt, &rows, &cols, a, &rows, s, u, &ldu, vt, &ldvt, work, &lwork, &info);
  }
  if (work != stack_work) std::free(work);
}

}  // namespace

// The row-major m x n array read column-major is a^T (n x m) = v d u^T.
// dgesvd on it returns U' = v (col-major, so transposed here into row-major)
// and VT' = u^T col-major, which is u row-major as it stands.
int svduv(double* d, double* a, double* u, int m, double* v, int n) {
  if (m < n) return -1;
  const std::size_t M = static_cast<std::size_t>(m), N = static_cast<std::size_t>(n);
  if (!all_finite(a, M * N)) {
    fill_nan(d, N);
    fill_nan(u, M * M);
    fill_nan(v, N * N);
    return 0;
  }
  gesvd("A", "A", n, m, a, d, v, n, u, m);
  trnm(v, n);
  return 0;
}

int svdu1v(double* d, double* a, int m, double* v, int n) {
  if (m < n) return -1;
  const std::size_t M = static_cast<std::size_t>(m), N = static_cast<std::size_t>(n);
  if (!all_finite(a, M * N)) {
    fill_nan(d, N);
    fill_nan(a, M * N);
    fill_nan(v, N * N);
    return 0;
  }
  double unused = 0.0;
  // jobvt "O" overwrites a with the first n rows of u^T, i.e. the m x n
  // left singular vectors row-major.
  gesvd("A", "O", n, m, a, d, v, n, &unused, 1);
  trnm(v, n);
  return 0;
}

void trnm(double* a, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double t = a[i * n + j];
      a[i * n + j] = a[j * n + i];
      a[j * n + i] = t;
    }
}

void mmul(double* c, double* a, double* b, int n) {
  trnm(b, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += a[i * n + k] * b[j * n + k];
      c[i * n + j] = s;
    }
  trnm(b, n);
}

}  // namespace kestrel
