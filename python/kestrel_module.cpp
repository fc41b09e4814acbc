// kestrel for Python: the plug-ins' entry points behind a NumPy interface.
// This is the compiled part, kestrel._kestrel; the package kestrel
// (python/kestrel/__init__.py) gives it its typed signatures, the Estimate
// named tuple and the docstrings.
//
// Every estimation builds the host arrays the plug-ins take (TC_PAIRS as a
// 6 x N double matrix with w = 1, the scalar arguments) and runs the plug-in's
// entry point on the in-process host, with the GIL released. So defaults,
// truncation, saturation and the error messages are those of the MEX files,
// and the same data and seed give the same outputs. The module only turns
// the outputs round into the orientation Python users expect:
//
//   homography(x1, x2):        H  with x2 ~ H x1   (H ~ adj(M), M the plug-in's)
//   fundamental(x1, x2):       F  with x2^T F x1 = 0  (F ~ M^T)
//
// and scales them as set_scale() says.
//
// The generator state is the core's: one per thread. A Python thread is an
// OS thread, so each has a stream of its own; batch() runs its items on
// worker threads of its own.
//
// The thread count of a run is the core's too (robust/threads.h): threads=
// sets a ThreadsScope on the thread that runs the estimation, else the run
// follows KESTREL_THREADS or the CPU affinity. batch() divides the count
// between its workers.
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
#include "robust/threads.h"

namespace py = pybind11;
using kestrel::ArrayPtr;
using kestrel::CallResult;
using kestrel::HostArray;
using kestrel::Plugin;

namespace {

bool is_homography(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }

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

// TC_PAIRS of the plug-ins from two point arrays: 6 x N column-major, w = 1.
ArrayPtr make_pairs(py::handle x1, py::handle x2, const std::string& prefix) {
  std::vector<double> a, b;
  read_points(x1, prefix + "x1", a);
  read_points(x2, prefix + "x2", b);
  if (a.size() != b.size())
    throw_value(prefix + "x1 and x2 hold different numbers of points (" + std::to_string(a.size() / 2) +
                " and " + std::to_string(b.size() / 2) + ")");
  const std::size_t n = a.size() / 2;
  ArrayPtr u = kestrel::make_double(6, n);
  for (std::size_t i = 0; i < n; ++i) {
    double* c = u->d.data() + 6 * i;
    c[0] = a[2 * i];
    c[1] = a[2 * i + 1];
    c[2] = 1;
    c[3] = b[2 * i];
    c[4] = b[2 * i + 1];
    c[5] = 1;
  }
  return u;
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
double read_threshold(py::handle threshold, py::handle max_distance) {
  const char* both = "give threshold= (the squared Sampson distance, pixels^2) or max_distance= (pixels)";
  if (threshold.is_none() == max_distance.is_none())
    throw_type(std::string(both) + (threshold.is_none() ? ", not neither" : ", not both"));
  if (!threshold.is_none()) return *read_number(threshold, "threshold", false);
  const double d = *read_number(max_distance, "max_distance", false);
  if (d < 0) {
    std::ostringstream msg;
    msg << "max_distance: expected a distance >= 0, got " << d;
    throw_value(msg.str());
  }
  return d * d / 2;
}

Plugin read_kind(const std::string& kind) {
  if (kind == "homography" || kind == "H") return Plugin::H;
  if (kind == "Hiter") return Plugin::Hiter;
  if (kind == "fundamental" || kind == "F") return Plugin::F;
  if (kind == "fundamental_iter" || kind == "Fiter") return Plugin::Fiter;
  throw_value("kind: expected 'homography', 'fundamental' or 'fundamental_iter' (or H, Hiter, F, Fiter), got '" +
              kind + "'");
}

// --------------------------------------------------------------- one call

// The arguments after TC_PAIRS, shared by the items of a batch.
struct Options {
  double threshold = 0;
  std::int32_t lo = 1;
  double conf = 0.95;
  double inl_limit = 0;  // 0: no limit, as the plug-ins read it
  double max_samples = 100000;
  bool refine = false;   // kestrelRefine on the plug-in's model and inliers
  int threads = 0;       // the ThreadsScope of each run; 0: run_threads()'s own rule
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

// refine=: True or False (NumPy's bool too), nothing else.
bool read_refine(py::handle obj) {
  if (py::isinstance<py::bool_>(obj)) return obj.cast<bool>();
  if (py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() == "bool_")
    return PyObject_IsTrue(obj.ptr()) == 1;
  throw_type("refine: expected True or False, got " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
}

Options read_options(py::handle threshold, py::handle max_distance, py::handle lo, py::handle conf,
                     py::handle inl_limit, py::handle max_samples) {
  Options o;
  o.threshold = read_threshold(threshold, max_distance);
  o.lo = read_lo(lo);
  o.conf = *read_number(conf, "conf", false);
  o.inl_limit = read_number(inl_limit, "inl_limit", true).value_or(0.0);
  o.max_samples = *read_number(max_samples, "max_samples", false);
  return o;
}

// ----------------------------------------------------------------- Ctrl-C

// The estimations run with the GIL released; their check points (between
// samples, between local-optimisation iterations) ask a watch whether to
// stop. On the thread that called into the module the watch re-takes the GIL
// at most once per kPeriod to run PyErr_CheckSignals, which runs the Python
// signal handlers (SIGINT: KeyboardInterrupt); the exception it raises is
// kept until the call has unwound and freed everything, then re-raised.
// batch's worker threads only read the stop flag, which the calling thread
// sets. Signals reach the main thread only, so only calls from it stop.
class SignalWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{25};

  SignalWatch() : next_(std::chrono::steady_clock::now() + kPeriod) {}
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
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + kPeriod;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&type_, &value_, &trace_);
      stop_.store(true, std::memory_order_relaxed);
    }
    return stopped();
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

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
  std::chrono::steady_clock::time_point next_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

struct Task {
  Plugin plugin = Plugin::H;
  ArrayPtr pairs;
  std::optional<double> seed;
  CallResult result;
  std::exception_ptr failure;  // an exception from outside the entry's error exit
  int threads = 0;             // run_threads() as the run saw it
};

// The counts the runs of the last call from this thread saw, one per item
// (kestrel._kestrel._last_run_threads; the tests check the knob with it).
thread_local std::vector<int> g_last_run_threads;

// Runs the plug-in on the host of this call, stopping when `check`(watch)
// says so. No Python object is touched: this runs with the GIL released.
void run_task(Task& t, const Options& o, SignalWatch& watch, bool (*check)(void*)) {
  try {
    const kestrel::ThreadsScope scope(o.threads);  // the plug-in and the refinement alike
    t.threads = kestrel::run_threads();
    std::vector<ArrayPtr> args;
    args.push_back(kestrel::make_scalar(o.threshold));
    args.push_back(kestrel::make_int32(o.lo));
    args.push_back(kestrel::make_scalar(o.conf));
    args.push_back(kestrel::make_scalar(o.inl_limit));
    args.push_back(kestrel::make_scalar(o.max_samples));
    if (t.seed) args.push_back(kestrel::make_scalar(*t.seed));
    std::vector<const HostArray*> in{t.pairs.get()};
    for (const ArrayPtr& a : args) in.push_back(a.get());
    kestrel::SimHost host;
    host.set_interrupt_check(check, &watch);
    t.result = host.call(t.plugin, 3, in);
    // The opt-in refinement: kestrelRefine on the same host, replacing the
    // model and the mask (the statistics stay the plug-in's). A threshold
    // that is not positive found no model: nothing to refine.
    CallResult& r = t.result;
    if (o.refine && !r.errored && !r.interrupted && r.out.size() == 3 && r.out[0] && r.out[1] && o.threshold > 0 &&
        std::isfinite(o.threshold)) {
      ArrayPtr kind = kestrel::make_string(is_homography(t.plugin) ? "H" : "F");
      const std::vector<const HostArray*> rin{t.pairs.get(), r.out[0].get(), r.out[1].get(), args[0].get(),
                                              kind.get()};
      CallResult rr = host.call(Plugin::Refine, 2, rin);
      if (rr.interrupted) {  // Ctrl-C during the refinement: the whole call was interrupted
        r.interrupted = true;
        r.out.clear();
      } else if (rr.errored || rr.leaked != 0 || rr.wrote_past_slots) {
        r.errored = rr.errored;
        r.error = rr.errored ? rr.error : "kestrel: the refinement left its outputs in disorder";
      } else {
        r.out[0] = std::move(rr.out[0]);
        r.out[1] = std::move(rr.out[1]);
      }
    }
  } catch (...) {
    t.failure = std::current_exception();
  }
}

std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Turns the plug-in's error exit into a Python exception.
[[noreturn]] void raise_error(Plugin p, const std::string& msg, const std::string& prefix) {
  const std::string text = prefix + kestrel::plugin_name(p) + ": " + strip(msg);
  if (msg.find("out of memory") != std::string::npos) {
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    throw py::error_already_set();
  }
  throw_value(text);
}

void warn_console(const std::string& console) {
  if (console.empty()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, strip(console).c_str(), 2) < 0) throw py::error_already_set();
}

// The scale of a model returned to Python, a[i][j] = M(i, j). When |M22| >
// 1e-8 ||M||_F, M / M22 (so M22 = 1, as OpenCV scales H and F). Otherwise
// M22 is zero or lost in rounding and dividing by it would blow the entries
// up: M / ||M||_F instead, with the sign that makes the largest-magnitude
// entry positive (the first of equal ones in column-major order). The zero
// model stays zero.
void set_scale(double (&a)[3][3]) {
  double norm = 0, big = 0, sign = 1;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      norm = std::hypot(norm, a[i][j]);
      if (std::fabs(a[i][j]) > big) {
        big = std::fabs(a[i][j]);
        sign = a[i][j] < 0 ? -1 : 1;
      }
    }
  if (!(norm > 0) || !std::isfinite(norm)) return;
  const double s = std::fabs(a[2][2]) > 1e-8 * norm ? a[2][2] : sign * norm;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) a[i][j] /= s;
}

// The Python result of a finished task: the tuple (model, inliers, stats)
// that the package makes an Estimate of.
py::object make_estimate(Task& t, const std::string& prefix) {
  if (t.failure) std::rethrow_exception(t.failure);
  CallResult& r = t.result;
  if (r.interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (r.errored) raise_error(t.plugin, r.error, prefix);
  if (r.leaked != 0 || r.wrote_past_slots || r.out.size() < 3 || !r.out[0] || !r.out[1] || !r.out[2])
    throw std::runtime_error(prefix + "kestrel: the entry point left its outputs in disorder");
  warn_console(r.console);
  const double* m = r.out[0]->d.data();  // column-major: M(i, j) = m[i + 3j]
  auto M = [m](int i, int j) { return m[i + 3 * j]; };
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      if (is_homography(t.plugin)) {
        // The inverse of M up to scale: its adjugate, so that x2 ~ H x1.
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        a[i][j] = M(r0, c0) * M(r1, c1) - M(r0, c1) * M(r1, c0);
      } else {
        a[i][j] = M(j, i);  // F ~ M^T
      }
    }
  set_scale(a);
  py::array_t<double> model({3, 3});
  auto mv = model.mutable_unchecked<2>();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) mv(i, j) = a[i][j];
  const std::size_t n = r.out[1]->b.size();
  py::array_t<bool> inliers(static_cast<py::ssize_t>(n));
  bool* ip = inliers.mutable_data();
  for (std::size_t i = 0; i < n; ++i) ip[i] = r.out[1]->b[i] != 0;
  const std::vector<std::int32_t>& st = r.out[2]->i;
  py::dict stats;
  stats["samples"] = st[0];
  stats["local_optimisations"] = st[1];
  if (is_homography(t.plugin)) {
    stats["orientation_rejections"] = st[2];
  } else {
    py::array_t<std::int32_t> hist(static_cast<py::ssize_t>(st.size() - 2));
    std::copy(st.begin() + 2, st.end(), hist.mutable_data());
    stats["histogram"] = hist;
  }
  return py::make_tuple(model, inliers, stats);
}

py::object estimate(Plugin p, py::handle x1, py::handle x2, py::handle threshold, py::handle lo,
                    py::handle conf, py::handle inl_limit, py::handle max_samples, py::handle seed,
                    py::handle max_distance, py::handle refine, py::handle threads) {
  Task t;
  t.plugin = p;
  t.pairs = make_pairs(x1, x2, "");
  Options o = read_options(threshold, max_distance, lo, conf, inl_limit, max_samples);
  o.refine = read_refine(refine);
  o.threads = read_threads(threads);
  t.seed = read_number(seed, "seed", true);
  SignalWatch watch;
  {
    py::gil_scoped_release nogil;
    run_task(t, o, watch, SignalWatch::poll_check);
  }
  g_last_run_threads.assign(1, t.threads);
  watch.raise_if_stopped();
  return make_estimate(t, "");
}

// ------------------------------------------------------------------ batch

py::list batch(const std::string& kind, py::iterable sets, py::handle threshold, py::handle lo,
               py::handle conf, py::handle inl_limit, py::handle max_samples, py::handle seeds,
               py::handle workers, py::handle max_distance, py::handle refine, py::handle threads) {
  const Plugin p = read_kind(kind);
  Options o = read_options(threshold, max_distance, lo, conf, inl_limit, max_samples);
  o.refine = read_refine(refine);
  o.threads = read_threads(threads);
  std::vector<Task> tasks;
  for (py::handle item : sets) {
    const std::string prefix = "item " + std::to_string(tasks.size()) + ": ";
    py::sequence pair;
    if (py::isinstance<py::sequence>(item) && !py::isinstance<py::str>(item) && py::len(item) == 2)
      pair = py::reinterpret_borrow<py::sequence>(item);
    else
      throw_type(prefix + "expected a pair (x1, x2) of point arrays");
    Task t;
    t.plugin = p;
    t.pairs = make_pairs(pair[0], pair[1], prefix);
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
  if (o.threads == 0 && nworkers > 0)
    o.threads = std::max(1, kestrel::run_threads() / static_cast<int>(std::min<std::size_t>(nworkers, INT_MAX)));
  SignalWatch watch;  // a signal stops every item: running ones at their next check point
  {
    py::gil_scoped_release nogil;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::size_t finished = 0;
    auto work = [&](bool (*check)(void*)) {
      for (std::size_t k; !watch.stopped() && (k = next.fetch_add(1)) < tasks.size();)
        run_task(tasks[k], o, watch, check);
    };
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < nworkers; ++w) {
      try {
        pool.emplace_back([&] {
          work(SignalWatch::flag_check);
          std::lock_guard<std::mutex> lock(m);
          ++finished;
          cv.notify_one();
        });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for: those running take the rest
      }
    }
    if (pool.empty() && !tasks.empty()) {
      work(SignalWatch::poll_check);  // no thread could be started: run them on this one
    }
    {
      // This thread looks at the signals while the workers run.
      std::unique_lock<std::mutex> lock(m);
      while (finished < pool.size()) {
        cv.wait_for(lock, SignalWatch::kPeriod);
        lock.unlock();
        watch.poll();
        lock.lock();
      }
    }
    for (std::thread& th : pool) th.join();
  }
  g_last_run_threads.clear();
  for (const Task& t : tasks) g_last_run_threads.push_back(t.threads);
  watch.raise_if_stopped();
  py::list out;
  for (std::size_t k = 0; k < tasks.size(); ++k)
    out.append(make_estimate(tasks[k], "item " + std::to_string(k) + ": "));
  return out;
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
    py::gil_scoped_release nogil;
    kestrel::SimHost host;
    host.set_interrupt_check(SignalWatch::poll_check, &watch);
    r = host.call(p, nlhs, ptrs);
  }
  watch.raise_if_stopped();
  if (!r.console.empty()) py::print(r.console, py::arg("end") = "", py::arg("flush") = true);
  if (r.errored) raise_error(p, r.error, "");
  py::list out;
  for (const ArrayPtr& a : r.out) out.append(a ? host_to_numpy(*a) : py::none());
  return py::tuple(out);
}

}  // namespace

// The compiled part of the package: the estimators take every argument as
// the package's functions pass it (threshold or max_distance None) and
// return plain (model, inliers, stats) tuples; the package's docstrings and
// signatures are the documentation.
PYBIND11_MODULE(_kestrel, m) {
  m.doc() = "The compiled part of the package kestrel; use the functions of kestrel.";
  m.attr("__version__") = KESTREL_VERSION;

  auto estimator = [&m](const char* name, Plugin p) {
    m.def(name,
          [p](py::object x1, py::object x2, py::object threshold, py::object lo, py::object conf,
              py::object inl_limit, py::object max_samples, py::object seed, py::object max_distance,
              py::object refine, py::object threads) {
            return estimate(p, x1, x2, threshold, lo, conf, inl_limit, max_samples, seed, max_distance, refine,
                            threads);
          },
          py::arg("x1"), py::arg("x2"), py::arg("threshold") = py::none(), py::arg("lo") = true,
          py::arg("conf") = 0.95, py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000,
          py::arg("seed") = py::none(), py::arg("max_distance") = py::none(), py::arg("refine") = false,
          py::arg("threads") = py::none(),
          "The estimation of the function of the same name in kestrel, as a tuple (model, inliers, stats).");
  };
  estimator("homography", Plugin::H);
  estimator("fundamental", Plugin::F);
  estimator("fundamental_iter", Plugin::Fiter);
  m.def("batch",
        [](const std::string& kind, py::iterable sets, py::object threshold, py::object lo, py::object conf,
           py::object inl_limit, py::object max_samples, py::object seeds, py::object workers,
           py::object max_distance, py::object refine, py::object threads) {
          return batch(kind, sets, threshold, lo, conf, inl_limit, max_samples, seeds, workers, max_distance, refine,
                       threads);
        },
        py::arg("kind"), py::arg("sets"), py::arg("threshold") = py::none(), py::arg("lo") = true,
        py::arg("conf") = 0.95, py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000,
        py::arg("seeds") = py::none(), py::arg("workers") = py::none(), py::arg("max_distance") = py::none(),
        py::arg("refine") = false, py::arg("threads") = py::none(),
        "kestrel.batch, as a list of (model, inliers, stats) tuples.");
  m.def("mex_call", &mex_call, py::arg("plugin"), py::arg("nlhs") = 3, "kestrel.mex_call.");
  m.def("_last_run_threads",
        [] {
          py::list out;
          for (int n : g_last_run_threads) out.append(n);
          return out;
        },
        "The thread counts the runs of this thread's last estimation or batch saw, one per item.");
}
