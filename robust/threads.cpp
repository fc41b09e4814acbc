/*
 * The override and the parser both use 0 for no answer and cap their own values, so run_threads
 * takes the first positive one, else the CPU count.
 */
#include "robust/threads.h"

#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kestrel {
namespace {
thread_local int g_override = 0;  // 0: none
}  // namespace

int parse_thread_count(const char* text) {
  if (!text || !*text) return 0;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // Growth ends past the cap, so a long digit string cannot overflow, yet later characters are
    // still checked: 99999 stays at 999 and gives 256.
    if (v <= kMaxThreads) v = v * 10 + (*p - '0');
  }
  if (v <= 0) return 0;
  return v > kMaxThreads ? kMaxThreads : static_cast<int>(v);
}

int usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n > kMaxThreads ? kMaxThreads : n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return n > static_cast<unsigned>(kMaxThreads) ? kMaxThreads : static_cast<int>(n);
}

int run_threads() {
  if (g_override > 0) return g_override;
  if (const int env = parse_thread_count(std::getenv("KESTREL_THREADS"))) return env;
  return usable_cpus();
}

ThreadsScope::ThreadsScope(int n) : prev_(g_override) {
  // Inside another scope, n <= 0 suspends the outer override until this one ends.
  g_override = n <= 0 ? 0 : (n > kMaxThreads ? kMaxThreads : n);
}

ThreadsScope::~ThreadsScope() { g_override = prev_; }

}  // namespace kestrel
