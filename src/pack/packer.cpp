#include "pack/packer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "front/entry.h"
#include "pack/crc.h"
#include "pack/unpacker.h"

namespace tova {

PackerState packer;

namespace {

constexpr std::uint32_t windowMask = windowSize - 1;
constexpr std::uint32_t maxMatch = 18;
constexpr std::uint32_t minMatch = 3;
// A group takes at most 17 bytes: a block is written once fewer are left.
constexpr std::uint32_t groupRoom = 17;

bool blocksReserved() {
    return blocks.packWindow.size() >= windowSize && blocks.packOutput.size() >= outputBlockSize + 1u;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Length of the common start of a and b, at most `most` (<= 18); 24 bytes of
// both must be readable.
std::uint32_t commonLengthWide(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t most) {
    std::uint64_t x = load64(a) ^ load64(b);
    std::uint32_t n;
    if (x) {
        n = static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
    } else if ((x = load64(a + 8) ^ load64(b + 8)) != 0) {
        n = 8 + (static_cast<std::uint32_t>(std::countr_zero(x)) >> 3);
    } else {
        x = load64(a + 16) ^ load64(b + 16);
        n = x ? 16 + (static_cast<std::uint32_t>(std::countr_zero(x)) >> 3) : 24;
    }
    return std::min(n, most);
}

// The packer state held in registers for the length of one call; the window,
// the output and the candidate table stay where they are. Every step below is
// the one of the same name on the run-wide state.
struct Coder {
    std::uint8_t* window;
    std::uint8_t* out;
    std::array<std::uint16_t, 16>* table;
    std::uint8_t* newest;

    std::uint32_t windowPos, windowFill, outEnd, flagPos, itemCount, flagBit, placed;
    std::uint32_t flag;  // the current group's flag byte, stored at PackOutput[flagPos] on save
    std::uint32_t consumed, written;
    std::uint8_t method;
    bool outputFull;
    bool failed = false;

    Coder()
        : window(blocks.packWindow.data()),
          out(blocks.packOutput.data()),
          table(packer.candidateTable.data()),
          newest(packer.newestSlot.data()),
          windowPos(packer.windowPos & windowMask),
          windowFill(std::min<std::uint32_t>(packer.windowFill, windowSize)),
          outEnd(std::min<std::uint32_t>(packer.outEnd, outputBlockSize + 1u)),
          flagPos(std::min<std::uint32_t>(packer.flagPos, outputBlockSize)),
          itemCount(packer.itemCount & 7),
          flagBit(1u << itemCount),
          placed(std::min<std::uint32_t>(packer.placed, outEnd)),
          flag(out[flagPos]),
          consumed(packer.consumed),
          written(packer.written),
          method(packer.currentMethod),
          outputFull(packer.outputFull) {}

    void save() {
        out[flagPos] = static_cast<std::uint8_t>(flag);
        packer.windowPos = static_cast<std::uint16_t>(windowPos);
        packer.windowFill = static_cast<std::uint16_t>(windowFill);
        packer.outEnd = static_cast<std::uint16_t>(outEnd);
        packer.flagPos = static_cast<std::uint16_t>(flagPos);
        packer.itemCount = static_cast<std::uint8_t>(itemCount);
        packer.flagBit = static_cast<std::uint8_t>(flagBit);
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
        flagBit = 1;
        placed = 0;
    }

    // The bytes still to be written; an empty group's flag byte never is.
    std::uint32_t pendingEnd() const { return itemCount == 0 ? outEnd - 1 : outEnd; }

    void insert(std::uint32_t p, std::uint32_t b) {
        std::uint16_t* row = table[b].data();
        std::uint32_t s = newest[b];
        if (row[s] != noPosition) {
            s = (s + 15) & 15;
            newest[b] = static_cast<std::uint8_t>(s);
        }
        row[s] = static_cast<std::uint16_t>(p);
    }

    // Clears the row's oldest entry when it is p; nothing else changes.
    void remove(std::uint32_t p, std::uint32_t b) {
        std::uint16_t* row = table[b].data();
        const std::uint32_t n = newest[b];
        std::uint32_t s = (n + 15) & 15;
        for (;;) {
            if (row[s] == p) {
                row[s] = noPosition;
                return;
            }
            if (row[s] != noPosition || s == n) return;
            s = (s + 15) & 15;
        }
    }

    void append(std::uint8_t c) {
        window[windowPos] = c;
        insert(windowPos, c);
        windowPos = (windowPos + 1) & windowMask;
        if (windowFill < windowSize) ++windowFill;
        if (windowFill == windowSize) remove(windowPos, window[windowPos]);
    }

    // The block of a complete group when PackOutput is nearly full; a store
    // decision returns false without a block or a new group.
    bool completeGroup(DosHandle handle) {
        out[flagPos] = static_cast<std::uint8_t>(flag);
        if (outputBlockSize - outEnd < groupRoom) {
            if (method == Undecided) {
                if (consumed < outEnd + outEnd / 50) {
                    method = Stored;
                    return false;
                }
                method = Lzss;
            }
            const std::uint32_t length = outEnd - placed;
            std::int32_t n = fileSystem().write(handle, {out + placed, length});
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
        flagBit = 1;
        return true;
    }

    void emit(DosHandle handle, std::uint32_t length, std::uint32_t value) {
        if (length >= minMatch) {
            flag |= flagBit;
            out[outEnd++] = static_cast<std::uint8_t>(((value >> 8) << 4) + (length - minMatch));
        }
        out[outEnd++] = static_cast<std::uint8_t>(value);
        ++itemCount;
        flagBit <<= 1;
        if (itemCount == 8) completeGroup(handle);
    }

    bool pendingLeft() const { return pendingEnd() > placed; }

    // Writes the pending bytes: the count written, or -1 (then nothing moves).
    std::int32_t writePending(DosHandle handle) {
        const std::uint32_t end = pendingEnd();
        if (end <= placed) return 0;
        std::int32_t n = fileSystem().write(handle, {out + placed, end - placed});
        if (n < 0) return -1;
        n = std::min<std::int32_t>(n, static_cast<std::int32_t>(end - placed));
        placed += static_cast<std::uint32_t>(n);
        return n;
    }
};

// The best match for the lookahead at `in + pos` (`ahead` bytes, 3 to 18):
// the newest of the longest among the row's candidates. The bytes a candidate
// runs through are the window from its position up to windowPos and then the
// lookahead itself; the last `pos` of those window bytes are in[0, pos).
struct Match {
    std::uint32_t length = 0, position = 0;
};

Match findMatch(const Coder& c, const std::uint8_t* in, std::uint32_t pos, std::uint32_t ahead,
                bool wide) {
    const std::uint8_t* la = in + pos;
    const std::uint32_t b = la[0];
    const std::uint16_t* row = c.table[b].data();
    std::uint32_t s = c.newest[b];
    Match best;
    for (int tries = 0; tries < 16; ++tries, s = (s + 1) & 15) {
        const std::uint32_t p = row[s];
        if (p == noPosition) break;
        const std::uint32_t d = (c.windowPos - p) & windowMask;  // 1 to 4095
        std::uint32_t length;
        if (d <= pos) {
            const std::uint8_t* src = la - d;
            // A candidate that differs at the best length cannot be longer.
            if (src[best.length] != la[best.length]) continue;
            if (wide) {
                length = commonLengthWide(src, la, ahead);
            } else {
                length = 1;
                while (length < ahead && src[length] == la[length]) ++length;
            }
        } else {
            auto source = [&](std::uint32_t k) {
                return k < d ? c.window[(p + k) & windowMask] : la[k - d];
            };
            if (source(best.length) != la[best.length]) continue;
            if (wide && d >= maxMatch && p + 24 <= windowSize) {
                length = commonLengthWide(c.window + p, la, ahead);
            } else {
                length = 1;
                while (length < ahead && source(length) == la[length]) ++length;
            }
        }
        if (length > best.length) {
            best.length = length;
            best.position = p;
            if (length == ahead) break;  // nothing can be longer
        }
    }
    return best;
}

}  // namespace

void resetPacker() {
    for (auto& row : packer.candidateTable) row.fill(noPosition);
    packer.newestSlot.fill(15);
    if (!blocks.packOutput.empty()) blocks.packOutput[0] = 0;
    packer.itemCount = 0;
    packer.windowPos = 0;
    packer.windowFill = 0;
    packer.flagPos = 0;
    packer.outEnd = 1;
    packer.flagBit = 1;
    packer.placed = 0;
    packer.outputFull = false;
    unpacker = UnpackerState{};
}

void insertPosition(std::uint16_t position) {
    if (!blocksReserved()) return;
    Coder c;
    c.insert(position & windowMask, c.window[position & windowMask]);
}

void removePosition(std::uint16_t position) {
    if (!blocksReserved()) return;
    Coder c;
    c.remove(position & windowMask, c.window[position & windowMask]);
}

void appendToWindow(std::uint8_t byte) {
    if (!blocksReserved()) return;
    Coder c;
    c.append(byte);
    c.save();
}

std::int32_t emitItem(DosHandle handle, std::uint8_t length, std::uint16_t value) {
    if (!blocksReserved()) return -1;
    Coder c;
    c.emit(handle, length, value);
    c.save();
    return c.failed ? -1 : 0;
}

std::int32_t packBuffer(DosHandle handle, std::span<const std::uint8_t> bytes, std::uint16_t& consumed) {
    consumed = 0;
    packer.consumed = 0;
    packer.written = 0;
    if (!blocksReserved()) return -1;
    const std::uint8_t* in = bytes.data();
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), packChunkLimit));

    Coder c;
    if (c.method != Stored) {
        // The next volume: first the bytes that did not fit in the last one.
        if (c.outputFull) {
            std::int32_t n = c.writePending(handle);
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

        std::uint32_t pos = 0;
        while (pos < count) {
            const std::uint32_t left = count - pos;
            const std::uint32_t ahead = std::min(left, maxMatch);
            c.consumed = pos + ahead;
            Match m;
            if (ahead >= minMatch) m = findMatch(c, in, pos, ahead, left >= 24);
            if (m.length >= minMatch) {
                c.emit(handle, m.length, m.position);
                for (std::uint32_t k = 0; k < m.length; ++k) c.append(in[pos + k]);
                pos += m.length;
            } else {
                c.emit(handle, 0, in[pos]);
                c.append(in[pos]);
                pos += 1;
            }
            if (c.outputFull || c.method == Stored) break;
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
            crcUpdate(bytes.first(c.consumed));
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
        std::int32_t n = fileSystem().write(handle, bytes.first(count));
        if (n < 0) {
            c.save();
            return -1;
        }
        c.consumed = c.written = std::min(static_cast<std::uint32_t>(n), count);
    }

    c.save();
    crcUpdate(bytes.first(c.consumed));
    consumed = static_cast<std::uint16_t>(c.consumed);
    return static_cast<std::int32_t>(c.written);
}

std::int32_t flushPacker(DosHandle handle) {
    if (!blocksReserved()) return -1;
    Coder c;
    std::int32_t n = c.writePending(handle);
    if (n < 0) return -1;
    if (c.pendingLeft()) c.outputFull = true;
    c.save();
    return n;
}

}  // namespace tova
