/*
 * Scans pair files and JSON sidecars as plain text, without a JSON parser. gt_inlier_mask cuts the
 * text and leaves the number scan to json_numbers. Missing data comes back as an empty vector or
 * 0, so callers must check.
 */
#include "data_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrel::bench {

std::vector<double> read_pairs(const std::string& path, int* n) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> r;
    double v;
    while (ls >> v) r.push_back(v);
    // Blank lines are dropped here, so they don't count towards the six rows.
    if (!r.empty()) rows.push_back(r);
  }
  *n = 0;
  if (rows.size() != 6) return {};
  *n = static_cast<int>(rows[0].size());
  std::vector<double> u(6 * static_cast<std::size_t>(*n));
  // Transposes the rows: row 4 of pair 2 lands at u[16].
  for (int i = 0; i < *n; ++i)
    for (int r = 0; r < 6; ++r) u[6 * static_cast<std::size_t>(i) + r] = rows[r][static_cast<std::size_t>(i)];
  return u;
}

std::vector<double> json_numbers(const std::string& text, const std::string& key) {
  std::vector<double> out;
  std::size_t p = text.find("\"" + key + "\"");
  if (p == std::string::npos) return out;
  p = text.find('[', p);
  int depth = 0;
  // With no '[' after the key, p is npos and the loop body never runs.
  for (std::size_t i = p; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      // Only the outermost bracket ends the scan: [[1,2],[3]] gives 1, 2, 3.
      if (--depth == 0) break;
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      out.push_back(std::strtod(text.c_str() + i, &end));
      // Stops on the number's last character, as ++i then steps past it.
      i = static_cast<std::size_t>(end - text.c_str()) - 1;
    }
  }
  return out;
}

std::vector<double> gt_inlier_mask(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\"gt_inliers\"");
  return at == std::string::npos ? std::vector<double>() : json_numbers(text.substr(at), key);
}

char sidecar_kind(const std::string& dir, const std::string& stem) {
  std::ifstream js(dir + "/" + stem + ".json");
  std::stringstream ss;
  ss << js.rdbuf();
  const std::string text = ss.str();
  const std::size_t k = text.find("\"kind\"");
  if (k == std::string::npos) return 0;
  const std::size_t q = text.find('"', text.find(':', k));
  // The value must be exactly one character long, so "HF" gives 0.
  if (q == std::string::npos || q + 2 >= text.size() || text[q + 2] != '"') return 0;
  const char kind = text[q + 1];
  return kind == 'H' || kind == 'F' ? kind : 0;
}

}  // namespace kestrel::bench
