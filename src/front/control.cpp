#include "front/control.h"

#include <algorithm>
#include <cstring>

#include "front/command_line.h"
#include "front/control_messages.h"
#include "front/entry.h"
#include "platform/dos.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova {

std::array<char, controlLineLimit + 1> lineBuffer{};
bool waitBeforeRun = false;
bool echoLine = false;
ControlFile controlFile;

namespace {

constexpr std::string_view readyPrompt = "Ready ? Hit any key. (ESC to aboat)";

// Moves what is left to the front and reads more behind it. False when
// nothing more came: the end of the file, or a read that failed.
bool fill() {
    ControlFile& f = controlFile;
    if (f.ended) return false;
    if (f.next > 0) {
        std::copy(f.buffer.begin() + static_cast<std::ptrdiff_t>(f.next),
                  f.buffer.begin() + static_cast<std::ptrdiff_t>(f.end), f.buffer.begin());
        f.end -= f.next;
        f.next = 0;
    }
    std::int32_t got = fileSystem().read(f.handle, std::span(f.buffer).subspan(f.end));
    if (got <= 0) {
        f.ended = true;
        f.failed = got < 0;
        return false;
    }
    f.end += static_cast<std::size_t>(got);
    return true;
}

int peekByte() {
    if (controlFile.next == controlFile.end && !fill()) return -1;
    return controlFile.buffer[controlFile.next];
}

int takeByte() {
    int b = peekByte();
    if (b >= 0) ++controlFile.next;
    return b;
}

// A file saved as UTF-8 by some editors begins with a byte order mark; it is
// no part of the first line. No DOS text begins with these three bytes.
void skipByteOrderMark() {
    while (controlFile.end - controlFile.next < 3 && fill()) {
    }
    const std::uint8_t* p = controlFile.buffer.data() + controlFile.next;
    if (controlFile.end - controlFile.next >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        controlFile.next += 3;
}

// Closes the control file however the command ends.
struct OpenControlFile {
    explicit OpenControlFile(DosHandle handle) {
        controlFile = ControlFile{};
        controlFile.handle = handle;
    }
    ~OpenControlFile() {
        if (controlFile.handle != noHandle) fileSystem().close(controlFile.handle);
        controlFile = ControlFile{};
    }
    OpenControlFile(const OpenControlFile&) = delete;
    OpenControlFile& operator=(const OpenControlFile&) = delete;
};

// The control file as named, else beside the program: `tried` is the path
// that was tried last (empty when there was no name to try).
DosHandle openControlFile(std::string_view name, std::string_view programPath, std::string& tried) {
    tried.assign(name);
    DosHandle handle = fileSystem().open(tried, OpenMode::read, true);
    if (handle >= 0) return handle;
    // The last backslash that is a character of its own, not the second byte
    // of a double-byte one.
    for (std::size_t i = programPath.size(); i-- > 0;) {
        if (programPath[i] == '\\' && dbcsByteType(programPath, i) == 0) {
            tried.assign(programPath.substr(0, i + 1));
            tried += name;
            return fileSystem().open(tried, OpenMode::read, true);
        }
    }
    return noHandle;
}

bool commandRuns(CommandKind command) {
    switch (command) {
    case CommandKind::Backup:
    case CommandKind::Append:
    case CommandKind::Restore:
    case CommandKind::Extract:
    case CommandKind::List:
    case CommandKind::Delete:
    case CommandKind::Undelete: return true;
    default: return false;
    }
}

void releaseSources() {
    for (std::size_t i = 0; i < options.sourceCount; ++i) std::string().swap(options.sources[i]);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int readControlLine() {
    std::array<char, controlLineLimit> raw;
    std::size_t length = 0;
    bool readAny = false;
    for (;;) {
        int b = takeByte();
        if (b < 0) break;
        readAny = true;
        if (b == '\n' || b == '\r') break;
        raw[length++] = static_cast<char>(b);
        if (length == controlLineLimit) {
            // The line feed right after a cut belongs to the cut line, not to
            // an empty line of its own (which would end a continuation).
            int after = peekByte();
            if (after == '\n' || after == '\r') takeByte();
            break;
        }
    }
    if (!readAny) return -1;

    // The line ends at a zero byte as it does in the buffer.
    std::string_view text(raw.data(), length);
    text = text.substr(0, text.find('\0'));
    // A line in the locale's encoding becomes DOS text; any other is taken as
    // the Shift-JIS bytes of a file written on DOS.
    std::string dos;
    if (!hostTextToDos(text, dos) || dos.size() > controlLineLimit) dos.assign(text);
    std::memcpy(lineBuffer.data(), dos.data(), dos.size());
    lineBuffer[dos.size()] = '\0';
    return static_cast<int>(dos.size());
}

int parseControlLine() {
    const char* line = lineBuffer.data();
    if (line[0] == '>') {
        echoLine = true;
        return 0;
    }
    std::size_t i = 0;
    for (;;) {
        char c = line[i];
        if (isBlank(c)) {
            ++i;
            continue;
        }
        if (c == '\0' || c == ';') return 0;
        if (c == '%' || c == '!') {
            if (c == '!') waitBeforeRun = true;
            char letter = line[i + 1];
            // A mark at the end of the line has no letter, and nothing of the
            // line follows it.
            if (letter == '\0') return 0;
            commandFromLetter(static_cast<char>(upperByte(static_cast<std::uint8_t>(letter))));
            i += 2;
            continue;
        }
        if (c == '\\') return continuedLine;
        std::size_t end = i;
        while (line[end] != '\0' && !isBlank(line[end])) ++end;
        std::string_view token(line + i, end - i);
        // As on the command line: a token that begins with `/` and holds
        // another `/`, or names what exists, is a host path, not an option.
        if (isOption(token))
            parseOption(token.substr(1));
        else
            addSourcePath(token);
        i = end;
    }
}

int runControlFile(std::string_view programPath) {
    outText("=== CONTROL ===\n");
    // The lines' own paths take the places of the command line's.
    const std::string name = options.sourceCount > 0 ? options.sources[0] : std::string();
    const std::string program(programPath);
    const bool verbose = options.verbose;

    std::string tried;
    DosHandle handle = options.sourceCount > 0 ? openControlFile(name, program, tried) : noHandle;
    if (verbose && !tried.empty()) outf("*control file = %s\n", tried.c_str());
    if (handle < 0) {
        errText("Can't open TOVA Control file.\n");
        return -1;
    }
    OpenControlFile open(handle);
    skipByteOrderMark();

    std::int16_t result = 0;
    while (readControlLine() >= 0) {
        waitBeforeRun = false;
        echoLine = false;
        resetDefaults();
        int parsed = parseControlLine();
        while (parsed == continuedLine && readControlLine() >= 0) parsed = parseControlLine();
        // A line cut short by a failing read is never run as far as it got.
        if (controlFile.failed) break;

        if (echoLine) {
            outText(std::string_view(lineBuffer.data() + 1));
            outText("\n");
        }
        const CommandKind command = options.command;
        if (command == CommandKind::None) {
            releaseSources();
            continue;
        }
        const bool runs = commandRuns(command);
        if (runs && options.driveCount == 0) options.errorFlags |= ErrNoDrive;
        if (options.errorFlags != 0) {
            printErrorSummary();
            releaseSources();
            continue;
        }
        if (waitBeforeRun && waitForKey(readyPrompt) != 0) {
            result = -1;
            break;
        }
        if (runs) {
            // Each command reads its set from the first disk, as a run does:
            // an Append that ended on the last disk is followed by a List
            // that begins at disk 0, not by the question of a wrong disk.
            fileSystem().firstDisksIn();
            result = static_cast<std::int16_t>(runCommand(command, program));
        }
        releaseSources();
        if (interruptRequested()) result = -1;
        if (result == -1) break;
    }
    if (controlFile.failed) {
        errText(msg(text::cantReadControlFile));
        result = -1;
    }
    return result;
}

}  // namespace tova
