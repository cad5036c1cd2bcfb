// The entry of quendle-compare; the run itself lives in the library so that
// tests can link it.
#include "commands/Compare_Command.h"

int main(int argc, char** argv) { return quendle::Quendle_Compare_Run(argc, argv); }
