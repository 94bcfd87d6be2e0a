/*
 * Turns record headers into their little-endian bytes and back, and builds and checks volume file
 * names and DOS date and time words. Writers fill a BlockHeader and pass it to encodeFixedPart;
 * reading goes through one template, takeRecordHeader, which gets its bytes either straight from
 * the volume or from the block that RecordWindow keeps in memory, so both ways treat short or odd
 * headers alike. Field offsets are written out by hand in the encoder and the decoder, and the two
 * must change together.
 */
#include "archive/record.h"

#include <algorithm>
#include <cstring>

#include "run/options.h"
#include "run/shift_jis.h"

namespace tova {

BlockHeader blockHeader;
std::array<char, 256> filePath{};

namespace {

constexpr std::string_view endText = "Thank you!!";  // bytes 7 to 17 of the end record

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The shifts work on the unsigned value, so a negative length keeps its bit pattern: -2 is stored
// as FE FF FF FF and get32 gives -2 again.
void put32(std::uint8_t* p, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::int32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    return static_cast<std::int32_t>(v);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Lower-case s, t, i and b pass as well, but d and z do not.
bool isRecordKind(std::uint8_t byte) {
    return byte != 0 && recordKinds.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool isPackedMark(std::span<const char, 5> mark) {
    return std::string_view(mark.data(), mark.size()) == packedMark;
}

bool isLayoutMark(std::span<const char, 5> mark) {
    const std::string_view m(mark.data(), mark.size());
    return m == packedMark || m == plainMark;
}

std::uint8_t fixedLengthOf(const BlockHeader& header) {
    return isPackedMark(header.layoutMark) ? packedFixedLength : plainFixedLength;
}

// Fills all 23 bytes whatever the mark says; the caller writes only the first 18 of them for a
// plain record.
void encodeFixedPart(const BlockHeader& header, std::span<std::uint8_t, packedFixedLength> out) {
    std::uint8_t* p = out.data();
    p[0] = header.kind;
    p[1] = header.headerLength;
    std::memcpy(p + 2, header.layoutMark.data(), 5);
    put32(p + 7, header.dataLength);
    p[11] = header.attributes;
    put16(p + 12, header.time);
    put16(p + 14, header.date);
    put16(p + 16, header.crc);
    p[18] = header.method;
    put32(p + 19, header.originalSize);
}

// A field is taken only when all its bytes are there: 13 bytes give the attributes but leave the
// time alone, since its second byte is missing.
void decodeFixedPart(std::span<const std::uint8_t> bytes, BlockHeader& header) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    if (n >= 1) header.kind = p[0];
    if (n >= 2) header.headerLength = p[1];
    if (n >= 7) std::memcpy(header.layoutMark.data(), p + 2, 5);
    if (n >= 11) header.dataLength = get32(p + 7);
    if (n >= 12) header.attributes = p[11];
    if (n >= 14) header.time = get16(p + 12);
    if (n >= 16) header.date = get16(p + 14);
    if (n >= 18) header.crc = get16(p + 16);
    if (n >= 19) header.method = p[18];
    if (n >= 23) header.originalSize = get32(p + 19);
}

// The mark already in `header` is kept, so the caller must have set it. Only 18 bytes are decoded,
// which leaves method and originalSize as they were. The length field then holds "Than",
// 0x6E616854, and must not be used as a data length.
void makeEndRecord(BlockHeader& header) {
    // "Thank you!!" stands where a file record keeps its length, attributes,
    // time, date and CRC; decoding the bytes puts it into those fields.
    std::array<std::uint8_t, plainFixedLength> bytes{};
    bytes[0] = End;
    bytes[1] = plainFixedLength;
    std::memcpy(bytes.data() + 2, header.layoutMark.data(), 5);
    std::memcpy(bytes.data() + 7, endText.data(), endText.size());
    decodeFixedPart(bytes, header);
}

namespace {

// The header as successive reads of `read` (a count, short at the end, or -1) give it.
template <class Read>
std::int32_t takeRecordHeader(Read&& read, BlockHeader& header, std::span<char, 256> name) {
    name[0] = '\0';
    name[name.size() - 1] = '\0';
    std::array<std::uint8_t, packedFixedLength> bytes{};

    // The mark lies within these 18 bytes, and only it tells whether 5 more belong to the fixed
    // part.
    std::int32_t n = read(std::span(bytes).first(plainFixedLength));
    if (n < 0) return -1;
    std::int32_t total = std::min<std::int32_t>(n, plainFixedLength);
    decodeFixedPart(std::span(bytes).first(static_cast<std::size_t>(total)), header);
    if (total < plainFixedLength) return total;

    if (isPackedMark(header.layoutMark)) {
        n = read(std::span(bytes).subspan(plainFixedLength, packedFixedLength - plainFixedLength));
        if (n < 0) return -1;
        n = std::min<std::int32_t>(n, packedFixedLength - plainFixedLength);
        total += n;
        decodeFixedPart(std::span(bytes).first(static_cast<std::size_t>(total)), header);
        // An end record is 18 bytes long even under "-tv1-". As the last thing in a volume it
        // leaves through here with 18, which matches its headerLength.
        if (total < packedFixedLength) return total;
    }

    // The name: what headerLength leaves, kept within the buffer with room
    // for the terminating NUL however the length reads.
    const std::int32_t want = std::clamp<std::int32_t>(header.headerLength - total, 0,
                                                       static_cast<std::int32_t>(name.size()) - 1);
    // A plain header of length 31 leaves 13 bytes, a name of 12 characters and its NUL. A length
    // below the bytes already read gives 0 and the name stays empty; unclamped, it would turn into
    // a huge size.
    if (want > 0) {
        n = read(std::span<std::uint8_t>{reinterpret_cast<std::uint8_t*>(name.data()), static_cast<std::size_t>(want)});
        if (n < 0) return -1;
        n = std::min(n, want);
        name[static_cast<std::size_t>(n)] = '\0';
        total += n;
    }
    return total;
}

}  // namespace

std::int32_t readRecordHeader(DosHandle handle, BlockHeader& header, std::span<char, 256> name) {
    FileSystem& fs = fileSystem();
    return takeRecordHeader([&](std::span<std::uint8_t> into) { return fs.read(handle, into); }, header, name);
}

// start_ and atEnd_ may keep old values: with filled_ at 0, at() returns an empty span, and
// readHeader reads again for that.
void RecordWindow::clear() {
    handle_ = noHandle;
    filled_ = 0;
}

// The span points into bytes_, so it holds only until readHeader next fills the window.
std::span<const std::uint8_t> RecordWindow::at(DosHandle handle, std::int32_t position) const {
    if (handle != handle_ || position < start_ || position - start_ > static_cast<std::int64_t>(filled_)) return {};
    return std::span<const std::uint8_t>(bytes_).subspan(static_cast<std::size_t>(position - start_),
                                                         filled_ - static_cast<std::size_t>(position - start_));
}

std::int32_t RecordWindow::readHeader(DosHandle handle, std::int32_t position, BlockHeader& header,
                                      std::span<char, 256> name, std::size_t ahead) {
    FileSystem& fs = fileSystem();
    // A header takes at most 255 bytes: the window holds them, or the end of the volume.
    constexpr std::size_t longest = 255;
    std::span<const std::uint8_t> held = at(handle, position);
    // With 512 bytes held from 1000 on, a header at 1300 has 212 left. That is under 255, so the
    // window is read again, unless the volume ends there.
    if (held.size() < longest && !(atEnd_ && !held.empty())) {
        // The read overwrites bytes_, so the old position is dropped first; a failure then leaves
        // an empty window instead of wrong bytes.
        clear();
        bytes_.resize(std::clamp<std::size_t>(ahead, longest + 1, capacity));
        if (fs.seek(handle, position, Whence::set) < 0) return -1;
        const std::int32_t got = fs.read(handle, bytes_);
        if (got < 0) return -1;
        handle_ = handle;
        start_ = position;
        filled_ = static_cast<std::size_t>(got);
        // A volume ending exactly with the window is not noticed here; a later read near the end
        // comes short and sets this.
        atEnd_ = filled_ < bytes_.size();
        held = at(handle, position);
    }
    std::size_t taken = 0;
    const std::int32_t total = takeRecordHeader(
        [&](std::span<std::uint8_t> into) {
            // Gives fewer bytes once the held ones run out, just as a read at the end of the
            // volume does.
            const std::size_t n = std::min(into.size(), held.size() - taken);
            std::memcpy(into.data(), held.data() + taken, n);
            taken += n;
            return static_cast<std::int32_t>(n);
        },
        header, name);
    // The volume stands after the header, as a read of it leaves it.
    if (fs.seek(handle, position + total, Whence::set) < 0) return -1;
    return total;
}

// The word 33 is 1 January 1980; 0 gives month 0 and day 0, as nothing is checked.
DosDate unpackDosDate(std::uint16_t date) {
    return {static_cast<std::uint16_t>((date >> 9) + 1980), static_cast<std::uint8_t>((date >> 5) & 15),
            static_cast<std::uint8_t>(date & 31)};
}

DosTime unpackDosTime(std::uint16_t time) {
    return {static_cast<std::uint8_t>(time >> 11), static_cast<std::uint8_t>((time >> 5) & 63),
            static_cast<std::uint8_t>((time & 31) * 2)};
}

// Seven bits hold the year, so 1980 to 2107 fit; 2108 would wrap round to 1980.
std::uint16_t packDosDate(std::uint16_t year, std::uint8_t month, std::uint8_t day) {
    return static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day);
}

// Seconds are kept in steps of two: 57 is stored as 28 and comes back as 56.
std::uint16_t packDosTime(std::uint8_t hour, std::uint8_t minute, std::uint8_t second) {
    return static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

std::string volumeFileName(std::string_view volumeName, int number) {
    std::string name = "TOVA";
    name.append(volumeName);
    name.append(".000");
    // The digits go over the end of the name, right-aligned; those that would
    // pass its start are left out.
    const std::string digits = std::to_string(number);
    const std::size_t n = std::min(digits.size(), name.size());
    // For "TOVAAB.000", 7 gives "TOVAAB.007", while 1234 gives "TOVAAB1234", which isVolumeName
    // refuses.
    name.replace(name.size() - n, n, digits, digits.size() - n, n);
    return name;
}

bool isVolumeName(std::string_view name) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (name.size() < 8 || name.size() > 12) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (upper(name[i]) != "TOVA"[i]) return false;
    // Counted from the end: in "TOVAAB.007" the dot is at 6, and the loop below checks positions 4
    // and 5.
    const std::size_t dot = name.size() - 4;
    if (name[dot] != '.' || !isDigit(name[dot + 1]) || !isDigit(name[dot + 2]) || !isDigit(name[dot + 3]))
        return false;
    // A -n name may hold double-byte characters; their second bytes can be
    // 0x5C and still be no path separator.
    for (std::size_t i = 4; i < dot; ++i) {
        if (dbcsByteType(name, i) == 2) continue;
        if (name[i] == '.' || name[i] == '\\' || name[i] == '/' || name[i] == ':') return false;
    }
    return true;
}

// Call it only with a name isVolumeName accepts: characters are not checked, and without a dot the
// whole name would be taken for digits.
int volumeNumberOf(std::string_view name) {
    int number = 0;
    for (char c : name.substr(name.find('.') + 1)) number = number * 10 + (c - '0');
    return number;
}

}  // namespace tova
