// Exact shortcuts and their off switch.
//
// Each shortcut computes what the plain code computes, bit for bit (the
// small SVD within the kit's contract), only faster. For tests every one can
// be switched off through the environment, read once per process:
//
//   KESTREL_NO_SHORTCUTS=all              every shortcut off
//   KESTREL_NO_SHORTCUTS=svd,early_exit   a comma-separated list of names
//
//   svd         the fixed-size SVD (Householder + one-sided Jacobi) of the
//               kit's small shapes; off: LAPACK dgesvd
//   early_exit  the homography pass stops a candidate that can no longer
//               beat the best sample
//   zero_skip   the index-order score sum leaves out the terms that are 0.0
//
// The flags never change after the first read, so any thread may ask.
#pragma once

namespace kestrel {

enum class Shortcut : unsigned { svd = 1u, early_exit = 2u, zero_skip = 4u };

// True unless KESTREL_NO_SHORTCUTS switches this shortcut off.
bool shortcut_on(Shortcut s);

}  // namespace kestrel
