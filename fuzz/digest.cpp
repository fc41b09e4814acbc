// kestrel_digest: the exact outputs of a fixed set of calls, for comparing
// two builds bit for bit (the i386 build against the x86-64 one).
//
//   kestrel_digest [--expect-threads N] DATA_DIR [FUZZ_INPUT_FOLDER...]
//   kestrel_digest --compare [--exact] DIGEST_A DIGEST_B
//   kestrel_digest --check GOLDEN DIGEST
//
// Runs every plug-in (and kestrelEstimate's fast mode) on the bundled real pairs of DATA_DIR and on synthetic
// sets (planar and non-planar scenes with noise and outliers, borders of the
// sample sizes, coordinates scaled by 1e6, duplicated pairs) with several
// seeds, LO on, off and negative and an inlier limit, through the in-process
// host. For each call it prints the error exit or the model as the hex of
// its nine doubles, INL as a 0/1 string and STATS. Every input of the fuzz
// folders given is run as well (decoded as the fuzzer decodes it) and
// printed the same way. Two builds that compute alike print the same text.
// The calls run at the thread count a run finds (robust/threads.h: the
// KESTREL_THREADS of the environment, else the CPU affinity); the digest sets
// none of its own. --expect-threads N first requires that count to be N, so
// that a comparison at a chosen count cannot pass at another one.
//
// --compare reads two such outputs and requires every call to have the same
// error exit, console, INL and STATS, bit for bit. The models must be the
// same bits with --exact (what the i386 and x86-64 builds give); without it
// they may differ in their last bits (at most 1e-9 of their largest entry),
// for comparing with a build whose LAPACK rounds otherwise. It prints how
// many models are bit-identical and the largest difference, and exits 1 on
// any other difference.
//
// --check compares a digest with the committed answers (fuzz/golden.txt) case
// by case: every golden case must be present and the same, bit for bit.
//
// The synthetic sets use only +, -, *, / and sqrt (correctly rounded on
// every target), so the inputs themselves are the same bits everywhere.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/call_target.h"
#include "fuzz/essential_digest.h"
#include "gateway/sim_host.h"
#include "robust/threads.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

bool read_pairs(const std::string& path, std::vector<double>& colmajor, std::size_t& n) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    std::string tok;
    while (ls >> tok) row.push_back(std::strtod(tok.c_str(), nullptr));
    if (!row.empty()) rows.push_back(std::move(row));
  }
  if (rows.size() != 6) return false;
  n = rows[0].size();
  for (const auto& r : rows)
    if (r.size() != n) return false;
  colmajor.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) colmajor[6 * i + j] = rows[j][i];
  return true;
}

// xorshift64*: the same doubles on every target.
struct Gen {
  std::uint64_t s;
  double uniform() {  // [0, 1)
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
  }
  double in(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double noise(double sigma) {  // roughly Gaussian: a sum of four uniforms
    return sigma * (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772;
  }
};

// A plane seen by two views: u1 = H u2 with a fixed homography.
std::vector<double> planar_set(int n, double sigma, double outliers, std::uint64_t seed, double scale) {
  Gen g{seed * 2654435761ULL + 1};
  const double H[9] = {0.9, 0.12, 25, -0.08, 1.05, -12, 1.5e-4, -8e-5, 1};  // row-major
  std::vector<double> u(6 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double* c = &u[6 * static_cast<std::size_t>(i)];
    const double x2 = g.in(0, 640), y2 = g.in(0, 480);
    const double w = H[6] * x2 + H[7] * y2 + H[8];
    double x1 = (H[0] * x2 + H[1] * y2 + H[2]) / w, y1 = (H[3] * x2 + H[4] * y2 + H[5]) / w;
    if (g.uniform() < outliers) {
      x1 = g.in(0, 640);
      y1 = g.in(0, 480);
    }
    c[0] = scale * (x1 + g.noise(sigma));
    c[1] = scale * (y1 + g.noise(sigma));
    c[2] = 1;
    c[3] = scale * x2;
    c[4] = scale * y2;
    c[5] = 1;
  }
  return u;
}

// A non-planar scene: camera 1 = K[I|0], camera 2 = K[R|t], R from a unit
// quaternion.
std::vector<double> scene_set(int n, double sigma, double outliers, std::uint64_t seed, double scale) {
  Gen g{seed * 40503ULL + 7};
  double q[4] = {1, g.in(-0.08, 0.08), g.in(-0.08, 0.08), g.in(-0.08, 0.08)};
  const double qn = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& x : q) x /= qn;
  const double a = q[0], b = q[1], c = q[2], d = q[3];
  const double R[9] = {a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c),
                       2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b),
                       2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d};
  const double t[3] = {g.in(0.6, 1.0), g.in(-0.2, 0.2), g.in(-0.1, 0.1)};
  const double f = 600, px = 320, py = 240;
  std::vector<double> u(6 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double* col = &u[6 * static_cast<std::size_t>(i)];
    const double Z = g.in(4, 8), X = Z * (g.in(0, 640) - px) / f, Y = Z * (g.in(0, 480) - py) / f;
    const double X2 = R[0] * X + R[1] * Y + R[2] * Z + t[0];
    const double Y2 = R[3] * X + R[4] * Y + R[5] * Z + t[1];
    const double Z2 = R[6] * X + R[7] * Y + R[8] * Z + t[2];
    double x1 = f * X / Z + px, y1 = f * Y / Z + py;
    double x2 = f * X2 / Z2 + px, y2 = f * Y2 / Z2 + py;
    if (g.uniform() < outliers) {
      x2 = g.in(0, 640);
      y2 = g.in(0, 480);
    }
    col[0] = scale * (x1 + g.noise(sigma));
    col[1] = scale * (y1 + g.noise(sigma));
    col[2] = 1;
    col[3] = scale * (x2 + g.noise(sigma));
    col[4] = scale * (y2 + g.noise(sigma));
    col[5] = 1;
  }
  return u;
}

void print_result(const std::string& name, const CallResult& r) {
  std::printf("case %s\n%s", name.c_str(), kestrel::fuzz::digest_of(r).c_str());
}

struct Runner {
  SimHost host;
  int failures = 0;

  // [M, INL, STATS] = plugin(u, thr, int32(lo), conf, inl_limit, max_samples[, seed])
  void run(const std::string& name, Plugin p, const std::vector<double>& u, double thr, int lo,
           double conf, double inl_limit, double max_samples, const double* seed) {
    std::vector<ArrayPtr> args;
    args.push_back(make_double(6, u.size() / 6, u.data()));
    args.push_back(make_scalar(thr));
    args.push_back(make_int32(lo));
    args.push_back(make_scalar(conf));
    args.push_back(make_scalar(inl_limit));
    args.push_back(make_scalar(max_samples));
    if (seed) args.push_back(make_scalar(*seed));
    std::vector<const HostArray*> in;
    for (auto& a : args) in.push_back(a.get());
    const CallResult r = host.call(p, 3, in);
    if (r.errored || r.leaked || r.wrote_past_slots) ++failures;
    print_result(std::string(plugin_name(p)) + " " + name, r);
  }

  // [M, INL, STATS, INFO] = kestrelEstimate(kind, u, thr, 'Mode', 'fast', 'Seed', seed, 'LO', lo, 'Refine', refine)
  void run_fast(const std::string& name, const char* kind, const std::vector<double>& u, double thr, double seed,
                bool lo, bool refine) {
    std::vector<ArrayPtr> args;
    args.push_back(make_string(kind));
    args.push_back(make_double(6, u.size() / 6, u.data()));
    args.push_back(make_scalar(thr));
    args.push_back(make_string("Mode"));
    args.push_back(make_string("fast"));
    args.push_back(make_string("Confidence"));
    args.push_back(make_scalar(0.99));
    args.push_back(make_string("Seed"));
    args.push_back(make_scalar(seed));
    args.push_back(make_string("LO"));
    args.push_back(make_scalar(lo ? 1 : 0));
    args.push_back(make_string("Refine"));
    args.push_back(make_scalar(refine ? 1 : 0));
    std::vector<const HostArray*> in;
    for (auto& a : args) in.push_back(a.get());
    const CallResult r = host.call(Plugin::Estimate, 4, in);
    if (r.errored || r.leaked || r.wrote_past_slots) ++failures;
    print_result(std::string("kestrelEstimate fast ") + kind + " " + name, r);
  }
};

// The fast mode (kestrelEstimate 'Mode', 'fast'): H on graf1_3, F and Fiter
// on stereo01, three seeds, the local optimisation and the refinement on
// and off; sets above the size where its passes split over threads; and
// runs long enough for their samples to go to the workers.
void run_fast_mode(Runner& R, const std::vector<double>& graf, const std::vector<double>& stereo) {
  struct Kind {
    const char* kind;
    const std::vector<double>* u;
    const char* set;
  } kinds[] = {{"H", &graf, "graf1_3"}, {"F", &stereo, "stereo01"}, {"Fiter", &stereo, "stereo01"}};
  for (const Kind& k : kinds)
    for (double seed : {1.0, 42.0, 7777.0})
      for (bool lo : {true, false})
        for (bool refine : {true, false})
          R.run_fast(std::string(k.set) + " seed " + std::to_string(static_cast<int>(seed)) + " LO " +
                         std::to_string(lo ? 1 : 0) + " Refine " + std::to_string(refine ? 1 : 0),
                     k.kind, *k.u, 2.25, seed, lo, refine);
  for (const char* kind : {"H", "F", "Fiter"}) {
    const bool hom = kind[0] == 'H';
    const std::vector<double> big = hom ? planar_set(9000, 0.7, 0.5, 12, 1) : scene_set(9000, 0.7, 0.5, 12, 1);
    R.run_fast(std::string(hom ? "planar" : "scene") + " 9000 outliers 0.5", kind, big, 4, 3, true, true);
  }
  // 33000 pairs: the homography's passes split over the threads (from 32768
  // pairs on), a model that survives the test's first 4096 pairs among them.
  R.run_fast("planar 33000 outliers 0.4", "H", planar_set(33000, 0.7, 0.4, 13, 1), 4, 5, true, false);
  // Long runs (thousands of samples): their samples are evaluated on the
  // workers, in rounds, at every thread count but one.
  R.run_fast("planar 12000 outliers 0.9", "H", planar_set(12000, 0.7, 0.9, 14, 1), 4, 7, true, true);
  const std::vector<double> scene = scene_set(4000, 0.7, 0.8, 15, 1);
  R.run_fast("scene 4000 outliers 0.8", "F", scene, 4, 8, true, true);
  R.run_fast("scene 4000 outliers 0.8", "Fiter", scene, 4, 9, true, false);
}

std::vector<std::string> read_lines(const char* path, bool& ok) {
  std::ifstream in(path);
  ok = static_cast<bool>(in);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The doubles of a digest line "  out1 3x3 <hex> ...", or false.
bool model_line(const std::string& l, std::vector<double>& v) {
  std::istringstream is(l);
  std::string tag, size, hex;
  if (!(is >> tag >> size) || tag != "out1" || size != "3x3") return false;
  v.clear();
  while (is >> hex) {
    const std::uint64_t bits = std::strtoull(hex.c_str(), nullptr, 16);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    v.push_back(d);
  }
  return v.size() == 9;
}

int compare(const char* a_path, const char* b_path, bool exact) {
  bool ok_a = false, ok_b = false;
  const std::vector<std::string> a = read_lines(a_path, ok_a), b = read_lines(b_path, ok_b);
  if (!ok_a || !ok_b) {
    std::fprintf(stderr, "kestrel_digest: cannot read %s\n", ok_a ? b_path : a_path);
    return 2;
  }
  if (a.size() != b.size()) {
    std::printf("different number of lines: %zu and %zu\n", a.size(), b.size());
    return 1;
  }
  std::string name;
  int calls = 0, models = 0, models_same = 0, models_far = 0, others = 0;
  double worst = 0.0;
  std::string worst_case;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].rfind("case ", 0) == 0) {
      name = a[k];
      ++calls;
    }
    std::vector<double> ma, mb;
    const bool is_model = model_line(a[k], ma) && model_line(b[k], mb);
    if (is_model) ++models;
    if (a[k] == b[k]) {
      models_same += is_model;
      continue;
    }
    bool close = is_model && !exact;
    double scale = 0.0, diff = 0.0;
    for (std::size_t i = 0; close && i < 9; ++i) {
      if (!std::isfinite(ma[i]) || !std::isfinite(mb[i])) close = false;  // such bits must agree
      scale = std::fmax(scale, std::fabs(ma[i]));
      diff = std::fmax(diff, std::fabs(ma[i] - mb[i]));
    }
    if (close && diff <= 1e-9 * scale) {
      if (diff / scale > worst) {
        worst = diff / scale;
        worst_case = name;
      }
      continue;
    }
    if (is_model)
      ++models_far;
    else
      ++others;
    if (models_far + others <= 20)
      std::printf("%s\n  < %.200s\n  > %.200s\n", name.c_str(), a[k].c_str(), b[k].c_str());
  }
  std::printf("%d calls: %d models, %d of them bit-identical", calls, models, models_same);
  if (models_same + models_far < models)
    std::printf("; the others within %.3g of their largest entry (largest in %s)", worst, worst_case.c_str());
  if (models_far) std::printf("; %d models differ%s", models_far, exact ? "" : " by more");
  std::printf("; error exits, consoles, INL and STATS: %s\n",
              others ? (std::to_string(others) + " lines differ").c_str() : "all the same");
  return models_far + others ? 1 : 0;
}

// The cases of a digest, in file order: the "case ..." line and the lines
// that follow it up to the next case.
struct Case {
  std::string name;
  std::vector<std::string> lines;
};

std::vector<Case> cases_of(const std::vector<std::string>& lines) {
  std::vector<Case> out;
  for (const std::string& l : lines) {
    if (l.rfind("case ", 0) == 0)
      out.push_back(Case{l, {}});
    else if (!out.empty())
      out.back().lines.push_back(l);
  }
  return out;
}

// --check: every case of GOLDEN must be in CURRENT with the same lines, bit
// for bit. Cases of CURRENT that GOLDEN does not hold (an input added to the
// fuzz corpus later) are counted and listed, not failed.
int check(const char* golden_path, const char* current_path) {
  bool ok_g = false, ok_c = false;
  const std::vector<Case> g = cases_of(read_lines(golden_path, ok_g));
  const std::vector<Case> c = cases_of(read_lines(current_path, ok_c));
  if (!ok_g || !ok_c) {
    std::fprintf(stderr, "kestrel_digest: cannot read %s\n", ok_g ? current_path : golden_path);
    return 2;
  }
  std::map<std::string, const Case*> by_name;
  for (const Case& k : c) by_name.emplace(k.name, &k);
  int missing = 0, differ = 0;
  for (const Case& k : g) {
    const auto it = by_name.find(k.name);
    if (it == by_name.end()) {
      if (++missing <= 20) std::printf("missing: %s\n", k.name.c_str());
      continue;
    }
    const Case& n = *it->second;
    if (n.lines == k.lines) continue;
    if (++differ <= 20) {
      std::printf("%s\n", k.name.c_str());
      for (std::size_t i = 0; i < std::max(k.lines.size(), n.lines.size()); ++i) {
        const std::string a = i < k.lines.size() ? k.lines[i] : "(none)";
        const std::string b = i < n.lines.size() ? n.lines[i] : "(none)";
        if (a != b) std::printf("  golden  %.200s\n  current %.200s\n", a.c_str(), b.c_str());
      }
    }
  }
  std::map<std::string, int> golden_names;
  for (const Case& k : g) golden_names.emplace(k.name, 0);
  int extra = 0;
  for (const Case& k : c)
    if (!golden_names.count(k.name) && ++extra <= 20) std::printf("not in the golden file: %s\n", k.name.c_str());
  std::printf("%zu golden calls: %d differ, %d missing; %d calls not in the golden file\n", g.size(), differ,
              missing, extra);
  return differ + missing ? 1 : 0;
}

}  // namespace

// The opt-in refinement, pinned like the plug-ins: each plug-in on its real
// pairs, seeded, then kestrelRefine on its model and mask (H for kestrelH
// and kestrelHiter, F for kestrelF and kestrelFiter), at two thresholds.
// Runs after every other case: the seeded calls move the generator, and no
// unseeded case follows them.
void run_refinements(Runner& R, const std::vector<double>& graf, const std::vector<double>& stereo) {
  const Plugin plugins[] = {Plugin::H, Plugin::Hiter, Plugin::F, Plugin::Fiter};
  for (Plugin p : plugins) {
    const bool hom = p == Plugin::H || p == Plugin::Hiter;
    const std::vector<double>& u = hom ? graf : stereo;
    const std::string set = hom ? "graf1_3" : "stereo01";
    for (double seed : {1.0, 42.0, 7777.0})
      for (double thr : {2.25, 4.5}) {
        ArrayPtr pairs = make_double(6, u.size() / 6, u.data());
        ArrayPtr t = make_scalar(thr), lo = make_int32(1), conf = make_scalar(0.99), lim = make_scalar(0),
                 samples = make_scalar(100000), sd = make_scalar(seed);
        const CallResult est =
            R.host.call(p, 3, {pairs.get(), t.get(), lo.get(), conf.get(), lim.get(), samples.get(), sd.get()});
        if (est.errored || est.out.size() != 3) {
          ++R.failures;
          continue;
        }
        ArrayPtr kind = make_string(hom ? "H" : "F");
        const CallResult r =
            R.host.call(Plugin::Refine, 3, {pairs.get(), est.out[0].get(), est.out[1].get(), t.get(), kind.get()});
        if (r.errored || r.leaked || r.wrote_past_slots) ++R.failures;
        char name[160];
        std::snprintf(name, sizeof name, "kestrelRefine after %s %s seed %d THRESHOLD %g", plugin_name(p),
                      set.c_str(), static_cast<int>(seed), thr);
        print_result(name, r);
      }
  }
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--check") == 0) return check(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "--compare") == 0) {
    const bool exact = argc == 5 && std::strcmp(argv[2], "--exact") == 0;
    if (argc != 4 + exact) {
      std::fprintf(stderr, "usage: kestrel_digest --compare [--exact] DIGEST_A DIGEST_B\n");
      return 2;
    }
    return compare(argv[2 + exact], argv[3 + exact], exact);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--expect-threads") == 0) {
    const int expected = parse_thread_count(argv[2]);
    if (expected == 0 || run_threads() != expected) {
      std::fprintf(stderr, "kestrel_digest: the calls would run at %d threads, not at %s\n", run_threads(), argv[2]);
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: kestrel_digest [--expect-threads N] DATA_DIR [FUZZ_INPUT_FOLDER...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<double> graf, stereo;
  std::size_t ng = 0, ns = 0;
  if (!read_pairs(dir + "/graf1_3.pairs.txt", graf, ng) || !read_pairs(dir + "/stereo01.pairs.txt", stereo, ns)) {
    std::fprintf(stderr, "kestrel_digest: cannot read the pairs in %s\n", dir.c_str());
    return 2;
  }

  Runner R;
  const double seeds[] = {1, 42, 7777};
  const Plugin homographies[] = {Plugin::H, Plugin::Hiter};
  const Plugin fundamentals[] = {Plugin::F, Plugin::Fiter};
  for (Plugin p : homographies) {
    for (double s : seeds)
      for (int lo : {1, 0, -1})
        R.run("graf1_3 seed " + std::to_string(static_cast<int>(s)) + " LO " + std::to_string(lo), p, graf,
              2.25, lo, 0.99, 0, 100000, &s);
    const double s = 5;
    R.run("graf1_3 INL_LIMIT 40", p, graf, 2.25, 1, 0.99, 40, 100000, &s);
    R.run("graf1_3 then unseeded", p, graf, 4, 1, 0.95, 0, 100000, nullptr);
    for (std::uint64_t set = 1; set <= 3; ++set) {
      const double ss = static_cast<double>(set);
      for (int lo : {1, 0})
        R.run("planar 300 set " + std::to_string(set) + " LO " + std::to_string(lo), p,
              planar_set(300, 0.7, 0.45, set, 1), 4, lo, 0.99, 0, 100000, &ss);
    }
    for (int n : {4, 5, 9, 10})
      R.run("planar clean " + std::to_string(n), p, planar_set(n, 0, 0, 17, 1), 1, 1, 0.95, 0, 1000, &seeds[0]);
    R.run("planar scaled 1e6", p, planar_set(200, 0.5, 0.3, 4, 1e6), 4e12, 1, 0.99, 0, 100000, &seeds[1]);
    std::vector<double> dup = planar_set(120, 0.5, 0.3, 5, 1);
    for (std::size_t i = 60; i < 120; ++i)
      for (int k = 0; k < 6; ++k) dup[6 * i + k] = dup[6 * (i % 7) + k];
    R.run("planar duplicated", p, dup, 4, 1, 0.99, 0, 2000, &seeds[2]);
  }
  for (Plugin p : fundamentals) {
    for (double s : seeds)
      for (int lo : {1, 0})
        R.run("stereo01 seed " + std::to_string(static_cast<int>(s)) + " LO " + std::to_string(lo), p, stereo,
              2.25, lo, 0.99, 0, 100000, &s);
    const double s = 5;
    R.run("stereo01 INL_LIMIT 50", p, stereo, 2.25, 1, 0.99, 50, 100000, &s);
    R.run("stereo01 then unseeded", p, stereo, 4, 1, 0.95, 0, 100000, nullptr);
    for (std::uint64_t set = 1; set <= 3; ++set) {
      const double ss = static_cast<double>(set);
      for (int lo : {1, 0})
        R.run("scene 300 set " + std::to_string(set) + " LO " + std::to_string(lo), p,
              scene_set(300, 0.7, 0.45, set, 1), 4, lo, 0.99, 0, 100000, &ss);
    }
    for (int n : {7, 8, 9, 10})
      R.run("scene clean " + std::to_string(n), p, scene_set(n, 0, 0, 23, 1), 1, 1, 0.95, 0, 1000, &seeds[0]);
    R.run("scene scaled 1e6", p, scene_set(250, 0.5, 0.3, 4, 1e6), 4e12, 1, 0.99, 0, 100000, &seeds[1]);
    std::vector<double> dup = scene_set(150, 0.5, 0.3, 5, 1);
    for (std::size_t i = 80; i < 150; ++i)
      for (int k = 0; k < 6; ++k) dup[6 * i + k] = dup[6 * (i % 11) + k];
    R.run("scene duplicated", p, dup, 4, 1, 0.99, 0, 2000, &seeds[2]);
  }

  // A sweep of the settings on the real pairs, every plug-in: seeds, LO on,
  // off and negative, with and without an inlier limit, two confidences;
  // each plug-in also on the other pair, and a seeded call followed by two
  // unseeded ones (the generator state a call leaves behind).
  const double sweep_seeds[] = {1, 42, 7777, 31337};
  const Plugin plugins[] = {Plugin::H, Plugin::Hiter, Plugin::F, Plugin::Fiter};
  for (Plugin p : plugins) {
    const bool hom = p == Plugin::H || p == Plugin::Hiter;
    const std::vector<double>& own = hom ? graf : stereo;
    const std::vector<double>& other = hom ? stereo : graf;
    const std::string own_name = hom ? "graf1_3" : "stereo01", other_name = hom ? "stereo01" : "graf1_3";
    for (double s : sweep_seeds)
      for (int lo : {1, 0, -1})
        for (double lim : {0.0, 40.0})
          for (double conf : {0.95, 0.99})
            R.run("sweep " + own_name + " seed " + std::to_string(static_cast<int>(s)) + " LO " +
                      std::to_string(lo) + " INL_LIMIT " + std::to_string(static_cast<int>(lim)) + " CONF " +
                      (conf == 0.95 ? "0.95" : "0.99"),
                  p, own, 4, lo, conf, lim, 100000, &s);
    for (int lo : {1, 0})
      R.run("sweep " + other_name + " LO " + std::to_string(lo), p, other, 2.25, lo, 0.95, 0, 100000,
            &sweep_seeds[1]);
    R.run("sweep " + own_name + " seeded 99", p, own, 2.25, 1, 0.95, 0, 100000, &sweep_seeds[0]);
    R.run("sweep " + own_name + " unseeded 1", p, own, 2.25, 1, 0.95, 0, 100000, nullptr);
    R.run("sweep " + own_name + " unseeded 2", p, own, 2.25, 0, 0.99, 0, 100000, nullptr);
    // Larger synthetic sets at inlier ratios 0.5 and 0.2.
    for (double outliers : {0.5, 0.8})
      for (int lo : {1, 0}) {
        const double s = 3;
        const std::vector<double> set =
            hom ? planar_set(2000, 0.7, outliers, 11, 1) : scene_set(2000, 0.7, outliers, 11, 1);
        R.run(std::string(hom ? "planar" : "scene") + " 2000 outliers " + (outliers == 0.5 ? "0.5" : "0.8") +
                  " LO " + std::to_string(lo),
              p, set, 4, lo, 0.99, 0, 100000, &s);
      }
  }

  run_fast_mode(R, graf, stereo);

  // The fuzz inputs: odd values everywhere, run as the fuzzer runs them.
  for (int k = 2; k < argc; ++k) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[k]))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      std::printf("case fuzz %s: %s", f.filename().string().c_str(),
                  kestrel::fuzz::digest_call_bytes(data, bytes.size()).c_str());
    }
  }
  run_refinements(R, graf, stereo);
  if (!kestrel::fuzz::digest_essential(dir)) ++R.failures;  // seeded, after every other case
  if (R.failures) {
    std::fprintf(stderr, "kestrel_digest: %d fixed calls failed\n", R.failures);
    return 1;
  }
  return 0;
}
