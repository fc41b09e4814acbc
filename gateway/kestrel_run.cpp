// kestrel_run: the plug-ins without a host. Reads TC_PAIRS from a text file
// (6 lines of N numbers, row j = coordinate j of every pair), runs one
// plug-in's entry point on the in-process host and prints its outputs.
//
//   kestrel_run PLUGIN FILE THRESHOLD [LO [CONF [INL_LIMIT [MAX_SAMPLES [RAND_SEED]]]]]
//
// PLUGIN is kestrelH, kestrelHiter, kestrelF or kestrelFiter; LO defaults to 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/sim_host.h"

using namespace kestrel;

namespace {

// Collects the file's rows first and transposes them at the end, since the array layout can only
// be filled once every row's length is known. Each failure prints its reason to stderr and returns
// false; `n` may already be changed by then, so callers must use the outputs only on true.
bool read_pairs(const char* path, std::vector<double>& colmajor, std::size_t& n) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kestrel_run: cannot open %s\n", path);
    return false;
  }
  std::vector<std::vector<double>> rows;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::istringstream ls(line);
    std::vector<double> row;
    std::string tok;
    while (ls >> tok) {
      char* end = nullptr;
      const double v = std::strtod(tok.c_str(), &end);
      // A token must be consumed whole: "1.5x" stops at the x and "1,2" at the comma, so both are
      // rejected instead of being read as 1.5 and 1.
      if (*end != '\0') {
        std::fprintf(stderr, "kestrel_run: %s:%d: not a number: %s\n", path, lineno, tok.c_str());
        return false;
      }
      row.push_back(v);
    }
    // Blank lines may separate rows; they add no row but still advance `lineno`, so messages match
    // the file.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  // Also turns away an empty file, which keeps the rows[0] access below valid.
  if (rows.size() != 6) {
    std::fprintf(stderr, "kestrel_run: %s: expected 6 rows, found %zu\n", path, rows.size());
    return false;
  }
  n = rows[0].size();
  for (int j = 0; j < 6; ++j)
    if (rows[j].size() != n) {
      std::fprintf(stderr, "kestrel_run: %s: row %d has %zu values, row 1 has %zu\n", path, j + 1,
                   rows[j].size(), n);
      return false;
    }
  // Pair i takes six consecutive doubles: coordinate 1 of pair 2 (both from 0) lands at 6 * 2 + 1
  // = 13.
  colmajor.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) colmajor[6 * i + j] = rows[j][i];
  return true;
}

}  // namespace

// Exit status: 2 for bad arguments, 1 for an unreadable file or a failed call, 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: kestrel_run PLUGIN FILE THRESHOLD [LO [CONF [INL_LIMIT [MAX_SAMPLES "
                 "[RAND_SEED]]]]]\n  PLUGIN: kestrelH, kestrelHiter, kestrelF or kestrelFiter\n");
    return 2;
  }
  Plugin which;
  const std::string name = argv[1];
  if (name == "kestrelH") which = Plugin::H;
  else if (name == "kestrelHiter") which = Plugin::Hiter;
  else if (name == "kestrelF") which = Plugin::F;
  else if (name == "kestrelFiter") which = Plugin::Fiter;
  else {
    std::fprintf(stderr, "kestrel_run: unknown plug-in %s\n", argv[1]);
    return 2;
  }
  std::vector<double> u;
  std::size_t n = 0;
  if (!read_pairs(argv[2], u, n)) return 1;

  std::vector<ArrayPtr> args;
  args.push_back(make_double(6, n, u.data()));
  args.push_back(make_scalar(std::atof(argv[3])));
  args.push_back(make_int32(argc > 4 ? std::atoi(argv[4]) : 1));
  // Only the arguments given are passed on, so the entry point sees a shorter list and sets the
  // remaining defaults itself.
  for (int k = 5; k < argc; ++k) args.push_back(make_scalar(std::atof(argv[k])));
  // Borrowed pointers: `args` keeps ownership and must outlive the call.
  std::vector<const HostArray*> in;
  for (auto& a : args) in.push_back(a.get());

  SimHost host;
  const auto t0 = std::chrono::steady_clock::now();
  CallResult r = host.call(which, 3, in);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Printed before the error check, so console text from a failed call still appears.
  std::fputs(r.console.c_str(), stdout);
  if (r.errored) {
    std::fprintf(stderr, "%s: %s", name.c_str(), r.error.c_str());
    return 1;
  }
  if (!r.out[0]) return 0;  // usage printed
  const HostArray& M = *r.out[0];
  const HostArray& inl = *r.out[1];
  const HostArray& st = *r.out[2];
  std::printf("%s on %zu pairs (%.1f ms)\n", name.c_str(), n, ms);
  std::printf("model (3x3, as the host reads it):\n");
  for (int i = 0; i < 3; ++i)
    std::printf("  % .10g  % .10g  % .10g\n", M.d[i], M.d[i + 3], M.d[i + 6]);
  std::size_t count = 0;
  for (std::uint8_t b : inl.b) count += b;
  std::printf("inliers: %zu of %zu\n", count, n);
  std::printf("STATS[0..2]: %d %d %d\n", st.i[0], st.i[1], st.i[2]);
  return 0;
}
