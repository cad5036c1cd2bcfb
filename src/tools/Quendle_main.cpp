// The executable's entry; the run itself lives in the library so that tests
// can link it.
#include "engine/Quendle.h"

int main(int argc, char** argv) { return Quendle_Run(argc, argv); }
