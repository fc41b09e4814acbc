// Replays fuzz inputs through the same checked call as the fuzzer, without
// libFuzzer (any compiler):
//
//   kestrel_fuzz_replay [-v] [-t K] FILE_OR_FOLDER...
//
// Every regular file of a folder is one input. Each call is also compared
// with itself at one thread and at K threads: K as the input's bytes choose
// it (2 .. 16), or the K of -t for every input. Exits 1 if any input fails a
// check (each failure is printed with the call it decodes to and its K), 2
// if an argument cannot be read or no input was found.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/call_target.h"
#include "robust/threads.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bool verbose = false;
  int threads = 0;  // 0: as the bytes choose
  std::vector<fs::path> files;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "-v") == 0) {
      verbose = true;
      continue;
    }
    if (std::strcmp(argv[k], "-t") == 0) {
      threads = k + 1 < argc ? kestrel::parse_thread_count(argv[k + 1]) : 0;
      if (threads == 0) {
        std::fprintf(stderr, "kestrel_fuzz_replay: -t needs a thread count\n");
        return 2;
      }
      ++k;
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
    const int k = threads ? threads : kestrel::fuzz::thread_count_of_bytes(data, bytes.size());
    const std::string failure = kestrel::fuzz::run_call_bytes(data, bytes.size(), k);
    if (verbose || !failure.empty())
      std::printf("%s: %s\n  %s\n  compared at 1 and %d threads\n", f.string().c_str(),
                  failure.empty() ? "ok" : failure.c_str(),
                  kestrel::fuzz::describe_call_bytes(data, bytes.size()).c_str(), k);
    if (!failure.empty()) ++failed;
  }
  std::printf("kestrel_fuzz_replay: %zu inputs, %d failed\n", files.size(), failed);
  return failed ? 1 : 0;
}
