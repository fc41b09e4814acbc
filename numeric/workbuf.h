// Work buffers of the estimators.
//
// A WorkBuf<T> owns one array for the duration of the routine that made it
// and frees it on every way out. Allocation never throws: a failed one leaves
// the buffer empty (ok() false) and the owner reports it to its caller.
// Tests can make the k-th allocation from now on fail, to exercise the
// out-of-memory paths of the drivers.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace kestrel {

// Raw allocation used by WorkBuf: std::malloc, unless a failure has been
// armed with fail_allocation_after. Returns null on failure (or count 0).
void* work_alloc(std::size_t bytes);

// Test hook (per thread): the allocation after `k` further successful ones fails
// (k = 0: the next one). A negative k disarms it.
void fail_allocation_after(long k);

template <class T>
class WorkBuf {
 public:
  WorkBuf() = default;
  explicit WorkBuf(std::size_t count) { reset(count); }
  ~WorkBuf() { std::free(p_); }
  WorkBuf(const WorkBuf&) = delete;
  WorkBuf& operator=(const WorkBuf&) = delete;

  // Frees what it holds and allocates `count` elements; returns ok().
  bool reset(std::size_t count) {
    std::free(p_);
    p_ = nullptr;
    if (count && count <= static_cast<std::size_t>(-1) / sizeof(T))  // no size overflow
      p_ = static_cast<T*>(work_alloc(count * sizeof(T)));
    n_ = p_ ? count : 0;
    return count == 0 || p_ != nullptr;
  }
  bool ok() const { return p_ != nullptr; }
  T* get() const { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace kestrel
