// libFuzzer entry: every input is one checked call of an entry point (also
// compared with itself at one thread and at the 2 .. 16 its bytes choose).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/call_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = kestrel::fuzz::run_call_bytes(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "kestrel fuzz: %s\n  call: %s\n", failure.c_str(),
                 kestrel::fuzz::describe_call_bytes(data, size).c_str());
    std::abort();
  }
  return 0;
}
