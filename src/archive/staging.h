// Staging through the temporary file TOVA_TMP.$$$ (option -t).
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace tova {

struct StagingFile {
    DosHandle handle = noHandle;
    DosHandle currentVolume = noHandle;  // the volume copies continue in; none at the start of a command
};

extern StagingFile stagingFile;

// What the last copy leaves for the file block writer: the unfinished record's
// header position on the current volume, its data bytes there, and its kind.
struct StagingResult {
    std::int32_t headerPos = 0;
    std::int32_t pieceLength = 0;
    std::uint8_t kind = 0;
};

std::string tempFilePath();
int createTempFile();
void deleteTempFile();
int copyTempToVolumes(StagingResult& result);
int finishStaging();

}  // namespace tova
