// The heap as a test sees it: the bytes the program holds right now, from
// the C library's count (or, under AddressSanitizer or ThreadSanitizer, the
// sanitizer's, whose allocator bypasses the C library). Under valgrind the heap belongs to
// memcheck, which this count does not see: there memcheck's own leak check
// stands in for it.
#pragma once

#include <cstddef>

namespace kestrel {
namespace test {

std::size_t heap_in_use();
bool under_valgrind();

}  // namespace test
}  // namespace kestrel
