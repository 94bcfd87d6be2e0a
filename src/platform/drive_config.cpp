// TOVA_DRIVE_<LETTER>=[KIND:]PATH[,CAPACITY] and the default drives.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "platform/fat_volume.h"
#include "platform/host.h"
#include "platform/names.h"

namespace tova {

namespace {

struct Format {
    // Names stay in lower case here, because parseCapacity() lowers its text before it compares.
    const char* name;
    DriveCapacity capacity;
};

// Bytes free on an empty formatted disk, cluster size, root directory entries.
constexpr Format formats[] = {
    {"fd360", {362496, 1024, 112}},   {"fd720", {730112, 1024, 112}},
    {"fd1200", {1213952, 512, 224}},  {"fd1440", {1457664, 512, 224}},
    {"fd2880", {2931712, 1024, 240}},
};

// Changes A to Z only, whatever the locale, so bytes above 127 pass as they are.
std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Drops "." components, empty ones and trailing slashes; keeps ".." as the
// host has it.
std::string tidyPath(std::string_view path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        // Each kept component brings its own leading slash, so the result is absolute and does not
        // end in one: "/home/u/./b//" gives "/home/u/b".
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        i = j + 1;
    }
    // A path of nothing but slashes and dots, such as "/./", leaves `out` empty and stands for the
    // root.
    return out.empty() ? "/" : out;
}

// For error messages: the text may come straight from the environment, so control characters are
// masked in a copy before it is shown.
std::string printable(std::string_view text) {
    std::string s(text);
    names::maskControls(s);
    return s;
}

}  // namespace

// Takes the name of a disk format, or a number with an optional K or M, in either case of letters.
// "360K" gives 360 * 1024 = 368640 bytes with a cluster size of 1 and 0 root entries.
std::optional<DriveCapacity> parseCapacity(std::string_view text) {
    std::string t = lower(text);
    for (const auto& f : formats)
        if (t == f.name) return f.capacity;
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        value = value * 10 + (t[i] - '0');
        if (value > (std::int64_t{1} << 50)) return std::nullopt;
    }
    // A unit needs a number before it: "k" alone ends here with i still 0.
    if (i == 0) return std::nullopt;
    std::int64_t unit = 1;
    // The unit must be the last character. In "12kb" i stops at 2 while the size is 4, so the text
    // is refused.
    if (i + 1 == t.size() && t[i] == 'k')
        unit = 1024;
    else if (i + 1 == t.size() && t[i] == 'm')
        unit = 1048576;
    else if (i != t.size())
        return std::nullopt;
    if (value == 0) return std::nullopt;
    return DriveCapacity{value * unit, 1, 0};
}

// Takes the value apart from both ends: the kind off the front, the capacity off the back, and
// what is left is the path. On false `error` is set and `mapping` may be half filled, so the
// caller must drop it.
bool parseDriveValue(std::string_view value, std::string_view workingDirectory,
                     DriveMapping& mapping, std::string& error) {
    mapping = DriveMapping{};
    std::string_view rest = value;
    // A kind is the text before the first ':' when that text has no '/'.
    std::size_t colon = rest.find(':');
    // A slash before the colon keeps the text a path, as in "./a:b"; a plain "a:b" is refused as
    // an unknown kind.
    if (colon != std::string_view::npos && colon > 0 &&
        rest.substr(0, colon).find('/') == std::string_view::npos) {
        std::string kind = lower(rest.substr(0, colon));
        if (kind == "dir") {
            mapping.kind = DriveKind::dir;
        } else if (kind == "stack") {
            mapping.kind = DriveKind::stack;
        } else if (kind == "image") {
            mapping.kind = DriveKind::image;
        } else if (kind == "images") {
            mapping.kind = DriveKind::images;
        } else {
            error = "unknown drive kind '" + printable(rest.substr(0, colon)) +
                    "' (the kinds are dir:, stack:, image: and images:)";
            return false;
        }
        rest.remove_prefix(colon + 1);
    }
    // The capacity follows the last comma; a comma at the very end leaves a
    // path that holds commas of its own.
    std::size_t comma = rest.rfind(',');
    // "/a,1m" gives the capacity "1m" and the path "/a"; "/a,b," gives an empty capacity and the
    // path "/a,b".
    if (comma != std::string_view::npos) {
        std::string_view cap = rest.substr(comma + 1);
        const bool media = mapping.kind == DriveKind::image || mapping.kind == DriveKind::images;
        if (!cap.empty() && media) {
            // An image holds what its FAT says; the format is that of the disks made.
            const fat::Format* format = fat::formatNamed(cap);
            if (!format) {
                error = "bad format '" + printable(cap) + "' (fd360, fd720, fd1200, fd1440, fd2880)";
                return false;
            }
            mapping.capacity = DriveCapacity{format->freeBytes(), format->clusterBytes(), format->rootEntries};
        } else if (!cap.empty()) {
            auto parsed = parseCapacity(cap);
            if (!parsed) {
                error = "bad capacity '" + printable(cap) +
                        "' (bytes with an optional K or M, or fd360, fd720, fd1200, fd1440, fd2880)";
                return false;
            }
            mapping.capacity = parsed;
        }
        rest = rest.substr(0, comma);
    }
    if (rest.empty()) {
        error = "no path";
        return false;
    }
    std::string path(rest);
    // Made absolute here, so that a later change of the process's directory does not move the
    // drive.
    if (path[0] != '/') path = std::string(workingDirectory) + "/" + path;
    mapping.path = tidyPath(path);
    // An image or images mapping thus leaves here with a capacity in every case, that of the
    // format its new disks get.
    if ((mapping.kind == DriveKind::image || mapping.kind == DriveKind::images) && !mapping.capacity) {
        const fat::Format* format = fat::formatNamed("fd1440");
        mapping.capacity = DriveCapacity{format->freeBytes(), format->clusterBytes(), format->rootEntries};
    }
    return true;
}

// Sets the defaults first, then lets the TOVA_DRIVE_ entries replace them one by one. A bad entry
// adds a message and makes the result false, but the loop goes on, so one run reports all bad
// entries and the good ones still take effect. Messages are appended; `errors` is not cleared.
bool driveConfigFromEnvironment(std::span<const char* const> environment,
                                std::string_view workingDirectory, DriveConfig& config,
                                std::vector<std::string>& errors) {
    config = DriveConfig{};
    config.workingDirectory = workingDirectory.empty() ? "/" : std::string(workingDirectory);
    auto lookup = [&](std::string_view name) -> const char* {
        for (const char* entry : environment) {
            if (!entry) continue;
            std::string_view e(entry);
            // The test for '=' keeps HOME from matching "HOMEX=1". The first entry of a name wins.
            if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
                return entry + name.size() + 1;
        }
        return nullptr;
    };

    config.drives[2] = DriveMapping{DriveKind::dir, "/", std::nullopt};
    std::string data;
    // A relative or empty XDG_DATA_HOME counts as unset.
    if (const char* xdg = lookup("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        data = xdg;
    } else {
        const char* home = lookup("HOME");
        std::string homeDir = home && home[0] ? home : "";
        if (homeDir.empty()) {
            if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) homeDir = pw->pw_dir;
        }
        if (!homeDir.empty()) data = homeDir + "/.local/share";
    }
    // Where no home is found, A and B stay unmapped unless a variable maps them.
    if (!data.empty()) {
        auto fd1440 = parseCapacity("fd1440");
        config.drives[0] = DriveMapping{DriveKind::stack, tidyPath(data + "/tova/A"), fd1440};
        config.drives[1] = DriveMapping{DriveKind::stack, tidyPath(data + "/tova/B"), fd1440};
    }

    constexpr std::string_view prefix = "TOVA_DRIVE_";
    bool ok = true;
    for (const char* entry : environment) {
        if (!entry) continue;
        std::string_view e(entry);
        if (e.substr(0, prefix.size()) != prefix) continue;
        std::size_t eq = e.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = e.substr(0, eq);
        std::string_view letter = name.substr(prefix.size());
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
            errors.push_back("tova: " + printable(name) +
                             ": not a drive (the variables are TOVA_DRIVE_A to TOVA_DRIVE_Z)");
            ok = false;
            continue;
        }
        DriveMapping mapping;
        std::string error;
        if (!parseDriveValue(e.substr(eq + 1), config.workingDirectory, mapping, error)) {
            errors.push_back("tova: " + std::string(name) + ": " + error);
            ok = false;
            continue;
        }
        config.drives[static_cast<std::size_t>(letter[0] - 'A')] = std::move(mapping);
    }
    return ok;
}

}  // namespace tova
