#include "run/options.h"

namespace tova {

Options options;

void resetOptions() {
    Options& o = options;
    o.subdirectories = false;
    o.verbose = false;
    o.useRenameRules = false;
    o.overwrite = false;
    o.command = CommandKind::None;
    o.pack = false;
    o.confirmDelete = true;
    o.archiveOnly = false;
    o.japanese = false;
    o.diskSizeGiven = false;
    o.crcEveryRecord = false;
    o.useTempFile = false;
    o.sourceCount = 0;
    o.renameCount = 0;
    o.drives = {-1, -1};
    o.driveCount = 0;
    o.volumeName = {'X', 'X', 'X', 'X', '\0'};
    o.errorFlags = 0;
    o.columns = 80;
    o.firstVolume = 0;
    // diskSize and tempDir are read only with -u and -t, which set them.
}

}  // namespace tova
