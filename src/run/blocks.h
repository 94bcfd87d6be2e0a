// The memory blocks of the run: reserved once by the entry, used by every
// command through this one record.
#pragma once

#include <cstdint>
#include <span>

namespace tova {

// The large blocks reserved once by the entry. A block the entry did not
// reserve for the command is empty.
struct MemoryBlocks {
    std::span<std::uint8_t> copyBuffer;     // 32768 bytes
    std::span<std::uint8_t> stagingBuffer;  // 8192 bytes, with -t (and for Control)
    std::span<std::uint8_t> packWindow;     // 4096 bytes
    std::span<std::uint8_t> packOutput;     // 24576 bytes and one spare byte
    std::span<std::uint8_t> workArea;       // 4096 to 65536 bytes
    std::uint32_t workAreaSize = 0;         // bytes
};

extern MemoryBlocks blocks;

inline constexpr std::uint32_t copyBufferSize = 32768;
inline constexpr std::uint32_t stagingBufferSize = 8192;
inline constexpr std::uint32_t packWindowSize = 4096;
inline constexpr std::uint32_t packOutputSize = 24576;

}  // namespace tova
