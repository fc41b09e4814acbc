// The essential-matrix model for calibrated cameras: the intrinsics, the
// five-point minimal solver, the Sampson error in pixels, the decomposition
// into a relative pose with the cheirality test, and the refinement of a
// pose on the essential manifold.
//
// Conventions. Every 3x3 matrix here (E, R, K) is 9 doubles read row-major:
// m[3r + c] = M(r, c). The first camera is [I | 0], the second [R | t], so a
// scene point X (first camera's frame) is seen along x1 ~ X and x2 ~ R X + t,
// and E = [t]x R with
//     x2^T E x1 = 0,   e[3j + l] multiplying x2[j] * x1[l]
// for normalised image points x = K^-1 (x, y, 1). That is the layout of F in
// geometry/Ftools.h; the fundamental matrix of the pixels is
//     F = K2^-T E K1^-1   (u2^T F u1 = 0, read row-major, as the plug-ins' F),
// which EtoF writes. E's scale and sign are arbitrary except where a routine
// says it normalises; t comes out of the pose routines with unit norm (the
// baseline is the unit of the scene's depths).
//
// Intrinsics. K = [a b c; d e f; 0 0 g] with g != 0 (the usual [fx s cx;
// 0 fy cy; 0 0 1] and any multiple of it); Kinv turns it into the affine map
// of pixels to normalised points, Ki (6 doubles): x = Ki[0] px + Ki[1] py +
// Ki[2], y = Ki[3] px + Ki[4] py + Ki[5]. The routines that take Ki expect one
// that Kinv accepted.
//
// Correspondences are TC_PAIRS: column-major 6 x N doubles, column i =
// (x1, y1, w1, x2, y2, w2), x and y read as stored and w taken as 1, as in
// FDs. "Normalised pairs" are TC_PAIRS of normalised points (Knorm). No
// routine allocates or reports anything; degenerate inputs give the outcomes
// stated below, never a non-finite model.
#pragma once

#include <cstdint>

namespace kestrel {

// How Kinv judged an intrinsic matrix.
enum KStatus : int {
  K_ok = 0,
  K_not_finite = 1,  // an entry is NaN or infinite
  K_not_affine = 2,  // the last row is not (0, 0, g) with g != 0
  K_singular = 3,    // |a e - b d| <= 1e-12 * max(|a|, |b|, |d|, |e|)^2 (after dividing by g)
};

// Kinv: Ki (6 doubles, see above) from K (9 doubles, row-major). Returns a
// KStatus; Ki is written only for K_ok.
int Kinv(const double* K, double* Ki);

// Knorm: the normalised pairs xn (TC_PAIRS, w = 1) of the pixel pairs u
// (0..n-1): the first image's points through K1i, the second's through K2i.
// xn may be u.
void Knorm(const double* u, int n, const double* K1i, const double* K2i, double* xn);

// u2e5: the five-point minimal solver. From the five normalised pairs of xn
// listed in idx[0..4], the essential matrices E (x2^T E x1 = 0 on the five)
// into Es[9k .. 9k+8], k < the returned count (0 to 10), each of unit
// Frobenius norm, sign arbitrary, in an order that depends on the data only.
//
// The method is the Groebner-basis form of Stewenius, Engels and Nister
// (2006): E = x X + y Y + z Z + W over an orthonormal basis of the null
// space of the five epipolar equations (Householder QR of their 9 x 5
// transpose); the ten cubics det E = 0 and 2 E E^T E - tr(E E^T) E = 0 in
// the 20 monomials of degree <= 3 (the cubics first, graded order); Gauss-
// Jordan elimination with partial pivoting of the cubic block; the 10 x 10
// matrix of multiplication by x on the quotient basis (x^2, xy, y^2, xz,
// yz, z^2, x, y, z, 1), whose real eigenvalues (lap_geev_values) are the
// solutions' x, their eigenvectors (by elimination on A - x I) giving y and
// z; then up to four Gauss-Newton steps of each root on the ten unreduced
// cubics, kept while they lower the residual. A complex pair with an
// imaginary part within 1e-2 of 1 + |real part| is tried too, as a double
// real root that rounding split: its real part is polished the same way and
// kept if its E is essential to 1e-9 (|det E| and |2 E E^T E - tr(E E^T) E|
// at unit norm). When the elimination's
// smallest pivot is below 1e-6 of its largest (under 1% of random samples),
// the system is solved again with each of X, Y, Z as the constant term and
// the best-conditioned chart kept. Measured on the tests' 10 000 noise-free
// samples (general and planar, narrow and wide baselines): every one has a
// solution within 1e-8 of the true E (worst 1.3e-9); without the polishing,
// 94%; without the change of chart, one of essential_bench's 10 000 (the
// pivot ratio 5.8e-9, the smallest of them) lost its true solution. Chosen over Nister's degree-10 polynomial with Sturm sequences
// because it never expands that polynomial's coefficients, and because the
// reference LAPACK's eigenvalues give the same bits on every target.
//
// Degenerate samples give 0 solutions when they are seen: five equations
// of rank below five (coincident pairs: a diagonal entry of the QR below
// 1e-10 of the largest equation's norm), a non-finite coordinate, a zero
// pivot in the elimination, an eigen-decomposition that fails. Others (pure
// rotation, where every [t]x R fits) give finite answers of no meaning; a
// solution with a non-finite entry is dropped.
int u2e5(const double* xn, const std::int32_t* idx, double* Es);

// EtoF: F = K2^-T E K1^-1 into F (9 doubles, row-major, u2^T F u1 = 0 in
// pixels). F may not be E.
void EtoF(const double* E, const double* K1i, const double* K2i, double* F);

// EDs: squared Sampson error of the pixel pairs 0..n-1 of u under E, in
// squared pixels of the first camera, into err[0..n-1]: the first-order
// distance of (u1, u2') to the epipolar variety, where u2' = K1 K2^-1 u2 is
// the second point moved onto the first camera's pixel grid (with K2 = K1
// it is FDs of F = K1^-T E K1^-1; for square pixels without skew, f^2 times
// the Sampson error of the normalised points). Comparable with a threshold
// in pixels squared. Invariant to E's scale and sign; E = 0 gives NaN, which
// never counts as an inlier. Writes nothing for n <= 0.
void EDs(const double* u, const double* E, const double* K1i, const double* K2i, double* err, int n);

// composeE: E = [t]x R.
void composeE(const double* R, const double* t, double* E);

// decomposeE: the two rotations R1, R2 (9 doubles each, det +1) and the unit
// translation t of E = U diag(s1, s2, s3) V^T (det U = det V = +1): R1 = U W
// V^T, R2 = U W^T V^T with W = [0 -1 0; 1 0 0; 0 0 1], t = U(:, 2). The four
// poses of E are (R1, t), (R1, -t), (R2, t), (R2, -t); for E = [t0]x R0,
// R0 is one of R1, R2 and t0/|t0| is t or -t. E is projected on the essential
// manifold by the SVD, so any E of rank >= 2 decomposes. Returns 0, or 1 with
// R1 = R2 = I and t = 0 when E is not finite, has s2 <= 1e-12 s1 (rank below
// two, the zero matrix included) or its SVD fails.
int decomposeE(const double* E, double* R1, double* R2, double* t);

// cheiralE: the cheirality test of the pose (R, t) on the normalised pairs
// 0..n-1 of xn marked in `in` (1 = used; in == nullptr: all). A pair is in
// front when the two rays x1 and x2, triangulated by their common
// perpendicular (the depths d1, d2 along x1 and R^T x2 minimising
// |d1 R x1 + t - d2 x2|), have 0 < d1 < far and 0 < d2 < far (the depths in
// the units of |t|; far = +inf for no limit): rays that are parallel
// (|R x1 x x2|^2 <= 1e-24 |x1|^2 |x2|^2) or give a non-finite depth are not
// in front. Writes front[i] = 1 for the pairs in front, 0 for the others
// (front may be null) and returns their number.
int cheiralE(const double* R, const double* t, const double* xn, int n, const std::uint8_t* in,
             double far, std::uint8_t* front);

// poseE: the relative pose of E on the normalised pairs marked in `in`
// (nullptr: all): of E's four poses, in the order of decomposeE, the first
// with the most pairs in front (cheiralE with `far`). Writes R (9), t (3,
// unit norm) and front (n bytes, may be null) and returns the number in
// front. When decomposeE fails, or no pair is in front of any pose, returns
// 0 with R = I, t = 0 and front all 0. A planar scene has two poses that fit
// its pairs exactly with all of them in front (the plane's twisted pose):
// the five-point solver returns both, and no test here tells them apart.
int poseE(const double* E, const double* xn, int n, const std::uint8_t* in, double far, double* R,
          double* t, std::uint8_t* front);

// What refineE did.
struct ERefineInfo {
  int iterations = 0;  // accepted steps
  double cost0 = 0;    // the summed squared Sampson error at the start (pixels^2; the Cauchy loss's sum with cauchy > 0)
  double cost = 0;     // at the end; <= cost0
};

// refineE: the pose (R, t) refined on the essential manifold, minimising
// the sum of the squared Sampson errors (EDs, in the first camera's pixels)
// of the normalised pairs 0..n-1 of xn marked in `in` (nullptr: all); K1i
// scales the errors as in EDs (only its 2 x 2 part is read). Levenberg-
// Marquardt over five parameters: R <- R exp([w]x) (Rodrigues, with
// det_sin / det_cos, so the same bits on every target) and t <- (t + a b1 +
// b b2) / |...|, b1 and b2 an orthonormal basis of the plane normal to t;
// analytic Jacobian of the Sampson residuals. A step is kept only when it
// lowers the cost; it stops after max_iter steps, when a step changes the
// cost by less than 1e-12 of it, or when the damping exceeds 1e16. R must be
// a rotation (as decomposeE and poseE give it): the steps keep R^T R as it
// is, so a start off the rotations stays off them. Writes
// R, t (unit) and E = [t]x R in place; info may be null. Returns the number
// of pairs used; with fewer than 5, or a start that is not finite or has
// t = 0, R, t and E are not written and info's costs are the start's (NaN
// for such a start). cauchy > 0 (pixels^2): the cost is instead the Cauchy
// loss sum of cauchy * log(1 + s^2 / cauchy) over the Sampson errors s, each
// step's normal equations weighted by 1 / (1 + s^2 / cauchy) (info's costs
// in that loss); a pair far beyond sqrt(cauchy) then barely pulls the fit.
int refineE(const double* xn, int n, const std::uint8_t* in, const double* K1i, double* R, double* t,
            double* E, int max_iter, ERefineInfo* info, double cauchy = 0.0);

}  // namespace kestrel
