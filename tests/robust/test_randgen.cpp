// kestrel's generator against the C library's own srandom/random and
// srand/rand, value for value. The comparison needs the GNU C library; on any
// other C library the tests that need it are skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "robust/randgen.h"

namespace kestrel {
namespace {

constexpr int kDraws = 5000;

// Seeds at the borders of the seeding arithmetic: 0 (taken as 1), small
// values, the largest signed 32-bit value, and seeds whose top bit is set
// (negative when read as a signed 32-bit word).
const unsigned int kSeeds[] = {0u, 1u, 2u, 42u, 12345u, 2147483647u, 2147483648u, 4294967295u};

class Randgen : public ::testing::TestWithParam<unsigned int> {
 protected:
  void SetUp() override {
#ifndef __GLIBC__
    GTEST_SKIP() << "the reference generator is the GNU C library's";
#endif
    saved_ = get_rand_state();
  }
  void TearDown() override { set_rand_state(saved_); }

 private:
  RandState saved_{};
};

TEST_P(Randgen, RandomMatchesSrandomRandom) {
  const unsigned int seed = GetParam();
  ::srandom(seed);
  kestrel::srand(seed);
  for (int i = 0; i < kDraws; ++i) {
    const long expected = ::random();
    const long got = kestrel::random();
    ASSERT_EQ(got, expected) << "seed " << seed << ", draw " << i;
    ASSERT_GE(got, 0);
    ASSERT_LE(got, 2147483647L);
  }
}

TEST_P(Randgen, RandMatchesSrandRand) {
  const unsigned int seed = GetParam();
  ::srand(seed);
  kestrel::srand(seed);
  for (int i = 0; i < kDraws; ++i) {
    const int expected = ::rand();
    ASSERT_EQ(kestrel::rand(), expected) << "seed " << seed << ", draw " << i;
  }
}

// rand and random step one state: an interleaving of the two, with reseeding
// from a drawn value in between (as the fundamental-matrix driver does),
// gives the C library's sequence.
TEST_P(Randgen, InterleavedRandAndRandomShareOneState) {
  const unsigned int seed = GetParam();
  ::srand(seed);
  kestrel::srand(seed);
  for (int i = 0; i < kDraws; ++i) {
    if (i % 3 == 0) {
      const int expected = ::rand();
      ASSERT_EQ(kestrel::rand(), expected) << "seed " << seed << ", draw " << i;
    } else {
      const long expected = ::random();
      ASSERT_EQ(kestrel::random(), expected) << "seed " << seed << ", draw " << i;
    }
    if (i % 500 == 499) {
      const int reseed = ::rand();
      ASSERT_EQ(kestrel::rand(), reseed);
      ::srand(static_cast<unsigned int>(reseed));
      kestrel::srand(static_cast<unsigned int>(reseed));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RandgenSeeds, Randgen, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<unsigned int>& p) {
                           return "seed" + std::to_string(p.param);
                         });

// The remaining properties need no reference library.
class RandgenState : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = get_rand_state(); }
  void TearDown() override { set_rand_state(saved_); }

 private:
  RandState saved_{};
};

std::vector<long> draws(int count) {
  std::vector<long> v(count);
  for (long& x : v) x = kestrel::random();
  return v;
}

TEST_F(RandgenState, SeedZeroCountsAsOne) {
  kestrel::srand(0);
  const std::vector<long> zero = draws(1000);
  kestrel::srand(1);
  EXPECT_EQ(draws(1000), zero);
  kestrel::srand(2);
  EXPECT_NE(draws(1000), zero);
}

TEST_F(RandgenState, ReseedingRestartsTheSequence) {
  kestrel::srand(42);
  const std::vector<long> first = draws(700);
  draws(123);
  kestrel::srand(42);
  EXPECT_EQ(draws(700), first);
}

TEST_F(RandgenState, SavedStateRoundTrips) {
  kestrel::srand(12345);
  draws(57);  // taps away from their seeded positions
  const RandState s = get_rand_state();
  const std::vector<long> after = draws(2000);

  set_rand_state(s);
  EXPECT_EQ(draws(2000), after);

  // The state read back is the state set, field for field.
  set_rand_state(s);
  const RandState t = get_rand_state();
  for (int i = 0; i < 31; ++i) EXPECT_EQ(t.r[i], s.r[i]) << "word " << i;
  EXPECT_EQ(t.f, s.f);
  EXPECT_EQ(t.b, s.b);

  // A state taken is a copy: drawing does not change it.
  draws(10);
  set_rand_state(s);
  EXPECT_EQ(draws(2000), after);
}

TEST_F(RandgenState, RandIsRandomAsInt) {
  kestrel::srand(7);
  const RandState s = get_rand_state();
  const std::vector<long> r = draws(1000);
  set_rand_state(s);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(static_cast<long>(kestrel::rand()), r[i]) << i;
}

}  // namespace
}  // namespace kestrel
