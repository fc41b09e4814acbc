#include "geometry/refine_lm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "numeric/cancel.h"
#include "numeric/finite.h"
#include "numeric/lapwrap.h"

namespace kestrel {
namespace refine_detail {

// Marquardt damping: start, bounds, factor.
constexpr double kLambda0 = 1e-8, kLambdaMin = 1e-12, kLambdaMax = 1e8, kLambdaStep = 10.0;
// The normal matrix at the start is singular when its smallest eigenvalue is
// below this fraction of its largest.
constexpr double kSingular = 1e-13;

// The normal equations at s, and the cost at s into *cost (HUGE_VAL when
// not finite). False when the equations are not finite.
template <class Model>
bool normal_eq(const Pairs& ps, const typename Model::State& s, const Loss& L, double* A, double* g, double* B,
               double* cost) {
  constexpr int P = Model::P;
  Normal acc;
  const double c = Model::normal(ps, s, L, acc);
  *cost = std::isfinite(c) ? c : HUGE_VAL;
  Model::basis(s, B);
  acc.template project<P>(B, A, g);
  return all_finite(A, P * P) && all_finite(g, P);
}


// The unweighted normal matrix of the pairs at s is far from singular. Its
// equations (least squares over ps at s) into *eq: the clean path starts
// from them.
template <class Model>
bool well_posed(const Pairs& ps, const typename Model::State& s, Equations<Model>* eq) {
  constexpr int P = Model::P;
  if (!normal_eq<Model>(ps, s, Loss::least_squares(), eq->A, eq->g, eq->B, &eq->cost)) return false;
  double A[P * P], W[P];
  std::memcpy(A, eq->A, sizeof A);
  if (lap_eig(A, W, P) != 0) return false;
  return W[P - 1] > 0 && W[0] > kSingular * W[P - 1];
}

// Levenberg-Marquardt of the cost at loss L over ps from s, at most
// `budget` trial steps (counted into *steps), until a step gains less than
// a relative `tol`; s becomes the best state reached. A step is taken only
// when it lowers the cost.
// `start`: the equations at s under L over ps, when the caller has them.
template <class Model>
Ran levenberg_marquardt(const Pairs& ps, const Loss& L, typename Model::State& s, int budget, int* steps,
                        double tol, const Equations<Model>* start) {
  constexpr int P = Model::P;
  double A[P * P], g[P], B[9 * P], cost;
  if (cancel_requested()) return Ran::cancelled;
  if (start) {
    std::memcpy(A, start->A, sizeof A);
    std::memcpy(g, start->g, sizeof g);
    std::memcpy(B, start->B, sizeof B);
    cost = start->cost;
    if (!(cost < HUGE_VAL)) return Ran::ok;
  } else if (!normal_eq<Model>(ps, s, L, A, g, B, &cost) || !(cost < HUGE_VAL)) {
    return Ran::ok;
  }
  double lambda = kLambda0;
  for (int used = 0; used < budget; ++used) {
    if (cancel_requested()) return Ran::cancelled;
    ++*steps;
    double Ad[P * P], mg[P], d[P];
    std::memcpy(Ad, A, sizeof Ad);
    for (int j = 0; j < P; ++j) Ad[j * P + j] *= 1.0 + lambda, mg[j] = -g[j];
    if (!cholesky_solve<P>(Ad, mg, d) || !all_finite(d, P)) break;
    // The decrease the quadratic model predicts for this step (the cost is
    // sum rho(|eps|^2): gradient 2 g, Gauss-Newton Hessian 2 A): when even
    // that is below the tolerance, the cost is at its minimum within reach.
    double gd = 0, dAd = 0, dn = 0;
    for (int r = 0; r < P; ++r) {
      gd += g[r] * d[r];
      dn += d[r] * d[r];
      for (int c = 0; c < P; ++c) dAd += d[r] * A[r * P + c] * d[c];
    }
    const double predicted = -(2 * gd + dAd);
    if (!(predicted > tol * cost)) break;
    // The trial's cost and its normal equations in one pass: most steps
    // are taken, and the cost is the same sum, in the same order, as
    // cost_of's.
    const typename Model::State n = Model::step(s, B, d);
    double An[P * P], gn[P], Bn[9 * P], c;
    const bool posed = normal_eq<Model>(ps, n, L, An, gn, Bn, &c);
    if (c < cost) {
      const double gain = cost - c;
      s = n;
      cost = c;
      lambda = std::max(lambda / kLambdaStep, kLambdaMin);
      if (gain <= tol * c || std::sqrt(dn) < 1e-14 || !posed) break;
      std::memcpy(A, An, sizeof A);
      std::memcpy(g, gn, sizeof g);
      std::memcpy(B, Bn, sizeof B);
    } else {
      lambda *= kLambdaStep;
      if (lambda > kLambdaMax) break;
    }
  }
  return Ran::ok;
}

template bool normal_eq<HModel>(const Pairs&, const HModel::State&, const Loss&, double*, double*, double*, double*);
template bool normal_eq<FModel>(const Pairs&, const FModel::State&, const Loss&, double*, double*, double*, double*);
template bool well_posed<HModel>(const Pairs&, const HModel::State&, Equations<HModel>*);
template bool well_posed<FModel>(const Pairs&, const FModel::State&, Equations<FModel>*);
template Ran levenberg_marquardt<HModel>(const Pairs&, const Loss&, HModel::State&, int, int*, double,
                                         const Equations<HModel>*);
template Ran levenberg_marquardt<FModel>(const Pairs&, const Loss&, FModel::State&, int, int*, double,
                                         const Equations<FModel>*);

}  // namespace refine_detail
}  // namespace kestrel
