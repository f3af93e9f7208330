// One row of a command table: name, entry function and the cell holding its syntax string.
#pragma once
#include "zavl3.h"

typedef int(ZAVLAPI* CommandEntryFunction)(void* context);

struct CommandEntry {
  const char* name;                 // upper-case command name; 0 ends the table
  CommandEntryFunction entry;       // one argument: the task's parameter context
  const char* const* syntax;        // cell holding the syntax string, or 0
};
static_assert(sizeof(CommandEntry) == 12, "rows are three 32-bit words");

extern const CommandEntry kMainCommands[];
extern const CommandEntry kSpectralCommands[];
