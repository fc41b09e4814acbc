/*
 * Implements the host interface on plain heap objects, so an entry point can run in an ordinary
 * process. Inputs come from the make_ builders and belong to the caller; arrays the entry creates
 * are raw pointers, tallied in live_ until destroyed, put in a cell or collected from an output
 * slot. Both early exits are C++ exceptions that unwind the entry's frames back to SimHost::call,
 * which turns them into flags of the result. Console text and the tally are shared members reset
 * at the start of a call, so one SimHost serves one call at a time.
 */
#include "gateway/sim_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <exception>

namespace kestrel {
namespace {

// Thrown by the error exit; caught by SimHost::call only.
struct ErrorExit {
  // Owned copies, so the text stays valid after unwinding the frames that may have built it.
  std::string id, msg;
};

// Thrown by interrupt(); caught by SimHost::call only.
struct InterruptExit {};

// Non-null, so that even a null stored in a guard slot shows as a change. It is only compared,
// never dereferenced.
HostArray* const kSentinel = reinterpret_cast<HostArray*>(static_cast<std::uintptr_t>(0x5afe));
constexpr int kGuardSlots = 4;

}  // namespace

// Sizes just the one vector that the class uses; the others stay empty, which getPr and getData
// rely on to answer null. A cell ignores `fill` and starts with null elements.
ArrayPtr make_array(HostArray::Class cls, std::size_t m, std::size_t n, double fill) {
  auto a = std::make_unique<HostArray>();
  a->cls = cls;
  a->m = m;
  a->n = n;
  switch (cls) {
    case HostArray::Class::Double:
    case HostArray::Class::Single: a->d.assign(m * n, fill); break;
    case HostArray::Class::Int32: a->i.assign(m * n, static_cast<std::int32_t>(fill)); break;
    case HostArray::Class::Logical:
    case HostArray::Class::Char: a->b.assign(m * n, static_cast<std::uint8_t>(fill)); break;
    case HostArray::Class::Cell: a->c.resize(m * n); break;
  }
  return a;
}

ArrayPtr make_double(std::size_t m, std::size_t n, const double* colmajor) {
  ArrayPtr a = make_array(HostArray::Class::Double, m, n);
  if (colmajor) a->d.assign(colmajor, colmajor + m * n);
  return a;
}

ArrayPtr make_string(const char* text) {
  const std::size_t n = std::strlen(text);
  ArrayPtr a = make_array(HostArray::Class::Char, 1, n);
  std::copy(text, text + n, a->b.begin());
  return a;
}

// Surplus elements are dropped and freed with the argument; missing ones stay null.
ArrayPtr make_cell(std::size_t m, std::size_t n, std::vector<ArrayPtr> elements) {
  ArrayPtr a = make_array(HostArray::Class::Cell, m, n);
  for (std::size_t k = 0; k < elements.size() && k < a->c.size(); ++k) a->c[k] = std::move(elements[k]);
  return a;
}

ArrayPtr make_scalar(double x) { return make_array(HostArray::Class::Double, 1, 1, x); }

ArrayPtr make_int32(std::int32_t x) {
  ArrayPtr a = make_array(HostArray::Class::Int32, 1, 1);
  a->i[0] = x;
  return a;
}

bool SimHost::isDouble(const HostArray* a) { return a->cls == HostArray::Class::Double; }
bool SimHost::isInt32(const HostArray* a) { return a->cls == HostArray::Class::Int32; }
bool SimHost::isLogical(const HostArray* a) { return a->cls == HostArray::Class::Logical; }
bool SimHost::isChar(const HostArray* a) { return a->cls == HostArray::Class::Char; }
// HostArray has no sparse or complex form, so the class alone decides. Logical and Char do not
// count as numeric.
bool SimHost::isRealNumeric(const HostArray* a) {
  return a->cls == HostArray::Class::Double || a->cls == HostArray::Class::Single || a->cls == HostArray::Class::Int32;
}
bool SimHost::getString(const HostArray* a, char* buf, std::size_t size) {
  // The strict bound leaves room for the terminator: a buffer of 8 takes 7 characters and refuses
  // 8, with nothing written.
  if (a->cls != HostArray::Class::Char || a->numel() >= size) return false;
  std::copy(a->b.begin(), a->b.end(), buf);
  buf[a->numel()] = '\0';
  return true;
}
std::size_t SimHost::getM(const HostArray* a) { return a->m; }
std::size_t SimHost::getN(const HostArray* a) { return a->n; }
std::size_t SimHost::getNumberOfElements(const HostArray* a) { return a->numel(); }

// Null for empty arrays and for classes that keep no values in `d`. The const is cast away because
// entries also fill their outputs through this pointer.
double* SimHost::getPr(const HostArray* a) {
  return const_cast<double*>(a->d.empty() ? nullptr : a->d.data());
}

void* SimHost::getData(const HostArray* a) {
  auto* m = const_cast<HostArray*>(a);
  switch (a->cls) {
    case HostArray::Class::Double:
    // Single data is stored as double, so the pointer must not be read as float.
    case HostArray::Class::Single: return m->d.empty() ? nullptr : m->d.data();
    case HostArray::Class::Int32: return m->i.empty() ? nullptr : m->i.data();
    default: return m->b.empty() ? nullptr : m->b.data();
  }
}

double SimHost::getScalar(const HostArray* a) {
  if (a->numel() == 0) return 0.0;  // as the MEX hosts answer for an empty array
  switch (a->cls) {
    case HostArray::Class::Double:
    case HostArray::Class::Single: return a->d[0];
    case HostArray::Class::Int32: return a->i[0];
    case HostArray::Class::Cell:  // no first element to read, as the MEX hosts answer
      // Does not return, so control cannot fall into the cases below.
      errMsgIdAndTxt(kIdArgument, "kestrel: CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED must be numeric.\n\n");
    case HostArray::Class::Logical:
    case HostArray::Class::Char: break;
  }
  return a->b[0];
}

bool SimHost::isInf(double x) { return std::isinf(x); }

HostArray* SimHost::createDoubleMatrix(std::size_t m, std::size_t n) {
  ++live_;
  return make_array(HostArray::Class::Double, m, n).release();
}
HostArray* SimHost::createLogicalRow(std::size_t n) {
  ++live_;
  return make_array(HostArray::Class::Logical, 1, n).release();
}
HostArray* SimHost::createInt32Row(std::size_t n) {
  ++live_;
  return make_array(HostArray::Class::Int32, 1, n).release();
}
void SimHost::destroyArray(HostArray* a) {
  --live_;
  delete a;
}
bool SimHost::isCell(const HostArray* a) { return a->cls == HostArray::Class::Cell; }
const HostArray* SimHost::getCell(const HostArray* a, std::size_t i) { return a->c[i].get(); }
HostArray* SimHost::createCell(std::size_t m, std::size_t n) {
  ++live_;
  return make_array(HostArray::Class::Cell, m, n).release();
}
void SimHost::setCell(HostArray* c, std::size_t i, HostArray* v) {
  // The cell now owns `v`; the caller must not destroy it as well.
  c->c[i].reset(v);
  --live_;  // owned by the cell from now on
}

void SimHost::vprint(const char* fmt, std::va_list args) {
  char buf[4096];
  // Cuts the text of one call at 4095 characters.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  console_ += buf;
}

void SimHost::errMsgIdAndTxt(const char* id, const char* msg) { throw ErrorExit{id, msg}; }

bool SimHost::interruptPending() { return interrupt_check_ && interrupt_check_(interrupt_ctx_); }

void SimHost::interrupt() { throw InterruptExit{}; }

// The check stays set across calls, so `ctx` must outlive them.
void SimHost::set_interrupt_check(bool (*check)(void* ctx), void* ctx) {
  interrupt_check_ = check;
  interrupt_ctx_ = ctx;
}

CallResult SimHost::call(Plugin which, int nlhs, const std::vector<const HostArray*>& inputs) {
  CallResult r;
  console_.clear();
  live_ = 0;
  const int slots = nlhs > 1 ? nlhs : 1;
  // With nlhs = 3 this makes 7 entries: 0 to 2 start null as real slots, 3 to 6 hold the sentinel.
  // With nlhs = 0 there is still one real slot.
  std::vector<HostArray*> plhs(static_cast<std::size_t>(slots + kGuardSlots), kSentinel);
  for (int k = 0; k < slots; ++k) plhs[k] = nullptr;
  try {
    mex_entry(which, *this, nlhs, plhs.data(), static_cast<int>(inputs.size()), inputs.data());
  } catch (const ErrorExit& e) {
    r.errored = true;
    r.error = e.msg;
    r.error_id = e.id;
  } catch (const InterruptExit&) {
    r.interrupted = true;
  }
  for (int k = slots; k < slots + kGuardSlots; ++k)
    if (plhs[k] != kSentinel) r.wrote_past_slots = true;
  for (int k = 0; k < slots; ++k) {
    // Takes ownership, so a filled slot must hold an array that no other slot or owner will free.
    r.out.emplace_back(plhs[k]);
    if (plhs[k]) --live_;
  }
  // Three arrays created, one destroyed and one handed back leave 1 here.
  r.leaked = live_;
  r.console = console_;
  return r;
}

}  // namespace kestrel
