/*
 * Reads the allocated byte count from whichever allocator the build links, chosen by the
 * preprocessor, while valgrind is detected at run time.
 */
#include "support/heap.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTREL_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTREL_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef KESTREL_TEST_SANITIZER_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kestrel {
namespace test {

std::size_t heap_in_use() {
#ifdef KESTREL_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

bool under_valgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  // Valgrind's launcher preloads its vgpreload libraries through LD_PRELOAD; the null test comes
  // first because strstr needs a string.
  return preload && std::strstr(preload, "vgpreload");
}

}  // namespace test
}  // namespace kestrel
