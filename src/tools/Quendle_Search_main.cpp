// The entry of quendle-search; the run lives in the library so that tests
// can link it.
#include "commands/Search_Command.h"

int main(int argc, char** argv) { return quendle::Quendle_Search_Run(argc, argv); }
