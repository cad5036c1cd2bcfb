// libFuzzer target: the same bytes through both gzip decoders.
#include <cstdio>
#include <cstdlib>

#include "gzip_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = Check_Gzip_Input(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "gzip check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
