// kestrel: robust two-view geometry from the command line. Reads
// correspondences from a text or CSV file, runs the core's estimator
// (robust/estimate.h; --model E: robust/essential.h) on them and writes the
// model, the inliers and the statistics as text or JSON. The model comes in the orientation and scale
// of the Python module (x2 ~ H x1, x2' F x1 = 0, M[2][2] = 1), so the same
// file, options and seed give the same numbers in both.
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

#include <unistd.h>

#include "geometry/Etools.h"
#include "numeric/console.h"
#include "robust/essential.h"
#include "robust/estimate.h"
#include "robust/estimators.h"
#include "robust/plugin_args.h"
#include "robust/threads.h"

using namespace kestrel;

namespace {

// Exit codes.
constexpr int kOk = 0;
constexpr int kEstimatorError = 1;  // the estimator ran out of memory
constexpr int kUsage = 2;           // the command line is wrong (an option out of its range too)
// Also the code when standard output cannot be written; run and run_files return it as soon as
// flushed() reports a failure.
constexpr int kBadInput = 3;        // the file cannot be read or is not a correspondence table
// With several files this code or the next one is kept from the first file without a model, while
// the later files still run.
constexpr int kNoModel = 4;         // the run found no model (status 2)
constexpr int kTooFewPairs = 5;     // fewer pairs than a minimal sample (status 1)

// One literal joined from adjacent strings and written with fputs, so a percent sign in it needs
// no doubling. The ranges and defaults it quotes are enforced elsewhere, in parse_args,
// checked_threshold and core_options; a change there has to be repeated here by hand.
const char* const kHelp =
    "Usage: kestrel --model H|Hiter|F|Fiter (--max-distance D | --threshold T) [options] FILE...\n"
    "       kestrel --model E --K1 K [--K2 K] (--max-distance D | --threshold T) [options] FILE...\n"
    "\n"
    "Robust two-view geometry: estimates a plane homography (H, Hiter), a\n"
    "fundamental matrix (F, Fiter) or, for calibrated cameras, the essential\n"
    "matrix and the relative pose (E) from point correspondences by RANSAC with\n"
    "local optimisation. The exact mode gives, for the same arguments, the\n"
    "answers of the MEX plug-ins kestrelH, kestrelHiter, kestrelF and\n"
    "kestrelFiter; the model is written in the orientation and scale of the\n"
    "Python module (see Output).\n"
    "\n"
    "Each FILE (or - for standard input) holds the correspondences of one\n"
    "image pair in one of three layouts:\n"
    "  6xn  six rows of N numbers, as the plug-ins take TC_PAIRS:\n"
    "       x1, y1, w1, x2, y2, w2 of every pair (give w = 1);\n"
    "  nx4  N rows of four numbers, one pair a row: x1 y1 x2 y2 (w = 1);\n"
    "  nx6  N rows of six numbers, one pair a row: x1 y1 w1 x2 y2 w2.\n"
    "(x1, y1) is the point in the first image, (x2, y2) its match in the second.\n"
    "Numbers are separated by blanks or by commas (CSV; then every field must\n"
    "hold a number). Blank lines and everything after '#' are ignored; a first\n"
    "line without any number is taken as a CSV header; a UTF-8 byte-order mark\n"
    "at the start of the file is skipped. Text in another encoding (UTF-16)\n"
    "is not read: its NUL bytes are no part of a number. A pair with an x or y\n"
    "that is not finite (nan, inf) is refused, naming its line (exit code 3):\n"
    "it would make every score NaN, so that no model could win.\n"
    "A FILE whose name starts with '-' is given after '--' (or as ./-name).\n"
    "Several FILEs give one result each, in their order, each run as if alone\n"
    "(without --seed every file starts from the generator's initial state);\n"
    "every file is read and checked before the first run. With more than one\n"
    "FILE and standard error a terminal, a line there counts the files done.\n"
    "\n"
    "Options ('--opt=value' works too):\n"
    "  --model M        H or homography, Hiter (plane homography, 4-point samples,\n"
    "                   iterated least squares as local optimisation; H and Hiter\n"
    "                   run alike), F or fundamental (fundamental matrix, 7-point\n"
    "                   samples, an inner RANSAC as local optimisation) or Fiter or\n"
    "                   fundamental_iter (iterated reweighted least squares as\n"
    "                   local optimisation). Required.\n"
    "  --model E        (or essential) the essential matrix of two calibrated\n"
    "                   cameras and their relative pose: five-point samples, the\n"
    "                   fast mode's loop, the pose by the cheirality test, the\n"
    "                   pose refined over its inliers (--no-refine: not). Takes\n"
    "                   no --lo, --inl-limit or --mode (it has one estimator).\n"
    "  --K1 K, --K2 K   the intrinsics of the first and second camera for --model E\n"
    "                   (--K2 omitted: the first camera's): nine numbers row by\n"
    "                   row, separated by commas or blanks (fx,0,cx,0,fy,cy,0,0,1),\n"
    "                   or the name of a text file holding them (three rows of\n"
    "                   three, '#' starts a comment). Refused when not finite, when\n"
    "                   the last row is not (0, 0, g) with g != 0, or singular.\n"
    "  --max-distance D the inlier threshold as a distance in pixels, as OpenCV and\n"
    "                   MATLAB take it: from a point to its match's image under H,\n"
    "                   or to its epipolar line. D >= 0. It runs with the squared\n"
    "                   Sampson threshold T = D^2 / 2 (the Sampson distance spreads\n"
    "                   the error over both images: to first order a one-sided\n"
    "                   distance D is a Sampson distance D / sqrt(2)), as the\n"
    "                   Python module's max_distance= does.\n"
    "  --threshold T    the inlier threshold as the plug-ins take it: the squared\n"
    "                   Sampson distance, pixels^2, T >= 0 and finite. T = 0 finds\n"
    "                   no inliers (every sample up to --max-samples is drawn).\n"
    "                   Exactly one of --max-distance and --threshold is required.\n"
    "                   A value whose T overflows to infinity or underflows to 0\n"
    "                   (as --max-distance 1e160 or 1e-170) is refused.\n"
    "  --lo N           local optimisation, an integer: > 0 on, 0 off; for H/Hiter a\n"
    "                   negative value runs none but counts the trigger rule's firings.\n"
    "                   Default 1.\n"
    "  --conf C         confidence of the stopping rule, a number from 0 to 1 (0:\n"
    "                   stop after the first sample that finds a model). Default\n"
    "                   0.95, the plug-ins' and the Python module's.\n"
    "  --inl-limit L    at most L inliers (a random subset) in each least-squares refit;\n"
    "                   0, < 1, inf or nan: no limit. Default: no limit.\n"
    "  --max-samples S  at most S samples (truncated toward zero, saturated to the\n"
    "                   32-bit range; <= 0 draws none). Default 100000.\n"
    "  --seed S         seeds the generator first (truncated toward zero, saturated\n"
    "                   to the 32-bit range). Seeds 0 and 1 give the same run (the\n"
    "                   generator takes a zero seed as 1). Default: the generator's\n"
    "                   initial state, as after seed 1.\n"
    "  --mode M         exact (default): the plug-ins' sequence of samples and their\n"
    "                   answers; fast: the fast estimator (a sequential test of\n"
    "                   each model, the refinement last), with answers of its own,\n"
    "                   just as reproducible.\n"
    "  --refine         refine the final model over its inliers as kestrelRefine does\n"
    "                   (a robust Sampson cost at the noise scale the matches show)\n"
    "                   and report the inliers of the refined model, with\n"
    "                   the refinement's status (0 refined, 1 unchanged, 2 too few\n"
    "                   inliers, 3 degenerate, 4 not finite).\n"
    "  --no-refine      no refinement. Default: --refine in the fast mode,\n"
    "                   --no-refine in the exact mode. A threshold of 0 finds no\n"
    "                   model, and nothing is refined.\n"
    "  --format F       auto (default), 6xn, nx4 or nx6. auto takes 6xn for six rows\n"
    "                   of equal length other than 4 and 6, nx4 for rows of four\n"
    "                   values, nx6 for rows of six; six rows of four or of six values\n"
    "                   are ambiguous and need --format.\n"
    "  --output O       text (default) or json.\n"
    "  --threads N      run the estimation with N threads, an integer from 1 to 256\n"
    "                   (1: this thread alone). Default: the environment variable\n"
    "                   KESTREL_THREADS, else all the CPUs the process may run on.\n"
    "  --help           this text.\n"
    "  --version        the version of kestrel.\n"
    "nan is refused for every number but --inl-limit's. A value out of its\n"
    "option's range is refused before FILE is read, with exit code 2.\n"
    "\n"
    "Output: the model as a 3x3 matrix (row by row) in the Python module's\n"
    "orientation, as OpenCV's findHomography(x1, x2) / findFundamentalMat(x1, x2):\n"
    "  H with (x2, y2, 1)' ~ H (x1, y1, 1)'   (the inverse of kestrelH's model),\n"
    "  F with (x2, y2, 1) F (x1, y1, 1)' = 0  (kestrelF's model transposed);\n"
    "scaled so that M[2][2] = 1 unless |M[2][2]| <= 1e-8 ||M||_F (zero or lost in\n"
    "rounding), then ||M||_F = 1 with the entry of largest magnitude positive (the\n"
    "first of equal ones in column-major order); zeros when no model was found.\n"
    "Then the status: 0 a model was found, 1 too few pairs (fewer than 4 for H,\n"
    "7 for F), 2 no model (the zero model, or fewer inliers than a minimal\n"
    "sample), as the Python module's status; the inliers as 0-based pair\n"
    "indices (the order of the pairs in FILE);\n"
    "the statistics: samples drawn, local optimisations run, and for H the samples\n"
    "rejected by the orientation test, for F the histogram (entry m: samples whose\n"
    "best candidate had m inliers). JSON keys: plugin, mode, threshold (T), pairs,\n"
    "status, model, plugin_model (M as the plug-ins return it: x1 ~ M x2, x1' M x2 = 0,\n"
    "unscaled), inliers, inlier_count, refinement {status, steps, cost_before,\n"
    "cost_after} (when the refinement ran), stats {samples, local_optimisations,\n"
    "orientation_rejections | histogram}, stats_row (the STATS row, N + 3\n"
    "integers). The fast mode counts other things: stats {samples,\n"
    "local_optimisations, samples_without_model (samples that gave no model to\n"
    "test), test_rejections (models its sequential test rejected),\n"
    "tests_designed}, the same for H and F. Non-finite model entries are null in\n"
    "JSON. Counts of a STATS row too short to hold them (fewer than 2 pairs) are\n"
    "0: nothing was drawn. With several FILEs each text result starts with a\n"
    "line 'file: NAME', a blank line between them, and the JSON output is an\n"
    "array of the results, each with a key file first. Lines the estimator\n"
    "prints go to standard error.\n"
    "\n"
    "Threads: without --threads, KESTREL_THREADS gives the count when it holds a\n"
    "positive integer (larger than 256: 256); any other value is ignored as if it\n"
    "were unset, and then every CPU of the process's affinity is used. The output\n"
    "never depends on the count, only the speed does.\n"
    "\n"
    "Exit codes:\n"
    "  0  a model was found (with several FILEs: in every one)\n"
    "  1  memory ran out\n"
    "  2  the command line is wrong: an unknown option, a missing or malformed\n"
    "     value, or a value out of its option's range (the message names it)\n"
    "  3  FILE cannot be read or is not a table of correspondences, or holds a pair\n"
    "     that is not finite (the message gives the line number), or the output\n"
    "     cannot be written\n"
    "  4  no model was found (status 2)\n"
    "  5  too few pairs for a model (status 1)\n"
    "With several FILEs, 4 or 5 is the code of the first FILE without a model;\n"
    "every result is written all the same. So 'kestrel ... && next-step' runs\n"
    "next-step only when there is a model.\n"
    "\n"
    "--model E writes E with (x2n, y2n, 1) E (x1n, y1n, 1)' = 0 for the\n"
    "normalised points (xn, yn, 1)' = K^-1 (x, y, 1)' (OpenCV's convention), E =\n"
    "[t]x R / sqrt(2) (unit norm, |t| = 1), then R and t (x2n ~ R x1n + t: the\n"
    "second camera is [R | t]), the status (1: fewer than 5 pairs; 2: no E with 5\n"
    "inliers), the inliers of E, how many of them lie in front of both cameras\n"
    "and the counts; JSON adds \"R\", \"t\", \"in_front_count\" and gives\n"
    "\"estimator\": \"E\" in place of \"plugin\". Its\n"
    "threshold is on the squared Sampson distance of E in the first camera's\n"
    "pixels (the second point moved onto the first camera's grid).\n"
    "\n"
    "Ctrl-C (SIGINT) keeps its default action: it ends the tool at once, before\n"
    "anything more is written (with several FILEs the results written so far\n"
    "stay; the shell reports status 130).\n";

// The command line after parse_args. The optional members tell an option that was left out from
// one given with its default value, and core_options and run_essential leave the estimator's own
// default in place for most of those left out.
struct Options {
  // Null until --model is seen, and null again for --model E, which has no entry here; essential
  // tells the two cases apart. Code that dereferences kind must run after the branch on essential
  // in run.
  const EstimatorInfo* kind = nullptr;  // --model (robust/estimators.h)
  std::optional<double> threshold;     // --threshold, pixels^2
  std::optional<double> max_distance;  // --max-distance, pixels
  std::int32_t lo = 1;
  // Kept as the raw numbers typed. Truncation and saturation to integers happen later, when the
  // estimator's options are built.
  std::optional<double> conf, inl_limit, max_samples, seed;
  Mode mode = Mode::exact;
  RefineChoice refine = RefineChoice::by_mode;
  std::string format = "auto";
  std::string output = "text";
  std::vector<std::string> files;
  int threads = 0;  // --threads; 0: KESTREL_THREADS or the CPUs
  bool essential = false;      // --model E
  std::optional<std::vector<double>> k1, k2;  // --K1, --K2: nine numbers, row-major
  // Set whenever the option appears, even with its default value. --model E refuses these options,
  // and --lo 1 could not be told from no --lo by looking at lo alone.
  bool mode_given = false, lo_given = false, inl_limit_given = false;
};

// Thrown by parse_args and its helpers for a wrong command line. run catches it, puts the tool's
// name before msg, adds the hint at --help and returns kUsage.
struct UsageError {
  std::string msg;
};
// Thrown while a file is read or laid out as pairs. msg starts with the file's name, and with the
// line number where one applies; run prints it and returns kBadInput.
struct InputError {
  std::string msg;
};

// A whole field as a number; a NUL byte anywhere (a UTF-16 file, a stray
// byte) makes it none, since strtod would stop there. Out of range, strtod
// rounds to +-inf or to 0 (or a subnormal) and sets ERANGE: `range` tells.
bool parse_double(const std::string& s, double& x, bool* range = nullptr) {
  // An empty string has to be refused here: strtod would consume nothing, end would equal the end
  // of the string, and the test at the bottom would accept it as 0.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so a stale ERANGE from an
  // earlier call would otherwise be reported for this number.
  errno = 0;
  x = std::strtod(s.c_str(), &end);
  if (range) *range = errno == ERANGE;
  // The whole string must be consumed: for "12px" strtod stops after two of the four characters
  // and the field is refused.
  return end == s.c_str() + s.size();
}

// A field as it can be shown in a message: bytes outside printable ASCII
// (NUL, a byte-order mark, UTF-16) as \xNN.
std::string shown(const std::string& s) {
  std::string out;
  // Read as unsigned char so that bytes from 0x80 up stay positive; sign-extended, they would
  // print as more than two hex digits and overrun the form \xNN.
  for (unsigned char c : s) {
    // The backslash is escaped too, as \x5c, so that text which already contains something like
    // \x41 cannot be mistaken for an escaped byte.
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

// THRESHOLD of the run from --threshold or --max-distance (its text and
// whether strtod went out of range reading it), checked: a finite number
// >= 0, and not one whose THRESHOLD overflows to infinity or underflows to
// 0 on the way, since such a run would take every pair after one sample,
// or find no inlier in all its samples.
double checked_threshold(const Options& o, const std::string& text, bool out_of_range) {
  // Equal has_value() results mean both options were given or neither was; the message then
  // depends on which of the two it is.
  if (o.threshold.has_value() == o.max_distance.has_value())
    throw UsageError{o.threshold ? "give --max-distance (pixels) or --threshold (pixels^2), not both"
                                 : "--max-distance (pixels) or --threshold (pixels^2) is required"};
  const bool px = o.max_distance.has_value();
  const std::string name = px ? "--max-distance" : "--threshold";
  const double x = px ? *o.max_distance : *o.threshold;
  // A distance of 2 px gives the threshold 2 * 2 / 2 = 2, and 1.5 px gives 1.125. A value from
  // --threshold is used as it stands.
  const double t = px ? x * x / 2 : x;
  // An infinity typed as such is refused here, while one that came from rounding, as 1e999, has
  // out_of_range set and goes on to the next test, whose message speaks of the range instead.
  if (std::isnan(x) || x < 0 || (std::isinf(x) && !out_of_range))
    throw UsageError{name + ": expected a finite number >= 0, got '" + text + "'"};
  // Catches both ways out of the range. --max-distance 1e160 squares to infinity; 1e-170 squares
  // to 0 although x is not 0; 1e-400 is already read as 0, which out_of_range gives away. A plain
  // 0 has neither mark and passes as a valid threshold.
  if (std::isinf(t) || (t == 0 && (x != 0 || out_of_range)))
    throw UsageError{name + ": '" + text + "' gives the squared Sampson threshold " + (std::isinf(t) ? "inf" : "0") +
                     (px ? " (D^2 / 2)" : "") +
                     ", beyond the range of doubles; give a distance in pixels such as 1.5 (--max-distance)"
                     " or its square / 2 (--threshold)"};
  return t;
}

// --K1 / --K2: nine numbers row by row (commas or blanks between them), or
// the name of a file that holds them ('#' starts a comment); the matrix
// must be one the essential-matrix estimator takes (Kinv: finite, last row
// (0, 0, g) with g != 0, regular).
std::vector<double> read_camera(const std::string& name, const std::string& value) {
  // Takes the text by value because it overwrites the separators with blanks. It appends to v as
  // it goes, so after a false return v still holds the numbers that came before the bad field.
  auto numbers = [](std::string text, std::vector<double>& v) {
    for (char& c : text)
      if (c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') c = ' ';
    std::istringstream ls(text);
    for (std::string f; ls >> f;) {
      double x = 0;
      if (!parse_double(f, x)) return false;
      v.push_back(x);
    }
    return true;
  };
  std::vector<double> k;
  // The value is tried as numbers first and as a file name only when some field is not a number. A
  // file named just "5" is therefore read as the number 5; written as ./5 it is opened. An empty
  // value gives no numbers and fails the count below.
  if (!numbers(value, k)) {
    // Drops what the failed attempt left behind: for a file called "1 cam.txt" the 1 has already
    // been stored and would be counted with the numbers of the file.
    k.clear();
    std::ifstream f(value);
    if (!f) throw UsageError{name + ": expected nine numbers (fx,0,cx,0,fy,cy,0,0,1) or a file holding them, got '" +
                             shown(value) + "'"};
    // The lines are joined into one text, each cut at its '#'. The blank added after each line
    // keeps its last number apart from the first number of the next.
    std::string text, line;
    while (std::getline(f, line)) text += line.substr(0, line.find('#')) + " ";
    if (!numbers(text, k)) throw UsageError{name + ": " + shown(value) + " holds something other than numbers"};
  }
  if (k.size() != 9)
    throw UsageError{name + ": expected nine numbers (a 3x3 matrix row by row), got " + std::to_string(k.size())};
  // Kinv is called for its verdict; the inverse in ki is dropped and the matrix itself is
  // returned, since that is what run_essential hands to the estimator.
  double ki[6];
  switch (Kinv(k.data(), ki)) {
    case K_ok: return k;
    case K_not_finite: throw UsageError{name + ": an entry is not finite"};
    case K_not_affine: throw UsageError{name + ": the last row must be 0, 0, g with g != 0 (as 0,0,1)"};
    default: throw UsageError{name + ": the matrix is singular"};
  }
}

// What the command line asks for besides a run.
enum class Request { run, help, version };

// Walks the arguments from left to right, then checks how they fit together. It throws UsageError
// at the first problem. threshold is written only when the function gets to its end; after a help
// or version request it is left alone and the options are incomplete, so the caller has to look at
// request first.
Options parse_args(int argc, char** argv, Request& request, double& threshold) {
  Options o;
  request = Request::run;
  std::vector<std::string> positional;
  // The text and range flag of the threshold option seen last, kept for checked_threshold. If both
  // threshold options are given they belong to the later one, which does no harm because that call
  // is refused first.
  std::string threshold_text;
  bool threshold_range = false;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    // Acts at once, so arguments after --help are not looked at, while a mistake before it has
    // already thrown: --bogus --help ends in the usage error.
    if (a == "--help" || a == "-h" || a == "--version") {
      request = a == "--version" ? Request::version : Request::help;
      return o;
    }
    // These two flags are taken before the split at '=', because they have no value; --refine=1
    // goes on and ends as an unknown option. The later of the two wins.
    if (a == "--refine" || a == "--no-refine") {
      o.refine = a == "--refine" ? RefineChoice::on : RefineChoice::off;
      continue;
    }
    // Takes the remaining arguments as file names without looking at them, which lets a name begin
    // with '-'.
    if (a == "--") {
      for (++k; k < argc; ++k) positional.push_back(argv[k]);
      break;
    }
    // The length test lets a lone "-" through as standard input; an empty argument is also taken
    // as a file name here and fails later, when it is opened.
    if (a.size() < 2 || a[0] != '-') {  // a FILE, or - for standard input
      positional.push_back(a);
      continue;
    }
    if (a.compare(0, 2, "--") != 0) throw UsageError{"unknown option " + a};
    std::string name = a, value;
    // The split is at the first '=', so a value may itself contain one, as a file name given to
    // --K1 can.
    const std::size_t eq = a.find('=');
    bool has_value = false;
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    // A name listed here also needs a branch below: the last branch takes whatever is left over as
    // --seed, so a new numeric option without one would silently set the seed.
    static const char* const kKnown[] = {"--model",  "--threshold", "--max-distance", "--lo",
                                         "--conf",   "--inl-limit", "--max-samples",  "--seed",
                                         "--format", "--output",    "--threads",      "--mode",
                                         "--K1",     "--K2"};
    bool known = false;
    for (const char* n : kKnown) known = known || name == n;
    // Checked before the value is fetched, so that a misspelt option at the end of the line is
    // called unknown instead of being told that it needs a value.
    if (!known) throw UsageError{"unknown option " + name};
    // The next argument is taken as the value whatever it looks like, which is what makes --lo -1
    // work. With "--format=" the value counts as given but empty, so the next argument is not
    // consumed and the branch below refuses the empty text.
    if (!has_value) {
      if (k + 1 >= argc) throw UsageError{name + " needs a value"};
      value = argv[++k];
    }
    if (name == "--model") {
      // Both members are set each time, so a repeated --model replaces the earlier one completely:
      // --model H --model E ends with essential true and kind null.
      o.essential = value == "E" || value == "essential";
      o.kind = o.essential ? nullptr : find_estimator(value);
      if (!o.kind && !o.essential)
        throw UsageError{"--model: expected H, Hiter, F, Fiter or E (or homography, fundamental, fundamental_iter, "
                         "essential), got '" + value + "'"};
    } else if (name == "--K1" || name == "--K2") {
      (name == "--K1" ? o.k1 : o.k2) = read_camera(name, value);
    } else if (name == "--mode") {
      o.mode_given = true;
      if (value == "exact") o.mode = Mode::exact;
      else if (value == "fast") o.mode = Mode::fast;
      else throw UsageError{"--mode: expected exact or fast, got '" + value + "'"};
    } else if (name == "--lo") {
      o.lo_given = true;
      char* end = nullptr;
      errno = 0;
      // Read in a type wider than int32 so that 3000000000 arrives whole and fails the comparison
      // below; a number too long even for that type sets ERANGE.
      const long long v = std::strtoll(value.c_str(), &end, 10);
      // The empty text needs its own test, since strtoll leaves end on the terminating NUL for it.
      // A fraction such as 1.5 stops at the point and is refused rather than truncated.
      if (value.empty() || *end != '\0') throw UsageError{"--lo: expected an integer, got '" + value + "'"};
      if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw UsageError{"--lo: outside the int32 range: " + value};
      o.lo = static_cast<std::int32_t>(v);
    } else if (name == "--threads") {
      // Decimal digits only: no sign, no blanks, no fraction.
      char* end = nullptr;
      errno = 0;
      // strtol skips leading blanks and accepts a sign, so the test below looks at the first
      // character itself: "+4" and " 4" are refused although strtol would read both as 4.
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
      // The remaining options share one reading as a double. Each branch below applies its own
      // range, and values that have to become integers keep their fraction until the estimator's
      // options are built.
      double x = 0;
      bool range = false;
      if (!parse_double(value, x, &range)) throw UsageError{name + ": expected a number, got '" + value + "'"};
      // strtod accepts the word nan, so parse_double alone does not stop it. Only --inl-limit
      // gives it a meaning, no limit.
      if (std::isnan(x) && name != "--inl-limit")
        throw UsageError{name + ": expected a number, got '" + value + "'"};
      if (name == "--threshold" || name == "--max-distance") {
        (name == "--threshold" ? o.threshold : o.max_distance) = x;
        threshold_text = value;
        threshold_range = range;
      } else if (name == "--conf") {
        // Infinities fail this comparison as well, so no separate test is needed for them.
        if (!(x >= 0 && x <= 1))
          throw UsageError{"--conf: expected a confidence from 0 to 1, got '" + value + "'"};
        o.conf = x;
      } else if (name == "--inl-limit") {
        o.inl_limit_given = true;
        o.inl_limit = x;
      } else if (name == "--max-samples") {
        o.max_samples = x;
      } else {
        // Reached only by --seed, since the other names of the table have been handled by the
        // branches above.
        o.seed = x;
      }
    }
  }
  // From here on the options are checked against each other, when their order on the command line
  // no longer matters: --K1 may stand before --model E.
  if (positional.empty()) throw UsageError{"no input FILE given"};
  std::size_t stdin_uses = 0;
  // Each comparison adds 0 or 1, which counts the uses of "-". Standard input can be read to its
  // end once, so a second use would find no pairs left.
  for (const std::string& f : positional) stdin_uses += f == "-";
  if (stdin_uses > 1) throw UsageError{"standard input (-) given " + std::to_string(stdin_uses) + " times"};
  if (!o.kind && !o.essential) throw UsageError{"--model is required"};
  if (o.essential) {
    // Only the first camera is compulsory. k1 holds nine numbers whenever it is set, because
    // read_camera throws otherwise; run_essential relies on both facts.
    if (!o.k1) throw UsageError{"--model E needs --K1 (the first camera's intrinsics)"};
    if (o.lo_given || o.inl_limit_given || o.mode_given)
      throw UsageError{std::string("--model E takes no ") +
                       (o.lo_given ? "--lo" : o.inl_limit_given ? "--inl-limit" : "--mode") +
                       ": it has one estimator (the fast mode's loop)"};
    o.mode = Mode::fast;
  } else if (o.k1 || o.k2) {
    throw UsageError{"--K1 and --K2 are for --model E"};
  }
  // Comes last, so a missing file or model is reported before a threshold problem.
  threshold = checked_threshold(o, threshold_text, threshold_range);
  o.files = positional;
  return o;
}

// ------------------------------------------------------------ the input

struct Row {
  // The 1-based line of the file, not the index of the row. Blank lines, comments and a header
  // yield no row, so the two drift apart and messages need this number.
  int line;
  std::vector<double> v;
};

// The carriage return is in the set so that lines ending in CR LF lose it; otherwise it would stay
// attached to the last field of a CSV line and spoil the number.
std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Turns the text into rows of numbers without deciding on a layout; to_pairs does that, and also
// compares the rows' lengths. The first field that is no number ends the reading with an
// InputError, apart from one header line. Input without any number gives an empty result, not an
// error.
std::vector<Row> read_rows(std::istream& in, const std::string& name) {
  std::vector<Row> rows;
  std::string line;
  int lineno = 0;
  bool header_allowed = true;
  while (std::getline(in, line)) {
    ++lineno;
    if (lineno == 1 && line.compare(0, 3, "\xef\xbb\xbf") == 0) line.erase(0, 3);  // a UTF-8 byte-order mark
    const std::size_t hash = line.find('#');
    // Cut before the test for an empty line, so a line that holds nothing but a comment is skipped
    // like a blank one. It has still been counted in lineno.
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    // Decided line by line: one comma makes blanks part of a field. "1 2,3" splits into "1 2" and
    // "3", and the first of them is refused as a number.
    if (line.find(',') != std::string::npos) {
      std::string f;
      std::istringstream ls(line);
      while (std::getline(ls, f, ',')) fields.push_back(trim(f));
      // getline returns no empty field after a final comma: "1,2," yields just 1 and 2. The
      // missing third field is added here so that it is reported as empty.
      if (line.back() == ',') fields.push_back("");
    } else {
      std::istringstream ls(line);
      for (std::string f; ls >> f;) fields.push_back(f);
    }
    Row r{lineno, {}};
    int numbers = 0;
    std::string first_bad;
    // The 1-based position of the first bad field, 0 while there is none. first_bad cannot serve
    // as the mark, because a bad field may itself be the empty string.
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
      // A header is accepted while no data row and no other header has been read, and only if none
      // of its fields is a number: "x1,y1,x2,y2" is skipped, "x1,5" is an error. The search for
      // NUL keeps UTF-16 text, in which digits do not parse either, from passing as a header and
      // losing a line unnoticed.
      if (numbers == 0 && header_allowed && line.find('\0') == std::string::npos) {  // a CSV header (text)
        header_allowed = false;
        continue;
      }
      throw InputError{name + ":" + std::to_string(lineno) + ": field " + std::to_string(bad_index) +
                       (first_bad.empty() ? " is empty" : " is not a number: '" + shown(first_bad) + "'")};
    }
    // The first data row ends the chance of a header; a line of words after it is an error.
    header_allowed = false;
    rows.push_back(std::move(r));
  }
  // The loop ends in the same way at the end of the file and at a read error, so the error has to
  // be asked for. For standard input the C stream's flag is tested too, since cin may read through
  // it.
  if (in.bad() || (&in == &std::cin && std::ferror(stdin))) throw InputError{name + ": read error"};
  return rows;
}

// TC_PAIRS (column-major 6 x N) from the rows, in the layout asked for or detected.
std::vector<double> to_pairs(const std::vector<Row>& rows, std::string format, const std::string& name,
                             std::size_t& n) {
  const std::string where = name + ":";
  if (format == "auto") {
    // True only for exactly six rows of one length, the shape that fits both a table of six rows
    // and one of six pairs. The loop reads rows[0] only when there is a row.
    bool six_equal = rows.size() == 6;
    for (const Row& r : rows) six_equal = six_equal && r.v.size() == rows[0].v.size();
    // An empty table counts as having four values a row, so it takes the nx4 layout with no pairs
    // and ends as a run with too few pairs. It also keeps the last branch below, which reads
    // rows[0], away from an empty table.
    const std::size_t first = rows.empty() ? 4 : rows[0].v.size();
    if (six_equal && first == 4)
      throw InputError{where + " six rows of four values: either 4 pairs (6xn) or 6 pairs (nx4); "
                       "say which with --format 6xn or --format nx4"};
    if (six_equal && first == 6)
      throw InputError{where + " six rows of six values: either 6 pairs in columns (6xn) or 6 pairs in rows "
                       "x1 y1 w1 x2 y2 w2 (nx6); say which with --format 6xn or --format nx6"};
    // Six rows whose first has some other length are taken as 6xn even if their lengths differ;
    // the check of that layout then names the line that does not match. Six rows with a first of
    // four but unequal lengths become nx4 and fail there.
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
    // Safe to read rows[0] now that there are six rows. The others are measured against its length
    // before the copy below indexes them.
    n = rows[0].v.size();
    for (const Row& r : rows)
      if (r.v.size() != n)
        throw InputError{where + std::to_string(r.line) + ": " + std::to_string(r.v.size()) +
                         " values, the first row (line " + std::to_string(rows[0].line) + ") has " +
                         std::to_string(n)};
    // Transposes the table: row j of the file holds coordinate j of all pairs, while u keeps the
    // six coordinates of a pair together. The x2 of pair 2 moves from rows[3].v[2] to u[6 * 2 + 3]
    // = u[15].
    u.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (int j = 0; j < 6; ++j) u[6 * i + j] = rows[j].v[i];
  } else {
    const bool w = format == "nx6";
    n = rows.size();
    u.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const Row& r = rows[i];
      // Has to come before the copy, which reads four or six entries of the row without looking at
      // its length.
      if (r.v.size() != (w ? 6 : 4))
        throw InputError{where + std::to_string(r.line) + ": expected " +
                         (w ? "6 values (x1 y1 w1 x2 y2 w2)" : "4 values (x1 y1 x2 y2)") + ", found " +
                         std::to_string(r.v.size())};
      // The four-value row with w = 1 put in: "10 20 30 40" becomes 10, 20, 1, 30, 40, 1. For rows
      // of six values the copy below takes r.v instead.
      const double c[6] = {r.v[0], r.v[1], 1, r.v[2], r.v[3], 1};
      for (int j = 0; j < 6; ++j) u[6 * i + j] = w ? r.v[j] : c[j];
    }
  }
  // A pair whose x or y is not finite would make every score NaN, so that
  // no model could win: refused, naming the first such pair and its line.
  // (The estimators read x and y alone.)
  static const char* const kNames[6] = {"x1", "y1", "w1", "x2", "y2", "w2"};
  for (std::size_t i = 0; i < n; ++i)
    for (int j : {0, 1, 3, 4}) {
      const double x = u[6 * i + j];
      if (std::isfinite(x)) continue;
      // In the 6xn layout the pair is spread over six lines and the bad number stands on the line
      // of coordinate j; in the other layouts the whole pair is on the line of row i.
      const int line = format == "6xn" ? rows[static_cast<std::size_t>(j)].line : rows[i].line;
      throw InputError{where + std::to_string(line) + ": pair " + std::to_string(i) + " (0-based) is not finite (" +
                       kNames[j] + " = " + (std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf") +
                       "); drop such pairs first"};
    }
  return u;
}

// ------------------------------------------------------------ the model

// ------------------------------------------------------------ the output

std::string num(double x, bool json) {
  // JSON has no notation for nan or infinity, so they become null there; the text output writes
  // them as words.
  if (!std::isfinite(x)) return json ? "null" : (std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf"));
  char buf[40];
  // Seventeen significant digits bring a double back unchanged when it is read again. The longest
  // result, with sign, point and a three-digit exponent, has 24 characters and fits in buf.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

const char* mode_name(Mode m) { return m == Mode::fast ? "fast" : "exact"; }

// Statuses other than 0 and 1 share the last text; both model families use it for their status
// line.
const char* status_text(int status) {
  return status == 0 ? "a model was found" : status == 1 ? "too few pairs" : "no model found";
}

// What write_json and write_text need for one result. The three pointers own nothing: the
// estimator entry, the result and the name must outlive the value, which run builds for a single
// write.
struct Answer {
  const EstimatorInfo* kind;
  Mode mode;
  double threshold;
  std::size_t n;
  int status;
  // Row by row in the orientation the tool prints, unlike r->model, which keeps the estimator's
  // nine numbers column by column. Both go into the JSON.
  double model[3][3];
  const EstimateResult* r;
  const std::string* file;  // its name, written when the call has several
};

// STATS[k], or 0 where the row is too short to hold it: the fast mode's
// counts STATS[2..4] of a run on 0 or 1 pairs, which draws nothing.
int stat_at(const std::vector<std::int32_t>& st, std::size_t k) { return k < st.size() ? st[k] : 0; }

// A file name as a JSON string's contents: quotes and backslashes escaped,
// control characters as \u00XX.
std::string json_name(const std::string& file) {
  std::string name;
  // The unsigned type matters for the control-character test: as signed char the bytes of a UTF-8
  // name would be negative, fall below 0x20 and be escaped. They pass through as they are.
  for (unsigned char c : file) {
    if (c == '"' || c == '\\') {
      name += '\\';
      name += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      name += buf;
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

// Writes one object without a newline at its end, since run_files decides between a comma and a
// newline. indent stands before each line the object starts, which lines it up inside the array
// when there are several files.
void write_json(std::FILE* f, const Answer& a, const char* indent) {
  const EstimateResult& r = *a.r;
  const char* in = indent;
  std::fprintf(f, "%s{\n", in);
  if (a.file) std::fprintf(f, "%s  \"file\": \"%s\",\n", in, json_name(*a.file).c_str());
  std::fprintf(f,
               "%s  \"plugin\": \"%s\",\n%s  \"mode\": \"%s\",\n%s  \"threshold\": %s,\n%s  \"pairs\": %zu,\n"
               "%s  \"status\": %d,\n",
               in, a.kind->plugin, in, mode_name(a.mode), in, num(a.threshold, true).c_str(), in, a.n, in,
               a.status);
  std::fprintf(f, "%s  \"model\": [", in);
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "%s[%s, %s, %s]", i ? ", " : "", num(a.model[i][0], true).c_str(),
                 num(a.model[i][1], true).c_str(), num(a.model[i][2], true).c_str());
  std::fprintf(f, "],\n%s  \"plugin_model\": [", in);
  // r.model is stored column by column, so row i is made of the entries i, i + 3 and i + 6; row 1
  // prints the entries 1, 4 and 7.
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "%s[%s, %s, %s]", i ? ", " : "", num(r.model[i], true).c_str(), num(r.model[i + 3], true).c_str(),
                 num(r.model[i + 6], true).c_str());
  std::fprintf(f, "],\n%s  \"inliers\": [", in);
  // Counts the inliers while listing them; being 0 before the first one, it also decides whether a
  // comma is due.
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.n; ++i)
    if (r.inliers[i]) std::fprintf(f, "%s%zu", count++ ? ", " : "", i);
  std::fprintf(f, "],\n%s  \"inlier_count\": %zu,\n", in, count);
  if (r.refined)
    std::fprintf(f, "%s  \"refinement\": {\"status\": %d, \"steps\": %d, \"cost_before\": %s, \"cost_after\": %s},\n",
                 in, static_cast<int>(r.refine_info.status), r.refine_info.steps,
                 num(r.refine_info.cost0, true).c_str(), num(r.refine_info.cost, true).c_str());
  const std::vector<std::int32_t>& st = r.stats;
  // The first three entries are read directly, as a row of N + 3 integers has them even for no
  // pairs. The later ones of the fast mode go through stat_at, because a run on one pair has four
  // entries and the fast mode reads a fifth.
  std::fprintf(f, "%s  \"stats\": {\"samples\": %d, \"local_optimisations\": %d, ", in, st[0], st[1]);
  if (a.mode == Mode::fast) {
    std::fprintf(f, "\"samples_without_model\": %d, \"test_rejections\": %d, \"tests_designed\": %d},\n",
                 stat_at(st, 2), stat_at(st, 3), stat_at(st, 4));
  } else {
    // The third entry has a different meaning for each model in the exact mode: one count, or the
    // start of a histogram that fills the rest of the row.
    switch (a.kind->model->exact_stats) {
      case ExactStats::orientation_rejections:
        std::fprintf(f, "\"orientation_rejections\": %d},\n", st[2]);
        break;
      case ExactStats::histogram:
        std::fprintf(f, "\"histogram\": [");
        // Entry m of the histogram is st[m + 2], so a row for N pairs gives N + 1 numbers, for 0
        // to N inliers. Zeros are written too, since the position carries the meaning.
        for (std::size_t k = 2; k < st.size(); ++k) std::fprintf(f, "%s%d", k > 2 ? ", " : "", st[k]);
        std::fprintf(f, "]},\n");
        break;
    }
  }
  std::fprintf(f, "%s  \"stats_row\": [", in);
  for (std::size_t k = 0; k < st.size(); ++k) std::fprintf(f, "%s%d", k ? ", " : "", st[k]);
  std::fprintf(f, "]\n%s}", in);
}

// The same facts as write_json as lines for a reader, except for the plug-in's raw model and the
// raw STATS row, which are left out. It ends with a newline of its own.
void write_text(std::FILE* f, const Answer& a) {
  const EstimateResult& r = *a.r;
  if (a.file) std::fprintf(f, "file: %s\n", a.file->c_str());
  std::fprintf(f, "plugin: %s\npairs: %zu\n", a.kind->plugin, a.n);
  std::fprintf(f, "model (%s):\n", a.kind->model->relation);
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "  %s %s %s\n", num(a.model[i][0], false).c_str(), num(a.model[i][1], false).c_str(),
                 num(a.model[i][2], false).c_str());
  std::fprintf(f, "status: %d (%s)\n", a.status, status_text(a.status));
  const std::vector<std::int32_t>& st = r.stats;
  std::fprintf(f, "inliers: %d\nsamples: %d\nlocal optimisations: %d\n", r.inlier_count(), st[0], st[1]);
  if (r.refined)
    std::fprintf(f, "refinement: status %d, %d steps, cost %s -> %s\n", static_cast<int>(r.refine_info.status),
                 r.refine_info.steps, num(r.refine_info.cost0, false).c_str(), num(r.refine_info.cost, false).c_str());
  if (a.mode == Mode::fast) {
    std::fprintf(f, "samples without a model: %d\ntest rejections: %d\ntests designed: %d\n", stat_at(st, 2),
                 stat_at(st, 3), stat_at(st, 4));
  } else {
    switch (a.kind->model->exact_stats) {
      case ExactStats::orientation_rejections: std::fprintf(f, "orientation rejections: %d\n", st[2]); break;
      case ExactStats::histogram:
        std::fprintf(f, "histogram (inliers:samples):");
        // Only the filled entries are listed, each with its inlier count k - 2: a 3 in st[9]
        // prints as 7:3.
        for (std::size_t k = 2; k < st.size(); ++k)
          if (st[k]) std::fprintf(f, " %zu:%d", k - 2, st[k]);
        std::fprintf(f, "\n");
        break;
    }
  }
  std::fprintf(f, "mode: %s\nthreshold: %s\n", mode_name(a.mode), num(a.threshold, false).c_str());
  std::fprintf(f, "inlier indices:");
  for (std::size_t i = 0; i < a.n; ++i)
    if (r.inliers[i]) std::fprintf(f, " %zu", i);
  std::fprintf(f, "\n");
}

// Standard output flushed; false (with the message) when it could not be
// written, as on a full disk or a closed pipe.
bool flushed() {
  // Cleared so that an old value is not blamed for this failure. The stream's error flag stays set
  // from an earlier write, and then fflush can succeed with errno still 0; the message falls back
  // to "write error".
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "kestrel: cannot write the output: %s\n", errno ? std::strerror(errno) : "write error");
  return false;
}

// The core's options from the command line's, by the plug-ins' rules for
// the same arguments.
EstimateOptions core_options(const Options& o, double threshold) {
  // For the models of the estimator table only: o.kind is dereferenced below, and it is null for
  // --model E, which run_essential handles with options of its own.
  EstimateOptions e;
  e.threshold = threshold;
  e.lo = plugin_lo(o.lo, o.kind->model->counts_lo_firings);
  e.confidence = o.conf.value_or(0.95);
  // Options left out on the command line are not assigned here or below, so the defaults of
  // EstimateOptions stay in force for them.
  if (o.inl_limit) e.inlier_limit = plugin_inlier_limit(*o.inl_limit);
  if (o.max_samples) e.max_samples = truncate_to_int(*o.max_samples);
  if (o.seed) {
    // The flag and the value go together; without the flag the run goes on from the generator's
    // present state, which is why run sets both when there are several files.
    e.seeded = true;
    e.seed = plugin_seed(*o.seed);
  }
  e.threads = o.threads;
  e.mode = o.mode;
  e.refine = o.refine;
  return e;
}

// Installed by run_files so that the estimator's own lines do not mix with the results, which
// would break the JSON on standard output.
void console_to_stderr(const char* text) { std::fputs(text, stderr); }

// One FILE's pairs, read and checked.
struct Input {
  std::string name;  // as given; <stdin> for -
  std::vector<double> u;
  // Number of pairs; u holds 6 * n numbers until run_files frees them after the file's result has
  // been written.
  std::size_t n = 0;
};

// Opens the file or standard input, reads the rows and lays them out as pairs. Failures come out
// as InputError, so run can refuse the whole call before an estimate has started.
Input read_input(const std::string& file, const std::string& format) {
  Input in;
  in.name = file == "-" ? "<stdin>" : file;
  std::vector<Row> rows;
  if (file == "-") {
    rows = read_rows(std::cin, in.name);
  } else {
    std::ifstream f(file);
    if (!f) throw InputError{file + ": cannot open: " + std::strerror(errno)};
    rows = read_rows(f, file);
  }
  in.u = to_pairs(rows, format, in.name, in.n);
  // Both the number of pairs and the length of a STATS row, N + 3, have to fit in an int:
  // 2147483647 - 3 = 2147483644. The casts of n to int in the runs rely on this check.
  if (in.n > static_cast<std::size_t>(INT_MAX) - 3)
    throw InputError{in.name + ": too many pairs (at most 2147483644)"};
  return in;
}

// The line on standard error that counts the files done, when it is a
// terminal and the call has several: rewritten in place, erased before a
// result goes out (standard output may be the same terminal).
class Progress {
 public:
  // The conditions are settled once here, so show and clear can be called without asking and do
  // nothing when the line is not wanted.
  explicit Progress(std::size_t total) : total_(total), on_(total > 1 && isatty(STDERR_FILENO) == 1) {}
  void show(std::size_t done) const {
    if (!on_) return;
    // The carriage return goes back to the start of the line, and the escape sequence after the
    // text wipes what a longer earlier line left. No newline is written, so that clear can still
    // remove the line.
    std::fprintf(stderr, "\rkestrel: %zu of %zu files done\033[K", done, total_);
    std::fflush(stderr);
  }
  // The last count, and the line ended.
  void finish() const {
    // show checks on_ itself; the newline needs its own check, or an empty line would reach a
    // standard error that is not a terminal.
    show(total_);
    if (on_) std::fputs("\n", stderr);
  }
  void clear() const {
    if (!on_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

 private:
  std::size_t total_;
  bool on_;
};

// ------------------------------------------------------ essential matrix

// The status of an essential-matrix run: 1 below five pairs, 2 without a
// model of at least five inliers.
int essential_status(const EssentialResult& r, std::size_t n) {
  if (n < 5) return 1;
  bool any = false;
  // Nine zeros stand for no model. A model with some entry other than zero but only four inliers
  // still gives status 2 below.
  for (double v : r.model) any = any || v != 0;
  return any && r.inlier_count() >= 5 ? 0 : 2;
}

// Writes one essential-matrix result in either format. E and R are read row by row here, entry (i,
// j) at 3 * i + j, unlike the column order of EstimateResult's model. in is the indent of the JSON
// lines, and as in write_json the newline after the object is left to run_files.
void write_essential(std::FILE* f, const EssentialResult& r, std::size_t n, double threshold, int status,
                     const std::string* file, bool json, const char* in) {
  const std::vector<std::int32_t>& st = r.stats;
  if (json) {
    std::fprintf(f, "%s{\n", in);
    if (file) std::fprintf(f, "%s  \"file\": \"%s\",\n", in, json_name(*file).c_str());
    std::fprintf(f, "%s  \"estimator\": \"E\",\n%s  \"mode\": \"fast\",\n%s  \"threshold\": %s,\n%s  \"pairs\": %zu,\n"
                 "%s  \"status\": %d,\n", in, in, in, num(threshold, true).c_str(), in, n, in, status);
    // Writes a 3 x 3 matrix as one key and ends with a comma, so it must not be used for the last
    // key of the object.
    auto matrix = [&](const char* key, const double* m) {
      std::fprintf(f, "%s  \"%s\": [", in, key);
      for (int i = 0; i < 3; ++i)
        std::fprintf(f, "%s[%s, %s, %s]", i ? ", " : "", num(m[3 * i], true).c_str(), num(m[3 * i + 1], true).c_str(),
                     num(m[3 * i + 2], true).c_str());
      std::fprintf(f, "],\n");
    };
    matrix("model", r.model);
    matrix("R", r.R);
    std::fprintf(f, "%s  \"t\": [%s, %s, %s],\n", in, num(r.t[0], true).c_str(), num(r.t[1], true).c_str(),
                 num(r.t[2], true).c_str());
    std::fprintf(f, "%s  \"inliers\": [", in);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (r.inliers[i]) std::fprintf(f, "%s%zu", count++ ? ", " : "", i);
    std::fprintf(f, "],\n%s  \"inlier_count\": %zu,\n%s  \"in_front_count\": %d,\n", in, count, in, r.in_front_count);
    if (r.refined)
      std::fprintf(f, "%s  \"refinement\": {\"status\": %d, \"steps\": %d, \"cost_before\": %s, \"cost_after\": %s},\n",
                   in, static_cast<int>(r.refine_info.status), r.refine_info.steps,
                   num(r.refine_info.cost0, true).c_str(), num(r.refine_info.cost, true).c_str());
    std::fprintf(f, "%s  \"stats\": {\"samples\": %d, \"local_optimisations\": %d, \"samples_without_model\": %d, "
                 "\"test_rejections\": %d, \"tests_designed\": %d},\n", in, stat_at(st, 0), stat_at(st, 1),
                 stat_at(st, 2), stat_at(st, 3), stat_at(st, 4));
    std::fprintf(f, "%s  \"stats_row\": [", in);
    for (std::size_t k = 0; k < st.size(); ++k) std::fprintf(f, "%s%d", k ? ", " : "", st[k]);
    std::fprintf(f, "]\n%s}", in);
    // The JSON is complete here; everything after this block is the text form.
    return;
  }
  if (file) std::fprintf(f, "file: %s\n", file->c_str());
  std::fprintf(f, "estimator: E\npairs: %zu\n", n);
  std::fprintf(f, "model (x2n' E x1n = 0, xn = K^-1 (x, y, 1)'):\n");
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "  %s %s %s\n", num(r.model[3 * i], false).c_str(), num(r.model[3 * i + 1], false).c_str(),
                 num(r.model[3 * i + 2], false).c_str());
  std::fprintf(f, "R (x2n ~ R x1n + t):\n");
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, "  %s %s %s\n", num(r.R[3 * i], false).c_str(), num(r.R[3 * i + 1], false).c_str(),
                 num(r.R[3 * i + 2], false).c_str());
  std::fprintf(f, "t: %s %s %s\n", num(r.t[0], false).c_str(), num(r.t[1], false).c_str(), num(r.t[2], false).c_str());
  std::fprintf(f, "status: %d (%s)\n", status, status_text(status));
  std::fprintf(f, "inliers: %d\nin front: %d\nsamples: %d\nlocal optimisations: %d\n", r.inlier_count(),
               r.in_front_count, stat_at(st, 0), stat_at(st, 1));
  if (r.refined)
    std::fprintf(f, "refinement: status %d, %d steps, cost %s -> %s\n", static_cast<int>(r.refine_info.status),
                 r.refine_info.steps, num(r.refine_info.cost0, false).c_str(), num(r.refine_info.cost, false).c_str());
  std::fprintf(f, "samples without a model: %d\ntest rejections: %d\ntests designed: %d\n", stat_at(st, 2),
               stat_at(st, 3), stat_at(st, 4));
  std::fprintf(f, "mode: fast\nthreshold: %s\n", num(threshold, false).c_str());
  std::fprintf(f, "inlier indices:");
  for (std::size_t i = 0; i < n; ++i)
    if (r.inliers[i]) std::fprintf(f, " %zu", i);
  std::fprintf(f, "\n");
}

// The run over the files, in order, for every model: `estimate(in)` runs
// one file (its result's status not ok: out of memory, as there is no host
// to cancel) and `write(result, in, several)` writes its answer and returns
// its status (0 a model, 1 too few pairs, 2 none). Around them: the
// estimators' diagnostics on stderr beside the tool's own, the progress
// line, the JSON array around several answers (a blank line between text
// ones), each file's pairs freed once it is done, and the exit code of the
// first file without a model.
template <class Estimate, class Write>
int run_files(std::vector<Input>& inputs, bool json, Estimate estimate, Write write) {
  // Set before the first estimate, so that nothing the estimators print can get between the
  // results.
  set_console_sink(console_to_stderr);
  // Decides on the file names, the JSON array and its indent; a single file gives a bare object
  // without a "file" key.
  const bool several = inputs.size() > 1;
  const Progress progress(inputs.size());
  int code = kOk;
  if (json && several) std::fputs("[\n", stdout);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // k files are done while file k is running, so the line starts at 0.
    progress.show(k);
    Input& in = inputs[k];
    const auto r = estimate(in);
    // Must come before the messages and results below, which would otherwise be appended to the
    // progress line on a shared terminal.
    progress.clear();
    if (r.status != RunStatus::ok) {
      std::fputs("kestrel: out of memory\n", stderr);
      return kEstimatorError;
    }
    if (!json && k) std::fputs("\n", stdout);
    const int status = write(r, in, several);
    // A comma follows each object but the last; the last one, or a single object, gets just its
    // newline. Text answers end their own lines.
    if (json) std::fputs(several && k + 1 < inputs.size() ? ",\n" : "\n", stdout);
    // Flushed after each file, so finished results are out before the next long run begins, and a
    // closed pipe or full disk stops the tool without computing the rest.
    if (!flushed()) return kBadInput;
    // Changes code only while it is still kOk, which keeps the first failure: statuses 0, 2, 1 end
    // in kNoModel, not in kTooFewPairs.
    if (code == kOk && status != 0) code = status == 1 ? kTooFewPairs : kNoModel;
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity. All files are loaded before the first run, so this lowers the memory held as the
    // loop goes on.
    std::vector<double>().swap(in.u);  // done with its pairs
  }
  progress.finish();
  if (json && several) std::fputs("]\n", stdout);
  return flushed() ? code : kBadInput;
}

// Fills the options itself because core_options needs o.kind, which is null here. The file loop,
// the output framing and the exit code come from run_files, as for the other models.
int run_essential(const Options& o, std::vector<Input>& inputs, double threshold) {
  EstimateOptions e;
  e.threshold = threshold;
  e.confidence = o.conf.value_or(0.95);
  if (o.max_samples) e.max_samples = truncate_to_int(*o.max_samples);
  e.seeded = true;  // each file as if alone: from the state of seed 1 without --seed
  e.seed = o.seed ? plugin_seed(*o.seed) : 1;
  e.threads = o.threads;
  e.mode = Mode::fast;
  e.refine = o.refine;
  // parse_args has made sure that k1 is set. Both pointers lead into o, which outlives the runs
  // below.
  const double* K1 = o.k1->data();
  // Null when --K2 was left out; the estimator is then to use the first camera's matrix for both.
  const double* K2 = o.k2 ? o.k2->data() : nullptr;
  const bool json = o.output == "json";
  return run_files(
      inputs, json,
      [&](const Input& in) { return estimate_essential(in.u.data(), static_cast<int>(in.n), K1, K2, e); },
      [&](const EssentialResult& r, const Input& in, bool several) {
        const int status = essential_status(r, in.n);
        write_essential(stdout, r, in.n, threshold, status, several ? &in.name : nullptr, json,
                        several ? "  " : "");
        return status;
      });
}

// The tool from arguments to exit code: parse, answer help or version, load all files, then run
// the chosen estimator over them. Usage and input errors end here with their messages; memory that
// runs out during the estimates passes through to main.
int run(int argc, char** argv) {
  Options o;
  Request request = Request::run;
  double threshold = 0;
  try {
    o = parse_args(argc, argv, request, threshold);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kestrel: %s\nTry 'kestrel --help'.\n", e.msg.c_str());
    return kUsage;
  }
  if (request != Request::run) {
    // KESTREL_VERSION has to be a string literal, as it is joined with its neighbours at compile
    // time.
    std::fputs(request == Request::help ? kHelp : "kestrel " KESTREL_VERSION "\n", stdout);
    return flushed() ? kOk : kBadInput;
  }

  // Every file is read and checked before the first run.
  std::vector<Input> inputs;
  // A bad last file therefore stops the call before a result of the first has been written, at the
  // price of holding the pairs of all files at once.
  for (const std::string& file : o.files) {
    try {
      inputs.push_back(read_input(file, o.format));
    } catch (const InputError& e) {
      std::fprintf(stderr, "kestrel: %s\n", e.msg.c_str());
      return kBadInput;
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "kestrel: out of memory reading %s\n", file.c_str());
      return kBadInput;
    }
  }

  // Must stay ahead of core_options, which would dereference the null kind of --model E.
  if (o.essential) return run_essential(o, inputs, threshold);
  EstimateOptions options = core_options(o, threshold);
  // Each file runs as if alone: without a seed, from the generator's
  // initial state (that of seed 1), as the first run of a process does.
  if (!options.seeded && inputs.size() > 1) {
    options.seeded = true;
    options.seed = 1;
  }
  const bool json = o.output == "json";
  return run_files(
      inputs, json, [&](const Input& in) { return o.kind->estimate(in.u.data(), static_cast<int>(in.n), options); },
      [&](const EstimateResult& r, const Input& in, bool several) {
        // The empty braces zero the model before oriented_model fills it. The name is passed only
        // for several files, and the writers leave out their file line when it is null.
        Answer a{o.kind, o.mode, threshold, in.n, model_status(*o.kind->model, r, in.n), {}, &r,
                 several ? &in.name : nullptr};
        oriented_model(o.kind->model->kind, r.model, a.model);
        if (json)
          write_json(stdout, a, several ? "  " : "");
        else
          write_text(stdout, a);
        // run_files turns this into the exit code, so the status printed and the one the shell
        // sees come from the same value.
        return a.status;
      });
}

}  // namespace

// Memory that runs out after the reading (the outputs of the run, its work
// buffers) ends the run with a message and exit code 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("kestrel: out of memory\n", stderr);
    return kEstimatorError;
  }
}
