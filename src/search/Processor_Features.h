// Processor_Features: whether this processor runs the search's vector code
// (AVX2 with fused multiply-add), asked once per process. Every vector path
// has a plain loop beside it for processors without them.
#ifndef QUENDLE_PROCESSOR_FEATURES_H
#define QUENDLE_PROCESSOR_FEATURES_H

namespace quendle {

bool Has_Avx2_And_Fma();

}  // namespace quendle

#endif
