// The least-squares fits of the fast mode's local optimisations.
//
// They solve the same problems as u2f / u2fw / u2h (geometry/Ftools.h,
// geometry/Htools.h): the normalised rows, their normal matrix, the
// eigenvector of its smallest eigenvalue, for F the nearest rank-two
// matrix, then the denormalisation. The two small eigenproblems are solved
// differently: the 9x9 one and the 3x3 one of the rank-two step by a
// Cholesky factorisation and inverse iteration (normal_min_eigvec), instead
// of LAPACK's dsyev and dgesvd, whose set-up costs more than these problems
// themselves. (The seven-point null space the fast mode uses,
// seven_point_null, is nullspace's reduction without its padding:
// numeric/utools.h.) The fits agree with u2f / u2h to rounding, not to
// the bit; they use +, -, *, / and sqrt only, so they have the same bits on
// every target and with every LAPACK. The exact mode never calls them.
#pragma once

#include <cstdint>

namespace kestrel {

// normal_min_eigvec: a unit eigenvector of the smallest eigenvalue of a
// normal matrix M = A^T A (symmetric, positive semi-definite, row-major;
// 1 <= n <= 9; not written), into v, by a Cholesky factorisation and
// inverse iteration (a fraction of the cost of Jacobi sweeps): iterates
// until the unit vector moves by less than 1e-14 (or 60 steps), the shift
// moving up below the Rayleigh quotient when two small eigenvalues are
// close and the plain iteration slow (two nearly equal ones can still end
// at the cap, the vector then some mixture of their eigenvectors, with a
// Rayleigh quotient near both). Returns the
// estimate of the smallest eigenvalue; a non-finite M gives a NaN vector,
// the zero matrix the first axis.
double normal_min_eigvec(const double* M, int n, double* v);


// fast_u2f: u2fw with weights (u2f with weights == nullptr) for n > 8, with
// the eigenproblems above: the listed correspondences' rows normalised by
// normu, each multiplied by weights[idx[k]], the eigenvector of the
// smallest eigenvalue of their normal matrix, made rank two by removing the
// smallest right singular direction (F (I - v v^T), v from the 3x3 F^T F),
// denormalised. F is row-major (u2^T F u1 = 0). n <= 8: u2f / u2fw
// themselves. work: at least 9n doubles (not null).
void fast_u2f(const double* u, const std::int32_t* idx, const double* weights, int n, double* F,
              double* work);

// fast_u2h: u2h for n > 9 (h column-major, u1 ~ H u2) with the eigenproblem
// above, and the normal matrix of the normalised rows built from four
// moment sums of each pair instead of from the 2n rows (the same matrix to
// rounding); n <= 9: u2h itself. work: at least 18n doubles (not null; read
// only on that path).
void fast_u2h(const double* u, const std::int32_t* idx, int n, double* h, double* work);

// sample_u2h: fast_u2h's eigenproblem path for a small sample too (n >= 4;
// a minimal sample of 4 has a null vector). The normal matrix squares the
// sample's condition number, so the model agrees with u2h's only to about
// 1e-6 in direction (the worst of 20 000 random minimal samples): for
// hypotheses that are refitted to their consensus anyway, at a fraction of
// the SVD's cost.
void sample_u2h(const double* u, const std::int32_t* idx, int n, double* h);

// fast_u2h_in: the homography of the n >= 4 listed pairs in the frame of
// the given similarities (T1 u1 ~ Hn T2 u2, normu's form; h column-major,
// unit norm, not denormalised), by sample_u2h's normal matrix of the rows
// normalised by T1 and T2, its smallest eigenvector by inverse iteration
// from `start` (a vector near the answer, of any length, e.g. the model
// being refitted in that frame; null, zero or not finite: the fixed start).
// The fast mode's local optimisation fits in the frame of the whole set:
// no normalisation per fit, and a start that the iteration leaves after a
// step or two. The answer agrees with sample_u2h's in that frame to the
// iteration's bound (here the unit vector settled to 1e-10).
void fast_u2h_in(const double* u, const std::int32_t* idx, int n, const double* T1, const double* T2,
                 const double* start, double* h);

}  // namespace kestrel
