// exp_score and exp_inlidxs pinned bit for bit against the plain running sum
// written here: both score in blocks (terms first, then the sum in index
// order), and the result must be the plain loop's, for random errors with NaN
// and infinities, at every length around the block size, at thresholds 0,
// negative and positive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "robust/exp_ranF.h"
#include "support/bits.h"

namespace kestrel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The truncated score term and the running sum, one error at a time.
double plain_term(double e, double t) {
  if (t == 0) return 0.0;
  if (e >= (t * 9) * 0.25) return 0.0;
  return 1.0 - e / (2.25 * t);
}

ScoreRec plain(const std::vector<double>& err, double t, std::vector<std::int32_t>* list) {
  ScoreRec r{0, 0.0};
  list->clear();
  for (std::size_t i = 0; i < err.size(); ++i) {
    r.score += plain_term(err[i], t);
    if (err[i] <= t) {
      list->push_back(static_cast<std::int32_t>(i));
      ++r.count;
    }
  }
  return r;
}

using test::bits;

std::vector<double> random_errors(int n, std::mt19937& gen, double special_rate) {
  std::exponential_distribution<double> ex(1.0);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e-310, -1.0};
  std::vector<double> e(n);
  for (double& x : e) {
    x = 4.0 * ex(gen) * (pick(gen) < 0.3 ? 1e-6 : 1.0);  // sizes apart: the order shows in the bits
    if (pick(gen) < special_rate) x = specials[gen() % 7];
  }
  return e;
}

void check(const std::vector<double>& err, double t, const char* what) {
  const int n = static_cast<int>(err.size());
  std::vector<std::int32_t> want_list, got_list(n + 1, -7);
  const ScoreRec want = plain(err, t, &want_list);
  const ScoreRec got = exp_inlidxs(err.data(), n, got_list.data(), t);
  const ScoreRec got2 = exp_score(err.data(), n, t);
  ASSERT_EQ(got.count, want.count) << what << ", n " << n << ", t " << t;
  ASSERT_EQ(got2.count, want.count) << what << ", n " << n << ", t " << t;
  ASSERT_EQ(std::isnan(got.score), std::isnan(want.score)) << what << ", n " << n;
  ASSERT_EQ(std::isnan(got2.score), std::isnan(want.score)) << what << ", n " << n;
  if (!std::isnan(want.score)) {
    EXPECT_EQ(bits(got.score), bits(want.score)) << what << ", n " << n << ", t " << t;
    EXPECT_EQ(bits(got2.score), bits(want.score)) << what << ", n " << n << ", t " << t;
  }
  for (int i = 0; i < want.count; ++i) ASSERT_EQ(got_list[i], want_list[i]) << what << ", entry " << i;
  EXPECT_EQ(got_list[want.count], -7) << what << ": written past the count";
}

TEST(ScorePinned, LengthsAroundTheBlock) {
  std::mt19937 gen(201);
  for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 255, 256, 257, 511, 512, 513, 1000, 4097})
    for (double t : {4.0, 1e-5, 0.0, -0.0, -2.0}) check(random_errors(n, gen, 0.0), t, "finite");
}

TEST(ScorePinned, NaNAndInfinity) {
  std::mt19937 gen(202);
  for (int rep = 0; rep < 40; ++rep) {
    const int n = static_cast<int>(gen() % 1300);
    for (double t : {4.0, 0.0, 2.25}) check(random_errors(n, gen, rep % 2 ? 0.002 : 0.05), t, "special");
  }
}

TEST(ScorePinned, InfiniteAndNaNThreshold) {
  std::mt19937 gen(203);
  for (double t : {kInf, -kInf, kNaN, 1e-300, 1e300}) check(random_errors(700, gen, 0.01), t, "odd t");
}

}  // namespace
}  // namespace kestrel
