// Renew: the selection pass of Delete's walk, then the files it listed
// appended to the set as new records where its end record stood.
#include "reading/renew.h"

#include <cstring>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "backup/backup.h"
#include "backup/backup_messages.h"
#include "backup/writer.h"
#include "pack/crc.h"
#include "reading/edit.h"
#include "reading/edit_messages.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova {

namespace {

int aborted() {
    errText(text::backupAborted);
    return abandonWriting();
}

// One listed file as new records. 0 on with the next, -1 when the command ends.
int appendFile(std::string_view name) {
    std::memcpy(filePath.data(), name.data(), name.size());
    filePath[name.size()] = '\0';
    FindData entry;
    // Only a regular file can be archived again; anything else ends the
    // command before a byte is written.
    if (fileSystem().findFirst(name, attr::all, entry) != 0 ||
        (entry.attributes & (attr::directory | attr::label)) != 0) {
        errf(text::renewFileNotFound.data(), displayName(name).c_str());
        return aborted();
    }
    // A path too long for a record, or a file of 2 GB or more, has its line
    // and is passed over.
    if (prepareFileHeader(entry) != 0) return 0;
    if (writeFileRecords() < 0) return aborted();
    return 0;
}

}  // namespace

int renewCommand() {
    VolumeCursor& v = volumeCursor;
    outText(text::renewTitle);
    if (deleteCommand() < 0) return -1;

    // The volume read last is taken once more, as the next one.
    v.volumeNumber = static_cast<std::int16_t>(v.volumeNumber - 1);
    v.handle = noHandle;
    // With -t the walk to the end record comes with the first copy.
    const int opened = options.useTempFile ? createTempFile() : seekEndRecord();
    if (opened < 0) return abandonWriting();
    if (options.useTempFile) v.handle = stagingFile.handle;

    buildCrcTable();
    blockHeader = BlockHeader{};
    const std::string_view mark = options.pack ? packedMark : plainMark;
    std::memcpy(blockHeader.layoutMark.data(), mark.data(), mark.size());

    std::size_t offset = 0;
    for (std::string_view name = nextRenewName(offset); !name.empty(); name = nextRenewName(offset)) {
        // An empty file is no copy with a key check of its own.
        if (interruptRequested()) return aborted();
        if (appendFile(name) < 0) return -1;
    }

    return finishWriting();
}

}  // namespace tova
