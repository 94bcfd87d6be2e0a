/*
 * Serves the archived files' bytes: stored files straight from their pieces, packed ones from a
 * cache of wholly unpacked files, held in memory or in temporary files. read goes through
 * readPieces or cached, and verifyAll goes over the files whose CRC is still open; both end in
 * settleCrc, which judges a file once. The running CRC and the copy buffer are globals shared by
 * all files, so a file's CRC must be loaded before it is carried on. Only the lines found while
 * reading are under a lock, so calls that read must come one at a time.
 */
#include "mount/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "archive/record.h"
#include "archive/volumes.h"
#include "mount/media.h"
#include "pack/crc.h"
#include "pack/unpacker.h"
#include "reading/restore.h"
#include "run/blocks.h"

namespace tova::mount {

namespace {

// Open volume handles kept at once; more are opened again when needed.
constexpr std::size_t mostOpenVolumes = 32;
// The temporary files may hold this many times the memory's share.
constexpr std::int64_t spillFactor = 16;
// A floor for the room of temporary files: a memory share of 16 MiB would give 16 x 16 = 256 MiB,
// so 1 GiB is used instead. From 64 MiB upwards the factor decides.
constexpr std::int64_t leastSpillRoom = std::int64_t{1} << 30;

// All of `out` from `handle`'s position. 0, or -1 when a read fails or the
// file ends first.
int readWhole(DosHandle handle, std::span<std::uint8_t> out) {
    FileSystem& fs = fileSystem();
    for (std::size_t got = 0; got < out.size();) {
        const std::int32_t r = fs.read(handle, out.subspan(got));
        // A read of 0 bytes means the file ended early, which fails here like an error, since
        // callers count on the whole span being filled.
        if (r <= 0) return -1;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

std::string hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned{v});
    return text;
}

}  // namespace

std::string FileRuntime::status() const {
    // Comes before the CRC: once a read has failed, that is what is shown. An incomplete file that
    // reads well shows as unchecked, because settleCrc never judges it.
    if (readFailed) return "unreadable";
    switch (crc) {
    case CrcState::good: return "ok";
    case CrcState::bad: return "crc-error";
    case CrcState::unknown: break;
    }
    return "unchecked";
}

Reader::Reader(const Index& index, const Tree& tree, ReaderSettings settings)
    : index_(index), tree_(tree), settings_(std::move(settings)), runtime_(tree.nodes.size()),
      found_(index.sets.size()) {
    for (std::uint32_t n = 0; n < tree_.nodes.size(); ++n) {
        if (tree_.nodes[n].kind != NodeKind::file) continue;
        const ArchivedFile& f = fileOf(n);
        FileRuntime& r = runtime_[n];
        // A packed file shows the size it announced until it is unpacked; a
        // stored one is as long as its pieces.
        r.size = f.packed && f.hasOriginalSize ? std::max(f.originalSize, 0) : f.storedBytes;
        // An empty file is never read: its CRC is known now.
        if (!f.packed && f.storedBytes == 0) settleCrc(n, 0);
    }
}

Reader::~Reader() {
    FileSystem& fs = fileSystem();
    for (auto& [volume, handle] : open_) (void)fs.close(handle);
    // Spilled files were removed from their directory when created, so closing the handle is all
    // the clearing up they need.
    for (auto& [node, c] : cache_)
        if (c.spilled != noHandle) (void)fs.close(c.spilled);
}

const ArchivedFile& Reader::fileOf(std::uint32_t node) const {
    const Node& n = tree_.nodes[node];
    return index_.sets[n.set].files[n.file];
}

const FileRuntime& Reader::runtime(std::uint32_t node) const { return runtime_[node]; }

bool Reader::isBad(std::uint32_t node) const {
    const FileRuntime& r = runtime_[node];
    // An incomplete file is bad from the start; the other two causes show only once its data is
    // read.
    return fileOf(node).state != FileState::whole || r.crc == CrcState::bad || r.readFailed;
}

bool Reader::known(std::uint32_t node) const {
    const FileRuntime& r = runtime_[node];
    // A stored file counts even while its CRC is open. A packed one must have been unpacked and
    // have come out at the size it announced.
    return !isBad(node) && (!fileOf(node).packed || (r.unpacked && !r.resized));
}

DosHandle Reader::volumeHandle(std::uint32_t volume) {
    if (auto it = open_.find(volume); it != open_.end()) {
        // The front of openOrder_ is the volume used last, so the one at the back is closed when a
        // 33rd is wanted.
        openOrder_.remove(volume);
        openOrder_.push_front(volume);
        return it->second;
    }
    FileSystem& fs = fileSystem();
    if (open_.size() >= mostOpenVolumes) {
        const std::uint32_t last = openOrder_.back();
        openOrder_.pop_back();
        (void)fs.close(open_[last]);
        open_.erase(last);
    }
    const Volume& v = index_.volumes[volume];
    insertMedium(v.medium);
    const DosHandle h = fs.open("A:" + v.name, OpenMode::read);
    // A failed open is not remembered; the next request for this volume tries again.
    if (h < 0) return noHandle;
    open_[volume] = h;
    openOrder_.push_front(volume);
    return h;
}

// The stored bytes at `offset` of the file's data, all of `out`. 0, or -1
// when a volume cannot be read there.
int Reader::readPieces(const ArchivedFile& file, std::int64_t offset, std::span<std::uint8_t> out) {
    FileSystem& fs = fileSystem();
    std::int64_t pieceStart = 0;
    for (const Piece& p : file.pieces) {
        if (out.empty()) break;
        const std::int64_t pieceEnd = pieceStart + p.length;
        if (offset < pieceEnd) {
            const std::int64_t within = offset - pieceStart;
            // With pieces of 1000 and 500 bytes, offset 900 and 300 bytes wanted, the first round
            // takes 100 bytes from 900 in the first piece. The offset is then 1000, and the second
            // round takes 200 from the start of the next.
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(pieceEnd - offset, std::ssize(out)));
            const DosHandle h = volumeHandle(p.volume);
            if (h == noHandle || fs.seek(h, static_cast<std::int32_t>(p.dataStart + within), Whence::set) < 0 ||
                readWhole(h, out.first(n)) < 0)
                return -1;
            out = out.subspan(n);
            offset += static_cast<std::int64_t>(n);
        }
        pieceStart = pieceEnd;
    }
    // Bytes wanted beyond the last piece also give -1, so callers first clamp the request to the
    // file's size.
    return out.empty() ? 0 : -1;
}

void Reader::noteFound(std::uint32_t node, const std::string& what) {
    const std::string path = tree_.pathOf(node);
    // report takes the same lock, so it never sees a line half appended.
    std::lock_guard guard(reportLock_);
    found_[tree_.nodes[node].set] += "  " + path.substr(1) + ": " + what + "\n";
}

void Reader::settleCrc(std::uint32_t node, std::uint16_t crc) {
    FileRuntime& r = runtime_[node];
    const ArchivedFile& f = fileOf(node);
    // The archived CRC is that of the whole data, so an incomplete file stays unknown. A CRC
    // already settled is left alone, which keeps the error from being reported twice.
    if (f.state != FileState::whole || r.crc != CrcState::unknown) return;
    r.crc = crc == f.crc ? CrcState::good : CrcState::bad;
    if (r.crc == CrcState::bad)
        noteFound(node, "CRC error (archived " + hex4(f.crc) + ", read " + hex4(crc) + "): its bytes are not those saved.");
}

// The stored bytes from where the file's CRC stands to its end, taken into
// it. 0, or -1 (the file noted as unreadable) when a volume cannot be read.
int Reader::crcToEnd(std::uint32_t node) {
    const ArchivedFile& f = fileOf(node);
    FileRuntime& r = runtime_[node];
    const std::span<std::uint8_t> buffer = blocks.copyBuffer;
    // Starts where reads in order have brought the CRC; if they covered the whole file, nothing is
    // read again.
    while (r.crcUpTo < r.size) {
        const auto k = static_cast<std::size_t>(std::min<std::int64_t>(r.size - r.crcUpTo, std::ssize(buffer)));
        if (readPieces(f, r.crcUpTo, buffer.first(k)) < 0) {
            r.readFailed = true;
            noteFound(node, "a volume could not be read where its data lies.");
            return -1;
        }
        // crcUpdate carries on from the global, which another file may have used since, so this
        // file's value is put back before each block.
        runningCrc = r.crcSoFar;
        r.crcSoFar = crcUpdate(buffer.first(k));
        r.crcUpTo += static_cast<std::int64_t>(k);
    }
    return 0;
}

// Unpacks the file from its first piece, into the cache entry or, when that is null, only for its
// CRC and size. -1 means the temporary file could not be written; trouble with the volumes is
// noted in the runtime and still gives 0.
int Reader::unpackWhole(std::uint32_t node, Cached* into) {
    FileSystem& fs = fileSystem();
    const ArchivedFile& f = fileOf(node);
    FileRuntime& r = runtime_[node];
    const std::span<std::uint8_t> buffer = blocks.copyBuffer;
    // Cleared here and judged at the end; between the two, takeDataStep carries it along.
    runningCrc = 0;
    // One unpacker serves all the pieces: its window must survive the change of volume, since
    // later data may refer back to bytes from the piece before.
    UnpackerState unpacker{blocks.packWindow, blocks.packOutput};
    std::int32_t remainingOriginal = f.originalSize;
    std::int64_t produced = 0;
    bool cut = false;
    auto keep = [&](std::span<const std::uint8_t> bytes) {
        if (!into || bytes.empty()) return 0;
        if (into->spilled != noHandle) {
            // A short write counts as a failure, as on a full disk.
            if (fs.write(into->spilled, bytes) != std::ssize(bytes)) return -1;
        } else {
            into->memory.insert(into->memory.end(), bytes.begin(), bytes.end());
        }
        return 0;
    };
    for (const Piece& p : f.pieces) {
        const DosHandle h = volumeHandle(p.volume);
        if (h == noHandle || fs.seek(h, p.dataStart, Whence::set) < 0) {
            r.readFailed = true;
            break;
        }
        std::int32_t remaining = p.length;
        // takeDataStep counts remaining down, and the loop ends when the piece is used up.
        while (remaining > 0) {
            // As Restore takes the data.
            const auto [made, consumed] =
                takeDataStep(p.unpack ? &unpacker : nullptr, h, buffer, remaining, remainingOriginal);
            // A file never grows past what a position can hold.
            if (produced + made > INT32_MAX) {
                cut = true;
                break;
            }
            if (keep(buffer.first(static_cast<std::size_t>(made))) < 0) return -1;
            produced += made;
            if (consumed == 0) {
                cut = true;  // the volume ends inside the data
                break;
            }
        }
        if (cut) break;
    }
    // An incomplete file is expected to end early and the index has already said why, so only a
    // whole one is marked here.
    if (cut && f.state == FileState::whole) {
        r.readFailed = true;
        noteFound(node, "its data could not be read whole from the volumes.");
    }
    if (into) into->size = produced;
    // Only the first unpacking settles the size; doing it again after an eviction leaves it alone.
    if (!r.unpacked) {
        r.unpacked = true;
        // Compared before the size is overwritten below. Announced 4096 and unpacked to 4000 sets
        // resized, the size becomes 4000, and known answers false from then on.
        r.resized = produced != r.size;
        if (r.resized && f.state == FileState::whole)
            noteFound(node, "unpacked to " + std::to_string(produced) + " bytes where the record announced " +
                                std::to_string(r.size) + "; it is shown as unpacked.");
        r.size = produced;
    }
    // After a failed read the CRC covers only part of the data and would wrongly count as a CRC
    // error.
    if (!r.readFailed) settleCrc(node, runningCrc);
    return 0;
}

void Reader::drop(std::uint32_t node) {
    auto it = cache_.find(node);
    if (it == cache_.end()) return;
    Cached& c = it->second;
    if (c.spilled != noHandle) {
        (void)fileSystem().close(c.spilled);
        // Takes off the same size that cached added to this counter, so the two must change
        // together.
        spilledBytes_ -= c.size;
    } else {
        inMemory_ -= c.size;
    }
    // The entry holds its own place in the order list, so that place goes before the entry does.
    cacheOrder_.erase(c.use);
    cache_.erase(it);
}

// Makes room for `incoming` bytes in memory, or among the temporary files,
// by dropping the files used longest ago.
void Reader::evict(std::int64_t incoming, bool spill) {
    const std::int64_t limit =
        spill ? std::max(settings_.cacheBytes * spillFactor, leastSpillRoom) : settings_.cacheBytes;
    std::int64_t projected = spill ? spilledBytes_ : inMemory_;
    std::vector<std::uint32_t> victims;
    // Goes from the file used longest ago. With a limit of 100, 80 held and 50 coming, files are
    // chosen until at most 50 remain. A file larger than the limit empties its side of the cache
    // and is still let in.
    for (auto it = cacheOrder_.rbegin(); it != cacheOrder_.rend() && projected + incoming > limit; ++it) {
        const Cached& c = cache_.at(*it);
        // Both sorts share one order list; dropping the other sort would free nothing where room
        // is needed.
        if ((c.spilled != noHandle) != spill) continue;
        victims.push_back(*it);
        projected -= c.size;
    }
    // Dropped only now, because drop erases from the list the loop above was walking.
    for (std::uint32_t node : victims) drop(node);
}

// Gives the unpacked file, unpacking it if need be, or null when it could not be kept. The pointer
// holds only until the entry is dropped, so it should be used before another file is asked for.
Reader::Cached* Reader::cached(std::uint32_t node) {
    if (auto it = cache_.find(node); it != cache_.end()) {
        cacheOrder_.erase(it->second.use);
        cacheOrder_.push_front(node);
        it->second.use = cacheOrder_.begin();
        return &it->second;
    }
    const FileRuntime& r = runtime_[node];
    // The length, or the announced one before the first unpacking.
    const std::int64_t expected = std::max<std::int64_t>(r.size, 0);
    Cached entry;
    // With a share of 64 MiB, a file expected to take more than 32 MiB goes to a temporary file,
    // so one file does not push most others out of memory.
    const bool spill = expected > settings_.cacheBytes / 2 && !settings_.temporaryDrive.empty();
    if (spill) {
        FileSystem& fs = fileSystem();
        std::random_device random;
        // Exclusive creation refuses a name already in use, so each attempt makes a new one. If
        // none works, the file is unpacked into memory instead.
        for (int attempt = 0; attempt < 8 && entry.spilled == noHandle; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "\\TOVA-MOUNT-%08X-%u.TMP", static_cast<unsigned>(random()), ++spillCount_);
            const std::string path = settings_.temporaryDrive + name;
            entry.spilled = fs.create(path, OpenMode::readWrite, CreateMode::exclusive);
            // Gone from the directory at once: it lives as long as its handle.
            if (entry.spilled != noHandle) (void)fs.remove(path);
        }
    }
    // Room is made where the file really goes, which is memory if no temporary file could be
    // created.
    evict(expected, entry.spilled != noHandle);
    // The announced size comes from the archive and may be far too large, so no more than the
    // memory share is reserved ahead.
    if (entry.spilled == noHandle) entry.memory.reserve(static_cast<std::size_t>(std::min<std::int64_t>(expected, settings_.cacheBytes)));
    if (unpackWhole(node, &entry) < 0) {
        // The entry is in neither the cache nor the counters yet, so the handle is all there is to
        // release.
        if (entry.spilled != noHandle) (void)fileSystem().close(entry.spilled);
        return nullptr;
    }
    entry.memory.shrink_to_fit();
    (entry.spilled != noHandle ? spilledBytes_ : inMemory_) += entry.size;
    cacheOrder_.push_front(node);
    entry.use = cacheOrder_.begin();
    auto [it, made] = cache_.emplace(node, std::move(entry));
    return &it->second;
}

int Reader::open(std::uint32_t node) {
    if (tree_.nodes[node].kind != NodeKind::file) return 0;
    if (!fileOf(node).packed) return 0;
    // Unpacking already at open settles the true size before the first read, and a failure to keep
    // the data shows here.
    return cached(node) ? 0 : -EIO;
}

std::int64_t Reader::read(std::uint32_t node, std::int64_t offset, std::span<std::uint8_t> out) {
    FileRuntime& r = runtime_[node];
    const ArchivedFile& f = fileOf(node);
    if (offset < 0) return -EINVAL;
    std::int64_t n = 0;
    if (f.packed) {
        Cached* c = cached(node);
        if (!c) return -EIO;
        // Reading at the end normally gives 0. For a bad file it gives an error unless salvage is
        // on, so that a copy of it does not pass for complete.
        if (offset >= c->size) return isBad(node) && !settings_.salvage ? -EIO : 0;
        n = std::min<std::int64_t>(std::ssize(out), c->size - offset);
        if (c->spilled != noHandle) {
            FileSystem& fs = fileSystem();
            // The offset fits in 32 bits because unpackWhole stops a file before it passes
            // INT32_MAX.
            if (fs.seek(c->spilled, static_cast<std::int32_t>(offset), Whence::set) < 0 ||
                readWhole(c->spilled, out.first(static_cast<std::size_t>(n))) < 0)
                return -EIO;
        } else {
            std::copy_n(c->memory.begin() + offset, n, out.begin());
        }
    } else {
        if (offset >= r.size) return isBad(node) && !settings_.salvage ? -EIO : 0;
        n = std::min<std::int64_t>(std::ssize(out), r.size - offset);
        const std::span<std::uint8_t> bytes = out.first(static_cast<std::size_t>(n));
        if (readPieces(f, offset, bytes) < 0) {
            if (!r.readFailed) noteFound(node, "a volume could not be read where its data lies.");
            r.readFailed = true;
            return -EIO;
        }
        // The CRC follows reads made in order; the read that reaches the end
        // takes in what it skipped.
        if (r.crc == CrcState::unknown && f.state == FileState::whole) {
            // If the CRC stands at 4096, a read at 4096 is taken in, while a read at 8192 or a
            // repeat of 0 leaves it where it is.
            if (offset == r.crcUpTo) {
                runningCrc = r.crcSoFar;
                r.crcSoFar = crcUpdate(bytes);
                r.crcUpTo += n;
            }
            // The skipped stretches are read again from the volumes, so the CRC is known before
            // the answer to this last read is given.
            if (offset + n == r.size && crcToEnd(node) < 0) return -EIO;
            if (r.crcUpTo == r.size) settleCrc(node, r.crcSoFar);
        }
    }
    // Must follow the CRC check: the read that reaches the end of a file with a wrong CRC fails at
    // once, though its bytes were read.
    if (offset + n >= r.size && isBad(node) && !settings_.salvage) return -EIO;
    return n;
}

std::size_t Reader::verifyAll() {
    std::size_t bad = 0;
    for (std::uint32_t n = 0; n < tree_.nodes.size(); ++n) {
        if (tree_.nodes[n].kind != NodeKind::file) continue;
        const ArchivedFile& f = fileOf(n);
        FileRuntime& r = runtime_[n];
        // Files already judged are not read a second time, and incomplete ones count as bad
        // without being read.
        if (f.state == FileState::whole && r.crc == CrcState::unknown) {
            if (f.packed) {
                (void)unpackWhole(n, nullptr);
            } else {
                // Any progress made by earlier reads is dropped, so the whole file is read afresh
                // from the volumes.
                r.crcUpTo = 0;
                r.crcSoFar = 0;
                if (crcToEnd(n) == 0) settleCrc(n, r.crcSoFar);
            }
        }
        if (isBad(n)) ++bad;
    }
    return bad;
}

std::string Reader::report(std::uint32_t set) const {
    std::string text = tree_.reports[set];
    std::lock_guard guard(reportLock_);
    if (!found_[set].empty()) text += "\nFound while reading:\n" + found_[set];
    return text;
}

}  // namespace tova::mount
