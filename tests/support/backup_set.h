// A backup set as it lies on the media, read back the way a reader joins it:
// the volume files in number order, deleted records passed over, every live
// file's pieces joined (packed data unpacked by a plain model), the CRC of its
// last record checked, and every break of the format noted. For checks of the
// writing commands before, and independently of, the program's own readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_bytes.h"

namespace tova::test {

struct SetVolume {
    std::filesystem::path path;  // the host file
    int number = 0;              // its extension
    Bytes bytes;
};

// Every volume file (TOVA, up to four characters, a dot, three digits) on the
// media of the given roots: a stack drive's root (its disk001, disk002, ...)
// or a plain directory. In number order.
std::vector<SetVolume> volumesIn(const std::vector<std::filesystem::path>& roots);

struct ArchivedFile {
    std::string name;
    Bytes data;          // the file's bytes, unpacked
    std::string kinds;   // its records in order, e.g. "TIB"
    ParsedRecord last;   // its 'S' or 'B' record
};

struct SetContents {
    std::vector<ArchivedFile> files;          // in archive order
    std::vector<std::string> kindsPerVolume;  // "SST", "D", "BZ", ...
    bool ended = false;                       // the end record was met
    std::string problems;                     // one line per break of the format; empty when sound
};

SetContents readSet(const std::vector<SetVolume>& volumes);

// The host file's DOS date and time words (local time, even seconds).
struct DosStamp {
    std::uint16_t date = 0, time = 0;
    bool operator==(const DosStamp&) const = default;
};
DosStamp dosStampOf(const std::filesystem::path& path);

}  // namespace tova::test
