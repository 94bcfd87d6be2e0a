#include "pack/unpacker.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pack/crc.h"
#include "pack/packer.h"

namespace tova {

void resetUnpacker(UnpackerState& unpacker) {
    const UnpackerState fresh{unpacker.window, unpacker.buffer};
    unpacker = fresh;
}

namespace {

constexpr std::uint32_t windowMask = windowSize - 1;

// The state of one call, held in registers. The window is brought up to date
// once, at the end of the call: until then every byte this call produced is in
// the destination, where a match finds it, and the window still holds what
// the bytes before this call left in it, which is what a match reaching back
// before the call reads.
struct Reader {
    DosHandle handle;
    std::uint8_t* buffer;  // PackOutput
    const std::uint8_t* window;
    std::uint8_t* dst;
    std::uint32_t room;  // destination size
    std::uint32_t limit;
    std::uint32_t taken = 0, produced = 0;
    std::uint32_t next;      // outEnd: the next packed byte in the buffer
    std::uint32_t buffered;  // bufferedCount
    std::uint32_t startPos;  // windowPos at the start of the call
    std::uint32_t itemCount, flagBit, flag;

    // Reads what the limit still allows, at most a buffer's worth: 0 bytes at
    // the end of the volume, at the limit, or when the read failed.
    bool shortRead = false;
    void refill() {
        const std::uint32_t want = taken < limit ? std::min(limit - taken, std::uint32_t{outputBlockSize}) : 0;
        const std::int32_t n = want ? fileSystem().read(handle, {buffer, want}) : 0;
        buffered = n > 0 ? std::min(static_cast<std::uint32_t>(n), want) : 0;
        next = 0;
        shortRead = buffered < want;
    }
    // After a refill that emptied the buffer in the middle of an item: does
    // the piece end here (no byte within the limit, or the volume's end)?
    bool pieceEnded() const { return buffered == 0 || shortRead || volumeAtEnd(); }
    // After a take in the middle of an item: is the item's next byte at hand?
    // Not when the limit is reached or the refill meets the end of the piece.
    bool more() {
        if (taken >= limit) return false;
        if (buffered > 0) return true;
        refill();
        return !pieceEnded();
    }
    bool volumeAtEnd() const {
        FileSystem& fs = fileSystem();
        const std::int32_t here = fs.seek(handle, 0, Whence::current);
        if (here < 0) return false;
        const std::int32_t end = fs.seek(handle, 0, Whence::end);
        fs.seek(handle, here, Whence::set);
        return end >= 0 && here >= end;
    }

    std::uint32_t take() {
        --buffered;
        ++taken;
        return buffer[next++];
    }

    void literal(std::uint32_t byte) { dst[produced++] = static_cast<std::uint8_t>(byte); }

    // Copies one byte at a time in ascending order, so a source that runs into
    // the bytes being produced repeats them.
    void match(std::uint32_t length, std::uint32_t source) {
        const std::uint32_t here = (startPos + produced) & windowMask;
        std::uint32_t distance = (here - source) & windowMask;
        if (distance == 0) distance = windowSize;
        std::uint8_t* o = dst + produced;
        if (distance <= produced) {
            const std::uint8_t* s = o - distance;
            if (room - produced >= 32 && distance >= 16) {
                std::memcpy(o, s, 16);
                std::memcpy(o + 16, s + 16, 16);
            } else if (room - produced >= 24 && distance >= 8) {
                std::memcpy(o, s, 8);
                std::memcpy(o + 8, s + 8, 8);
                std::memcpy(o + 16, s + 16, 8);
            } else {
                for (std::uint32_t k = 0; k < length; ++k) o[k] = s[k];
            }
        } else {
            // The start of the source lies before this call, in the window.
            const std::uint32_t early = distance - produced;
            for (std::uint32_t k = 0; k < length; ++k)
                o[k] = k < early ? window[(source + k) & windowMask] : dst[produced + k - distance];
        }
        produced += length;
    }

    // A whole group, with every byte and all the room it can need at hand:
    // the flag byte and up to sixteen bytes of items, up to 8 x 18 bytes out.
    // Each item copies 32 bytes, from the packed bytes for a literal or from
    // the bytes produced for a match, and keeps as many as it stands for; a
    // match that overlaps its own output or reaches back before this call
    // takes the careful path.
    void group() {
        const std::uint8_t* in = buffer + next;
        const std::uint8_t* const start = in;
        const std::uint32_t flags = *in++;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
        for (std::uint32_t i = 0; i < 8; ++i) {
            const std::uint32_t isMatch = (flags >> i) & 1;
            const std::uint32_t b0 = in[0], b1 = in[1];
            // Chosen without jumps: literals and matches come in no order.
            const std::uint32_t pickMatch = 0 - isMatch;
            const std::uint32_t length = 1 + (((b0 & 15) + 2) & pickMatch);
            const std::uint32_t source = ((b0 << 4) & 0xF00) | b1;
            const std::uint32_t distance = (((startPos + produced) - source - 1) & windowMask) + 1;
            std::uint8_t* o = dst + produced;
            if (isMatch & ((distance < 16) | (distance > produced))) {
                match(length, source);
            } else {
                const std::uintptr_t pick = 0 - std::uintptr_t{isMatch};
                const auto* from = reinterpret_cast<const std::uint8_t*>(
                    ((reinterpret_cast<std::uintptr_t>(o) - distance) & pick) |
                    (reinterpret_cast<std::uintptr_t>(in) & ~pick));
                std::memcpy(o, from, 16);
                std::memcpy(o + 16, from + 16, 16);
                produced += length;
            }
            in += 1 + isMatch;
        }
        const auto used = static_cast<std::uint32_t>(in - start);
        next += used;
        buffered -= used;
        taken += used;
    }

    void nextItem() {
        if (++itemCount == 8) {
            itemCount = 0;
            flagBit = 1;
        } else {
            flagBit <<= 1;
        }
    }
};

}  // namespace

std::int32_t unpackBuffer(UnpackerState& unpacker, DosHandle handle, std::span<std::uint8_t> destination,
                          std::uint16_t most, std::uint16_t& limit) {
    if (unpacker.window.size() < windowSize || unpacker.buffer.size() < outputBlockSize) {
        limit = 0;
        return 0;
    }
    Reader r{};
    r.handle = handle;
    r.buffer = unpacker.buffer.data();
    r.window = unpacker.window.data();
    r.dst = destination.data();
    r.room = static_cast<std::uint32_t>(std::min<std::size_t>(destination.size(), 0x7FFFFFFF));
    r.limit = limit;
    r.next = std::min<std::uint32_t>(unpacker.outEnd, outputBlockSize);
    // Bytes in hand never reach past the buffer, whatever the packer left.
    r.buffered = std::min<std::uint32_t>(unpacker.bufferedCount, outputBlockSize - r.next);
    r.startPos = unpacker.windowPos & windowMask;
    r.itemCount = unpacker.itemCount & 7;
    r.flagBit = 1u << r.itemCount;
    r.flag = unpacker.flagByte;
    bool resumeItem = unpacker.resumeItem;
    bool resumeMatch = unpacker.resumeMatch;
    std::uint32_t matchFirst = unpacker.matchFirst;

    const std::uint32_t bound = std::min<std::uint32_t>(most, r.room);
    while (r.produced < bound && r.taken < r.limit) {
        if (r.itemCount == 0 && !resumeItem && !resumeMatch && r.buffered >= 17 + 32 &&
            r.limit - r.taken >= 17 && r.room - r.produced >= 7 * 18 + 32 && r.produced + 7 * 18 < bound) {
            r.group();
            continue;
        }
        // With three bytes in hand no take below empties the buffer before
        // the item's last byte, so the item needs no refill.
        if (r.buffered >= 3 && r.limit - r.taken >= 3 && !resumeItem && !resumeMatch &&
            r.room - r.produced >= 18) {
            if (r.itemCount == 0) r.flag = r.take();
            if (r.flag & r.flagBit) {
                const std::uint32_t first = r.take();
                const std::uint32_t second = r.take();
                r.match((first & 15) + 3, ((first << 4) & 0xF00) | second);
            } else {
                r.literal(r.take());
            }
            r.nextItem();
            continue;
        }

        if (r.buffered == 0) {
            r.refill();
            if (r.buffered == 0) break;  // the end of the volume
        }
        if (resumeItem || r.itemCount != 0) {
            resumeItem = false;
        } else {
            r.flag = r.take();
            if (!r.more()) {
                // The piece ends after the flag byte.
                resumeItem = true;
                resumeMatch = false;
                break;
            }
        }
        if (r.flag & r.flagBit) {
            std::uint32_t first;
            if (resumeMatch) {
                resumeMatch = false;
                first = matchFirst;
            } else {
                first = r.take();
                if (!r.more()) {
                    // The piece ends inside the match.
                    matchFirst = first;
                    resumeItem = resumeMatch = true;
                    break;
                }
            }
            const std::uint32_t length = (first & 15) + 3;
            if (r.room - r.produced < length) {
                // No room for it here: kept whole for the next call.
                matchFirst = first;
                resumeItem = resumeMatch = true;
                break;
            }
            const std::uint32_t second = r.take();
            r.match(length, ((first << 4) & 0xF00) | second);
        } else {
            r.literal(r.take());
        }
        r.nextItem();
    }

    // The window takes the last 4096 bytes produced, at their positions.
    std::uint8_t* window = unpacker.window.data();
    const std::uint32_t keep = std::min<std::uint32_t>(r.produced, windowSize);
    const std::uint8_t* from = r.dst + (r.produced - keep);
    std::uint32_t at = (r.startPos + r.produced - keep) & windowMask;
    const std::uint32_t first = std::min(keep, windowSize - at);
    if (keep) {
        std::memcpy(window + at, from, first);
        std::memcpy(window, from + first, keep - first);
    }

    unpacker.windowPos = static_cast<std::uint16_t>((r.startPos + r.produced) & windowMask);
    unpacker.itemCount = static_cast<std::uint8_t>(r.itemCount);
    unpacker.flagBit = static_cast<std::uint8_t>(r.flagBit);
    unpacker.outEnd = static_cast<std::uint16_t>(r.next);
    unpacker.bufferedCount = static_cast<std::uint16_t>(r.buffered);
    unpacker.flagByte = static_cast<std::uint8_t>(r.flag);
    unpacker.matchFirst = static_cast<std::uint8_t>(matchFirst);
    unpacker.resumeItem = resumeItem;
    unpacker.resumeMatch = resumeMatch;

    crcUpdate(destination.first(r.produced));
    limit = static_cast<std::uint16_t>(r.taken);
    return static_cast<std::int32_t>(r.produced);
}

}  // namespace tova
