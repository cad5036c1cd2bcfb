// The entry of quendle-ensemble; the run itself lives in the library so that
// tests can link it.
#include "commands/Ensemble_Command.h"

int main(int argc, char** argv) { return quendle::Quendle_Ensemble_Run(argc, argv); }
