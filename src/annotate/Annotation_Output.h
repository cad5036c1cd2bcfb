// Annotation_Output: the file an annotated structure is written to is the
// tools' one output file (Output_File.h), gzip-compressed when its name ends
// in ".gz" (Is_Gzip_Name). This name stays for the callers that use it.
#ifndef QUENDLE_ANNOTATION_OUTPUT_H
#define QUENDLE_ANNOTATION_OUTPUT_H

#include "output/Output_File.h"

namespace quendle {

using Annotation_Output = Output_File;

}  // namespace quendle

#endif
