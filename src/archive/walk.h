// The walks over a set: its volumes in turn (Restore, Extract, Delete,
// Undelete, Renew and List), and the records of a volume (all of them but
// List, and Append's way to the end record): each record's header in turn,
// the damaged-volume dialogue where no sound record begins, and the step over
// a record's data. No length read from the volume is trusted: a walk never reads
// past a buffer, seeks backwards or loops.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "archive/record.h"

namespace tova {

enum class RecordStep : std::int8_t {
    failed = -1,      // a read failed (a line naming the volume is printed) or the user gave up
    volumeEnded = 0,  // the end of the file, a 'D' record, or a header the end of the file cuts
    endRecord = 1,    // the 'Z' record (known by its kind byte alone)
    record = 2,       // a sound header is in hand and the volume is at the record's data
};

// Where the walk of the open volume (volumeCursor.handle) stands.
struct RecordWalk {
    std::int32_t volumeSize = 0;
    std::int32_t start = 0;      // the record in hand: its kind byte
    std::int32_t dataStart = 0;  // its first data byte
    std::int32_t headerRead = 0; // the bytes of its header there were (a cut header has fewer)
    // Where the next record begins when the walk knows it (skipRecordData
    // sets it; a caller that read the data to its end may too): the next
    // nextRecord reads there. -1: wherever the volume stands.
    std::int32_t next = -1;
    // The memory the damaged-volume scan looks through; empty: the copy
    // buffer. A walk made while the copy buffer holds data still to be
    // written gives it other memory.
    std::span<std::uint8_t> scanWindow;
    // A walk that reads the records' data judges their packing method too:
    // one that no finished record carries is damage, never stored bytes.
    bool judgeMethods = false;
    // Told of each record that the damaged-volume scan passed over: its name
    // where its header still holds one (else empty), and its kind byte,
    // whatever it is.
    void (*onLost)(std::string_view name, std::uint8_t kind) = nullptr;
    // A walk over a volume that nothing writes may read its headers through
    // a window (cleared at every volume); `ahead` is how far it reads.
    RecordWindow* window = nullptr;
    std::size_t ahead = RecordWindow::capacity;
};

// The volumes of the set in turn, from the one the command names first
// (options.firstVolume) on: each opened as openNextInputVolume opens it (the
// disk asked for, the volume found, announced and checked) and handed to
// `walkVolume`, which gives 1 when the set is done, 0 when the next volume is
// wanted, -1 when the command ends. 0 when a walk said the set is done, -1
// when a volume could not be opened or a walk failed. The volume opened last
// is still open (volumeCursor.handle) for the caller to close.
int walkSetVolumes(const std::function<int()>& walkVolume);

// At the start of a volume's walk, before the first nextRecord. 0, or -1 when
// the volume cannot be read (a line naming it is printed).
int beginRecordWalk(RecordWalk& walk);

// What a command made of the record in hand, for walkVolumeRecords.
enum class RecordTaken : std::int8_t {
    failed = -1,      // the command ends (its lines are printed)
    volumeEnded = 0,  // the volume's content ended inside the record
    setDone = 1,      // the command has all it wants of the set
    passedOver = 2,   // the walk steps over the record's data to the next record
    dataRead = 3,     // the record's data was read; walk.next is the next record
};

// The walk of the open volume's records, from its start (beginRecordWalk) on:
// each sound record's header and name (nextRecord's) handed to `take` with the
// volume at the record's data. 1 at the end record or when `take` says the set
// is done, -1 when the walk or `take` failed, and at the end of the volume's
// content (its end, a 'D' record, data that would pass the end) what
// `volumeEnded` gives: 1 when the set is done, 0 for the next volume, -1.
int walkVolumeRecords(RecordWalk& walk, BlockHeader& header, std::span<char, 256> name,
                      const std::function<RecordTaken()>& take, const std::function<int()>& volumeEnded);

// Reads the next record (at `next`, else from the volume's position) into
// `header` and `name` (NUL-terminated). A kind byte that is no kind letter, or
// a header that cannot be sound (length below its fixed part plus one, an
// unknown layout mark, a name without its NUL, a negative data length, and
// with judgeMethods a method no finished record has), holds the
// damaged-volume dialogue and goes on with the record the scan found. A
// read or move that fails with a disk error holds the disk-error dialogue and
// is made again; Exit there ends the walk with the command's abort line.
RecordStep nextRecord(RecordWalk& walk, BlockHeader& header, std::span<char, 256> name);

// Passes over the data of the record in hand, wherever in the record the
// volume stands: the next record is read after it. False when the data cannot
// lie within the volume (it would pass its end): the content of the volume
// ends there.
bool skipRecordData(RecordWalk& walk, const BlockHeader& header);

// A header read whole (readRecordHeader gave headerLength bytes) can belong to
// a record: a known layout mark, a length of at least its fixed part plus one,
// a NUL within the name's bytes, a data length that is not negative.
bool headerIsSound(const BlockHeader& header, std::span<const char, 256> name);

// The packed layout's method can be a finished record's: 'L', ' ', or '*'
// with no data (the undecided mark only an empty file keeps). True for every
// plain-layout record.
bool methodIsSound(const BlockHeader& header);

// The name in a 256-byte buffer, up to its NUL.
std::string_view nameIn(std::span<const char, 256> name);

inline bool isDeletedKind(std::uint8_t kind) {
    return kind == 's' || kind == 't' || kind == 'i' || kind == 'b';
}

}  // namespace tova
