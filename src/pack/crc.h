// CRC-16/ARC of the file bytes, before any packing: one running value for the
// whole run, fed by the transfers of the writing and of the reading side.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/dos.h"

namespace tova {

// Entry i is the CRC of the single byte i (reversed polynomial 0xA001).
extern std::array<std::uint16_t, 256> crcTable;
// The CRC of the file being written or read; whoever starts a file sets it to 0.
extern std::uint16_t runningCrc;

// Fills crcTable (and the slices the update uses). The tables hold their
// values from the start of the run as well, so a CRC taken before the command
// builds them is right too. Leaves runningCrc alone.
void buildCrcTable();

// Folds the bytes, in ascending order, into runningCrc and returns the new value.
std::uint16_t crcUpdate(std::span<const std::uint8_t> bytes);
// The same fold onto a CRC of the caller's, for a stream checked apart from
// the run's (a file packed ahead of its turn); runningCrc is not touched.
std::uint16_t crcFold(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// One write of `bytes` to `handle`; the bytes written are folded into
// runningCrc. Returns the count written (short when the disk is full) or -1,
// in which case runningCrc is untouched.
std::int32_t writeWithCrc(DosHandle handle, std::span<const std::uint8_t> bytes);
// One read into `bytes`; the bytes read are folded in. The count (0 at the end
// of the file) or -1, in which case runningCrc is untouched.
std::int32_t readWithCrc(DosHandle handle, std::span<std::uint8_t> bytes);

}  // namespace tova
