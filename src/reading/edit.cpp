// Delete, Undelete and the selection pass of Renew: the walk over the
// volumes, the choice of records, the one letter changed in each record's
// header, and the set's stamp put back on every volume changed.
#include "reading/edit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>

#include "archive/record.h"
#include "archive/volume_messages.h"
#include "archive/volumes.h"
#include "archive/walk.h"
#include "reading/edit_messages.h"
#include "reading/restore.h"
#include "reading/restore_messages.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova {

namespace {

// Bytes of the renew list before the zero that ends it.
std::size_t renewListUsed = 0;
// The names of the list, so that a name met again is found without reading
// the list through: copies of their own, so that nothing here points into
// the work area, which other commands use and the run gives back.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
std::unordered_set<std::string, NameHash, std::equal_to<>> renewListed;
// The volume whose records this command changed last: its stamp must hold
// when it is closed.
DosHandle changedVolume = noHandle;

std::span<std::uint8_t> workArea() {
    return blocks.workArea.first(std::min<std::size_t>(blocks.workArea.size(), blocks.workAreaSize));
}

bool isRenew() { return options.command == CommandKind::Renew; }
bool isUndelete() { return options.command == CommandKind::Undelete; }

int volumeDone() { return !isRenew() && everyNameFound() ? 1 : 0; }

std::uint8_t lowered(std::uint8_t kind) { return static_cast<std::uint8_t>(kind - 'A' + 'a'); }
std::uint8_t raised(std::uint8_t kind) { return upperByte(kind); }

int cantWriteVolume() {
    errf(msg(text::cantWrite).data(), volumeCursor.path.c_str());
    reportAborted();
    return -1;
}

// The record's 18-byte fixed part written back with `kind`, the volume left
// at the record's data, and the set's stamp for the volume when it is closed.
int markRecord(const RecordWalk& walk, BlockHeader& header, std::uint8_t kind) {
    FileSystem& fs = fileSystem();
    VolumeCursor& v = volumeCursor;
    header.kind = kind;
    std::array<std::uint8_t, packedFixedLength> fixed{};
    encodeFixedPart(header, fixed);
    const auto bytes = std::span<const std::uint8_t>(fixed).first(plainFixedLength);
    const int drive = driveOfPath(v.path);
    // A disk error on a move holds the disk-error dialogue, as on a write.
    const std::int32_t at = seekOnDrive(v.handle, walk.start, Whence::set, drive);
    if (at == gaveUpAtDiskError) {
        reportAborted();
        return -1;
    }
    if (at < 0) return cantWriteVolume();
    // The stamp is asked for before the first byte changes, so that the volume
    // keeps the set's date and time whatever happens after the write (the
    // close applies it).
    if (fs.setFileDateTime(v.handle, v.setDate, v.setTime) < 0) return cantWriteVolume();
    changedVolume = v.handle;
    const std::int32_t stored = writeOutput(v.handle, bytes, drive, v.path);
    if (stored < 0) {
        reportAborted();
        return -1;
    }
    // Rewriting bytes inside the volume takes no room: a short count is a failure.
    if (stored != plainFixedLength) return cantWriteVolume();
    const std::int32_t back = seekOnDrive(v.handle, walk.dataStart, Whence::set, drive);
    if (back == gaveUpAtDiskError) {
        reportAborted();
        return -1;
    }
    if (back < 0) return cantWriteVolume();
    return 0;
}

bool confirmed(const Message& question, std::string_view name) {
    if (!options.verbose) return true;
    return askYesNo(textf(msg(question).data(), displayName(name).c_str()), Stream::err, false,
                    text::confirmEcho.data());
}

// Delete and Renew: 0 on with the walk, 1 when the renew list is full, -1.
int deleteRecord(const RecordWalk& walk, BlockHeader& header, std::string_view name, int matched) {
    if (isDeletedKind(header.kind)) {
        errf(msg(text::alreadyDeleted).data(), displayName(name).c_str());
        return 0;
    }
    if (!confirmed(text::confirmDeleteRecord, name)) return 0;
    if (isRenew() && addToRenewList(name) < 0) {
        errText(text::renewListFull);
        return 1;
    }
    const std::uint8_t kind = lowered(header.kind);
    if (markRecord(walk, header, kind) < 0) return -1;
    if (kind == 's' || kind == 'b') {
        outf(msg(text::deletedFile).data(), displayName(name).c_str());
        if (matched >= 0) foundMarks[static_cast<std::size_t>(matched)] = true;
    }
    return 0;
}

int undeleteRecord(const RecordWalk& walk, BlockHeader& header, std::string_view name, int matched) {
    if (!isDeletedKind(header.kind)) {
        errf(msg(text::notDeleted).data(), displayName(name).c_str());
        return 0;
    }
    if (!confirmed(text::confirmUndeleteRecord, name)) return 0;
    const std::uint8_t kind = raised(header.kind);
    if (markRecord(walk, header, kind) < 0) return -1;
    if (kind == Single || kind == Bottom) {
        outf(text::undeletedFile.data(), displayName(name).c_str());
        foundMarks[static_cast<std::size_t>(matched)] = true;
    }
    return 0;
}

// A record the damaged-volume scan passed over, named where its header still
// gives the name: it was neither marked nor looked at.
void recordLost(std::string_view name, std::uint8_t) {
    if (!name.empty()) errf(text::skippedPiece.data(), displayName(name).c_str());
}

}  // namespace

void clearRenewList() {
    renewListUsed = 0;
    renewListed.clear();
    const std::span<std::uint8_t> area = workArea();
    if (!area.empty()) area[0] = 0;
}

int addToRenewList(std::string_view name) {
    const std::span<std::uint8_t> area = workArea();
    if (renewListed.contains(name)) return 0;
    if (name.empty() || renewListUsed + name.size() + 2 > area.size()) return -1;
    char* listed = reinterpret_cast<char*>(area.data() + renewListUsed);
    std::memcpy(listed, name.data(), name.size());
    renewListUsed += name.size();
    area[renewListUsed++] = 0;
    area[renewListUsed] = 0;
    renewListed.emplace(name);
    return 0;
}

std::string_view nextRenewName(std::size_t& offset) {
    const std::span<std::uint8_t> area = workArea();
    if (offset >= renewListUsed) return {};
    const char* start = reinterpret_cast<const char*>(area.data() + offset);
    const std::string_view name(start, ::strnlen(start, renewListUsed - offset));
    offset += name.size() + 1;
    return name;
}

int editVolume() {
    changedVolume = noHandle;
    RecordWalk walk;
    walk.onLost = recordLost;
    BlockHeader& header = blockHeader;
    const auto take = [&] {
        const std::string_view name = nameIn(filePath);
        int matched = -1;
        bool selected;
        if (isRenew()) {
            selected = compareWithDiskFile(name, header.date, header.time) == 1;
        } else {
            matched = matchSourceName(name, LastBackslash::shiftJis);
            selected = matched >= 0;
        }
        if (selected) {
            const int done = isUndelete() ? undeleteRecord(walk, header, name, matched)
                                          : deleteRecord(walk, header, name, matched);
            if (done < 0) return RecordTaken::failed;
            if (done > 0) return RecordTaken::setDone;
        }
        if (!isRenew() && everyNameFound()) return RecordTaken::setDone;
        return RecordTaken::passedOver;
    };
    return walkVolumeRecords(walk, header, filePath, take, volumeDone);
}

int deleteCommand() {
    VolumeCursor& v = volumeCursor;
    changedVolume = noHandle;
    clearRenewList();
    foundMarks.fill(false);
    if (options.command == CommandKind::Delete) outText(text::deleteTitle);
    if (isUndelete()) outText(text::undeleteTitle);

    int result = walkSetVolumes(editVolume);

    if (v.handle != noHandle) {
        // The close gives a changed volume the set's stamp.
        const bool changed = v.handle == changedVolume;
        const int closed = fileSystem().close(v.handle);
        v.handle = noHandle;
        if (closed < 0 && changed && result == 0) result = cantWriteVolume();
    }
    changedVolume = noHandle;
    if (result < 0) return -1;
    for (std::size_t i = 0; i < options.sourceCount; ++i)
        if (!foundMarks[i]) outf(msg(text::nameNotFound).data(), displayName(options.sources[i]).c_str());
    return 0;
}

}  // namespace tova
