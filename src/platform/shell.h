// The command shell of the disk-error dialogue (internal to src/platform).
#pragma once

namespace tova {

// Runs COMSPEC, else SHELL, else /bin/sh, with no arguments and the program's
// terminal, and waits for it; SIGINT and SIGQUIT are ignored meanwhile.
// 0 when it ran (whatever its exit status), -1 when it could not be started.
int runHostShell();

}  // namespace tova
