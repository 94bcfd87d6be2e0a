// What tova-mount knows of the sets on its source, read at mount time from
// the record headers alone (no file's data is read): every volume found on
// every medium, grouped into sets by name and stamp, and every file of each
// set as Restore would take it, with the map of its pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tova::mount {

// The drive the index reads: the source is always mapped as A:.
inline constexpr int sourceDrive = 0;

struct Volume {
    int medium = 1;          // the drive's medium that holds it (a stack's disk001 is 1)
    std::string name;        // its DOS name, e.g. TOVAXXXX.003
    std::string setName;     // the characters between TOVA and the dot
    int number = 0;
    std::uint16_t date = 0;  // its stamp: the set's date and time
    std::uint16_t time = 0;
};

// One stretch of a file's data in a volume.
struct Piece {
    std::uint32_t volume = 0;   // index into Index::volumes
    std::int32_t dataStart = 0; // its first byte in the volume
    std::int32_t length = 0;
    bool unpack = false;        // LZSS data (packed layout, method 'L')
};

enum class FileState : std::uint8_t {
    whole,       // every piece is there
    incomplete,  // a piece is missing, or the data ends early: served as far as it came
};

struct ArchivedFile {
    std::string name;            // the archived path, CP932
    bool deleted = false;
    std::vector<Piece> pieces;   // in order
    bool packed = false;         // some piece is unpacked
    std::int64_t storedBytes = 0;  // the sum of the pieces' lengths
    bool hasOriginalSize = false;  // packed layout: the size announced
    std::int32_t originalSize = 0;
    // Of the file's last record (its first while it is incomplete).
    std::uint8_t attributes = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint16_t crc = 0;
    FileState state = FileState::whole;
    std::string why;             // what is wrong, for the report (UTF-8); empty when whole
    int firstVolume = 0;         // the number of the volume it begins on
    std::int32_t recordStart = 0;
};

struct BackupSet {
    std::string setName;            // CP932
    std::uint16_t date = 0, time = 0;
    std::vector<std::uint32_t> volumes;  // read, in number order
    std::vector<ArchivedFile> files;     // in archive order, deleted ones too
    bool ended = false;                  // the end record was met
    std::vector<std::string> report;     // UTF-8 lines: what the index found wrong
    std::vector<std::string> asked;      // what the reading code said and was answered
};

struct Index {
    std::vector<Volume> volumes;
    std::vector<BackupSet> sets;    // by stamp
    std::vector<std::string> mediaReport;  // lines that belong to no one set
};

// Reads every medium of the source drive (A:, with `media` media) through the
// installed platform, headers only. The reading code runs as for Restore, with
// the answering console installed (answers.h): its damaged-volume scan goes
// on after damage. 0, or -1 when not one volume was found (the reason is in
// mediaReport).
int buildIndex(int media, Index& index);

// CP932 text in UTF-8 for the report: what does not convert becomes '?', and
// so do control characters.
std::string reportText(std::string_view cp932);

// A DOS date and time as a set's folder names it: 1995-06-15 12.34.56.
std::string stampName(std::uint16_t date, std::uint16_t time);

}  // namespace tova::mount
