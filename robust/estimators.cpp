#include "robust/estimators.h"

#include "geometry/Ftools.h"
#include "geometry/Htools.h"

namespace kestrel {

namespace {

const ModelInfo kHomography{ModelKind::homography, "H", 4, u2h, 4, "x2 ~ H x1", ExactStats::orientation_rejections,
                            true};
const ModelInfo kFundamental{ModelKind::fundamental, "F", 7, u2f, 8, "x2' F x1 = 0", ExactStats::histogram, false};

EstimateResult run_h(const double* p, int n, const EstimateOptions& o) { return estimate_homography(p, n, o); }
EstimateResult run_f(const double* p, int n, const EstimateOptions& o) {
  return estimate_fundamental(p, n, o, FMethod::inner_ransac);
}
EstimateResult run_fiter(const double* p, int n, const EstimateOptions& o) {
  return estimate_fundamental(p, n, o, FMethod::iterated_ls);
}

}  // namespace

// H and Hiter run alike: the homography has one local optimisation.
const EstimatorInfo kEstimators[kEstimatorCount] = {
    {"H", "homography", "kestrelH", &kHomography, run_h},
    {"Hiter", nullptr, "kestrelHiter", &kHomography, run_h},
    {"F", "fundamental", "kestrelF", &kFundamental, run_f},
    {"Fiter", "fundamental_iter", "kestrelFiter", &kFundamental, run_fiter},
};

const EstimatorInfo* find_estimator(const std::string& name) {
  for (const EstimatorInfo& e : kEstimators)
    if (name == e.name || (e.long_name && name == e.long_name)) return &e;
  return nullptr;
}

int model_status(const ModelInfo& model, const EstimateResult& r, std::size_t n) {
  if (n < static_cast<std::size_t>(model.sample_size)) return 1;
  bool any = false;
  for (double v : r.model) any = any || v != 0;
  return any && r.inlier_count() >= model.sample_size ? 0 : 2;
}

}  // namespace kestrel
