// kestrel for Python: the plug-ins' entry points behind a NumPy interface.
//
// Every estimation builds the host arrays the plug-ins take (TC_PAIRS as a
// 6 x N double matrix with w = 1, the scalar arguments) and runs the plug-in's
// entry point on the in-process host, with the GIL released. So defaults,
// truncation, saturation and the error messages are those of the MEX files,
// and the same data and seed give the same outputs. The module only turns
// the outputs round into the orientation Python users expect:
//
//   homography(x1, x2):        H  with x2 ~ H x1   (H = adj(M) / adj(M)[2, 2], M the plug-in's)
//   fundamental(x1, x2):       F  with x2^T F x1 = 0  (F = M^T, exactly)
//
// The generator state is the core's: one per thread. A Python thread is an
// OS thread, so each has a stream of its own; batch() runs its items on
// worker threads of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/sim_host.h"

namespace py = pybind11;
using kestrel::ArrayPtr;
using kestrel::CallResult;
using kestrel::HostArray;
using kestrel::Plugin;

namespace {

bool is_homography(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }

[[noreturn]] void throw_type(const std::string& msg) { throw py::type_error(msg); }
[[noreturn]] void throw_value(const std::string& msg) { throw py::value_error(msg); }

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
  py::array a = py::array::ensure(obj);
  if (!a) throw_type(what + ": expected an N x 2 or N x 3 array of point coordinates, got " +
                     std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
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

// A real number (float, int, NumPy scalar); None gives nothing.
std::optional<double> read_number(py::handle obj, const char* what, bool allow_none) {
  if (obj.is_none()) {
    if (allow_none) return std::nullopt;
    throw_type(std::string(what) + ": expected a number, got None");
  }
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
    throw_type(std::string(what) + ": expected a number, got a string");
  const double x = PyFloat_AsDouble(obj.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw_type(std::string(what) + ": expected a number, got " +
               std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  return x;
}

// LO: True/False or an integer in the int32 range (the plug-ins' int32 scalar).
std::int32_t read_lo(py::handle obj) {
  if (py::isinstance<py::bool_>(obj)) return obj.cast<bool>() ? 1 : 0;
  if (!PyIndex_Check(obj.ptr()))
    throw_type("lo: expected True, False or an integer, got " +
               std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow || v < INT32_MIN || v > INT32_MAX) throw_value("lo: outside the int32 range");
  return static_cast<std::int32_t>(v);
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
};

// refine=: True or False (NumPy's bool too), nothing else.
bool read_refine(py::handle obj) {
  if (py::isinstance<py::bool_>(obj)) return obj.cast<bool>();
  if (py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() == "bool_")
    return PyObject_IsTrue(obj.ptr()) == 1;
  throw_type("refine: expected True or False, got " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
}

Options read_options(py::handle threshold, py::handle lo, py::handle conf, py::handle inl_limit,
                     py::handle max_samples) {
  Options o;
  o.threshold = *read_number(threshold, "threshold", false);
  o.lo = read_lo(lo);
  o.conf = *read_number(conf, "conf", false);
  o.inl_limit = read_number(inl_limit, "inl_limit", true).value_or(0.0);
  o.max_samples = *read_number(max_samples, "max_samples", false);
  return o;
}

struct Task {
  Plugin plugin = Plugin::H;
  ArrayPtr pairs;
  std::optional<double> seed;
  CallResult result;
  std::exception_ptr failure;  // an exception from outside the entry's error exit
};

// Runs the plug-in on the host of this call. No Python object is touched:
// this runs with the GIL released.
void run_task(Task& t, const Options& o) {
  try {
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
    t.result = host.call(t.plugin, 3, in);
    // The opt-in refinement: kestrelRefine on the same host, replacing the
    // model and the mask (the statistics stay the plug-in's). A threshold
    // that is not positive found no model: nothing to refine.
    CallResult& r = t.result;
    if (o.refine && !r.errored && r.out.size() == 3 && r.out[0] && r.out[1] && o.threshold > 0 &&
        std::isfinite(o.threshold)) {
      ArrayPtr kind = kestrel::make_string(is_homography(t.plugin) ? "H" : "F");
      const std::vector<const HostArray*> rin{t.pairs.get(), r.out[0].get(), r.out[1].get(), args[0].get(),
                                              kind.get()};
      CallResult rr = host.call(Plugin::Refine, 2, rin);
      if (rr.errored || rr.leaked != 0 || rr.wrote_past_slots) {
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

py::object& estimate_type() {
  static py::object* t = nullptr;  // created once at import, never freed (lives as long as the module)
  if (!t)
    t = new py::object(py::module_::import("collections")
                           .attr("namedtuple")("Estimate", py::make_tuple("model", "inliers", "stats")));
  return *t;
}

// The Python result of a finished task: (model, inliers, stats).
py::object make_estimate(Task& t, const std::string& prefix) {
  if (t.failure) std::rethrow_exception(t.failure);
  CallResult& r = t.result;
  if (r.errored) raise_error(t.plugin, r.error, prefix);
  if (r.leaked != 0 || r.wrote_past_slots || r.out.size() < 3 || !r.out[0] || !r.out[1] || !r.out[2])
    throw std::runtime_error(prefix + "kestrel: the entry point left its outputs in disorder");
  warn_console(r.console);
  const double* m = r.out[0]->d.data();  // column-major: M(i, j) = m[i + 3j]
  py::array_t<double> model({3, 3});
  auto mv = model.mutable_unchecked<2>();
  if (is_homography(t.plugin)) {
    // The inverse of M up to scale: its adjugate, so that x2 ~ H x1.
    auto M = [m](int i, int j) { return m[i + 3 * j]; };
    double a[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        a[i][j] = M(r0, c0) * M(r1, c1) - M(r0, c1) * M(r1, c0);
      }
    const double s = a[2][2];
    const bool scale = s != 0 && std::isfinite(s);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mv(i, j) = scale ? a[i][j] / s : a[i][j];
  } else {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mv(i, j) = m[j + 3 * i];  // F = M^T
  }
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
  return estimate_type()(model, inliers, stats);
}

py::object estimate(Plugin p, py::handle x1, py::handle x2, py::handle threshold, py::handle lo,
                    py::handle conf, py::handle inl_limit, py::handle max_samples, py::handle seed,
                    py::handle refine) {
  Task t;
  t.plugin = p;
  t.pairs = make_pairs(x1, x2, "");
  Options o = read_options(threshold, lo, conf, inl_limit, max_samples);
  o.refine = read_refine(refine);
  t.seed = read_number(seed, "seed", true);
  {
    py::gil_scoped_release nogil;
    run_task(t, o);
  }
  return make_estimate(t, "");
}

// ------------------------------------------------------------------ batch

py::list batch(const std::string& kind, py::iterable sets, py::handle threshold, py::handle lo,
               py::handle conf, py::handle inl_limit, py::handle max_samples, py::handle seeds,
               py::handle workers, py::handle refine) {
  const Plugin p = read_kind(kind);
  Options o = read_options(threshold, lo, conf, inl_limit, max_samples);
  o.refine = read_refine(refine);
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
    if (py::isinstance<py::sequence>(seeds) && !py::isinstance<py::str>(seeds)) {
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
    const std::int32_t w = read_lo(workers);  // an integer in the int32 range
    if (w < 1) throw_value("workers: expected at least 1, got " + std::to_string(w));
    nworkers = static_cast<std::size_t>(w);
  }
  nworkers = std::min(nworkers, tasks.size());
  {
    py::gil_scoped_release nogil;
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
      for (std::size_t k; (k = next.fetch_add(1)) < tasks.size();) run_task(tasks[k], o);
    };
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < nworkers; ++w) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for: those running take the rest
      }
    }
    if (pool.empty() && !tasks.empty()) {
      work();  // no thread could be started: run them on this one
    }
    for (std::thread& th : pool) th.join();
  }
  py::list out;
  for (std::size_t k = 0; k < tasks.size(); ++k)
    out.append(make_estimate(tasks[k], "item " + std::to_string(k) + ": "));
  return out;
}

// --------------------------------------------------------------- mex_call

// A host array from a Python value, with the classes MATLAB would give it:
// float, int -> double scalar; bool -> logical; str -> char; NumPy arrays by
// dtype (float64 double, float32 single, int32 int32, bool logical), 2-D as
// m x n, 1-D as 1 x n, 0-D as 1 x 1.
ArrayPtr host_array(py::handle v, std::size_t k) {
  using Class = HostArray::Class;
  const std::string what = "mex_call: argument " + std::to_string(k + 1);
  if (py::isinstance<py::bool_>(v)) return kestrel::make_array(Class::Logical, 1, 1, v.cast<bool>() ? 1 : 0);
  if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v))
    return kestrel::make_scalar(*read_number(v, what.c_str(), false));
  if (py::isinstance<py::str>(v)) {
    const std::string s = v.cast<std::string>();
    ArrayPtr a = kestrel::make_array(Class::Char, 1, s.size());
    std::copy(s.begin(), s.end(), a->b.begin());
    return a;
  }
  py::array a = py::array::ensure(v);
  if (!a || a.ndim() > 2) throw_type(what + ": expected a number, a string or an array of at most 2 dimensions");
  const std::size_t m = a.ndim() == 2 ? a.shape(0) : 1;
  const std::size_t n = a.ndim() == 2 ? a.shape(1) : (a.ndim() == 1 ? a.shape(0) : 1);
  const py::dtype dt = a.dtype();
  auto colmajor = [&](auto tag) {
    using T = decltype(tag);
    auto f = py::array_t<T, py::array::f_style | py::array::forcecast>::ensure(a);
    return std::vector<T>(f.data(), f.data() + m * n);
  };
  Class cls;
  if (dt.is(py::dtype::of<double>())) cls = Class::Double;
  else if (dt.is(py::dtype::of<float>())) cls = Class::Single;
  else if (dt.is(py::dtype::of<std::int32_t>())) cls = Class::Int32;
  else if (dt.is(py::dtype::of<bool>())) cls = Class::Logical;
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

py::object mex_call(const std::string& name, py::args args, int nlhs) {
  Plugin p;
  if (name == "kestrelH") p = Plugin::H;
  else if (name == "kestrelHiter") p = Plugin::Hiter;
  else if (name == "kestrelF") p = Plugin::F;
  else if (name == "kestrelFiter") p = Plugin::Fiter;
  else if (name == "kestrelRefine") p = Plugin::Refine;
  else throw_value("mex_call: unknown plug-in '" + name + "' (kestrelH, kestrelHiter, kestrelF, kestrelFiter, kestrelRefine)");
  if (nlhs < 0 || nlhs > 3) throw_value("mex_call: nlhs must be 0 .. 3");
  std::vector<ArrayPtr> in;
  for (std::size_t k = 0; k < args.size(); ++k) in.push_back(host_array(args[k], k));
  std::vector<const HostArray*> ptrs;
  for (const ArrayPtr& a : in) ptrs.push_back(a.get());
  CallResult r;
  {
    py::gil_scoped_release nogil;
    kestrel::SimHost host;
    r = host.call(p, nlhs, ptrs);
  }
  if (!r.console.empty()) py::print(r.console, py::arg("end") = "", py::arg("flush") = true);
  if (r.errored) raise_error(p, r.error, "");
  py::list out;
  for (const ArrayPtr& a : r.out) out.append(a ? host_to_numpy(*a) : py::none());
  return py::tuple(out);
}

}  // namespace

PYBIND11_MODULE(kestrel, m) {
  m.doc() = R"doc(Robust two-view geometry: the plane homography H and the fundamental
matrix F by RANSAC with local optimisation.

Points are N x 2 arrays (x, y) in pixels, or N x 3 homogeneous (x, y, w),
also N x 1 x 2 as OpenCV keeps them; row i of x1 and row i of x2 are one
match. The models follow OpenCV's orientation:

  homography(x1, x2)   -> H with x2 ~ H @ [x1, 1]   (as cv2.findHomography(x1, x2))
  fundamental(x1, x2)  -> F with [x2, 1] @ F @ [x1, 1] = 0   (as cv2.findFundamentalMat(x1, x2))

Each call returns Estimate(model, inliers, stats): the 3 x 3 model (zeros
when no model was found), a boolean mask of length N, and a dict of counts.

The random generator keeps one state per thread: a call with seed= is
reproducible on any thread; a call without one continues the calling
thread's sequence (a new thread starts as after seed=1).)doc";

  estimate_type();
  m.attr("Estimate") = estimate_type();

  const char* common = R"doc(

x1, x2       N x 2 (or N x 3 homogeneous, or N x 1 x 2) float arrays, the
             points in the first and in the second image; N >= 0.
threshold    inlier threshold on the squared Sampson distance, pixels^2
             (2 px -> 4.0).
lo           local optimisation: True/False, or an int (homography: a
             negative value runs none but counts the trigger rule's firings).
conf         confidence of the stopping rule; above 1 raises ValueError.
inl_limit    at most this many inliers (a random subset) in each
             least-squares refit; None, 0, < 1 or inf: no limit.
max_samples  at most this many samples (truncated toward zero, saturated
             to the 32-bit range).
seed         seeds the calling thread's generator first (truncated,
             saturated); None continues its sequence.
refine       False (default) or True: refine the final model over its
             inliers (kestrelRefine: Levenberg-Marquardt on the Sampson
             error, truncated at 2.25 * threshold) and return the inliers
             of the refined model. More accurate, most for F; a few
             percent more time. stats stay those of the estimation.

Returns Estimate(model, inliers, stats). Fewer than 4 (H) / 7 (F) points:
zero model, no inliers, zero counts. Raises TypeError/ValueError for arrays
of the wrong dtype or shape, points that are not finite, and bad arguments.
The estimation runs with the GIL released.)doc";

  m.def("homography",
        [](py::handle x1, py::handle x2, py::handle threshold, py::handle lo, py::handle conf,
           py::handle inl_limit, py::handle max_samples, py::handle seed, py::handle refine) {
          return estimate(Plugin::H, x1, x2, threshold, lo, conf, inl_limit, max_samples, seed, refine);
        },
        py::arg("x1"), py::arg("x2"), py::arg("threshold"), py::arg("lo") = true, py::arg("conf") = 0.95,
        py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000, py::arg("seed") = py::none(),
        py::arg("refine") = false,
        (std::string("Homography H with x2 ~ H x1 (the inverse of kestrelH's, scaled to H[2, 2] = 1),\n"
                     "4-point samples, iterated least squares as local optimisation.\n"
                     "stats: samples, local_optimisations, orientation_rejections.") + common).c_str());
  m.def("fundamental",
        [](py::handle x1, py::handle x2, py::handle threshold, py::handle lo, py::handle conf,
           py::handle inl_limit, py::handle max_samples, py::handle seed, py::handle refine) {
          return estimate(Plugin::F, x1, x2, threshold, lo, conf, inl_limit, max_samples, seed, refine);
        },
        py::arg("x1"), py::arg("x2"), py::arg("threshold"), py::arg("lo") = true, py::arg("conf") = 0.95,
        py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000, py::arg("seed") = py::none(),
        py::arg("refine") = false,
        (std::string("Fundamental matrix F with x2^T F x1 = 0 (kestrelF's, transposed), 7-point\n"
                     "samples, inner RANSAC over the inliers as local optimisation.\n"
                     "stats: samples, local_optimisations, histogram (histogram[m]: samples whose\n"
                     "best candidate had m inliers).") + common).c_str());
  m.def("fundamental_iter",
        [](py::handle x1, py::handle x2, py::handle threshold, py::handle lo, py::handle conf,
           py::handle inl_limit, py::handle max_samples, py::handle seed, py::handle refine) {
          return estimate(Plugin::Fiter, x1, x2, threshold, lo, conf, inl_limit, max_samples, seed, refine);
        },
        py::arg("x1"), py::arg("x2"), py::arg("threshold"), py::arg("lo") = true, py::arg("conf") = 0.95,
        py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000, py::arg("seed") = py::none(),
        py::arg("refine") = false,
        (std::string("Fundamental matrix as fundamental(), with iterated (re)weighted least squares\n"
                     "as local optimisation (kestrelFiter).") + common).c_str());
  m.def("batch", &batch, py::arg("kind"), py::arg("sets"), py::arg("threshold"), py::arg("lo") = true,
        py::arg("conf") = 0.95, py::arg("inl_limit") = py::none(), py::arg("max_samples") = 100000,
        py::arg("seeds") = py::none(), py::arg("workers") = py::none(), py::arg("refine") = false,
        R"doc(Estimates many correspondence sets in parallel; returns a list of Estimate,
in the order of `sets`.

kind     'homography', 'fundamental' or 'fundamental_iter' (or H, Hiter, F, Fiter)
sets     an iterable of (x1, x2) pairs of point arrays, as the single calls take
seeds    None, one number for every item, or a sequence of numbers / None,
         one per item. Item k with seed s gives exactly what the single call
         with seed=s gives. Items without a seed continue the stream of the
         worker thread that runs them, which depends on the scheduling.
workers  number of worker threads (default: the number of CPUs, at most one
         per item). The GIL is released for the whole batch.
refine   as for the single calls: False (default) or True.

Every input is checked before any estimation starts; an error names the item.)doc");
  m.def("mex_call", &mex_call, py::arg("plugin"), py::arg("nlhs") = 3,
        R"doc(mex_call(plugin, *args, nlhs=3): a plug-in's call exactly as from MATLAB/Octave.

plugin is 'kestrelH', 'kestrelHiter', 'kestrelF', 'kestrelFiter' or
'kestrelRefine' (inputs TC_PAIRS, M, INL, THRESHOLD, KIND); args are
its inputs with MATLAB's classes: Python float/int -> double scalar, bool ->
logical, str -> char, NumPy arrays by dtype (float64 double, float32 single,
int32 int32, bool logical; np.int32(1) is an int32 scalar). Returns the
tuple of the max(nlhs, 1) outputs as the host holds them: M (3, 3) float64,
INL (1, N) bool, STATS (1, N + 3) int32. The usage text and the console
lines go to stdout; the error exit raises ValueError with its message.)doc");
}
