// libFuzzer target: arbitrary bytes as a structure file in memory, read with
// every choice of chains and models (mostly as mmCIF: the seeds start with a
// data_ header).
#include <cstdio>
#include <cstdlib>

#include "mmcif_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = Check_Mmcif_Input(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "mmcif check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
