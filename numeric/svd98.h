// The SVD of the 9x8 sample matrix of a homography (svduv's per-sample
// shape), in two parts:
//
//  - lapack_null98: the null vector, the one column of U that the callers
//    read, with the bits LAPACK dgesvd gives it: its Householder
//    bidiagonalisation (dgebd2) and the accumulation of its right reflectors
//    (dorgl2), operation for operation, over the reference BLAS loops they
//    run on (dnrm2, dgemv, dger). dgesvd's bidiagonal QR never touches that
//    vector, so it is not needed.
//  - svd98: all the factors by Householder QR with column pivoting, a second
//    QR of the triangle's transpose, and a one-sided (Hestenes) Jacobi SVD of
//    the lower triangle that leaves. One-sided Jacobi finds the small
//    singular values to a small error of their own, so d[7], which the rank
//    test compares with d[0], is as accurate as a bidiagonal QR's. The
//    matrix is first scaled by a power of two (exactly) so that its largest
//    entry is about 1.
//
// lapack_null98 follows Debian's reference LAPACK 3.11 and BLAS, the ones
// the build links by default (KESTREL_LAPACK_IS_REFERENCE); with another
// LAPACK svduv does not use it.
//
// Every operation has a fixed order in the source (sums included) and the
// vector code acts lane by lane, so the bits are the same on every target
// and at every vector width.
#pragma once

namespace kestrel {

// lapack_null98: h (9 doubles) with a^T h = 0 for the 9x8 row-major a, as
// dgesvd computes it (the ninth right singular vector of the 8x9 a^T).
// Returns false, writing nothing, when dgesvd would first rescale a (its
// largest |entry| nonzero and below 2^-459, or above 2^459); the caller then
// asks LAPACK. a must be finite.
bool lapack_null98(const double* a, double* h);

// svd98: a = u diag(d) v^T for the finite 9x8 row-major a: d (8, descending,
// >= 0), u (9x9 row-major, orthogonal; its ninth column orthogonal to every
// column of a), v (8x8 row-major, orthogonal). a is left as it is.
void svd98(const double* a, double* d, double* u, double* v);

}  // namespace kestrel
