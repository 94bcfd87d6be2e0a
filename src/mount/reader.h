// The bytes of the files tova-mount shows. A stored file is read in place
// from its pieces, at any offset, without reading what comes before; a packed
// file is unpacked once, whole, into a bounded cache (memory up to a limit,
// then a temporary file) and served from there. A file's CRC is checked once
// it has been read whole; a file known to be bad (incomplete, unreadable, a CRC
// error) fails with EIO at the read that reaches its end, unless salvage is
// asked for, so that a copy of it never ends as if all were well.
//
// Everything here runs the reading code's run-wide state (the volume
// handles, the unpacker, the CRC): callers hold the one reading lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mount/index.h"
#include "mount/tree.h"
#include "platform/dos.h"

namespace tova::mount {

struct ReaderSettings {
    bool salvage = false;                         // -o salvage
    std::int64_t cacheBytes = 64 * 1024 * 1024;   // -o cache=SIZE: memory for unpacked files
    std::string temporaryDrive;                   // e.g. "T:": where unpacked files that do not fit in memory go
};

// What is known of a file beyond the index.
enum class CrcState : std::uint8_t { unknown, good, bad };

struct FileRuntime {
    std::int64_t size = 0;      // as shown; a packed file's is its announced size until it is unpacked
    CrcState crc = CrcState::unknown;
    bool readFailed = false;    // a volume could not be read where its data lies
    // The CRC of the bytes from 0 to crcUpTo, as a stored file is read in order.
    std::int64_t crcUpTo = 0;
    std::uint16_t crcSoFar = 0;
    bool unpacked = false;      // the unpacked length is known
    bool resized = false;       // and it is not the one announced
    std::string status() const; // user.tova.status
};

class Reader {
public:
    Reader(const Index& index, const Tree& tree, ReaderSettings settings);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The lock that every call below is made under.
    std::mutex& lock() { return lock_; }

    const FileRuntime& runtime(std::uint32_t node) const;
    // Bytes from `offset` into `out`: the count, 0 at the end, or -EIO.
    std::int64_t read(std::uint32_t node, std::int64_t offset, std::span<std::uint8_t> out);
    // A file is opened: a packed one is unpacked now, so that its length is
    // known before it is read. 0, or -EIO.
    int open(std::uint32_t node);
    // Whether the kernel may keep what it read of the file and take its
    // length as shown: not for a bad file (every read of its end must
    // fail), nor for a packed one that unpacked to another length than its
    // record announced or is not unpacked.
    bool known(std::uint32_t node) const;
    bool isBad(std::uint32_t node) const;

    // -o verify: reads every file whole now. The number of files found bad.
    std::size_t verifyAll();

    // A set's report: what was known at mount time and what reads found since.
    std::string report(std::uint32_t set) const;

private:
    struct Cached {
        std::vector<std::uint8_t> memory;
        DosHandle spilled = noHandle;   // a temporary file holding the bytes
        std::int64_t size = 0;
        std::list<std::uint32_t>::iterator use;
    };

    DosHandle volumeHandle(std::uint32_t volume);
    int readPieces(const ArchivedFile& file, std::int64_t offset, std::span<std::uint8_t> out);
    int unpackWhole(std::uint32_t node, Cached* into);
    Cached* cached(std::uint32_t node);
    void settleCrc(std::uint32_t node, std::uint16_t crc);
    int crcToEnd(std::uint32_t node);
    void noteFound(std::uint32_t node, const std::string& what);
    void evict(std::int64_t incoming, bool spill);
    void drop(std::uint32_t node);
    const ArchivedFile& fileOf(std::uint32_t node) const;

    const Index& index_;
    const Tree& tree_;
    ReaderSettings settings_;
    std::mutex lock_;
    std::vector<FileRuntime> runtime_;  // by node

    // Open volumes, most recently used first.
    std::map<std::uint32_t, DosHandle> open_;
    std::list<std::uint32_t> openOrder_;

    std::map<std::uint32_t, Cached> cache_;
    std::list<std::uint32_t> cacheOrder_;  // most recently used first
    std::int64_t inMemory_ = 0, spilledBytes_ = 0;
    unsigned spillCount_ = 0;

    mutable std::mutex reportLock_;
    std::vector<std::string> found_;          // by set: lines added since the mount
};

}  // namespace tova::mount
