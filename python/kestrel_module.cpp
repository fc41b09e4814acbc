// kestrel for Python: the typed core (robust/estimate.h) behind a NumPy
// interface. This is the compiled part, kestrel._kestrel; the package
// kestrel (python/kestrel/__init__.py) gives it its typed signatures, the
// Estimate named tuple and the docstrings.
//
// Every estimation reads its arguments as the MEX plug-ins read theirs
// (defaults, truncation, saturation, CONF at most 1), fills an
// EstimateOptions and runs the estimator of robust/estimators.h with
// the GIL released, so that the same data and seed give the plug-ins'
// outputs bit for bit. The module turns the outputs round into the
// orientation Python users expect:
//
//   homography(x1, x2):        H  with x2 ~ H x1   (H ~ adj(M), M the core's)
//   fundamental(x1, x2):       F  with x2^T F x1 = 0  (F ~ M^T)
//
// and scales them as kestrel::oriented_model (robust/estimate.h) says.
// mex_call alone runs a plug-in's entry point, on the in-process host
// (gateway/sim_host.h).
//
// The generator state is the core's: one per thread. A Python thread is an
// OS thread, so each has a stream of its own; batch() runs its items on
// worker threads of its own.
//
// The thread count of a run is the core's too (robust/threads.h): threads=
// sets a ThreadsScope on the thread that runs the estimation, else the run
// follows KESTREL_THREADS or the CPU affinity. batch() divides the count
// between its workers.
#include <cxxabi.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/sim_host.h"
#include "geometry/Etools.h"
#include "geometry/Ftools.h"
#include "geometry/Htools.h"
#include "numeric/console.h"
#include "numeric/utools.h"
#include "robust/cancel.h"
#include "robust/essential.h"
#include "robust/estimate.h"
#include "robust/estimators.h"
#include "robust/plugin_args.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace py = pybind11;
using kestrel::ArrayPtr;
using kestrel::CallResult;
using kestrel::EstimatorInfo;
using kestrel::HostArray;
using kestrel::Plugin;

namespace {

[[noreturn]] void throw_type(const std::string& msg) { throw py::type_error(msg); }
[[noreturn]] void throw_value(const std::string& msg) { throw py::value_error(msg); }

std::string type_name(py::handle obj) {
  return std::string(py::str(py::type::handle_of(obj).attr("__name__")));
}

// After a failed conversion of the caller's object: a TypeError or
// ValueError means "not a value of that kind" and becomes `msg` (a
// TypeError naming the argument, the original chained as its cause); any
// other exception (KeyboardInterrupt, MemoryError, the caller's own) goes on
// unchanged.
[[noreturn]] void conversion_failed(const std::string& msg) {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    py::raise_from(PyExc_TypeError, msg.c_str());
  }
  throw py::error_already_set();
}

const py::module_& numpy() {
  static py::module_* np = new py::module_(py::module_::import("numpy"));  // lives as long as the process
  return *np;
}

// NumPy's view of obj as an array (a new reference), or null with the
// conversion's own exception set; unlike py::array::ensure, which clears it.
PyObject* as_array(py::handle obj) {
  return py::detail::npy_api::get().PyArray_FromAny_(obj.ptr(), nullptr, 0, 0,
                                                     py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
}

bool is_numpy_bool(py::handle obj) { return py::isinstance(obj, numpy().attr("bool_")); }

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    if (k) s += ", ";
    s += std::to_string(a.shape(k));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

// ------------------------------------------------------------ input checks

std::string number_text(double x) {
  std::ostringstream s;
  s << x;
  return s.str();
}


// The points of one image: N x 2 (x, y) or N x 3 (x, y, w), also N x 1 x 2
// and N x 1 x 3 (OpenCV's point vectors); float or integer dtype, any
// strides. Homogeneous points are divided by w. Fills xy with 2N values.
void read_points(py::handle obj, const std::string& what, std::vector<double>& xy) {
  PyObject* raw = as_array(obj);
  if (!raw) conversion_failed(what + ": expected an N x 2 or N x 3 array of point coordinates, got " + type_name(obj));
  py::array a = py::reinterpret_steal<py::array>(raw);
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw_type(what + ": expected a float array (float64 or float32; integers are accepted), got dtype " +
               std::string(py::str(py::handle(a.dtype()))));
  py::ssize_t n = 0, k = 0;
  if (a.ndim() == 2) {
    n = a.shape(0);
    k = a.shape(1);
  } else if (a.ndim() == 3 && a.shape(1) == 1) {
    n = a.shape(0);
    k = a.shape(2);
  }
  if (k != 2 && k != 3)
    throw_value(what + ": expected shape (N, 2), (N, 3), (N, 1, 2) or (N, 1, 3), got " + shape_text(a));
  auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!d) throw_type(what + ": cannot be read as float64");
  const double* p = d.data();
  xy.resize(2 * static_cast<std::size_t>(n));
  for (py::ssize_t i = 0; i < n; ++i) {
    double x = p[k * i], y = p[k * i + 1];
    if (k == 3) {
      const double w = p[k * i + 2];
      if (w == 0)
        throw_value(what + ": row " + std::to_string(i) + " has w = 0 (a point at infinity)");
      if (!std::isfinite(w)) x = y = NAN;  // x / inf would read as 0
      x /= w;
      y /= w;
    }
    if (!std::isfinite(x) || !std::isfinite(y))
      throw_value(what + ": row " + std::to_string(i) +
                  " is not a finite point (NaN or infinite coordinate); drop such rows first");
    xy[2 * i] = x;
    xy[2 * i + 1] = y;
  }
}

// A real number (float, int, NumPy scalar); None gives nothing. An integer
// beyond the range of a double reads as +-inf, so that the arguments that
// saturate (MAX_SAMPLES, RAND_SEED) saturate for it too.
std::optional<double> read_number(py::handle obj, const char* what, bool allow_none) {
  if (obj.is_none()) {
    if (allow_none) return std::nullopt;
    throw_type(std::string(what) + ": expected a number, got None");
  }
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
    throw_type(std::string(what) + ": expected a number, got a string");
  if (PyLong_Check(obj.ptr())) {
    const double x = PyLong_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      return PyObject_RichCompareBool(obj.ptr(), py::int_(0).ptr(), Py_LT) == 1 ? -HUGE_VAL : HUGE_VAL;
    }
    return x;
  }
  const double x = PyFloat_AsDouble(obj.ptr());
  if (x == -1.0 && PyErr_Occurred())
    conversion_failed(std::string(what) + ": expected a number, got " + type_name(obj));
  return x;
}

// An integer argument (an int or a NumPy integer) in the int32 range; with
// `flag`, True and False (Python's or NumPy's) read as 1 and 0, otherwise
// they are refused. `expected` says what the argument takes.
std::int32_t read_int(py::handle obj, const std::string& what, bool flag, const std::string& expected) {
  if (py::isinstance<py::bool_>(obj) || is_numpy_bool(obj)) {
    if (flag) return py::bool_(py::reinterpret_borrow<py::object>(obj)) ? 1 : 0;
    throw_type(what + ": expected " + expected + ", got bool");
  }
  if (!PyIndex_Check(obj.ptr())) throw_type(what + ": expected " + expected + ", got " + type_name(obj));
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!i) conversion_failed(what + ": expected " + expected + ", got " + type_name(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow || v < INT32_MIN || v > INT32_MAX) throw_value(what + ": outside the int32 range");
  return static_cast<std::int32_t>(v);
}

// LO: True/False or an integer in the int32 range (the plug-ins' int32 scalar).
std::int32_t read_lo(py::handle obj) { return read_int(obj, "lo", true, "True, False or an integer"); }

// THRESHOLD from threshold= (the squared Sampson distance, pixels^2) or
// max_distance= (pixels, a one-sided distance as OpenCV and MATLAB take it):
// exactly one of the two. To first order a one-sided distance d is a
// Sampson distance d / sqrt(2), so max_distance d gives THRESHOLD d^2 / 2.
// A threshold that is not finite, and a distance whose d^2 / 2 overflows to
// inf or underflows to 0, is refused: the run would compare every error
// with inf or with 0 and answer "all inliers" or "no model" without a word.
double read_threshold(py::handle threshold, py::handle max_distance) {
  const char* both = "give threshold= (the squared Sampson distance, pixels^2) or max_distance= (pixels)";
  if (threshold.is_none() == max_distance.is_none())
    throw_type(std::string(both) + (threshold.is_none() ? ", not neither" : ", not both"));
  if (!threshold.is_none()) {
    const double t = *read_number(threshold, "threshold", false);
    if (!std::isfinite(t))
      throw_value("threshold: expected a finite squared distance in pixels^2, got " + number_text(t));
    return t;
  }
  const double d = *read_number(max_distance, "max_distance", false);
  if (std::isnan(d) || d < 0) throw_value("max_distance: expected a distance >= 0, got " + number_text(d));
  const double t = d * d / 2;
  if (!std::isfinite(t) || (d > 0 && !(t > 0)))
    throw_value("max_distance: " + number_text(d) + " pixels gives the threshold max_distance**2 / 2 = " +
                number_text(t) + (std::isfinite(t) ? " (underflow)" : " (overflow)") +
                "; expected a distance from about 3.2e-162 to 1.3e154");
  return t;
}

// The estimator a kind names (robust/estimators.h).
const EstimatorInfo* read_kind(const std::string& kind) {
  if (const EstimatorInfo* e = kestrel::find_estimator(kind)) return e;
  throw_value("kind: expected 'homography', 'fundamental' or 'fundamental_iter' (or H, Hiter, F, Fiter), got '" +
              kind + "'");
}

// --------------------------------------------------------------- one call

// The arguments after the points, shared by the items of a batch, as the
// core takes them. Read as the plug-ins read their inputs: CONF at most 1,
// INL_LIMIT below 1, infinite, not a number or beyond 32 bits means no limit,
// MAX_SAMPLES and RAND_SEED truncated toward zero and saturated.
struct Options {
  kestrel::EstimateOptions core;  // threshold, confidence, limits, mode, refinement, threads
  std::int32_t lo = 1;            // LO: H > 0 on, < 0 count only, 0 off; F > 0 on
  int threads = 0;                // the ThreadsScope of each run; 0: run_threads()'s own rule
};

// threads=: None (0, no override) or an integer from 1 to kMaxThreads.
int read_threads(py::handle obj) {
  if (obj.is_none()) return 0;
  const std::string range = "threads: expected an integer from 1 to " + std::to_string(kestrel::kMaxThreads) + ", got ";
  std::int32_t n = 0;
  try {
    n = read_int(obj, "threads", false, "None or an integer");
  } catch (const py::value_error&) {
    throw_value(range + std::string(py::str(obj)));
  }
  if (n < 1 || n > kestrel::kMaxThreads) throw_value(range + std::to_string(n));
  return n;
}

// refine=: None (on in the fast mode, off in the exact one), True or False
// (NumPy's bool too), nothing else.
kestrel::RefineChoice read_refine(py::handle obj) {
  using kestrel::RefineChoice;
  if (obj.is_none()) return RefineChoice::by_mode;
  if (py::isinstance<py::bool_>(obj) || is_numpy_bool(obj))
    return PyObject_IsTrue(obj.ptr()) == 1 ? RefineChoice::on : RefineChoice::off;
  throw_type("refine: expected True or False (or None: on in the fast mode only), got " + type_name(obj));
}

// mode=: "exact" (the plug-ins' estimator and answers) or "fast".
kestrel::Mode read_mode(py::handle obj) {
  if (py::isinstance<py::str>(obj)) {
    const std::string m = obj.cast<std::string>();
    if (m == "exact") return kestrel::Mode::exact;
    if (m == "fast") return kestrel::Mode::fast;
    throw_value("mode: expected 'exact' or 'fast', got '" + m + "'");
  }
  throw_type("mode: expected 'exact' or 'fast', got " + type_name(obj));
}

Options read_options(py::handle threshold, py::handle max_distance, py::handle lo, py::handle conf,
                     py::handle inl_limit, py::handle max_samples, py::handle mode, py::handle refine,
                     py::handle threads) {
  Options o;
  kestrel::EstimateOptions& c = o.core;
  c.threshold = read_threshold(threshold, max_distance);
  o.lo = read_lo(lo);
  c.confidence = *read_number(conf, "conf", false);
  if (c.confidence > 1)
    throw_value("conf: expected a confidence of at most 1 (a probability: 0.99 for 99 %; values <= 0 stop at the "
                "first model), got " + number_text(c.confidence));
  const double limit = read_number(inl_limit, "inl_limit", true).value_or(0.0);
  c.inlier_limit = kestrel::plugin_inlier_limit(limit);
  c.max_samples = kestrel::truncate_to_int(*read_number(max_samples, "max_samples", false));
  c.mode = read_mode(mode);
  c.refine = read_refine(refine);
  o.threads = read_threads(threads);
  c.threads = o.threads;
  return o;
}

// ----------------------------------------------------------------- Ctrl-C

// Whether the interpreter is shutting down: then a thread that is not the
// finalising one can never take the GIL again (CPython ends it or parks it
// when it tries). Read without the GIL.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// A thread that cannot return to the interpreter any more sleeps until the
// process ends (as CPython 3.14 parks such threads itself), holding nothing.
[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Takes the GIL back after a stretch without it. During the interpreter's
// shutdown CPython ends a daemon thread that asks for the GIL by
// pthread_exit, a forced unwind; unwinding through this module's frames and
// pybind11's would release Python objects without the GIL. The thread is
// parked instead, inside the handler, which never returns: no destructor
// runs, and the process exits as with any other daemon thread.
void take_gil(PyThreadState* saved) {
  try {
    PyEval_RestoreThread(saved);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// threading.main_thread, looked up when the module is imported (a call from
// a finaliser during shutdown can import nothing).
const py::object& main_thread() {
  static py::object* f = new py::object(py::module_::import("threading").attr("main_thread"));  // never freed
  return *f;
}

// The estimations run with the GIL released; their check points (between
// samples, between local-optimisation iterations) ask a watch whether to
// stop. On the main thread, where Python runs its signal handlers, the watch
// re-takes the GIL at most once per kPeriod to run PyErr_CheckSignals
// (SIGINT: KeyboardInterrupt); the exception it raises is kept until the
// call has unwound and freed everything, then re-raised. Other threads
// never see a signal and never take the GIL inside a call; every thread
// stops when the interpreter is shutting down. batch's worker threads only
// read the stop flag, which the calling thread sets.
class SignalWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{25};

  SignalWatch() : next_(std::chrono::steady_clock::now() + kPeriod) {  // with the GIL
    main_ = main_thread()().attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    // A call that starts while the interpreter shuts down runs on the
    // thread that shuts it down (a finaliser calling kestrel): it finishes.
    watch_shutdown_ = !interpreter_finalizing();
  }
  ~SignalWatch() {  // the GIL is held: the watch lives outside the released stretch
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // On the calling thread, without the GIL: looks at the pending signals
  // when kPeriod has passed since the last look.
  bool poll() {
    if (stopped()) return true;
    if (watch_shutdown_ && interpreter_finalizing()) {
      finalizing_.store(true, std::memory_order_relaxed);
      stop_.store(true, std::memory_order_relaxed);
      return true;
    }
    if (!main_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + kPeriod;
    PyGILState_STATE gil;
    try {
      gil = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
      park_forever();
    }
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&type_, &value_, &trace_);
      stop_.store(true, std::memory_order_relaxed);
    }
    PyGILState_Release(gil);
    return stopped();
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  // The call stopped because the interpreter is shutting down.
  bool finalizing() const { return finalizing_.load(std::memory_order_relaxed); }

  // The interrupt checks of the host: polling (calling thread), flag (workers).
  static bool poll_check(void* w) { return static_cast<SignalWatch*>(w)->poll(); }
  static bool flag_check(void* w) { return static_cast<SignalWatch*>(w)->stopped(); }

  // With the GIL, after the call: raises what the signal handler raised.
  void raise_if_stopped() {
    if (!type_) return;
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> finalizing_{false};
  bool main_ = false;
  bool watch_shutdown_ = true;
  std::chrono::steady_clock::time_point next_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// A stretch of work without the GIL: release() gives it up, reacquire()
// takes it back (parking the thread for good when the interpreter went away
// meanwhile, see take_gil). Nothing in between may touch a Python object.
class NoGil {
 public:
  explicit NoGil(const SignalWatch& watch) : watch_(watch), saved_(PyEval_SaveThread()) {}
  void reacquire() {
    if (watch_.finalizing()) park_forever();
    take_gil(saved_);
    saved_ = nullptr;
  }
  ~NoGil() {
    if (saved_) take_gil(saved_);  // only on an exception of this module's own before reacquire()
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  const SignalWatch& watch_;
  PyThreadState* saved_;
};

struct Task {
  const EstimatorInfo* estimator = &kestrel::kEstimators[0];
  std::vector<double> pairs;  // TC_PAIRS, 6 x N column-major, w = 1
  int n = 0;
  std::optional<double> seed;
  kestrel::EstimateResult result;
  std::string console;         // what the core printed during the run
  std::string error;           // the plug-in's error text (out of memory)
  bool interrupted = false;
  std::exception_ptr failure;  // an exception from outside the core's own outcomes
  int threads = 0;             // run_threads() as the run saw it
};

// The counts the runs of the last call from this thread saw, one per item
// (kestrel._kestrel._last_run_threads; the tests check the knob with it).
thread_local std::vector<int> g_last_run_threads;

// The core's console diagnostics during a run, kept for a warning.
thread_local std::string* g_console = nullptr;
void console_capture(const char* text) {
  if (g_console) g_console->append(text);
}

// Runs one estimation on the typed core, stopping when `check`(watch) says
// so. No Python object is touched: this runs with the GIL released.
void run_task(Task& t, const Options& o, SignalWatch& watch, bool (*check)(void*)) {
  try {
    const kestrel::ThreadsScope scope(o.threads);
    t.threads = kestrel::run_threads();
    if (t.n > INT_MAX - 3) {
      t.error = "kestrel: too many point pairs in TC_PAIRS (at most 2147483644 columns).";
      return;
    }
    kestrel::EstimateOptions c = o.core;
    c.lo = kestrel::plugin_lo(o.lo, t.estimator->model->counts_lo_firings);
    if (t.seed) {
      c.seeded = true;
      c.seed = kestrel::plugin_seed(*t.seed);
    }
    const kestrel::RandState before = kestrel::get_rand_state();  // put back if the run is cancelled
    std::string* const prev_console = g_console;
    g_console = &t.console;
    const kestrel::ConsoleSink prev_sink = kestrel::set_console_sink(console_capture);
    {
      const kestrel::CancelScope cancel(check, &watch);
      t.result = t.estimator->estimate(t.pairs.data(), t.n, c);
    }
    kestrel::set_console_sink(prev_sink);
    g_console = prev_console;
    if (t.result.status == kestrel::RunStatus::cancelled) {
      kestrel::set_rand_state(before);
      t.interrupted = true;
    } else if (t.result.status == kestrel::RunStatus::out_of_memory) {
      t.error = "kestrel: out of memory for the work buffers of this call.";
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    t.failure = std::current_exception();
  }
}

// Turns an error of a run into a Python exception, named as the plug-in
// that runs the same estimation names it.
[[noreturn]] void raise_error(const char* plugin, const std::string& msg, const std::string& prefix) {
  const std::string text = prefix + plugin + ": " + msg;
  if (msg.find("out of memory") != std::string::npos) {
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    throw py::error_already_set();
  }
  throw_value(text);
}

std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void warn_console(const std::string& console) {
  if (console.empty()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, strip(console).c_str(), 2) < 0) throw py::error_already_set();
}

// The core's model (9 doubles, column-major) in Python's orientation and
// scale (kestrel::oriented_model, which the command line uses too).
py::array_t<double> python_model(const double* m, kestrel::ModelKind kind) {
  double a[3][3];
  kestrel::oriented_model(kind, m, a);
  py::array_t<double> model({3, 3});
  auto mv = model.mutable_unchecked<2>();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) mv(i, j) = a[i][j];
  return model;
}

// The Python result of a finished task: the tuple (model, inliers, stats)
// that the package makes an Estimate of. The counts are the mode's: the
// exact mode's are the plug-ins' (H: orientation rejections, F: the
// histogram), the fast mode's its own, the same for H and F. A STATS row
// has N + 3 entries, too few for the fast mode's last two with 0 or 1
// pairs: nothing was drawn, and they are 0.
py::object make_estimate(Task& t, kestrel::Mode mode, const std::string& prefix) {
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (!t.error.empty()) raise_error(t.estimator->plugin, t.error, prefix);
  warn_console(t.console);
  const kestrel::EstimateResult& r = t.result;
  const kestrel::ModelInfo& info = *t.estimator->model;
  py::array_t<double> model = python_model(r.model, info.kind);
  const std::size_t n = r.inliers.size();
  py::array_t<bool> inliers(static_cast<py::ssize_t>(n));
  bool* ip = inliers.mutable_data();
  for (std::size_t i = 0; i < n; ++i) ip[i] = r.inliers[i] != 0;
  const std::vector<std::int32_t>& st = r.stats;
  py::dict stats;
  stats["samples"] = st[0];
  stats["local_optimisations"] = st[1];
  const auto at = [&st](std::size_t k) { return k < st.size() ? st[k] : 0; };
  if (mode == kestrel::Mode::fast) {
    stats["samples_without_model"] = at(2);
    stats["test_rejections"] = at(3);
    stats["tests_designed"] = at(4);
  } else {
    switch (info.exact_stats) {
      case kestrel::ExactStats::orientation_rejections: stats["orientation_rejections"] = st[2]; break;
      case kestrel::ExactStats::histogram: {
        py::array_t<std::int32_t> hist(static_cast<py::ssize_t>(st.size() - 2));
        std::copy(st.begin() + 2, st.end(), hist.mutable_data());
        stats["histogram"] = hist;
        break;
      }
    }
  }
  // The status with MATLAB's codes (kestrel::model_status).
  const int status = kestrel::model_status(info, r, static_cast<std::size_t>(t.n));
  stats["status"] = status;
  stats["refined"] = r.refined && status == 0;  // the core also "refines" the zero model, to no effect
  stats["mode"] = mode == kestrel::Mode::fast ? "fast" : "exact";
  return py::make_tuple(model, inliers, stats);
}

// The points of a call as TC_PAIRS (6 x N column-major, w = 1).
void make_pairs(py::handle x1, py::handle x2, const std::string& prefix, Task& t) {
  std::vector<double> a, b;
  read_points(x1, prefix + "x1", a);
  read_points(x2, prefix + "x2", b);
  if (a.size() != b.size())
    throw_value(prefix + "x1 and x2 hold different numbers of points (" + std::to_string(a.size() / 2) +
                " and " + std::to_string(b.size() / 2) + ")");
  const std::size_t n = a.size() / 2;
  t.pairs.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    double* c = t.pairs.data() + 6 * i;
    c[0] = a[2 * i];
    c[1] = a[2 * i + 1];
    c[2] = 1;
    c[3] = b[2 * i];
    c[4] = b[2 * i + 1];
    c[5] = 1;
  }
  t.n = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

py::object estimate(const EstimatorInfo* e, py::handle x1, py::handle x2, py::handle threshold, py::handle lo,
                    py::handle conf, py::handle inl_limit, py::handle max_samples, py::handle seed,
                    py::handle max_distance, py::handle mode, py::handle refine, py::handle threads) {
  Task t;
  t.estimator = e;
  make_pairs(x1, x2, "", t);
  const Options o = read_options(threshold, max_distance, lo, conf, inl_limit, max_samples, mode, refine, threads);
  t.seed = read_number(seed, "seed", true);
  SignalWatch watch;
  {
    NoGil nogil(watch);
    run_task(t, o, watch, SignalWatch::poll_check);
    nogil.reacquire();
  }
  g_last_run_threads.assign(1, t.threads);
  watch.raise_if_stopped();
  return make_estimate(t, o.core.mode, "");
}

// ------------------------------------------------------------------ batch

// The worker threads of one batch. Its destructor stops and joins any still
// running, so that no joinable std::thread is ever destroyed.
class Workers {
 public:
  explicit Workers(SignalWatch& watch) : watch_(watch) {}
  ~Workers() {
    if (!pool_.empty()) watch_.stop();
    join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  std::vector<std::thread>& threads() { return pool_; }
  void join() {
    for (std::thread& th : pool_)
      if (th.joinable()) th.join();
    pool_.clear();
  }

 private:
  SignalWatch& watch_;
  std::vector<std::thread> pool_;
};

// batch's progress=: a Python callable told (done, total) on the calling
// thread, with (0, total) before the first item, then whenever the count of
// finished items has changed at one of the calling thread's looks (every
// SignalWatch::kPeriod at most), and last (total, total). None: nothing is
// counted or called. An exception the callable raises stops the batch, as a
// signal does, and comes through once every worker has stopped.
class BatchProgress {
 public:
  BatchProgress(py::handle fn, std::size_t total) : fn_(fn.is_none() ? nullptr : fn.ptr()), total_(total) {}
  ~BatchProgress() {  // with the GIL, as the watch
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;

  bool on() const { return fn_ != nullptr; }
  // With the GIL: the first report; an exception goes on at once.
  void start() {
    if (on()) py::reinterpret_borrow<py::object>(fn_)(0, total_);
  }
  // Without the GIL: reports `done` when it changed; false when the
  // callable raised (now or before).
  bool tell(std::size_t done) {
    if (!on() || failed_) return !failed_;
    if (done == last_ || interpreter_finalizing()) return true;
    last_ = done;
    PyGILState_STATE gil;
    try {
      gil = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
      park_forever();
    }
    PyObject* r = PyObject_CallFunction(fn_, "nn", static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(total_));
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Fetch(&type_, &value_, &trace_);
      failed_ = true;
    }
    PyGILState_Release(gil);
    return !failed_;
  }
  // With the GIL, after the batch: raises what the callable raised.
  void raise_if_failed() {
    if (!type_) return;
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  PyObject* fn_;  // borrowed: batch's argument outlives the call
  std::size_t total_;
  std::size_t last_ = 0;
  bool failed_ = false;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

py::list batch(const std::string& kind, py::handle sets, py::handle threshold, py::handle lo, py::handle conf,
               py::handle inl_limit, py::handle max_samples, py::handle seeds, py::handle workers,
               py::handle max_distance, py::handle mode, py::handle refine, py::handle threads,
               py::handle progress) {
  const EstimatorInfo* e = read_kind(kind);
  Options o = read_options(threshold, max_distance, lo, conf, inl_limit, max_samples, mode, refine, threads);
  std::vector<Task> tasks;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(sets)) {
    const std::string prefix = "item " + std::to_string(tasks.size()) + ": ";
    py::sequence pair;
    if (py::isinstance<py::sequence>(item) && !py::isinstance<py::str>(item) && py::len(item) == 2)
      pair = py::reinterpret_borrow<py::sequence>(item);
    else
      throw_type(prefix + "expected a pair (x1, x2) of point arrays");
    Task t;
    t.estimator = e;
    make_pairs(pair[0], pair[1], prefix, t);
    tasks.push_back(std::move(t));
  }
  // seeds: None (every item continues its worker's stream), one number for
  // every item, or one number or None per item.
  if (!seeds.is_none()) {
    const bool array = py::isinstance<py::array>(seeds);
    const py::ssize_t ndim = array ? py::reinterpret_borrow<py::array>(seeds).ndim() : 0;
    if (ndim > 1)
      throw_type("seeds: expected None, one number, or a sequence of numbers (or None) with one per item; got a " +
                 std::to_string(ndim) + "-dimensional array");
    if (ndim == 1 || (!array && py::isinstance<py::sequence>(seeds) && !py::isinstance<py::str>(seeds))) {
      py::sequence s = py::reinterpret_borrow<py::sequence>(seeds);
      if (py::len(s) != tasks.size())
        throw_value("seeds: " + std::to_string(py::len(s)) + " seeds for " + std::to_string(tasks.size()) +
                    " items");
      for (std::size_t k = 0; k < tasks.size(); ++k)
        tasks[k].seed = read_number(s[k], ("seeds[" + std::to_string(k) + "]").c_str(), true);
    } else {
      const std::optional<double> s = read_number(seeds, "seeds", false);
      for (Task& t : tasks) t.seed = s;
    }
  }
  std::size_t nworkers = std::max(1u, std::thread::hardware_concurrency());
  if (!workers.is_none()) {
    const std::string range = "workers: expected an integer from 1 to 2147483647, got ";
    std::int32_t w = 0;
    try {
      w = read_int(workers, "workers", false, "None or an integer");
    } catch (const py::value_error&) {
      throw_value(range + std::string(py::str(workers)));
    }
    if (w < 1) throw_value(range + std::to_string(w));
    nworkers = static_cast<std::size_t>(w);
  }
  nworkers = std::min(nworkers, tasks.size());
  // The workers share the calling thread's count instead of each taking all
  // of it: C // W threads an item (at least 1), unless threads= says k.
  if (o.threads == 0 && nworkers > 0) {
    o.threads = std::max(1, kestrel::run_threads() / static_cast<int>(std::min<std::size_t>(nworkers, INT_MAX)));
    o.core.threads = o.threads;
  }
  if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
    throw_type("progress: expected None or a callable taking (done, total), got " + type_name(progress));
  BatchProgress report(progress, tasks.size());
  report.start();
  SignalWatch watch;  // a signal stops every item: running ones at their next check point
  {
    NoGil nogil(watch);
    {
      std::atomic<std::size_t> next{0};
      std::atomic<std::size_t> done{0};  // items finished, counted when progress= asks
      std::mutex m;
      std::condition_variable cv;
      std::size_t finished = 0;
      auto work = [&](bool (*check)(void*)) {
        for (std::size_t k; !watch.stopped() && (k = next.fetch_add(1)) < tasks.size();) {
          run_task(tasks[k], o, watch, check);
          if (report.on()) done.fetch_add(1, std::memory_order_relaxed);
        }
      };
      Workers pool(watch);
      for (std::size_t w = 0; w < nworkers; ++w) {
        try {
          pool.threads().emplace_back([&] {
            work(SignalWatch::flag_check);
            std::lock_guard<std::mutex> lock(m);
            ++finished;
            cv.notify_one();
          });
        } catch (const std::system_error&) {
          break;  // fewer threads than asked for: those running take the rest
        }
      }
      const std::size_t started = pool.threads().size();
      if (started == 0 && !tasks.empty()) {
        work(SignalWatch::poll_check);  // no thread could be started: run them on this one
      }
      {
        // This thread looks at the signals while the workers run.
        std::unique_lock<std::mutex> lock(m);
        while (finished < started) {
          cv.wait_for(lock, SignalWatch::kPeriod);
          lock.unlock();
          watch.poll();
          if (!report.tell(done.load(std::memory_order_relaxed))) watch.stop();
          lock.lock();
        }
      }
      pool.join();
      if (!watch.stopped()) report.tell(done.load(std::memory_order_relaxed));
    }
    nogil.reacquire();
  }
  g_last_run_threads.clear();
  for (const Task& t : tasks) g_last_run_threads.push_back(t.threads);
  watch.raise_if_stopped();
  report.raise_if_failed();
  py::list out;
  for (std::size_t k = 0; k < tasks.size(); ++k)
    out.append(make_estimate(tasks[k], o.core.mode, "item " + std::to_string(k) + ": "));
  return out;
}

// ------------------------------------------------- least squares, all points

// The least-squares model of all pairs, for kestrel.cv's method 0 /
// FM_8POINT: H by u2h (n >= 4; normalised DLT), F by u2f (n >= 8; the
// normalised eight-point fit made rank two), in Python's orientation and
// scale. Fewer pairs: None.
py::object fit_all(const std::string& kind, py::handle x1, py::handle x2) {
  Task t;
  t.estimator = read_kind(kind);
  make_pairs(x1, x2, "", t);
  const kestrel::ModelInfo& info = *t.estimator->model;
  if (t.n < info.fit_pairs) return py::none();
  std::vector<std::int32_t> idx(static_cast<std::size_t>(t.n));
  for (int i = 0; i < t.n; ++i) idx[static_cast<std::size_t>(i)] = i;
  double m[9] = {};
  std::string console;
  {
    PyThreadState* const saved = PyEval_SaveThread();
    std::string* const prev_console = g_console;
    g_console = &console;
    const kestrel::ConsoleSink prev_sink = kestrel::set_console_sink(console_capture);
    info.fit(t.pairs.data(), idx.data(), t.n, m, nullptr);
    kestrel::set_console_sink(prev_sink);
    g_console = prev_console;
    take_gil(saved);
  }
  warn_console(console);
  for (double v : m)
    if (!std::isfinite(v)) return py::none();
  return python_model(m, info.kind);
}

// --------------------------------------------------------------- mex_call

// A host array from a Python value, with the classes MATLAB would give it:
// float, int -> double scalar; bool -> logical; str -> char; NumPy arrays by
// dtype (float64 double, float32 single, int32 int32, bool logical), 2-D as
// m x n, 1-D as 1 x n, 0-D as 1 x 1. A dtype is matched by its value (kind
// and size), so that arrays that went through pickle, carry metadata or
// another byte order (converted) are what they hold.
ArrayPtr host_array(py::handle v, std::size_t k) {
  using Class = HostArray::Class;
  const std::string what = "mex_call: argument " + std::to_string(k + 1);
  if (py::isinstance<py::bool_>(v)) return kestrel::make_array(Class::Logical, 1, 1, v.cast<bool>() ? 1 : 0);
  if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v))
    return kestrel::make_scalar(*read_number(v, what.c_str(), false));
  if (py::isinstance<py::str>(v)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!text) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
      PyErr_Clear();
      throw_value(what + ": a string that is not valid Unicode (it holds a lone surrogate, which has no UTF-8 form)");
    }
    const std::string s(text, static_cast<std::size_t>(size));
    ArrayPtr a = kestrel::make_array(Class::Char, 1, s.size());
    std::copy(s.begin(), s.end(), a->b.begin());
    return a;
  }
  const std::string expected = what + ": expected a number, a string or an array of at most 2 dimensions";
  PyObject* raw = as_array(v);
  if (!raw) conversion_failed(expected);
  py::array a = py::reinterpret_steal<py::array>(raw);
  if (a.ndim() > 2) throw_type(expected);
  const std::size_t m = a.ndim() == 2 ? a.shape(0) : 1;
  const std::size_t n = a.ndim() == 2 ? a.shape(1) : (a.ndim() == 1 ? a.shape(0) : 1);
  const py::dtype dt = a.dtype();
  auto colmajor = [&](auto tag) {
    using T = decltype(tag);
    auto f = py::array_t<T, py::array::f_style | py::array::forcecast>::ensure(a);
    return std::vector<T>(f.data(), f.data() + m * n);
  };
  Class cls;
  const char kind = dt.kind();
  const py::ssize_t size = dt.itemsize();
  if (kind == 'f' && size == 8) cls = Class::Double;
  else if (kind == 'f' && size == 4) cls = Class::Single;
  else if (kind == 'i' && size == 4) cls = Class::Int32;
  else if (kind == 'b') cls = Class::Logical;
  else throw_type(what + ": dtype " + std::string(py::str(py::handle(dt))) + " has no host class (float64, float32, int32, bool)");
  ArrayPtr h = kestrel::make_array(cls, m, n);
  if (m * n == 0) return h;
  if (cls == Class::Double || cls == Class::Single) h->d = colmajor(double{});
  else if (cls == Class::Int32) h->i = colmajor(std::int32_t{});
  else {
    const std::vector<bool> b = [&] {
      auto f = py::array_t<bool, py::array::f_style | py::array::forcecast>::ensure(a);
      return std::vector<bool>(f.data(), f.data() + m * n);
    }();
    for (std::size_t i = 0; i < m * n; ++i) h->b[i] = b[i] ? 1 : 0;
  }
  return h;
}

py::object host_to_numpy(const HostArray& a) {
  using Class = HostArray::Class;
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(a.m), static_cast<py::ssize_t>(a.n)};
  auto fill = [&](auto arr, const auto& src) {
    auto v = arr.template mutable_unchecked<2>();
    for (std::size_t j = 0; j < a.n; ++j)
      for (std::size_t i = 0; i < a.m; ++i) v(i, j) = src[i + a.m * j];
    return py::object(arr);
  };
  switch (a.cls) {
    case Class::Int32: return fill(py::array_t<std::int32_t>(shape), a.i);
    case Class::Logical: return fill(py::array_t<bool>(shape), a.b);
    default: return fill(py::array_t<double>(shape), a.d);
  }
}

py::object mex_call(py::object plugin, py::args args, int nlhs) {
  static const Plugin plugins[] = {Plugin::H, Plugin::Hiter, Plugin::F, Plugin::Fiter, Plugin::Refine};
  std::optional<Plugin> found;
  for (Plugin q : plugins)
    if (py::isinstance<py::str>(plugin) && plugin.equal(py::str(kestrel::plugin_name(q)))) found = q;
  if (!found)
    throw_value("mex_call: unknown plug-in " + std::string(py::repr(plugin)) +
                " (kestrelH, kestrelHiter, kestrelF, kestrelFiter, kestrelRefine)");
  const Plugin p = *found;
  if (nlhs < 0 || nlhs > 3) throw_value("mex_call: nlhs must be 0 .. 3");
  std::vector<ArrayPtr> in;
  for (std::size_t k = 0; k < args.size(); ++k) in.push_back(host_array(args[k], k));
  std::vector<const HostArray*> ptrs;
  for (const ArrayPtr& a : in) ptrs.push_back(a.get());
  CallResult r;
  SignalWatch watch;
  {
    NoGil nogil(watch);
    {
      kestrel::SimHost host;
      host.set_interrupt_check(SignalWatch::poll_check, &watch);
      r = host.call(p, nlhs, ptrs);
    }
    nogil.reacquire();
  }
  watch.raise_if_stopped();
  if (!r.console.empty()) py::print(r.console, py::arg("end") = "", py::arg("flush") = true);
  if (r.errored) raise_error(kestrel::plugin_name(p), r.error, "");
  py::list out;
  for (const ArrayPtr& a : r.out) out.append(a ? host_to_numpy(*a) : py::none());
  return py::tuple(out);
}


// ------------------------------------------------------- essential matrix

// A camera matrix: a 3 x 3 real array, finite, of the form [a b c; d e f;
// 0 0 g] with g != 0 and a regular 2 x 2 block (kestrel::Kinv's test), read
// row-major into k. None gives nothing (K2: the first camera's).
bool read_camera(py::handle obj, const char* what, double* k) {
  if (obj.is_none()) return false;
  PyObject* raw = as_array(obj);
  if (!raw) conversion_failed(std::string(what) + ": expected a 3 x 3 camera matrix, got " + type_name(obj));
  py::array a = py::reinterpret_steal<py::array>(raw);
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw_type(std::string(what) + ": expected a 3 x 3 float array, got dtype " +
               std::string(py::str(py::handle(a.dtype()))));
  if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3)
    throw_value(std::string(what) + ": expected a 3 x 3 camera matrix, got shape " + shape_text(a));
  auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!d) throw_type(std::string(what) + ": cannot be read as float64");
  std::copy(d.data(), d.data() + 9, k);
  double ki[6];
  switch (kestrel::Kinv(k, ki)) {
    case kestrel::K_ok: return true;
    case kestrel::K_not_finite: throw_value(std::string(what) + ": an entry is NaN or infinite");
    case kestrel::K_not_affine:
      throw_value(std::string(what) + ": the last row must be (0, 0, g) with g != 0, as [fx s cx; 0 fy cy; 0 0 1]");
    default:
      throw_value(std::string(what) + ": singular (the determinant of its upper-left 2 x 2 block, fx * fy for "
                                      "[fx s cx; 0 fy cy; 0 0 1], is zero or nearly so)");
  }
}

py::array_t<double> matrix3(const double* m) {  // 9 doubles, row-major
  py::array_t<double> a({3, 3});
  std::copy(m, m + 9, a.mutable_data());
  return a;
}

py::array_t<bool> mask_array(const std::vector<std::uint8_t>& v) {
  py::array_t<bool> a(static_cast<py::ssize_t>(v.size()));
  bool* p = a.mutable_data();
  for (std::size_t i = 0; i < v.size(); ++i) p[i] = v[i] != 0;
  return a;
}

// kestrel.essential: the estimation of E and of the pose on the core
// (robust/essential.h), with the GIL released, interruptible as the others.
py::object essential(py::handle x1, py::handle x2, py::handle k1, py::handle k2, py::handle threshold,
                     py::handle conf, py::handle max_samples, py::handle seed, py::handle max_distance,
                     py::handle refine, py::handle threads) {
  Task t;
  make_pairs(x1, x2, "", t);
  double K1[9], K2[9];
  if (!read_camera(k1, "K1", K1)) throw_type("K1: expected a 3 x 3 camera matrix, got None");
  const bool two = read_camera(k2, "K2", K2);
  const Options o = read_options(threshold, max_distance, py::bool_(true), conf, py::none(), max_samples,
                                 py::str("fast"), refine, threads);
  t.seed = read_number(seed, "seed", true);
  kestrel::EssentialResult r;
  std::exception_ptr failure;
  bool interrupted = false;
  SignalWatch watch;
  {
    NoGil nogil(watch);
    try {
      const kestrel::ThreadsScope scope(o.threads);
      t.threads = kestrel::run_threads();
      kestrel::EstimateOptions c = o.core;
      if (t.seed) {
        c.seeded = true;
        c.seed = kestrel::plugin_seed(*t.seed);
      }
      const kestrel::RandState before = kestrel::get_rand_state();
      std::string* const prev_console = g_console;
      g_console = &t.console;
      const kestrel::ConsoleSink prev_sink = kestrel::set_console_sink(console_capture);
      {
        const kestrel::CancelScope cancel(SignalWatch::poll_check, &watch);
        r = kestrel::estimate_essential(t.pairs.data(), t.n, K1, two ? K2 : nullptr, c);
      }
      kestrel::set_console_sink(prev_sink);
      g_console = prev_console;
      if (r.status == kestrel::RunStatus::cancelled) {
        kestrel::set_rand_state(before);
        interrupted = true;
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    nogil.reacquire();
  }
  g_last_run_threads.assign(1, t.threads);
  watch.raise_if_stopped();
  if (failure) std::rethrow_exception(failure);
  if (interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (r.status == kestrel::RunStatus::out_of_memory)
    raise_error("essential", "kestrel: out of memory for the work buffers of this call.", "");
  warn_console(t.console);
  const std::vector<std::int32_t>& st = r.stats;
  const auto at = [&st](std::size_t k) { return k < st.size() ? st[k] : 0; };
  py::dict stats;
  stats["samples"] = at(0);
  stats["local_optimisations"] = at(1);
  stats["samples_without_model"] = at(2);
  stats["test_rejections"] = at(3);
  stats["tests_designed"] = at(4);
  bool any = false;
  for (double v : r.model) any = any || v != 0;
  const int status = t.n < 5 ? 1 : (any && r.inlier_count() >= 5 ? 0 : 2);
  stats["status"] = status;
  stats["refined"] = r.refined && status == 0;
  stats["mode"] = "fast";
  stats["R"] = matrix3(r.R);
  py::array_t<double> tv(3);
  std::copy(r.t, r.t + 3, tv.mutable_data());
  stats["t"] = tv;
  stats["in_front"] = mask_array(r.in_front.empty() ? std::vector<std::uint8_t>(r.inliers.size()) : r.in_front);
  stats["in_front_count"] = r.in_front_count;
  return py::make_tuple(matrix3(r.model), mask_array(r.inliers), stats);
}

// kestrel.cv.recoverPose: the pose of a given E (x2n^T E x1n = 0, row-major)
// on the pixel pairs `mask` marks: (count in front, R, t, in-front mask).
py::object recover_pose(py::handle e, py::handle x1, py::handle x2, py::handle k1, py::handle k2, py::handle mask) {
  Task t;
  make_pairs(x1, x2, "", t);
  double E[9], K1[9], K2[9];
  {
    PyObject* raw = as_array(e);
    if (!raw) conversion_failed("E: expected a 3 x 3 matrix, got " + type_name(e));
    py::array a = py::reinterpret_steal<py::array>(raw);
    if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3)
      throw_value("E: expected a 3 x 3 matrix, got shape " + shape_text(a));
    auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!d) throw_type("E: cannot be read as float64");
    std::copy(d.data(), d.data() + 9, E);
  }
  if (!read_camera(k1, "K1", K1)) throw_type("K1: expected a 3 x 3 camera matrix, got None");
  const bool two = read_camera(k2, "K2", K2);
  std::vector<std::uint8_t> in;
  if (!mask.is_none()) {
    auto m = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
    if (!m || static_cast<std::size_t>(m.size()) != static_cast<std::size_t>(t.n))
      throw_value("mask: expected " + std::to_string(t.n) + " values, one per pair");
    in.assign(m.data(), m.data() + m.size());
  }
  double R[9], tv[3];
  std::vector<std::uint8_t> front(static_cast<std::size_t>(t.n));
  const int count = kestrel::recover_pose(E, t.pairs.data(), t.n, K1, two ? K2 : nullptr,
                                          in.empty() ? nullptr : in.data(), R, tv, front.data());
  if (count == -2) {
    PyErr_SetString(PyExc_MemoryError, "recover_pose: out of memory for the normalised pairs");
    throw py::error_already_set();
  }
  if (count < 0) throw_value("recover_pose: the intrinsics were refused");
  py::array_t<double> ta(3);
  std::copy(tv, tv + 3, ta.mutable_data());
  return py::make_tuple(count, matrix3(R), ta, mask_array(front));
}

// kestrel.cv's five-pair case: every solution of the five-point solver on
// five normalised pairs (x = K^-1 u), each of unit norm, as a list.
py::list five_point(py::handle x1, py::handle x2) {
  Task t;
  make_pairs(x1, x2, "", t);
  if (t.n != 5) throw_value("five_point: expected exactly 5 pairs, got " + std::to_string(t.n));
  const std::int32_t idx[5] = {0, 1, 2, 3, 4};
  double Es[90];
  const int k = kestrel::u2e5(t.pairs.data(), idx, Es);
  py::list out;
  for (int j = 0; j < k; ++j) out.append(matrix3(Es + 9 * j));
  return out;
}

}  // namespace

// The compiled part of the package: the estimators take every argument as
// the package's functions pass it (threshold or max_distance None) and
// return plain (model, inliers, stats) tuples; the package's docstrings and
// signatures are the documentation.
PYBIND11_MODULE(_kestrel, m) {
  m.doc() = "The compiled part of the package kestrel; use the functions of kestrel.";
  // The modules the calls use, imported now, while imports work: NumPy (and
  // pybind11's NumPy API table), threading.
  numpy();
  py::detail::npy_api::get();
  py::array_t<double> warm(1);
  main_thread();
  m.attr("__version__") = KESTREL_VERSION;

  auto estimator = [&m](const char* name) {
    const EstimatorInfo* p = kestrel::find_estimator(name);
    m.def(name,
          [p](py::object x1, py::object x2, py::object threshold, py::object lo, py::object conf,
              py::object inl_limit, py::object max_samples, py::object seed, py::object max_distance,
              py::object mode, py::object refine, py::object threads) {
            return estimate(p, x1, x2, threshold, lo, conf, inl_limit, max_samples, seed, max_distance, mode,
                            refine, threads);
          },
          py::arg("x1"), py::arg("x2"), py::arg("threshold") = py::none(), py::arg("lo") = true,
          py::arg("conf") = 0.95, py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000,
          py::arg("seed") = py::none(), py::arg("max_distance") = py::none(), py::arg("mode") = "exact",
          py::arg("refine") = py::none(), py::arg("threads") = py::none(),
          "The estimation of the function of the same name in kestrel, as a tuple (model, inliers, stats).");
  };
  estimator("homography");
  estimator("fundamental");
  estimator("fundamental_iter");
  m.def("essential",
        [](py::object x1, py::object x2, py::object K1, py::object K2, py::object threshold, py::object conf,
           py::object max_samples, py::object seed, py::object max_distance, py::object refine, py::object threads) {
          return essential(x1, x2, K1, K2, threshold, conf, max_samples, seed, max_distance, refine, threads);
        },
        py::arg("x1"), py::arg("x2"), py::arg("K1"), py::arg("K2") = py::none(), py::arg("threshold") = py::none(),
        py::arg("conf") = 0.95, py::arg("max_samples") = 100000, py::arg("seed") = py::none(),
        py::arg("max_distance") = py::none(), py::arg("refine") = py::none(), py::arg("threads") = py::none(),
        "kestrel.essential, as a tuple (E, inliers, stats) with the pose in stats.");
  m.def("recover_pose",
        [](py::object E, py::object x1, py::object x2, py::object K1, py::object K2, py::object mask) {
          return recover_pose(E, x1, x2, K1, K2, mask);
        },
        py::arg("E"), py::arg("x1"), py::arg("x2"), py::arg("K1"), py::arg("K2") = py::none(),
        py::arg("mask") = py::none(), "kestrel.cv.recoverPose's pose: (count in front, R, t, in-front mask).");
  m.def("five_point", [](py::object x1, py::object x2) { return five_point(x1, x2); }, py::arg("x1"),
        py::arg("x2"), "The five-point solutions of exactly five normalised pairs (kestrel.cv's five-pair case).");
  m.def("batch",
        [](const std::string& kind, py::object sets, py::object threshold, py::object lo, py::object conf,
           py::object inl_limit, py::object max_samples, py::object seeds, py::object workers,
           py::object max_distance, py::object mode, py::object refine, py::object threads, py::object progress) {
          if (!py::isinstance<py::iterable>(sets))
            throw_type("sets: expected an iterable of (x1, x2) pairs of point arrays, got " + type_name(sets));
          return batch(kind, sets, threshold, lo, conf, inl_limit, max_samples, seeds, workers, max_distance, mode,
                       refine, threads, progress);
        },
        py::arg("kind"), py::arg("sets"), py::arg("threshold") = py::none(), py::arg("lo") = true,
        py::arg("conf") = 0.95, py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000,
        py::arg("seeds") = py::none(), py::arg("workers") = py::none(), py::arg("max_distance") = py::none(),
        py::arg("mode") = "exact", py::arg("refine") = py::none(), py::arg("threads") = py::none(),
        py::arg("progress") = py::none(), "kestrel.batch, as a list of (model, inliers, stats) tuples.");
  m.def("fit_all", [](const std::string& kind, py::object x1, py::object x2) { return fit_all(kind, x1, x2); },
        py::arg("kind"), py::arg("x1"), py::arg("x2"),
        "The least-squares model of all pairs (kestrel.cv's method 0 / FM_8POINT), or None for too few.");
  m.def("mex_call", &mex_call, py::arg("plugin"), py::arg("nlhs") = 3, "kestrel.mex_call.");
  m.def("_last_run_threads",
        [] {
          py::list out;
          for (int n : g_last_run_threads) out.append(n);
          return out;
        },
        "The thread counts the runs of this thread's last estimation or batch saw, one per item.");

  // kestrel.cv's FM_7POINT: the fundamental matrices of exactly seven pairs,
  // one per real root of the seven-point cubic, in Python's orientation and
  // scale (a list of 0 to 3 arrays, in the order the cubic's roots come).
  // The pairs are normalised first (centroid at the origin, mean distance
  // sqrt(2)), so that the null space of the seven equations is well
  // conditioned; no oriented epipolar test drops a root. An empty list when
  // the seven equations have more than a two-dimensional null space, or all
  // points of one image coincide.
  m.def("seven_point",
        [](py::object x1, py::object x2) {
          Task t;
          make_pairs(x1, x2, "", t);
          if (t.n != 7) throw_value("seven_point: expected exactly 7 pairs, got " + std::to_string(t.n));
          const std::int32_t idx[7] = {0, 1, 2, 3, 4, 5, 6};
          double T1[3], T2[3];
          kestrel::normu(t.pairs.data(), idx, 7, T1, T2);
          py::list out;
          if (!(T1[0] > 0 && T2[0] > 0 && std::isfinite(T1[0]) && std::isfinite(T2[0]))) return out;
          double A[81] = {}, basis[81] = {}, cubic[4], roots[3];
          kestrel::lin_fmN(t.pairs.data(), A, idx, 7, T1, T2);
          if (kestrel::seven_point_null(A, basis) != 2) return out;
          double* F1 = basis;
          double* D = basis + 9;
          kestrel::slcm(F1, D, cubic);
          const int nr = kestrel::rroots3(cubic, roots);
          for (int j = 0; j < nr; ++j) {
            double f[9];
            bool finite = true;
            for (int i = 0; i < 9; ++i) {
              f[i] = roots[j] * F1[i] + (1 - roots[j]) * D[i];
              finite = finite && std::isfinite(f[i]);
            }
            if (!finite) continue;
            kestrel::denormF(f, T1, T2);
            out.append(python_model(f, kestrel::ModelKind::fundamental));
          }
          return out;
        },
        py::arg("x1"), py::arg("x2"),
        "The fundamental matrices of exactly seven pairs (kestrel.cv's FM_7POINT), a list of 0 to 3.");
}
