/*
 * Tracks which medium is in the drive; since disk changes only go forward, an earlier medium is
 * reached by starting again from the first.
 */
#include "mount/media.h"

#include "mount/index.h"
#include "platform/dos.h"

namespace tova::mount {

namespace {
int inDrive = 1;
}

void firstMediumIn() { inDrive = 1; }

void insertMedium(int medium) {
    if (medium == inDrive) return;
    FileSystem& fs = fileSystem();
    if (medium < inDrive) {
        fs.firstDisksIn();
        inDrive = 1;
    }
    for (; inDrive < medium; ++inDrive) fs.diskChanged(sourceDrive);
}

}  // namespace tova::mount
