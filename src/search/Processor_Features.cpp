/*
 * A function-local static keeps the answer, so concurrent first calls still run the query once.
 */
#include "search/Processor_Features.h"

namespace quendle {

bool Has_Avx2_And_Fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

}  // namespace quendle
