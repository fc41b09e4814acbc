/*
 * Carries one plug-in call from the host's argument arrays to its output slots. mex_entry passes
 * four of the plug-ins on to entry points of their own and runs the other four here: arguments are
 * checked, options read, outputs created and the estimator run. A finished run ends in
 * hand_outputs, any other in end_unfinished_call. For the length of a run, the thread's console
 * host and the core's console sink point at the calling host, and a scope object puts both back
 * afterwards.
 */
#include "gateway/entry.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "numeric/console.h"
#include "robust/cancel.h"
#include "robust/estimate.h"
#include "robust/estimators.h"
#include "robust/plugin_args.h"
#include "robust/randgen.h"

namespace kestrel {

void Host::print(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  vprint(fmt, args);
  va_end(args);
}

// For H, Hiter, F and Fiter the string is also the key that mex_entry gives to find_plugin, whose
// result it dereferences at once, so these names must match the estimator table.
const char* plugin_name(Plugin p) {
  switch (p) {
    case Plugin::H: return "kestrelH";
    case Plugin::Hiter: return "kestrelHiter";
    case Plugin::F: return "kestrelF";
    case Plugin::Fiter: return "kestrelFiter";
    case Plugin::Refine: return "kestrelRefine";
    case Plugin::Estimate: return "kestrelEstimate";
    case Plugin::Batch: return "kestrelBatch";
    case Plugin::MatlabStyle: return "kestrelMatlabStyle";
  }
  // Reached only by a value outside the enumerators, since the switch covers all eight.
  return "kestrel";
}

void hand_outputs(Host& host, int nlhs, HostArray** plhs, HostArray* const* out, int count) {
  // One slot exists even when nlhs is 0. With count 3, nlhs 0 stores out[0] and frees the other
  // two; nlhs 5 stores all three and leaves plhs[3] and plhs[4] untouched.
  const int slots = nlhs > 1 ? nlhs : 1;
  for (int k = 0; k < count; ++k) {
    if (k < slots)
      plhs[k] = out[k];
    else
      host.destroyArray(out[k]);
  }
}

void end_unfinished_call(Host& host, HostArray* const* out, int count, bool cancelled) {
  for (int k = 0; k < count; ++k)
    if (out[k]) host.destroyArray(out[k]);
  // Relies on interrupt() not returning; otherwise a cancelled call would go on to report lack of
  // memory. The outputs are freed above because neither exit comes back here.
  if (cancelled) host.interrupt();
  host.errMsgIdAndTxt(kIdOutOfMemory, "kestrel: out of memory for the work buffers of this call.\n\n");
}

namespace {

bool is_homography(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }

void print_usage(Host& host, Plugin p) {
  if (is_homography(p)) {
    host.print("Usage:\n\n");
    host.print("  [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO)\n");
    host.print("  [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO[, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED])\n\n");
    host.print("Robustly estimates homography from a set of TC_PAIRS in homogenous\n");
    host.print("coordinates. Inliers to the homography are established by comparing\n");
    host.print("their distance from the model against THRESHOLD. Optionally a Local\n");
    host.print("Optimisation is employed (LO > 0) or not (LO == 0). Maximum\n");
    host.print("number of samples in the RANSAC iteration is limited to MAX_SAMPLES\n");
    host.print("(default = %d). Number of inliers for the computation of least squares\n", kDefaultMaxSamples);
    host.print("is limited to INL_LIMIT (set to 0 to turn this limit off).\n");
  } else {
    host.print("Usage:\n\n");
    host.print("  [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO)\n");
    host.print("  [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO[, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED])\n\n");
    host.print("Robustly estimates fundamental matrix from a set of TC_PAIRS in\n");
    host.print("homogenous coordinates. Inliers to the epipolar geometry are established\n");
    host.print("by comparing their distance from the model against THRESHOLD. Optionally\n");
    host.print("a Local Optimisation is employed (LO > 0) or not (LO == 0).\n");
    host.print("Maximum number of samples in the RANSAC iteration is limited to \n");
    host.print("MAX_SAMPLES (default = %d). Number of inliers for the computation of least squares\n", kDefaultMaxSamples);
    host.print("is limited to INL_LIMIT (set to 0 to turn this limit off).\n");
  }
}

// The sink receives only text, so the host reaches it through this pointer. It is per thread: text
// arriving on a thread where no scope has set it finds null and is dropped.
thread_local Host* g_console_host = nullptr;
void host_console(const char* text) {
  // Passing the text through "%s" keeps a percent sign in it from being read as a conversion.
  if (g_console_host) g_console_host->print("%s", text);
}

// Routes the core's console diagnostics to the host for one call.
struct ConsoleScope {
  Host* prev_host;
  ConsoleSink prev_sink;
  explicit ConsoleScope(Host& h) : prev_host(g_console_host) {
    // Set before the sink is installed, so that host_console does not run with the previous host.
    g_console_host = &h;
    prev_sink = set_console_sink(host_console);
  }
  ~ConsoleScope() {
    // Undone in reverse order. Restoring the saved values, not null, lets scopes nest.
    set_console_sink(prev_sink);
    g_console_host = prev_host;
  }
};

}  // namespace

void check_pair_count(Host& host, std::size_t ncols) {
  // At the limit, 2147483644 columns, the STATS row has 2147483647 elements, exactly INT_MAX.
  // Passing this check also makes the later cast of ncols to int lossless.
  if (ncols > static_cast<std::size_t>(INT_MAX) - 3)
    host.errMsgIdAndTxt(kIdTooManyPairs, "kestrel: too many point pairs in TC_PAIRS (at most 2147483644 columns).\n\n");
}

// The void pointer must have been made from a Host*, as the scopes here do, because the cast back
// adjusts nothing.
bool host_interrupt_pending(void* host) { return static_cast<Host*>(host)->interruptPending(); }

namespace {

// The first three arguments, as the plug-ins require them.
void check_required(Host& host, const HostArray* const* prhs) {
  if (!host.isDouble(prhs[0]) || host.getM(prhs[0]) != 6)
    host.errMsgIdAndTxt(kIdPairs, "DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).\n\n");
  // Exactly one element also rules out an empty array, so read_options may read element 0
  // unchecked.
  if (!host.isDouble(prhs[1]) || host.getNumberOfElements(prhs[1]) != 1)
    host.errMsgIdAndTxt(kIdThreshold, "DOUBLE scalar expected as second parameter (threshold).\n\n");
  // The type test matters as much as the count: read_options reads the raw data as std::int32_t.
  if (!host.isInt32(prhs[2]) || host.getNumberOfElements(prhs[2]) != 1)
    host.errMsgIdAndTxt(kIdLO, "INT32 scalar expected as third parameter (LO on/off).\n\n");
}

// THRESHOLD, LO, CONF, INL_LIMIT and MAX_SAMPLES as options of a run of
// `model`, the optional ones read in argument order (a non-numeric one ends
// the call there).
EstimateOptions read_options(Host& host, const ModelInfo& model, int nrhs, const HostArray* const* prhs) {
  EstimateOptions o;
  o.threshold = host.getPr(prhs[1])[0];
  // LO (robust/plugin_args.h), an INT32 scalar: a negative one counts the
  // trigger's firings where the model's driver counts them (the homography's).
  o.lo = plugin_lo(*static_cast<const std::int32_t*>(host.getData(prhs[2])), model.counts_lo_firings);
  // Arguments are positional, so nrhs alone tells which are present. With nrhs 5, CONF and
  // INL_LIMIT are read and max_samples keeps the default of EstimateOptions.
  if (nrhs >= 4) {
    o.confidence = host.getScalar(prhs[3]);
    if (o.confidence > 1)
      host.errMsgIdAndTxt(kIdConfidence,
                          "DOUBLE scalar expected as fourth parameter (confidence) and should be less then or equal to 1.\n\n");
  }
  if (nrhs >= 5) o.inlier_limit = plugin_inlier_limit(host.getScalar(prhs[4]));
  if (nrhs >= 6) o.max_samples = truncate_to_int(host.getScalar(prhs[5]));
  return o;
}

// The plug-in's estimator on the core, with the host's console and
// interrupt check.
RunStatus run_plugin(Host& host, const EstimatorInfo& estimator, const double* u, int N,
                     const EstimateOptions& options, const EstimateOutputs& outputs) {
  // Both scopes end when this function returns, so mex_entry frees outputs and takes its error
  // exits with the earlier console and cancellation check back in place.
  ConsoleScope console(host);
  CancelScope cancel(host_interrupt_pending, &host);
  return estimator.run(u, N, options, outputs).status;
}

}  // namespace

HostRunScope::HostRunScope(Host& host)
    : prev_host_(g_console_host), prev_sink_(nullptr), cancel_(host_interrupt_pending, &host) {
  // The initialiser list has already saved the old pointer, so overwriting it here loses nothing.
  g_console_host = &host;
  prev_sink_ = set_console_sink(host_console);
}
// The body restores the console first; cancel_ is destroyed after it, as members are.
HostRunScope::~HostRunScope() {
  set_console_sink(prev_sink_);
  g_console_host = prev_host_;
}

void mex_entry(Plugin which, Host& host, int nlhs, HostArray** plhs, int nrhs,
               const HostArray* const* prhs) {
  // These four lay out their arguments differently, so they leave before the count and type checks
  // below.
  if (which == Plugin::Refine) {
    refine_entry(host, nlhs, plhs, nrhs, prhs);
    return;
  }
  if (which == Plugin::Estimate) {
    estimate_entry(host, nlhs, plhs, nrhs, prhs);
    return;
  }
  if (which == Plugin::Batch) {
    batch_entry(host, nlhs, plhs, nrhs, prhs);
    return;
  }
  if (which == Plugin::MatlabStyle) {
    matlab_style_entry(host, nlhs, plhs, nrhs, prhs);
    return;
  }
  // Must precede check_required, which reads prhs[0] to prhs[2]. The call ends normally here, with
  // no slot written.
  if (nrhs < 3) {
    print_usage(host, which);
    return;
  }
  check_required(host, prhs);
  // The plug-ins H, Hiter, F and Fiter are the estimators of the same names.
  const EstimatorInfo& estimator = *find_plugin(plugin_name(which));
  EstimateOptions options = read_options(host, *estimator.model, nrhs, prhs);
  const std::size_t ncols = host.getN(prhs[0]);
  // Has to come before ncols + 3 and the cast to int, and before there are outputs to free.
  check_pair_count(host, ncols);
  const RandState before = get_rand_state();  // put back if the call is interrupted
  // Read before the outputs exist, so a refused RAND_SEED leaves nothing allocated.
  if (nrhs >= 7) {
    options.seeded = true;
    options.seed = plugin_seed(host.getScalar(prhs[6]));
  }

  // For 100 pairs this makes a 3x3 model, 100 inlier flags and 103 counts.
  HostArray* out[3] = {host.createDoubleMatrix(3, 3), host.createLogicalRow(ncols),
                       host.createInt32Row(ncols + 3)};
  // These point into the host's arrays, so the estimator writes its results in place and nothing
  // is copied afterwards.
  const EstimateOutputs outputs{host.getPr(out[0]), static_cast<std::uint8_t*>(host.getData(out[1])),
                                static_cast<std::int32_t*>(host.getData(out[2]))};
  const RunStatus status = run_plugin(host, estimator, host.getPr(prhs[0]), static_cast<int>(ncols), options, outputs);
  if (status != RunStatus::ok) {
    // Must happen before end_unfinished_call, which does not return. A run that failed for another
    // reason leaves the generator as it stands.
    if (status == RunStatus::cancelled) set_rand_state(before);
    end_unfinished_call(host, out, 3, status == RunStatus::cancelled);
  }
  hand_outputs(host, nlhs, plhs, out);
}

}  // namespace kestrel
