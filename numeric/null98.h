// The null vector of a homography sample and its two extreme singular
// values, without the rest of the SVD.
//
// The homography driver reads three things of the SVD of its 9x8 sample
// matrix: the ninth column of U (the model) and d[0], d[7] (its rank test,
// sample_rank_deficient below). null98 gives the same for a fraction of
// dgesvd's cost, where it can prove them:
//
//  - the null vector with the bits LAPACK's dgesvd gives it: dgesvd's
//    Householder bidiagonalisation (dgebd2) and the accumulation of its
//    right reflectors (dorgl2), operation for operation, over the reference
//    BLAS loops they run on (dnrm2, dgemv, dger). dgesvd's bidiagonal QR
//    never touches that vector. This follows Debian's reference LAPACK 3.11
//    and BLAS, the ones the build links by default
//    (KESTREL_LAPACK_IS_REFERENCE); with another LAPACK the driver does not
//    use it.
//  - the rank test's answer, from bounds on the extreme singular values of
//    the bidiagonal that dgesvd's QR iteration would find: where the bounds
//    show that the test passes, whatever the last bits of dgesvd's d, no SVD
//    is needed. Elsewhere (a sample within a factor of about ten of the
//    bound, or degenerate) the caller takes the full SVD and decides as
//    before.
#pragma once

namespace kestrel {

// The rank test of a homography sample's singular values d (descending):
// rank below eight when kRankEps d[0] 9 > d[7], the epsilon scaled by the
// largest singular value and the nine rows (the plug-ins' and the fast
// mode's test, geometry/Htools.h h_null_vector).
constexpr double kRankEps = 2.2204e-16;
inline bool sample_rank_deficient(const double* d) { return kRankEps * d[0] * 9 > d[7]; }

// null98: true when h holds the null vector of a with dgesvd's bits and
// dgesvd's d would pass the rank test (not rank-deficient); false, with h
// unspecified, when that cannot be shown (a NaN or infinite entry, a
// matrix dgesvd would rescale, a bidiagonal too close to singular): the
// caller then takes the full SVD (svduv).
bool null98(const double* a, double* h);

}  // namespace kestrel
