// Preloaded into the command-line tool by its tests (LD_PRELOAD): the first
// allocation through operator new of exactly KESTREL_FAIL_NEW_SIZE bytes
// throws std::bad_alloc, every other one is malloc's. The tests pick a size
// that only one allocation of the run has, so the failure lands there.
#include <cstdlib>
#include <new>

namespace {

std::size_t fail_size() {
  static const std::size_t size = [] {
    const char* s = std::getenv("KESTREL_FAIL_NEW_SIZE");
    return s ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 0;
  }();
  return size;
}

bool failed = false;

}  // namespace

void* operator new(std::size_t n) {
  if (n == fail_size() && !failed) {
    failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
