// The entry: title, hook, options, memory blocks, one command driver.
#pragma once

#include <span>
#include <string>

#include "platform/dos.h"
#include "run/options.h"

namespace tova {

// The process's result: 0 when everything was done, 1 when the command
// completed but something asked for was not saved or restored as archived,
// -1 (exit status 255) when it failed or was aborted.
int programMain(std::span<const Argument> args);

int runCommand(CommandKind command, const std::string& programPath);
void printErrorSummary();
void printUsage();

}  // namespace tova
