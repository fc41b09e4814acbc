// Replays fuzz inputs through the same checked call as the fuzzer, without
// libFuzzer (any compiler):
//
//   kestrel_fuzz_replay [-v] FILE_OR_FOLDER...
//
// Every regular file of a folder is one input. Exits 1 if any input fails a
// check (each failure is printed with the call it decodes to), 2 if an
// argument cannot be read or no input was found.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/call_target.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<fs::path> files;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "-v") == 0) {
      verbose = true;
      continue;
    }
    const fs::path p(argv[k]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "kestrel_fuzz_replay: cannot read %s\n", argv[k]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "kestrel_fuzz_replay: no inputs\n");
    return 2;
  }
  int failed = 0;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::string failure = kestrel::fuzz::run_call_bytes(data, bytes.size());
    if (verbose || !failure.empty())
      std::printf("%s: %s\n  %s\n", f.string().c_str(), failure.empty() ? "ok" : failure.c_str(),
                  kestrel::fuzz::describe_call_bytes(data, bytes.size()).c_str());
    if (!failure.empty()) ++failed;
  }
  std::printf("kestrel_fuzz_replay: %zu inputs, %d failed\n", files.size(), failed);
  return failed ? 1 : 0;
}
