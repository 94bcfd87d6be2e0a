#include "archive/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "archive/record.h"
#include "archive/scan_messages.h"
#include "archive/volumes.h"
#include "run/blocks.h"
#include "run/dialogue.h"

namespace tova {

namespace {

constexpr std::size_t windowSize = 32768;
// A record's kind letter and its layout mark end 7 bytes after its start.
constexpr std::int32_t markReach = 6;

struct KindTable {
    std::array<bool, 256> is{};
    constexpr KindTable() {
        for (char c : recordKinds) is[static_cast<std::uint8_t>(c)] = true;
    }
};
constexpr KindTable kinds;

// A kind letter, then any byte (the header length), then "-tv0-" or "-tv1-".
bool beginsLikeRecord(const std::uint8_t* p) {
    return kinds.is[p[0]] && p[2] == '-' && p[3] == 't' && p[4] == 'v' && (p[5] == '0' || p[5] == '1') &&
           p[6] == '-';
}

std::int32_t le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
}

// Reads up to `bytes.size()` bytes at `position` over the start of `bytes`: the
// count read, 0 when none are left there (the end of the volume, a position it
// cannot reach, a failed read).
std::size_t readAt(DosHandle h, std::int64_t position, std::span<std::uint8_t> bytes) {
    FileSystem& fs = fileSystem();
    if (position > INT32_MAX || fs.seek(h, static_cast<std::int32_t>(position), Whence::set) < 0) return 0;
    const std::int32_t n = fs.read(h, bytes);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The candidate at `position` is confirmed when the record after it begins like
// a record too, or when there is no record after it (it reaches the end of the
// volume). A candidate whose lengths cannot be a record's (a data length below
// 0, which would point back at itself or before it, or a header too short for
// its name) is never taken.
bool confirmed(DosHandle h, std::int32_t position) {
    std::array<std::uint8_t, plainFixedLength> image{};
    const std::size_t got = readAt(h, position, image);
    if (got <= static_cast<std::size_t>(markReach)) return false;
    const std::uint8_t kind = image[0];
    const std::int32_t headerLength = image[1];
    const std::int32_t dataLength = got >= 11 ? le32(&image[7]) : 0;
    if (kind != End) {
        const std::int32_t fixed = image[5] == '1' ? packedFixedLength : plainFixedLength;
        if (headerLength < fixed + 1 || dataLength < 0) return false;
    }
    const std::int64_t next = std::int64_t{position} + headerLength + dataLength;
    // Only the bytes there overwrite the image; the rest keeps the candidate's.
    readAt(h, next, image);
    return beginsLikeRecord(image.data());
}

}  // namespace

int scanForRecord() { return scanForRecord(blocks.copyBuffer); }

int scanForRecord(std::span<std::uint8_t> window) {
    FileSystem& fs = fileSystem();
    const DosHandle h = volumeCursor.handle;
    window = window.first(std::min(window.size(), windowSize));
    if (window.size() <= static_cast<std::size_t>(markReach)) return -1;

    std::int32_t start = fs.seek(h, 0, Whence::current);
    if (start < 0) return -1;
    for (;;) {
        const std::int32_t n = fs.read(h, window);
        if (n <= 0) return -1;
        for (std::int32_t i = 0; i + markReach < n; ++i) {
            if (!beginsLikeRecord(&window[static_cast<std::size_t>(i)])) continue;
            if (confirmed(h, start + i)) return fs.seek(h, start + i, Whence::set) < 0 ? -1 : 0;
        }
        if (static_cast<std::size_t>(n) < window.size()) return -1;  // the window reached the end
        // The next window begins with the first position not yet examined.
        start += n - markReach;
        if (fs.seek(h, start, Whence::set) < 0) return -1;
    }
}

int damagedVolumeDialogue() { return damagedVolumeDialogue(blocks.copyBuffer); }

int damagedVolumeDialogue(std::span<std::uint8_t> window) {
    errText(msg(text::diskMayBeBroken));
    errText(msg(text::rescueChoice));
    const int key = takeKey();
    errText("\n");
    if (key == escKey) return -1;
    if (scanForRecord(window) < 0) {
        errText(msg(text::nothingFound));
        return -1;
    }
    return 0;
}

}  // namespace tova
