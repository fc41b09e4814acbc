// The estimators the front ends offer (the Python module, the command-line
// tool), each described once: a model (ModelInfo) and the local
// optimisation it runs with (EstimatorInfo), named as the plug-in that
// answers alike. The front ends read what they need of a model from here,
// its minimal sample, its least-squares fit, the layout of its STATS and
// its run, instead of deciding "homography or fundamental matrix" each
// for itself; a model is added with one ModelInfo and its estimators.
#pragma once

#include <cstdint>
#include <string>

#include "robust/estimate.h"

namespace kestrel {

// What the exact mode counts in STATS[2 ..] (the fast mode counts the same
// for every model, robust/fast_ransac.h).
enum class ExactStats {
  orientation_rejections,  // [2]: samples rejected by the orientation test
  histogram,               // [2 + m]: samples whose best candidate had m inliers
};

struct ModelInfo {
  ModelKind kind;         // for oriented_model and refine_model (estimate.h)
  const char* letter;     // "H", "F"
  int sample_size;        // pairs of a minimal sample; fewer: status 1
  // The least-squares model of all pairs (kestrel.cv's method 0 / FM_8POINT),
  // the core's nine doubles from fit(u, idx, n, model, work) with work null,
  // and the pairs it needs at least.
  void (*fit)(const double* u, const std::int32_t* idx, int n, double* model, double* work);
  int fit_pairs;
  const char* relation;   // the oriented model's relation, as the front ends print it
  ExactStats exact_stats;
  // A negative LO counts the trigger's firings (robust/plugin_args.h).
  bool counts_lo_firings;
};

struct EstimatorInfo {
  const char* name;       // "H", "Hiter", "F", "Fiter"
  const char* long_name;  // "homography", "fundamental", "fundamental_iter"; null: none
  const char* plugin;     // the plug-in that answers alike: "kestrelH", ...
  const ModelInfo* model;
  // The run on the typed core (estimate_homography / estimate_fundamental
  // with the estimator's FMethod): into owned storage, and into the
  // caller's outputs (all zero on entry).
  EstimateResult (*estimate)(const double* pairs, int N, const EstimateOptions& options);
  EstimateReport (*run)(const double* pairs, int N, const EstimateOptions& options, const EstimateOutputs& out);
};

// The estimators in the order the help texts list them; kEstimatorCount of them.
constexpr int kEstimatorCount = 4;
extern const EstimatorInfo kEstimators[kEstimatorCount];

// The estimator `name` names (its name or its long name), or null.
const EstimatorInfo* find_estimator(const std::string& name);

// The estimator whose name is `kind` exactly, or null: the KIND of the MEX
// entries ('H', 'Hiter', 'F', 'Fiter'; no long names).
const EstimatorInfo* find_kind(const std::string& kind);

// The estimator the plug-in `plugin` ("kestrelH", ...) runs, or null.
const EstimatorInfo* find_plugin(const std::string& plugin);

// The model whose letter is `letter` ('H', 'F'), or null.
const ModelInfo* find_model(const std::string& letter);

// The status of a finished run over n pairs, as the front ends report it:
// 0 a model was found; 1 fewer pairs than a minimal sample; 2 no model (the
// zero model) or fewer inliers than a minimal sample.
int model_status(const ModelInfo& model, const EstimateResult& r, std::size_t n);

}  // namespace kestrel
