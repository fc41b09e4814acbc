// How many threads one estimation may use.
//
// A run asks run_threads() once, at its start. The answer, in order of
// precedence:
//   1. the calling thread's ThreadsScope, when one is alive (the Python
//      module's threads=, the command line's --threads);
//   2. the KESTREL_THREADS environment variable, read at every call: a
//      positive decimal integer (at most kMaxThreads; larger values are
//      capped). Anything else (empty, 0, negative, trailing characters) is
//      ignored as if the variable were unset;
//   3. the number of CPUs the process may run on (its CPU affinity mask).
// 1 means the calling thread alone; the answers of a run do not depend on
// the count, only its speed does.
#pragma once

namespace kestrel {

// Upper limit of every thread count.
constexpr int kMaxThreads = 256;

// run_threads: the count for a run started now on the calling thread, in
// 1 .. kMaxThreads.
int run_threads();

// usable_cpus: the CPUs of the process's affinity mask (at least 1).
int usable_cpus();

// parse_thread_count: the value of a KESTREL_THREADS-style text: a positive
// decimal integer without sign or surrounding characters, capped at
// kMaxThreads; 0 when the text is null or not such a number.
int parse_thread_count(const char* text);

// Overrides run_threads() for the runs of the calling thread while the scope
// lives (n is clamped to 1 .. kMaxThreads; n <= 0 means no override), and
// restores what it found on the way out.
class ThreadsScope {
 public:
  explicit ThreadsScope(int n);
  ~ThreadsScope();
  ThreadsScope(const ThreadsScope&) = delete;
  ThreadsScope& operator=(const ThreadsScope&) = delete;

 private:
  int prev_;
};

}  // namespace kestrel
