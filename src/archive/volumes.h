// The volumes of a set on the backup drives: writing and rolling over output
// volumes, finding and checking input volumes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace tova {

struct VolumeCursor {
    DosHandle handle = noHandle;   // the volume, or the temporary file while staging
    std::int16_t volumeNumber = 0; // writing: the next volume's number; reading: the open one's
    std::uint16_t driveIndex = 0;  // index into options.drives
    std::uint16_t setDate = 0;     // the set's identity; 0 = not yet known
    std::uint16_t setTime = 0;
    std::string path;              // e.g. A:TOVAXXXX.012; also the search patterns
    bool continuous = true;        // reading only
};

extern VolumeCursor volumeCursor;

// Output volumes.
int openNextOutputVolume();
void closeOutputVolume();
int writeEndRecord();

// Input volumes.
int openNextInputVolume();
int seekEndRecord();

}  // namespace tova
