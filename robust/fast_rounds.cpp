/*
 * Decides how long a round is, when workers join and how many slots they get, and rewinds the
 * generator by replaying draws.
 */
#include "robust/fast_rounds.h"

namespace kestrel {

int round_size(int applied) {
  if (applied < kRoundMin) return kRoundMin;
  return applied > kRoundMax ? kRoundMax : applied;
}

bool fast_workers_pay(int applied, double alone_ns, long ahead) {
  if (applied < kAloneMin || alone_ns < kAloneNs || ahead <= 0) return false;
  // 32 samples in 160000 ns cost 5000 ns each, so 60 more ahead just reach kAheadNs.
  return static_cast<double>(ahead) * (alone_ns / applied) >= kAheadNs;
}

int fast_ring_slots(int threads) { return 4 * threads + 8; }

void replay_draws(const RandState& before, int draws) {
  set_rand_state(before);
  for (int k = 0; k < draws; ++k) random();
}

}  // namespace kestrel
