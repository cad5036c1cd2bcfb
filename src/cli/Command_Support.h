// Command_Support: everything a command's run takes from the command-line
// library in one include: the option rules (Command_Line.h), the inputs'
// paths (Path_Feed.h), messages and the progress line (Messages.h), the run
// context (Run_Context.h), and the stop-signal clean-up of its outputs.
#ifndef QUENDLE_COMMAND_SUPPORT_H
#define QUENDLE_COMMAND_SUPPORT_H

#include "cli/Command_Line.h"
#include "cli/Messages.h"
#include "cli/Path_Feed.h"
#include "cli/Run_Context.h"
#include "output/Stop_Cleanup.h"
#include "output/Text_Encoding.h"

#endif
