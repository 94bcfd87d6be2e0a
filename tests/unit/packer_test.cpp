#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>

#include "pack/crc.h"
#include "pack/packer.h"
#include "run/blocks.h"
#include "support/codec_harness.h"

using namespace tova;
using namespace tova::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The packer's stream as its rules read, one plain step after another: the
// candidate rows, the comparison that runs from the window into the lookahead,
// the newest-first tie, chunks of 32768 with a lookahead that does not carry
// over. Blocks and the store decision are left out: they cut the stream, they
// do not change it. `inWindow` is entered into the window first, uncoded.
Bytes modelStream(std::span<const std::uint8_t> data, std::span<const std::uint8_t> inWindow = {}) {
    std::array<std::uint8_t, 4096> window{};
    std::array<std::array<int, 16>, 256> table;
    for (auto& row : table) row.fill(-1);
    std::array<int, 256> newest;
    newest.fill(15);
    int windowPos = 0, windowFill = 0;
    Bytes out{0};
    std::size_t flagPos = 0;
    int itemCount = 0;

    auto insert = [&](int p) {
        int b = window[p], s = newest[b];
        if (table[b][s] != -1) {
            s = (s + 15) % 16;
            newest[b] = s;
        }
        table[b][s] = p;
    };
    auto remove = [&](int p) {
        int b = window[p];
        for (int s = (newest[b] + 15) % 16;; s = (s + 15) % 16) {
            if (table[b][s] == p) {
                table[b][s] = -1;
                return;
            }
            if (table[b][s] != -1 || s == newest[b]) return;
        }
    };
    auto append = [&](std::uint8_t c) {
        window[windowPos] = c;
        insert(windowPos);
        windowPos = (windowPos + 1) % 4096;
        if (windowFill < 4096) ++windowFill;
        if (windowFill == 4096) remove(windowPos);
    };
    auto emit = [&](int n, int v) {
        if (n >= 3) {
            out[flagPos] = static_cast<std::uint8_t>(out[flagPos] | (1 << itemCount));
            out.push_back(static_cast<std::uint8_t>(((v >> 8) << 4) + (n - 3)));
        }
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        if (++itemCount == 8) {
            flagPos = out.size();
            out.push_back(0);
            itemCount = 0;
        }
    };

    for (std::uint8_t c : inWindow) append(c);
    for (std::size_t at = 0; at < data.size(); at += 32768) {
        auto chunk = data.subspan(at, std::min<std::size_t>(32768, data.size() - at));
        std::size_t next = 0;
        std::deque<std::uint8_t> la;
        for (;;) {
            while (la.size() < 18 && next < chunk.size()) la.push_back(chunk[next++]);
            if (la.empty()) break;
            int best = 0, bestPos = 0;
            if (la.size() >= 3) {
                int b = la[0], s = newest[b];
                for (int tries = 0; tries < 16; ++tries, s = (s + 1) % 16) {
                    int p = table[b][s];
                    if (p == -1) break;
                    int src = (p + 1) % 4096, fromLa = -1, length = 1;
                    while (length < 18 && length < static_cast<int>(la.size())) {
                        if (fromLa < 0 && src == windowPos) fromLa = 0;
                        std::uint8_t c = fromLa >= 0 ? la[static_cast<std::size_t>(fromLa++)] : window[src];
                        if (fromLa < 0) src = (src + 1) % 4096;
                        if (c != la[static_cast<std::size_t>(length)]) break;
                        ++length;
                    }
                    if (length > best) {
                        best = length;
                        bestPos = p;
                    }
                    if (best == 18) break;
                }
            }
            int n = best >= 3 ? best : 1;
            emit(best >= 3 ? best : 0, best >= 3 ? bestPos : la[0]);
            for (int k = 0; k < n; ++k) {
                append(la.front());
                la.pop_front();
            }
        }
    }
    if (itemCount == 0) out.pop_back();
    return out;
}

Bytes repeat(std::size_t n, std::uint8_t c) { return Bytes(n, c); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Where and on what the packer decides to store, as the rules read on the
// model's stream of the file's first chunk: at the first group that leaves
// PackOutput less room than a group needs, the bytes taken into the lookahead
// by then; else, at the end of the chunk, all its bytes. Against the bytes of
// PackOutput used (its first flag byte included).
struct StoreDecision {
    bool atFullBlock = false;
    std::uint32_t in = 0, out = 0;
    // Negative: stored. The packer stores when fewer bytes came in than went
    // out and a fiftieth more.
    std::int64_t margin() const { return std::int64_t{in} - (out + out / 50); }
};

StoreDecision storeDecisionOf(std::span<const std::uint8_t> data) {
    const auto chunk = data.first(std::min<std::size_t>(data.size(), 32768));
    const Bytes stream = modelStream(chunk);
    const std::uint32_t size = static_cast<std::uint32_t>(chunk.size());
    std::size_t at = 0, items = 0;
    std::uint32_t itemStart = 0;
    while (at < stream.size()) {
        const std::uint8_t flag = stream[at++];
        for (int bit = 0; bit < 8 && at < stream.size(); ++bit) {
            const std::uint32_t start = itemStart;
            itemStart += (flag >> bit & 1) ? (stream[at] & 15u) + 3u : 1u;
            at += (flag >> bit & 1) ? 2 : 1;
            ++items;
            if (bit == 7 && outputBlockSize - at < 17)
                return {true, start + std::min<std::uint32_t>(size - start, 18), static_cast<std::uint32_t>(at)};
        }
    }
    return {false, size, static_cast<std::uint32_t>(stream.size() + (items % 8 == 0 ? 1 : 0))};
}

class Packer : public CodecTest {
protected:
    // Bytes still to be written by a flush.
    std::uint32_t pendingBytes() const {
        return (packer.itemCount == 0 ? packer.outEnd - 1u : packer.outEnd) - packer.placed;
    }
};

}  // namespace

TEST_F(Packer, WorkedExamplesByteForByte) {
    struct Case {
        Bytes input, stream;
    };
    const Case cases[] = {
        {bytesOf("abcabcabcabc"), hex({0x08, 0x61, 0x62, 0x63, 0x06, 0x00})},
        {bytesOf("aaaa"), hex({0x02, 0x61, 0x00, 0x00})},
        {bytesOf("abcdefghabcdefgh"),
         hex({0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x01, 0x05, 0x00})},
        {repeat(40, 'x'), hex({0x0E, 0x78, 0x0F, 0x00, 0x0F, 0x12, 0x00, 0x24})},
    };
    for (const auto& c : cases) {
        PackedFile f = packAsWriter(fs, c.input);
        EXPECT_EQ(f.method, Lzss);
        EXPECT_EQ(f.joined(), c.stream);
        EXPECT_EQ(modelStream(c.input), c.stream);
        EXPECT_EQ(f.crc, crcOf(c.input));
    }
}

TEST_F(Packer, OneAndTwoBytesAreStored) {
    for (const Bytes& input : {bytesOf("a"), bytesOf("ab")}) {
        PackedFile f = packAsWriter(fs, input);
        EXPECT_EQ(f.method, Stored);
        EXPECT_EQ(f.joined(), input);
        EXPECT_EQ(f.crc, crcOf(input));
    }
}

TEST_F(Packer, RandomBytesAreStoredFromTheFirstByteWhenTheFirstBlockFills) {
    Bytes input = randomBytes(100000, 3);
    fs.writeSizes.clear();
    PackedFile f = packAsWriter(fs, input);
    EXPECT_EQ(f.method, Stored);
    EXPECT_EQ(f.joined(), input);
    EXPECT_EQ(f.crc, crcOf(input));
    // The first chunk went out in one unpacked write, before any block.
    ASSERT_FALSE(fs.writeSizes.empty());
    EXPECT_EQ(fs.writeSizes[0], 32768u);

    // The decision falls when PackOutput first fills, about 21800 bytes in,
    // not at the end of the chunk: random bytes up to there and then bytes
    // that pack well store when the random part reaches past that point and
    // pack when it ends well before it.
    auto mixed = [](std::size_t randomPart) {
        Bytes b = randomBytes(randomPart, 5);
        Bytes tail = repeat(32768 - randomPart, 'z');
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    EXPECT_EQ(packAsWriter(fs, mixed(22000)).method, Stored);
    EXPECT_EQ(packAsWriter(fs, mixed(21000)).method, Lzss);
    // Packed whole, the 22000 case would have paid.
    EXPECT_LT(modelStream(mixed(22000)).size(), 32768u * 50 / 51);
}

// The line between storing and packing, one byte to either side of it, at
// both points where the packer decides: the end of a first chunk that packed
// into PackOutput, and the first group that fills it. Random bytes with a run
// of one byte, before them or after them, tune how well the chunk packs; the
// model's stream says what each input brings to the decision, so a case that
// no longer stands on the line fails as such.
TEST_F(Packer, TheStoreDecisionFallsAtAFiftiethMoreInThanOutAtBothPoints) {
    struct Case {
        const char* what;
        Bytes input;
        bool atFullBlock;
        std::int64_t margin;
    } cases[] = {
        {"end of the chunk, one byte short", concat({randomBytes(2160, 9), repeat(364, 'z')}), false, -1},
        {"end of the chunk, on the line", concat({randomBytes(2160, 9), repeat(365, 'z')}), false, 0},
        {"full block, one byte short", concat({repeat(3577, 'z'), randomBytes(32768 - 3577, 9)}), true, -1},
        {"full block, on the line", concat({repeat(3578, 'z'), randomBytes(32768 - 3578, 9)}), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StoreDecision d = storeDecisionOf(c.input);
        ASSERT_EQ(d.atFullBlock, c.atFullBlock);
        ASSERT_EQ(d.margin(), c.margin) << d.in << " in, " << d.out << " out";
        // A fiftieth of these outputs differs from a 49th and a 51st: another
        // divisor would move the line past one of the pair.
        ASSERT_GT(d.out / 49, d.out / 50);
        ASSERT_GT(d.out / 50, d.out / 51);

        const PackedFile f = packAsWriter(fs, c.input);
        EXPECT_EQ(f.method, c.margin < 0 ? Stored : Lzss);
        EXPECT_EQ(f.joined(), c.margin < 0 ? c.input : modelStream(c.input));
        EXPECT_EQ(f.crc, crcOf(c.input));
    }
}

TEST_F(Packer, StreamsMatchTheRulesAndRoundTripOverManySizes) {
    const std::size_t sizes[] = {0, 1, 2, 3, 17, 18, 19, 4095, 4096, 4097, 32767, 32768, 32769, 100000, 150001};
    for (std::size_t size : sizes)
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(::testing::Message() << size << " bytes of kind " << kind);
            Bytes input = kind == 0 ? textLike(size, static_cast<std::uint32_t>(size))
                          : kind == 1 ? records(size, static_cast<std::uint32_t>(size))
                                      : concat({repeat(size / 3, 'q'), textLike(size - size / 3, 9)});
            PackedFile f = packAsWriter(fs, input);
            EXPECT_EQ(f.crc, crcOf(input));
            if (size == 0) {
                EXPECT_EQ(f.method, Undecided);  // the packer never ran
                EXPECT_TRUE(f.joined().empty());
                continue;
            }
            if (size < 4095 && f.method == Stored) {
                EXPECT_EQ(f.joined(), input);
                continue;
            }
            ASSERT_EQ(f.method, Lzss);
            ASSERT_EQ(f.joined(), modelStream(input));
            EXPECT_EQ(unpackAsRestore(fs, f.pieces, static_cast<std::int32_t>(size)), input);
            EXPECT_EQ(runningCrc, f.crc);
        }
}

TEST_F(Packer, MatchesReachBackAcrossTheChunkBoundary) {
    // The second chunk begins with bytes the first chunk ended with.
    Bytes first = textLike(32768, 11);
    Bytes input = concat({first, Bytes(first.end() - 2000, first.end())});
    PackedFile f = packAsWriter(fs, input);
    Bytes stream = f.joined();
    ASSERT_EQ(stream, modelStream(input));
    // Walk the items to the one that codes byte 32768: it is a match.
    std::size_t at = 0, produced = 0;
    bool isMatch = false;
    while (produced <= 32768 && at < stream.size()) {
        std::uint8_t flags = stream[at++];
        for (int i = 0; i < 8 && produced <= 32768 && at < stream.size(); ++i) {
            isMatch = flags & (1 << i);
            std::size_t n = isMatch ? (stream[at] & 15) + 3 : 1;
            at += isMatch ? 2 : 1;
            if (produced + n > 32768) produced = 32769;
            else produced += n;
        }
    }
    EXPECT_TRUE(isMatch);  // after a reset it could only be a literal
    EXPECT_EQ(unpackAsRestore(fs, f.pieces, static_cast<std::int32_t>(input.size())), input);

    // Patterns whose period is near the match length: where a call starts
    // (a new chunk, or the rest of one after a short write) the comparison
    // runs from the bytes of earlier calls in the window into the lookahead.
    for (std::size_t period : {3, 16, 17, 18, 25}) {
        Bytes pattern = textLike(period, static_cast<std::uint32_t>(period));
        Bytes periodic;
        while (periodic.size() < 400000) periodic.insert(periodic.end(), pattern.begin(), pattern.end());
        periodic.insert(periodic.begin() + 32768 - 5, 'Q');  // an odd byte just before the boundary
        const Bytes model = modelStream(periodic);
        EXPECT_EQ(packAsWriter(fs, periodic).joined(), model) << "period " << period;
        EXPECT_EQ(packAsWriter(fs, periodic, {5000, 24000, 10000, 24000, 15000, 20000}).joined(), model)
            << "period " << period;
    }
}

TEST_F(Packer, ShortVolumesCutTheStreamWithoutLosingOrRepeatingAByte) {
    Bytes input = concat({textLike(70000, 2), records(50000, 4)});
    const Bytes whole = packAsWriter(fs, input).joined();
    std::vector<std::vector<std::int64_t>> plans = {
        {0, 1, 2, 3},                 // volumes that take nothing or almost nothing
        {24575, 24576, 24577},        // around the block size
        {10000, 5000, 30000, 7},      // a block over three volumes
        {1, 24000, 1, 100, 5, 40000},
    };
    std::mt19937 rng(17);
    for (int i = 0; i < 6; ++i) {
        std::vector<std::int64_t> rooms;
        for (int v = 0; v < 8; ++v) rooms.push_back(rng() % 2 ? rng() % 64 : rng() % 30000);
        plans.push_back(rooms);
    }
    for (const auto& rooms : plans) {
        PackedFile f = packAsWriter(fs, input, rooms);
        for (std::size_t i = 0; i < rooms.size() && i + 1 < f.pieces.size(); ++i)
            EXPECT_EQ(static_cast<std::int64_t>(f.pieces[i].size()), rooms[i]);
        EXPECT_EQ(f.joined(), whole);
        EXPECT_EQ(f.crc, crcOf(input));
        EXPECT_EQ(unpackAsRestore(fs, f.pieces, static_cast<std::int32_t>(input.size())), input);
    }
}

TEST_F(Packer, FinalFlushIntoExactlyEnoughRoomAndOneByteLess) {
    Bytes input = textLike(5000, 8);
    const Bytes whole = modelStream(input);
    for (std::int64_t less : {0, 1}) {
        packer.currentMethod = Undecided;
        resetPacker(packer);
        DosHandle h = fs.create("A:\\F", OpenMode::write, CreateMode::replace);
        fs.capacity[0] = 1 << 20;
        std::uint16_t consumed = 0;
        ASSERT_EQ(packBuffer(packer, h, input, consumed), 0);  // nothing written yet: all in PackOutput
        ASSERT_EQ(consumed, input.size());
        ASSERT_EQ(packer.currentMethod, Lzss);
        const std::uint32_t pending = pendingBytes();
        ASSERT_EQ(pending, whole.size());

        fs.capacity[0] = fs.used(0) + static_cast<std::int64_t>(pending) - less;
        EXPECT_EQ(flushPacker(packer, h), static_cast<std::int32_t>(pending - less));
        EXPECT_EQ(packer.outputFull, less == 1);
        if (less) {
            DosHandle next = fs.create("A:\\G", OpenMode::write, CreateMode::replace);
            fs.capacity.erase(0);
            packer.outputFull = false;
            EXPECT_EQ(flushPacker(packer, next), 1);
            EXPECT_FALSE(packer.outputFull);
            EXPECT_EQ(fs.files["A:\\G"].bytes, Bytes(whole.end() - 1, whole.end()));
            fs.close(next);
        }
        EXPECT_EQ(flushPacker(packer, h), 0);  // nothing is written twice
        fs.close(h);
        EXPECT_EQ(fs.files["A:\\F"].bytes, Bytes(whole.begin(), whole.end() - less));
    }
}

TEST_F(Packer, AGroupEndingAtTheLastByteOfPackOutputUsesTheSpareByteOnAShortWrite) {
    // Eight 2-byte matches fill a group of 17 bytes; this input makes one
    // begin with exactly 17 bytes free, so the block ends at 24576.
    Bytes input = concat({repeat(1000, 'x'), hex({1, 2, 3, 4, 5}), repeat(240000, 'x')});
    fs.writeSizes.clear();
    const Bytes whole = packAsWriter(fs, input).joined();
    ASSERT_EQ(whole, modelStream(input));
    auto full = std::find(fs.writeSizes.begin(), fs.writeSizes.end(), std::size_t{24576});
    ASSERT_NE(full, fs.writeSizes.end());
    std::int64_t before = 0;
    for (auto it = fs.writeSizes.begin(); it != full; ++it) before += static_cast<std::int64_t>(*it);

    // That very block comes up short.
    PackedFile f = packAsWriter(fs, input, {before + 100});
    EXPECT_EQ(f.joined(), whole);
    EXPECT_EQ(unpackAsRestore(fs, f.pieces, static_cast<std::int32_t>(input.size())), input);

    // Step by step: the call that meets the short write leaves the next
    // group's flag byte in the spare byte, and the next volume gets exactly
    // the rest of the block.
    packer.currentMethod = Undecided;
    resetPacker(packer);
    DosHandle h = fs.create("A:\\S", OpenMode::write, CreateMode::replace);
    fs.capacity[0] = fs.used(0) + before + 100;
    std::size_t offset = 0;
    std::uint16_t consumed = 0;
    while (!packer.outputFull) {
        ASSERT_GE(packBuffer(packer, h, std::span(input).subspan(offset, std::min<std::size_t>(32768, input.size() - offset)),
                             consumed),
                  0);
        offset += consumed;
    }
    EXPECT_EQ(packer.flagPos, 24576);
    EXPECT_EQ(packer.outEnd, 24577);
    EXPECT_EQ(packer.placed, 100);
    DosHandle next = fs.create("A:\\T", OpenMode::write, CreateMode::replace);
    fs.capacity.erase(0);
    EXPECT_EQ(packBuffer(packer, next, {}, consumed), 24576 - 100);
    EXPECT_EQ(consumed, 0);
    EXPECT_FALSE(packer.outputFull);
    fs.close(h);
    fs.close(next);
}

TEST_F(Packer, AFailedBlockWriteCountsNothingAndDropsNothing) {
    Bytes input = textLike(120000, 6);
    const PackedFile good = packAsWriter(fs, input);
    const Bytes whole = good.joined();

    // The first block write of the file fails; the writer then tries again.
    packer.currentMethod = Undecided;
    resetPacker(packer);
    runningCrc = 0;
    DosHandle h = fs.create("A:\\R", OpenMode::write, CreateMode::replace);
    fs.capacity.erase(0);
    fs.failWrites = {fs.writes};
    int failures = 0;
    std::size_t offset = 0;
    while (offset < input.size() || packer.outputFull) {
        const std::size_t chunkEnd = std::min((offset / 32768 + 1) * 32768, input.size());
        auto rest = std::span(input).subspan(offset, chunkEnd - offset);
        std::uint16_t consumed = 0;
        const std::int32_t written = packBuffer(packer, h, rest, consumed);
        crcUpdate(rest.first(consumed));  // the writer's part
        if (written == -1) {
            ++failures;
            EXPECT_EQ(packer.written, 0);
            EXPECT_TRUE(packer.outputFull);  // the block is to be written first
            EXPECT_GT(consumed, 0);
            EXPECT_LE(consumed, rest.size());
            EXPECT_TRUE(fs.files["A:\\R"].bytes.empty());
            EXPECT_EQ(runningCrc, crcOf(std::span(input).first(offset + consumed)));
        }
        offset += consumed;
    }
    EXPECT_EQ(failures, 1);
    // A flush that fails changes nothing; the retry writes the same bytes.
    fs.failWrites = {fs.writes};
    EXPECT_EQ(flushPacker(packer, h), -1);
    EXPECT_FALSE(packer.outputFull);
    EXPECT_GT(flushPacker(packer, h), 0);
    fs.close(h);
    EXPECT_EQ(fs.files["A:\\R"].bytes, whole);
    EXPECT_EQ(runningCrc, good.crc);
}

TEST_F(Packer, AFailedWriteWhileStoringTakesNothing) {
    Bytes input = randomBytes(32768, 12);
    packer.currentMethod = Undecided;
    resetPacker(packer);
    runningCrc = 0x4321;
    DosHandle h = fs.create("A:\\R", OpenMode::write, CreateMode::replace);
    fs.failWrites = {fs.writes};
    std::uint16_t consumed = 99;
    EXPECT_EQ(packBuffer(packer, h, input, consumed), -1);
    crcUpdate(std::span(input).first(consumed));  // the writer's part
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(packer.currentMethod, Stored);
    EXPECT_EQ(runningCrc, 0x4321);
    EXPECT_EQ(flushPacker(packer, h), 0);  // what PackOutput held is dropped
    fs.close(h);
}

TEST_F(Packer, ResetEmptiesTheFinderButLeavesTheMethod) {
    packer.currentMethod = Lzss;
    appendToWindow(packer, 'a');
    appendToWindow(packer, 'b');
    resetPacker(packer);
    EXPECT_EQ(packer.currentMethod, Lzss);
    for (const auto& row : packer.candidateTable)
        EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](std::uint16_t p) { return p == noPosition; }));
    EXPECT_TRUE(std::all_of(packer.newestSlot.begin(), packer.newestSlot.end(), [](std::uint8_t s) { return s == 15; }));
    EXPECT_EQ(packer.windowPos, 0);
    EXPECT_EQ(packer.windowFill, 0);
    EXPECT_EQ(packer.outEnd, 1);
    EXPECT_EQ(packer.flagBit, 1);
    EXPECT_EQ(blocks.packOutput[0], 0);
}

TEST_F(Packer, BytesEnteredStepByStepAreFoundLikeCodedOnes) {
    // appendToWindow and the other steps work on the state alone; packing
    // after them searches what they left as the rules say.
    const Bytes before = textLike(5000, 30);
    const Bytes input = concat({Bytes(before.end() - 3000, before.end()), textLike(3000, 31)});
    packer.currentMethod = Undecided;
    resetPacker(packer);
    for (std::uint8_t b : before) appendToWindow(packer, b);
    DosHandle h = fs.create("A:\\W", OpenMode::write, CreateMode::replace);
    std::uint16_t consumed = 0;
    ASSERT_EQ(packBuffer(packer, h, input, consumed), 0);
    ASSERT_EQ(consumed, input.size());
    ASSERT_EQ(flushPacker(packer, h), static_cast<std::int32_t>(modelStream(input, before).size()));
    fs.close(h);
    EXPECT_EQ(fs.files["A:\\W"].bytes, modelStream(input, before));
}

TEST_F(Packer, RowsKeepTheSixteenNewestAndDropTheOldestWhenTheWindowTurns) {
    packer.currentMethod = Undecided;
    resetPacker(packer);
    for (int i = 0; i < 20; ++i) appendToWindow(packer, 'k');
    const auto& row = packer.candidateTable['k'];
    // Newest first from newestSlot: 19, 18, ... 4.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(row[(packer.newestSlot['k'] + i) % 16], 19 - i);
    // Fill the window with other bytes: once it is full, each new byte drops
    // the oldest position, so the 'k' positions go one by one.
    for (int i = 20; i < 4096; ++i) appendToWindow(packer, 'z');
    EXPECT_EQ(std::count(row.begin(), row.end(), noPosition), 0);  // position 0 was not in the row
    for (int i = 0; i < 10; ++i) appendToWindow(packer, 'z');
    EXPECT_EQ(std::count(row.begin(), row.end(), noPosition), 7);  // 4 to 10 went
    EXPECT_EQ(row[packer.newestSlot['k']], 19);
}

