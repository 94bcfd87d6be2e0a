// The entry: title, hook, options, memory blocks, one command driver.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/dos.h"
#include "run/options.h"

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

// The process's result: 0 when everything was done, 1 when the command
// completed but something asked for was not saved or restored as archived,
// -1 (exit status 255) when it failed or was aborted.
int programMain(std::span<const Argument> args);

int runCommand(CommandKind command, const std::string& programPath);
void printErrorSummary();
void printUsage();

}  // namespace tova
