// How the plug-ins read their scalar arguments, once for every front end
// that takes the same arguments (the MEX gateway, the Python module, the
// command-line tool), so that the same values give the same run in each.
// Each takes the argument as a double (an int32 LO converts exactly) and
// answers the typed option of robust/options.h; the checks that refuse a
// value, and their messages, stay with each front end.
#pragma once

#include "robust/options.h"

namespace kestrel {

// MAX_SAMPLES and RAND_SEED: truncation toward zero into an int, saturating
// beyond the 32-bit range; a value that is not a number gives 0.
int truncate_to_int(double x);

// RAND_SEED as the generator's seed: truncate_to_int, then the int's bits
// as unsigned (a negative seed wraps around).
unsigned plugin_seed(double x);

// INL_LIMIT: its whole part; infinite, below 1, not a number or beyond 32
// bits (>= 2^31): no limit (kNoInlierLimit).
int plugin_inlier_limit(double x);

// LO: > 0 runs the local optimisation; < 0 counts the trigger's firings
// without running it where the run can count them (`counts_firings`: the
// homography's exact driver), else runs none; 0 (and NaN) runs none.
LocalOpt plugin_lo(double lo, bool counts_firings);

}  // namespace kestrel
