#include "pack/crc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(TOVA_NO_SIMD)
#define TOVA_CRC_FOLDING 1
#include <emmintrin.h>
#include <wmmintrin.h>
#endif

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

// The slices, over bytes that begin with the running value `crc`.
std::uint32_t sliced(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
    const Slices& t = crcSlices;
    while (n >= 16) {
        // Only the first two bytes meet the running value; the other
        // fourteen look-ups do not wait for it.
        const std::uint32_t x = crc ^ (p[0] | (std::uint32_t{p[1]} << 8));
        crc = t[15][x & 0xFF] ^ t[14][x >> 8] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^
              t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
              t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += 16;
        n -= 16;
    }
    while (n--) crc = t[0][(*p++ ^ crc) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if TOVA_CRC_FOLDING
// Long runs fold sixteen bytes at a time with carry-less multiplication.
// A 16-byte block loaded as it lies is the polynomial of its bits, first bit
// highest (bit k is the coefficient of x^(127-k)), and the CRC of bytes is
// their polynomial times x^16 modulo P = x^16 + x^15 + x^2 + 1. Folding keeps
// a block R congruent to all the bytes so far: R x^128 + D for the next block
// D, where the two halves of R times x^192 and x^128 are products of at most
// 80 bits. The CRC of the bytes of the last R is then the CRC of them all.
// A running value other than 0 enters as the first two bytes XORed with it.
constexpr std::uint64_t foldConstant(int exponent) {
    // x^(exponent - 1) mod P, bit-reversed into the top 16 bits: the product
    // of two bit-reversed 64-bit values comes out one bit short, which the
    // one power less makes good.
    std::uint32_t v = 1;
    for (int i = 0; i < exponent - 1; ++i) {
        v <<= 1;
        if (v & 0x10000) v ^= 0x18005;
    }
    std::uint64_t reversed = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (v & (1u << bit)) reversed |= std::uint64_t{1} << (63 - bit);
    return reversed;
}

__attribute__((target("pclmul"))) inline __m128i fold(__m128i r, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

__attribute__((target("pclmul"))) std::uint32_t folded(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
    auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    // Low half: the block's first 64 bits, the higher powers.
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(foldConstant(512)),
                                         static_cast<long long>(foldConstant(512 + 64)));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(foldConstant(128)),
                                         static_cast<long long>(foldConstant(128 + 64)));
    __m128i r0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i r1 = load(p + 16), r2 = load(p + 32), r3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        r0 = _mm_xor_si128(fold(r0, by512), load(p));
        r1 = _mm_xor_si128(fold(r1, by512), load(p + 16));
        r2 = _mm_xor_si128(fold(r2, by512), load(p + 32));
        r3 = _mm_xor_si128(fold(r3, by512), load(p + 48));
    }
    __m128i r = _mm_xor_si128(fold(r0, by128), r1);
    r = _mm_xor_si128(fold(r, by128), r2);
    r = _mm_xor_si128(fold(r, by128), r3);
    for (; n >= 16; p += 16, n -= 16) r = _mm_xor_si128(fold(r, by128), load(p));
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), r);
    return sliced(p, n, sliced(last, 16, 0));
}

const bool canFold = __builtin_cpu_supports("pclmul");
#endif

}  // namespace

constinit std::array<std::uint16_t, 256> crcTable = makeSlices()[0];
std::uint16_t runningCrc = 0;

void buildCrcTable() {
    crcSlices = makeSlices();
    crcTable = crcSlices[0];
}

std::uint16_t crcFold(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
#if TOVA_CRC_FOLDING
    if (bytes.size() >= 64 && canFold) return static_cast<std::uint16_t>(folded(bytes.data(), bytes.size(), crc));
#endif
    return static_cast<std::uint16_t>(sliced(bytes.data(), bytes.size(), crc));
}

std::uint16_t crcUpdate(std::span<const std::uint8_t> bytes) {
    runningCrc = crcFold(runningCrc, bytes);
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
