/*
 * Ties each estimator's names to a model record and to two ways of running it, and looks entries
 * up by name, plug-in or model letter. The function pointers in an entry already bind the method,
 * so a caller can run what it found without branching on the model. Every lookup passes a
 * predicate to one linear scan of the constant table, and a separate check turns a finished result
 * into a status.
 */
#include "robust/estimators.h"

#include "geometry/Ftools.h"
#include "geometry/Htools.h"

namespace kestrel {

namespace {

const ModelInfo kHomography{ModelKind::homography, "H", 4, u2h, 4, "x2 ~ H x1", ExactStats::orientation_rejections,
                            true};
// The fit needs 8 pairs but a sample only 7, so 7 pairs suffice to draw a sample yet not for the
// least-squares fit.
const ModelInfo kFundamental{ModelKind::fundamental, "F", 7, u2f, 8, "x2' F x1 = 0", ExactStats::histogram, false};

// Each run twice: into owned storage and into the caller's outputs.
EstimateResult owned_h(const double* p, int n, const EstimateOptions& o) { return estimate_homography(p, n, o); }
EstimateResult owned_f(const double* p, int n, const EstimateOptions& o) {
  return estimate_fundamental(p, n, o, FMethod::inner_ransac);
}
EstimateResult owned_fiter(const double* p, int n, const EstimateOptions& o) {
  return estimate_fundamental(p, n, o, FMethod::iterated_ls);
}
EstimateReport run_h(const double* p, int n, const EstimateOptions& o, const EstimateOutputs& out) {
  return estimate_homography(p, n, o, out);
}
EstimateReport run_f(const double* p, int n, const EstimateOptions& o, const EstimateOutputs& out) {
  return estimate_fundamental(p, n, o, FMethod::inner_ransac, out);
}
EstimateReport run_fiter(const double* p, int n, const EstimateOptions& o, const EstimateOutputs& out) {
  return estimate_fundamental(p, n, o, FMethod::iterated_ls, out);
}

}  // namespace

// H and Hiter run alike: the homography has one local optimisation.
const EstimatorInfo kEstimators[kEstimatorCount] = {
    {"H", "homography", "kestrelH", &kHomography, owned_h, run_h},
    {"Hiter", nullptr, "kestrelHiter", &kHomography, owned_h, run_h},
    {"F", "fundamental", "kestrelF", &kFundamental, owned_f, run_f},
    {"Fiter", "fundamental_iter", "kestrelFiter", &kFundamental, owned_fiter, run_fiter},
};

namespace {
// The first estimator of the table that `wanted` takes, or null.
template <class Wanted>
const EstimatorInfo* first_estimator(Wanted wanted) {
  for (const EstimatorInfo& e : kEstimators)
    if (wanted(e)) return &e;
  return nullptr;
}
}  // namespace

// The null test must come first: Hiter has no long name, and comparing a string with a null
// pointer is undefined.
const EstimatorInfo* find_estimator(const std::string& name) {
  return first_estimator([&](const EstimatorInfo& e) { return name == e.name || (e.long_name && name == e.long_name); });
}

const EstimatorInfo* find_kind(const std::string& kind) {
  return first_estimator([&](const EstimatorInfo& e) { return kind == e.name; });
}

const EstimatorInfo* find_plugin(const std::string& plugin) {
  return first_estimator([&](const EstimatorInfo& e) { return plugin == e.plugin; });
}

// Searches through the estimators, so a model is found only if an entry points to it; H and Hiter
// share one record, so the first match suffices.
const ModelInfo* find_model(const std::string& letter) {
  const EstimatorInfo* found = first_estimator([&](const EstimatorInfo& e) { return letter == e.model->letter; });
  return found ? found->model : nullptr;
}

// The pair count is tested first, so too few pairs give 1 whatever the model holds. For F with 20
// pairs and a nonzero model, 6 inliers give 2 and 7 give 0.
int model_status(const ModelInfo& model, const EstimateResult& r, std::size_t n) {
  if (n < static_cast<std::size_t>(model.sample_size)) return 1;
  bool any = false;
  for (double v : r.model) any = any || v != 0;
  return any && r.inlier_count() >= model.sample_size ? 0 : 2;
}

}  // namespace kestrel
