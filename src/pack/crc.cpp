#include "pack/crc.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tova {

namespace {

// Sixteen slices: slice k, entry i, is the CRC of byte i followed by k zero
// bytes, so sixteen bytes fold in with sixteen independent look-ups. Slice 0
// is crcTable itself.
using Slices = std::array<std::array<std::uint16_t, 256>, 16>;

constexpr Slices makeSlices() {
    Slices t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t v = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0xA001) : static_cast<std::uint16_t>(v >> 1);
        t[0][i] = v;
    }
    for (unsigned k = 1; k < 16; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t v = t[k - 1][i];
            t[k][i] = static_cast<std::uint16_t>(t[0][v & 0xFF] ^ (v >> 8));
        }
    return t;
}

constinit Slices crcSlices = makeSlices();

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

constinit std::array<std::uint16_t, 256> crcTable = makeSlices()[0];
std::uint16_t runningCrc = 0;

void buildCrcTable() {
    crcSlices = makeSlices();
    crcTable = crcSlices[0];
}

std::uint16_t crcUpdate(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint32_t crc = runningCrc;
    const Slices& t = crcSlices;
    while (n >= 16) {
        std::uint64_t a = load64(p) ^ crc;
        std::uint64_t b = load64(p + 8);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
              t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^
              t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF] ^
              t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
              t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56];
        p += 16;
        n -= 16;
    }
    while (n--) crc = t[0][(*p++ ^ crc) & 0xFF] ^ (crc >> 8);
    runningCrc = static_cast<std::uint16_t>(crc);
    return runningCrc;
}

std::int32_t writeWithCrc(DosHandle handle, std::span<const std::uint8_t> bytes) {
    std::int32_t n = fileSystem().write(handle, bytes);
    if (n > 0) crcUpdate(bytes.first(std::min(static_cast<std::size_t>(n), bytes.size())));
    return n;
}

std::int32_t readWithCrc(DosHandle handle, std::span<std::uint8_t> bytes) {
    std::int32_t n = fileSystem().read(handle, bytes);
    if (n > 0) crcUpdate(bytes.first(std::min(static_cast<std::size_t>(n), bytes.size())));
    return n;
}

}  // namespace tova
