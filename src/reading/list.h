// List: every record of a set, volume by volume, with its attributes, date and
// time, sizes, packing ratio, CRC, a mark for its kind and its path (reversed
// when the file on the hard disk is newer), and a totals line. List only
// reads: volumes are opened read-only and nothing on the disks changes.
#pragma once

#include <cstdint>
#include <string>

namespace tova {

// The List command. 0 when the listing reached the end record, -1 when no
// next volume could be had or a read failed; the totals line comes either way.
int listCommand();

// The mark of a record's kind: ' ' '<' '-' '>' for S T I B, '^' for D, '*' for
// a deleted kind, '?' for a byte that is no kind letter.
char kindMark(std::uint8_t kind);

// The four-character ratio field of a row: packed size `packed` over original
// size `original`, as "--.-", a whole percent ("%4ld") or "%2ld.%1ld".
std::string ratioField(std::int64_t packed, std::int64_t original);
// The figure of the totals line after "Ratio ": empty for no original bytes,
// else the whole percent or the percent with its tenth, and '%'.
std::string totalsRatio(std::int64_t packed, std::int64_t original);

// The bytes of a path shown per line for a screen of `columns`: columns - 56,
// at least 1 and at most 127.
int pathWidth(int columns);

}  // namespace tova
