// Exact shortcuts and their off switch.
//
// Each shortcut computes what the plain code computes, bit for bit, only
// faster. For tests every one can be switched off through the environment,
// read once per process:
//
//   KESTREL_NO_SHORTCUTS=all              every shortcut off
//   KESTREL_NO_SHORTCUTS=early_exit       a comma-separated list of names
//
//   early_exit  the homography pass stops a candidate that can no longer
//               beat the best sample
//   null_vector the homography sample's model and rank test from its null
//               vector and extreme singular values (numeric/null98.h)
//               rather than the full SVD
//
// The flags never change after the first read, so any thread may ask.
#pragma once

namespace kestrel {

enum class Shortcut : unsigned { early_exit = 1u, null_vector = 2u };

// True unless KESTREL_NO_SHORTCUTS switches this shortcut off.
bool shortcut_on(Shortcut s);

}  // namespace kestrel
