#include "front/command_line.h"

#include <limits>
#include <new>
#include <vector>

#include "archive/volumes.h"
#include "reading/restore.h"
#include "run/dialogue.h"
#include "run/shift_jis.h"

namespace tova {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// DOS accepts both separators; everything after the command line looks for `\`.
// A `/` is never the second byte of a double-byte character.
void backslashes(std::string& path) {
    for (char& c : path)
        if (c == '/') c = '\\';
}

// A decimal number as DOS's strtol reads it into a 32-bit long: blanks, a sign,
// digits up to the first other character, 0 without digits, saturated.
std::int32_t readNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t cap = std::int64_t{1} << 32;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < cap) value = value * 10 + (text[i] - '0');
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int16_t low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFF));
}

void parseDrives(std::string_view text) {
    if (!text.empty() && text[0] == '=') text.remove_prefix(1);
    for (char c : text) {
        if (c == ' ' || c == '\t') break;
        char letter = upperChar(c);
        if (letter < 'A' || letter > 'Z') {
            options.errorFlags |= ErrBadArgument;
            break;
        }
        if (options.driveCount < options.drives.size())
            options.drives[options.driveCount++] = static_cast<std::int16_t>(letter - 'A');
    }
}

// The volume name becomes part of a file name on the backup disk, so a
// character DOS refuses in a name (or half of a double-byte character) would
// give volumes that no search finds.
void parseVolumeName(std::string_view text) {
    if (!text.empty() && text[0] == '=') text.remove_prefix(1);
    text = text.substr(0, 4);
    options.volumeName.fill('\0');
    for (std::size_t i = 0; i < text.size(); ++i) options.volumeName[i] = text[i];
    constexpr std::string_view forbidden = ". \\/:*?\"<>|";
    bool bad = false;
    walkByteTypes(text, [&](std::size_t i, int type) {
        auto b = static_cast<std::uint8_t>(text[i]);
        if (type == 0 && (b < 0x20 || b == 0x7F || forbidden.find(text[i]) != std::string_view::npos))
            bad = true;
        if (type == 1 && i + 1 == text.size()) bad = true;
    });
    if (bad) options.errorFlags |= ErrBadArgument;
}

void parseFirstVolume(std::string_view text) {
    std::int32_t number = readNumber(text);
    if (number < 0 || number > 999) {
        options.firstVolume = 0;
        options.errorFlags |= ErrBadArgument;
    } else {
        options.firstVolume = static_cast<std::int16_t>(number);
    }
}

// A normalised path with `/` turned into `\`, empty and `.` components
// dropped and `..` taken back (never above the root).
std::string tidyPath(std::string_view path) {
    std::string out(path.substr(0, 2));
    const std::vector<std::string_view> parts = tidyPathParts(path.substr(2));
    if (parts.empty()) out += '\\';
    for (std::string_view part : parts) {
        out += '\\';
        out += part;
    }
    return out;
}

// The argument, taken as a path the way a source is (through the drive
// mapping), names a file or directory that exists.
bool namesExistingPath(std::string_view argument) {
    if (argument.find_first_of("*?") != std::string_view::npos) return false;
    std::string path(argument);
    const bool found = [&] {
        if (normalizeSourcePath(path, pathLimit) != 0) return false;
        // A directory: the normalisation found it and made it a pattern.
        if (path.ends_with("\\*.*")) return true;
        FindData entry;
        return fileSystem().findFirst(path, attr::all, entry) == 0;
    }();
    // A drive that is not there says so when the path is used, not here.
    diskError.pending = false;
    return found;
}

}  // namespace

// On a POSIX host `/` also begins every absolute path. An argument that begins
// with `/` and holds another `/`, or names a file or directory that exists
// (/data, /srv), is such a path; DOS options (/s, /fA, /tC:\TMP) never hold a
// second `/`. A lone `/` is an option (one without a letter).
bool isOption(std::string_view argument) {
    if (argument.empty()) return false;
    if (argument[0] == '-') return true;
    if (argument[0] != '/') return false;
    if (argument.size() == 1) return true;
    return argument.find('/', 1) == std::string_view::npos && !namesExistingPath(argument);
}

void resetDefaults() {
    resetOptions();
    diskError.pending = false;
    resetVolumeState();
    resetRestoreOutput();
}

void commandFromLetter(char letter) {
    switch (letter) {
    case 'B': options.command = CommandKind::Backup; break;
    case 'A': options.command = CommandKind::Append; break;
    case 'R': options.command = CommandKind::Restore; break;
    case 'E': options.command = CommandKind::Extract; break;
    case 'L': options.command = CommandKind::List; break;
    case '?': options.command = CommandKind::Help; break;
    case 'D': options.command = CommandKind::Delete; break;
    case 'U': options.command = CommandKind::Undelete; break;
    case 'C': options.command = CommandKind::Control; break;
    case 'N': options.command = CommandKind::Renew; break;
    default: break;
    }
}

void parseCommandLine(std::span<const Argument> args) {
    if (args.size() < 2 || args[1].text.empty()) {
        options.errorFlags |= ErrCommand;
        return;
    }
    commandFromLetter(upperChar(args[1].text[0]));
    if (options.command == CommandKind::Help) return;
    if (options.command == CommandKind::None) {
        options.errorFlags |= ErrCommand;
        return;
    }
    if (!args[1].convertible) options.errorFlags |= ErrBadArgument;

    bool pathGiven = false;
    for (const Argument& argument : args.subspan(2)) {
        if (!argument.convertible) {
            options.errorFlags |= ErrBadArgument;
            continue;
        }
        std::string_view text = argument.text;
        if (isOption(text)) {
            parseOption(text.substr(1));
        } else {
            addSourcePath(text);
            pathGiven = true;
        }
    }
    if (options.command != CommandKind::Control && options.driveCount == 0)
        options.errorFlags |= ErrNoDrive;
    if ((options.command == CommandKind::Restore || options.command == CommandKind::Renew) && pathGiven)
        options.errorFlags |= ErrBadArgument;
}

void parseOption(std::string_view text) {
    if (text.empty()) {
        options.errorFlags |= ErrBadArgument;
        return;
    }
    std::string_view rest = text.substr(1);
    switch (upperChar(text[0])) {
    case 'A': options.archiveOnly = true; break;
    case 'C': options.columns = low16(readNumber(rest)); break;
    case 'D': options.confirmDelete = false; break;
    case 'F': parseDrives(rest); break;
    case 'J': options.japanese = true; break;
    case 'N': parseVolumeName(rest); break;
    case 'O': options.overwrite = true; break;
    case 'P': options.pack = true; break;
    case 'Q': options.crcEveryRecord = true; break;
    case 'S': options.subdirectories = true; break;
    case 'T':
        options.useTempFile = true;
        try {
            options.tempDir.assign(rest);
            backslashes(options.tempDir);
        } catch (const std::bad_alloc&) {
            options.tempDir.clear();
            options.errorFlags |= ErrNoMemory;
        }
        break;
    case 'U':
        options.diskSizeGiven = true;
        options.diskSize = readNumber(rest);
        break;
    case 'V': options.verbose = true; break;
    case 'X':
        if (options.renameCount >= maxRenameRules) break;
        options.useRenameRules = true;
        if (addRenameRule(rest) != 0) options.errorFlags |= ErrBadArgument;
        break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        parseFirstVolume(text);
        break;
    default: options.errorFlags |= ErrBadArgument; break;
    }
}

int addRenameRule(std::string_view text) {
    if (options.renameCount >= maxRenameRules) return -1;
    try {
        std::string rule(text);
        upperEveryByte(rule);
        backslashes(rule);
        std::size_t equals = rule.find('=');
        if (equals == std::string::npos) return -1;
        RenameRule& slot = options.renameRules[options.renameCount];
        slot.from = rule.substr(0, equals);
        slot.to = rule.substr(equals + 1);
    } catch (const std::bad_alloc&) {
        options.errorFlags |= ErrNoMemory;
        return -1;
    }
    ++options.renameCount;
    return 0;
}

void addSourcePath(std::string_view path) {
    if (options.sourceCount >= maxSources) {
        options.errorFlags |= ErrTooManyPaths;
        return;
    }
    std::string& entry = options.sources[options.sourceCount];
    try {
        entry.assign(path);
    } catch (const std::bad_alloc&) {
        options.errorFlags |= ErrNoMemory;
        return;
    }
    switch (options.command) {
    case CommandKind::Backup:
    case CommandKind::Append:
        // On failure the entry stays as typed, upper-cased.
        (void)normalizeSourcePath(entry, pathLimit);
        break;
    case CommandKind::Extract:
    case CommandKind::Delete:
    case CommandKind::Undelete: backslashes(entry); break;
    default: break;
    }
    ++options.sourceCount;
}

int normalizeSourcePath(std::string& entry, std::size_t limit) {
    upperPathInPlace(entry);
    try {
        std::string result;
        result.reserve(limit + 1);
        char driveLetter;
        std::string_view rest = entry;
        if (entry.size() >= 2 && entry[1] == ':') {
            driveLetter = entry[0];
            rest.remove_prefix(2);
        } else {
            int current = fileSystem().currentDrive();
            if (current < 0 || current > 25) return -1;
            driveLetter = static_cast<char>('A' + current);
        }
        result += driveLetter;
        result += ':';
        if (rest.empty() || !isSeparator(rest[0])) {
            if (driveLetter < 'A' || driveLetter > 'Z') return -1;
            std::string directory;
            if (fileSystem().currentDirectory(driveLetter - 'A', directory) != 0) return -1;
            result += '\\';
            result += directory;
            if (!directory.empty() && !rest.empty()) result += '\\';
        }
        if (result.size() + rest.size() > limit) return -1;
        result += rest;
        result = tidyPath(result);

        bool wildcard = result.find_first_of("*?") != std::string::npos;
        // A drive root has no directory entry of its own to find.
        if (!wildcard && result.size() > 3) {
            FindData found;
            if (fileSystem().findFirst(result, attr::all, found) == 0 && (found.attributes & attr::directory)) {
                if (result.size() + 4 > limit) return -1;
                result += "\\*.*";
            }
        }
        if (result.size() == 3) result += "*.*";
        entry = std::move(result);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

}  // namespace tova
