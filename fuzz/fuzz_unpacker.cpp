// The unpacker on arbitrary streams, called as the restore side calls it but
// with any destination size, produce bound and limit, changing from call to
// call. Its buffers are exactly as large as the program reserves them (and the
// destination exactly as large as the call is told), so that AddressSanitizer
// sees a byte written or read past any of them.
//
// The input:
//   bytes 0-1  the destination's size, modulo 32769
//   bytes 2-3  the most to produce
//   bytes 4-5  the limit of packed bytes each call may take
//   byte 6     flags: 0x01 each call takes its three sizes anew from a
//              sequence seeded by byte 7; 0x02 the call starts from whatever
//              state bytes 8-15 give (bytes in hand, place in the group, a
//              resumed item) instead of a file's start
//   bytes 7-15 the seed and that state
//   the rest   the stream, the whole content of the volume
//
// From a file's start the bytes produced, joined, must be exactly what the
// format's plain reading of the stream gives (window of zeros, items one by
// one), and runningCrc their CRC. From any state each call stays within its
// bounds, and a call that may take a byte and has room for any item takes one.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "harness.h"
#include "pack/crc.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"
#include "run/blocks.h"

namespace {

using namespace tova;

// The stream as the format defines it, item by item; an unfinished last item
// gives nothing.
std::vector<std::uint8_t> plainReading(std::span<const std::uint8_t> s) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> window{};
    std::uint32_t pos = 0;
    std::size_t at = 0;
    while (at < s.size()) {
        const std::uint8_t flags = s[at++];
        for (int item = 0; item < 8 && at < s.size(); ++item) {
            if (flags & (1u << item)) {
                if (at + 1 >= s.size()) return out;
                const std::uint32_t first = s[at], second = s[at + 1];
                at += 2;
                std::uint32_t source = ((first << 4) & 0xF00) | second;
                for (std::uint32_t k = 0; k < (first & 15) + 3; ++k) {
                    const std::uint8_t b = window[source];
                    window[pos] = b;
                    out.push_back(b);
                    pos = (pos + 1) & 4095;
                    source = (source + 1) & 4095;
                }
            } else {
                window[pos] = s[at++];
                out.push_back(window[pos]);
                pos = (pos + 1) & 4095;
            }
        }
    }
    return out;
}

std::uint16_t crcOf(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tova::fuzz;
    InputReader in({data, size});
    const std::uint32_t room0 = in.word() % 32769u;
    const std::uint16_t most0 = in.word();
    const std::uint16_t limit0 = in.word();
    const std::uint8_t flags = in.byte();
    std::uint32_t seed = in.byte();
    const std::uint16_t buffered = in.word();
    const std::uint16_t outEnd = in.word();
    const std::uint16_t windowPos = in.word();
    const std::uint8_t group = in.byte();  // item count, resume bits
    const std::uint8_t flagByte = in.byte();
    const std::span<const std::uint8_t> stream = in.rest();
    const bool varying = flags & 1, dirty = flags & 2;

    resetRunState();
    testing::MemoryFileSystem fs;
    testing::ScriptedConsole console;
    testing::ScopedPlatform scoped(&fs, &console);
    fs.files["A:\\TOVAXXXX.000"].bytes.assign(stream.begin(), stream.end());
    const DosHandle h = fs.open("A:\\TOVAXXXX.000", OpenMode::read, false);
    if (h < 0) fail("cannot open the stream");

    std::vector<std::uint8_t> window(packWindowSize), output(packOutputSize + 1);
    blocks.packWindow = window;
    blocks.packOutput = output;
    buildCrcTable();
    runningCrc = 0;
    UnpackerState unpacker{blocks.packWindow, blocks.packOutput};
    if (dirty) {
        unpacker.bufferedCount = buffered;
        unpacker.outEnd = outEnd;
        unpacker.windowPos = windowPos;
        unpacker.itemCount = group & 7;
        unpacker.flagBit = static_cast<std::uint8_t>(1u << (group & 7));
        unpacker.resumeItem = group & 0x08;
        unpacker.resumeMatch = group & 0x10;
        unpacker.flagByte = flagByte;
        unpacker.matchFirst = static_cast<std::uint8_t>(group);
        for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i * 7 + group);
    }

    std::vector<std::uint8_t> produced;
    std::size_t left = stream.size();  // packed bytes not yet taken
    int idle = 0;
    while (left > 0 && idle < 8) {
        std::uint32_t room = room0;
        std::uint16_t most = most0, limit = limit0;
        if (varying) {
            seed = seed * 1103515245u + 12345u;
            room = (seed >> 8) % 32769u;
            most = static_cast<std::uint16_t>(seed >> 4);
            seed = seed * 1103515245u + 12345u;
            limit = static_cast<std::uint16_t>(seed >> 8);
            if (seed & 0x80000000u) room %= 64;  // small rooms stop matches
        }
        limit = static_cast<std::uint16_t>(std::min<std::size_t>(limit, left));
        // Exactly the room given, so that a byte past it is seen.
        std::vector<std::uint8_t> destination(room);
        const std::uint16_t given = limit;
        const std::int32_t got = unpackBuffer(unpacker, h, destination, most, limit);
        const std::uint32_t bound = std::min<std::uint32_t>(most, room);
        if (got < 0 || static_cast<std::uint32_t>(got) > room) fail("produced more than the room");
        if (static_cast<std::uint32_t>(got) > (bound ? bound + 17 : 0)) fail("produced past the bound");
        if (limit > given) fail("took more than the limit");
        if (given > 0 && bound > 0 && room >= 18 && limit == 0 && !dirty)
            fail("a call that could take a byte took none before the end of the volume");
        produced.insert(produced.end(), destination.begin(), destination.begin() + got);
        left -= limit;
        idle = (limit == 0 && got == 0) ? idle + 1 : 0;
        if (!varying && idle > 0) break;  // the same call again would do the same
    }
    fs.close(h);

    if (!dirty) {
        const std::vector<std::uint8_t> expected = plainReading(stream);
        const bool whole = left == 0;
        if (produced.size() > expected.size() || !std::equal(produced.begin(), produced.end(), expected.begin()))
            fail("the bytes produced are not the stream's");
        if (whole && produced.size() != expected.size()) fail("the whole stream was taken but not all of it produced");
        if (runningCrc != crcOf(produced)) fail("runningCrc is not the CRC of the bytes produced");
    }
    resetRunState();
    return 0;
}
