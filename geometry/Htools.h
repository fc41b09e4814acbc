// The homography model: design rows, Sampson error, orientation test and the
// least-squares fit.
//
// A homography is 9 doubles h[0..8]; the image of u2 is m_r = sum_c
// h[r + 3c] u2[c], and u1 ~ m: read column-major, h is H with u1 ~ H u2.
// Scale and sign are arbitrary; nothing here rescales a homography.
// Correspondences are TC_PAIRS: column-major 6 x N doubles, column i =
// (x1, y1, w1, x2, y2, w2). No routine allocates (except u2h without a work
// buffer) or reports anything; degenerate inputs follow IEEE arithmetic.
#pragma once

#include <cstdint>

namespace kestrel {

// lin_hg: 2n x 9 column-major design matrix (element (row, j) at row + 2n*j)
// of the listed correspondences; rows 2k, 2k+1 belong to idx[k]:
//   [x2 0 -x1x2 y2 0 -x1y2 w2 0 -x1w2], [0 x2 -y1x2 0 y2 -y1y2 0 w2 -y1w2].
// w1 is not read. Writes nothing for n <= 0.
void lin_hg(const double* u, double* A, const std::int32_t* idx, int n);

// lin_hg_part: rows 2k, 2k+1 for k in [k0, k1) of lin_hg's 2n x 9 design of
// the pairs u[0 .. n-1] in their order (idx = 0 .. n-1), the same doubles;
// disjoint ranges can be written by different threads.
void lin_hg_part(const double* u, double* A, int n, int k0, int k1);

// lin_hgN: the rows of lin_hg for the points normalised by T1 and T2 with
// w = 1, row-major (rows of correspondence k at 18k).
void lin_hgN(const double* u, double* A, const std::int32_t* idx, int n, const double* T1,
             const double* T2);

// pinvJ: J+ = J^T (J J^T)^-1 of J = [[a, b, c, 0], [e, f, 0, c]] in closed
// form; P[0..3] its first column, P[4..7] its second, in the coordinate order
// (x2, y2, x1, y1). D = 0 gives non-finite entries.
void pinvJ(double* P, double a, double b, double c, double e, double f);

// HDs: squared Sampson error of correspondences 0..n-1 under h into err,
// from the design matrix A that lin_hg built for indices 0..n-1. The same
// for h and k*h, k != 0.
void HDs(const double* A, const double* u, const double* h, double* err, int n);

// HDs_part: HDs for the correspondences i0..i1-1 of the n whose design rows
// A holds (0 <= i0 <= i1 <= n); writes err[i0..i1-1] only, with the bits
// that HDs gives them.
void HDs_part(const double* A, const double* u, const double* h, double* err, int n, int i0, int i1);

// all_Hori_valid: orientation test of the four-point sample s[0..3]: each of
// the two other points must lie on the same side of the line through s[0],
// s[1] in both images, and likewise for the line through s[2], s[3] (sides
// taken with the sign of the homogeneous coordinates; a product of 0 or NaN
// passes). Returns 1 when it passes, 0 when it fails.
int all_Hori_valid(const double* u, const std::int32_t* s);

// The minimal sample's homography, as the plug-ins and the fast mode solve
// it. h_null_vector: the null vector of the 9 x 8 row-major sample matrix A
// (the transpose of the four pairs' eight lin_hg rows; destroyed) into h,
// the last left singular vector of dgesvd (null98's bits where the
// reference LAPACK is linked and the null_vector shortcut is on), unit
// norm. False, h unwritten, when the system has rank below eight
// (numeric/null98.h, sample_rank_deficient).
bool h_null_vector(double* A, double* h);

// h_det_ratio: |det(h) / h[8]^3|, the conditioning test's measure of a
// homography (NaN when h[8] = 0 and det(h) = 0); a sample's model is
// scored only when it is at least kMinDetRatio (the plug-ins: not below
// it, so a NaN passes; the fast mode: not a NaN either).
constexpr double kMinDetRatio = 0.1;
double h_det_ratio(const double* h);

// u2h: homography of the n listed correspondences (n < 4: the zero model,
// whose errors are not numbers, so it never wins): n == 4, the null
// vector of the raw equations (unit norm); 5..9, the right singular vector
// of the smallest singular value of the normalised rows; n >= 10, the
// eigenvector of the smallest eigenvalue of their normal matrix; denormalised
// for n > 4. work: at least 18n doubles, or null (then allocated for the call).
void u2h(const double* u, const std::int32_t* idx, int n, double* h, double* work);

}  // namespace kestrel
