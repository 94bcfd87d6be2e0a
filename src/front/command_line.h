// The command line: the command letter, the options and the path arguments
// into Options, and the defaults every command line and control-file line
// starts from.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos.h"
#include "run/options.h"

namespace tova {

// Every field with a default, and the run state that starts afresh with each
// command: the pending disk error, the set's date and time, the volume, the
// temporary file and the file being restored are closed (-1).
void resetDefaults();

// `args` as the platform gives them: args[0] is the program's own path.
void parseCommandLine(std::span<const Argument> args);
void commandFromLetter(char letter);
// True when a command-line argument or control-file token is an option: it
// begins with `-`, or with `/` and is `/` alone or holds no other `/` and names
// nothing that exists where it resolves as a path (a host path such as
// /home/me/docs or /data is a path).
bool isOption(std::string_view argument);
void parseOption(std::string_view text);
void addSourcePath(std::string_view path);
int addRenameRule(std::string_view text);
int normalizeSourcePath(std::string& entry, std::size_t limit);

}  // namespace tova
