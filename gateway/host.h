// The host seam: the few operations of the MATLAB/Octave MEX interface that
// the entry points use, behind an abstract interface.
//
// One implementation maps them onto the real mex.h (mex_plugin.cpp, built into
// each plug-in); another lives in-process for the stand-alone harness and the
// tests (sim_host.h). Arrays are opaque and column-major. Nothing below
// gateway/ sees this interface.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace kestrel {

struct HostArray;  // an opaque host array

class Host {
 public:
  virtual ~Host() = default;

  virtual bool isDouble(const HostArray* a) = 0;
  virtual bool isInt32(const HostArray* a) = 0;
  virtual bool isLogical(const HostArray* a) = 0;
  virtual bool isChar(const HostArray* a) = 0;
  // A real, dense array of a numeric class: double, single or an integer
  // class (not logical, not char).
  virtual bool isRealNumeric(const HostArray* a) = 0;
  // A char array as text: true and `buf` (NUL-terminated) when `a` is char
  // and its text fits into `size` bytes with the NUL; false otherwise.
  virtual bool getString(const HostArray* a, char* buf, std::size_t size) = 0;
  virtual std::size_t getM(const HostArray* a) = 0;
  virtual std::size_t getN(const HostArray* a) = 0;
  virtual std::size_t getNumberOfElements(const HostArray* a) = 0;
  // Column-major doubles of a double array.
  virtual double* getPr(const HostArray* a) = 0;
  // Data of the array in its own class (int32, logical bytes, ...).
  virtual void* getData(const HostArray* a) = 0;
  // First element converted to double.
  virtual double getScalar(const HostArray* a) = 0;
  virtual bool isInf(double x) = 0;

  // New arrays, all zero: m x n double; 1 x n logical; 1 x n int32.
  virtual HostArray* createDoubleMatrix(std::size_t m, std::size_t n) = 0;
  virtual HostArray* createLogicalRow(std::size_t n) = 0;
  virtual HostArray* createInt32Row(std::size_t n) = 0;
  // Frees an array that was created and will not be handed back.
  virtual void destroyArray(HostArray* a) = 0;

  // Cell arrays. getCell: element i (column-major) of the cell array `a`,
  // null for an element never set. createCell: a new m x n cell array of
  // unset elements. setCell: stores the created array `v` as element i of
  // the created cell `c`, which owns it from then on (destroying c destroys
  // it too).
  virtual bool isCell(const HostArray* a) = 0;
  virtual const HostArray* getCell(const HostArray* a, std::size_t i) = 0;
  virtual HostArray* createCell(std::size_t m, std::size_t n) = 0;
  virtual void setCell(HostArray* c, std::size_t i, HostArray* v) = 0;

  // For the MATLAB-style functions' reader (matlab_style_entry.cpp); a host
  // without them keeps the defaults, which end the call with
  // kestrel:internalError. getNumberOfDimensions: 2 for a matrix.
  // getDoubles: the elements of a real numeric array (any class) converted
  // to double into `dst` (getNumberOfElements of them); false for any other
  // array. createString: a 1 x strlen(text) char array. createLogicalColumn:
  // n x 1 logical, all false. createStruct: a 1 x 1 struct with the `count`
  // fields `names`, all []; setField stores the created array `v` as field
  // `k` of it, which owns it from then on. drawUniform: the value of the
  // host's own rand() (its generator moves on as with a call of it there).
  virtual std::size_t getNumberOfDimensions(const HostArray* a) { return 2; }
  virtual bool getDoubles(const HostArray* a, double* dst);
  virtual HostArray* createString(const char* text);
  virtual HostArray* createLogicalColumn(std::size_t n);
  virtual HostArray* createStruct(const char* const* names, int count);
  virtual void setField(HostArray* s, int k, HostArray* v);
  virtual double drawUniform();

  // printf-style text on the host console.
  virtual void vprint(const char* fmt, std::va_list args) = 0;
  // Shows what was printed so far at once (the progress lines of a long
  // call), where the host would hold it back until the call returns.
  virtual void flushConsole() {}
  // Reports `msg` as the error of the call, under the identifier `id`
  // ("kestrel:..."; err.identifier in the host), and ends the call: never
  // returns. The identifiers are listed in gateway/entry.h.
  [[noreturn]] virtual void errMsgIdAndTxt(const char* id, const char* msg) = 0;

  // Ctrl-C. interruptPending: whether the user asked the running call to
  // stop; the estimators consult it between samples and between the
  // iterations of their local optimisations, so it must be cheap and must
  // not throw; a host without interrupts keeps the default, never. interrupt:
  // hands the stop to the host once the call has freed everything of its
  // own, and ends the call: never returns.
  virtual bool interruptPending() { return false; }
  [[noreturn]] virtual void interrupt() = 0;

  void print(const char* fmt, ...);
};

}  // namespace kestrel
