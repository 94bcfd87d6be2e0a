// What must hold of the parsed options however the words read: every count
// within its table, every drive a letter, the volume name terminated, the
// rules upper case. Shared by the command-line and control-file targets.
#pragma once

#include <string>

#include "harness.h"
#include "run/options.h"

namespace tova::fuzz {

inline void checkOptions(const Options& o) {
    if (o.sourceCount > maxSources) fail("more paths than the list holds", std::to_string(o.sourceCount));
    if (o.renameCount > maxRenameRules) fail("more rename rules than the list holds");
    if (o.driveCount > 2) fail("more than two backup drives");
    for (std::size_t i = 0; i < o.driveCount; ++i)
        if (o.drives[i] < 0 || o.drives[i] > 25) fail("a backup drive that is no letter", std::to_string(o.drives[i]));
    for (std::size_t i = o.driveCount; i < 2; ++i)
        if (o.drives[i] != -1) fail("a drive set past the drive count");
    if (o.volumeName[4] != '\0') fail("the volume name is not terminated");
    if (o.firstVolume < 0 || o.firstVolume > 999) fail("the first volume is out of range", std::to_string(o.firstVolume));
    const auto command = static_cast<int>(o.command);
    if (command < -1 || command > 9) fail("a command that has no letter", std::to_string(command));
    for (std::size_t i = 0; i < o.renameCount; ++i)
        for (const std::string* side : {&o.renameRules[i].from, &o.renameRules[i].to})
            for (char c : *side)
                if ((c >= 'a' && c <= 'z') || c == '/') fail("a rename rule that is not in DOS form", *side);
}

// Two parses of the same words give the same options: nothing depends on what
// an earlier command left behind.
inline bool sameOptions(const Options& a, const Options& b) {
    if (a.sourceCount != b.sourceCount || a.renameCount != b.renameCount) return false;
    for (std::size_t i = 0; i < a.sourceCount; ++i)
        if (a.sources[i] != b.sources[i]) return false;
    for (std::size_t i = 0; i < a.renameCount; ++i)
        if (a.renameRules[i].from != b.renameRules[i].from || a.renameRules[i].to != b.renameRules[i].to) return false;
    return a.subdirectories == b.subdirectories && a.verbose == b.verbose && a.useRenameRules == b.useRenameRules &&
           a.overwrite == b.overwrite && a.command == b.command && a.pack == b.pack &&
           a.confirmDelete == b.confirmDelete && a.archiveOnly == b.archiveOnly && a.japanese == b.japanese &&
           a.diskSizeGiven == b.diskSizeGiven && a.crcEveryRecord == b.crcEveryRecord &&
           a.useTempFile == b.useTempFile && a.drives == b.drives && a.driveCount == b.driveCount &&
           a.volumeName == b.volumeName && a.errorFlags == b.errorFlags && a.columns == b.columns &&
           a.firstVolume == b.firstVolume && (!a.diskSizeGiven || a.diskSize == b.diskSize) &&
           (!a.useTempFile || a.tempDir == b.tempDir);
}

}  // namespace tova::fuzz
