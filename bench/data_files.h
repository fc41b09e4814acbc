// Reading the correspondence sets of data/ for the benchmarks: the 6 x N
// pair files and the numbers of their JSON sidecars.
#pragma once

#include <string>
#include <vector>

namespace kestrel::bench {

// The pairs of a NAME.pairs.txt file (six lines of N numbers) as TC_PAIRS,
// column-major 6 x N, with N in *n; empty and *n = 0 when the file does not
// hold six lines.
std::vector<double> read_pairs(const std::string& path, int* n);

// The numbers of the first [...] list after "key" in a JSON text (nested
// brackets flattened); empty when the key is missing.
std::vector<double> json_numbers(const std::string& text, const std::string& key);

// A mask of a sidecar's "gt_inliers" object ("sampson_1.5px", "geom_3px",
// ...): the same key names the inlier ratios and counts earlier in the file,
// so the search starts at "gt_inliers". Empty when either is missing.
std::vector<double> gt_inlier_mask(const std::string& text, const std::string& key);

// The model kind of a set, 'H' or 'F', from the "kind" of its sidecar
// DIR/STEM.json; 0 when the file is unreadable or names neither.
char sidecar_kind(const std::string& dir, const std::string& stem);

}  // namespace kestrel::bench
