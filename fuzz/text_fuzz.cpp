// libFuzzer target: arbitrary lines, separators and number texts through the
// text routines.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = Check_Text_Input(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "text check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
