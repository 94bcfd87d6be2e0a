// The file block writer: one file into the archive, behind a record header,
// stored or packed, cut into pieces wherever a volume fills. Backup, Append and
// Renew call it once for every file they archive.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "pack/packer.h"
#include "platform/dos.h"

namespace tova {

// The longest name a record can hold: its header length must fit in one byte.
inline constexpr std::size_t longestRecordName(bool packed) { return packed ? 231 : 236; }
// The largest file the record's 32-bit signed sizes describe.
inline constexpr std::int64_t largestFile = 0x7FFFFFFF;

class AheadFile;

// What prepareFileHeader takes: the path fits a record's name and the file
// its sizes.
inline bool recordCanHold(std::string_view path, const FindData& entry, bool packed) {
    return path.size() <= longestRecordName(packed) && entry.size <= largestFile;
}

// Fills the shared BlockHeader for the file named in filePath from its
// directory entry: kind 'S', headerLength, dataLength, attributes, time, date,
// and in the packed layout originalSize (layoutMark is the command's). 0, or 1
// when the file cannot be archived (a path too long for a record, or a file
// of 2 GB or more): a line naming it is printed, and nothing is written.
int prepareFileHeader(const FindData& entry);

// Writes the file named in filePath, with the header prepared in BlockHeader,
// to the current output (the temporary file with -t, else the open volume).
// 0 when the whole file is in the archive; -1 when it is not (the file could
// not be opened or read, an output failed, or the user gave up) and the caller
// prints "Back up aborted.\n"; 1 when filePath is too long for a record (a line
// names it, nothing is written).
//
// Afterwards BlockHeader holds the last piece's final values, `handle` of the
// VolumeCursor is the output the next record goes to (the temporary file, or
// the current volume when -t is off or a copy happened during this file; with
// -t a fresh temporary file is then open), and outputFull is lowered.
//
// `packer`: the caller's packer for a packed file, its blocks given (without
// one the file gets a packer of its own). The second form writes a file read
// and packed ahead of its turn.
int writeFileRecords(PackerState* packer = nullptr);
int writeFileRecords(AheadFile& file);

// A packer on the run's two blocks (PackWindow and PackOutput), for a command
// that packs its files in the writing thread one after another.
std::unique_ptr<PackerState> packerOnRunBlocks();

}  // namespace tova
