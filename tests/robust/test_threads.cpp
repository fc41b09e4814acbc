// The thread count of a run: the text rule of KESTREL_THREADS, the order of
// precedence (the thread's scope, the variable, the CPU affinity), nesting
// of scopes, and the affinity count itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "robust/threads.h"

namespace kestrel {
namespace {

struct TextCase {
  const char* text;
  int expected;
};

// Digits only, at least one of them non-zero; values past the limit (up to
// far beyond 64 bits) are the limit; every other text is 0.
const TextCase kTexts[] = {
    {"1", 1},
    {"2", 2},
    {"16", 16},
    {"255", 255},
    {"256", kMaxThreads},
    {"257", kMaxThreads},
    {"1000", kMaxThreads},
    {"2147483648", kMaxThreads},
    {"18446744073709551617", kMaxThreads},
    {"99999999999999999999999999999999999999", kMaxThreads},
    {"08", 8},
    {"0000000000000000000000000000000000000003", 3},
    {"0", 0},
    {"000", 0},
    {"", 0},
    {"-1", 0},
    {"-0", 0},
    {"-16", 0},
    {"+4", 0},
    {" 4", 0},
    {"4 ", 0},
    {"\t4", 0},
    {"4\n", 0},
    {"4x", 0},
    {"x4", 0},
    {"4.0", 0},
    {"1e3", 0},
    {"0x10", 0},
    {"2 3", 0},
    {"300junk", 0},
};

TEST(Threads, ParseThreadCountTable) {
  EXPECT_EQ(parse_thread_count(nullptr), 0);
  for (const TextCase& c : kTexts) EXPECT_EQ(parse_thread_count(c.text), c.expected) << "text '" << c.text << "'";
}

// Sets KESTREL_THREADS for a test (null: unset) and puts back what it found.
class EnvThreads {
 public:
  EnvThreads() {
    const char* v = std::getenv("KESTREL_THREADS");
    had_ = v != nullptr;
    if (had_) saved_ = v;
  }
  ~EnvThreads() {
    if (had_)
      ::setenv("KESTREL_THREADS", saved_.c_str(), 1);
    else
      ::unsetenv("KESTREL_THREADS");
  }
  void set(const char* v) {
    if (v)
      ::setenv("KESTREL_THREADS", v, 1);
    else
      ::unsetenv("KESTREL_THREADS");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Without a scope: the variable when it holds a count (read at every call),
// else the affinity count.
TEST(Threads, EnvironmentThenAffinity) {
  EnvThreads env;
  const int cpus = usable_cpus();
  struct {
    const char* value;
    int expected;
  } const cases[] = {{nullptr, cpus}, {"3", 3}, {"6", 6}, {"1", 1}, {"999", kMaxThreads},
                     {"0", cpus},     {"-2", cpus}, {" 5", cpus}, {"5x", cpus}, {"", cpus}};
  for (const auto& c : cases) {
    env.set(c.value);
    EXPECT_EQ(run_threads(), c.expected) << "KESTREL_THREADS=" << (c.value ? c.value : "(unset)");
  }
}

// A scope overrides the variable; a count <= 0 is no override, a count past
// the limit is the limit; on the way out each scope puts back what it found.
TEST(Threads, ScopeOverridesTheEnvironmentAndNests) {
  EnvThreads env;
  env.set("3");
  EXPECT_EQ(run_threads(), 3);
  {
    ThreadsScope outer(5);
    EXPECT_EQ(run_threads(), 5);
    env.set("9");
    EXPECT_EQ(run_threads(), 5);
    {
      ThreadsScope inner(2);
      EXPECT_EQ(run_threads(), 2);
      {
        ThreadsScope none(0);
        EXPECT_EQ(run_threads(), 9);
        {
          ThreadsScope big(100000);
          EXPECT_EQ(run_threads(), kMaxThreads);
        }
        EXPECT_EQ(run_threads(), 9);
        {
          ThreadsScope negative(-4);
          EXPECT_EQ(run_threads(), 9);
          ThreadsScope one(1);
          EXPECT_EQ(run_threads(), 1);
        }
        EXPECT_EQ(run_threads(), 9);
      }
      EXPECT_EQ(run_threads(), 2);
    }
    EXPECT_EQ(run_threads(), 5);
    env.set(nullptr);
    EXPECT_EQ(run_threads(), 5);
  }
  EXPECT_EQ(run_threads(), usable_cpus());
  env.set("7");
  EXPECT_EQ(run_threads(), 7);
}

// The scope is the calling thread's: another thread sees the variable.
TEST(Threads, ScopeBelongsToItsThread) {
  EnvThreads env;
  env.set("4");
  ThreadsScope scope(11);
  int there = 0, there_scoped = 0;
  std::thread other([&] {
    there = run_threads();
    ThreadsScope own(2);
    there_scoped = run_threads();
  });
  other.join();
  EXPECT_EQ(there, 4);
  EXPECT_EQ(there_scoped, 2);
  EXPECT_EQ(run_threads(), 11);
}

#if defined(__linux__)
TEST(Threads, UsableCpusIsTheAffinityCount) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int count = CPU_COUNT(&set);
  ASSERT_GT(count, 0);
  EXPECT_EQ(usable_cpus(), count < kMaxThreads ? count : kMaxThreads);

  // A thread pinned to one of those CPUs: one usable CPU, and a run started
  // there without a scope or a variable takes one thread.
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  EnvThreads env;
  env.set(nullptr);
  int pinned_rc = -1, pinned_cpus = 0, pinned_run = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned_rc = sched_setaffinity(0, sizeof one, &one);
    pinned_cpus = usable_cpus();
    pinned_run = run_threads();
  });
  pinned.join();
  ASSERT_EQ(pinned_rc, 0);
  EXPECT_EQ(pinned_cpus, 1);
  EXPECT_EQ(pinned_run, 1);
  EXPECT_EQ(usable_cpus(), count < kMaxThreads ? count : kMaxThreads);  // this thread's mask is unchanged
}
#endif

}  // namespace
}  // namespace kestrel
