// LAPACK wrappers: the symmetric eigen-decomposition and the full SVD.
//
// Both call LAPACK with a workspace of the size that its workspace query
// (lwork = -1) asks for. The query's answer depends only on the shape, so
// each thread asks once per shape and keeps it; workspaces of up to 2048
// doubles are on the stack, larger ones allocated and freed here.
// Matrices are column-major, as LAPACK has them. The integer type of the
// LAPACK interface is `lapack_int` (32-bit unless the build links an
// ILP64 LAPACK and defines KESTREL_LAPACK_ILP64).
#pragma once

#include <cstdint>

namespace kestrel {

#ifdef KESTREL_LAPACK_ILP64
using lapack_int = std::int64_t;
#else
using lapack_int = int;
#endif

// lap_eig: all eigenvalues and eigenvectors of the symmetric n x n matrix A
// (dsyev, job "V", triangle "U").
//   A  in/out, n*n doubles. On success, read column-major, column j is the
//      unit eigenvector of W[j]; read row-major, row j is.
//   W  out, n doubles, the eigenvalues in ascending order.
// Returns 0 when LAPACK reports success, 1 otherwise: a workspace that cannot
// be allocated (A and W left as they were), or a NaN or infinite entry in A
// (A and W all NaN, LAPACK not called).
int lap_eig(double* A, double* W, int n);

// lap_SVD: A = U * diag(S) * VT (dgesvd, jobs "A" and "A").
//   A  in, m x n column-major, destroyed.
//   S  out, min(m, n) singular values in descending order.
//   U  out, m x m column-major.  VT out, n x n column-major, holding V^T.
// Returns 0 on success, 1 otherwise (a NaN or infinite entry in A gives 1
// with S, U and VT all NaN, without calling LAPACK).
int lap_SVD(double* S, double* A, double* U, int m, double* VT, int n);

// Raw LAPACK entry points, for the kit in dense.h.
extern "C" {
void dsyev_(const char* jobz, const char* uplo, const lapack_int* n, double* a,
            const lapack_int* lda, double* w, double* work, const lapack_int* lwork,
            lapack_int* info);
void dgesvd_(const char* jobu, const char* jobvt, const lapack_int* m, const lapack_int* n,
             double* a, const lapack_int* lda, double* s, double* u, const lapack_int* ldu,
             double* vt, const lapack_int* ldvt, double* work, const lapack_int* lwork,
             lapack_int* info);
}

}  // namespace kestrel
