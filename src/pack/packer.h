// The LZSS packer: a 4096-byte history window, matches of 3 to 18 bytes in two
// bytes, literals in one, a flag byte for every eight items. The stream is
// built in PackOutput and written to the archive in blocks of about 24 KB; a
// block that comes up short (a full floppy) is kept and goes on in the next
// volume. For every file it decides once, early, whether packing pays.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pack/method.h"
#include "platform/dos.h"

namespace tova {

inline constexpr std::uint16_t windowSize = 4096;
inline constexpr std::uint16_t outputBlockSize = 24576;  // PackOutput; one spare byte follows
inline constexpr std::uint16_t noPosition = 0xFFFF;      // an empty candidate slot
inline constexpr std::uint16_t packChunkLimit = 32768;   // most bytes one packBuffer call takes

// Where the packer's output goes: one write of `bytes`, the count stored
// (short when the medium is full, which is no error) or -1. `coded` is, for a
// block, the bytes of the current packBuffer call's input coded into the
// stream up to the block's last byte (0 for the bytes a block write left).
class PackSink {
public:
    virtual ~PackSink() = default;
    virtual std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t coded) = 0;
};

// An open file as the packer's output.
class HandleSink final : public PackSink {
public:
    explicit HandleSink(DosHandle handle) : handle_(handle) {}
    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t coded) override;

private:
    DosHandle handle_;
};

// One packer's whole state, owned by its caller, who also gives it its two
// blocks: PackWindow (4096 bytes) and PackOutput (24576 bytes and a spare
// one). Packers with states and blocks of their own run side by side.
struct PackerState {
    std::span<std::uint8_t> window;
    std::span<std::uint8_t> output;

    // Row b holds the newest window positions whose byte is b, in a ring of 16
    // slots: the newest in newestSlot[b], older ones in the slots after it.
    std::array<std::array<std::uint16_t, 16>, 256> candidateTable{};
    std::array<std::uint8_t, 256> newestSlot{};

    std::uint16_t windowPos = 0;   // where the next coded byte goes, 0 to 4095
    std::uint16_t windowFill = 0;  // bytes entered since the reset, up to 4096
    std::uint16_t outEnd = 1;      // next free byte of PackOutput
    std::uint16_t flagPos = 0;     // the current group's flag byte
    std::uint8_t itemCount = 0;    // items already in the current group
    std::uint8_t flagBit = 1;      // 1 << itemCount
    std::uint16_t placed = 0;      // bytes at the start of PackOutput already in the archive

    std::uint8_t currentMethod = Undecided;  // '*', then 'L' or ' '
    bool outputFull = false;                 // a block write came up short

    // Of the last packBuffer call: bytes of its buffer taken in, and bytes it
    // wrote to the output (also when it failed: what reached the output first).
    std::uint16_t consumed = 0;
    std::uint16_t written = 0;

    // For the search, beside the state above: the four stream bytes at each
    // candidate's position and each row's newest slot and number of entries.
    // They follow from the state and the stream; the steps below keep them
    // (after them a packBuffer call rebuilds the bytes from the window).
    std::array<std::array<std::uint32_t, 16>, 256> slotHeads{};
    std::array<std::uint16_t, 256> rowState{};
    bool headsStale = false;
    // The heads and row states are as a reset leaves them: nothing was packed
    // since, so the next reset has nothing of them to clear.
    bool searchClean = false;
    // The window from its oldest byte, then the first bytes of a call.
    std::array<std::uint8_t, 2 * windowSize + 32> bridge{};
};

// Start of a file (the writer sets currentMethod to '*' first). It does not
// touch the blocks' bytes beyond PackOutput's first.
void resetPacker(PackerState& packer);

// Codes up to 32768 bytes of `bytes` and writes full blocks to `out`.
// Returns the bytes written to the output in this call, or -1 when a write
// failed; `consumed` gets the bytes of `bytes` taken (coded, or written
// unpacked once the packer chose to store), which the caller does not pass
// again. The caller folds exactly the consumed bytes into the file's CRC
// (also when the call failed: then they are the bytes coded into the block
// that failed).
//
// After a short block write outputFull is raised and the untouched rest is
// handed back; the next call (on the next volume) first writes the bytes that
// did not fit. After a failed block write (-1) the same holds: the block stays
// pending, outputFull is raised so that the next call writes it first, nothing
// of it is counted as written (packer.written has what did reach the output
// earlier in the call), and `consumed` counts the bytes coded into it. When
// the unpacked write of a file being stored fails, `consumed` is 0.
std::int32_t packBuffer(PackerState& packer, PackSink& out, std::span<const std::uint8_t> bytes,
                        std::uint16_t& consumed);
inline std::int32_t packBuffer(PackerState& packer, DosHandle handle, std::span<const std::uint8_t> bytes,
                               std::uint16_t& consumed) {
    HandleSink out(handle);
    return packBuffer(packer, out, bytes, consumed);
}

// Writes what PackOutput still holds; the count written (0 when nothing is
// pending), raising outputFull when it came up short, or -1 when the write
// failed (then nothing changes and a later call writes the same bytes).
std::int32_t flushPacker(PackerState& packer, PackSink& out);
inline std::int32_t flushPacker(PackerState& packer, DosHandle handle) {
    HandleSink out(handle);
    return flushPacker(packer, out);
}

// The steps the packer is made of, on the state above.
void insertPosition(PackerState& packer, std::uint16_t position);  // its byte was just written
void removePosition(PackerState& packer, std::uint16_t position);  // about to be overwritten
void appendToWindow(PackerState& packer, std::uint8_t byte);
// A match (length 3 to 18, value the window position) or a literal (length 0,
// value the byte). 0, or -1 when the block write it made failed.
std::int32_t emitItem(PackerState& packer, PackSink& out, std::uint8_t length, std::uint16_t value);

}  // namespace tova
