// The Control command: the lines of a control file, each parsed like a command
// line of its own and run through the same drivers as the entry's command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

namespace tova {

inline constexpr std::size_t controlLineLimit = 512;
// What parseControlLine returns for a line that ends in a continuation mark.
inline constexpr int continuedLine = 6;

// The current line, zero-terminated. Bytes after the terminator may be left
// from a longer line before; nothing reads them.
extern std::array<char, controlLineLimit + 1> lineBuffer;
// Set by `!` on the line, and by a line that begins with `>`.
extern bool waitBeforeRun;
extern bool echoLine;

// The open control file, read a block at a time but taken byte by byte.
struct ControlFile {
    DosHandle handle = noHandle;
    std::array<std::uint8_t, 512> buffer{};
    std::size_t next = 0, end = 0;  // the bytes of `buffer` not taken yet
    bool ended = false;             // the end of the file was met
    bool failed = false;            // a read failed: the file ends there
};

extern ControlFile controlFile;

// Runs the control file named by the first entry of options.sources, found as
// given or else beside the program (`programPath`, a DOS path). 0 when every
// command that ran succeeded, -1 otherwise.
int runControlFile(std::string_view programPath);

// The next line of controlFile into lineBuffer: its length, or -1 at the end
// of the file when no character was read (lineBuffer then stays as it was).
int readControlLine();

// lineBuffer into options: continuedLine when the line ends in a continuation
// mark, 0 otherwise.
int parseControlLine();

}  // namespace tova
