// Restore and Extract, and the comparison with the file on the disk.
#pragma once

#include "platform/dos.h"

namespace tova {

// The file being rebuilt; none between files.
extern DosHandle restoreOutput;

int restoreCommand();
// 1: the disk file is newer; 0: same date and time; -1: no such file, or the archived copy is newer.
int compareWithDiskFile();

}  // namespace tova
