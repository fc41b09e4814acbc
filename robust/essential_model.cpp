#include "robust/essential_model.h"

#include <cmath>

#include "geometry/Etools.h"
#include "geometry/Ftools.h"
#include "geometry/fast_fits.h"

namespace kestrel {

void EssentialModel::prepare(const double* pairs, double* design, const std::int32_t*, int N) {
  Knorm(pairs, N, p_.K1i, p_.K2i, design);
}

// The five-point solver's solutions that pass the oriented epipolar test
// of the five normalised pairs (a pose with every pair in front of both
// cameras needs it): 0 to 10 models.
int EssentialModel::hypotheses(const FastSet& set, const std::int32_t* s, double (*models)[9]) const {
  double Es[90];
  const int n = u2e5(set.design, s, Es);
  int count = 0;
  for (int k = 0; k < n; ++k) {
    const double* e = Es + 9 * k;
    if (!all_ori_valid(e, set.design, s, 5)) continue;
    for (int i = 0; i < 9; ++i) models[count][i] = e[i];
    ++count;
  }
  return count;
}

void EssentialModel::errors(const FastSet& set, const double* m, double* err, int i0, int i1) const {
  EDs(set.pairs + 6 * static_cast<std::ptrdiff_t>(i0), m, p_.K1i, p_.K2i, err + i0, i1 - i0);
}

// The least-squares F of the normalised pairs (fast_u2f), projected on the
// essential matrices: U diag(1, 1, 0) V^T of its SVD, by decomposeE and
// composeE (up to sign), at unit norm. The zero model when the fit has rank
// below two.
void EssentialModel::fit(const FastSet& set, const std::int32_t* idx, const double* w, int n, const double*,
                         double* m, double* work) const {
  double F[9], R1[9], R2[9], t[3];
  fast_u2f(set.design, idx, w, n, F, work);
  if (decomposeE(F, R1, R2, t) != 0) {
    for (int i = 0; i < 9; ++i) m[i] = 0;
    return;
  }
  composeE(R1, t, m);
  const double s = 1 / std::sqrt(2.0);  // |[t]x R| = sqrt(2) for a unit t
  for (int i = 0; i < 9; ++i) m[i] *= s;
}

bool EssentialModel::acceptable(const double* m) const {
  double n = 0;
  for (int i = 0; i < 9; ++i) n += m[i] * m[i];
  return n > 0 && std::isfinite(n);
}

}  // namespace kestrel
