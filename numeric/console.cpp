/*
 * Sends text to the calling thread's installed callback, or to stdout without one.
 */
#include "numeric/console.h"

#include <cstdio>

namespace kestrel {
namespace {
thread_local ConsoleSink g_sink = nullptr;  // per thread, like the generator
}

// Affects the calling thread only; other threads keep their own sink.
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
