// kestrelRefine: the opt-in nonlinear refinement of a plug-in's final model.
//
//   [M2, INL2, INFO] = kestrelRefine(TC_PAIRS, M, INL, THRESHOLD, KIND)
//
// M, INL: the model and the inlier mask that kestrelH / kestrelHiter
// (KIND 'H') or kestrelF / kestrelFiter (KIND 'F') returned for TC_PAIRS at
// THRESHOLD. M2 is M refined from the pairs INL marks (geometry/refine.h),
// in the plug-in's own convention; INL2 the mask of M2 at THRESHOLD with the
// plug-in's own error; INFO = [status, trial steps, cost of M, cost of M2],
// the costs the refinement's robust cost (over all pairs for H, over INL
// for F) at the noise scale and
// outlier odds it settled on (pixels^2; under the loss of THRESHOLD itself
// when it could not run: refine_threshold_loss). When the refinement cannot
// run or gains nothing, M2 is M, bit for bit. Interrupted (Ctrl-C) during
// the refinement, the call ends as the plug-ins' calls do: host.interrupt(),
// no outputs.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gateway/entry.h"
#include "geometry/refine.h"
#include "robust/cancel.h"
#include "robust/estimate.h"
#include "robust/estimators.h"
#include "robust/threads.h"

namespace kestrel {
namespace {

void print_refine_usage(Host& host) {
  host.print("Usage:\n\n");
  host.print("  [M2, INL2, INFO] = kestrelRefine(TC_PAIRS, M, INL, THRESHOLD, KIND)\n\n");
  host.print("Refines the model M that kestrelH or kestrelHiter (KIND 'H'), kestrelF or\n");
  host.print("kestrelFiter (KIND 'F') returned for TC_PAIRS, by minimising a robust\n");
  host.print("Sampson cost at the noise scale the pairs show, over all pairs for H and\n");
  host.print("over its inliers INL for F (reweighted and Levenberg-Marquardt steps).\n");
  host.print("Returns the refined model in the same convention and its inliers at\n");
  host.print("THRESHOLD.\n");
}

// The inlier mask INL: logical, or double of 0s and 1s, one element per
// pair, as a row, a column or (for no pairs) empty.
bool mask_ok(Host& host, const HostArray* inl, std::size_t ncols) {
  const bool logical = host.isLogical(inl), dbl = host.isDouble(inl);
  const bool vector = host.getM(inl) == 1 || host.getN(inl) == 1 || ncols == 0;
  if (!(logical || dbl) || !vector || host.getNumberOfElements(inl) != ncols) return false;
  if (dbl && ncols > 0) {
    const double* d = host.getPr(inl);
    for (std::size_t i = 0; i < ncols; ++i)
      if (!(d[i] == 0.0 || d[i] == 1.0)) return false;
  }
  return true;
}

// The five inputs, checked in order; the model KIND names.
const ModelInfo& check_inputs(Host& host, const HostArray* const* prhs) {
  if (!host.isDouble(prhs[0]) || host.getM(prhs[0]) != 6)
    host.errMsgIdAndTxt(kIdPairs, "DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).\n\n");
  const std::size_t ncols = host.getN(prhs[0]);
  check_pair_count(host, ncols);
  if (!host.isDouble(prhs[1]) || host.getM(prhs[1]) != 3 || host.getN(prhs[1]) != 3)
    host.errMsgIdAndTxt(kIdModel, "DOUBLE 3x3 matrix expected as second parameter (the model M of a kestrel plug-in).\n\n");
  if (!mask_ok(host, prhs[2], ncols))
    host.errMsgIdAndTxt(kIdMask, "LOGICAL or DOUBLE (0/1) vector expected as third parameter (inlier mask INL, one element per column of TC_PAIRS).\n\n");
  if (!host.isDouble(prhs[3]) || host.getNumberOfElements(prhs[3]) != 1 || !(host.getPr(prhs[3])[0] > 0) ||
      !std::isfinite(host.getPr(prhs[3])[0]))
    host.errMsgIdAndTxt(kIdThreshold, "DOUBLE scalar expected as fourth parameter (threshold) and should be positive and finite.\n\n");
  char kind[8] = {};
  const ModelInfo* model = host.getString(prhs[4], kind, sizeof kind) ? find_model(kind) : nullptr;
  if (!model)
    host.errMsgIdAndTxt(kIdKind, "'H' or 'F' expected as fifth parameter (model kind: 'H' for kestrelH and kestrelHiter, 'F' for kestrelF and kestrelFiter).\n\n");
  return *model;
}

// The checked mask as 0/1 bytes into `bytes` (ncols of them).
void mask_bytes(Host& host, const HostArray* inl, std::size_t ncols, std::uint8_t* bytes) {
  if (ncols == 0) return;
  if (host.isLogical(inl)) {
    const auto* b = static_cast<const std::uint8_t*>(host.getData(inl));
    for (std::size_t i = 0; i < ncols; ++i) bytes[i] = b[i] != 0;
  } else {
    const double* d = host.getPr(inl);
    for (std::size_t i = 0; i < ncols; ++i) bytes[i] = d[i] != 0.0;
  }
}

}  // namespace

void refine_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  if (nrhs < 5) {
    print_refine_usage(host);
    return;
  }
  const ModelInfo& model = check_inputs(host, prhs);
  const std::size_t ncols = host.getN(prhs[0]);
  const double t = host.getPr(prhs[3])[0];

  HostArray* out[3] = {host.createDoubleMatrix(3, 3), host.createLogicalRow(ncols), host.createDoubleMatrix(1, 4)};
  double* m2 = host.getPr(out[0]);
  auto* inl2 = static_cast<std::uint8_t*>(host.getData(out[1]));
  std::memcpy(m2, host.getPr(prhs[1]), 9 * sizeof(double));
  // The new mask's buffer holds the input mask until the refinement is done.
  mask_bytes(host, prhs[2], ncols, inl2);
  RefineInfo info;
  RefineOutcome outcome;
  {
    CancelScope cancel(host_interrupt_pending, &host);
    // The threads of the process's rule (KESTREL_THREADS, else its CPUs):
    // the same answers at every count.
    outcome = refine_model(model.kind, host.getPr(prhs[0]), static_cast<int>(ncols), t, m2, inl2, &info,
                           run_threads());
  }
  if (outcome != RefineOutcome::done) end_unfinished_call(host, out, 3, outcome == RefineOutcome::cancelled);
  write_refine_row(info, host.getPr(out[2]));
  hand_outputs(host, nlhs, plhs, out);
}

void write_refine_row(const RefineInfo& info, double* row) {
  row[0] = static_cast<double>(info.status);
  row[1] = info.steps;
  row[2] = info.cost0;
  row[3] = info.cost;
}

}  // namespace kestrel
