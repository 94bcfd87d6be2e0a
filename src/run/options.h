// The parsed command and settings of the run, or of one control-file line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos.h"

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

// Every field with a default, and the run state that starts afresh with each
// command: the pending disk error, the set's date and time, the volume, the
// temporary file and the file being restored are closed (-1).
void resetDefaults();

// `args` as the platform gives them: args[0] is the program's own path.
void parseCommandLine(std::span<const Argument> args);
void commandFromLetter(char letter);
// True when a command-line argument or control-file token is an option: it
// begins with `-`, or with `/` and is `/` alone or holds no other `/` and names
// nothing that exists where it resolves as a path (a host path such as
// /home/me/docs or /data is a path).
bool isOption(std::string_view argument);
void parseOption(std::string_view text);
void addSourcePath(std::string_view path);
int addRenameRule(std::string_view text);
int normalizeSourcePath(std::string& entry, std::size_t limit);

// 0 single-byte character, 1 Shift-JIS lead byte, 2 second byte.
int dbcsByteType(std::string_view text, std::size_t position);

// a-z to A-Z only, on the byte; never the locale's toupper.
inline constexpr std::uint8_t upperByte(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

}  // namespace tova
