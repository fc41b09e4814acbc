// The SVD of the kit's small shapes, for the minimal solvers and the small
// fits: the 9x8 sample matrix of a homography and the 2n x 9 systems of five
// to nine correspondences.
//
// Householder reduction of the m x n matrix to its n x n upper triangle R,
// then a one-sided (Hestenes) Jacobi SVD of R, whose rotations act on pairs
// of columns until every pair is orthogonal to working precision. One-sided
// Jacobi finds the small singular values to a small relative error of their
// own, so d[n-1] is at least as accurate as a bidiagonal QR's. The matrix is
// first scaled by a power of two (exactly) so that its largest entry lies in
// [1, 2); the norms can then neither overflow nor underflow.
//
// Every operation has a fixed order in the source (sums included), so the
// bits are the same on every target and at every vector width.
#pragma once

namespace kestrel {

// Largest shapes handled here.
constexpr int kSmallSvdRows = 18, kSmallSvdCols = 9;

// small_svd: a = u diag(d) v^T for the m x n row-major a, 1 <= n <= m,
// n <= kSmallSvdCols, m <= kSmallSvdRows; a finite (the caller checks).
//   a      in, m x n row-major, left as it is.
//   d      out, n singular values, descending, >= 0.
//   u      out: with full_u the orthogonal m x m row-major U (columns n..m-1
//          complete the basis); without, the m x n row-major left singular
//          vectors that belong to d.
//   v      out, n x n row-major, orthogonal; column k belongs to d[k].
void small_svd(const double* a, int m, int n, double* d, double* u, bool full_u, double* v);

}  // namespace kestrel

namespace kestrel {

// lapack_null98: the null vector of the 9x8 row-major a (eight equations in
// nine unknowns, a^T h = 0) with the bits that LAPACK dgesvd gives it as the
// ninth right singular vector of the 8x9 a^T: the same Householder
// bidiagonalisation (dgebd2) and the same accumulation of its right
// reflectors (dorgl2), operation for operation, with the reference BLAS
// loops (dnrm2, dgemv, dger) they run on. The bidiagonal QR that follows in
// dgesvd never touches that vector, so it is not needed.
// Returns false, writing nothing, when dgesvd would first rescale a (its
// largest |entry| below 2^-459 or above 2^459); the caller then asks LAPACK.
bool lapack_null98(const double* a, double* h);

}  // namespace kestrel
