// The entry of quendle-index; the runs live in the library so that tests
// can link them.
#include "commands/Index_Command.h"

int main(int argc, char** argv) { return quendle::Quendle_Index_Run(argc, argv); }
