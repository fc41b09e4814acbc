#include "numeric/workbuf.h"

namespace kestrel {
namespace {
thread_local long g_fail_after = -1;  // armed by tests, for the calls of their own thread
}

void fail_allocation_after(long k) { g_fail_after = k; }

void* work_alloc(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (g_fail_after == 0) {
    g_fail_after = -1;
    return nullptr;
  }
  if (g_fail_after > 0) --g_fail_after;
  return std::malloc(bytes);
}

}  // namespace kestrel
