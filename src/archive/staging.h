// Staging through the temporary file TOVA_TMP.$$$ (option -t).
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace tova {

struct StagingFile {
    DosHandle handle = noHandle;  // the temporary file
    // The open output volume of the command, which copies continue in; none at
    // the start of every command and once it is closed (see volumes.h).
    DosHandle currentVolume = noHandle;
    // Copies of the temporary file that reached their end: whatever was staged
    // before one of them is on the volumes. It only ever grows.
    std::uint32_t copies = 0;
};

extern StagingFile stagingFile;

// What a copy leaves for the file block writer: the last record's header
// position on the current volume, its data bytes there, and its kind there
// ('S', 'T' or 'I'). kind is 0 when the temporary file held no record.
struct StagingResult {
    std::int32_t headerPos = 0;
    std::int32_t pieceLength = 0;
    std::uint8_t kind = 0;
};

// For copyTempToVolumes: the temporary file holds no unfinished record.
inline constexpr std::int32_t noUnfinishedRecord = -1;

// tempDir + "\" + "TOVA_TMP.$$$" (no second backslash); "" for an empty tempDir.
std::string tempFilePath();
// A fresh, empty temporary file in `handle` (the old one closed and deleted).
// 0, or -1 after "Can't make tmporary file.\n".
int createTempFile();
// Closes and deletes the temporary file; a failed deletion is ignored.
void deleteTempFile();
// Copies the records of the temporary file, up to its current position, onto
// the volumes, cutting them where a volume fills. `unfinishedHeader` is the
// position in the temporary file of the header of the record the writer is
// still writing (it is copied up to the end of the copy, whatever its
// dataLength says), or noUnfinishedRecord. Afterwards `handle` of the cursor is
// the current volume and the temporary file is still open at the end of the
// copy. 0, or -1 when the user gave up or a volume or the temporary file failed.
int copyTempToVolumes(std::int32_t unfinishedHeader, StagingResult& result);
// True when the temporary file holds records that no copy has taken yet.
bool tempFileHoldsRecords();
// At the end of a writing command: copies what the temporary file still holds
// (also when no volume has been reached yet), then deletes it. 0, or -1 (the
// temporary file is then closed but left on its disk).
int finishStaging();

}  // namespace tova
