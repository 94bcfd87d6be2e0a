#include "reading/list.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string_view>

#include "archive/record.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "archive/walk.h"
#include "reading/restore.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova {

namespace {

constexpr std::string_view listTitle = "=== BACKUP LIST ===\n";
constexpr std::string_view columnHeading =
    "\nattr   date   time     size      packed    (%)  crc  M        name           \n"
    "---- -------- ----- ---------- ---------- ---- ----  - ------------------------\n";
constexpr std::string_view reverseVideo = "\x1b[7m";
constexpr std::string_view resetVideo = "\x1b[0m\n";
// The columns before the path; continuation lines start under its first byte.
constexpr std::size_t pathColumn = 55;

// Pairs of kind and mark; the pair with the zero kind ends the search and
// gives the mark of every byte that is no kind letter.
constexpr char markTable[] = "S T<I-B>D^s*t*i*b*\0?";
static_assert(sizeof markTable == 21, "the 20 bytes of the table and the literal's own NUL");

// Sums stay far enough inside 64 bits that every ratio formula below is
// defined, however many damaged records a set claims; what 999 full volumes of
// 2 GiB can hold, packed or not, stays far below the bound.
constexpr std::int64_t sumBound = std::numeric_limits<std::int64_t>::max() / 10000;

void addBounded(std::int64_t& sum, std::int64_t value) {
    sum = std::clamp<std::int64_t>(sum + std::clamp(value, -sumBound, sumBound), -sumBound, sumBound);
}

struct Tenths {
    std::int64_t whole, tenth;
};

// The whole percent and its tenth of packed < original, staged by the size of
// the original in three ranges whose digits are the listing's own: the tenth
// is rounded on its own and the whole part takes no carry from it.
Tenths percentWithTenth(std::int64_t p, std::int64_t o) {
    if (o < 1000) return {100 * p / o, ((10000 * p / o) + 5) / 10 % 10};
    if (o < 1000000) return {100 * p / o, ((100 * p / (o / 100)) + 5) / 10 % 10};
    return {p / (o / 100), ((p / (o / 10000)) + 5) / 10 % 10};
}

__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
    char text[64];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out.append(text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

// `value` in decimal, right-aligned in `width` places filled with `fill`, as
// "%*ld" and (for values that are not negative) "%0*d" write it: a row is
// made for every record, and printf's parsing would cost more than the rest.
void appendDecimal(std::string& out, std::int64_t value, std::size_t width, char fill = ' ') {
    std::array<char, 24> digits;
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const auto n = static_cast<std::size_t>(end - digits.data());
    if (n < width) out.append(width - n, fill);
    out.append(digits.data(), n);
}

// " %04X ": the CRC in four upper-case hex digits between blanks.
void appendCrc(std::string& out, std::uint16_t crc) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    const char field[] = {' ', hex[crc >> 12], hex[(crc >> 8) & 15], hex[(crc >> 4) & 15], hex[crc & 15], ' '};
    out.append(field, sizeof field);
}

// The running values of the listing.
struct Sums {
    std::int64_t packedSoFar = 0;    // of the file in hand, over its pieces
    std::int64_t totalOriginal = 0;
    std::int64_t totalPacked = 0;
};

// Everything before the path: attributes, date and time, the size part, the
// mark. Adds the record to the sums as its layout and kind say.
void appendRowStart(std::string& row, const BlockHeader& h, char mark, Sums& sums) {
    row += (h.attributes & attr::readOnly) ? 'r' : '-';
    row += (h.attributes & attr::hidden) ? 'h' : '-';
    row += (h.attributes & attr::system) ? 's' : '-';
    row += (h.attributes & attr::archive) ? 'a' : '-';
    const DosDate d = unpackDosDate(h.date);
    const DosTime t = unpackDosTime(h.time);
    // " %02d/%02d/%02d %02d:%02d"
    row += ' ';
    appendDecimal(row, d.year % 100, 2, '0');
    row += '/';
    appendDecimal(row, d.month, 2, '0');
    row += '/';
    appendDecimal(row, d.day, 2, '0');
    row += ' ';
    appendDecimal(row, t.hour, 2, '0');
    row += ':';
    appendDecimal(row, t.minute, 2, '0');

    if (!isPackedMark(h.layoutMark) || h.method == Stored) {
        // " %10ld <not pack>      %04X "
        row += ' ';
        appendDecimal(row, h.dataLength, 10);
        row += " <not pack>     ";
        appendCrc(row, h.crc);
        addBounded(sums.totalOriginal, h.dataLength);
        addBounded(sums.totalPacked, h.dataLength);
    } else {
        const std::uint8_t kind = upperByte(h.kind);
        const bool whole = kind == Single || mark == '?';
        // " %10ld %10ld " for a whole file, " %10ld(%10ld)" for a piece
        row += ' ';
        appendDecimal(row, h.originalSize, 10);
        row += whole ? ' ' : '(';
        appendDecimal(row, h.dataLength, 10);
        row += whole ? ' ' : ')';
        if (whole) {
            sums.packedSoFar = h.dataLength;
        } else {
            if (kind == Top) sums.packedSoFar = 0;
            addBounded(sums.packedSoFar, h.dataLength);
        }
        if (whole || kind == Bottom) {
            addBounded(sums.totalOriginal, h.originalSize);
            addBounded(sums.totalPacked, sums.packedSoFar);
            row += ratioField(sums.packedSoFar, h.originalSize);
        } else {
            row += " -> ";
        }
        appendCrc(row, h.crc);
    }
    row += ' ';
    row += mark;
    row += ' ';
}

// The path in lines of `width` bytes, each line reversed when the disk file
// is newer and ended by the reset sequence. A cut that would fall between the
// two bytes of a double-byte character comes one byte earlier, so that the
// character begins the next line whole; lines of one byte are cut anyway.
void appendPath(std::string& row, std::string_view path, bool newer, std::size_t width) {
    std::size_t at = 0;
    do {
        std::size_t length = std::min(width, path.size() - at);
        if (length > 1 && at + length < path.size() && dbcsByteType(path, at + length) == 2) --length;
        if (newer) row += reverseVideo;
        appendDisplayName(row, path.substr(at, length));
        row += resetVideo;
        at += length;
        if (at < path.size()) row.append(pathColumn, ' ');
    } while (at < path.size());
}

// How far List reads ahead after a record of `dataLength` bytes. It reads
// no data: past records of a few hundred bytes a window brings many headers,
// but after one of 2 KB or more the next is likely as far, and copying the
// data passed over costs more than the reads a large window saves.
std::size_t headersAheadAfter(std::int32_t dataLength) { return dataLength < 2048 ? RecordWindow::capacity : 512; }

enum class VolumeEnd : std::int8_t { failed = -1, next = 0, endRecord = 1 };

VolumeEnd cantRead() {
    errf(msg(text::cantReadVolume).data(), volumeCursor.path.c_str());
    reportAborted();
    return VolumeEnd::failed;
}

// The rows of the open volume. No test is made on a kind byte beyond its
// mark: what is no record is listed as far as its header bytes go, and no
// length read from the volume moves the reading backwards or past its end.
VolumeEnd listVolume(Sums& sums, std::size_t width) {
    FileSystem& fs = fileSystem();
    const DosHandle h = volumeCursor.handle;
    std::int32_t position = fs.seek(h, 0, Whence::current);
    const std::int32_t size = position < 0 ? -1 : fs.seek(h, 0, Whence::end);
    if (size < 0 || fs.seek(h, position, Whence::set) < 0) return cantRead();

    BlockHeader header;
    std::array<char, 256> name{};
    std::string row;
    RecordWindow window;
    std::size_t ahead = RecordWindow::capacity;
    for (;;) {
        if (interruptRequested()) {
            reportAborted();
            return VolumeEnd::failed;
        }
        header = BlockHeader{};
        const std::int32_t got = window.readHeader(h, position, header, name, ahead);
        if (got < 0) return cantRead();
        if (got == 0 || header.kind == Dummy) return VolumeEnd::next;
        if (header.kind == End) return VolumeEnd::endRecord;

        const std::string_view path = nameIn(name);
        row.clear();
        // A packed record with a method no finished record carries is damaged.
        appendRowStart(row, header, methodIsSound(header) ? kindMark(header.kind) : '?', sums);
        appendPath(row, path, compareWithDiskFile(path, header.date, header.time) == 1, width);
        outText(row);

        position += got;
        ahead = headersAheadAfter(header.dataLength);
        const std::int64_t next = std::int64_t{position} + header.dataLength;
        if (header.dataLength < 0 || next > size) return VolumeEnd::next;
        progressAdvance(got + std::int64_t{header.dataLength});
        if (header.dataLength == 0) continue;
        position = static_cast<std::int32_t>(next);
        if (fs.seek(h, position, Whence::set) < 0) return cantRead();
    }
}

void printTotals(const Sums& sums) {
    std::string line;
    appendf(line, "\n Total %lld    Packed %lld   Ratio ", static_cast<long long>(sums.totalOriginal),
            static_cast<long long>(sums.totalPacked));
    line += totalsRatio(sums.totalPacked, sums.totalOriginal);
    line += '\n';
    outText(line);
}

}  // namespace

char kindMark(std::uint8_t kind) {
    const char* pair = markTable;
    while (pair[0] != '\0' && static_cast<std::uint8_t>(pair[0]) != kind) pair += 2;
    return pair[1];
}

std::string ratioField(std::int64_t packed, std::int64_t original) {
    if (original == 0) return "--.-";
    std::string field;
    if (packed >= original) {
        appendf(field, "%4lld", static_cast<long long>(100 * packed / original));
    } else {
        const Tenths r = percentWithTenth(packed, original);
        appendf(field, "%2lld.%1lld", static_cast<long long>(r.whole), static_cast<long long>(r.tenth));
    }
    return field;
}

std::string totalsRatio(std::int64_t packed, std::int64_t original) {
    if (original == 0) return {};
    std::string figure;
    if (packed >= original) {
        appendf(figure, "%4lld%%", static_cast<long long>(100 * packed / original));
    } else {
        const Tenths r = percentWithTenth(packed, original);
        appendf(figure, "%2lld.%1lld%%", static_cast<long long>(r.whole), static_cast<long long>(r.tenth));
    }
    return figure;
}

int pathWidth(int columns) { return std::clamp(columns - 56, 1, 127); }

int listCommand() {
    Sums sums;
    VolumeCursor& v = volumeCursor;
    v.setDate = 0;
    v.setTime = 0;
    const auto width = static_cast<std::size_t>(pathWidth(options.columns));

    outText(listTitle);
    const int result = walkSetVolumes([&] {
        progressBegin(0, v.path);
        outText(columnHeading);
        const VolumeEnd end = listVolume(sums, width);
        outText("\n");
        return static_cast<int>(end);
    });
    if (v.handle != noHandle) {
        (void)fileSystem().close(v.handle);
        v.handle = noHandle;
    }
    printTotals(sums);
    return result;
}

}  // namespace tova
