// Dense linear-algebra kit on row-major double arrays.
//
// The SVDs meet this contract, which is all their callers rely on:
//  - a = u * diag(d) * v^T with d >= 0; u (m x m) and v (n x n) orthogonal;
//    for m > n the columns n..m-1 of u complete the orthonormal basis, so
//    they are orthogonal to every column of a;
//  - d comes sorted in descending order (d[0] largest, d[n-1] smallest);
//  - signs of singular vectors are arbitrary;
//  - no convergence failure is reported (the factors LAPACK left are used);
//  - m < n returns -1 and computes nothing;
//  - a matrix with a NaN or infinite entry is not decomposed: d, u and v
//    come back all NaN (LAPACK's iteration would not terminate on it).
// They are computed by LAPACK dgesvd on the transposed reading of the array,
// with a stack workspace for the small per-sample shapes, so a minimal
// sample costs no allocation.
#pragma once

namespace kestrel {

// svduv: full SVD of the m x n matrix a (m >= n). d: n values; u: m*m;
// v: n*n. a is destroyed. Returns 0, or -1 for m < n.
int svduv(double* d, double* a, double* u, int m, double* v, int n);

// svdu1v: as svduv without u. a is overwritten by the m x n matrix of the
// left singular vectors that belong to d. Returns 0, or -1 for m < n.
int svdu1v(double* d, double* a, int m, double* v, int n);

// trnm: transposes the n x n matrix a in place.
void trnm(double* a, int n);

// mmul: c = a * b for n x n matrices. b is transposed in place during the
// product and restored before return; c may be neither a nor b.
void mmul(double* c, double* a, double* b, int n);

}  // namespace kestrel
