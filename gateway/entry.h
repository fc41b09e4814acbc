// The entry points of the plug-ins, written once over the host seam.
//
//   [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED)
//   [F, INL, STATS] = kestrelF(...)   (and kestrelHiter, kestrelFiter)
//   [M2, INL2, INFO] = kestrelRefine(TC_PAIRS, M, INL, THRESHOLD, KIND)   (refine_entry.cpp)
//   [M, INL, STATS, INFO] = kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)
//                                                                 (estimate_entry.cpp)
//   [M, INL, STATS, INFO] = kestrelBatch(KIND, SETS, THRESHOLD, NAME, VALUE, ...)
//                                                                 (batch_entry.cpp)
//   [PLUGIN, ARGS, POST] = kestrelMatlabStyle('read', ...), ('finish', ...)   (matlab_style_entry.cpp)
//
// Checks the first three inputs, fixes the defaults, seeds the generator on
// request, creates the three outputs and runs the plug-in's driver. The host
// gives max(nlhs, 1) output slots: only those are written; outputs the caller
// did not ask for are freed before returning. Every error exit happens with
// nothing of the call left allocated.
//
// An interrupt (the host's interruptPending, consulted while the driver
// runs) ends the call as if it had not been made: the outputs are freed, no
// slot is written, the generator is put back as it was before the call
// (RAND_SEED included), and then the host's interrupt() ends the call.
#pragma once

#include <cstddef>

#include "gateway/host.h"
#include "geometry/refine.h"
#include "numeric/console.h"
#include "robust/cancel.h"

namespace kestrel {

enum class Plugin { H, Hiter, F, Fiter, Refine, Estimate, Batch, MatlabStyle };

// The identifiers of the error exits (err.identifier in the host), one per
// kind of fault, the same in every plug-in; the message says which argument.
inline constexpr const char* kIdPairs = "kestrel:invalidPairs";          // TC_PAIRS not a double 6xN matrix
inline constexpr const char* kIdThreshold = "kestrel:invalidThreshold";  // THRESHOLD not a double scalar (kestrelRefine: or not > 0 and finite)
inline constexpr const char* kIdLO = "kestrel:invalidLO";                // LO not an int32 scalar
inline constexpr const char* kIdConfidence = "kestrel:invalidConfidence";  // CONF above 1
inline constexpr const char* kIdArgument = "kestrel:invalidArgument";    // CONF .. RAND_SEED not numeric
inline constexpr const char* kIdTooManyPairs = "kestrel:tooManyPairs";   // more columns than 32-bit counts hold
inline constexpr const char* kIdModel = "kestrel:invalidModel";          // kestrelRefine's M not a double 3x3
inline constexpr const char* kIdMask = "kestrel:invalidMask";            // kestrelRefine's INL
inline constexpr const char* kIdKind = "kestrel:invalidKind";            // KIND not one of the kinds offered
inline constexpr const char* kIdNameValue = "kestrel:nameValuePairs";    // options not in NAME, VALUE pairs
inline constexpr const char* kIdUnknownOption = "kestrel:unknownOption"; // an option name not offered
inline constexpr const char* kIdOption = "kestrel:invalidOption";        // an option's value refused
inline constexpr const char* kIdOutOfMemory = "kestrel:outOfMemory";     // work buffers not to be had
inline constexpr const char* kIdInternal = "kestrel:internalError";      // an exception kestrel did not expect
inline constexpr const char* kIdInterrupted = "kestrel:interrupted";     // Ctrl-C in MATLAB

// The plug-in's name as its usage text and its file name give it.
const char* plugin_name(Plugin p);

void mex_entry(Plugin which, Host& host, int nlhs, HostArray** plhs, int nrhs,
               const HostArray* const* prhs);

// Hands the `count` outputs of a finished call to the caller: the first
// max(nlhs, 1) into the slots the host gave, the others freed.
void hand_outputs(Host& host, int nlhs, HostArray** plhs, HostArray* const* out, int count);
template <int K>
void hand_outputs(Host& host, int nlhs, HostArray** plhs, HostArray* const (&out)[K]) {
  hand_outputs(host, nlhs, plhs, out, K);
}

// The error exit kIdTooManyPairs of every entry point when a set has more
// than 2^31 - 4 columns (its STATS row of ncols + 3 counts is indexed by
// int32). Returns when ncols is fine.
void check_pair_count(Host& host, std::size_t ncols);

// Ends a call whose run did not finish: frees its `count` outputs (null
// ones skipped), then hands a cancelled run to the host's interrupt and
// reports any other as out of memory. The caller has put back whatever the
// call must leave as it found it (the generator) before. It does not
// return: the host's interrupt and error exits end the call.
void end_unfinished_call(Host& host, HostArray* const* out, int count, bool cancelled);

// The cancellation check that every entry point installs around the core
// (a CancelScope, robust/cancel.h): `host` is the call's Host, asked
// whether the user has interrupted the call.
bool host_interrupt_pending(void* host);

// kestrelRefine's entry point; mex_entry(Plugin::Refine, ...) calls it.
void refine_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs);

// kestrelEstimate's entry point; mex_entry(Plugin::Estimate, ...) calls it.
void estimate_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs);

// kestrelBatch's entry point; mex_entry(Plugin::Batch, ...) calls it.
void batch_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs);

// kestrelMatlabStyle's entry point (matlab_style_entry.cpp), the argument
// reader of the MATLAB-style functions; mex_entry(Plugin::MatlabStyle, ...) calls it.
void matlab_style_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs);

// kestrelRefine's INFO row, [status, trial steps, cost before, cost after],
// into row[0..3] (kestrelEstimate and kestrelBatch give the same row).
void write_refine_row(const RefineInfo& info, double* row);

// For the time of a run on the host: the core's console lines go to the
// host's console, and the core's check points ask the host's
// interruptPending.
class HostRunScope {
 public:
  explicit HostRunScope(Host& host);
  ~HostRunScope();
  HostRunScope(const HostRunScope&) = delete;
  HostRunScope& operator=(const HostRunScope&) = delete;

 private:
  Host* prev_host_;
  ConsoleSink prev_sink_;
  CancelScope cancel_;
};

}  // namespace kestrel
