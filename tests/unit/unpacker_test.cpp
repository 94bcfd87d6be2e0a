/*
 * Checks the LZSS unpacker on streams written out by hand, built from items, made by the packer or
 * filled with random bytes. A test puts a stream into a file in memory, resets the state with
 * startFile and then calls unpackBuffer as often as the pieces require. The unpacker state, the
 * window and runningCrc carry over between calls, so a file may be cut at any byte; startFile is
 * needed before each new file. The expected text, the count of bytes taken and the CRC show
 * whether a call stopped at the right place.
 */
#include <gtest/gtest.h>

#include <random>

#include "pack/crc.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "run/blocks.h"
#include "support/codec_harness.h"

using namespace tova;
using namespace tova::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Items to a stream: a literal is {byte}, a match {length, position}.
struct Item {
    int length;  // 0 for a literal
    // The byte itself for a literal; for a match the absolute position in the window, 0 to 4095,
    // not a distance back.
    int value;
};
// Eight items share a flag byte, lowest bit first, with a set bit for a match. A match takes two
// bytes: the position's high four bits with length - 3, then its low eight bits. {5, 4094} becomes
// F2 FE. Lengths must stay within 3 to 18, since 19 would carry into the position.
Bytes encode(const std::vector<Item>& items) {
    Bytes out;
    std::size_t flagPos = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i % 8 == 0) {
            // An index and not a pointer, because the pushes that follow may move the buffer.
            flagPos = out.size();
            out.push_back(0);
        }
        const Item& it = items[i];
        if (it.length >= 3) {
            out[flagPos] = static_cast<std::uint8_t>(out[flagPos] | (1 << (i % 8)));
            out.push_back(static_cast<std::uint8_t>(((it.value >> 8) << 4) + it.length - 3));
        }
        out.push_back(static_cast<std::uint8_t>(it.value));
    }
    return out;
}

class Unpacker : public CodecTest {
protected:
    // Gives each volume a new name, so one opened later does not replace the contents behind an
    // earlier handle.
    int volumes = 0;

    // A volume holding `bytes`, open for reading at its start.
    DosHandle volume(const Bytes& bytes) {
        std::string path = "A:\\V" + std::to_string(volumes++);
        fs.files[path].bytes = bytes;
        return fs.open(path, OpenMode::read, false);
    }

    UnpackerState unpacker;

    void startFile() {
        // The CRC lies outside the unpacker state, so resetUnpacker alone would not be enough for
        // a new file.
        runningCrc = 0;
        unpacker.window = blocks.packWindow;
        unpacker.buffer = blocks.packOutput;
        resetUnpacker(unpacker);
    }

    // One call; `limit` in, taken out.
    Bytes call(DosHandle h, std::uint16_t most, std::uint16_t& limit, std::size_t room = copyBufferSize) {
        // room is the size of the destination, while most is the point past which no new item
        // starts; the two limits are tested separately.
        Bytes dst(room);
        const std::int32_t produced = unpackBuffer(unpacker, h, dst, most, limit);
        dst.resize(static_cast<std::size_t>(produced));
        return dst;
    }
};

}  // namespace

TEST_F(Unpacker, WorkedExamples) {
    struct Case {
        Bytes stream;
        std::string text;
    };
    const Case cases[] = {
        {hex({0x08, 0x61, 0x62, 0x63, 0x06, 0x00}), "abcabcabcabc"},
        {hex({0x02, 0x61, 0x00, 0x00}), "aaaa"},
        {hex({0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x01, 0x05, 0x00}), "abcdefghabcdefgh"},
        {hex({0x0E, 0x78, 0x0F, 0x00, 0x0F, 0x12, 0x00, 0x24}), std::string(40, 'x')},
    };
    // The first stream's flag 0x08 marks item 3 as a match: three literals, then 06 00, nine bytes
    // from position 0, which overlap what they produce. In the last stream one literal, two
    // matches of 18 and one of 3 give 40.
    for (const auto& c : cases) {
        startFile();
        DosHandle h = volume(c.stream);
        std::uint16_t limit = static_cast<std::uint16_t>(c.stream.size());
        Bytes out = call(h, 32750, limit);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
        EXPECT_EQ(limit, c.stream.size());
        EXPECT_EQ(runningCrc, crcOf(out));
        // A stream that ends with its last item leaves nothing pending, though its flag byte has
        // bits unused.
        EXPECT_EQ(unpacker.bufferedCount, 0);
        EXPECT_FALSE(unpacker.resumeItem);
        EXPECT_FALSE(unpacker.resumeMatch);
    }
}

TEST_F(Unpacker, APieceEndingAfterAFlagByteOrInsideAMatchGoesOnInTheNext) {
    const Bytes stream = hex({0x08, 0x61, 0x62, 0x63, 0x06, 0x00});
    struct Case {
        std::size_t cut;
        std::string first;
        bool resumeItem, resumeMatch;
    };
    // After one byte the flag is known but no item has been read. After five the match has its
    // first byte, so the next piece has to begin with its second and not with a new item.
    for (const Case& c : {Case{1, "", true, false}, Case{5, "abc", true, true}}) {
        startFile();
        DosHandle h1 = volume(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(c.cut)));
        std::uint16_t limit = static_cast<std::uint16_t>(c.cut);
        Bytes a = call(h1, 32750, limit);
        EXPECT_EQ(std::string(a.begin(), a.end()), c.first);
        EXPECT_EQ(limit, c.cut);
        EXPECT_EQ(unpacker.resumeItem, c.resumeItem);
        EXPECT_EQ(unpacker.resumeMatch, c.resumeMatch);

        DosHandle h2 = volume(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(c.cut), stream.end()));
        limit = static_cast<std::uint16_t>(stream.size() - c.cut);
        // The second call may produce what the file still lacks, 12 or 9 bytes.
        Bytes b = call(h2, static_cast<std::uint16_t>(12 - a.size()), limit);
        EXPECT_EQ(std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()), "abcabcabcabc");
        EXPECT_EQ(runningCrc, crcOf(bytesOf("abcabcabcabc")));
    }
}

TEST_F(Unpacker, EveryCutOfAStreamAndEveryLimitGiveTheSameBytes) {
    const Bytes input = textLike(700, 21);
    PackedFile f = packAsWriter(fs, input);
    ASSERT_EQ(f.method, Lzss);
    const Bytes stream = f.joined();
    // The cuts run from 1 to size - 1, so both pieces hold at least one byte.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        std::vector<Bytes> pieces = {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                                     Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())};
        ASSERT_EQ(unpackAsRestore(fs, pieces, 700), input) << "cut at " << cut;
        ASSERT_EQ(runningCrc, crcOf(input));
    }
    // Every byte a volume of its own.
    std::vector<Bytes> single;
    for (std::uint8_t b : stream) single.push_back({b});
    EXPECT_EQ(unpackAsRestore(fs, single, 700), input);

    // One volume taken a few bytes per call: a call may end right after a
    // flag byte, and the next goes on without reading another.
    for (std::uint16_t step = 1; step <= 20; ++step) {
        startFile();
        DosHandle h = volume(stream);
        Bytes out;
        std::size_t left = stream.size();
        while (left > 0) {
            std::uint16_t limit = static_cast<std::uint16_t>(std::min<std::size_t>(step, left));
            Bytes part = call(h, 32750, limit);
            // Each call must take something, or this loop would not end. It may take less than
            // offered, so left falls by what was really taken.
            ASSERT_GT(limit, 0);
            ASSERT_LE(limit, step);
            out.insert(out.end(), part.begin(), part.end());
            left -= limit;
        }
        EXPECT_EQ(out, input) << "step " << step;
    }
}

TEST_F(Unpacker, AnItemStartedBelowTheBoundFinishesPastIt) {
    // Produced reaches 32749 just before a match of 18: 32767 in one call.
    std::vector<Item> items = {{0, 'x'}};
    // 1 + 1818 * 18 = 32725, and two matches of 12 bring it to 32749, one below the bound. The
    // match of 18 may still start and ends at 32767. Everything produced is x, so position 0 stays
    // valid even after the window wraps.
    for (int i = 0; i < 1818; ++i) items.push_back({18, 0});
    items.push_back({12, 0});
    items.push_back({12, 0});
    items.push_back({18, 0});
    items.push_back({0, 'y'});
    const Bytes stream = encode(items);
    startFile();
    DosHandle h = volume(stream);
    std::uint16_t limit = static_cast<std::uint16_t>(stream.size());
    Bytes out = call(h, 32750, limit);
    EXPECT_EQ(out.size(), 32767u);
    EXPECT_EQ(out, Bytes(32767, 'x'));
    // The y is item 1822, bit 6 of a flag byte already read, so a single byte remains and the
    // flags must survive into the next call.
    EXPECT_EQ(limit, stream.size() - 1);  // the last literal is left
    limit = 1;
    EXPECT_EQ(call(h, 32750, limit), Bytes{'y'});
}

TEST_F(Unpacker, MatchesBeforeTheFilesFirstByteReadTheWindowAsItStands) {
    // Filled before the cases are built, because w reads the expected bytes from the window at
    // that moment. The step of 7 makes neighbouring bytes differ, so an offset by one shows up.
    for (std::size_t i = 0; i < packWindowSize; ++i) codecBlocks.window()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto w = [&](std::size_t i) { return codecBlocks.window()[i]; };
    struct Case {
        std::vector<Item> items;
        Bytes expected;
    };
    const Case cases[] = {
        {{{5, 100}}, {w(100), w(101), w(102), w(103), w(104)}},
        // From the end of the window into the bytes just produced at 0 and 1.
        {{{5, 4094}}, {w(4094), w(4095), w(4094), w(4095), w(4094)}},
        // At windowPos itself: each byte is read before it is overwritten.
        {{{3, 0}}, {w(0), w(1), w(2)}},
    };
    for (const auto& c : cases) {
        // Unpacking the case before wrote into the window, so the pattern is laid down again.
        // startFile leaves the window's contents alone.
        for (std::size_t i = 0; i < packWindowSize; ++i) codecBlocks.window()[i] = static_cast<std::uint8_t>(i * 7 + 1);
        startFile();
        const Bytes stream = encode(c.items);
        DosHandle h = volume(stream);
        std::uint16_t limit = static_cast<std::uint16_t>(stream.size());
        EXPECT_EQ(call(h, 32750, limit), c.expected);
    }
}

TEST_F(Unpacker, ResetClearsWhatAnUnfinishedStreamLeft) {
    startFile();
    // One byte short: the match has its first byte and waits for the second.
    DosHandle h = volume(hex({0x08, 0x61, 0x62, 0x63, 0x06}));
    std::uint16_t limit = 5;
    call(h, 32750, limit);
    ASSERT_TRUE(unpacker.resumeMatch);
    // The next file starts clean.
    startFile();
    EXPECT_EQ(unpacker.bufferedCount, 0);
    EXPECT_FALSE(unpacker.resumeItem);
    EXPECT_FALSE(unpacker.resumeMatch);
    h = volume(hex({0x02, 0x61, 0x00, 0x00}));
    limit = 4;
    // The literal must land at position 0 for the match to find it. Had the window position stayed
    // at 3, the match would read the old abc and give aabc.
    EXPECT_EQ(call(h, 32750, limit), bytesOf("aaaa"));
}

TEST_F(Unpacker, ArbitraryBytesAndBoundsStayInsideEveryBufferAndEnd) {
    // A fixed seed, and plain remainders instead of library distributions, repeat the same rounds
    // on every platform.
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = rng() % 3000;
        Bytes stream = randomBytes(size, static_cast<std::uint32_t>(round));
        // The record may claim more than the volume holds.
        const std::size_t claimed = size + (round % 3 == 0 ? rng() % 100 : 0);
        startFile();
        DosHandle h = volume(stream);
        // Odd rounds use a destination of 0 to 299 bytes, often too small for a match of 18.
        const std::size_t room = round % 2 ? rng() % 300 : copyBufferSize;
        constexpr std::size_t canary = 32;
        Bytes dst(room + 2 * canary, 0x5A);
        std::size_t left = claimed;
        for (int calls = 0; left > 0; ++calls) {
            // At most 3098 bytes are claimed and each further call takes at least one, so reaching
            // this count means the unpacker no longer advances.
            ASSERT_LT(calls, 100000) << "round " << round;
            const std::uint16_t most = static_cast<std::uint16_t>(rng() % 2 ? rng() % 400 : 32750);
            std::uint16_t limit = static_cast<std::uint16_t>(std::min<std::size_t>(left, 1 + rng() % 32767));
            const std::uint16_t given = limit;
            const std::int32_t produced =
                unpackBuffer(unpacker, h, std::span(dst).subspan(canary, room), most, limit);
            ASSERT_GE(produced, 0);
            ASSERT_LE(static_cast<std::size_t>(produced), room);
            // A match of 18 started one byte below the bound ends 17 past it.
            ASSERT_LE(produced, most + 17);
            ASSERT_LE(limit, given);
            if (limit == 0) break;  // the end of the volume, or no room for the next match
            left -= limit;
        }
        // The destination sits between two strips of 32 marked bytes; a write just outside either
        // end changes one of them.
        for (std::size_t i = 0; i < canary; ++i) {
            ASSERT_EQ(dst[i], 0x5A);
            ASSERT_EQ(dst[canary + room + i], 0x5A);
        }
        ASSERT_TRUE(codecBlocks.guardsIntact());
    }
}
