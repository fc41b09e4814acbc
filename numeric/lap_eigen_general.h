// LAPACK wrapper: eigenvalues and right eigenvectors of a general real
// matrix (dgeev), for the action matrices of the polynomial solvers.
//
// The workspace is the size that LAPACK's query asks for, asked once per
// size and thread, on the stack up to 2048 doubles (a 10 x 10 matrix asks
// for a few hundred). Matrices are column-major, as LAPACK has them.
#pragma once

namespace kestrel {

// lap_geev: A = VR diag(w) VR^-1 for the n x n matrix A (dgeev, jobs "N"
// and "V"; no balancing beyond dgeev's own).
//   A   in, n*n column-major, destroyed.
//   wr, wi  out, n doubles each: eigenvalue j is wr[j] + i wi[j]. A real
//       eigenvalue has wi[j] == 0 exactly; a complex pair comes as j, j+1
//       with wi[j] > 0.
//   VR  out, n*n column-major: for a real eigenvalue j, column j is its
//       eigenvector (unit 2-norm, largest component real); for a pair j, j+1,
//       columns j and j+1 are the real and imaginary parts of the
//       eigenvector of wr[j] + i wi[j].
// Returns 0 on success, 1 otherwise: a NaN or infinite entry in A (wr, wi and
// VR all NaN, LAPACK not called), a workspace that cannot be allocated, or
// the QR iteration not converging (LAPACK's info > 0; the outputs are then
// not to be used).
int lap_geev(double* A, double* wr, double* wi, double* VR, int n);

// lap_geev_values: the eigenvalues alone (dgeev, jobs "N" and "N"), with
// lap_geev's contract for A, wr, wi and the return value; about half the
// time of lap_geev on a 10 x 10 matrix.
int lap_geev_values(double* A, double* wr, double* wi, int n);

}  // namespace kestrel
