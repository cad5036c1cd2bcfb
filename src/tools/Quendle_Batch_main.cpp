// The entry of quendle-batch; the run itself lives in the library so that
// tests can link it.
#include "commands/Batch_Command.h"

int main(int argc, char** argv) { return quendle::Quendle_Batch_Run(argc, argv); }
