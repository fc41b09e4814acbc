// Normalisation, normal matrices and the small array utilities that the
// least-squares fits and the seven-point solver share.
//
// Correspondences are TC_PAIRS: column-major 6 x N doubles, column i =
// (x1, y1, w1, x2, y2, w2). A normalising transform is (s, tx, ty), the
// similarity (x, y) -> (s*x + tx, s*y + ty).
#pragma once

#include <cstdint>

namespace kestrel {

// Pivot tolerance of nullspace. Read-only.
extern const double tol;

// normu: normalising transforms of the listed correspondences. T1 for the
// first-image points (x1, y1), T2 for the second-image points (x2, y2); each
// moves the centroid to the origin and makes the mean distance from it sqrt(2).
// w is never read. An image whose points all coincide (or n <= 0) gets
// s = 0 and a zero translation.
void normu(const double* u, const std::int32_t* idx, int n, double* T1, double* T2);

// cov_mat: M = A^T A (cols x cols, both triangles) of the row-major
// rows x cols matrix A, each entry summed from 0.0 in row order.
void cov_mat(double* M, const double* A, int rows, int cols);

// denormH: turns the homography of normalised points (T1 u1 ~ Hn T2 u2, h read
// column-major) into H = T1^-1 Hn T2, in place. Not rescaled.
void denormH(double* h, const double* T1, const double* T2);

// denormF: turns the fundamental matrix of normalised points ((T2 u2)^T Fn
// (T1 u1) = 0, f read row-major) into F = T2^T Fn T1, in place. Not rescaled.
void denormF(double* f, const double* T1, const double* T2);

// scalmul: p[0], p[step], ..., p[(count-1)*step] *= x.
void scalmul(double* p, int count, int step, double x);

// nullspace: Gauss-Jordan reduction with partial pivoting of the row-major
// n x n matrix A (destroyed). A column whose largest |entry| at or below the
// pivot row is < tol is free. Writes one basis vector of n doubles per free
// column into `basis` (vector l at l*n, room for n*n doubles): 1 at its free
// column, 0 at the other free columns, -A[m][f] at the pivot column of row m.
// `work` (2n int32) receives the free columns at 0..k-1 and the pivot column
// of pivot row m at n+m. Returns k, the number of vectors (0 when no column
// is free or n <= 0).
int nullspace(double* A, double* basis, int n, std::int32_t* work);

// seven_point_null: the null space of the seven-point system, the same
// reduction for the 7 x 9 row-major equations A (destroyed) without the two
// zero rows that nullspace is given to make its matrix square: the same
// operations on the seven rows in the same order, so the same bits for
// finite equations, in less time. Writes one basis vector of 9 doubles per
// free column into `basis` (room for 81), as nullspace. Returns the number
// of free columns (2 for seven independent equations).
int seven_point_null(double* A, double* basis);

}  // namespace kestrel
