// The essential-matrix estimator's part of kestrel_digest: its answers on
// the bundled calibrated pairs, printed as the digest prints a call.
#pragma once

#include <string>

namespace kestrel {
namespace fuzz {

// estimate_essential (robust/essential.h) on stereo01, stereo12 and
// leuven_AB of data_dir, with the intrinsics of their sidecars' essential
// blocks, two seeds, two thresholds, the refinement on and off, and the
// orderly outcomes (a refused K, too few pairs): one "case essential ..."
// block each, every double as the hex of its bits. Seeds the calling
// thread's generator. False when a set or its intrinsics cannot be read.
bool digest_essential(const std::string& data_dir);

}  // namespace fuzz
}  // namespace kestrel
