// The LZSS unpacker: reads the packer's stream from a volume, a piece at a
// time, bounded by the bytes of the record it may take and by the bytes it
// may produce. A piece may end anywhere, even inside an item; what was read
// of an unfinished item is kept for the call on the next piece.
#pragma once

#include <cstdint>
#include <span>

#include "platform/dos.h"

namespace tova {

// One unpacker's whole state, owned by its caller, who also gives it its two
// blocks: the window (PackWindow, 4096 bytes), the history that matches copy
// from, and the buffer (PackOutput, 24576 bytes) that it reads the packed
// bytes into. With them it knows where it is in the window, in the buffer and
// in the current group, and what it holds of an unfinished item. Unpackers
// with states and blocks of their own run side by side.
struct UnpackerState {
    std::span<std::uint8_t> window;
    std::span<std::uint8_t> buffer;

    std::uint16_t windowPos = 0;      // where the next produced byte goes, 0 to 4095
    std::uint16_t outEnd = 1;         // the next packed byte to take from the buffer
    std::uint8_t itemCount = 0;       // items already taken of the current group
    std::uint8_t flagBit = 1;         // 1 << itemCount
    std::uint16_t bufferedCount = 0;  // packed bytes in the buffer not yet taken
    std::uint8_t flagByte = 0;        // the current group's flag byte
    std::uint8_t matchFirst = 0;      // the first byte of the current match
    bool resumeItem = false;          // the current item's flag byte is in hand
    bool resumeMatch = false;         // the current match's first byte is in hand
};

// The start of a file: window position and group back to their start, and
// nothing buffered or in hand, so that a damaged or unfinished stream cannot
// disturb the next file. The blocks stay given.
void resetUnpacker(UnpackerState& unpacker);

// Produces bytes into `destination` from the volume at `handle`, whose
// position is at the first packed byte not yet read. It starts an item only
// while fewer than `most` bytes are produced, so a call may produce up to 17
// bytes more (the restore side asks for at most 32750 into its 32768 bytes);
// it never writes past `destination`, stopping before a match that would not
// fit and keeping it for the next call. `limit` is, on entry, the packed bytes
// of the record the call may take and, on return, the bytes it took, never
// more. Returns the bytes produced, which are folded into runningCrc. A call
// that is given a limit and room for a match and takes no byte met the end of
// the volume (or a failed read, which ends the volume just as well). Bytes of
// `destination` past those produced may be overwritten. Without both blocks
// it produces and takes nothing.
std::int32_t unpackBuffer(UnpackerState& unpacker, DosHandle handle, std::span<std::uint8_t> destination,
                          std::uint16_t most, std::uint16_t& limit);

}  // namespace tova
