// The Backup (B) and Append (A) commands.
#pragma once

namespace tova {

// Backup starts a new set from the clock; Append goes on at the end record of
// an existing one. Both archive every file the sources stand for, end the set
// and stamp its last volume. 0, or -1 (the set then has no end record; the
// open volume is still stamped and closed).
int backupCommand();

// A run begins: no set of it has been begun yet. (Two sets of one run never
// share a stamp: a Backup begun in the same two-second tick as the run's last
// one waits for the next.)
void startBackupRun();

}  // namespace tova
