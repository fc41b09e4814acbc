// The named options of kestrelEstimate and kestrelBatch, read once for both
// (estimate_entry.cpp), and the pieces of a run that the two entries share.
#pragma once

#include <cstddef>
#include <vector>

#include "gateway/host.h"
#include "robust/estimate.h"
#include "robust/estimators.h"

namespace kestrel {

// The options as given, before LO and Refine take their final meaning.
struct NamedOptions {
  // The entry: its name in the messages, and for kestrelBatch the number of
  // pair sets, which 'Seed' may give one seed each and which 'Progress' counts.
  const char* entry = "kestrelEstimate";
  bool batch = false;
  std::size_t sets = 1;

  EstimateOptions core;
  double lo = 1;
  bool refine_given = false, refine = false;
  std::vector<unsigned> seeds;  // batch: one seed per set, when 'Seed' gave that many
  double progress = 0;          // batch: seconds between two progress lines; 0: none
};

// The estimator KIND names: 'H', 'Hiter', 'F' or 'Fiter' (find_kind; the
// error exit otherwise).
const EstimatorInfo& read_model_kind(Host& host, const HostArray* a);

// The NAME, VALUE pairs of prhs[first .. nrhs - 1] into `o` (its entry,
// batch and sets set by the caller), each checked; an error exit names the
// option and what it expects.
void read_named_options(Host& host, int first, int nrhs, const HostArray* const* prhs, NamedOptions* o);

// The options of a run of `model`: LO as the plug-ins read it (> 0 on; < 0
// in the exact mode the count of the trigger's firings where the model
// counts them, ModelInfo::counts_lo_firings; else off), the refinement as
// given or by the mode.
EstimateOptions run_options(const NamedOptions& named, const ModelInfo& model);

// INFO: the refinement's [status, steps, cost before, cost after], or [].
HostArray* refine_info(Host& host, const EstimateReport& report);

}  // namespace kestrel
