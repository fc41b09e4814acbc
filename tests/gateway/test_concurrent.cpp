// Calls of the entry points on several threads at once, as the Python
// module's batches make them: each thread has its own host, its own
// generator state and its own thread count, and every call gives the answer
// the same call gives alone on one thread. Under ThreadSanitizer
// (scripts/test_hardening.sh) this is also the check that concurrent runs
// share nothing unsynchronised (the process's one pool of workers included).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/sim_host.h"
#include "robust/randgen.h"
#include "robust/threads.h"
#include "support/synth.h"

namespace kestrel {
namespace {

bool is_h(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }

// One call: a plug-in on a synthetic set, LO, and a seed (or none: the call
// continues the generator sequence of its thread).
struct CallCase {
  Plugin plugin;
  int lo;
  bool seeded;
  double seed;
};

const CallCase kCalls[] = {
    {Plugin::H, 1, true, 3},     {Plugin::H, 1, false, 0},     {Plugin::Hiter, 0, true, 11},
    {Plugin::Hiter, 1, true, 5}, {Plugin::F, 1, true, 7},      {Plugin::F, 0, false, 0},
    {Plugin::Fiter, 1, true, 2}, {Plugin::Fiter, 0, true, 13}, {Plugin::Fiter, 1, false, 0},
};
constexpr std::size_t kCallCount = sizeof kCalls / sizeof kCalls[0];

// Everything a call hands back, as one text: error, console, and the bits
// of every output.
std::string outcome(const CallResult& r) {
  std::string s = (r.errored ? "error " + r.error : std::string("ok")) + "|" + r.console + "|";
  for (const ArrayPtr& a : r.out) {
    if (!a) {
      s += "none|";
      continue;
    }
    s += std::to_string(a->m) + "x" + std::to_string(a->n) + ":";
    s.append(reinterpret_cast<const char*>(a->d.data()), a->d.size() * sizeof(double));
    s.append(reinterpret_cast<const char*>(a->i.data()), a->i.size() * sizeof(std::int32_t));
    s.append(reinterpret_cast<const char*>(a->b.data()), a->b.size());
    s += "|";
  }
  return s;
}

// The calls of kCalls in order, from the generator state after srand(1), on
// the calling thread: their outcomes and the generator state after each.
struct Sequence {
  std::vector<std::string> outcomes;
  std::vector<RandState> states;
};

Sequence run_sequence(const ArrayPtr& h_pairs, const ArrayPtr& f_pairs) {
  Sequence q;
  SimHost host;
  kestrel::srand(1);
  for (const CallCase& c : kCalls) {
    std::vector<ArrayPtr> args;
    args.push_back(make_scalar(4));
    args.push_back(make_int32(c.lo));
    args.push_back(make_scalar(0.99));
    args.push_back(make_scalar(0));
    args.push_back(make_scalar(400));
    if (c.seeded) args.push_back(make_scalar(c.seed));
    std::vector<const HostArray*> in{is_h(c.plugin) ? h_pairs.get() : f_pairs.get()};
    for (const ArrayPtr& a : args) in.push_back(a.get());
    q.outcomes.push_back(outcome(host.call(c.plugin, 3, in)));
    q.states.push_back(get_rand_state());
  }
  return q;
}

bool same_state(const RandState& a, const RandState& b) {
  return std::memcmp(a.r, b.r, sizeof a.r) == 0 && a.f == b.f && a.b == b.b;
}

TEST(Concurrent, CallsOnSeveralThreadsGiveTheAnswersOfOneThread) {
  const test::SynthPairs hs = test::make_h_scene(300, 0.7, 0.45, 21);
  const test::SynthPairs fs = test::make_f_scene(300, 0.7, 0.45, 22);
  const ArrayPtr h_pairs = make_double(6, 300, hs.u.data());
  const ArrayPtr f_pairs = make_double(6, 300, fs.u.data());

  const RandState saved = get_rand_state();
  Sequence alone;
  {
    ThreadsScope one(1);
    alone = run_sequence(h_pairs, f_pairs);
  }
  set_rand_state(saved);
  ASSERT_EQ(alone.outcomes.size(), kCallCount);
  for (const std::string& o : alone.outcomes) ASSERT_EQ(o.compare(0, 3, "ok|"), 0) << o.substr(0, 200);

  // Four threads at 1, 2, 3 and 8 threads each, all at once, each twice.
  const int counts[] = {1, 2, 3, 8};
  constexpr int kWorkers = sizeof counts / sizeof counts[0];
  std::vector<Sequence> got(2 * kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < 2 * kWorkers; ++w)
    workers.emplace_back([&, w] {
      ThreadsScope scope(counts[w % kWorkers]);
      got[static_cast<std::size_t>(w)] = run_sequence(h_pairs, f_pairs);
    });
  for (std::thread& t : workers) t.join();

  for (int w = 0; w < 2 * kWorkers; ++w) {
    const Sequence& q = got[static_cast<std::size_t>(w)];
    ASSERT_EQ(q.outcomes.size(), kCallCount) << "worker " << w;
    for (std::size_t k = 0; k < kCallCount; ++k) {
      EXPECT_TRUE(q.outcomes[k] == alone.outcomes[k])
          << "worker " << w << " at " << counts[w % kWorkers] << " threads, call " << k << " ("
          << plugin_name(kCalls[k].plugin) << ")";
      EXPECT_TRUE(same_state(q.states[k], alone.states[k]))
          << "worker " << w << ", generator state after call " << k;
    }
  }
}

}  // namespace
}  // namespace kestrel
