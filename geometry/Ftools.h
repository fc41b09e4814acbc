// The fundamental-matrix model: design rows, the seven-point pieces, the
// Sampson error, the oriented epipolar test and the rank-two least squares;
// also the 3x3 determinant and the cross product shared with Htools.
//
// A fundamental matrix is 9 doubles f[0..8]; f[3j + l] multiplies
// u2[j]*u1[l], so read row-major it is F with u2^T F u1 = 0 (u1 = (x1, y1, w1)
// in the first image, u2 = (x2, y2, w2) in the second). Scale and sign are
// arbitrary; nothing here normalises a model. Correspondences are TC_PAIRS:
// column-major 6 x N doubles, column i = (x1, y1, w1, x2, y2, w2).
// No routine reports an error; degenerate inputs follow IEEE arithmetic.
#pragma once

#include <cstdint>

namespace kestrel {

// det3: determinant of the 3x3 matrix in m[0..8] by the rule of Sarrus.
// The same for the row-major and the column-major reading.
double det3(const double* m);

// crossprod_st: out = a x b, the components of a being a[0], a[st], a[2st]
// (likewise b).
void crossprod_st(double* out, const double* a, const double* b, int st);

// lin_fm: n x 9 design matrix of the listed correspondences, column-major
// (element (i, k) at i + n*k); column 3j + l holds u2[j]*u1[l] with w1 and w2
// as stored. Writes nothing for n <= 0.
void lin_fm(const double* u, double* A, const std::int32_t* idx, int n);

// lin_fm_part: rows [i0, i1) of lin_fm's n x 9 design of the pairs
// u[0 .. n-1] in their order (idx = 0 .. n-1), the same doubles; disjoint
// ranges can be written by different threads.
void lin_fm_part(const double* u, double* A, int n, int i0, int i1);

// lin_fmN: n x 9 row-major design matrix of the listed correspondences
// normalised by T1 (first image) and T2 (second image), w taken as 1:
// row k = (x2'x1', x2'y1', x2', y2'x1', y2'y1', y2', x1', y1', 1).
void lin_fmN(const double* u, double* A, const std::int32_t* idx, int n, const double* T1,
             const double* T2);

// slcm: cubic c[0..3] (highest power first) of det(x*F2 + (F1 - F2)); then
// overwrites F2 with D = F1 - F2. A root x makes x*F1 + (1 - x)*D singular.
void slcm(const double* F1, double* F2, double* c);

// rroots3: real roots of c[0] x^3 + c[1] x^2 + c[2] x + c[3]. Returns 1 or 3,
// the number of roots written to roots[0..]; a repeated root is written
// more than once (near one, rounding decides between 1 and 3). A single
// real root comes from a form free of cancellation (x^3 + 8 gives -2).
// The leading coefficient is not tested: c[0] = 0 or a non-finite
// coefficient gives non-finite roots, as does an exact triple root (0/0 in
// the trigonometric form).
int rroots3(const double* c, double* roots);

// seven_point_models: the candidates of a seven-point sample from the two
// vectors of its equations' null space (F1 = basis, F2 = basis + 9, as
// nullspace or seven_point_null write them; F2 is overwritten): one per
// real root x of slcm's cubic, cand[j] = x F1 + (1 - x) D in rroots3's
// order, and oriented[j] whether it passes all_ori_valid on the sample's
// pairs s[0..6] of u. Returns the number of roots (1 or 3).
int seven_point_models(double* basis, const double* u, const std::int32_t* s, double (*cand)[9], bool* oriented);

// FDs: squared Sampson error of correspondences 0..n-1 under F into err[0..n-1]
// (x and y read as stored, w taken as 1), in squared pixels; invariant to the
// scale and sign of F. A zero gradient (F = 0, say) gives inf or NaN, which
// never counts as an inlier. Writes nothing for n <= 0.
void FDs(const double* u, const double* F, double* err, int n);

// FDs_many: FDs of m models (1 <= m <= 3) F[c] into err[c], in one pass over
// the pairs; every error has the bits FDs gives it.
void FDs_many(const double* u, const double* const* F, double* const* err, int m, int n);

// exFDs: as FDs, and the weight 1/sqrt(g^2) (g^2 the Sampson denominator)
// of each correspondence into w[0..n-1]; w scales by 1/|k| when F does by k.
void exFDs(const double* u, const double* F, double* err, double* w, int n);

// epipole: e = r1 x r3 of the rows of F; r2 x r3 when every component of
// r1 x r3 lies in [-1.9984e-15, 1.9984e-15] (NaN counts as inside). F e = 0:
// the first-image epipole, not normalised. Zero for F of rank below two.
void epipole(double* e, const double* F);

// getorisig: orientation sign value of one correspondence c (its 6 doubles):
// (f0 x2 + f3 y2 + f6 w2) * (e_y w1 - e_z y1).
double getorisig(const double* F, const double* e, const double* c);

// all_ori_valid: oriented epipolar test of the n listed correspondences
// (int32 indices into TC_PAIRS, idx[0] the reference): 1 when the sign value
// of every further one times that of idx[0] is not negative (0 and NaN
// products pass; so does n <= 1, which reads nothing for n <= 0), else 0.
int all_ori_valid(const double* F, const double* u, const std::int32_t* idx, int n);

// u2f: rank-two least-squares fundamental matrix of the n correspondences
// listed in idx (int32 column indices into TC_PAIRS) into F (9 doubles,
// row-major reading u2^T F u1 = 0; scale and sign arbitrary, not rescaled).
//   n > 8: rows of the points normalised by normu (w taken as 1), their
//     normal matrix, the eigenvector of its smallest eigenvalue, made rank two,
//     then denormalised.
//   n == 8: the unit null vector of the eight raw equations (w as stored),
//     made rank two.
//   1 <= n < 8: the equations do not determine F; the result is a unit vector
//     of the null space of the n raw equations present (the ninth left
//     singular vector of those rows padded with zero rows, so nothing beyond
//     the n listed correspondences is read; which null vector, is the SVD's
//     choice), made rank two like the others. The rank step moves it off the
//     equations by at most its smallest singular value.
//   All listed points of one image equal (n > 8): that image's normalising
//     scale is 0, and the result has zero rows 0-1 (second image) or zero
//     columns 0-1 (first image).
//   n <= 0: the zero matrix (idx is not read). Its errors are NaN, so it never
//     counts an inlier and never beats another model. The same for n <= 8
//     when an equation (or a weight times it) is not finite, where the SVD
//     might not return.
// work: scratch of at least 9n doubles for n > 8, or null: then it is
// allocated for the call, and if that fails F is the zero matrix as for
// n <= 0. The paths n <= 8 use local arrays only. If the 3x3 SVD of the rank
// step fails, F is the identity (denormalised for n > 8) and a message goes
// to the console.
void u2f(const double* u, const std::int32_t* idx, int n, double* F, double* work);

// u2fw: as u2f with the k-th listed correspondence's equation multiplied by
// weights[idx[k]] (weights indexed by correspondence number). For n == 8
// non-zero weights leave the result unchanged up to sign and rounding.
void u2fw(const double* u, const std::int32_t* idx, const double* weights, int n, double* F,
          double* work);

// singulF: replaces F (row-major) by the nearest matrix of rank two. When the
// 3x3 SVD fails, prints a message on the console and replaces F by the identity.
void singulF(double* F);

}  // namespace kestrel
