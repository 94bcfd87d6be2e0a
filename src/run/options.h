// The parsed command and settings of the run, or of one control-file line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tova {

enum class CommandKind : std::int16_t {
    None = -1,
    Backup = 0,
    Append = 1,
    Restore = 2,
    Extract = 3,
    List = 4,
    Help = 5,
    Delete = 6,
    Undelete = 7,
    Control = 8,
    Renew = 9,
};

// Command-line and start-up errors, reported together by the entry.
using ErrorFlags = std::uint16_t;
inline constexpr ErrorFlags ErrBadArgument = 0x01;
inline constexpr ErrorFlags ErrCommand = 0x02;
inline constexpr ErrorFlags ErrNoDrive = 0x04;
inline constexpr ErrorFlags ErrNoMemory = 0x08;
inline constexpr ErrorFlags ErrTooManyPaths = 0x10;

inline constexpr int maxSources = 20;
inline constexpr int maxRenameRules = 5;
inline constexpr std::size_t pathLimit = 255;  // longest DOS path the program forms

struct RenameRule {
    std::string from;  // upper case
    std::string to;    // upper case
};

// The path arguments, each in its own storage.
using SourceList = std::array<std::string, maxSources>;

struct Options {
    bool subdirectories = false;   // -s
    bool verbose = false;          // -v
    bool useRenameRules = false;   // -x
    bool overwrite = false;        // -o
    CommandKind command = CommandKind::None;
    bool pack = false;             // -p
    bool confirmDelete = true;     // -d clears it
    bool archiveOnly = false;      // -a
    bool japanese = false;         // -j
    bool diskSizeGiven = false;    // -u
    bool crcEveryRecord = false;   // -q
    bool useTempFile = false;      // -t
    SourceList sources;
    std::uint16_t sourceCount = 0;
    std::array<RenameRule, maxRenameRules> renameRules;
    std::uint16_t renameCount = 0;
    std::array<std::int16_t, 2> drives{-1, -1};  // 0 is A:
    std::uint16_t driveCount = 0;
    std::array<char, 5> volumeName{'X', 'X', 'X', 'X', '\0'};
    ErrorFlags errorFlags = 0;
    std::int16_t columns = 80;     // -c
    std::int32_t diskSize = 0;     // -u; not reset
    std::string tempDir;           // -t; a copy of the option's text; not reset
    std::int16_t firstVolume = 0;  // -N
};

extern Options options;

// Every field of Options with a default back to it (diskSize and tempDir,
// read only with -u and -t, which set them, stay).
void resetOptions();

}  // namespace tova
