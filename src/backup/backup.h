// The Backup (B) and Append (A) commands.
#pragma once

#include <cstdint>

namespace tova {

// Backup starts a new set from the clock; Append goes on at the end record of
// an existing one. Both archive every file the sources stand for, end the set
// and stamp its last volume. 0, or -1 (the set then has no end record; the
// open volume is still stamped and closed).
int backupCommand();

// A writing command (Backup, Append, Renew) ends early: the open output
// volume is stamped and closed, so that the set's last volume keeps the set's
// stamp, and the temporary file is closed and left on its disk. Always -1.
int abandonWriting();
// The end of a writing command's set: the last copy of the temporary file, the
// end record, the stamp and close of the last volume. 0, or -1 with the
// command ended as abandonWriting does ("Back up aborted.\n" where the set has
// been reached but cannot be finished).
int finishWriting();

// The stamp of the last set a Backup of this run began; two sets of one run
// never share one. The entry clears it when a run starts.
struct SetStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};
extern SetStamp lastSetStamp;

}  // namespace tova
