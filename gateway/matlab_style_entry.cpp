// kestrelMatlabStyle: the argument reading and the output conversion of
// kestrel_homography and kestrel_fundamental (mfiles/), in C++, so that an
// ordinary call of either costs a few interpreted operations on top of the
// plug-in it runs.
//
//   [PLUGIN, ARGS, POST] = kestrelMatlabStyle('read', MODEL, ASKED, p1, p2, NAME, VALUE, ...)
//
// MODEL 'H' (kestrel_homography, whose options may begin with the transform
// type 'projective') or 'F' (kestrel_fundamental); ASKED whether the call
// asked for the status output. p1, p2 and the options as the M-file takes
// them. PLUGIN is the plug-in to call ('kestrelH', 'kestrelF',
// 'kestrelFiter' or, in the fast mode, 'kestrelEstimate') and ARGS its
// inputs, exactly as the M-file's own reader (mfiles/private/kestrel_options.m,
// kestrel_pairs.m, kestrel_run.m) builds them. POST = [model (0 H, 1 F),
// asked (with 'ReportRuntimeError' false: 1), fast mode, SEAT, refine]:
// SEAT > 0 is the element of ARGS that holds the seed when none was given
// (the M-file draws it from rand there), refine whether the exact mode's
// model is refined afterwards (kestrelRefine).
//
// This reader takes only what it can take without a word to say: any fault
// of an argument, a Confidence below 1 (a warning), the batch form, 'Method'
// 'Norm8Point' and anything it does not know give PLUGIN '' (and ARGS {},
// POST []), and the M-file reads the call with its own reader, which has
// every message. What it accepts it must read as that reader does: the
// M-file tests compare the plug-in's inputs of both.
//
//   [MODEL, INLIERS, STATUS, STATS, REST] = kestrelMatlabStyle('finish', POST, M, INL, STATS)
//
// converts the plug-in's outputs as the M-file's code does: MODEL = the
// adjugate of M (H; the inverse up to scale) or M.' (F), scaled so that
// MODEL(3,3) = 1; INLIERS = INL(:); STATUS 0, 1 or 2; STATS the struct of
// named counts. REST is [] when all is done, 1 when MODEL's (3,3) entry is
// tiny and the M-file scales it (kestrel_model_scale), or {ID, MESSAGE}: the
// error the M-file raises for a status other than 0 that was not asked for.
//
//   [E, INLIERS, R, T, STATS] = kestrelMatlabStyle('essential', U, K1, K2, THRESHOLD, CONF, MAX_TRIALS, SEED)
//
// kestrel_essential's estimation (robust/essential.h), its options read by
// the M-file: U the 6 x N pairs, K1 and K2 (or [] for K1's camera) 3 x 3
// intrinsics, THRESHOLD the squared Sampson distance (MaxDistance^2 / 2),
// CONF a fraction, MAX_TRIALS and SEED whole numbers. E (x2n' E x1n = 0)
// and R are 3 x 3, T 3 x 1, INLIERS N x 1 logical, STATS the struct of the
// fast mode's counts with in_front and refined. An intrinsic matrix the
// estimator cannot take ends the call with kestrel:invalidIntrinsics.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway/entry.h"
#include "gateway/host.h"
#include "geometry/Etools.h"
#include "robust/essential.h"
#include "robust/estimate.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {

// The defaults of the seam's operations that only this entry uses.
namespace {
[[noreturn]] void not_offered(Host& host) {
  host.errMsgIdAndTxt(kIdInternal, "kestrel: this host does not offer what kestrelMatlabStyle needs.\n\n");
  std::abort();  // not reached: the error exit does not return
}
}  // namespace
bool Host::getDoubles(const HostArray* a, double* dst) {
  if (!isDouble(a)) return false;
  const std::size_t n = getNumberOfElements(a);
  const double* src = getPr(a);
  for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
  return true;
}
HostArray* Host::createString(const char*) { not_offered(*this); }
HostArray* Host::createLogicalColumn(std::size_t) { not_offered(*this); }
HostArray* Host::createStruct(const char* const*, int) { not_offered(*this); }
void Host::setField(HostArray*, int, HostArray*) { not_offered(*this); }
double Host::drawUniform() { not_offered(*this); }

namespace {

void print_matlab_style_usage(Host& host) {
  host.print("Usage (the MATLAB-style functions kestrel_homography and kestrel_fundamental call it):\n\n");
  host.print("  [PLUGIN, ARGS, POST] = kestrelMatlabStyle('read', MODEL, ASKED, p1, p2, NAME, VALUE, ...)\n");
  host.print("  [MODEL, INLIERS, STATUS, STATS, REST] = kestrelMatlabStyle('finish', POST, M, INL, STATS)\n");
  host.print("  [E, INLIERS, R, T, STATS] = kestrelMatlabStyle('essential', U, K1, K2, THRESHOLD, CONF, MAX_TRIALS, "
             "SEED)\n");
}

// The options of the M-files, read. Their defaults are the M-files'.
struct StyleOptions {
  double max_distance = 1.5;
  double confidence = 99;
  double max_trials = 100000;
  bool lo = true;
  char lo_method = 0;    // 'n' inner, 't' iterated (LocalOptimization as a word); 0 not given
  char from_method = 0;  // the same from 'Method' 'inner' / 'iterated'
  double inlier_limit = HUGE_VAL;
  bool seeded = false;
  double seed = 0;
  int refine = -1;  // -1: the mode's default
  bool fast = false;
  bool report_runtime_error = true;
};

// Lower-case text of a char row, or false.
bool lower_word(Host& host, const HostArray* a, char* buf, std::size_t size) {
  if (!host.isChar(a) || host.getM(a) != 1 || host.getNumberOfDimensions(a) != 2) return false;
  if (!host.getString(a, buf, size)) return false;
  for (char* c = buf; *c; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  return true;
}

// A real numeric scalar (any numeric class, not logical), as a double.
bool number(Host& host, const HostArray* a, double* x) {
  if (!host.isRealNumeric(a) || host.getNumberOfElements(a) != 1) return false;
  return host.getDoubles(a, x);
}

// true, false, 1 or 0 (a logical or a real numeric scalar).
bool flag(Host& host, const HostArray* a, bool* x) {
  double v = 0;
  if (host.isLogical(a) && host.getNumberOfElements(a) == 1) {
    v = static_cast<const std::uint8_t*>(host.getData(a))[0] != 0 ? 1 : 0;
  } else if (!number(host, a, &v)) {
    return false;
  }
  if (!(v == 0 || v == 1)) return false;
  *x = v != 0;
  return true;
}

// A numeric empty array ([] for the default).
bool numeric_empty(Host& host, const HostArray* a) {
  return host.isRealNumeric(a) && host.getNumberOfElements(a) == 0;
}

bool whole(double x, double lo, double hi) { return x >= lo && x <= hi && std::floor(x) == x; }

// One NAME, VALUE pair into `o`; false when the M-file's reader must see it
// (a fault, a name this reader leaves to it).
bool read_pair(Host& host, bool fundamental, const HostArray* name_a, const HostArray* v, StyleOptions* o) {
  char name[24];
  if (!lower_word(host, name_a, name, sizeof name)) return false;
  double x = 0;
  bool b = false;
  if (std::strcmp(name, "maxdistance") == 0) {
    if (!number(host, v, &x) || !(x > 0 && x < HUGE_VAL)) return false;
    o->max_distance = x;
  } else if (std::strcmp(name, "confidence") == 0) {
    if (!number(host, v, &x) || !(x > 0 && x <= 100)) return false;
    o->confidence = x;
  } else if (std::strcmp(name, "maxnumtrials") == 0 || std::strcmp(name, "numtrials") == 0) {
    if (!number(host, v, &x) || !whole(x, 1, 2147483647.0)) return false;
    o->max_trials = x;
  } else if (std::strcmp(name, "localoptimization") == 0 || std::strcmp(name, "localoptimisation") == 0 ||
             std::strcmp(name, "lo") == 0) {
    char word[12];
    if (flag(host, v, &b)) {
      o->lo = b;
    } else if (fundamental && lower_word(host, v, word, sizeof word) &&
               (std::strcmp(word, "inner") == 0 || std::strcmp(word, "iterated") == 0)) {
      // A method: on, with that method (kept by a later true or false).
      o->lo = true;
      o->lo_method = word[1];
    } else {
      return false;
    }
  } else if (std::strcmp(name, "inlierlimit") == 0) {
    if (!number(host, v, &x) || !(x >= 1 && (x == HUGE_VAL || std::floor(x) == x))) return false;
    o->inlier_limit = x;
  } else if (std::strcmp(name, "seed") == 0) {
    if (numeric_empty(host, v)) {
      o->seeded = false;
    } else {
      if (!number(host, v, &x) || !whole(x, 0, 2147483647.0)) return false;
      o->seeded = true;
      o->seed = x;
    }
  } else if (std::strcmp(name, "refine") == 0) {
    if (numeric_empty(host, v)) {
      o->refine = -1;
    } else {
      if (!flag(host, v, &b)) return false;
      o->refine = b ? 1 : 0;
    }
  } else if (std::strcmp(name, "mode") == 0) {
    char word[8];
    if (!lower_word(host, v, word, sizeof word) || (std::strcmp(word, "exact") != 0 && std::strcmp(word, "fast") != 0))
      return false;
    o->fast = word[0] == 'f';
  } else if (std::strcmp(name, "progress") == 0) {
    if (!flag(host, v, &b)) return false;  // only the batch form shows progress
  } else if (fundamental && std::strcmp(name, "reportruntimeerror") == 0) {
    if (!flag(host, v, &b)) return false;
    o->report_runtime_error = b;
  } else if (fundamental && std::strcmp(name, "method") == 0) {
    // RANSAC and MSAC are kestrel's estimator; 'inner' and 'iterated' that
    // estimator with their local optimisation. Norm8Point, LMedS, LTS and
    // the rest are the M-file's.
    char word[12];
    if (!lower_word(host, v, word, sizeof word)) return false;
    if (std::strcmp(word, "inner") == 0 || std::strcmp(word, "iterated") == 0)
      o->from_method = word[1];
    else if (std::strcmp(word, "ransac") != 0 && std::strcmp(word, "msac") != 0)
      return false;
  } else if (fundamental && std::strcmp(name, "distancetype") == 0) {
    char word[12];
    if (!lower_word(host, v, word, sizeof word) || std::strcmp(word, "sampson") != 0) return false;
  } else {
    return false;  // unknown, or DistanceThreshold: the M-file's message
  }
  return true;
}

// The N-by-2 or N-by-3 point array `p` as N-by-2 doubles into `x` (column
// major), homogeneous rows divided by w; false for anything else, a w of 0
// or a point that is not finite.
bool read_points(Host& host, const HostArray* p, std::vector<double>* x, std::size_t* rows) {
  const std::size_t k = host.getN(p);
  if (!host.isRealNumeric(p) || host.getNumberOfDimensions(p) != 2 || (k != 2 && k != 3)) return false;
  const std::size_t n = host.getM(p);
  x->resize(n * k);
  if (n > 0 && !host.getDoubles(p, x->data())) return false;
  double* d = x->data();
  if (k == 3)
    for (std::size_t i = 0; i < n; ++i) {
      const double w = d[2 * n + i];
      if (w == 0) return false;
      d[i] = d[i] / w;
      d[n + i] = d[n + i] / w;
    }
  for (std::size_t i = 0; i < 2 * n; ++i)
    if (!std::isfinite(d[i])) return false;
  *rows = n;
  return true;
}

HostArray* scalar(Host& host, double x) {
  HostArray* a = host.createDoubleMatrix(1, 1);
  host.getPr(a)[0] = x;
  return a;
}
HostArray* logical_scalar(Host& host, bool x) {
  HostArray* a = host.createLogicalRow(1);
  static_cast<std::uint8_t*>(host.getData(a))[0] = x ? 1 : 0;
  return a;
}

// MaxDistance^2 as the interpreter computes it (pow, which the compiler
// would otherwise turn into a product).
double squared(double x) {
  double (*volatile power)(double, double) = std::pow;
  return power(x, 2.0);
}

// A call as the reader took it: the pairs and the options, or `taken`
// false for a call the M-file's own reader must see.
struct StyleCall {
  bool taken = false;
  bool fundamental = false;
  bool asked = false;  // the status is returned (asked for, or 'ReportRuntimeError' false)
  StyleOptions o;
  double threshold = 0;
  char method = 'n';  // 'n' inner (kestrelF), 't' iterated (kestrelFiter)
  bool refine = false;
  std::size_t n = 0;
  std::vector<double> u;  // TC_PAIRS, 6 x n
};

// prhs[1 ..]: MODEL, ASKED, p1, p2, NAME, VALUE, ...
StyleCall read_style_call(Host& host, int nrhs, const HostArray* const* prhs) {
  StyleCall c;
  char model[4];
  if (!host.getString(prhs[1], model, sizeof model) || (std::strcmp(model, "H") != 0 && std::strcmp(model, "F") != 0))
    host.errMsgIdAndTxt(kIdKind, "kestrelMatlabStyle: 'H' or 'F' expected as the model.\n\n");
  c.fundamental = model[0] == 'F';
  if (!flag(host, prhs[2], &c.asked))
    host.errMsgIdAndTxt(kIdArgument, "kestrelMatlabStyle: ASKED must be true or false.\n\n");

  std::vector<double> x1, x2;
  std::size_t n1 = 0, n2 = 0;
  if (!read_points(host, prhs[3], &x1, &n1) || !read_points(host, prhs[4], &x2, &n2) || n1 != n2) return c;
  int first = 5;
  char word[16];
  if (!c.fundamental && nrhs > first && lower_word(host, prhs[first], word, sizeof word)) {
    // estgeotform2d's transform type; only 'projective' is offered.
    if (std::strcmp(word, "projective") == 0)
      ++first;
    else if (std::strcmp(word, "rigid") == 0 || std::strcmp(word, "similarity") == 0 ||
             std::strcmp(word, "affine") == 0 || std::strcmp(word, "translation") == 0)
      return c;
  }
  if ((nrhs - first) % 2 != 0) return c;
  StyleOptions& o = c.o;
  for (int k = first; k + 1 < nrhs; k += 2)
    if (!read_pair(host, c.fundamental, prhs[k], prhs[k + 1], &o)) return c;
  c.threshold = squared(o.max_distance) / 2;
  if (std::isinf(c.threshold) || c.threshold == 0 || o.confidence < 1 ||
      (o.from_method && o.lo_method && o.from_method != o.lo_method))
    return c;
  c.method = o.lo_method ? o.lo_method : (o.from_method ? o.from_method : 'n');
  c.refine = o.refine < 0 ? o.fast : o.refine == 1;
  if (c.fundamental && !o.report_runtime_error) c.asked = true;

  // TC_PAIRS: [x1; y1; 1; x2; y2; 1], one column a match.
  const std::size_t n = n1;
  c.n = n;
  c.u.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    double* col = c.u.data() + 6 * i;
    col[0] = x1[i];
    col[1] = x1[n + i];
    col[2] = 1;
    col[3] = x2[i];
    col[4] = x2[n + i];
    col[5] = 1;
  }
  c.taken = true;
  return c;
}

// 'read': the plug-in's name and inputs, or PLUGIN '', ARGS {}, POST [].
void read_call(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  const StyleCall c = read_style_call(host, nrhs, prhs);
  if (!c.taken) {
    HostArray* out[3] = {host.createString(""), host.createCell(1, 0), host.createDoubleMatrix(0, 0)};
    hand_outputs(host, nlhs, plhs, out);
    return;
  }
  const StyleOptions& o = c.o;
  HostArray* u = host.createDoubleMatrix(6, c.n);
  if (c.n > 0) std::memcpy(host.getPr(u), c.u.data(), c.u.size() * sizeof(double));
  const char* kind = !c.fundamental ? "H" : (c.method == 't' ? "Fiter" : "F");
  const double seed = o.seeded ? o.seed : 0;
  int seat = 0;
  HostArray* args = nullptr;
  const char* plugin = nullptr;
  if (o.fast) {
    plugin = "kestrelEstimate";
    args = host.createCell(1, 17);
    HostArray* a[17] = {host.createString(kind),
                        u,
                        scalar(host, c.threshold),
                        host.createString("Mode"),
                        host.createString("fast"),
                        host.createString("LO"),
                        logical_scalar(host, o.lo),
                        host.createString("Confidence"),
                        scalar(host, o.confidence / 100),
                        host.createString("InlierLimit"),
                        scalar(host, o.inlier_limit),
                        host.createString("MaxSamples"),
                        scalar(host, o.max_trials),
                        host.createString("Seed"),
                        scalar(host, seed),
                        host.createString("Refine"),
                        logical_scalar(host, c.refine)};
    for (int k = 0; k < 17; ++k) host.setCell(args, static_cast<std::size_t>(k), a[k]);
    if (!o.seeded) seat = 15;
  } else {
    plugin = !c.fundamental ? "kestrelH" : (c.method == 't' ? "kestrelFiter" : "kestrelF");
    args = host.createCell(1, 7);
    HostArray* lo = host.createInt32Row(1);
    static_cast<std::int32_t*>(host.getData(lo))[0] = o.lo ? 1 : 0;
    HostArray* a[7] = {u,
                       scalar(host, c.threshold),
                       lo,
                       scalar(host, o.confidence / 100),
                       scalar(host, o.inlier_limit),
                       scalar(host, o.max_trials),
                       scalar(host, seed)};
    for (int k = 0; k < 7; ++k) host.setCell(args, static_cast<std::size_t>(k), a[k]);
    if (!o.seeded) seat = 7;
  }
  HostArray* post = host.createDoubleMatrix(1, 5);
  double* pd = host.getPr(post);
  pd[0] = c.fundamental ? 1 : 0;
  pd[1] = c.asked ? 1 : 0;
  pd[2] = o.fast ? 1 : 0;
  pd[3] = seat;
  pd[4] = !o.fast && c.refine ? 1 : 0;
  HostArray* out[3] = {host.createString(plugin), args, post};
  hand_outputs(host, nlhs, plhs, out);
}

// The Frobenius norm as Octave's norm(M, 'fro') accumulates it (scaled, in
// column-major order), so that the test against it falls as the M-file's.
double frobenius(const double* m) {
  double scl = 0, sum = 1;
  for (int k = 0; k < 9; ++k) {
    const double t = std::fabs(m[k]);
    if (scl == t) {
      sum += 1;
    } else if (scl < t) {
      sum *= (scl / t) * (scl / t);
      sum += 1;
      scl = t;
    } else if (t != 0) {
      sum += (t / scl) * (t / scl);
    }
  }
  return scl * std::sqrt(sum);
}

const char* const kFastNames[] = {"samples", "local_optimisations", "samples_without_model", "test_rejections",
                                  "tests_designed"};
const char* const kHNames[] = {"samples", "local_optimisations", "orientation_rejections"};
const char* const kFNames[] = {"samples", "local_optimisations", "histogram"};

thread_local char t_status_message[320];

// The outputs [MODEL, INLIERS, STATUS, STATS, REST] from the plug-in's model
// m (9 doubles, its own orientation), mask inl (n bytes) and counts s (ns).
void finish_outputs(Host& host, int nlhs, HostArray** plhs, bool fundamental, bool asked, bool fast,
                    const double* m, const std::uint8_t* inl, std::size_t n, const double* stats_in, std::size_t ns) {
  // The model in the front ends' orientation.
  double a[9];
  if (fundamental) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[i + 3 * j] = m[j + 3 * i];
  } else {
    // The adjugate, det(M) inv(M): entry (j, i) is the cofactor of M(i, j),
    // each one product minus another, as the M-file's adjugate forms it.
    static const int next[3] = {1, 2, 0}, last[3] = {2, 0, 1};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        a[j + 3 * i] = m[next[i] + 3 * next[j]] * m[last[i] + 3 * last[j]] -
                       m[last[i] + 3 * next[j]] * m[next[i] + 3 * last[j]];
  }
  bool scale_in_mfile = false;
  const double norm = frobenius(a);
  if (norm != 0) {
    if (std::fabs(a[8]) > 1e-8 * norm) {
      const double d = a[8];
      for (double& e : a) e = e / d;
    } else {
      scale_in_mfile = true;
    }
  }
  HostArray* model = host.createDoubleMatrix(3, 3);
  std::memcpy(host.getPr(model), a, sizeof a);

  // The mask as a column, and the status.
  HostArray* inliers = host.createLogicalColumn(n);
  auto* ib = static_cast<std::uint8_t*>(host.getData(inliers));
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ib[i] = inl[i] != 0;
    count += ib[i];
  }
  bool any_model = false;  // the plug-in's M: all zero when it found no model
  for (int k = 0; k < 9; ++k) any_model = any_model || m[k] != 0;
  const std::size_t least = fundamental ? 7 : 4;
  const int status = n < least ? 1 : (!any_model || count < least ? 2 : 0);

  // The named counts.
  std::vector<double> s(ns < 5 ? 5 : ns, 0.0);
  for (std::size_t k = 0; k < ns; ++k) s[k] = stats_in[k];
  HostArray* stats = nullptr;
  if (fast) {
    stats = host.createStruct(kFastNames, 5);
    for (int k = 0; k < 5; ++k) host.setField(stats, k, scalar(host, s[k]));
  } else if (!fundamental) {
    stats = host.createStruct(kHNames, 3);
    for (int k = 0; k < 3; ++k) host.setField(stats, k, scalar(host, s[k]));
  } else {
    stats = host.createStruct(kFNames, 3);
    host.setField(stats, 0, scalar(host, s[0]));
    host.setField(stats, 1, scalar(host, s[1]));
    const std::size_t bins = ns > 2 ? ns - 2 : 0;
    HostArray* hist = host.createDoubleMatrix(bins, 1);
    for (std::size_t k = 0; k < bins; ++k) host.getPr(hist)[k] = s[k + 2];
    host.setField(stats, 2, hist);
  }

  HostArray* rest = nullptr;
  if (status != 0 && !asked) {
    const char* fname = fundamental ? "kestrel_fundamental" : "kestrel_homography";
    const char* what = fundamental ? "fundamental matrix" : "homography";
    const char* hint = "ask for the third output, status, to have the status returned instead of this error";
    if (status == 1)
      std::snprintf(t_status_message, sizeof t_status_message,
                    "%s: %zu matched points; a %s needs at least %zu (status 1); %s.", fname, n, what, least, hint);
    else
      std::snprintf(t_status_message, sizeof t_status_message,
                    "%s: no %s with at least %zu inliers was found among the %zu matched points (status 2); %s.",
                    fname, what, least, n, hint);
    rest = host.createCell(1, 2);
    host.setCell(rest, 0, host.createString(status == 1 ? "kestrel:notEnoughPoints" : "kestrel:notEnoughInliers"));
    host.setCell(rest, 1, host.createString(t_status_message));
  } else if (scale_in_mfile) {
    rest = scalar(host, 1);
  } else {
    rest = host.createDoubleMatrix(0, 0);
  }
  HostArray* out[5] = {model, inliers, scalar(host, status), stats, rest};
  hand_outputs(host, nlhs, plhs, out);
}

// 'finish': the outputs from those of the plug-in that 'read' named.
void finish_call(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  const HostArray* post = prhs[1];
  const HostArray* M = prhs[2];
  const HostArray* inl = prhs[3];
  const HostArray* stats_in = prhs[4];
  if (!host.isDouble(post) || host.getNumberOfElements(post) != 5)
    host.errMsgIdAndTxt(kIdArgument, "kestrelMatlabStyle: POST of the 'read' call expected as second parameter.\n\n");
  if (!host.isDouble(M) || host.getM(M) != 3 || host.getN(M) != 3)
    host.errMsgIdAndTxt(kIdModel, "kestrelMatlabStyle: DOUBLE 3x3 matrix expected as third parameter (the plug-in's model).\n\n");
  if (!(host.isLogical(inl) || host.isRealNumeric(inl)) || !host.isRealNumeric(stats_in))
    host.errMsgIdAndTxt(kIdMask, "kestrelMatlabStyle: the plug-in's INL and STATS expected as fourth and fifth parameters.\n\n");
  const double* pd = host.getPr(post);
  const std::size_t n = host.getNumberOfElements(inl);
  std::vector<std::uint8_t> mask(n);
  if (n > 0) {
    if (host.isLogical(inl)) {
      const auto* b = static_cast<const std::uint8_t*>(host.getData(inl));
      for (std::size_t i = 0; i < n; ++i) mask[i] = b[i] != 0;
    } else {
      std::vector<double> d(n);
      host.getDoubles(inl, d.data());
      for (std::size_t i = 0; i < n; ++i) mask[i] = d[i] != 0;
    }
  }
  const std::size_t ns = host.getNumberOfElements(stats_in);
  std::vector<double> s(ns);
  if (ns > 0) host.getDoubles(stats_in, s.data());
  finish_outputs(host, nlhs, plhs, pd[0] != 0, pd[1] != 0, pd[2] != 0, host.getPr(M), mask.data(), n, s.data(), ns);
}

// 'run': read, estimate and finish in this one call, with the estimators of
// the plug-ins that 'read' would name and their reading of the arguments
// it would give them (kestrelH / kestrelF / kestrelFiter with
// kestrelRefine after them, or kestrelEstimate), so the answers are theirs
// bit for bit. A call the reader does not take gives REST = -1 and nothing
// else of use: the M-file reads it itself.
void run_call(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  const StyleCall c = read_style_call(host, nrhs, prhs);
  const StyleOptions& o = c.o;
  // kestrelEstimate refuses an InlierLimit beyond 32 bits, which the
  // M-file's reader takes: left to that path and its message.
  if (!c.taken || (o.fast && o.inlier_limit != HUGE_VAL && o.inlier_limit > 2147483647.0)) {
    HostArray* out[5] = {host.createDoubleMatrix(0, 0), host.createDoubleMatrix(0, 0), host.createDoubleMatrix(0, 0),
                         host.createDoubleMatrix(0, 0), scalar(host, -1)};
    hand_outputs(host, nlhs, plhs, out);
    return;
  }
  // The seed the M-file would draw: floor(rand * 2147483647).
  const double seed = o.seeded ? o.seed : std::floor(host.drawUniform() * 2147483647.0);

  EstimateOptions e;
  e.threshold = c.threshold;
  e.lo = o.lo ? LocalOpt::on : LocalOpt::off;
  e.confidence = o.confidence / 100;
  // INL_LIMIT and MAX_SAMPLES as the plug-ins read them: an Inf or 32-bit
  // overflowing limit is none; the samples are whole and within 32 bits.
  if (o.inlier_limit != HUGE_VAL && o.inlier_limit >= 1 && o.inlier_limit < 2147483648.0)
    e.inlier_limit = static_cast<int>(o.inlier_limit);
  e.max_samples = static_cast<int>(o.max_trials);
  e.seeded = true;
  e.seed = static_cast<unsigned>(seed);
  e.mode = o.fast ? Mode::fast : Mode::exact;
  e.refine = o.fast ? (c.refine ? RefineChoice::on : RefineChoice::off) : RefineChoice::off;

  const int N = static_cast<int>(c.n);
  double model[9] = {};
  std::vector<std::uint8_t> mask(c.n);
  std::vector<std::int32_t> stats(c.n + 3);
  const EstimateOutputs outputs{model, mask.data(), stats.data()};
  const RandState before = get_rand_state();  // put back if the call is interrupted
  EstimateReport report;
  RefineOutcome refined = RefineOutcome::done;
  {
    HostRunScope scope(host);
    const double* u = c.u.data();
    report = !c.fundamental
                 ? estimate_homography(u, N, e, outputs)
                 : estimate_fundamental(u, N, e, c.method == 't' ? FMethod::iterated_ls : FMethod::inner_ransac, outputs);
    if (report.status == RunStatus::ok && !o.fast && c.refine) {
      RefineInfo info;
      refined = refine_model(c.fundamental ? ModelKind::fundamental : ModelKind::homography, u, N, c.threshold, model,
                             mask.data(), &info, run_threads());
    }
  }
  if (report.status != RunStatus::ok) {
    if (report.status == RunStatus::cancelled) set_rand_state(before);
    end_unfinished_call(host, nullptr, 0, report.status == RunStatus::cancelled);
  }
  if (refined != RefineOutcome::done) end_unfinished_call(host, nullptr, 0, refined == RefineOutcome::cancelled);
  std::vector<double> s(stats.begin(), stats.end());
  finish_outputs(host, nlhs, plhs, c.fundamental, c.asked, o.fast, model, mask.data(), c.n, s.data(), s.size());
}

// 'essential': kestrel_essential's run (see the head of this file).
void essential_call(Host& host, int nlhs, HostArray** plhs, const HostArray* const* prhs) {
  const char* const id = "kestrel:invalidIntrinsics";
  const HostArray* u = prhs[1];
  if (!host.isDouble(u) || host.getM(u) != 6)
    host.errMsgIdAndTxt(kIdPairs, "kestrelMatlabStyle: U must be a 6xN double matrix.\n\n");
  const std::size_t n = host.getN(u);
  check_pair_count(host, n);
  double K[2][9];
  bool two = false;
  for (int c = 0; c < 2; ++c) {
    const HostArray* k = prhs[2 + c];
    const char* name = c ? "K2" : "K1";
    static char msg[160];  // not on the stack: the error exit reads it after this frame has unwound
    if (c == 1 && host.isRealNumeric(k) && host.getNumberOfElements(k) == 0) break;  // []: K1's camera
    if (!host.isRealNumeric(k) || host.getM(k) != 3 || host.getN(k) != 3 || host.getNumberOfDimensions(k) != 2) {
      std::snprintf(msg, sizeof msg,
                    "kestrel_essential: %s must be a real 3x3 intrinsic matrix [fx s cx; 0 fy cy; 0 0 1].\n\n", name);
      host.errMsgIdAndTxt(id, msg);
    }
    double cm[9];
    host.getDoubles(k, cm);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) K[c][3 * i + j] = cm[i + 3 * j];  // column-major in, row-major for the core
    double ki[6];
    const int st = Kinv(K[c], ki);
    if (st != K_ok) {
      std::snprintf(msg, sizeof msg, "kestrel_essential: %s %s.\n\n", name,
                    st == K_not_finite ? "has an entry that is not finite"
                    : st == K_not_affine ? "must have the last row [0 0 g] with g nonzero"
                                         : "is singular");
      host.errMsgIdAndTxt(id, msg);
    }
    two = c == 1;
  }
  double v[4];
  for (int k = 0; k < 4; ++k)
    if (!number(host, prhs[4 + k], &v[k]))
      host.errMsgIdAndTxt(kIdArgument,
                          "kestrelMatlabStyle: THRESHOLD, CONF, MAX_TRIALS and SEED must be numeric scalars.\n\n");
  EstimateOptions e;
  e.threshold = v[0];
  e.confidence = v[1];
  e.max_samples = v[2] >= 2147483647.0 ? 2147483647 : static_cast<int>(v[2]);
  e.seeded = true;
  e.seed = static_cast<unsigned>(v[3]);
  e.mode = Mode::fast;
  e.refine = RefineChoice::on;
  const RandState before = get_rand_state();
  EssentialResult r;
  {
    HostRunScope scope(host);
    r = estimate_essential(host.getPr(u), static_cast<int>(n), K[0], two ? K[1] : nullptr, e);
  }
  if (r.status != RunStatus::ok) {
    if (r.status == RunStatus::cancelled) set_rand_state(before);
    end_unfinished_call(host, nullptr, 0, r.status == RunStatus::cancelled);
  }
  auto matrix = [&host](const double* m, std::size_t rows) {  // row-major rows x 3 (or 3 x 1) into the host's order
    HostArray* a = host.createDoubleMatrix(rows, rows == 1 ? 1 : 3);
    double* p = host.getPr(a);
    if (rows == 1) {
      for (int i = 0; i < 3; ++i) p[i] = m[i];
    } else {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p[i + 3 * j] = m[3 * i + j];
    }
    return a;
  };
  HostArray* E = matrix(r.model, 3);
  HostArray* inliers = host.createLogicalColumn(n);
  auto* b = static_cast<std::uint8_t*>(host.getData(inliers));
  for (std::size_t i = 0; i < n; ++i) b[i] = r.inliers[i] != 0;
  HostArray* R = matrix(r.R, 3);
  HostArray* T = host.createDoubleMatrix(3, 1);
  for (int i = 0; i < 3; ++i) host.getPr(T)[i] = r.t[i];
  static const char* const kNames[7] = {"samples", "local_optimisations", "samples_without_model", "test_rejections",
                                        "tests_designed", "in_front", "refined"};
  HostArray* stats = host.createStruct(kNames, 7);
  for (int k = 0; k < 5; ++k)
    host.setField(stats, k, scalar(host, static_cast<std::size_t>(k) < r.stats.size() ? r.stats[k] : 0));
  host.setField(stats, 5, scalar(host, r.in_front_count));
  HostArray* refined = host.createLogicalColumn(1);
  static_cast<std::uint8_t*>(host.getData(refined))[0] = r.refined ? 1 : 0;
  host.setField(stats, 6, refined);
  HostArray* out[5] = {E, inliers, R, T, stats};
  hand_outputs(host, nlhs, plhs, out);
}

}  // namespace

void matlab_style_entry(Host& host, int nlhs, HostArray** plhs, int nrhs, const HostArray* const* prhs) {
  char verb[12];
  if (nrhs < 1 || !host.getString(prhs[0], verb, sizeof verb)) {
    print_matlab_style_usage(host);
    return;
  }
  if (std::strcmp(verb, "run") == 0 && nrhs >= 5) {
    run_call(host, nlhs, plhs, nrhs, prhs);
  } else if (std::strcmp(verb, "read") == 0 && nrhs >= 5) {
    read_call(host, nlhs, plhs, nrhs, prhs);
  } else if (std::strcmp(verb, "essential") == 0 && nrhs == 8) {
    essential_call(host, nlhs, plhs, prhs);
  } else if (std::strcmp(verb, "finish") == 0 && nrhs == 5) {
    finish_call(host, nlhs, plhs, nrhs, prhs);
  } else {
    print_matlab_style_usage(host);
  }
}

}  // namespace kestrel
