/*
 * Composes archive volumes byte by byte for tests and takes volumes apart again. recordBytes and
 * endRecordBytes lay out single records, which join strings together into a volume; parseVolume
 * walks such bytes from the front and returns one entry per record, which kindsOf reduces to a
 * string. Both directions rely on the same little-endian layout, so a change to a field's place
 * must be made in both. The CRC and the LZSS unpacking are worked out here from the bytes alone.
 */
#include "support/archive_bytes.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace tova::test {

namespace {

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putText(Bytes& b, std::string_view text) {
    for (char c : text) b.push_back(static_cast<std::uint8_t>(c));
}
std::int32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    return static_cast<std::int32_t>(v);
}

}  // namespace

Bytes recordBytes(const RecordSpec& r) {
    Bytes b;
    // Kind 1, header length 1, tag 5, data length 4, attributes 1, time, date and CRC 2 each make
    // 18; method and original size add 5 when packed. The length byte also counts the name and its
    // NUL, so a packed record has room for a name of at most 231 characters.
    const std::size_t fixed = r.packed ? 23 : 18;
    b.push_back(static_cast<std::uint8_t>(r.kind));
    b.push_back(static_cast<std::uint8_t>(fixed + r.name.size() + 1));
    putText(b, r.packed ? "-tv1-" : "-tv0-");
    // A negative length means "take the size of the data"; any other value is written as given,
    // even if it contradicts the data, so a test can build a header that lies.
    put32(b, r.dataLength < 0 ? static_cast<std::int32_t>(r.data.size()) : r.dataLength);
    b.push_back(r.attributes);
    put16(b, r.time);
    put16(b, r.date);
    put16(b, r.crc);
    if (r.packed) {
        b.push_back(r.method);
        put32(b, r.originalSize < 0 ? static_cast<std::int32_t>(r.data.size()) : r.originalSize);
    }
    putText(b, r.name);
    b.push_back(0);
    b.insert(b.end(), r.data.begin(), r.data.end());
    return b;
}

Bytes endRecordBytes(bool packed) {
    // 18 is the whole record: 2 bytes, the tag's 5 and the text's 11.
    Bytes b{'Z', 18};
    putText(b, packed ? "-tv1-" : "-tv0-");
    putText(b, "Thank you!!");
    return b;
}

Bytes join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes textBytes(std::string_view text) {
    Bytes b;
    putText(b, text);
    return b;
}

Bytes patterned(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte comes from bits
        // 16 to 23.
        c = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

std::vector<ParsedRecord> parseVolume(std::span<const std::uint8_t> v) {
    std::vector<ParsedRecord> records;
    std::size_t at = 0;
    while (at < v.size()) {
        ParsedRecord r;
        r.offset = at;
        r.kind = static_cast<char>(v[at]);
        const std::size_t left = v.size() - at;
        if (left >= 2) r.headerLength = v[at + 1];
        if (left >= 11) r.dataLength = get32(&v[at + 7]);
        if (left >= 18) {
            r.packed = std::memcmp(&v[at + 2], "-tv1-", 5) == 0;
            r.attributes = v[at + 11];
            r.time = static_cast<std::uint16_t>(v[at + 12] | v[at + 13] << 8);
            r.date = static_cast<std::uint16_t>(v[at + 14] | v[at + 15] << 8);
            r.crc = static_cast<std::uint16_t>(v[at + 16] | v[at + 17] << 8);
        }
        if (r.packed && left >= 23) {
            r.method = v[at + 18];
            r.originalSize = get32(&v[at + 19]);
        }
        // The walk ends here, keeping the record without name or data. In a 'Z' record the text
        // lies where the other fields would be, so its dataLength and what follows mean nothing.
        if (r.kind == 'Z' || r.kind == 'D' || left < 18 || left < r.headerLength) {
            records.push_back(r);
            break;
        }
        const std::size_t fixed = r.packed ? 23 : 18;
        if (r.headerLength > fixed)
            r.name.assign(reinterpret_cast<const char*>(&v[at + fixed]), r.headerLength - fixed - 1);
        at += r.headerLength;
        // A negative length counts as 0 and a long one is cut at the volume's end: with 40000
        // announced and 29000 left, data gets 29000 bytes while dataLength still says 40000.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(r.dataLength, 0)),
                                                    v.size() - at);
        r.data.assign(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        records.push_back(std::move(r));
    }
    return records;
}

std::string kindsOf(const std::vector<ParsedRecord>& records) {
    std::string kinds;
    for (const auto& r : records) kinds += r.kind;
    return kinds;
}

// Bitwise CRC-16, lowest bit first, starting from 0: no bytes give 0, the single byte 0x01 gives
// 0xC0C1.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes unpackLzss(std::span<const std::uint8_t> stream) {
    Bytes out;
    std::uint8_t window[4096] = {};
    std::size_t windowPos = 0;
    auto put = [&](std::uint8_t c) {
        out.push_back(c);
        window[windowPos] = c;
        windowPos = (windowPos + 1) & 4095;
    };
    std::size_t at = 0;
    while (at < stream.size()) {
        // One flag byte governs up to eight items, lowest bit first: a clear bit is a literal, a
        // set bit a two-byte match.
        const std::uint8_t flags = stream[at++];
        for (int item = 0; item < 8 && at < stream.size(); ++item) {
            if (!(flags >> item & 1)) {
                put(stream[at++]);
                continue;
            }
            if (at + 1 >= stream.size()) return out;  // a match cut short: damage
            const std::size_t length = (stream[at] & 15) + 3;
            // The position is absolute in the window, not a distance back: 0x12 0x34 means 5 bytes
            // from 0x134.
            std::size_t from = static_cast<std::size_t>(stream[at] >> 4) << 8 | stream[at + 1];
            at += 2;
            // Copying byte by byte matters, since a match may run into bytes it has just written.
            for (std::size_t k = 0; k < length; ++k) {
                put(window[from]);
                from = (from + 1) & 4095;
            }
        }
    }
    return out;
}

}  // namespace tova::test
