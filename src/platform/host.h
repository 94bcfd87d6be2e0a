// The host backend behind dos.h: drives mapped from TOVA_DRIVE_*, the terminal,
// the host clock and heap. main() hands the program's entry to hostMain.
#pragma once

#include <span>

#include "platform/dos.h"

namespace tova {

// The program's entry: args[0] is the program's own path as a DOS path (a
// control file is also looked for beside it); the others are the arguments.
using ProgramEntry = int (*)(std::span<const Argument> args);

// Sets up the host services (locale, drives from the environment, console,
// clock, memory, SIGINT), converts the arguments and runs `entry`. Returns the
// process exit status: the low byte of the entry's result, or 255 when a
// TOVA_DRIVE_* variable cannot be read (reported once, naming the variable).
int hostMain(int argc, char** argv, ProgramEntry entry);

}  // namespace tova
