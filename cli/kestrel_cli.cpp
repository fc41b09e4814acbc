// kestrel: the four plug-ins from the command line. Reads correspondences
// from a text or CSV file, runs one plug-in's entry point on the in-process
// host (so the outputs are exactly the MEX files' for the same arguments)
// and writes the model, the inliers and the statistics as text or JSON.
// `kestrel --help` documents the options, the formats and the exit codes.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/sim_host.h"
#include "robust/threads.h"

using namespace kestrel;

namespace {

// Exit codes.
constexpr int kOk = 0;
constexpr int kEstimatorError = 1;  // the plug-in's error exit (e.g. --conf above 1)
constexpr int kUsage = 2;           // the command line is wrong
constexpr int kBadInput = 3;        // the file cannot be read or is not a correspondence table

const char* const kHelp =
    "Usage: kestrel --model H|Hiter|F|Fiter --threshold T [options] FILE\n"
    "\n"
    "Robust two-view geometry: estimates a plane homography (H, Hiter) or a\n"
    "fundamental matrix (F, Fiter) from point correspondences by RANSAC with\n"
    "local optimisation, exactly as the MEX plug-ins kestrelH, kestrelHiter,\n"
    "kestrelF and kestrelFiter do for the same arguments.\n"
    "\n"
    "FILE (or - for standard input) holds the correspondences in one of three layouts:\n"
    "  6xn  six rows of N numbers, as the plug-ins take TC_PAIRS:\n"
    "       x1, y1, w1, x2, y2, w2 of every pair (give w = 1);\n"
    "  nx4  N rows of four numbers, one pair a row: x1 y1 x2 y2 (w = 1);\n"
    "  nx6  N rows of six numbers, one pair a row: x1 y1 w1 x2 y2 w2.\n"
    "Numbers are separated by blanks or by commas (CSV; then every field must\n"
    "hold a number). Blank lines and everything after '#' are ignored; a first\n"
    "line without any number is taken as a CSV header; a UTF-8 byte-order mark\n"
    "at the start of the file is skipped. Text in another encoding (UTF-16)\n"
    "is not read: its NUL bytes are no part of a number. nan and inf are read as\n"
    "numbers and treated as the plug-ins treat them: a pair with an x or y that\n"
    "is not finite makes every score NaN, so no model can win; a warning on\n"
    "standard error counts such pairs.\n"
    "A FILE whose name starts with '-' is given after '--' (or as ./-name).\n"
    "\n"
    "Options (the plug-ins' arguments; '--opt=value' works too):\n"
    "  --model M        H, Hiter (homography, 4-point samples, iterated least squares),\n"
    "                   F (fundamental matrix, 7-point samples, inner RANSAC) or\n"
    "                   Fiter (fundamental matrix, iterated reweighted least squares).\n"
    "                   Required.\n"
    "  --threshold T    inlier threshold on the squared Sampson distance, pixels^2\n"
    "                   (2 px -> 4). Required.\n"
    "  --lo N           local optimisation, an integer: > 0 on, 0 off; for H/Hiter a\n"
    "                   negative value runs none but counts the trigger rule's firings.\n"
    "                   Default 1.\n"
    "  --conf C         confidence of the stopping rule; above 1 is an error. Default 0.95.\n"
    "  --inl-limit L    at most L inliers (a random subset) in each least-squares refit;\n"
    "                   0, < 1, inf or nan: no limit. Default: no limit.\n"
    "  --max-samples S  at most S samples (truncated toward zero, saturated to the\n"
    "                   32-bit range). Default 100000.\n"
    "  --seed S         seeds the generator first (truncated, saturated). Default: the\n"
    "                   generator's initial state, as after seed 1.\n"
    "  --format F       auto (default), 6xn, nx4 or nx6. auto takes 6xn for six rows\n"
    "                   of equal length other than 4 and 6, nx4 for rows of four\n"
    "                   values, nx6 for rows of six; six rows of four or of six values\n"
    "                   are ambiguous and need --format.\n"
    "  --output O       text (default) or json.\n"
    "  --refine         refine the final model over its inliers as kestrelRefine does\n"
    "                   (a robust Sampson cost at the noise scale the matches show)\n"
    "                   and report the inliers of the refined model, with\n"
    "                   the refinement's status (0 refined, 1 unchanged, 2 too few\n"
    "                   inliers, 3 degenerate, 4 not finite). Default off.\n"
    "  --threads N      run the estimation with N threads, an integer from 1 to 256\n"
    "                   (1: this thread alone). Default: the environment variable\n"
    "                   KESTREL_THREADS, else all the CPUs the process may run on.\n"
    "  --help           this text.\n"
    "\n"
    "Output, in the plug-ins' conventions: the model M as a 3x3 matrix (row by row)\n"
    "with (x1, y1, 1)' ~ M (x2, y2, 1)' for H, (x1, y1, 1) M (x2, y2, 1)' = 0 for F,\n"
    "scale and sign arbitrary, zeros when no model was found; the inliers as\n"
    "0-based pair indices (the order of the pairs in FILE); the statistics: samples\n"
    "drawn, local optimisations run, and for H the samples rejected by the\n"
    "orientation test, for F the histogram (entry m: samples whose best candidate\n"
    "had m inliers). JSON keys: plugin, pairs, model, inliers, inlier_count,\n"
    "stats {samples, local_optimisations, orientation_rejections | histogram},\n"
    "stats_row (the plug-in's STATS, N + 3 integers). Non-finite model entries are\n"
    "null in JSON. Lines the estimator prints go to standard error.\n"
    "\n"
    "Threads: without --threads, KESTREL_THREADS gives the count when it holds a\n"
    "positive integer (larger than 256: 256); any other value is ignored as if it\n"
    "were unset, and then every CPU of the process's affinity is used. The output\n"
    "never depends on the count, only the speed does.\n"
    "\n"
    "Exit codes:\n"
    "  0  the estimation ran (whether or not a model was found)\n"
    "  1  the estimator refused the arguments (its message on standard error), or\n"
    "     memory ran out\n"
    "  2  the command line is wrong\n"
    "  3  FILE cannot be read or is not a table of correspondences (the message gives\n"
    "     the line number), or the output cannot be written\n"
    "\n"
    "Ctrl-C (SIGINT) keeps its default action: it ends the tool at once, before\n"
    "anything is written (the shell reports status 130).\n";

struct Options {
  std::optional<Plugin> plugin;
  std::optional<double> threshold;
  std::int32_t lo = 1;
  // The plug-ins' optional inputs CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED.
  std::optional<double> optional_args[4];
  std::string format = "auto";
  std::string output = "text";
  std::string file;
  bool refine = false;
  int threads = 0;  // --threads; 0: KESTREL_THREADS or the CPUs
};

struct UsageError {
  std::string msg;
};
struct InputError {
  std::string msg;
};

// A whole field as a number; a NUL byte anywhere (a UTF-16 file, a stray
// byte) makes it none, since strtod would stop there.
bool parse_double(const std::string& s, double& x) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  x = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();  // out of range gives +-inf or 0 as strtod rounds, which is fine
}

// A field as it can be shown in a message: bytes outside printable ASCII
// (NUL, a byte-order mark, UTF-16) as \xNN.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

Options parse_args(int argc, char** argv, bool& help) {
  Options o;
  help = false;
  std::vector<std::string> positional;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--help" || a == "-h") {
      help = true;
      return o;
    }
    if (a == "--refine") {
      o.refine = true;
      continue;
    }
    if (a == "--") {
      for (++k; k < argc; ++k) positional.push_back(argv[k]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {  // a FILE, or - for standard input
      positional.push_back(a);
      continue;
    }
    if (a.compare(0, 2, "--") != 0) throw UsageError{"unknown option " + a};
    std::string name = a, value;
    const std::size_t eq = a.find('=');
    bool has_value = false;
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    static const char* const kKnown[] = {"--model", "--threshold", "--lo", "--conf", "--inl-limit",
                                         "--max-samples", "--seed", "--format", "--output", "--threads"};
    bool known = false;
    for (const char* n : kKnown) known = known || name == n;
    if (!known) throw UsageError{"unknown option " + name};
    if (!has_value) {
      if (k + 1 >= argc) throw UsageError{name + " needs a value"};
      value = argv[++k];
    }
    double x = 0;
    if (name == "--model") {
      if (value == "H") o.plugin = Plugin::H;
      else if (value == "Hiter") o.plugin = Plugin::Hiter;
      else if (value == "F") o.plugin = Plugin::F;
      else if (value == "Fiter") o.plugin = Plugin::Fiter;
      else throw UsageError{"--model: expected H, Hiter, F or Fiter, got '" + value + "'"};
    } else if (name == "--lo") {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') throw UsageError{"--lo: expected an integer, got '" + value + "'"};
      if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw UsageError{"--lo: outside the int32 range: " + value};
      o.lo = static_cast<std::int32_t>(v);
    } else if (name == "--threads") {
      // Decimal digits only: no sign, no blanks, no fraction.
      char* end = nullptr;
      errno = 0;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno == ERANGE || v < 1 ||
          v > kMaxThreads)
        throw UsageError{"--threads: expected an integer from 1 to " + std::to_string(kMaxThreads) + ", got '" +
                         value + "'"};
      o.threads = static_cast<int>(v);
    } else if (name == "--format") {
      if (value != "auto" && value != "6xn" && value != "nx4" && value != "nx6")
        throw UsageError{"--format: expected auto, 6xn, nx4 or nx6, got '" + value + "'"};
      o.format = value;
    } else if (name == "--output") {
      if (value != "text" && value != "json")
        throw UsageError{"--output: expected text or json, got '" + value + "'"};
      o.output = value;
    } else {
      if (!parse_double(value, x)) throw UsageError{name + ": expected a number, got '" + value + "'"};
      if (name == "--threshold") o.threshold = x;
      else if (name == "--conf") o.optional_args[0] = x;
      else if (name == "--inl-limit") o.optional_args[1] = x;
      else if (name == "--max-samples") o.optional_args[2] = x;
      else o.optional_args[3] = x;
    }
  }
  if (positional.empty()) throw UsageError{"no input FILE given"};
  if (positional.size() > 1) throw UsageError{"more than one input FILE given: '" + positional[1] + "'"};
  if (!o.plugin) throw UsageError{"--model is required"};
  if (!o.threshold) throw UsageError{"--threshold is required"};
  o.file = positional[0];
  return o;
}

// ------------------------------------------------------------ the input

struct Row {
  int line;
  std::vector<double> v;
};

std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::vector<Row> read_rows(std::istream& in, const std::string& name) {
  std::vector<Row> rows;
  std::string line;
  int lineno = 0;
  bool header_allowed = true;
  while (std::getline(in, line)) {
    ++lineno;
    if (lineno == 1 && line.compare(0, 3, "\xef\xbb\xbf") == 0) line.erase(0, 3);  // a UTF-8 byte-order mark
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    if (line.find(',') != std::string::npos) {
      std::string f;
      std::istringstream ls(line);
      while (std::getline(ls, f, ',')) fields.push_back(trim(f));
      if (line.back() == ',') fields.push_back("");
    } else {
      std::istringstream ls(line);
      for (std::string f; ls >> f;) fields.push_back(f);
    }
    Row r{lineno, {}};
    int numbers = 0;
    std::string first_bad;
    std::size_t bad_index = 0;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      double x = 0;
      if (parse_double(fields[k], x)) {
        ++numbers;
        r.v.push_back(x);
      } else if (first_bad.empty() && bad_index == 0) {
        first_bad = fields[k];
        bad_index = k + 1;
      }
    }
    if (bad_index) {
      if (numbers == 0 && header_allowed && line.find('\0') == std::string::npos) {  // a CSV header (text)
        header_allowed = false;
        continue;
      }
      throw InputError{name + ":" + std::to_string(lineno) + ": field " + std::to_string(bad_index) +
                       (first_bad.empty() ? " is empty" : " is not a number: '" + shown(first_bad) + "'")};
    }
    header_allowed = false;
    rows.push_back(std::move(r));
  }
  if (in.bad() || (&in == &std::cin && std::ferror(stdin))) throw InputError{name + ": read error"};
  return rows;
}

// TC_PAIRS (column-major 6 x N) from the rows, in the layout asked for or detected.
std::vector<double> to_pairs(const std::vector<Row>& rows, std::string format, const std::string& name,
                             std::size_t& n) {
  const std::string where = name + ":";
  if (format == "auto") {
    bool six_equal = rows.size() == 6;
    for (const Row& r : rows) six_equal = six_equal && r.v.size() == rows[0].v.size();
    const std::size_t first = rows.empty() ? 4 : rows[0].v.size();
    if (six_equal && first == 4)
      throw InputError{where + " six rows of four values: either 4 pairs (6xn) or 6 pairs (nx4); "
                       "say which with --format 6xn or --format nx4"};
    if (six_equal && first == 6)
      throw InputError{where + " six rows of six values: either 6 pairs in columns (6xn) or 6 pairs in rows "
                       "x1 y1 w1 x2 y2 w2 (nx6); say which with --format 6xn or --format nx6"};
    if (rows.size() == 6 && first != 4 && first != 6) format = "6xn";
    else if (first == 4) format = "nx4";
    else if (first == 6) format = "nx6";
    else
      throw InputError{where + std::to_string(rows[0].line) + ": cannot tell the layout: " +
                       std::to_string(rows.size()) + " rows, the first with " +
                       std::to_string(rows[0].v.size()) +
                       " values; expected 6 rows of N values (6xn) or rows of 4 values x1 y1 x2 y2 (nx4)"
                       " or of 6 values x1 y1 w1 x2 y2 w2 (nx6)"};
  }
  std::vector<double> u;
  if (format == "6xn") {
    if (rows.size() != 6)
      throw InputError{where + " expected 6 rows (x1, y1, w1, x2, y2, w2) for the 6xn layout, found " +
                       std::to_string(rows.size())};
    n = rows[0].v.size();
    for (const Row& r : rows)
      if (r.v.size() != n)
        throw InputError{where + std::to_string(r.line) + ": " + std::to_string(r.v.size()) +
                         " values, the first row (line " + std::to_string(rows[0].line) + ") has " +
                         std::to_string(n)};
    u.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (int j = 0; j < 6; ++j) u[6 * i + j] = rows[j].v[i];
  } else {
    const bool w = format == "nx6";
    n = rows.size();
    u.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const Row& r = rows[i];
      if (r.v.size() != (w ? 6 : 4))
        throw InputError{where + std::to_string(r.line) + ": expected " +
                         (w ? "6 values (x1 y1 w1 x2 y2 w2)" : "4 values (x1 y1 x2 y2)") + ", found " +
                         std::to_string(r.v.size())};
      const double c[6] = {r.v[0], r.v[1], 1, r.v[2], r.v[3], 1};
      for (int j = 0; j < 6; ++j) u[6 * i + j] = w ? r.v[j] : c[j];
    }
  }
  return u;
}

// ------------------------------------------------------------ the output

std::string num(double x, bool json) {
  if (!std::isfinite(x)) return json ? "null" : (std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf"));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// info: kestrelRefine's INFO when --refine ran it, else null.
void write_json(std::FILE* f, Plugin p, std::size_t n, const HostArray& M, const HostArray& inl,
                const HostArray& st, const HostArray* info) {
  const bool h = p == Plugin::H || p == Plugin::Hiter;
  std::fprintf(f, "{\n  \"plugin\": \"%s\",\n  \"pairs\": %zu,\n  \"model\": [", plugin_name(p), n);
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "%s[%s, %s, %s]", i ? ", " : "", num(M.d[i], true).c_str(), num(M.d[i + 3], true).c_str(),
                 num(M.d[i + 6], true).c_str());
  std::fprintf(f, "],\n  \"inliers\": [");
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (inl.b[i]) std::fprintf(f, "%s%zu", count++ ? ", " : "", i);
  std::fprintf(f, "],\n  \"inlier_count\": %zu,\n", count);
  if (info)
    std::fprintf(f, "  \"refinement\": {\"status\": %d, \"steps\": %d, \"cost_before\": %s, \"cost_after\": %s},\n",
                 static_cast<int>(info->d[0]), static_cast<int>(info->d[1]), num(info->d[2], true).c_str(),
                 num(info->d[3], true).c_str());
  std::fprintf(f, "  \"stats\": {\"samples\": %d, \"local_optimisations\": %d, ", st.i[0], st.i[1]);
  if (h) {
    std::fprintf(f, "\"orientation_rejections\": %d},\n", st.i[2]);
  } else {
    std::fprintf(f, "\"histogram\": [");
    for (std::size_t k = 2; k < st.i.size(); ++k) std::fprintf(f, "%s%d", k > 2 ? ", " : "", st.i[k]);
    std::fprintf(f, "]},\n");
  }
  std::fprintf(f, "  \"stats_row\": [");
  for (std::size_t k = 0; k < st.i.size(); ++k) std::fprintf(f, "%s%d", k ? ", " : "", st.i[k]);
  std::fprintf(f, "]\n}\n");
}

void write_text(std::FILE* f, Plugin p, std::size_t n, const HostArray& M, const HostArray& inl,
                const HostArray& st, const HostArray* info) {
  const bool h = p == Plugin::H || p == Plugin::Hiter;
  std::fprintf(f, "plugin: %s\npairs: %zu\n", plugin_name(p), n);
  std::fprintf(f, "model (%s):\n", h ? "x1 ~ H x2" : "x1' F x2 = 0");
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "  %s %s %s\n", num(M.d[i], false).c_str(), num(M.d[i + 3], false).c_str(),
                 num(M.d[i + 6], false).c_str());
  std::size_t count = 0;
  for (std::uint8_t b : inl.b) count += b;
  std::fprintf(f, "inliers: %zu\nsamples: %d\nlocal optimisations: %d\n", count, st.i[0], st.i[1]);
  if (info)
    std::fprintf(f, "refinement: status %d, %d steps, cost %s -> %s\n", static_cast<int>(info->d[0]),
                 static_cast<int>(info->d[1]), num(info->d[2], false).c_str(), num(info->d[3], false).c_str());
  if (h) {
    std::fprintf(f, "orientation rejections: %d\n", st.i[2]);
  } else {
    std::fprintf(f, "histogram (inliers:samples):");
    for (std::size_t k = 2; k < st.i.size(); ++k)
      if (st.i[k]) std::fprintf(f, " %zu:%d", k - 2, st.i[k]);
    std::fprintf(f, "\n");
  }
  std::fprintf(f, "inlier indices:");
  for (std::size_t i = 0; i < n; ++i)
    if (inl.b[i]) std::fprintf(f, " %zu", i);
  std::fprintf(f, "\n");
}

// Standard output flushed; false (with the message) when it could not be
// written, as on a full disk or a closed pipe.
bool flushed() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "kestrel: cannot write the output: %s\n", errno ? std::strerror(errno) : "write error");
  return false;
}

// The pairs with an x or y that is not finite (the plug-ins read only x and y).
std::size_t count_not_finite(const std::vector<double>& u, std::size_t n) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* c = &u[6 * i];
    bad += !(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[3]) && std::isfinite(c[4]));
  }
  return bad;
}

int run(int argc, char** argv) {
  Options o;
  bool help = false;
  try {
    o = parse_args(argc, argv, help);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kestrel: %s\nTry 'kestrel --help'.\n", e.msg.c_str());
    return kUsage;
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return flushed() ? kOk : kBadInput;
  }

  std::vector<double> u;
  std::size_t n = 0;
  try {
    std::vector<Row> rows;
    if (o.file == "-") {
      rows = read_rows(std::cin, "<stdin>");
    } else {
      std::ifstream in(o.file);
      if (!in) throw InputError{o.file + ": cannot open: " + std::strerror(errno)};
      rows = read_rows(in, o.file);
    }
    u = to_pairs(rows, o.format, o.file == "-" ? "<stdin>" : o.file, n);
  } catch (const InputError& e) {
    std::fprintf(stderr, "kestrel: %s\n", e.msg.c_str());
    return kBadInput;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kestrel: out of memory reading %s\n", o.file.c_str());
    return kBadInput;
  }

  if (const std::size_t bad = count_not_finite(u, n))
    std::fprintf(stderr,
                 "kestrel: warning: %zu of %zu pairs have an x or y that is not finite (nan or inf); every score "
                 "is NaN and no model can win; drop those pairs\n",
                 bad, n);

  // The plug-in's inputs; optional ones up to the last given, the earlier
  // ones at the plug-ins' defaults.
  const double defaults[4] = {0.95, 0, 100000, 0};
  int last = -1;
  for (int k = 0; k < 4; ++k)
    if (o.optional_args[k]) last = k;
  std::vector<ArrayPtr> args;
  args.push_back(make_double(6, n, u.data()));
  args.push_back(make_scalar(*o.threshold));
  args.push_back(make_int32(o.lo));
  for (int k = 0; k <= last; ++k) args.push_back(make_scalar(o.optional_args[k].value_or(defaults[k])));
  std::vector<const HostArray*> in;
  for (const ArrayPtr& a : args) in.push_back(a.get());

  const ThreadsScope threads(o.threads);  // the estimation and the refinement
  SimHost host;
  CallResult r = host.call(*o.plugin, 3, in);
  std::fputs(r.console.c_str(), stderr);
  if (r.errored) {
    std::string msg = r.error;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::fprintf(stderr, "kestrel: %s: %s\n", plugin_name(*o.plugin), msg.c_str());
    return kEstimatorError;
  }
  // --refine: kestrelRefine on the plug-in's model and inliers; a threshold
  // that is not positive found no model, and there is nothing to refine.
  CallResult refined;
  if (o.refine && *o.threshold > 0 && std::isfinite(*o.threshold)) {
    ArrayPtr kind = make_string(*o.plugin == Plugin::H || *o.plugin == Plugin::Hiter ? "H" : "F");
    refined = host.call(Plugin::Refine, 3, {in[0], r.out[0].get(), r.out[1].get(), in[1], kind.get()});
    if (refined.errored) {
      std::string msg = refined.error;
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      std::fprintf(stderr, "kestrel: kestrelRefine: %s\n", msg.c_str());
      return kEstimatorError;
    }
  }
  const bool ran = !refined.out.empty();
  const HostArray& M = ran ? *refined.out[0] : *r.out[0];
  const HostArray& inl = ran ? *refined.out[1] : *r.out[1];
  const HostArray& st = *r.out[2];
  const HostArray* info = ran ? refined.out[2].get() : nullptr;
  if (o.output == "json") write_json(stdout, *o.plugin, n, M, inl, st, info);
  else write_text(stdout, *o.plugin, n, M, inl, st, info);
  return flushed() ? kOk : kBadInput;
}

}  // namespace

// Memory that runs out after the reading (the host arrays of the call, the
// output) ends the run as the estimator's own out-of-memory error does.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("kestrel: out of memory\n", stderr);
    return kEstimatorError;
  }
}
