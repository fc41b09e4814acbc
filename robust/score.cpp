#include "robust/score.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

double exp_j(double e, double t) {
  if (t == 0) return 0.0;
  const double cut = (t * 9) * 0.25;
  if (e >= cut) return 0.0;
  return 1.0 - e / (2.25 * t);
}

namespace {

// Scoring runs in blocks: the terms of a block come from a loop without
// branches or calls, which vectorises, and are then summed one by one in
// index order, so the score has the bits of the plain running sum.
constexpr int kScoreBlock = 256;

// term[k] = exp_j(err[k], t) for k < n.
inline void score_terms(const double* err, int n, double t, double* term) {
  const bool none = t == 0;
  const double cut = (t * 9) * 0.25, den = 2.25 * t;
  for (int k = 0; k < n; ++k) {
    const double e = err[k];
    const double q = 1.0 - e / den;
    term[k] = none || e >= cut ? 0.0 : q;
  }
}

}  // namespace

ScoreRec exp_inlidxs(const double* err, int n, std::int32_t* inl, double t) {
  ScoreRec r{0, 0.0};
  double term[kScoreBlock];
  std::int32_t found[kScoreBlock];
  for (int i0 = 0; i0 < n; i0 += kScoreBlock) {
    const int m = std::min(kScoreBlock, n - i0);
    const double* e = err + i0;
    score_terms(e, m, t, term);
    double s = r.score;
    int c = 0;
    for (int k = 0; k < m; ++k) {
      s += term[k];
      found[c] = i0 + k;  // kept only when it is an inlier
      c += e[k] <= t;
    }
    r.score = s;
    std::memcpy(inl + r.count, found, sizeof(std::int32_t) * static_cast<std::size_t>(c));
    r.count += c;
  }
  return r;
}

ScoreRec exp_score(const double* err, int n, double t) { return exp_score_from(ScoreRec{0, 0.0}, err, n, t); }

ScoreRec exp_score_from(ScoreRec start, const double* err, int n, double t) {
  ScoreRec r = start;
  double term[kScoreBlock];
  for (int i0 = 0; i0 < n; i0 += kScoreBlock) {
    const int m = std::min(kScoreBlock, n - i0);
    const double* e = err + i0;
    score_terms(e, m, t, term);
    int c = 0;
    for (int k = 0; k < m; ++k) c += e[k] <= t;
    double s = r.score;
    for (int k = 0; k < m; ++k) s += term[k];
    r.score = s;
    r.count += c;
  }
  return r;
}

int exp_less(double scoreA, double scoreB) { return scoreA < scoreB ? 1 : 0; }

}  // namespace kestrel
