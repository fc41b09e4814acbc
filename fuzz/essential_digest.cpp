/*
 * Runs the essential-matrix estimator on three stored data sets and prints each answer in a form
 * that two runs can be compared by text. For each set, the pairs come from a text file and the two
 * intrinsic matrices from a JSON sidecar. Eight option combinations then go through the estimator,
 * and stereo01 adds three special calls, so a full run prints 27 blocks. A set that cannot be read
 * is skipped and turns the result false, while the others still run.
 */
#include "fuzz/essential_digest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "robust/essential.h"

namespace kestrel {
namespace fuzz {

namespace {

bool read_pairs(const std::string& path, std::vector<double>& u) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<double> row;
    for (std::string tok; ls >> tok;) row.push_back(std::strtod(tok.c_str(), nullptr));
    // Blank lines are dropped here, so they do not count toward the six rows required below.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  if (rows.size() != 6) return false;
  const std::size_t n = rows[0].size();
  // Equal lengths keep rows[j][i] in range in the copy below.
  for (const auto& r : rows)
    if (r.size() != n) return false;
  u.resize(6 * n);
  // Transposes the file's one coordinate per line into six adjacent numbers per pair: rows[2][1],
  // the third coordinate of the second pair, lands in u[8].
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) u[6 * i + j] = rows[j][i];
  return true;
}

// The nine numbers of "key": [[a, b, c], [d, e, f], [g, h, i]] after the
// sidecar's "essential" block begins.
bool read_k(const std::string& json, const char* key, double* K) {
  std::size_t at = json.find("\"essential\"");
  if (at == std::string::npos) return false;
  at = json.find(std::string("\"") + key + "\"", at);
  if (at == std::string::npos) return false;
  at = json.find('[', at);
  if (at == std::string::npos) return false;
  const char* p = json.c_str() + at;
  for (int k = 0; k < 9; ++k) {
    while (*p && !(*p == '-' || *p == '+' || *p == '.' || (*p >= '0' && *p <= '9'))) {
      // A closing brace before the ninth number fails the read, so numbers beyond the object are
      // not taken.
      if (*p == '}') return false;
      ++p;
    }
    char* end = nullptr;
    K[k] = std::strtod(p, &end);
    // A lone sign or dot passes the scan above but converts to nothing, leaving end at p.
    if (end == p) return false;
    p = end;
  }
  return true;
}

void hex(const char* tag, const double* v, int n) {
  std::printf("  %s", tag);
  for (int i = 0; i < n; ++i) {
    std::uint64_t bits;
    // Copying the bits avoids an aliasing violation and shows differences that rounded decimals
    // would hide; 1.0 prints as 3ff0000000000000.
    std::memcpy(&bits, &v[i], sizeof bits);
    std::printf(" %016llx", static_cast<unsigned long long>(bits));
  }
  std::printf("\n");
}

void bytes(const char* tag, const std::vector<std::uint8_t>& b) {
  std::printf("  %s ", tag);
  // Prints the lowest bit only, one character per pair with no separators.
  for (std::uint8_t v : b) std::putchar('0' + (v & 1));
  std::printf("\n");
}

void print(const std::string& name, const EssentialResult& r) {
  std::printf("case essential %s\n", name.c_str());
  std::printf("  status %d k_status %d bad_k %d\n", static_cast<int>(r.status), r.k_status, r.bad_k);
  hex("E", r.model, 9);
  hex("R", r.R, 9);
  hex("t", r.t, 3);
  bytes("INL", r.inliers);
  bytes("FRONT", r.in_front);
  std::printf("  STATS");
  for (std::int32_t v : r.stats) std::printf(" %d", v);
  std::printf("\n  refined %d status %d steps %d inliers %d support %d\n", r.refined ? 1 : 0,
              static_cast<int>(r.refine_info.status), r.refine_info.steps, r.refine_info.inliers,
              r.refine_info.support);
  hex("costs", &r.refine_info.cost0, 1);
  // The empty tag puts the final cost on an unlabelled row under cost0.
  hex("", &r.refine_info.cost, 1);
}

}  // namespace

bool digest_essential(const std::string& dir) {
  bool ok = true;
  for (const char* set : {"stereo01", "stereo12", "leuven_AB"}) {
    std::vector<double> u;
    std::ifstream js(dir + "/" + set + ".json");
    // A sidecar that did not open gives an empty string, which read_k then refuses.
    const std::string json((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
    double K1[9], K2[9];
    if (!read_pairs(dir + "/" + set + ".pairs.txt", u) || !read_k(json, "K1", K1) || !read_k(json, "K2", K2)) {
      ok = false;
      continue;
    }
    const int N = static_cast<int>(u.size() / 6);
    for (unsigned seed : {1u, 42u})
      for (double thr : {1.125, 4.5})
        for (bool refine : {true, false}) {
          EstimateOptions o;
          o.threshold = thr;
          o.confidence = 0.99;
          o.seeded = true;
          o.seed = seed;
          o.refine = refine ? RefineChoice::on : RefineChoice::off;
          char name[128];
          std::snprintf(name, sizeof name, "%s seed %u THRESHOLD %g Refine %d", set, seed, thr, refine ? 1 : 0);
          print(name, estimate_essential(u.data(), N, K1, K2, o));
        }
    if (std::string(set) == "stereo01") {
      // Fresh options: confidence keeps its default here, unlike the 0.99 of the loop above.
      EstimateOptions o;
      o.threshold = 1.125;
      o.seeded = true;
      o.seed = 1;
      o.refine = RefineChoice::by_mode;
      print("stereo01 K2 as K1 seed 1", estimate_essential(u.data(), N, K1, nullptr, o));
      // Same buffer with a count of 4, so just its first 24 doubles belong to the call.
      print("stereo01 4 pairs", estimate_essential(u.data(), 4, K1, K2, o));
      double bad[9];
      std::memcpy(bad, K2, sizeof bad);
      // Zeroes the bottom-right entry in a copy, leaving K2 itself intact.
      bad[8] = 0;
      print("stereo01 K2 not affine", estimate_essential(u.data(), N, K1, bad, o));
    }
  }
  return ok;
}

}  // namespace fuzz
}  // namespace kestrel
