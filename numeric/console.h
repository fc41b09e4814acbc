// The core's one line to the user's console.
//
// The estimators print only two fixed diagnostics. They go through a sink
// that the host layer installs (the MEX host's console print, or the
// stand-alone host's capture); without one, text goes to stdout. The core
// itself never includes a host header.
#pragma once

namespace kestrel {

using ConsoleSink = void (*)(const char* text);

// Installs the sink and returns the previous one; null restores stdout.
ConsoleSink set_console_sink(ConsoleSink sink);

// Prints `text` unchanged (no formatting, no line end added).
void console_print(const char* text);

}  // namespace kestrel
