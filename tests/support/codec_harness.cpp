/*
 * Supplies the codecs with guarded blocks and repeatable data, and drives them across several
 * volumes. A CodecBlocks object must be alive before either driver runs, because both take their
 * window and output from the global `blocks`. packAsWriter feeds data in copy-buffer chunks and
 * changes volume when one fills; unpackAsRestore takes the resulting pieces back in the same
 * order. Both start runningCrc at zero and leave the CRC of the original data in it, so callers
 * can compare the two.
 */
#include "support/codec_harness.h"

#include <algorithm>
#include <random>

#include "pack/crc.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "run/blocks.h"

namespace tova::testing {

namespace {

constexpr std::size_t guard = 64;
constexpr std::uint8_t guardByte = 0xA5;
constexpr std::size_t windowAt = guard;
// The layout is guard, window, guard, output, guard. With 64 guard bytes the window starts at 64
// and the output 64 bytes after the window's end, so a small overrun of either block lands in
// guard bytes and not in the other block.
constexpr std::size_t outputAt = windowAt + packWindowSize + guard;
constexpr std::size_t outputLength = packOutputSize + 1;
constexpr std::size_t total = outputAt + outputLength + guard;

std::string volumeName(std::size_t i) {
    std::string n = std::to_string(i);
    // Pads to three digits: 7 gives A:\V007. The min keeps the unsigned subtraction from wrapping
    // for longer numbers, so 1000 gives A:\V1000.
    return "A:\\V" + std::string(3 - std::min<std::size_t>(3, n.size()), '0') + n;
}

}  // namespace

// Everything starts as guard bytes and only the two blocks are then cleared, which leaves the
// guards in place around them. `blocks` receives views into memory_, so the vector must never be
// resized while the object lives.
CodecBlocks::CodecBlocks() : memory_(total, guardByte) {
    std::fill_n(memory_.begin() + windowAt, packWindowSize, 0);
    std::fill_n(memory_.begin() + outputAt, outputLength, 0);
    blocks.packWindow = window();
    blocks.packOutput = output();
}

CodecBlocks::~CodecBlocks() {
    // The views are emptied before memory_ is freed; otherwise `blocks` would keep pointing at
    // released memory.
    blocks.packWindow = {};
    blocks.packOutput = {};
}

std::span<std::uint8_t> CodecBlocks::window() { return {memory_.data() + windowAt, packWindowSize}; }
std::span<std::uint8_t> CodecBlocks::output() { return {memory_.data() + outputAt, outputLength}; }

bool CodecBlocks::guardsIntact() const {
    auto clean = [&](std::size_t from, std::size_t to) {
        return std::all_of(memory_.begin() + from, memory_.begin() + to, [](std::uint8_t b) { return b == guardByte; });
    };
    return clean(0, windowAt) && clean(windowAt + packWindowSize, outputAt) && clean(outputAt + outputLength, total);
}

std::vector<std::uint8_t> textLike(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"the ", "of ", "and ", "backup ", "floppy ", "disk ", "volume ",
                                  "record ", "a ", "to ", "is ", "restore ", "file ", "in ",
                                  "that ", "with ", "packed ", "window ", "match ", "stream. ",
                                  "Every ", "byte ", "counts, ", "when ", "it ", "ends\n"};
    // The raw output of mt19937 is fixed by the C++ standard, so a seed gives the same text with
    // every library. A standard distribution would not promise that.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        if (rng() % 13 == 0) out.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    // The last word may overshoot `size`; the cut can fall inside a word.
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

std::vector<std::uint8_t> records(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size + 32);
    std::uint32_t id = 0;
    while (out.size() < size) {
        // A fixed layout: id, a slowly growing counter, a small flag set, padding.
        ++id;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
        // Record 2 holds a value from 74 to 77. With the id, the flag byte and seven zeros a
        // record takes 16 bytes, and the final resize may cut the last one short.
        std::uint32_t value = id * 37 + rng() % 4;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        out.push_back(static_cast<std::uint8_t>(rng() % 3));
        out.insert(out.end(), 7, 0);
    }
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> hex(std::initializer_list<int> values) {
    std::vector<std::uint8_t> b;
    for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

std::uint16_t crcOf(std::span<const std::uint8_t> bytes) {
    // crcUpdate works on the global runningCrc, so the value is saved and put back; a test can
    // call this in the middle of a running CRC.
    const std::uint16_t saved = runningCrc;
    runningCrc = 0;
    const std::uint16_t value = crcUpdate(bytes);
    runningCrc = saved;
    return value;
}

std::int32_t FailingFileSystem::write(DosHandle handle, std::span<const std::uint8_t> buffer) {
    writeSizes.push_back(buffer.size());
    // The call is counted before the failure check, so failed writes use up a number too. With
    // failWrites {1} the second call returns -1 and stores nothing, and the third goes through.
    const int n = writes++;
    if (std::find(failWrites.begin(), failWrites.end(), n) != failWrites.end()) return -1;
    return MemoryFileSystem::write(handle, buffer);
}

std::vector<std::uint8_t> PackedFile::joined() const {
    std::vector<std::uint8_t> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
}

PackedFile packAsWriter(FailingFileSystem& fs, std::span<const std::uint8_t> data,
                        const std::vector<std::int64_t>& rooms) {
    std::size_t volume = 0;
    auto openVolume = [&] {
        // The old limit goes first, so that creating the file is not bound by the previous volume.
        // The new one is set on top of what the drive already holds: with 300 bytes used and a
        // room of 100 the capacity becomes 400.
        fs.capacity.erase(0);
        DosHandle created = fs.create(volumeName(volume), OpenMode::readWrite, CreateMode::replace);
        if (volume < rooms.size()) fs.capacity[0] = fs.used(0) + rooms[volume];
        return created;
    };
    DosHandle h = openVolume();
    auto nextVolume = [&] {
        fs.close(h);
        ++volume;
        h = openVolume();
    };

    PackerState packer;
    packer.window = blocks.packWindow;
    packer.output = blocks.packOutput;
    runningCrc = 0;
    packer.currentMethod = Undecided;
    resetPacker(packer);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t chunk = std::min<std::size_t>(data.size() - at, copyBufferSize);
        std::size_t left = chunk, offset = at;
        // A full output keeps the loop going even when the chunk is used up. packBuffer is then
        // called with no input on the new volume, to get rid of what it still holds.
        while (left > 0 || packer.outputFull) {
            std::int32_t written;
            std::size_t consumed;
            auto rest = data.subspan(offset, left);
            // The method is looked at on every pass, so a choice made inside packBuffer applies to
            // the rest of the same chunk.
            if (packer.currentMethod == Lzss || packer.currentMethod == Undecided) {
                std::uint16_t taken = 0;
                written = packBuffer(packer, h, rest, taken);
                consumed = taken;
                // Packed bytes written and input bytes taken differ, so progress follows `taken`.
                // The CRC covers the unpacked input, and only the part really taken; the remainder
                // is offered again on the next volume.
                crcUpdate(rest.first(taken));
            } else {
                written = writeWithCrc(h, rest);
                consumed = static_cast<std::size_t>(std::max(written, 0));
            }
            // A failed write gives an empty result with no pieces, which sets it apart from empty
            // input: that gives one empty piece.
            if (written < 0) return {};
            if (consumed < left || packer.outputFull) nextVolume();
            left -= consumed;
            offset += consumed;
        }
        at += chunk;
    }
    if (packer.currentMethod == Lzss) {
        flushPacker(packer, h);
        while (packer.outputFull) {
            nextVolume();
            // The flag is cleared by hand before the retry. The loop ends only when a flush leaves
            // it clear, so a flush may spread over several volumes.
            packer.outputFull = false;
            flushPacker(packer, h);
        }
    }
    fs.close(h);

    PackedFile result;
    for (std::size_t i = 0; i <= volume; ++i) {
        auto it = fs.files.find(volumeName(i));
        result.pieces.push_back(it->second.bytes);
    }
    result.method = packer.currentMethod;
    result.crc = runningCrc;
    return result;
}

std::vector<std::uint8_t> unpackAsRestore(MemoryFileSystem& fs,
                                          const std::vector<std::vector<std::uint8_t>>& pieces,
                                          std::int32_t originalSize) {
    std::vector<std::uint8_t> out, copy(copyBufferSize);
    runningCrc = 0;
    // One state serves all the pieces, because the packed stream runs on across volumes and is not
    // restarted in each.
    UnpackerState unpacker{blocks.packWindow, blocks.packOutput};
    std::int32_t remainingOriginal = originalSize;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string path = "B:\\P" + std::to_string(i);
        fs.files[path].bytes = pieces[i];
        DosHandle h = fs.open(path, OpenMode::read, false);
        std::int32_t remainingData = static_cast<std::int32_t>(pieces[i].size());
        while (remainingData > 0) {
            // Output per call is capped at 32750 and, near the end, at what the file still lacks:
            // 40000 bytes take at least two calls, the second for at most 7250 if the first was
            // filled.
            const std::uint16_t most = remainingOriginal > 0 && remainingOriginal <= 32750
                                           ? static_cast<std::uint16_t>(remainingOriginal)
                                           : 32750;
            // `limit` goes in as the bytes that may be read and comes back as the bytes used,
            // which is what remainingData loses.
            std::uint16_t limit = static_cast<std::uint16_t>(std::min(remainingData, 32767));
            const std::int32_t produced = unpackBuffer(unpacker, h, copy, most, limit);
            out.insert(out.end(), copy.begin(), copy.begin() + produced);
            remainingOriginal -= produced;
            remainingData -= limit;
            if (limit == 0) break;  // the volume ended early
        }
        fs.close(h);
    }
    return out;
}

}  // namespace tova::testing
