// libFuzzer target: malformed tar and tar.gz bytes through the batch tool's
// archive path (archive_checks.cpp).
#include <cstdio>
#include <cstdlib>

#include "archive_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = Check_Archive_Input(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "archive check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
