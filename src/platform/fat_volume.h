// FAT12 and FAT16 file systems on a floppy image or a raw floppy device
// (internal to src/platform): the boot sector's parameters, the FATs (every
// copy written in step), the root directory and subdirectories with their 8.3
// entries, and the clusters of files, read and written in place.
//
// Nothing here trusts the medium: every cluster number is checked against the
// volume before it is used and every chain walk is bounded, so a damaged boot
// sector or FAT gives Status::damaged, never a read outside the image or a
// loop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tova::fat {

// Where the sectors lie: an image file, a block device, or memory in tests.
class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    // 0, or the errno of the failure. Bytes past the end of an image file
    // read as zeros (a sparse or cut image).
    virtual int readAt(std::uint64_t offset, std::span<std::uint8_t> bytes) = 0;
    virtual int writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual bool writable() const = 0;
    // 0 once every byte written has reached the medium, or the errno.
    virtual int sync() { return 0; }
};

enum class Status : std::uint8_t {
    ok,
    notFound,      // no such file or directory
    exists,        // the name is taken
    denied,        // read-only, a directory where a file is wanted, and the like
    badName,       // not a valid 8.3 DOS name
    full,          // no free cluster left
    rootFull,      // no free entry left in the root directory
    damaged,       // the boot sector, a FAT or a chain is not what it must be
    readFault,     // the device failed (errno in hostError())
    writeFault,
    writeProtect,  // the medium cannot be written
};

// A floppy format, laid out as mkfs.fat lays it out.
struct Format {
    std::string_view name;
    std::uint32_t sectors;  // of 512 bytes
    std::uint8_t sectorsPerCluster;
    std::uint16_t rootEntries;
    std::uint16_t sectorsPerFat;
    std::uint8_t media;
    std::uint16_t sectorsPerTrack;
    std::uint16_t heads;

    std::uint32_t clusterBytes() const { return sectorsPerCluster * 512u; }
    std::uint32_t clusters() const;
    std::uint32_t freeBytes() const { return clusters() * clusterBytes(); }
    std::uint64_t imageBytes() const { return std::uint64_t{sectors} * 512; }
};

// fd360, fd720, fd1200, fd1440, fd2880; nullptr for another name.
const Format* formatNamed(std::string_view name);
// The format whose empty disk has `freeBytes` free; nullptr when none has.
const Format* formatWithFreeBytes(std::int64_t freeBytes);

// Writes an empty file system of `format` over the device: boot sector,
// both FATs, an empty root directory (the data area is left as it is).
Status formatDevice(BlockDevice& device, const Format& format, std::uint32_t serial);

// One 32-byte directory entry.
using ShortName = std::array<std::uint8_t, 11>;

struct Entry {
    ShortName name{};
    std::uint8_t attributes = 0;
    std::uint8_t caseFlags = 0;
    std::uint8_t createTenths = 0;
    std::uint16_t createTime = 0, createDate = 0, accessDate = 0;
    std::uint16_t clusterHigh = 0;
    std::uint16_t time = 0, date = 0;
    std::uint16_t cluster = 0;
    std::uint32_t size = 0;

    static Entry decode(const std::uint8_t* bytes);
    void encode(std::uint8_t* bytes) const;
};

inline constexpr std::uint8_t longNameAttributes = 0x0F;
inline constexpr std::uint8_t deletedMark = 0xE5;

// "NAME.EXT" -> the padded 11 bytes, upper case. With `strict` (a name to
// create) only the characters DOS allows in a short name are taken; without
// it any byte but the separators and wildcards (a name to look up). False for
// a name that is not 8.3. "." and ".." give their entries' names.
bool packName(std::string_view dosName, ShortName& out, bool strict);
// The 11 bytes as DOS shows them: "NAME.EXT", "NAME", the 0x05 lead byte
// given back as 0xE5.
std::string unpackName(const ShortName& name);
// A stored name as lookups compare it: a-z upper-cased on single bytes only.
ShortName foldedName(const std::uint8_t* stored);
// The checksum that ties long-name entries to their short name.
std::uint8_t nameChecksum(const ShortName& name);

struct Layout {
    std::uint32_t bytesPerSector = 512;
    std::uint32_t sectorsPerCluster = 1;
    std::uint32_t reservedSectors = 1;
    std::uint32_t fatCount = 2;
    std::uint32_t rootEntries = 0;
    std::uint32_t totalSectors = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint8_t media = 0;
    std::uint32_t serial = 0;
    int fatBits = 12;
    std::uint32_t clusterCount = 0;   // data clusters, numbered 2 .. clusterCount + 1
    std::uint32_t clusterBytes = 0;
    std::uint64_t fatOffset = 0;      // byte offsets in the device
    std::uint64_t rootOffset = 0;
    std::uint64_t dataOffset = 0;

    std::uint32_t lastCluster() const { return clusterCount + 1; }
    std::uint64_t clusterOffset(std::uint32_t cluster) const {
        return dataOffset + std::uint64_t{cluster - 2} * clusterBytes;
    }
};

// Reads the boot sector's parameters; Status::damaged when they describe no
// FAT12 or FAT16 volume that fits the rules.
Status parseBootSector(std::span<const std::uint8_t> sector, Layout& layout);

// A directory: 0 is the root, any other number the first cluster of a
// subdirectory.
using DirId = std::uint32_t;
inline constexpr DirId rootDir = 0;

// Where a file's clusters start and how many of its bytes count.
struct Chain {
    std::uint32_t first = 0;  // 0: no cluster yet
    std::uint32_t size = 0;
};

// The cluster at a position of a chain, remembered so that reading or
// writing on from there needs no walk from the start, and the chain's
// clusters as far as they were walked, so that a seek back (a header
// rewritten in place) finds its cluster at once.
struct Cursor {
    std::uint32_t first = 0;    // the chain it was found on
    std::uint32_t index = 0;
    std::uint32_t cluster = 0;  // 0: nothing remembered
    std::uint64_t generation = 0;
    std::vector<bool> seen;     // the clusters walked from the first: a loop shows
    std::vector<std::uint32_t> clusters;  // [i]: the chain's i-th cluster
};

class Volume {
public:
    explicit Volume(std::unique_ptr<BlockDevice> device);

    // Reads the boot sector and the FAT anew and forgets every directory it
    // had read; cursors of an earlier mount are no longer trusted.
    Status mount();
    const Layout& layout() const { return layout_; }
    BlockDevice& device() { return *device_; }
    // The errno of the last failed device access.
    int hostError() const { return hostError_; }
    std::uint32_t freeClusters() const { return freeClusters_; }
    std::uint64_t generation() const { return generation_; }
    // False until a mount succeeds; every other service then fails as damaged.
    bool mounted() const { return mounted_; }

    // -- directories
    // The entries of a directory as they stand (every 32-byte slot, up to the
    // end of its clusters); stays valid until the next change or mount.
    Status entries(DirId dir, std::span<const std::uint8_t>& bytes);
    // The slot of `name` in `dir` (long-name, deleted and label entries are
    // passed over), or Status::notFound.
    Status find(DirId dir, const ShortName& name, std::uint32_t& index, Entry& entry);
    // The volume label of the root, when it has one.
    std::optional<Entry> label();
    // A new entry in the first free slot; a subdirectory grows by a cluster
    // when it has none, the root cannot (Status::rootFull).
    Status add(DirId dir, const Entry& entry, std::uint32_t& index);
    // Writes the entry into its slot, the FAT sectors changed before it first
    // (in the same device write when they lie next to the slot, as the FATs
    // and the root directory do).
    Status update(DirId dir, std::uint32_t index, const Entry& entry);
    // Marks the slot deleted, with the long-name entries that belong to it.
    Status erase(DirId dir, std::uint32_t index);
    // Gives the slot's entry a new name; its long name no longer fits and goes.
    Status rename(DirId dir, std::uint32_t index, const ShortName& name);
    // A new subdirectory `entry.name` in `parent` with its "." and "..".
    Status makeDirectory(DirId parent, Entry entry, std::uint32_t& index);
    static DirId dirOf(const Entry& entry) { return entry.cluster; }

    // -- file data
    // Up to `bytes.size()` bytes from `position` (never past chain.size).
    Status read(const Chain& chain, Cursor& cursor, std::uint32_t position,
                std::span<std::uint8_t> bytes, std::uint32_t& got);
    // Stores the bytes at `position`, taking clusters as needed; `stored` is
    // short when no free cluster is left (not an error). Bytes between the
    // old end and `position` become zeros. chain.size grows with it. With
    // `recordNow` false the clusters it took stay to be written to the FATs
    // by the next flush or update (the entry that records the new size),
    // which writes both in one go.
    Status write(Chain& chain, Cursor& cursor, std::uint32_t position,
                 std::span<const std::uint8_t> bytes, std::uint32_t& stored, bool recordNow = true);
    // Frees every cluster of the chain.
    Status release(std::uint32_t first);
    // Frees the clusters past those that `chain.size` bytes need.
    Status trim(Chain& chain);
    // Writes the FAT sectors changed since the last flush to every copy.
    Status flush();
    // Flushes, then waits until the device holds what was written.
    Status sync();

    // -- the FAT itself (tests look at it)
    std::uint32_t next(std::uint32_t cluster) const;
    bool isEnd(std::uint32_t value) const { return value >= endMark(); }

private:
    struct DirImage {
        std::vector<std::uint32_t> clusters;  // empty for the root
        std::vector<std::uint8_t> bytes;
    };

    Status deviceRead(std::uint64_t offset, std::span<std::uint8_t> bytes);
    Status deviceWrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    std::uint32_t endMark() const { return layout_.fatBits == 12 ? 0xFF8u : 0xFFF8u; }
    void setNext(std::uint32_t cluster, std::uint32_t value);
    bool inRange(std::uint32_t cluster) const {
        return cluster >= 2 && cluster <= layout_.lastCluster();
    }
    // A free cluster marked as the end of a chain and linked after `last`
    // (0: a new chain); Status::full when there is none.
    Status allocate(std::uint32_t last, std::uint32_t& cluster);
    // The cluster at `index` of the chain; `count` is set to the clusters
    // the chain holds when it ends before `index` (Status::notFound).
    Status clusterAt(const Chain& chain, Cursor& cursor, std::uint32_t index,
                     std::uint32_t& cluster);
    std::uint32_t following(std::uint32_t cluster, std::uint32_t index, Cursor& cursor) const;
    // How many of the `remaining` bytes from position `at` (in cluster `c`)
    // lie in clusters that follow each other on the volume: one device
    // transfer. `index` and `last` are set to the run's last cluster.
    std::uint32_t runFrom(std::uint32_t c, std::uint32_t at, std::uint32_t remaining, Cursor& cursor,
                          std::uint32_t& index, std::uint32_t& last) const;
    void setCursor(Cursor& cursor, std::uint32_t first, std::uint32_t index, std::uint32_t cluster) const;
    Status loadDirectory(DirId dir, DirImage*& image);
    Status eraseLongName(DirImage& image, DirId dir, std::uint32_t index);
    std::uint64_t slotOffset(const DirImage& image, DirId dir, std::uint32_t index) const;
    Status writeSlot(const DirImage& image, DirId dir, std::uint32_t index);
    // The changed FAT sectors and a slot of the root directory as one device
    // write of everything between them, from what memory holds of it (the
    // FAT copies and the root directory are written through, so memory holds
    // what the medium has); Status::notFound when the span is too long to
    // be worth it.
    Status flushWithRootSlot(const DirImage& root, std::uint32_t index);
    Status zeroCluster(std::uint32_t cluster);

    std::unique_ptr<BlockDevice> device_;
    Layout layout_;
    std::vector<std::uint8_t> fat_;
    std::vector<bool> dirtySectors_;
    std::vector<std::uint8_t> scratch_;  // the span flushWithRootSlot writes
    std::uint32_t sectorShift_ = 9;  // log2 of bytesPerSector: no division per FAT entry
    std::uint32_t freeClusters_ = 0;
    std::uint32_t allocationHint_ = 2;
    std::uint64_t generation_ = 0;
    bool mounted_ = false;
    int hostError_ = 0;
    std::unordered_map<DirId, DirImage> directories_;
};

}  // namespace tova::fat
