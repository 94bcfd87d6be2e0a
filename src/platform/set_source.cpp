// A set's source taken as a whole: what kind of drive a path is, how many
// media it holds, and the host's view of a restored file's date and
// attributes (for tova-mount, which shows a set without restoring it).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/fat_fs.h"
#include "platform/host.h"
#include "platform/host_fs.h"
#include "platform/names.h"

namespace tova {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// TOVA, up to four more characters, a dot and three digits, in either case.
bool looksLikeVolume(std::string_view name) {
    if (name.size() < 8 || name.size() > 12) return false;
    const std::size_t dot = name.size() - 4;
    if (name[dot] != '.' || !isDigit(name[dot + 1]) || !isDigit(name[dot + 2]) || !isDigit(name[dot + 3]))
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if ((name[i] & ~0x20) != "TOVA"[i]) return false;
    return name.substr(4, dot - 4).find_first_of("./:\\") == std::string_view::npos;
}

// The number of a stack's medium folder (disk001, disk002, ... as the drive
// names them), or 0.
int mediumNumber(std::string_view name) {
    if (name.size() < 7 || name.substr(0, 4) != "disk") return 0;
    int n = 0;
    for (char c : name.substr(4)) {
        if (!isDigit(c) || n > 100000) return 0;
        n = n * 10 + (c - '0');
    }
    char own[24];
    std::snprintf(own, sizeof own, "disk%03d", n);
    return name == own ? n : 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int lastStackMedium(const std::string& folder) {
    hostfs::DirStream dir(folder);
    if (!dir.isOpen()) return 0;
    int last = 0;
    while (const char* name = dir.next()) {
        const int n = mediumNumber(name);
        if (n > last && isDirectory(hostfs::join(folder, name))) last = n;
    }
    return last;
}

bool holdsVolumes(const std::string& folder) {
    hostfs::DirStream dir(folder);
    if (!dir.isOpen()) return false;
    while (const char* name = dir.next())
        if (looksLikeVolume(name) && isRegular(hostfs::join(folder, name))) return true;
    return false;
}

}  // namespace

bool driveForSource(std::string_view source, std::string_view workingDirectory, DriveMapping& mapping,
                    std::string& error) {
    // An explicit kind is taken as the drive variables take it.
    const std::size_t colon = source.find(':');
    const bool explicitKind = colon != std::string_view::npos && colon > 0 &&
                              source.substr(0, colon).find('/') == std::string_view::npos;
    std::string value(source);
    if (!explicitKind) {
        // A bare path may hold a comma of its own: never a capacity here.
        value = "dir:" + value + ",";
    }
    if (!parseDriveValue(value, workingDirectory, mapping, error)) return false;
    if (explicitKind) {
        if (mapping.kind != DriveKind::images && mapping.kind != DriveKind::stack) {
            struct stat st;
            if (::stat(mapping.path.c_str(), &st) != 0) {
                error = mapping.path + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    struct stat st;
    if (::stat(mapping.path.c_str(), &st) != 0) {
        error = mapping.path + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = mapping.path;
    std::string kind;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        kind = "image:";
    } else if (!S_ISDIR(st.st_mode)) {
        error = path + ": neither a directory, nor an image file, nor a block device";
        return false;
    } else if (holdsVolumes(path)) {
        kind = "dir:";
    } else if (lastStackMedium(path) > 0) {
        kind = "stack:";
    } else if (fatfs::pileMedia(path) > 0) {
        kind = "images:";
    } else {
        kind = "dir:";
    }
    return parseDriveValue(kind + path + ",", workingDirectory, mapping, error);
}

int mediaOnDrive(const DriveMapping& mapping) {
    switch (mapping.kind) {
    case DriveKind::dir:
    case DriveKind::image: return 1;
    case DriveKind::stack: return lastStackMedium(mapping.path);
    case DriveKind::images: return fatfs::pileMedia(mapping.path);
    }
    return 0;
}

std::optional<std::int64_t> hostTimeOfDos(std::uint16_t date, std::uint16_t time) {
    // As a restored file's handle stamps it.
    const std::time_t t = hostfs::dosToTime(date, time);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::string dosAttribValue(std::uint8_t attributes) { return hostfs::encodeDosAttrib(attributes); }

HostOwner processOwner() { return {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())}; }

}  // namespace tova
