// The damaged-volume dialogue and the scan that looks through the rest of a
// volume for the next intact record, so that what follows damage can still be
// saved.
#pragma once

#include <cstdint>
#include <span>

namespace tova {

// Held when a walk meets, where a record should begin, a byte that cannot begin
// one; the open volume (volumeCursor.handle) stands just after that byte. 0 with
// the volume at the start of an intact record, -1 when the user gave up (ESC)
// or nothing was found ("Sorry,not found.").
int damagedVolumeDialogue();
// The same, with the scan looking through `window` instead of the copy buffer.
int damagedVolumeDialogue(std::span<std::uint8_t> window);

// Searches the rest of the open volume from its position, window by window
// through the copy buffer, for a kind letter with a layout mark two bytes on
// whose successor also begins like a record (or that reaches the end of the
// volume). 0 with the volume at that record, or -1 when there is none.
int scanForRecord();
int scanForRecord(std::span<std::uint8_t> window);

}  // namespace tova
