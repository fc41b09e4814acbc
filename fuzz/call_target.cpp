/*
 * Turns a byte string into one call of a simulated plug-in or of the essential-matrix estimator,
 * runs it and returns the first broken rule as text, "" when the rules hold. A decoder builds the
 * inputs, a prediction works out from them which error exit or bounds apply, and the checks
 * compare the result with it. The same call is then repeated at one thread and at a second count,
 * and the runs must agree bit for bit. Plug-in calls share the process-wide generator state, so
 * that state is saved and restored around the repeats. The digest functions run a call without
 * checks and print its outcome with doubles as hex bits.
 */
#include "fuzz/call_target.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "gateway/sim_host.h"
#include "geometry/Etools.h"
#include "numeric/workbuf.h"
#include "robust/essential.h"
#include "robust/randgen.h"
#include "robust/threads.h"

namespace kestrel {
namespace fuzz {
namespace {

using Class = HostArray::Class;

// The error texts are compared byte for byte with what the host reports, so a change of wording,
// or of the two closing newlines, in the entry has to be made here as well.
const char* const kErrPairs =
    "DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).\n\n";
const char* const kErrThreshold = "DOUBLE scalar expected as second parameter (threshold).\n\n";
const char* const kErrLo = "INT32 scalar expected as third parameter (LO on/off).\n\n";
const char* const kErrConf =
    "DOUBLE scalar expected as fourth parameter (confidence) and should be less then or equal to 1.\n\n";
// Accepted as an outcome just for calls that asked for a failing allocation; in other calls this
// text counts as an unexpected error exit.
const char* const kErrMemory = "kestrel: out of memory for the work buffers of this call.\n\n";

// The only texts a call that runs a driver may print.
const char* const kDiagnostics[] = {"The algorithm computing SVD failed to converge.\n",
                                    "************ ERROR !!!!! *********************"};

// The whole console output of an H or Hiter call with fewer than three inputs must equal this
// text, down to the last newline.
const char* const kUsageH =
    "Usage:\n\n"
    "  [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO)\n"
    "  [H, INL, STATS] = kestrelH(TC_PAIRS, THRESHOLD, LO[, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED])\n\n"
    "Robustly estimates homography from a set of TC_PAIRS in homogenous\n"
    "coordinates. Inliers to the homography are established by comparing\n"
    "their distance from the model against THRESHOLD. Optionally a Local\n"
    "Optimisation is employed (LO > 0) or not (LO == 0). Maximum\n"
    "number of samples in the RANSAC iteration is limited to MAX_SAMPLES\n"
    "(default = 100000). Number of inliers for the computation of least squares\n"
    "is limited to INL_LIMIT (set to 0 to turn this limit off).\n";

// Counterpart of kUsageH for the plug-ins that is_h refuses; the space before the newline after
// "limited to" is part of the comparison.
const char* const kUsageF =
    "Usage:\n\n"
    "  [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO)\n"
    "  [F, INL, STATS] = kestrelF(TC_PAIRS, THRESHOLD, LO[, CONF, INL_LIMIT, MAX_SAMPLES, RAND_SEED])\n\n"
    "Robustly estimates fundamental matrix from a set of TC_PAIRS in\n"
    "homogenous coordinates. Inliers to the epipolar geometry are established\n"
    "by comparing their distance from the model against THRESHOLD. Optionally\n"
    "a Local Optimisation is employed (LO > 0) or not (LO == 0).\n"
    "Maximum number of samples in the RANSAC iteration is limited to \n"
    "MAX_SAMPLES (default = 100000). Number of inliers for the computation of least squares\n"
    "is limited to INL_LIMIT (set to 0 to turn this limit off).\n";

// The sample bound the checks assume when a call has no sixth input, or no MaxSamples option. It
// has to agree with the default named in the usage texts.
constexpr int kDefaultMaxSamples = 100000;

bool is_h(Plugin p) { return p == Plugin::H || p == Plugin::Hiter; }
// Below this many columns nothing can be sampled, so decode leaves such calls unpadded and the
// checks demand a zero model and zero counts.
std::size_t minimal_sample(Plugin p) { return is_h(p) ? 4 : 7; }

// Reads the input front to back; past its end every read gives zeros, so
// every byte string decodes to some call.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // At the end of the input the position stays put, so reading on costs nothing and cannot run
  // past the buffer.
  std::uint8_t u8() { return pos_ < n_ ? p_[pos_++] : 0; }
  // The low byte is read in a statement of its own because the two operands of | have no fixed
  // evaluation order. Bytes 34 12 (hex) give 0x1234.
  std::uint16_t u16() {
    const unsigned lo = u8();
    return static_cast<std::uint16_t>(lo | (static_cast<unsigned>(u8()) << 8));
  }
  // Least significant byte first, whatever the byte order of the machine, so a saved input decodes
  // to the same number everywhere.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(u8()) << (8 * k);
    return v;
  }
  // Takes the eight bytes as the bit pattern of a double, so NaNs with payloads, infinities and
  // subnormals can come out. The memcpy avoids reading an integer through a double pointer.
  double raw_double() {
    const std::uint64_t v = u64();
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }

 private:
  // The bytes are borrowed: the caller's buffer has to outlive the reader.
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// splitmix64: turns eight input bytes into as many coordinates as needed.
class Expander {
 public:
  // The sequence depends on the seed alone, so one input gives the same coordinates on each
  // decode. Adding or dropping a draw shifts all later ones and changes what saved inputs mean.
  explicit Expander(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits fit a double exactly. The largest result is 1 - 2^-53, so 1 itself does not
  // occur.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double in(double lo, double hi) { return lo + (hi - lo) * uniform(); }

 private:
  std::uint64_t s_;
};

// Selected by remainder in decode_value, so inserting, removing or reordering entries changes what
// existing inputs decode to. With the 40 entries here, selector 55 picks index 15, which is 1.0.
const double kBorder[] = {
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
    HUGE_VAL, -HUGE_VAL, 0.0, -0.0,
    std::numeric_limits<double>::denorm_min(), 1e-310, -1e-310, DBL_MIN, DBL_MAX, -DBL_MAX,
    1e300, -1e300, 1e-300, 1.0, -1.0, 0.5, -0.5, 2.25, 4.0, 1.0000001, 0.99, 0.95, 1e-4,
    3.7, 2.9, 7.0, 100.0, 300.0, 1e6, 2147483647.0, 2147483648.0, -2147483648.0,
    -2147483649.0, 4294967296.0, 1e10, -1e10, 9.3e18, -9.3e18};
constexpr std::size_t kBorderCount = sizeof kBorder / sizeof kBorder[0];

// Integer counterpart of kBorder, picked by remainder over 11 entries: selector 18 gives index 7,
// INT_MAX.
const std::int32_t kBorderInt[] = {0, 1, -1, 2, 7, 5, -7, INT_MAX, INT_MIN, 100, -100};
constexpr std::size_t kBorderIntCount = sizeof kBorderInt / sizeof kBorderInt[0];

// Selectors below 192 pick a border value, those up to 239 a small number, the rest eight raw
// bytes. So about three quarters of the selectors land on a border case.
double decode_value(ByteReader& in) {
  const std::uint8_t sel = in.u8();
  if (sel < 192) return kBorder[sel % kBorderCount];
  // An odd selector gives whole numbers from -128 to 127, an even one quarter steps from -32 to
  // 31.75. Byte 130 becomes 2 or 0.5.
  if (sel < 240) return (static_cast<int>(in.u8()) - 128) / ((sel & 1) ? 1.0 : 4.0);
  return in.raw_double();
}

std::int32_t decode_int(ByteReader& in) {
  const std::uint8_t sel = in.u8();
  if (sel < 200) return kBorderInt[sel % kBorderIntCount];
  // The cast to int8_t makes the byte signed: 255 reads as -1.
  if (sel < 240) return static_cast<std::int8_t>(in.u8());
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(in.u16()) |
                                   (static_cast<std::uint32_t>(in.u16()) << 16));
}

// The value a single-precision array holds for x (no out-of-range cast).
double as_single(double x) {
  if (std::isnan(x)) return x;
  // Converting a double outside the range of float is undefined, so large values and infinities
  // are mapped here before the cast below can see them.
  if (x > FLT_MAX) return HUGE_VAL;
  if (x < -FLT_MAX) return -HUGE_VAL;
  // Rounds to the nearest float and widens back to double, since the array stores its elements as
  // doubles. A value such as 1e-310 becomes 0.
  return static_cast<float>(x);
}

// Five of eight first bytes give 0 to 15 columns, so too few, just enough and slightly more than
// enough pairs all come up often. The others spread up to kMaxColumns inclusive. Zero columns is a
// legal result.
std::size_t decode_columns(ByteReader& in) {
  const std::uint8_t b = in.u8();
  if (b < 160) return b % 16;  // around the minimal sample sizes
  return in.u16() % (kMaxColumns + 1);
}

// Fills a column-major 6 x n TC_PAIRS.
void fill_pairs(ByteReader& in, double* u, std::size_t n) {
  // The shape parameters are read before the column loop in a fixed order, including those the
  // chosen pattern does not use. That keeps the layout of the header bytes the same for the eight
  // patterns.
  const int pattern = in.u8() % 8;
  Expander ex(in.u64());
  // One of 0, 0.25, 0.5, 0.75 and 1: the chance that a column of a planar or sideways pattern
  // keeps its unrelated random pair.
  const double outliers = (in.u8() % 5) / 4.0;
  // From 1 to 8, so the remainder taken with it further down never divides by zero.
  const std::size_t period = 1 + in.u8() % 8;
  // Planar pattern: u1 = H u2 for H near a random similarity.
  const double a = ex.in(0.7, 1.3), b = ex.in(-0.3, 0.3);
  // With a, b, g and h this completes H = [a -b tx; b a ty; g h 1], a similarity with a slight
  // perspective part.
  const double tx = ex.in(-50, 50), ty = ex.in(-50, 50);
  const double g = ex.in(-1e-4, 1e-4), h = ex.in(-1e-4, 1e-4);
  // Collinear pattern: a line in each image.
  const double lx = ex.in(0, 640), ly = ex.in(0, 480), dx = ex.in(-1, 1), dy = ex.in(-1, 1);
  // One point per image, drawn once, so that pattern 3 puts the same pair in each column.
  const double fixed[4] = {ex.in(0, 640), ex.in(0, 480), ex.in(0, 640), ex.in(0, 480)};
  for (std::size_t i = 0; i < n; ++i) {
    double* c = u + 6 * i;
    // These draws come before the switch for each pattern, also where the values are replaced or
    // ignored, so a column starts with the same use of the expander.
    const double x2 = ex.in(0, 640), y2 = ex.in(0, 480);
    double x1 = ex.in(0, 640), y1 = ex.in(0, 480);
    // uniform() stays in [0, 1), so a share of 0 never marks an outlier and a share of 1 marks
    // each column.
    const bool outlier = ex.uniform() < outliers;
    switch (pattern) {
      case 0: break;  // every pair unrelated
      case 1:
      case 5: {
        // With g and h within 1e-4 and points within 640 x 480, w stays between 0.888 and 1.112,
        // so the divisions below cannot meet a zero.
        const double w = g * x2 + h * y2 + 1;
        if (!outlier) {
          x1 = (a * x2 - b * y2 + tx) / w;
          y1 = (b * x2 + a * y2 + ty) / w;
        }
        break;
      }
      case 2:  // sideways camera motion, depths 2..10: epipolar lines are rows
        if (!outlier) {
          // The shift falls with depth: 50 pixels at depth 2, 10 at depth 10.
          x1 = x2 + 100.0 / ex.in(2, 10);
          y1 = y2;
        }
        break;
      // A single point correspondence repeated in all columns; its second-image half is stored
      // after the switch.
      case 3:
        x1 = fixed[0];
        y1 = fixed[1];
        break;
      case 4: {
        // A position along the line through (lx, ly). The outlier flag is not looked at here, so
        // no column leaves the line.
        const double t = ex.in(-200, 200);
        x1 = lx + t * dx;
        y1 = ly + t * dy;
        break;
      }
      // Takes 48 input bytes per column, third coordinates included, and zeros once the input runs
      // out. The continue skips the assignments below the switch, which would overwrite them.
      case 6:
        for (int k = 0; k < 6; ++k) c[k] = in.raw_double();
        continue;
      case 7:  // a coarse integer grid: many exact ties
        // Image coordinates are 0 to 3, so there are just 4^4 = 256 different columns and larger
        // inputs must repeat some.
        for (int k = 0; k < 6; ++k) c[k] = (k == 2 || k == 5) ? 1.0 : ex.next() % 4;
        continue;
    }
    c[0] = x1;
    c[1] = y1;
    c[2] = 1;
    if (pattern == 3) {
      c[3] = fixed[2];
      c[4] = fixed[3];
    } else if (pattern == 4) {
      // The second image's line has the same direction and anchor at half the distance: for t =
      // 100 and dx = 1 the points lie at lx + 100 and lx + 50.
      c[3] = lx + 0.5 * (x1 - lx);
      c[4] = ly + 0.5 * (y1 - ly);
    } else {
      c[3] = x2;
      c[4] = y2;
    }
    c[5] = 1;
  }
  // With period 3, column 7 becomes a copy of column 1. The source index is below period and the
  // target is not, so a column being read has its final content.
  if (pattern == 5)  // duplicated pairs: the first `period` columns over and over
    for (std::size_t i = period; i < n; ++i) std::memcpy(u + 6 * i, u + 6 * (i % period), 6 * sizeof(double));

  // Multiplies the image coordinates after the pattern is laid out. Factors such as 1e150 and
  // 1e300 drive products of coordinates to or past the end of the double range, 1e-300 drives them
  // to zero.
  static const double kScale[] = {1, 1, 1, 1e6, 1e-6, 1e150, 1e-300, 1e300};
  const double s = kScale[in.u8() % 8];
  const int wmode = in.u8() % 4;
  for (std::size_t i = 0; i < n; ++i) {
    double* c = u + 6 * i;
    // Raw columns stay exactly as the input spelled them; the scale and mode bytes are still
    // consumed above.
    if (pattern == 6) continue;
    c[0] *= s, c[1] *= s, c[3] *= s, c[4] *= s;
    // x and y are not multiplied along, so the points themselves move as well. The draws differ
    // per column, so the copies made by pattern 5 no longer match in this mode.
    if (wmode == 2) c[2] = ex.in(0.5, 2), c[5] = ex.in(0.5, 2);
    // Third coordinates of zero are points at infinity; dividing by them gives infinities or NaN.
    if (wmode == 3) c[2] = c[5] = 0;
  }
  // Poison: border values at chosen places.
  if (n > 0) {
    // Up to seven entries are overwritten, after scaling so the border values arrive unchanged.
    // The test for n > 0 keeps the remainder by 6 * n defined.
    const int count = in.u8() % 8;
    for (int k = 0; k < count; ++k) {
      const std::size_t at = in.u16() % (6 * n);
      u[at] = decode_value(in);
    }
  }
}

// An input for slot `slot`: usually of the class and shape its rule wants,
// sometimes of another class or shape.
ArrayPtr decode_input(ByteReader& in, int slot) {
  // One byte steers both choices: the low four bits the class, the high four the shape. Byte 0x0D,
  // for example, keeps the usual shape and selects kOther[2], Int32.
  const std::uint8_t c = in.u8();
  const int cls_sel = c & 15, shape_sel = c >> 4;
  static const Class kOther[] = {Class::Double, Class::Single, Class::Int32, Class::Logical, Class::Char};
  // Slot 2 is the LO switch, the one argument whose rule asks for INT32.
  const Class natural = slot == 2 ? Class::Int32 : Class::Double;
  // Eleven of sixteen values keep the natural class. The table contains that class too, so the
  // remaining five do not always give a wrong one.
  const Class cls = cls_sel < 11 ? natural : kOther[cls_sel - 11];
  std::size_t m = 1, n = 1;
  if (slot == 0) {
    m = 6;
    n = decode_columns(in);
    // The column count is decoded and then dropped, which gives a 6x0 matrix: the right row count
    // with no pairs.
    if (shape_sel == 13) n = 0;
    if (shape_sel >= 14) m = in.u8() % 8;  // a wrong row count (or the right one)
  } else if (shape_sel == 13) {
    // Either 0x0 or 1x0, both without elements, for rules that look at the element count.
    m = in.u8() % 2;
    n = 0;
  } else if (shape_sel >= 14) {
    // One or two rows by one to three columns. This can still turn out 1x1 and so be valid.
    m = 1 + in.u8() % 2;
    n = 1 + in.u8() % 3;
  }
  ArrayPtr a = make_array(cls, m, n);
  const std::size_t count = m * n;
  switch (cls) {
    case Class::Double:
    case Class::Single:
      // fill_pairs writes six values per column, so it may run just when the array has six rows.
      // Another row count is filled element by element.
      if (slot == 0 && m == 6) {
        fill_pairs(in, a->d.data(), n);
      } else {
        for (std::size_t k = 0; k < count; ++k) a->d[k] = decode_value(in);
      }
      // Rounding comes after the fill, so the array holds nothing that a single-precision element
      // could not.
      if (cls == Class::Single)
        for (double& x : a->d) x = as_single(x);
      break;
    case Class::Int32:
      for (std::size_t k = 0; k < count; ++k) a->i[k] = decode_int(in);
      break;
    case Class::Logical:
      // A logical element holds 0 or 1, so the other bits are dropped.
      for (std::size_t k = 0; k < count; ++k) a->b[k] = in.u8() & 1;
      break;
    case Class::Char:
      for (std::size_t k = 0; k < count; ++k) a->b[k] = in.u8();
      break;
    case Class::Cell: break;  // not drawn
  }
  return a;
}

// The first element converted to double, as the host's scalar read gives it.
double scalar_of(const HostArray& a) {
  // An empty array reads as zero, which is why an empty CONF passes the test against 1 and an
  // empty MAX_SAMPLES means no samples.
  if (a.numel() == 0) return 0.0;
  switch (a.cls) {
    case Class::Double:
    case Class::Single: return a.d[0];
    case Class::Int32: return a.i[0];
    // Logical and Char elements share the byte vector b.
    default: return a.b[0];
  }
}

// Converts without ever casting an unrepresentable value, which would be undefined. NaN gives 0,
// large values saturate, and fractions go toward zero: 3.7 becomes 3, and 0.5 becomes 0, so a
// MAX_SAMPLES of 0.5 draws nothing.
int truncate_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT_MAX;
  if (x <= -2147483648.0) return INT_MIN;
  return static_cast<int>(x);
}

// Keeps a MAX_SAMPLES input at or below the bound; NaN, zero, negative and
// fractional values stay as they are.
void clamp_samples(HostArray& a) {
  if (a.numel() == 0) return;
  switch (a.cls) {
    case Class::Double:
    case Class::Single:
      // A comparison with NaN is false, so NaN passes through; so do values below the bound. Just
      // the first element is looked at, the one scalar_of reads.
      if (a.d[0] > kMaxSamplesBound) a.d[0] = kMaxSamplesBound;
      break;
    case Class::Int32:
      if (a.i[0] > kMaxSamplesBound) a.i[0] = kMaxSamplesBound;
      break;
    default: break;  // at most 255
  }
}

// One decoded plug-in call, owning its input arrays. It can be run several times, since
// run_checked verifies that a run left the inputs as they were.
struct Call {
  Plugin plugin = Plugin::H;
  int nlhs = 0;
  // How many inputs the bytes asked for. decode may append more, and describe then prints both
  // counts.
  int decoded_nrhs = 0;
  long fail_after = -1;  // the work-buffer allocation to fail, -1 for none
  std::vector<ArrayPtr> inputs;

  // Borrowed pointers for the host: they hold as long as this Call keeps its arrays.
  std::vector<const HostArray*> views() const {
    std::vector<const HostArray*> v;
    for (const auto& a : inputs) v.push_back(a.get());
    return v;
  }
};

// kestrelEstimate's option names as the decoder spells them (the entry
// reads them in any case), an unknown one, and its value decoders.
const char* const kOptionNames[] = {"Mode", "LO", "Confidence", "InlierLimit", "MaxSamples",
                                    "Seed", "Refine", "Threads", "Speed"};
// Part of the input format: the name is chosen by remainder over this count, and
// decode_option_value and decode_estimate refer to the options by index.
constexpr int kOptionCount = sizeof kOptionNames / sizeof kOptionNames[0];

ArrayPtr text_of(const char* t, bool upper) {
  std::string s(t);
  // toupper and tolower are undefined for negative values, hence the cast through unsigned char.
  for (char& ch : s) ch = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(ch))
                                                  : std::tolower(static_cast<unsigned char>(ch)));
  return make_string(s.c_str());
}

// Draws a value that is often, but not always, legal for the option at this index of kOptionNames.
// The prediction judges the finished array, so nothing here records whether it is legal.
ArrayPtr decode_option_value(ByteReader& in, int option) {
  const std::uint8_t sel = in.u8();
  // The top 24 selectors ignore the option. Bit 3 sets the length: 241 gives a single Int32
  // element, 233 two of them.
  if (sel >= 232) {  // another class or shape
    static const Class kAny[] = {Class::Single, Class::Int32, Class::Logical, Class::Char};
    ArrayPtr a = make_array(kAny[sel % 4], 1, 1 + (sel & 8 ? 1 : 0));
    // The three loops cover whichever element vectors the array has filled.
    for (auto& b : a->b) b = static_cast<std::uint8_t>('a' + in.u8() % 26);
    for (auto& i : a->i) i = decode_int(in);
    for (auto& d : a->d) d = decode_value(in);
    return a;
  }
  switch (option) {
    case 0: {
      // The first four are accepted in either case. "fastest" has seven characters, so it still
      // fits the buffer of eight and is refused for its content, not its length.
      static const char* const kModes[] = {"exact", "fast", "FAST", "Exact", "quick", "fastest"};
      return make_string(kModes[sel % 6]);
    }
    case 1:
    case 6:
      // LO and Refine take logicals, so odd selectors give one.
      if (sel & 1) {
        ArrayPtr a = make_array(Class::Logical, 1, 1);
        a->b[0] = (sel >> 1) & 1;
        return a;
      }
      // The plain numbers are 0, 1 and 2. LO accepts the 2, Refine refuses it.
      return make_scalar(sel & 2 ? decode_value(in) : static_cast<double>((sel >> 2) % 3));
    case 7:
      // From 1 to 20, inside the accepted range of 1 to 256.
      if (sel & 1) return make_scalar(static_cast<double>(1 + (sel >> 1) % 20));
      return make_scalar(decode_value(in));
    default:
      // Whole numbers from 0 to 115. They suit the limits, the sample count and the seed; for
      // Confidence just 1 is legal among them.
      if (sel & 1) return make_scalar(static_cast<double>(sel >> 1));
      return make_scalar(decode_value(in));
  }
}

// A kestrelEstimate call: KIND, TC_PAIRS, THRESHOLD, then NAME, VALUE pairs
// (sometimes a name without its value, a name that is no text, an unknown
// name). MaxSamples values are clamped to the bound, and a call with an
// even option list that gives none gets 'MaxSamples' at the bound's value.
void decode_estimate(ByteReader& in, Call& c) {
  const std::uint8_t shape = in.u8();
  if (shape % 16 == 0) {  // too few inputs: the usage text
    // Zero, one or two inputs, each a valid prefix of a call, so the usage text is the expected
    // outcome.
    const int n = (shape >> 4) % 3;
    if (n >= 1) c.inputs.push_back(make_string("H"));
    if (n >= 2) c.inputs.push_back(decode_input(in, 0));
    c.decoded_nrhs = n;
    return;
  }
  static const char* const kKinds[] = {"H", "Hiter", "F", "Fiter", "h", "Fit"};
  const std::uint8_t k = in.u8();
  // Remainders 6 and 7 give a number in place of the kind. "h" and "Fit" are text but refused,
  // since the kind is matched with its case.
  c.inputs.push_back(k % 8 < 6 ? make_string(kKinds[k % 8]) : make_scalar(1.0));
  c.inputs.push_back(decode_input(in, 0));
  c.inputs.push_back(decode_input(in, 1));
  const int options = in.u8() % 7;
  bool samples_given = false;
  for (int o = 0; o < options; ++o) {
    const std::uint8_t nsel = in.u8();
    // The number standing in for the name is followed by another as its value at the end of the
    // loop body, so the list stays even and the call gets past the pairing rule.
    if (nsel >= 248) {  // a name that is no text
      c.inputs.push_back(make_scalar(1.0));
    } else {
      const int option = nsel % kOptionCount;
      c.inputs.push_back(text_of(kOptionNames[option], (nsel >> 4) & 1));
      // Only the last round may stop here, which leaves an odd list. Earlier rounds with such a
      // selector go on to decode a value.
      if (nsel >= 240 && o + 1 == options) break;  // a name without its value
      ArrayPtr v = decode_option_value(in, option);
      if (option == 4) {
        // Has to happen before the value moves into the inputs; without it the decoded number
        // could ask for far more samples than a fuzz run can afford.
        clamp_samples(*v);
        samples_given = true;
      }
      c.inputs.push_back(std::move(v));
      continue;
    }
    c.inputs.push_back(make_scalar(1.0));
  }
  // An odd total means three fixed inputs plus complete pairs. Without the addition such a call
  // would run with the default of 100000 samples. An even total ends in the pairing error before
  // sampling, so it is left as it is.
  if (!samples_given && c.inputs.size() % 2 == 1) {
    c.inputs.push_back(make_string("MaxSamples"));
    c.inputs.push_back(make_scalar(kMaxSamplesBound));
  }
  c.decoded_nrhs = static_cast<int>(c.inputs.size());
}

// Byte 0 gives the plug-in (two low bits) and the output count, byte 1 the input count, byte 2 the
// allocation to fail or the switch to kestrelEstimate; the rest are the inputs. The order of the
// reads is the input format, so a change to it changes the meaning of stored inputs.
Call decode(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  Call c;
  const std::uint8_t head = in.u8();
  c.plugin = static_cast<Plugin>(head & 3);
  // Zero to four outputs, one more than the three these plug-ins fill.
  c.nlhs = (head >> 2) % 5;
  c.decoded_nrhs = in.u8() % 10;
  const std::uint8_t oom = in.u8();
  // Values 240 to 255 fail allocation 0 to 15; smaller ones leave fail_after at -1.
  if (oom >= 240) c.fail_after = oom - 240;
  // 224 .. 239: a kestrelEstimate call (with a failing allocation for 232 .. 239).
  if (oom >= 224 && oom < 240) {
    // Replaces the plug-in chosen by the first byte but keeps the output count. The input count
    // read above is overwritten by decode_estimate.
    c.plugin = Plugin::Estimate;
    if (oom >= 232) c.fail_after = oom - 232;
    decode_estimate(in, c);
    return c;
  }
  for (int k = 0; k < c.decoded_nrhs; ++k) c.inputs.push_back(decode_input(in, k));
  // Three to five inputs mean 100000 samples: such a call that would sample
  // gets the inputs up to MAX_SAMPLES.
  const HostArray* p0 = c.inputs.empty() ? nullptr : c.inputs[0].get();
  // The size tests come first, so p0 is not null when it is read. Calls with a wrong class, a
  // wrong row count or too few columns stay short, as they never sample.
  if (c.inputs.size() >= 3 && c.inputs.size() < 6 && p0->cls == Class::Double && p0->m == 6 &&
      p0->n >= minimal_sample(c.plugin))
    while (c.inputs.size() < 6) c.inputs.push_back(decode_input(in, static_cast<int>(c.inputs.size())));
  // Runs after the padding, so it covers both a sixth input that was asked for and one that was
  // appended.
  if (c.inputs.size() >= 6) clamp_samples(*c.inputs[5]);
  return c;
}

const char* class_name(Class c) {
  switch (c) {
    case Class::Double: return "double";
    case Class::Single: return "single";
    case Class::Int32: return "int32";
    case Class::Logical: return "logical";
    case Class::Char: return "char";
    case Class::Cell: return "cell";
  }
  return "?";
}

// One line to identify a failing call: classes and shapes of the inputs, and the value of those
// with one element.
std::string describe(const Call& c) {
  std::ostringstream os;
  os << plugin_name(c.plugin) << " nlhs=" << c.nlhs << " nrhs=" << c.inputs.size();
  if (c.inputs.size() != static_cast<std::size_t>(c.decoded_nrhs)) os << " (from " << c.decoded_nrhs << ")";
  if (c.fail_after >= 0) os << " failing allocation " << c.fail_after;
  os << ":";
  for (const auto& a : c.inputs) {
    os << " " << class_name(a->cls) << " " << a->m << "x" << a->n;
    if (a->numel() == 1) os << "=" << scalar_of(*a);
    os << ";";
  }
  return os.str();
}

// The error exit the argument rules predict, or null for none.
const char* predicted_error(const Call& c) {
  // The order of the tests is part of the prediction: with several bad arguments, the first one
  // decides the text. A bad class in the second and a bad CONF give kErrThreshold.
  const auto& in = c.inputs;
  if (in.size() < 3) return nullptr;
  if (in[0]->cls != Class::Double || in[0]->m != 6) return kErrPairs;
  if (in[1]->cls != Class::Double || in[1]->numel() != 1) return kErrThreshold;
  if (in[2]->cls != Class::Int32 || in[2]->numel() != 1) return kErrLo;
  // NaN and an empty array are not above 1 and so pass; 1.0000001 is refused.
  if (in.size() >= 4 && scalar_of(*in[3]) > 1) return kErrConf;
  return nullptr;
}

bool same_array(const HostArray& a, const HostArray& b) {
  // The sizes are compared before the memcmp, which reads as many elements from b as a has.
  if (a.cls != b.cls || a.m != b.m || a.n != b.n || a.d.size() != b.d.size() || a.i != b.i || a.b != b.b)
    return false;
  // Compares bits, not values: a NaN equals its own copy, while 0.0 and -0.0 differ.
  return a.d.empty() || std::memcmp(a.d.data(), b.d.data(), a.d.size() * sizeof(double)) == 0;
}

// Removes each occurrence of the tolerated texts. What remains must be empty, so other output,
// even a stray newline, is reported by the callers. Each erase shortens the string, so the loop
// ends.
std::string strip_diagnostics(std::string s) {
  for (const char* d : kDiagnostics)
    for (std::size_t at; (at = s.find(d)) != std::string::npos;) s.erase(at, std::strlen(d));
  return s;
}

// Leaves the enclosing function with the message, so it works just in functions returning
// std::string. The message is built only on failure, and the do/while form lets it stand as one
// statement under an unbraced if or for.
#define REQUIRE(cond, what)                     \
  do {                                          \
    if (!(cond)) return std::string(what);      \
  } while (0)

// The checks on a call that ran the driver (no error exit).
std::string check_outputs(const Call& c, const CallResult& r) {
  // Relies on predicted_error having passed the call: the first input is a 6xN double and the
  // third a one-element INT32.
  const std::size_t N = c.inputs[0]->n;
  // A call with no requested outputs still has one slot, which receives the model.
  const std::size_t slots = static_cast<std::size_t>(c.nlhs > 1 ? c.nlhs : 1);
  REQUIRE(r.out.size() == slots, "not one result per output slot");
  // The first three slots must be filled and a fourth must stay null.
  for (std::size_t k = 0; k < slots; ++k)
    REQUIRE((r.out[k] != nullptr) == (k < 3), "output slot " + std::to_string(k) + " filled wrongly");
  const HostArray* model = r.out[0].get();
  const HostArray* inl = slots > 1 ? r.out[1].get() : nullptr;
  const HostArray* stats = slots > 2 ? r.out[2].get() : nullptr;

  REQUIRE(model->cls == Class::Double && model->m == 3 && model->n == 3 && model->d.size() == 9,
          "the model is not a 3x3 double");
  // Negative zeros count as zero here; a NaN entry makes the model non-zero.
  bool zero_model = true;
  for (double x : model->d) zero_model = zero_model && x == 0.0;
  if (inl) {
    REQUIRE(inl->cls == Class::Logical && inl->m == 1 && inl->n == N && inl->b.size() == N,
            "INL is not a 1xN logical");
    for (std::uint8_t v : inl->b) REQUIRE(v <= 1, "an INL entry is neither 0 nor 1");
    if (zero_model)
      for (std::uint8_t v : inl->b) REQUIRE(v == 0, "the zero model has inliers");
  }

  // Repeats the conversion the rule implies: an empty or NaN sixth input, or one of 0.5, becomes 0
  // and must yield the zero model.
  const int max_samples = c.inputs.size() >= 6 ? truncate_to_int(scalar_of(*c.inputs[5])) : kDefaultMaxSamples;
  const bool too_few = N < minimal_sample(c.plugin);
  if (too_few || max_samples <= 0) REQUIRE(zero_model, "a model without any sample");
  if (!stats) return "";

  REQUIRE(stats->cls == Class::Int32 && stats->m == 1 && stats->n == N + 3 && stats->i.size() == N + 3,
          "STATS is not a 1x(N+3) int32");
  const std::vector<std::int32_t>& s = stats->i;
  for (std::int32_t v : s) REQUIRE(v >= 0, "a negative STATS entry");
  // A negative limit is treated as zero, so exactly no samples are allowed then.
  REQUIRE(s[0] <= (max_samples > 0 ? max_samples : 0), "more samples than MAX_SAMPLES");
  if (too_few)
    for (std::int32_t v : s) REQUIRE(v == 0, "counts without a sample");
  const std::int32_t lo = c.inputs[2]->i[0];
  // The two families use STATS differently: for homographies index 2 counts orientation rejections
  // and the rest is zero, for the others a histogram starts at index 2.
  if (is_h(c.plugin)) {
    REQUIRE(s[2] <= s[0], "more orientation rejections than samples");
    for (std::size_t k = 3; k < s.size(); ++k) REQUIRE(s[k] == 0, "kestrelH STATS beyond the third entry");
    if (lo == 0) REQUIRE(s[1] == 0, "local optimisations with LO = 0");
    // Holds even with no samples allowed, as long as there are enough pairs. A negative LO counts
    // as on for this family, whereas the other branch treats it as off.
    if (lo != 0 && !too_few) REQUIRE(s[1] >= 1, "the final local optimisation is not counted");
  } else {
    if (lo <= 0) REQUIRE(s[1] == 0, "local optimisations with LO <= 0");
    // Wider than the entries, so that adding up to N + 1 large int32 counts cannot overflow.
    long long histogram = 0;
    for (std::size_t k = 2; k < s.size(); ++k) histogram += s[k];
    REQUIRE(histogram <= s[0], "the histogram counts more samples than were drawn");
    if (max_samples <= 0) REQUIRE(histogram == 0, "a histogram without samples");
  }
  if (inl && max_samples <= 0)
    for (std::uint8_t v : inl->b) REQUIRE(v == 0, "inliers without samples");
  return "";
}

// ------------------------------------------------------------ kestrelEstimate

const char* const kUsageEstimate =
    "Usage:\n\n"
    "  [M, INL, STATS, INFO] = kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)\n\n"
    "Robustly estimates a homography (KIND 'H' or 'Hiter') or a fundamental\n"
    "matrix (KIND 'F': inner RANSAC local optimisation; 'Fiter': iterated least\n"
    "squares) from TC_PAIRS at THRESHOLD, as the plug-ins do. Options: 'Mode'\n"
    "('exact' or 'fast'), 'LO', 'Confidence', 'InlierLimit', 'MaxSamples' (default\n"
    "100000), 'Seed', 'Refine' (default on in the fast mode) and 'Threads'.\n"
    "INFO is [status, steps, cost before, cost after] of the refinement, or [].\n";

// The text of a char array (the host's getString with a buffer of `size`),
// or false.
bool text_fits(const HostArray& a, std::size_t size, std::string* t) {
  // One place is kept for the terminating zero, so a buffer of 8 takes at most 7 characters.
  if (a.cls != Class::Char || a.numel() >= size) return false;
  t->assign(a.b.begin(), a.b.end());
  // Cuts the text at its first zero byte: the bytes 'H', 0, 'x' read as "H".
  t->resize(std::strlen(t->c_str()));  // as the C string the entry reads
  return true;
}

std::string lower(std::string t) {
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return t;
}

bool scalar_in(const HostArray& a, bool logical_ok, double* x) {
  // On a false return x keeps its old value, so callers test the result first.
  if (a.numel() != 1) return false;
  if (a.cls == Class::Double || a.cls == Class::Single) {
    *x = a.d[0];
    return true;
  }
  if (a.cls == Class::Int32) {
    *x = a.i[0];
    return true;
  }
  // Just LO and Refine pass logical_ok; for the other options a logical is an error. A Char array
  // is refused throughout.
  if (logical_ok && a.cls == Class::Logical) {
    *x = a.b[0] ? 1.0 : 0.0;
    return true;
  }
  return false;
}

// NaN fails the first comparison and an infinity one of the bounds, so a cast to int after a true
// result is defined for bounds within int.
bool whole_in(double x, double lo, double hi) { return x >= lo && x <= hi && std::floor(x) == x; }

// What the rules of kestrelEstimate predict for a call of at least three
// inputs: the error exit ("" for none), and for a call that runs, its
// sample bound, kind and whether the refinement is on.
struct EstimatePrediction {
  std::string error;
  bool homography = true;
  int max_samples = kDefaultMaxSamples;
  bool refine = false;
};

EstimatePrediction predict_estimate(const Call& c) {
  EstimatePrediction p;
  const auto& in = c.inputs;
  std::string kind;
  // The kind keeps its case, unlike option names and modes, which are lowered before comparison.
  if (!text_fits(*in[0], 8, &kind) || (kind != "H" && kind != "Hiter" && kind != "F" && kind != "Fiter")) {
    p.error = "'H', 'Hiter', 'F' or 'Fiter' expected as first parameter (model kind).\n\n";
    return p;
  }
  p.homography = kind[0] == 'H';
  if (in[1]->cls != Class::Double || in[1]->m != 6) {
    p.error = "DOUBLE 6xN matrix expected as second parameter (point pairs in homogenous coordinates).\n\n";
    return p;
  }
  if (in[2]->cls != Class::Double || in[2]->numel() != 1) {
    p.error = "DOUBLE scalar expected as third parameter (threshold).\n\n";
    return p;
  }
  // Comes before the options are looked at, so an odd list gives this error even if it also holds
  // an unknown name or a bad value.
  if ((in.size() - 3) % 2 != 0) {
    p.error = "kestrelEstimate: options come in NAME, VALUE pairs after THRESHOLD.\n\n";
    return p;
  }
  const std::string expected_names = "Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads";
  bool fast = false, refine_given = false, refine = false;
  // The first bad option ends the scan. If an option is repeated, the last value counts, but
  // earlier ones must be valid too.
  for (std::size_t k = 3; k + 1 < in.size(); k += 2) {
    std::string name;
    if (in[k]->cls != Class::Char) {
      p.error = "kestrelEstimate: option name expected as parameter " + std::to_string(k + 1) + " (" + expected_names +
                ").\n\n";
      return p;
    }
    if (!text_fits(*in[k], 64, &name)) {
      p.error = "kestrelEstimate: unknown option, a name of " + std::to_string(in[k]->numel()) + " characters (expected " +
                expected_names + ").\n\n";
      return p;
    }
    // The lowered copy is used for matching; an unknown name is quoted in the error as it was
    // given.
    const std::string n = lower(name);
    const HostArray& v = *in[k + 1];
    double x = 0;
    // Just records the text; the branch that calls it has to return afterwards.
    auto fail = [&](const char* opt, const char* expects) {
      p.error = std::string("kestrelEstimate: option '") + opt + "' expects " + expects + ".\n\n";
    };
    if (n == "mode") {
      std::string m;
      if (!text_fits(v, 8, &m) || (lower(m) != "exact" && lower(m) != "fast")) {
        fail("Mode", "'exact' or 'fast'");
        return p;
      }
      fast = lower(m) == "fast";
    } else if (n == "lo") {
      // NaN is refused as it is neither on nor off, while infinities are accepted.
      if (!scalar_in(v, true, &x) || std::isnan(x)) {
        fail("LO", "a logical or numeric scalar");
        return p;
      }
    } else if (n == "confidence") {
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // along with 0.
      if (!scalar_in(v, false, &x) || !(x > 0 && x <= 1)) {
        fail("Confidence", "a double scalar in (0, 1]");
        return p;
      }
    } else if (n == "inlierlimit") {
      // Infinity is let in separately, since whole_in rejects it at the upper bound.
      if (!scalar_in(v, false, &x) || !(whole_in(x, 0, 2147483647.0) || x == HUGE_VAL)) {
        fail("InlierLimit", "a non-negative integer or Inf (0 and Inf: no limit)");
        return p;
      }
    } else if (n == "maxsamples") {
      if (!scalar_in(v, false, &x) || !whole_in(x, 0, 2147483647.0)) {
        fail("MaxSamples", "a non-negative integer");
        return p;
      }
      p.max_samples = static_cast<int>(x);
    } else if (n == "seed") {
      if (!scalar_in(v, false, &x) || !whole_in(x, 0, 2147483647.0)) {
        fail("Seed", "an integer from 0 to 2147483647");
        return p;
      }
    } else if (n == "refine") {
      if (!scalar_in(v, true, &x) || !(x == 0 || x == 1)) {
        fail("Refine", "a logical scalar (or 0 or 1)");
        return p;
      }
      refine_given = true;
      refine = x != 0;
    } else if (n == "threads") {
      if (!scalar_in(v, false, &x) || !whole_in(x, 1, 256)) {
        fail("Threads", "an integer from 1 to 256");
        return p;
      }
    } else {
      p.error = "kestrelEstimate: unknown option '" + name + "' (expected " + expected_names + ").\n\n";
      return p;
    }
  }
  const double t = in[2]->d[0];
  // Settled after the loop because Mode may come before or after Refine. An explicit Refine wins
  // over the mode, but neither has effect with a threshold that is zero, negative or not finite:
  // 'fast' at -1 predicts an empty INFO.
  p.refine = (refine_given ? refine : fast) && t > 0 && std::isfinite(t);
  return p;
}

// The name alone decides, whatever its value. run_call_bytes uses the answer to choose whether the
// generator is rewound between runs.
bool seeded_estimate(const Call& c) {
  for (std::size_t k = 3; k + 1 < c.inputs.size(); k += 2) {
    std::string name;
    if (text_fits(*c.inputs[k], 64, &name) && lower(name) == "seed") return true;
  }
  return false;
}

#define REQUIRE_E(cond, what)                   \
  do {                                          \
    if (!(cond)) return std::string(what);      \
  } while (0)

// The checks on a kestrelEstimate call that ran.
std::string check_estimate_outputs(const Call& c, const EstimatePrediction& p, const CallResult& r) {
  // The pairs are the second input here, after KIND, where the other plug-ins have them first.
  const std::size_t N = c.inputs[1]->n;
  const std::size_t slots = static_cast<std::size_t>(c.nlhs > 1 ? c.nlhs : 1);
  REQUIRE_E(r.out.size() == slots, "not one result per output slot");
  // Four slots can be filled, INFO being the fourth.
  for (std::size_t k = 0; k < slots; ++k)
    REQUIRE_E((r.out[k] != nullptr) == (k < 4), "output slot " + std::to_string(k) + " filled wrongly");
  const HostArray* model = r.out[0].get();
  REQUIRE_E(model->cls == Class::Double && model->m == 3 && model->n == 3, "the model is not a 3x3 double");
  bool zero_model = true;
  for (double x : model->d) zero_model = zero_model && x == 0.0;
  const bool too_few = N < (p.homography ? 4u : 7u);
  if (too_few || p.max_samples <= 0) REQUIRE_E(zero_model, "a model without any sample");
  if (slots > 1) {
    const HostArray* inl = r.out[1].get();
    REQUIRE_E(inl->cls == Class::Logical && inl->m == 1 && inl->n == N, "INL is not a 1xN logical");
    for (std::uint8_t v : inl->b) REQUIRE_E(v <= 1, "an INL entry is neither 0 nor 1");
    if (zero_model)
      for (std::uint8_t v : inl->b) REQUIRE_E(v == 0, "the zero model has inliers");
  }
  if (slots > 2) {
    const HostArray* stats = r.out[2].get();
    REQUIRE_E(stats->cls == Class::Int32 && stats->m == 1 && stats->n == N + 3, "STATS is not a 1x(N+3) int32");
    for (std::int32_t v : stats->i) REQUIRE_E(v >= 0, "a negative STATS entry");
    REQUIRE_E(stats->i[0] <= (p.max_samples > 0 ? p.max_samples : 0), "more samples than MaxSamples");
    if (too_few)
      for (std::int32_t v : stats->i) REQUIRE_E(v == 0, "counts without a sample");
  }
  // The shape of INFO depends on the predicted refinement alone, so a call with the zero model
  // must follow the same rule.
  if (slots > 3) {
    const HostArray* info = r.out[3].get();
    REQUIRE_E(info->cls == Class::Double, "INFO is not double");
    if (p.refine)
      REQUIRE_E(info->m == 1 && info->n == 4, "INFO is not 1x4 with the refinement on");
    else
      REQUIRE_E(info->m == 0 && info->n == 0, "INFO is not [] with the refinement off");
  }
  return "";
}

std::string run_checked_estimate(const Call& c, SimHost& host, CallResult& r) {
  std::vector<ArrayPtr> before;
  // Deep copies, so that a write through the const pointers handed to the host shows up in the
  // comparison after the call.
  for (const auto& a : c.inputs) before.push_back(std::make_unique<HostArray>(*a));
  fail_allocation_after(c.fail_after);
  r = host.call(c.plugin, c.nlhs, c.views());
  // Switched off right after the call: a failure still pending would otherwise hit the next run.
  fail_allocation_after(-1);
  REQUIRE_E(!r.wrote_past_slots, "stored past the output slots");
  REQUIRE_E(r.leaked == 0, std::to_string(r.leaked) + " arrays leaked");
  for (std::size_t k = 0; k < c.inputs.size(); ++k)
    REQUIRE_E(same_array(*before[k], *c.inputs[k]), "input " + std::to_string(k + 1) + " was changed");
  if (c.inputs.size() < 3) {
    REQUIRE_E(!r.errored, "an error exit with fewer than three inputs");
    REQUIRE_E(r.console == kUsageEstimate, "not the usage text");
    for (const auto& o : r.out) REQUIRE_E(o == nullptr, "an output with fewer than three inputs");
    return "";
  }
  REQUIRE_E(strip_diagnostics(r.console).empty(), "unexpected console text: " + r.console);
  const EstimatePrediction p = predict_estimate(c);
  if (!p.error.empty()) {
    // The rule errors must appear even when an allocation was set to fail, so the memory error is
    // no substitute for them.
    REQUIRE_E(r.errored, "no error exit, expected " + p.error);
    REQUIRE_E(r.error == p.error, "error exit '" + r.error + "', expected '" + p.error + "'");
  } else if (r.errored) {
    // A run that was to fail may also succeed, if it makes fewer allocations than the chosen
    // number. It then goes through the normal output checks.
    REQUIRE_E(c.fail_after >= 0 && r.error == kErrMemory, "unexpected error exit '" + r.error + "'");
  }
  if (r.errored) {
    for (const auto& o : r.out) REQUIRE_E(o == nullptr, "an output handed back with an error exit");
    return "";
  }
  return check_estimate_outputs(c, p, r);
}

std::string run_checked(const Call& c, SimHost& host, CallResult& r) {
  if (c.plugin == Plugin::Estimate) return run_checked_estimate(c, host, r);
  std::vector<ArrayPtr> before;
  for (const auto& a : c.inputs) before.push_back(std::make_unique<HostArray>(*a));
  // Armed as late as possible and disarmed directly after the call, so the failure can only fall
  // within it.
  fail_allocation_after(c.fail_after);
  r = host.call(c.plugin, c.nlhs, c.views());
  fail_allocation_after(-1);

  // These three checks hold for all outcomes, so they come before the usage, error and success
  // cases are told apart.
  REQUIRE(!r.wrote_past_slots, "stored past the output slots");
  REQUIRE(r.leaked == 0, std::to_string(r.leaked) + " arrays leaked");
  for (std::size_t k = 0; k < c.inputs.size(); ++k)
    REQUIRE(same_array(*before[k], *c.inputs[k]), "input " + std::to_string(k + 1) + " was changed");

  if (c.inputs.size() < 3) {
    REQUIRE(!r.errored, "an error exit with fewer than three inputs");
    REQUIRE(r.console == (is_h(c.plugin) ? kUsageH : kUsageF), "not the usage text");
    for (const auto& o : r.out) REQUIRE(o == nullptr, "an output with fewer than three inputs");
    return "";
  }
  REQUIRE(strip_diagnostics(r.console).empty(), "unexpected console text: " + r.console);
  const char* expected = predicted_error(c);
  if (expected) {
    // Tested apart from the text so that a call which ran on is reported as such, not as a
    // mismatch with an empty error.
    REQUIRE(r.errored, std::string("no error exit, expected ") + expected);
    REQUIRE(r.error == expected, "error exit '" + r.error + "', expected '" + expected + "'");
  } else if (r.errored) {
    REQUIRE(c.fail_after >= 0 && r.error == kErrMemory, "unexpected error exit '" + r.error + "'");
  }
  if (r.errored) {
    // An error exit has to leave the slots empty, whether an argument rule or a failed allocation
    // caused it.
    for (const auto& o : r.out) REQUIRE(o == nullptr, "an output handed back with an error exit");
    return "";
  }
  return check_outputs(c, r);
}

// The first difference between two runs of one call (their outcomes and the
// generator states they left behind), or "".
std::string difference(const CallResult& a, const RandState& state_a, const CallResult& b,
                       const RandState& state_b) {
  // Outcome first, then console, outputs and generator, so the message names the most telling
  // difference. Outputs are compared by bits through same_array.
  REQUIRE(a.errored == b.errored, "an error exit in one run only");
  REQUIRE(a.error == b.error, "error exits '" + a.error + "' and '" + b.error + "'");
  REQUIRE(a.console == b.console, "consoles '" + a.console + "' and '" + b.console + "'");
  REQUIRE(a.out.size() == b.out.size(), "different numbers of output slots");
  for (std::size_t k = 0; k < a.out.size(); ++k) {
    REQUIRE((a.out[k] == nullptr) == (b.out[k] == nullptr), "output " + std::to_string(k + 1) + " in one run only");
    REQUIRE(!a.out[k] || same_array(*a.out[k], *b.out[k]), "output " + std::to_string(k + 1) + " differs");
  }
  // Two runs may give equal outputs yet draw a different number of random values; comparing the
  // states exposes that.
  REQUIRE(std::memcmp(state_a.r, state_b.r, sizeof state_a.r) == 0 && state_a.f == state_b.f &&
              state_a.b == state_b.b,
          "the generator states after the call differ");
  return "";
}


// ------------------------------------------------- essential-matrix calls
//
// Bytes whose first is kEssentialHead are a call of the essential-matrix
// estimator's core entry (estimate_essential, robust/essential.h), which no
// plug-in serves: TC_PAIRS as for the plug-ins, K1 (and K2 or not) of a
// usual camera or broken in one of the ways Kinv refuses (an entry NaN or
// infinite, a last row not (0, 0, g), a singular 2 x 2 part) or poisoned
// at one entry, and the options within their documented ranges (threshold
// finite, any sign; confidence at most 1; max_samples at most
// kMaxSamplesBound; seeded).

constexpr std::uint8_t kEssentialHead = 0xEE;

// A decoded estimator call with its own copy of the pairs. When two is false, K2 stays zero and a
// null pointer is passed in its place.
struct ECall {
  std::vector<double> u;
  int n = 0;
  double K1[9] = {}, K2[9] = {};
  bool two = false;
  EstimateOptions o;
};

void decode_camera(ByteReader& in, double* K) {
  const std::uint8_t sel = in.u8();
  // Focal length 200 to 2240, centre up to (765, 510). The three top bits of the selector add a
  // skew of 0 to 0.07, the next two an aspect ratio of 0.9 to 0.96.
  const double f = 200 + 8.0 * in.u8(), cx = 3.0 * in.u8(), cy = 2.0 * in.u8();
  const double k[9] = {f, 0.01 * (sel >> 5), cx, 0, f * (0.9 + 0.02 * ((sel >> 3) & 3)), cy, 0, 0, 1};
  std::memcpy(K, k, sizeof k);
  switch (sel & 7) {
    // Clears the second row of the 2 x 2 part, whose determinant is then zero.
    case 5: K[4] = 0, K[3] = 0; break;                     // singular
    case 6: K[6] = 0.5; break;                             // last row not (0, 0, g)
    case 7: K[in.u8() % 9] = decode_value(in); break;      // one entry poisoned
    default:
      // Selectors ending in 1 or 3 scale the whole matrix, so the last entry becomes 2.5 instead
      // of 1 while the camera stays the same.
      if (sel & 1)
        for (int j = 0; j < 9; ++j) K[j] *= 2.5;  // a multiple of K
  }
}

ECall decode_essential(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  // run_call_bytes has tested this byte; it is skipped so that the fields start at the second.
  in.u8();  // the head
  ECall c;
  c.n = static_cast<int>(decode_columns(in));
  c.u.assign(6 * static_cast<std::size_t>(c.n), 0.0);
  fill_pairs(in, c.u.data(), static_cast<std::size_t>(c.n));
  decode_camera(in, c.K1);
  c.two = in.u8() & 1;
  if (c.two) decode_camera(in, c.K2);
  const double t = decode_value(in);
  // A NaN or infinity becomes 1.0; zero and negative thresholds are kept.
  c.o.threshold = std::isfinite(t) ? t : 1.0;
  const double conf = decode_value(in);
  c.o.confidence = conf <= 1 ? conf : 0.99;  // NaN too
  const std::int32_t ms = decode_int(in);
  // Capped from above only, so zero and negative counts reach the estimator and must draw nothing.
  c.o.max_samples = ms < kMaxSamplesBound ? ms : kMaxSamplesBound;
  const std::int32_t limit = decode_int(in);
  c.o.inlier_limit = limit >= 1 ? limit : kNoInlierLimit;
  const std::uint8_t flags = in.u8();
  c.o.lo = (flags & 1) ? LocalOpt::on : LocalOpt::off;
  // The remaining flag bits choose by remainder: 0 leaves it to the mode, 1 is off, 2 is on.
  c.o.refine = (flags >> 1) % 3 == 0 ? RefineChoice::by_mode : (flags >> 1) % 3 == 1 ? RefineChoice::off
                                                                                      : RefineChoice::on;
  c.o.seeded = true;
  c.o.seed = in.u16();
  return c;
}

std::string describe_essential(const ECall& c) {
  std::ostringstream os;
  os << "estimate_essential N=" << c.n << (c.two ? " K1, K2" : " K1") << " threshold=" << c.o.threshold
     << " conf=" << c.o.confidence << " max_samples=" << c.o.max_samples << " inlier_limit=" << c.o.inlier_limit
     << " lo=" << (c.o.lo == LocalOpt::on ? "on" : "off") << " refine=" << static_cast<int>(c.o.refine)
     << " seed=" << c.o.seed;
  return os.str();
}

EssentialResult run_essential(const ECall& c) {
  return estimate_essential(c.u.data(), c.n, c.K1, c.two ? c.K2 : nullptr, c.o);
}

// What every answer must satisfy: the sizes, 0/1 masks, the in-front pairs
// among the inliers, the zero outcome where nothing may be drawn, E of unit
// norm with its mask the pairs within the threshold under it, a rotation
// and a unit translation where pairs are in front.
std::string check_essential(const ECall& c, const EssentialResult& r) {
  const std::size_t N = static_cast<std::size_t>(c.n);
  REQUIRE(r.status == RunStatus::ok, "the run did not end ok");
  REQUIRE(r.inliers.size() == N && r.in_front.size() == N, "a mask of the wrong size");
  REQUIRE(r.stats.size() == N + 3, "STATS of the wrong size");
  int inl = 0, front = 0;
  for (std::size_t i = 0; i < N; ++i) {
    REQUIRE(r.inliers[i] <= 1 && r.in_front[i] <= 1, "a mask value other than 0 or 1");
    REQUIRE(!r.in_front[i] || r.inliers[i], "a pair in front that is not an inlier");
    inl += r.inliers[i];
    front += r.in_front[i];
  }
  REQUIRE(front == r.in_front_count, "in_front_count is not the in-front mask's count");
  REQUIRE(r.stats[0] >= 0 && r.stats[0] <= (c.o.max_samples > 0 ? c.o.max_samples : 0),
          "more samples than max_samples");
  double Ki1[6], Ki2[6];
  // Runs the inversion independently of the estimator, to predict a refusal. With one camera its
  // verdict and inverse stand for both images.
  const int k1 = Kinv(c.K1, Ki1), k2 = c.two ? Kinv(c.K2, Ki2) : k1;
  if (!c.two) std::memcpy(Ki2, Ki1, sizeof Ki1);
  const bool refused = k1 != K_ok || k2 != K_ok;
  // Compares whether a camera was refused, not for which reason.
  REQUIRE(refused == (r.k_status != K_ok), "k_status is not Kinv's verdict");
  double norm = 0;
  for (double v : r.model) norm += v * v;
  // Five pairs are the least a model can be drawn from. The zero norm demanded here leads on to
  // the identity check for R below.
  if (refused || c.n < 5) {
    REQUIRE(norm == 0 && inl == 0, "a model or inliers where nothing may be drawn");
    for (std::int32_t v : r.stats) REQUIRE(v == 0, "counts where nothing may be drawn");
  }
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (norm == 0) {
    REQUIRE(inl == 0, "inliers without a model");
    REQUIRE(std::memcmp(r.R, I, sizeof I) == 0, "R is not I without a model");
    return "";
  }
  REQUIRE(std::fabs(std::sqrt(norm) - 1) < 1e-9, "E not of unit norm");
  std::vector<double> err(N);
  // Recomputes the errors from the returned E, so the mask has to fit the final model, not an
  // earlier one. An error equal to the threshold is an inlier, a NaN error is not.
  EDs(c.u.data(), r.model, Ki1, Ki2, err.data(), c.n);
  for (std::size_t i = 0; i < N; ++i)
    REQUIRE(r.inliers[i] == (err[i] <= c.o.threshold ? 1 : 0), "the mask is not the pairs within the threshold");
  // Rotation and translation are checked just when some pair is in front of the cameras; otherwise
  // no demand is made on them.
  if (front > 0) {
    double tt = 0;
    for (double v : r.t) tt += v * v;
    REQUIRE(std::fabs(tt - 1) < 1e-9, "t not of unit norm");
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        // Scalar product of rows a and b of the row-major R: 1 for a row with itself, 0 for two
        // different ones.
        double d = 0;
        for (int k = 0; k < 3; ++k) d += r.R[3 * a + k] * r.R[3 * b + k];
        REQUIRE(std::fabs(d - (a == b ? 1 : 0)) < 1e-9, "R not orthonormal");
      }
    const double* R = r.R;
    // With orthonormal rows the determinant is 1 or -1, up to rounding, so its sign is enough to
    // tell a rotation from a reflection.
    const double det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                       R[2] * (R[3] * R[7] - R[4] * R[6]);
    REQUIRE(det > 0, "R a reflection");
  }
  return "";
}

// Text form of an answer in which doubles appear as their 64 bits, so equal strings mean equal
// bits, including signed zeros and NaN payloads. It serves both as printed digest and as the
// comparison between thread counts.
std::string essential_digest(const EssentialResult& r) {
  std::string s;
  char buf[32];
  auto hex = [&](const double* v, int n) {
    for (int k = 0; k < n; ++k) {
      std::uint64_t bits;
      std::memcpy(&bits, &v[k], sizeof bits);
      std::snprintf(buf, sizeof buf, " %016llx", static_cast<unsigned long long>(bits));
      s += buf;
    }
  };
  s += "  status " + std::to_string(static_cast<int>(r.status)) + " k " + std::to_string(r.k_status) + " " +
       std::to_string(r.bad_k) + "\n  E";
  hex(r.model, 9);
  s += "\n  R";
  hex(r.R, 9);
  s += "\n  t";
  hex(r.t, 3);
  s += "\n  inliers ";
  for (std::uint8_t v : r.inliers) s += static_cast<char>('0' + (v & 1));
  s += "\n  in_front ";
  for (std::uint8_t v : r.in_front) s += static_cast<char>('0' + (v & 1));
  s += "\n  stats";
  for (std::int32_t v : r.stats) s += " " + std::to_string(v);
  s += "\n  refine " + std::to_string(r.refined) + " " + std::to_string(static_cast<int>(r.refine_info.status)) +
       " " + std::to_string(r.refine_info.steps);
  hex(&r.refine_info.cost0, 1);
  hex(&r.refine_info.cost, 1);
  s += "\n";
  return s;
}

// The checked run: the call as the environment's thread count runs it, at
// one thread and at `threads`, each under check_essential, and the three
// answers the same bits.
std::string run_essential_bytes(const std::uint8_t* data, std::size_t size, int threads) {
  const ECall c = decode_essential(data, size);
  // Runs before a ThreadsScope exists, and thus at the thread count found in the environment.
  const EssentialResult first = run_essential(c);
  std::string failure = check_essential(c, first);
  if (!failure.empty()) return failure;
  const std::string d = essential_digest(first);
  for (int k : {1, threads}) {
    // Lives for one round of the loop, so the check and the repeat share its thread count and the
    // next round sets its own.
    ThreadsScope scope(k);
    const EssentialResult again = run_essential(c);
    failure = check_essential(c, again);
    if (!failure.empty()) return "at " + std::to_string(k) + " threads: " + failure;
    REQUIRE(essential_digest(again) == d, "the answer at " + std::to_string(k) + " threads differs");
  }
  return "";
}

}  // namespace

// Derives the count from the input itself, so a failing input fails again with the same count. The
// result is 2 to 16; for an empty input the start value leaves remainder 1 and gives 3.
int thread_count_of_bytes(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t k = 0; k < size; ++k) h = (h ^ data[k]) * 16777619u;
  return 2 + static_cast<int>(h % 15);
}

std::string run_call_bytes(const std::uint8_t* data, std::size_t size, int threads) {
  if (threads <= 0) threads = thread_count_of_bytes(data, size);
  // Tested before decode, which would read the same first byte as a plug-in number and an output
  // count.
  if (size > 0 && data[0] == kEssentialHead) return run_essential_bytes(data, size, threads);
  const Call c = decode(data, size);
  SimHost host;
  // Taken before the first run, so that unseeded repeats can be started from the same point of the
  // sequence.
  const RandState start = get_rand_state();
  CallResult first;
  std::string failure = run_checked(c, host, first);
  if (!failure.empty()) return failure;
  const RandState after_first = get_rand_state();
  // The answers do not depend on the thread count: the same call at one
  // thread and at `threads` gives the same outcome and leaves the generator
  // in the same state, as the first run (at the count of the environment)
  // did. A seeded call depends on nothing else, so it runs from the state
  // the first run left; an unseeded one continues the sequence it finds, so
  // each run starts from the state the first one found. A call whose
  // work-buffer allocation is made to fail is left out: how many buffers a
  // run allocates before that one may depend on the thread count.
  if (c.fail_after >= 0) return "";
  // For the other plug-ins the seventh input is RAND_SEED, so its presence is what makes a call
  // seeded.
  const bool seeded = c.plugin == Plugin::Estimate ? seeded_estimate(c) : c.inputs.size() >= 7;
  CallResult one, many;
  {
    if (!seeded) set_rand_state(start);
    ThreadsScope scope(1);
    failure = run_checked(c, host, one);
    if (!failure.empty()) return "at 1 thread: " + failure;
  }
  const RandState after_one = get_rand_state();
  // Together with the comparison of the one-thread and many-thread runs below, this ties all three
  // runs to each other.
  failure = difference(first, after_first, one, after_one);
  if (!failure.empty()) return "the first run and the run at 1 thread: " + failure;
  {
    if (!seeded) set_rand_state(start);
    ThreadsScope scope(threads);
    failure = run_checked(c, host, many);
    if (!failure.empty()) return "at " + std::to_string(threads) + " threads: " + failure;
  }
  failure = difference(one, after_one, many, get_rand_state());
  if (!failure.empty()) return "1 and " + std::to_string(threads) + " threads: " + failure;
  return "";
}

// Decodes again without running anything, so it can name a call even when running it crashes.
std::string describe_call_bytes(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == kEssentialHead) return describe_essential(decode_essential(data, size));
  return describe(decode(data, size));
}

std::string digest_of(const CallResult& r) {
  std::string s;
  char buf[32];
  auto line = [](std::string t) {
    // Messages and console texts contain newlines; replacing them keeps each entry of the digest
    // on its own line.
    for (char& ch : t)
      if (ch == '\n') ch = '|';
    return t;
  };
  if (r.errored) s += "  error " + line(r.error) + "\n";
  if (!r.console.empty()) s += "  console " + line(r.console) + "\n";
  for (std::size_t k = 0; k < r.out.size(); ++k) {
    // Slots without an array are left out, and the printed slot number shows the gap.
    const HostArray* a = r.out[k].get();
    if (!a) continue;
    s += "  out" + std::to_string(k + 1) + " " + std::to_string(a->m) + "x" + std::to_string(a->n);
    for (double x : a->d) {
      std::uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      std::snprintf(buf, sizeof buf, " %016llx", static_cast<unsigned long long>(bits));
      s += buf;
    }
    if (!a->b.empty()) {
      s += ' ';
      for (std::uint8_t v : a->b) s += static_cast<char>('0' + (v & 1)) ;
    }
    for (std::int32_t v : a->i) s += " " + std::to_string(v);
    s += "\n";
  }
  return s;
}

std::string digest_call_bytes(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == kEssentialHead) {
    // The run is seeded; the generator is put back as it was, so that the
    // unseeded plug-in calls digested after it continue the sequence they
    // would find without it.
    const RandState before = get_rand_state();
    const ECall e = decode_essential(data, size);
    const std::string d = describe_essential(e) + "\n" + essential_digest(run_essential(e));
    set_rand_state(before);
    return d;
  }
  const Call c = decode(data, size);
  // A plug-in call here advances the shared generator for good, so the digests of unseeded calls
  // depend on the order in which inputs are digested.
  SimHost host;
  fail_allocation_after(c.fail_after);
  const CallResult r = host.call(c.plugin, c.nlhs, c.views());
  fail_allocation_after(-1);
  return describe(c) + "\n" + digest_of(r);
}

}  // namespace fuzz
}  // namespace kestrel
