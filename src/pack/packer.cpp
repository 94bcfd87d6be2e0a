#include "pack/packer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) && !defined(TOVA_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tova {

std::int32_t HandleSink::write(std::span<const std::uint8_t> bytes, std::uint32_t coded) {
    (void)coded;
    return fileSystem().write(handle_, bytes);
}

namespace {

constexpr std::uint32_t windowMask = windowSize - 1;
constexpr std::uint32_t maxMatch = 18;
constexpr std::uint32_t minMatch = 3;
// A group takes at most 17 bytes: a block is written once fewer are left.
constexpr std::uint32_t groupRoom = 17;

bool blocksGiven(const PackerState& packer) {
    return packer.window.size() >= windowSize && packer.output.size() >= outputBlockSize + 1u;
}

// Little-endian loads: the lowest byte is the first in memory.
[[maybe_unused]] std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Beside every candidate slot, the four bytes of the stream that begin at its
// position (the first is the row's byte): sixteen candidates are then sorted
// out with a few compares, and only those that agree in all four are compared
// in full. A candidate's bytes are the stream from its position on, whether
// they still stand in the window or are the lookahead, so these four are
// known once the three bytes after the position have been seen: at once,
// except for the last three positions of a call, which the next call
// completes. An empty slot's head begins with a byte other than the row's,
// so it never agrees. The search takes no other input from them; after the
// steps of the interface below (insertPosition and the like), which do not
// know the stream, they are rebuilt from the window.
constexpr std::uint32_t emptyHead(std::uint32_t b) { return b ^ 1; }

// A row's state (PackerState::rowState): its newest slot (bits 0-3,
// newestSlot's value, kept there during a call) and its number of filled
// slots (from bit 4: 0 to 16). The filled slots always run from the newest
// slot on towards the older ones (a row fills newest-first and loses only its
// oldest), so the oldest entry is the last of them.

// The state of a row after an insert: an empty row takes the position in its
// newest slot; otherwise it goes one slot back, over the oldest entry when
// all sixteen are taken.
constexpr std::array<std::uint16_t, 16 * 17> makeInsertNext() {
    std::array<std::uint16_t, 16 * 17> t{};
    for (std::uint32_t fill = 0; fill <= 16; ++fill)
        for (std::uint32_t n = 0; n < 16; ++n) {
            const std::uint32_t s = fill ? (n + 15) & 15 : n;
            t[n | fill << 4] = static_cast<std::uint16_t>(s | std::min<std::uint32_t>(fill + 1, 16) << 4);
        }
    return t;
}
constexpr std::array<std::uint16_t, 16 * 17> insertNext = makeInsertNext();

// The packer state held in registers for the length of one call; the window,
// the output and the candidate table stay where they are. Every step below is
// the one of the same name on the caller's state.
struct Coder {
    PackerState& packer;
    PackSink& sink;
    std::uint8_t* window;
    std::uint8_t* out;
    std::array<std::uint16_t, 16>* table;
    std::array<std::array<std::uint32_t, 16>, 256>& slotHeads;
    std::array<std::uint16_t, 256>& rowState;

    std::uint32_t windowPos, windowFill, outEnd, flagPos, itemCount, placed;  // flagBit is 1 << itemCount
    std::uint32_t flag;  // the current group's flag byte, stored at PackOutput[flagPos] on save
    std::uint32_t consumed, written;
    std::uint8_t method;
    bool outputFull;
    bool failed = false;
    // The bytes of the call coded once the item in hand is: the block that
    // item completes holds the stream up to them.
    std::uint32_t codedEnd = 0;

    Coder(PackerState& state, PackSink& output)
        : packer(state),
          sink(output),
          window(state.window.data()),
          out(state.output.data()),
          table(state.candidateTable.data()),
          slotHeads(state.slotHeads),
          rowState(state.rowState),
          windowPos(packer.windowPos & windowMask),
          windowFill(std::min<std::uint32_t>(packer.windowFill, windowSize)),
          outEnd(std::min<std::uint32_t>(packer.outEnd, outputBlockSize + 1u)),
          flagPos(std::min<std::uint32_t>(packer.flagPos, outputBlockSize)),
          itemCount(packer.itemCount & 7),
          placed(std::min<std::uint32_t>(packer.placed, outEnd)),
          flag(out[flagPos]),
          consumed(packer.consumed),
          written(packer.written),
          method(packer.currentMethod),
          outputFull(packer.outputFull) {
        packer.searchClean = false;
        for (std::uint32_t b = 0; b < 256; ++b)
            rowState[b] = static_cast<std::uint16_t>((rowState[b] & ~15u) | (packer.newestSlot[b] & 15));
    }

    std::uint32_t newest(std::uint32_t b) const { return rowState[b] & 15; }

    void save() {
        for (std::uint32_t b = 0; b < 256; ++b) packer.newestSlot[b] = static_cast<std::uint8_t>(rowState[b] & 15);
        out[flagPos] = static_cast<std::uint8_t>(flag);
        packer.windowPos = static_cast<std::uint16_t>(windowPos);
        packer.windowFill = static_cast<std::uint16_t>(windowFill);
        packer.outEnd = static_cast<std::uint16_t>(outEnd);
        packer.flagPos = static_cast<std::uint16_t>(flagPos);
        packer.itemCount = static_cast<std::uint8_t>(itemCount);
        packer.flagBit = static_cast<std::uint8_t>(1u << itemCount);
        packer.placed = static_cast<std::uint16_t>(placed);
        packer.consumed = static_cast<std::uint16_t>(consumed);
        packer.written = static_cast<std::uint16_t>(written);
        packer.currentMethod = method;
        packer.outputFull = outputFull;
    }

    // An empty buffer: the first group's flag byte at position 0.
    void restartOutput() {
        outEnd = 1;
        flagPos = 0;
        flag = 0;
        itemCount = 0;
        placed = 0;
    }

    // The bytes still to be written; an empty group's flag byte never is.
    std::uint32_t pendingEnd() const { return itemCount == 0 ? outEnd - 1 : outEnd; }

    // The slot that now holds p.
    std::uint32_t insert(std::uint32_t p, std::uint32_t b) {
        const std::uint32_t state = insertNext[rowState[b]];
        rowState[b] = static_cast<std::uint16_t>(state);
        const std::uint32_t s = state & 15;
        table[b][s] = static_cast<std::uint16_t>(p);
        return s;
    }

    // Clears the row's oldest entry when it is p; nothing else changes.
    void remove(std::uint32_t p, std::uint32_t b) {
        const std::uint32_t state = rowState[b];
        if (state < 16) return;  // empty
        // (newest + fill - 1) mod 16, as state is newest + 16 fill.
        const std::uint32_t slot = (state + (state >> 4) - 1) & 15;
        std::uint16_t& oldest = table[b][slot];
        if (oldest == p) {
            oldest = noPosition;
            slotHeads[b][slot] = emptyHead(b);
            rowState[b] = static_cast<std::uint16_t>(state - 16);
        }
    }

    void append(std::uint8_t c) {
        window[windowPos] = c;
        insert(windowPos, c);
        windowPos = (windowPos + 1) & windowMask;
        if (windowFill < windowSize) ++windowFill;
        if (windowFill == windowSize) remove(windowPos, window[windowPos]);
    }

    // appendToWindow for the byte at `q` in the line of a call: the byte the
    // turn of the window drops is the one coded 4095 before it, q[-4095]. The
    // window itself takes the call's bytes when the call ends.
    // `headKnown`: the three bytes after q are in the line too.
    template <bool always = false>
    void appendAt(const std::uint8_t* q, bool headKnown = true) {
        const std::uint32_t b = *q;
        const std::uint32_t slot = insert(windowPos, b);
        slotHeads[b][slot] = always || headKnown ? load32(q) : emptyHead(b);
        windowPos = (windowPos + 1) & windowMask;
        if (windowFill < windowSize) {
            if (++windowFill < windowSize) return;
        }
        remove(windowPos, q[-static_cast<std::ptrdiff_t>(windowSize - 1)]);
    }

    // The block of a complete group when PackOutput is nearly full; a store
    // decision returns at once, without a block or a new group.
    // `taken`: the bytes the call has taken into the lookahead so far.
    void completeGroup(std::uint32_t taken) {
        out[flagPos] = static_cast<std::uint8_t>(flag);
        if (outputBlockSize - outEnd < groupRoom) {
            if (method == Undecided) {
                consumed = taken;
                if (consumed < outEnd + outEnd / 50) {
                    method = Stored;
                    return;
                }
                method = Lzss;
            }
            const std::uint32_t length = outEnd - placed;
            std::int32_t n = sink.write({out + placed, length}, codedEnd);
            if (n < 0) {
                // Kept whole for the next call to write first.
                failed = true;
                outputFull = true;
            } else if (static_cast<std::uint32_t>(n) >= length) {
                written += length;
                outEnd = 0;
                placed = 0;
            } else {
                written += static_cast<std::uint32_t>(n);
                placed += static_cast<std::uint32_t>(n);
                outputFull = true;
            }
        }
        flagPos = outEnd;
        flag = 0;
        ++outEnd;
        itemCount = 0;
    }

    void emit(std::uint32_t length, std::uint32_t value, std::uint32_t taken) {
        if (length >= minMatch) {
            flag |= 1u << itemCount;
            out[outEnd++] = static_cast<std::uint8_t>(((value >> 8) << 4) + (length - minMatch));
        }
        out[outEnd++] = static_cast<std::uint8_t>(value);
        if (++itemCount == 8) completeGroup(taken);
    }

    bool pendingLeft() const { return pendingEnd() > placed; }

    // Writes the pending bytes: the count written, or -1 (then nothing moves).
    std::int32_t writePending() {
        const std::uint32_t end = pendingEnd();
        if (end <= placed) return 0;
        std::int32_t n = sink.write({out + placed, end - placed}, 0);
        if (n < 0) return -1;
        n = std::min<std::int32_t>(n, static_cast<std::int32_t>(end - placed));
        placed += static_cast<std::uint32_t>(n);
        return n;
    }
};

// The bytes a call codes, seen in one line with the 4096 coded before them:
// the window, read from its oldest byte, then the start of the call's own
// bytes. Items in the first 4096 bytes of a call are read here, later ones in
// the caller's buffer itself, where the bytes before them are the window's
// last bytes too. Either way the 4096 bytes before an item and the 32 from it
// lie in one piece of memory.
constexpr std::uint32_t wideRead = 32;
constexpr std::uint32_t bridgeInput = windowSize + wideRead;
static_assert(std::tuple_size_v<decltype(PackerState::bridge)> == windowSize + bridgeInput);

struct Match {
    std::uint32_t length = 0, position = 0;
};

// Bytes that a and b have in common from their start, up to 18; 32 bytes of
// each must be readable.
std::uint32_t commonLength(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__) && !defined(TOVA_NO_SIMD)
    const auto lo = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const auto hi = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)));
    const std::uint32_t equal = static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
                                (static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16);
    return std::min<std::uint32_t>(maxMatch, static_cast<std::uint32_t>(std::countr_one(equal)));
#else
    std::uint64_t x = load64(a) ^ load64(b);
    if (x) return static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
    if ((x = load64(a + 8) ^ load64(b + 8)) != 0) return 8 + (static_cast<std::uint32_t>(std::countr_zero(x)) >> 3);
    x = load64(a + 16) ^ load64(b + 16);
    return x ? std::min<std::uint32_t>(maxMatch, 16 + (static_cast<std::uint32_t>(std::countr_zero(x)) >> 3)) : maxMatch;
#endif
}

// The row's candidates that agree with the lookahead in their first three
// and in all four bytes, four bits to a slot (bit 4s for slot s) so that a
// rotation puts them in the order of the search.
struct RowMasks {
    std::uint64_t three = 0, four = 0;
};

RowMasks rowMasks(const std::uint32_t* heads, std::uint32_t ahead4) {
    std::uint64_t equal = 0;  // bit 4s + k: byte k of slot s's head agrees
#if defined(__SSE2__) && !defined(TOVA_NO_SIMD)
    const __m128i want = _mm_set1_epi32(static_cast<int>(ahead4));
    for (int i = 0; i < 4; ++i) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(heads + 4 * i));
        equal |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(h, want))))
                 << (16 * i);
    }
#else
    for (std::uint32_t s = 0; s < 16; ++s) {
        const std::uint32_t x = heads[s] ^ ahead4;
        for (std::uint32_t k = 0; k < 4; ++k)
            if (((x >> (8 * k)) & 0xFF) == 0) equal |= std::uint64_t{1} << (4 * s + k);
    }
#endif
    RowMasks m;
    m.three = equal & (equal >> 1) & (equal >> 2) & 0x1111111111111111ull;
    m.four = m.three & (equal >> 3);
    return m;
}

// The best match for the lookahead at `cur`, which has at least 32 bytes:
// the newest of the longest among the row's candidates. A candidate d bytes
// back runs through the window up to windowPos and on into the lookahead
// itself, which in the line is just cur - d onwards.
Match findMatchWide(const Coder& c, const std::uint8_t* cur) {
    const std::uint32_t b = cur[0];
    const std::uint16_t* row = c.table[b].data();
    const std::uint32_t n = c.newest(b);
    const RowMasks m = rowMasks(c.slotHeads[b].data(), load32(cur));
    // Bit 4k now stands for the k-th slot of the search, newest first.
    std::uint64_t four = std::rotr(m.four, static_cast<int>(4 * n));
    if (four == 0) {
        const std::uint64_t three = std::rotr(m.three, static_cast<int>(4 * n));
        if (three == 0) return {};
        return {minMatch, row[(n + (static_cast<std::uint32_t>(std::countr_zero(three)) >> 2)) & 15]};
    }
    Match best;
    do {
        const std::uint32_t p = row[(n + (static_cast<std::uint32_t>(std::countr_zero(four)) >> 2)) & 15];
        four &= four - 1;
        const std::uint32_t length = commonLength(cur - ((c.windowPos - p) & windowMask), cur);
        // Equal lengths do not replace: the newest candidate wins a tie.
        if (length > best.length) {
            best = {length, p};
            if (length == maxMatch) break;
        }
    } while (four);
    return best;
}

// The same near the end of the bytes given (`ahead`, 3 to 18, is all there is).
Match findMatchNear(const Coder& c, const std::uint8_t* cur, std::uint32_t ahead) {
    const std::uint32_t b = cur[0];
    const std::uint16_t* row = c.table[b].data();
    std::uint32_t s = c.newest(b);
    Match best;
    for (int tries = 0; tries < 16; ++tries, s = (s + 1) & 15) {
        const std::uint32_t p = row[s];
        if (p == noPosition) break;
        const std::uint8_t* src = cur - ((c.windowPos - p) & windowMask);
        std::uint32_t length = 1;
        while (length < ahead && src[length] == cur[length]) ++length;
        if (length > best.length) {
            best = {length, p};
            if (length == ahead) break;  // nothing can be longer
        }
    }
    return best;
}

// At the start of a call: the heads of the positions coded last before it,
// whose following bytes this call brings, or of every slot after the steps
// of the interface.
void completeHeads(Coder& c) {
    auto& bridge = c.packer.bridge;
    auto& slotHeads = c.slotHeads;
    auto headAt = [&](std::uint32_t p) {
        return load32(bridge.data() + windowSize - ((c.windowPos - p) & windowMask));
    };
    if (c.packer.headsStale) {
        for (std::uint32_t b = 0; b < 256; ++b)
            for (std::uint32_t s = 0; s < 16; ++s)
                slotHeads[b][s] = c.table[b][s] != noPosition ? headAt(c.table[b][s]) : emptyHead(b);
        c.packer.headsStale = false;
        return;
    }
    for (std::uint32_t back = 1; back <= 3 && back <= c.windowFill; ++back) {
        const std::uint32_t p = (c.windowPos - back) & windowMask;
        const std::uint32_t b = bridge[windowSize - back];
        for (std::uint32_t s = 0; s < 16; ++s)
            if (c.table[b][s] == p) slotHeads[b][s] = headAt(p);
    }
}

}  // namespace

void resetPacker(PackerState& packer) {
    for (auto& row : packer.candidateTable) row.fill(noPosition);
    packer.newestSlot.fill(15);
    if (!packer.searchClean) {
        packer.rowState.fill(15);
        for (std::uint32_t b = 0; b < 256; ++b) packer.slotHeads[b].fill(emptyHead(b));
        packer.searchClean = true;
    }
    if (!packer.output.empty()) packer.output[0] = 0;
    packer.itemCount = 0;
    packer.windowPos = 0;
    packer.windowFill = 0;
    packer.flagPos = 0;
    packer.outEnd = 1;
    packer.flagBit = 1;
    packer.placed = 0;
    packer.outputFull = false;
}

namespace {

// The steps of the interface write nothing through the sink but a block.
class NoSink final : public PackSink {
public:
    std::int32_t write(std::span<const std::uint8_t>, std::uint32_t) override { return -1; }
};

}  // namespace

void insertPosition(PackerState& packer, std::uint16_t position) {
    if (!blocksGiven(packer)) return;
    NoSink none;
    Coder c(packer, none);
    c.insert(position & windowMask, c.window[position & windowMask]);
    c.save();
    packer.headsStale = true;
}

void removePosition(PackerState& packer, std::uint16_t position) {
    if (!blocksGiven(packer)) return;
    NoSink none;
    Coder c(packer, none);
    c.remove(position & windowMask, c.window[position & windowMask]);
    c.save();
    packer.headsStale = true;
}

void appendToWindow(PackerState& packer, std::uint8_t byte) {
    if (!blocksGiven(packer)) return;
    NoSink none;
    Coder c(packer, none);
    c.append(byte);
    c.save();
    packer.headsStale = true;
}

std::int32_t emitItem(PackerState& packer, PackSink& out, std::uint8_t length, std::uint16_t value) {
    // After a short block write only the spare byte is left: no item fits
    // until the next packBuffer has written the block.
    if (!blocksGiven(packer) || packer.outEnd > outputBlockSize - 2u) return -1;
    Coder c(packer, out);
    c.codedEnd = packer.consumed;
    c.emit(length, value, packer.consumed);
    c.save();
    return c.failed ? -1 : 0;
}

std::int32_t packBuffer(PackerState& packer, PackSink& out, std::span<const std::uint8_t> bytes,
                        std::uint16_t& consumed) {
    consumed = 0;
    packer.consumed = 0;
    packer.written = 0;
    if (!blocksGiven(packer)) return -1;
    const std::uint8_t* in = bytes.data();
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), packChunkLimit));
    auto& bridge = packer.bridge;

    Coder c(packer, out);
    if (c.method != Stored) {
        // The next volume: first the bytes that did not fit in the last one.
        if (c.outputFull) {
            std::int32_t n = c.writePending();
            if (n < 0) {
                c.save();
                return -1;
            }
            c.written += static_cast<std::uint32_t>(n);
            if (c.pendingLeft()) {
                c.save();
                return static_cast<std::int32_t>(c.written);
            }
            c.restartOutput();
        }
        c.outputFull = false;

        // The line: the window from its oldest byte, then the call's first bytes.
        const std::uint32_t startPos = c.windowPos;
        std::memcpy(bridge.data(), c.window + startPos, windowSize - startPos);
        std::memcpy(bridge.data() + (windowSize - startPos), c.window, startPos);
        if (count) std::memcpy(bridge.data() + windowSize, in, std::min(count, bridgeInput));
        completeHeads(c);

        std::uint32_t pos = 0;
        while (pos < count) {
            const std::uint32_t left = count - pos;
            const std::uint32_t ahead = std::min(left, maxMatch);
            const std::uint8_t* cur = pos < windowSize ? bridge.data() + windowSize + pos : in + pos;
            const Match m = left >= wideRead ? findMatchWide(c, cur)
                            : ahead >= minMatch ? findMatchNear(c, cur, ahead)
                                                : Match{};
            // Either way the item is coded before its bytes enter the window.
            if (pos + maxMatch + 3 > count) {
                const std::uint32_t n = m.length >= minMatch ? m.length : 1;
                c.codedEnd = pos + n;
                c.emit(m.length >= minMatch ? m.length : 0, m.length >= minMatch ? m.position : cur[0], pos + ahead);
                for (std::uint32_t k = 0; k < n; ++k) c.appendAt(cur + k, pos + k + 4 <= count);
                pos += n;
            } else if (m.length >= minMatch) {
                c.codedEnd = pos + m.length;
                c.emit(m.length, m.position, pos + ahead);
                c.appendAt<true>(cur);
                c.appendAt<true>(cur + 1);
                c.appendAt<true>(cur + 2);
                for (std::uint32_t k = minMatch; k < m.length; ++k) c.appendAt<true>(cur + k);
                pos += m.length;
            } else {
                c.codedEnd = pos + 1;
                c.emit(0, cur[0], pos + ahead);
                c.appendAt<true>(cur);
                pos += 1;
            }
            if (c.outputFull || c.method == Stored) break;
        }
        // The window takes the last 4096 bytes coded, at their positions.
        if (pos) {
            const std::uint32_t keep = std::min(pos, std::uint32_t{windowSize});
            const std::uint32_t at = (startPos + pos - keep) & windowMask;
            const std::uint32_t first = std::min(keep, windowSize - at);
            std::memcpy(c.window + at, in + pos - keep, first);
            std::memcpy(c.window, in + pos - keep + first, keep - first);
        }
        // Bytes still in the lookahead were not coded: the caller passes them again.
        c.consumed = pos;

        if (c.method == Undecided) {
            if (c.consumed < c.outEnd + c.outEnd / 50) {
                c.method = Stored;
                c.outputFull = false;
            } else {
                c.method = Lzss;
            }
        }
        if (c.failed) {
            c.save();
            consumed = static_cast<std::uint16_t>(c.consumed);
            return -1;
        }
    }

    if (c.method == Stored) {
        // The whole call's bytes go out unpacked; nothing of the stream was
        // written before, so the file is stored from its first byte.
        c.restartOutput();
        c.consumed = 0;
        c.written = 0;
        std::int32_t n = out.write(bytes.first(count), count);
        if (n < 0) {
            c.save();
            return -1;
        }
        c.consumed = c.written = std::min(static_cast<std::uint32_t>(n), count);
    }

    c.save();
    consumed = static_cast<std::uint16_t>(c.consumed);
    return static_cast<std::int32_t>(c.written);
}

std::int32_t flushPacker(PackerState& packer, PackSink& out) {
    if (!blocksGiven(packer)) return -1;
    Coder c(packer, out);
    std::int32_t n = c.writePending();
    if (n < 0) return -1;
    if (c.pendingLeft()) c.outputFull = true;
    c.save();
    return n;
}

}  // namespace tova
