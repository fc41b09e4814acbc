// kestrelEstimate: every estimator of the core behind one entry with named
// options, the fast mode among them.
//
//   [M, INL, STATS, INFO] = kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)
//
// KIND 'H' or 'Hiter' (the homography), 'F' (fundamental matrix, inner
// RANSAC local optimisation) or 'Fiter' (iterated least squares). TC_PAIRS
// and THRESHOLD as the plug-ins take them. Options, names in any case (a
// numeric value may be of any real numeric class, read as its value):
//   Mode         'exact' (the plug-ins' sequence of samples, the default) or 'fast'
//   LO           logical or numeric scalar: > 0 on (default), 0 off; for
//                'H' in the exact mode < 0 counts the trigger's firings as
//                kestrelH's negative LO does
//   Confidence   double in (0, 1], default 0.95
//   InlierLimit  non-negative integer or Inf; 0 and Inf: none (the default)
//   MaxSamples   non-negative integer, default 100000
//   Seed         integer 0 .. 2147483647; default: continue the generator
//   Refine       logical (or 0/1) scalar; default on in the fast mode, off in the exact one
//   Threads      integer 1 .. 256; default the process's rule (KESTREL_THREADS, CPUs)
// M, INL and STATS as the plug-ins lay them out (robust/fast_ransac.h for
// what the fast mode counts in STATS); INFO = [refine status, steps, cost
// before, cost after] when the refinement ran, else [] (0 x 0).
// In the exact mode without the refinement every output is what kestrelH,
// kestrelF or kestrelFiter return for the same settings, bit for bit.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gateway/entry.h"
#include "gateway/named_options.h"
#include "robust/estimate.h"
#include "robust/plugin_args.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {
namespace {

void print_estimate_usage(Host& host) {
  host.print("Usage:\n\n");
  host.print("  [M, INL, STATS, INFO] = kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)\n\n");
  host.print("Robustly estimates a homography (KIND 'H' or 'Hiter') or a fundamental\n");
  host.print("matrix (KIND 'F': inner RANSAC local optimisation; 'Fiter': iterated least\n");
  host.print("squares) from TC_PAIRS at THRESHOLD, as the plug-ins do. Options: 'Mode'\n");
  host.print("('exact' or 'fast'), 'LO', 'Confidence', 'InlierLimit', 'MaxSamples' (default\n");
  host.print("%d), 'Seed', 'Refine' (default on in the fast mode) and 'Threads'.\n", kDefaultMaxSamples);
  host.print("INFO is [status, steps, cost before, cost after] of the refinement, or [].\n");
}

// A name or value as lower-case text, or false when `a` is not text that fits.
bool lower_text(Host& host, const HostArray* a, char* buf, std::size_t size) {
  if (!host.getString(a, buf, size)) return false;
  for (char* c = buf; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return true;
}

// The value of a real scalar option (of any numeric class, read as its
// value in double; or logical), or false.
bool scalar_value(Host& host, const HostArray* a, bool logical_ok, double* x) {
  if (host.getNumberOfElements(a) != 1) return false;
  if (host.isDouble(a)) {
    *x = host.getPr(a)[0];
    return true;
  }
  if (host.isRealNumeric(a)) {
    *x = host.getScalar(a);
    return true;
  }
  if (logical_ok && host.isLogical(a)) {
    *x = static_cast<const std::uint8_t*>(host.getData(a))[0] != 0 ? 1.0 : 0.0;
    return true;
  }
  return false;
}

// The text of a composed error message: it must outlive the call, since a
// host may read it only once the entry has been left (the MEX gateway
// throws the pointer out of it).
thread_local char t_message[320];

// The entry whose options are being read, for the messages.
thread_local const char* t_entry = "kestrelEstimate";

void option_error(Host& host, const char* name, const char* expects) {
  char* msg = t_message;
  std::snprintf(msg, sizeof t_message, "%s: option '%s' expects %s.\n\n", t_entry, name, expects);
  host.errMsgIdAndTxt(kIdOption, msg);
}

bool whole(double x, double lo, double hi) { return x >= lo && x <= hi && std::floor(x) == x; }

// One reader per option name: checks the value and stores it.
using OptionReader = void (*)(Host& host, const HostArray* v, NamedOptions* o);

void read_mode(Host& host, const HostArray* v, NamedOptions* o) {
  char mode[8] = {};
  if (!lower_text(host, v, mode, sizeof mode) || (std::strcmp(mode, "exact") != 0 && std::strcmp(mode, "fast") != 0))
    option_error(host, "Mode", "'exact' or 'fast'");
  o->core.mode = mode[0] == 'f' ? Mode::fast : Mode::exact;
}
void read_lo(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, true, &x) || std::isnan(x)) option_error(host, "LO", "a logical or numeric scalar");
  o->lo = x;
}
void read_confidence(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, false, &x) || !(x > 0 && x <= 1))
    option_error(host, "Confidence", "a double scalar in (0, 1]");
  o->core.confidence = x;
}
void read_inlier_limit(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, false, &x) || !(whole(x, 0, 2147483647.0) || x == HUGE_VAL))
    option_error(host, "InlierLimit", "a non-negative integer or Inf (0 and Inf: no limit)");
  o->core.inlier_limit = plugin_inlier_limit(x);
}
void read_max_samples(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, false, &x) || !whole(x, 0, 2147483647.0))
    option_error(host, "MaxSamples", "a non-negative integer");
  o->core.max_samples = static_cast<int>(x);
}
void read_seed(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  const std::size_t n = host.getNumberOfElements(v);
  if (o->batch && n == o->sets && n != 1 && (host.isDouble(v) || host.isInt32(v))) {
    // One seed per pair set, a double or int32 vector.
    std::vector<unsigned> seeds(n);
    for (std::size_t k = 0; k < n; ++k) {
      x = host.isDouble(v) ? host.getPr(v)[k] : static_cast<const std::int32_t*>(host.getData(v))[k];
      if (!whole(x, 0, 2147483647.0))
        option_error(host, "Seed", "an integer from 0 to 2147483647, or a vector of them with one per pair set");
      seeds[k] = static_cast<unsigned>(x);
    }
    o->seeds = std::move(seeds);
    o->core.seeded = false;
    return;
  }
  if (!scalar_value(host, v, false, &x) || !whole(x, 0, 2147483647.0))
    option_error(host, "Seed", o->batch ? "an integer from 0 to 2147483647, or a vector of them with one per pair set"
                                        : "an integer from 0 to 2147483647");
  o->core.seeded = true;
  o->core.seed = static_cast<unsigned>(x);
  o->seeds.clear();
}
void read_refine(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, true, &x) || !(x == 0 || x == 1)) option_error(host, "Refine", "a logical scalar (or 0 or 1)");
  o->refine_given = true;
  o->refine = x != 0;
}
void read_threads(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, false, &x) || !whole(x, 1, kMaxThreads))
    option_error(host, "Threads", "an integer from 1 to 256");
  o->core.threads = static_cast<int>(x);
}

void read_progress(Host& host, const HostArray* v, NamedOptions* o) {
  double x = 0;
  if (!scalar_value(host, v, true, &x) || !(x >= 0 && x < HUGE_VAL))
    option_error(host, "Progress", "a logical scalar, or the seconds between two progress lines");
  // true: a line a second; a number: a line every that many seconds.
  o->progress = x;
}

struct NamedReader {
  const char* name;  // lower case
  OptionReader read;
  bool batch_only;
};
const NamedReader kOptions[] = {
    {"mode", read_mode, false},         {"lo", read_lo, false},
    {"confidence", read_confidence, false}, {"inlierlimit", read_inlier_limit, false},
    {"maxsamples", read_max_samples, false}, {"seed", read_seed, false},
    {"refine", read_refine, false},     {"threads", read_threads, false},
    {"progress", read_progress, true}};

// The option names as the messages list them.
const char* listed_names(const NamedOptions& o) {
  return o.batch ? "Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine, Threads or Progress"
                 : "Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads";
}

// The NAME, VALUE pair at prhs[k], prhs[k + 1].
void read_option(Host& host, const HostArray* const* prhs, int k, NamedOptions* o) {
  char name[64] = {};
  if (!host.isChar(prhs[k])) {
    std::snprintf(t_message, sizeof t_message, "%s: option name expected as parameter %d (%s).\n\n", o->entry, k + 1,
                  listed_names(*o));
    host.errMsgIdAndTxt(kIdNameValue, t_message);
  }
  if (lower_text(host, prhs[k], name, sizeof name))
    for (const NamedReader& option : kOptions)
      if (std::strcmp(name, option.name) == 0 && (o->batch || !option.batch_only)) {
        option.read(host, prhs[k + 1], o);
        return;
      }
  char shown[64];
  if (host.getString(prhs[k], shown, sizeof shown))
    std::snprintf(t_message, sizeof t_message, "%s: unknown option '%s' (expected %s).\n\n", o->entry, shown,
                  listed_names(*o));
  else
    std::snprintf(t_message, sizeof t_message, "%s: unknown option, a name of %zu characters (expected %s).\n\n",
                  o->entry, host.getNumberOfElements(prhs[k]), listed_names(*o));
  host.errMsgIdAndTxt(kIdUnknownOption, t_message);
}

// KIND, TC_PAIRS and THRESHOLD, and the options in pairs, checked in that
// order; the estimator KIND names.
const EstimatorInfo& check_required(Host& host, int nrhs, const HostArray* const* prhs) {
  const EstimatorInfo& estimator = read_model_kind(host, prhs[0]);
  if (!host.isDouble(prhs[1]) || host.getM(prhs[1]) != 6)
    host.errMsgIdAndTxt(kIdPairs, "DOUBLE 6xN matrix expected as second parameter (point pairs in homogenous coordinates).\n\n");
  if (!host.isDouble(prhs[2]) || host.getNumberOfElements(prhs[2]) != 1)
    host.errMsgIdAndTxt(kIdThreshold, "DOUBLE scalar expected as third parameter (threshold).\n\n");
  check_pair_count(host, host.getN(prhs[1]));
  if ((nrhs - 3) % 2 != 0) host.errMsgIdAndTxt(kIdNameValue, "kestrelEstimate: options come in NAME, VALUE pairs after THRESHOLD.\n\n");
  return estimator;
}

}  // namespace

const EstimatorInfo& read_model_kind(Host& host, const HostArray* a) {
  char kind[8] = {};
  const EstimatorInfo* e = host.getString(a, kind, sizeof kind) ? find_kind(kind) : nullptr;
  if (!e) host.errMsgIdAndTxt(kIdKind, "'H', 'Hiter', 'F' or 'Fiter' expected as first parameter (model kind).\n\n");
  return *e;
}

void read_named_options(Host& host, int first, int nrhs, const HostArray* const* prhs, NamedOptions* o) {
  t_entry = o->entry;
  for (int k = first; k + 1 < nrhs; k += 2) read_option(host, prhs, k, o);
}

EstimateOptions run_options(const NamedOptions& named, const ModelInfo& model) {
  EstimateOptions o = named.core;
  // LO as the plug-ins read it: > 0 on; < 0 the count of the trigger's
  // firings where the model's exact driver counts them (kestrelH's negative
  // LO; the fast mode has no trigger to count and runs without); else off.
  o.lo = plugin_lo(named.lo, model.counts_lo_firings && o.mode == Mode::exact);
  o.refine = named.refine_given ? (named.refine ? RefineChoice::on : RefineChoice::off) : RefineChoice::by_mode;
  return o;
}

HostArray* refine_info(Host& host, const EstimateReport& report) {
  if (!report.refined) return host.createDoubleMatrix(0, 0);
  HostArray* a = host.createDoubleMatrix(1, 4);
  write_refine_row(report.refine_info, host.getPr(a));
  return a;
}

void estimate_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  if (nrhs < 3) {
    print_estimate_usage(host);
    return;
  }
  const EstimatorInfo& estimator = check_required(host, nrhs, prhs);
  NamedOptions named;
  named.core.threshold = host.getPr(prhs[2])[0];
  read_named_options(host, 3, nrhs, prhs, &named);
  const EstimateOptions o = run_options(named, *estimator.model);

  const std::size_t ncols = host.getN(prhs[1]);
  const int N = static_cast<int>(ncols);
  const RandState before = get_rand_state();  // put back if the call is interrupted
  HostArray* out[4] = {host.createDoubleMatrix(3, 3), host.createLogicalRow(ncols), host.createInt32Row(ncols + 3),
                       nullptr};
  const EstimateOutputs outputs{host.getPr(out[0]), static_cast<std::uint8_t*>(host.getData(out[1])),
                                static_cast<std::int32_t*>(host.getData(out[2]))};
  EstimateReport report;
  {
    HostRunScope scope(host);
    report = estimator.run(host.getPr(prhs[1]), N, o, outputs);
  }
  if (report.status != RunStatus::ok) {
    if (report.status == RunStatus::cancelled) set_rand_state(before);
    end_unfinished_call(host, out, 4, report.status == RunStatus::cancelled);
  }
  out[3] = refine_info(host, report);
  hand_outputs(host, nlhs, plhs, out);
}

}  // namespace kestrel
