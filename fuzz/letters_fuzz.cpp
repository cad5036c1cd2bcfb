// libFuzzer target: arbitrary CA traces through the letter assignment.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = Check_Letters_Input(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "letter check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
