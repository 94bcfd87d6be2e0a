// Which files a source of Backup and Append stands for: the entries that match
// it and, with -s, every file in every directory below a directory that
// matches it; the lists of those directories in the WorkArea; the size
// estimate printed before the files are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

namespace tova {

// One directory of the list that buildDirTree makes in the WorkArea: the node,
// then its path and a NUL, one after another from the WorkArea's start (each
// node aligned for itself).
struct DirNode {
    const char* name;  // full path without a trailing backslash, e.g. C:\DATA\SUB
    DirNode* next;     // none for the last directory of the list
};

// Bytes of the WorkArea that the current list takes.
extern std::uint32_t workAreaUsed;

// The pattern cut right after its last backslash (one that is a character of
// its own, not the second byte of a double-byte character): C:\DATA\ for
// C:\DATA\*.TXT. Without a backslash: its drive ("C:"), or "".
std::string_view directoryPart(std::string_view pattern);

// A node for `path` placed in the WorkArea (its `next` not set), or none when
// the WorkArea has no room for it.
DirNode* addDirNode(std::string_view path);
// The list for a directory: the root, then with -s depth first every directory
// below it. `first` gets the root; the count of directories, or -1 when the
// list cannot be built (no room, or the root cannot be searched). With
// `report`, a directory passed over on the way gets a line naming it.
int buildDirTree(std::string_view rootPath, DirNode*& first, bool report = false);
// Appends the directories below `parent`, the list's last node. 0, or -1.
int scanSubdirectories(DirNode* parent, bool report = false);

// What walkSource finds in one source.
class SourceVisitor {
public:
    virtual ~SourceVisitor() = default;
    // A directory to descend into whose list was built; its files follow.
    virtual void listBuilt(const DirNode& first) { (void)first; }
    // A directory to descend into whose list could not be built.
    virtual void listFailed() {}
    // A file, with its full path. `inList`: it lies in a directory list (not
    // matched by the source itself). -1 ends the walk.
    virtual int file(std::string_view path, const FindData& entry, bool inList) = 0;

    // Paths passed over because they would be too long get a line each.
    bool report = false;
};

// Every file that `source` stands for, in order. 1 when the source matches
// nothing, -1 when the visitor ended the walk or the run was interrupted
// (SIGINT, SIGTERM), else 0.
int walkSource(std::string_view source, SourceVisitor& visitor);

// Prints "Total file size : ..." for the sources of the options, and with -u
// the number of disks it takes: 0, or -1 (nothing printed) when the run was
// interrupted while the sources were read.
int estimateBackupSize();

}  // namespace tova
