// The in-process host: arrays, console capture and an observable error exit,
// for the stand-alone harness and the tests.
//
// SimHost::call runs a plug-in's entry point the way a MEX host would: it
// hands over exactly max(nlhs, 1) output slots, checks that nothing was
// stored past them, and reports the error exit (its exact message) or the
// outputs, plus everything printed. It also counts the arrays the call
// created and freed, so a test sees any that leaked. A caller that wants its
// calls interruptible gives it an interrupt check (set_interrupt_check); an
// interrupted call reports `interrupted` and no outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/entry.h"
#include "gateway/host.h"

namespace kestrel {

// A host array: a class, a size and column-major storage.
struct HostArray {
  enum class Class { Double, Single, Int32, Logical, Char, Cell };
  Class cls = Class::Double;
  std::size_t m = 0, n = 0;
  std::vector<double> d;         // Double (Single stores its values here too)
  std::vector<std::int32_t> i;   // Int32
  std::vector<std::uint8_t> b;   // Logical, Char
  std::vector<std::shared_ptr<HostArray>> c;  // Cell: its elements, null where unset (a copy shares them)
  std::size_t numel() const { return m * n; }
};

using ArrayPtr = std::unique_ptr<HostArray>;

// Builders for inputs.
ArrayPtr make_double(std::size_t m, std::size_t n, const double* colmajor = nullptr);
ArrayPtr make_scalar(double x);
ArrayPtr make_int32(std::int32_t x);
ArrayPtr make_array(HostArray::Class cls, std::size_t m, std::size_t n, double fill = 0.0);
ArrayPtr make_string(const char* text);  // a 1 x strlen(text) char array
ArrayPtr make_cell(std::size_t m, std::size_t n, std::vector<ArrayPtr> elements);  // m*n of them, column-major

struct CallResult {
  bool errored = false;
  bool interrupted = false;    // the interrupt check stopped the call (no error, no outputs)
  std::string error;           // the error exit's message, exactly
  std::string error_id;        // and its identifier
  std::string console;         // everything printed
  std::vector<ArrayPtr> out;   // the filled slots, max(nlhs, 1) of them (null if unfilled)
  bool wrote_past_slots = false;
  long leaked = 0;             // arrays created, neither handed back nor freed
};

class SimHost : public Host {
 public:
  bool isDouble(const HostArray* a) override;
  bool isInt32(const HostArray* a) override;
  bool isLogical(const HostArray* a) override;
  bool isChar(const HostArray* a) override;
  bool isRealNumeric(const HostArray* a) override;
  bool getString(const HostArray* a, char* buf, std::size_t size) override;
  std::size_t getM(const HostArray* a) override;
  std::size_t getN(const HostArray* a) override;
  std::size_t getNumberOfElements(const HostArray* a) override;
  double* getPr(const HostArray* a) override;
  void* getData(const HostArray* a) override;
  double getScalar(const HostArray* a) override;
  bool isInf(double x) override;
  HostArray* createDoubleMatrix(std::size_t m, std::size_t n) override;
  HostArray* createLogicalRow(std::size_t n) override;
  HostArray* createInt32Row(std::size_t n) override;
  void destroyArray(HostArray* a) override;
  bool isCell(const HostArray* a) override;
  const HostArray* getCell(const HostArray* a, std::size_t i) override;
  HostArray* createCell(std::size_t m, std::size_t n) override;
  void setCell(HostArray* c, std::size_t i, HostArray* v) override;
  void vprint(const char* fmt, std::va_list args) override;
  [[noreturn]] void errMsgIdAndTxt(const char* id, const char* msg) override;
  bool interruptPending() override;
  [[noreturn]] void interrupt() override;

  // The host's interrupt state: `check(ctx)` answers interruptPending
  // (cheaply: the estimators ask it at every check point). Null: never.
  void set_interrupt_check(bool (*check)(void* ctx), void* ctx);

  // Runs `which` with these inputs and nlhs outputs.
  CallResult call(Plugin which, int nlhs, const std::vector<const HostArray*>& inputs);

 private:
  std::string console_;
  long live_ = 0;
  bool (*interrupt_check_)(void*) = nullptr;
  void* interrupt_ctx_ = nullptr;
};

}  // namespace kestrel
