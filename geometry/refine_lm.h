// Levenberg-Marquardt of a refinement's cost (internal to geometry/refine*).
//
// normal_eq: the normal equations of a model's cost at a State in its
// tangent basis. well_posed: the unweighted equations of the marked pairs
// are far from singular (kept for the clean path). levenberg_marquardt:
// damped Gauss-Newton steps, each taken only when it lowers the cost, until
// a step (taken or predicted) gains less than a relative tolerance or the
// budget of trial steps is spent; cancel_requested() before every trial.
// Defined for HModel and FModel (refine_lm.cpp).
#pragma once

#include "geometry/refine_models.h"

namespace kestrel {
namespace refine_detail {


// Relative decrease of the cost below which a step (accepted or predicted)
// ends a Levenberg-Marquardt run: far below the statistical spread of the
// cost (about P / N of it for P parameters and N pairs). The scale rounds,
// which only bring the model near the minimum at a scale they then
// re-estimate, stop at the coarse one; the polish at the fine one (the
// algebraic fit of a homography is often within 1e-4 of its minimum's cost,
// and the last steps still move the model towards the truth).
constexpr double kRelTolRounds = 1e-4, kRelTolPolish = 1e-6;

enum class Ran { ok, cancelled };

// Normal equations at a state: A, g in the tangent basis B, and the cost.
template <class Model>
struct Equations {
  double A[Model::P * Model::P], g[Model::P], B[9 * Model::P], cost;
};

// The normal equations at s into A, g (basis B), the cost at s into *cost
// (HUGE_VAL when not finite). False when the equations are not finite.
template <class Model>
bool normal_eq(const Pairs& ps, const typename Model::State& s, const Loss& L, double* A, double* g, double* B,
               double* cost);

// The unweighted normal matrix of the pairs at s is far from singular; its
// equations (least squares over ps at s) into *eq.
template <class Model>
bool well_posed(const Pairs& ps, const typename Model::State& s, Equations<Model>* eq);

// Levenberg-Marquardt of the cost at loss L over ps from s, at most
// `budget` trial steps (counted into *steps), until a step gains less than
// a relative `tol`; s becomes the best state reached. `start`: the
// equations at s under L over ps, when the caller has them.
template <class Model>
Ran levenberg_marquardt(const Pairs& ps, const Loss& L, typename Model::State& s, int budget, int* steps,
                        double tol, const Equations<Model>* start = nullptr);

}  // namespace refine_detail
}  // namespace kestrel
