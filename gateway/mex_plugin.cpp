// mexFunction of one plug-in, over the real mex.h of Octave or MATLAB.
//
// Built once per plug-in with KESTREL_PLUGIN set to its kestrel::Plugin
// value. No C++ exception of kestrel's leaves mexFunction: the error exit of
// the seam unwinds to here first, so every frame of the call is gone, with
// its buffers, before the host's own error exit runs.
//
// Ctrl-C. The estimators ask the host's interrupt state at their check
// points (between samples, between the iterations of a local optimisation).
// Octave: the interpreter's own state from quit.h; a stopped call unwinds to
// here, and only then is the interrupt handed to Octave the way its own
// functions do it (octave_quit), so the user is back at the prompt with the
// session intact. MATLAB: utIsInterruptPending from libut, when the build
// found it; the stopped call ends through the error exit
// "kestrel: interrupted." and leaves the interrupt pending for MATLAB.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "mex.h"
#if defined(HAVE_OCTAVE)
#include "quit.h"
#elif defined(MATLAB_MEX_FILE) && defined(KESTREL_MATLAB_UT)
extern "C" bool utIsInterruptPending(void);
#endif

#include "gateway/entry.h"
#include "gateway/host.h"
#include "robust/pool.h"

#ifndef KESTREL_PLUGIN
#error "KESTREL_PLUGIN must name the plug-in (H, Hiter, F, Fiter, Refine, Estimate, Batch or MatlabStyle)"
#endif

namespace {

using kestrel::HostArray;

struct ErrorExit {
  const char* id;
  const char* msg;
};
struct InterruptExit {};

mxArray* mx(const HostArray* a) { return reinterpret_cast<mxArray*>(const_cast<HostArray*>(a)); }
HostArray* host(mxArray* a) { return reinterpret_cast<HostArray*>(a); }

class MexHost : public kestrel::Host {
 public:
  // A sparse array stores only its non-zeros: its data is not the dense
  // column-major block the entry points read, so a sparse double is no
  // DOUBLE matrix and a sparse logical no LOGICAL vector. A complex array
  // is no real one either: its imaginary parts would be dropped unseen.
  bool isDouble(const HostArray* a) override {
    return mxIsDouble(mx(a)) && !mxIsSparse(mx(a)) && !mxIsComplex(mx(a));
  }
  bool isInt32(const HostArray* a) override { return mxIsInt32(mx(a)) && !mxIsComplex(mx(a)); }
  bool isLogical(const HostArray* a) override { return mxIsLogical(mx(a)) && !mxIsSparse(mx(a)); }
  bool isChar(const HostArray* a) override { return mxIsChar(mx(a)); }
  bool isRealNumeric(const HostArray* a) override {
    return mxIsNumeric(mx(a)) && !mxIsSparse(mx(a)) && !mxIsComplex(mx(a));
  }
  bool getString(const HostArray* a, char* buf, std::size_t size) override {
    return mxIsChar(mx(a)) && mxGetNumberOfElements(mx(a)) < size &&
           mxGetString(mx(a), buf, static_cast<mwSize>(size)) == 0;
  }
  std::size_t getM(const HostArray* a) override { return mxGetM(mx(a)); }
  std::size_t getN(const HostArray* a) override { return mxGetN(mx(a)); }
  std::size_t getNumberOfElements(const HostArray* a) override { return mxGetNumberOfElements(mx(a)); }
  double* getPr(const HostArray* a) override { return mxGetPr(mx(a)); }
  void* getData(const HostArray* a) override { return mxGetData(mx(a)); }
  // Only the optional numeric arguments are read this way; a cell, struct or
  // function handle has no first element to convert, and an empty array
  // reads as 0 (as the in-process host has it).
  double getScalar(const HostArray* a) override {
    if (!mxIsNumeric(mx(a)) && !mxIsLogical(mx(a)) && !mxIsChar(mx(a)))
      errMsgIdAndTxt(kestrel::kIdArgument, "kestrel: CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED must be numeric.\n\n");
    if (mxGetNumberOfElements(mx(a)) == 0) return 0.0;  // an empty array reads as 0
    return mxGetScalar(mx(a));
  }
  bool isInf(double x) override { return mxIsInf(x); }
  HostArray* createDoubleMatrix(std::size_t m, std::size_t n) override {
    return host(mxCreateDoubleMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), mxREAL));
  }
  HostArray* createLogicalRow(std::size_t n) override {
    const mwSize dims[2] = {1, static_cast<mwSize>(n)};
    return host(mxCreateLogicalArray(2, dims));
  }
  HostArray* createInt32Row(std::size_t n) override {
    const mwSize dims[2] = {1, static_cast<mwSize>(n)};
    return host(mxCreateNumericArray(2, dims, mxINT32_CLASS, mxREAL));
  }
  void destroyArray(HostArray* a) override { mxDestroyArray(mx(a)); }
  bool isCell(const HostArray* a) override { return mxIsCell(mx(a)); }
  const HostArray* getCell(const HostArray* a, std::size_t i) override {
    return host(mxGetCell(mx(a), static_cast<mwIndex>(i)));
  }
  HostArray* createCell(std::size_t m, std::size_t n) override {
    return host(mxCreateCellMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n)));
  }
  void setCell(HostArray* c, std::size_t i, HostArray* v) override { mxSetCell(mx(c), static_cast<mwIndex>(i), mx(v)); }
  std::size_t getNumberOfDimensions(const HostArray* a) override { return mxGetNumberOfDimensions(mx(a)); }
  bool getDoubles(const HostArray* a, double* dst) override {
    if (!isRealNumeric(a)) return false;
    const std::size_t n = mxGetNumberOfElements(mx(a));
    const void* p = mxGetData(mx(a));
    switch (mxGetClassID(mx(a))) {
      case mxDOUBLE_CLASS: convert(static_cast<const double*>(p), n, dst); return true;
      case mxSINGLE_CLASS: convert(static_cast<const float*>(p), n, dst); return true;
      case mxINT8_CLASS: convert(static_cast<const std::int8_t*>(p), n, dst); return true;
      case mxUINT8_CLASS: convert(static_cast<const std::uint8_t*>(p), n, dst); return true;
      case mxINT16_CLASS: convert(static_cast<const std::int16_t*>(p), n, dst); return true;
      case mxUINT16_CLASS: convert(static_cast<const std::uint16_t*>(p), n, dst); return true;
      case mxINT32_CLASS: convert(static_cast<const std::int32_t*>(p), n, dst); return true;
      case mxUINT32_CLASS: convert(static_cast<const std::uint32_t*>(p), n, dst); return true;
      case mxINT64_CLASS: convert(static_cast<const std::int64_t*>(p), n, dst); return true;
      case mxUINT64_CLASS: convert(static_cast<const std::uint64_t*>(p), n, dst); return true;
      default: return false;
    }
  }
  HostArray* createString(const char* text) override { return host(mxCreateString(text)); }
  HostArray* createLogicalColumn(std::size_t n) override {
    const mwSize dims[2] = {static_cast<mwSize>(n), 1};
    return host(mxCreateLogicalArray(2, dims));
  }
  HostArray* createStruct(const char* const* names, int count) override {
    return host(mxCreateStructMatrix(1, 1, count, const_cast<const char**>(names)));
  }
  void setField(HostArray* s, int k, HostArray* v) override { mxSetFieldByNumber(mx(s), 0, k, mx(v)); }
  double drawUniform() override {
    mxArray* r = nullptr;
    if (mexCallMATLAB(1, &r, 0, nullptr, "rand") != 0 || !r)
      errMsgIdAndTxt(kestrel::kIdInternal, "kestrel: rand() could not be called.\n\n");
    const double x = mxGetScalar(r);
    mxDestroyArray(r);
    return x;
  }
  void vprint(const char* fmt, std::va_list args) override {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    mexPrintf("%s", buf);
  }
  // Octave's interpreter meets a pending Ctrl-C in the evaluation and
  // throws its interrupt from there, through this call's frames (and past
  // its worker threads): it is caught here and becomes this host's pending
  // interrupt, which the call then stops at and hands back to Octave.
  void flushConsole() override {
#if defined(HAVE_OCTAVE)
    try {
      mexEvalString("fflush(stdout);");
    } catch (const octave::interrupt_exception&) {
      interrupt_seen_ = true;
    }
#else
    mexEvalString("drawnow;");
#endif
  }
  [[noreturn]] void errMsgIdAndTxt(const char* id, const char* msg) override { throw ErrorExit{id, msg}; }
  bool interruptPending() override {
#if defined(HAVE_OCTAVE)
    return interrupt_seen_ || octave_interrupt_state > 0;  // > 0: an interrupt is pending
#elif defined(MATLAB_MEX_FILE) && defined(KESTREL_MATLAB_UT)
    return utIsInterruptPending();
#else
    return false;
#endif
  }
  [[noreturn]] void interrupt() override { throw InterruptExit{}; }

 private:
  template <typename T>
  static void convert(const T* src, std::size_t n, double* dst) {
    for (std::size_t k = 0; k < n; ++k) dst[k] = static_cast<double>(src[k]);
  }
  bool interrupt_seen_ = false;  // Octave's interrupt, caught in flushConsole
};

// The stopped call is gone: the interrupt goes to the host.
[[noreturn]] void hand_over_interrupt() {
#if defined(HAVE_OCTAVE)
  octave_quit();                        // the pending Ctrl-C, as Octave's functions meet it
  throw octave::interrupt_exception();  // the interpreter had already taken the signal
#else
  mexErrMsgIdAndTxt(kestrel::kIdInterrupted, "kestrel: interrupted.");
  std::abort();  // not reached: the error exit does not return
#endif
}

// Called by the host when it unloads the plug-in: the pool's workers run
// this file's code and must be gone before it is unmapped.
void stop_workers_at_unload() { kestrel::stop_worker_pool(); }

// The message outlives every frame of the call. It is the format of the
// host's error exit, so a '%' of its text (an option name, say) is doubled.
char g_message[2048];

void keep_message(const char* msg) {
  std::size_t k = 0;
  for (const char* c = msg; *c && k + 2 < sizeof g_message; ++c) {
    if (*c == '%') g_message[k++] = '%';
    g_message[k++] = *c;
  }
  g_message[k] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const bool at_exit_registered = (mexAtExit(stop_workers_at_unload), true);
  (void)at_exit_registered;
  const char* failure = nullptr;
  const char* failure_id = nullptr;
  bool interrupted = false;
  try {
    MexHost h;
    kestrel::mex_entry(kestrel::Plugin::KESTREL_PLUGIN, h, nlhs,
                       reinterpret_cast<HostArray**>(plhs), nrhs,
                       reinterpret_cast<const HostArray* const*>(prhs));
  } catch (const ErrorExit& e) {
    failure_id = e.id;
    failure = e.msg;
  } catch (const InterruptExit&) {
    interrupted = true;
  } catch (const std::bad_alloc&) {
    failure_id = kestrel::kIdOutOfMemory;
    failure = "kestrel: out of memory.\n\n";
  } catch (...) {
    failure_id = kestrel::kIdInternal;
    failure = "kestrel: internal error.\n\n";
  }
  if (interrupted) hand_over_interrupt();
  if (failure) {
    keep_message(failure);
    mexErrMsgIdAndTxt(failure_id, g_message);
  }
}
