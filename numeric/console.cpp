#include "numeric/console.h"

#include <cstdio>

namespace kestrel {
namespace {
ConsoleSink g_sink = nullptr;
}

ConsoleSink set_console_sink(ConsoleSink sink) {
  ConsoleSink old = g_sink;
  g_sink = sink;
  return old;
}

void console_print(const char* text) {
  if (g_sink)
    g_sink(text);
  else
    std::fputs(text, stdout);
}

}  // namespace kestrel
