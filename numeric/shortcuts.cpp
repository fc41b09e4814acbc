/*
 * Turns the environment variable into a mask of disabled shortcuts on the first query; each query
 * then tests its own bit.
 */
#include "numeric/shortcuts.h"

#include <cstdlib>
#include <cstring>

namespace kestrel {
namespace {

unsigned read_off_mask() {
  const char* env = std::getenv("KESTREL_NO_SHORTCUTS");
  if (!env) return 0u;
  static const struct {
    const char* name;
    Shortcut s;
  } names[] = {{"early_exit", Shortcut::early_exit}, {"null_vector", Shortcut::null_vector}};
  unsigned off = 0u;
  const char* p = env;
  while (*p) {
    const char* end = std::strchr(p, ',');
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == 3 && std::strncmp(p, "all", 3) == 0) off = ~0u;
    // The length must match too, so "early" does not select early_exit; unknown names are ignored.
    for (const auto& n : names)
      if (len == std::strlen(n.name) && std::strncmp(p, n.name, len) == 0) off |= static_cast<unsigned>(n.s);
    p += len;
    // For an empty item, as in ",,", only this step advances the scan.
    if (*p == ',') ++p;
  }
  return off;
}

}  // namespace

bool shortcut_on(Shortcut s) {
  // C++ initialises this static once, even when threads race here.
  static const unsigned off = read_off_mask();
  return (off & static_cast<unsigned>(s)) == 0u;
}

}  // namespace kestrel
