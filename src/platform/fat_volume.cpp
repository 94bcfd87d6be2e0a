// The FAT layer: boot sector, FATs, directories and file data on a device.
#include "platform/fat_volume.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace tova::fat {

namespace {

// Built byte by byte, so it needs no aligned pointer and does not depend on the host's byte order:
// 0x34 0x12 gives 0x1234.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
// Takes 32 bits and keeps the low 16, so put32 can pass its value unmasked; a value over 65535
// loses its upper half without notice.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// v & (v - 1) clears the lowest set bit, so nothing is left of a power of two. Zero would pass
// that test too and is ruled out first.
bool powerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr std::uint32_t entryBytes = 32;

// Bytes of one FAT copy that hold entries 0 .. last.
std::uint64_t fatBytesNeeded(int bits, std::uint32_t lastCluster) {
    // Entry n of a 12-bit FAT starts at byte n + n/2 and touches two bytes. For last cluster 355
    // that is 355 + 177 + 2 = 534 bytes, already more than one 512-byte sector.
    if (bits == 12) return std::uint64_t{lastCluster} + lastCluster / 2 + 2;
    return (std::uint64_t{lastCluster} + 1) * 2;
}

// The names must stay in lower case, as formatNamed() folds only its argument. A media byte does
// not identify a format: 0xF9 and 0xF0 each stand in two rows.
constexpr Format formats[] = {
    {"fd360", 720, 2, 112, 2, 0xFD, 9, 2},     {"fd720", 1440, 2, 112, 3, 0xF9, 9, 2},
    {"fd1200", 2400, 1, 224, 7, 0xF9, 15, 2},  {"fd1440", 2880, 1, 224, 9, 0xF0, 18, 2},
    {"fd2880", 5760, 2, 224, 9, 0xF0, 36, 2},
};

// A machine started from a data disk is told so and may start again.
constexpr std::uint8_t bootCode[] = {
    0x0E,              // push cs
    0x1F,              // pop ds
    0xBE, 0x5B, 0x7C,  // mov si, message
    0xAC,              // next: lodsb
    0x22, 0xC0,        // and al, al
    0x74, 0x0B,        // jz key
    0x56,              // push si
    0xB4, 0x0E,        // mov ah, 0Eh
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 10h
    0x5E,              // pop si
    0xEB, 0xF0,        // jmp next
    0x32, 0xE4,        // key: xor ah, ah
    0xCD, 0x16,        // int 16h
    0xCD, 0x19,        // int 19h
    0xEB, 0xFE,        // jmp $
};
// The terminating zero is copied with the text and ends the print loop. The text lands at 62 + 29
// = 91 (0x5B) in the sector, which is the address 0x7C5B in the code above, so a change in the
// code's length must change that operand too. Code and text together must end before byte 510.
constexpr char bootMessage[] = "This disk holds no system: put in a system disk and press a key.\r\n";

// The set for names taken strictly: no space and no lower case, which packName() has folded before
// it asks. strchr also finds the terminator, hence the test against 0.
bool shortNameChar(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    if (c >= 0x80) return true;  // katakana and double-byte characters
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

// Wider than shortNameChar(): a space, '+' or ';' passes, so a name already on a medium can still
// be looked up. The lower bound also keeps 0 away from strchr.
bool lookupChar(std::uint8_t c) {
    return c >= 0x20 && c != 0x7F && std::strchr("\\/:*?\"<>|", c) == nullptr;
}

}  // namespace

// Gives the form find() compares with. packName() makes upper-case names, so a slot that holds
// lower-case letters would otherwise never match.
ShortName foldedName(const std::uint8_t* stored) {
    ShortName n;
    std::memcpy(n.data(), stored, n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
        std::uint8_t c = n[i];
        // The second byte of a double-byte character can have the value of a lower-case letter and
        // must not be folded, so both bytes are stepped over. At 7 and 10 the field ends and no
        // second byte can follow; skipping from 7 would leave the first letter of the extension
        // unfolded.
        if (names::isLeadByte(c) && i != 7 && i != 10) {
            ++i;
            continue;
        }
        if (c >= 'a' && c <= 'z') n[i] = static_cast<std::uint8_t>(c - 'a' + 'A');
    }
    return n;
}

// ---------------------------------------------------------------------------
// Formats

std::uint32_t Format::clusters() const {
    // The root is rounded up to whole sectors: 112 entries take 3584 bytes, 7 sectors. For fd360
    // the data area is then 720 - 1 - 4 - 7 = 708 sectors, or 354 clusters. This assumes 512-byte
    // sectors, one reserved sector and two FATs, just as formatDevice() lays them out.
    std::uint32_t rootSectors = (rootEntries * entryBytes + 511) / 512;
    std::uint32_t data = sectors - 1 - 2u * sectorsPerFat - rootSectors;
    return data / sectorsPerCluster;
}

// Upper-case ASCII in the argument matches the table's lower case; an unknown name gives nullptr.
const Format* formatNamed(std::string_view name) {
    for (const auto& f : formats) {
        if (f.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = same && c == f.name[i];
        }
        if (same) return &f;
    }
    return nullptr;
}

// Only an exact count of free bytes matches; there is no rounding to the nearest format, and no
// match gives nullptr.
const Format* formatWithFreeBytes(std::int64_t freeBytes) {
    for (const auto& f : formats)
        if (f.freeBytes() == freeBytes) return &f;
    return nullptr;
}

// Writes the boot sector, both FATs and the root directory in one transfer from offset 0. The data
// area is left as it was: with each cluster marked free, its old contents belong to no file.
Status formatDevice(BlockDevice& device, const Format& f, std::uint32_t serial) {
    if (!device.writable()) return Status::writeProtect;
    std::uint32_t rootSectors = (f.rootEntries * entryBytes + 511) / 512;
    // For fd1440 this is 1 + 18 + 14 = 33 sectors, 16896 bytes. The zeros do real work: a zero FAT
    // entry is a free cluster, and a zero first byte in the root ends a directory search at once.
    std::vector<std::uint8_t> head((1 + 2u * f.sectorsPerFat + rootSectors) * 512, 0);
    std::uint8_t* b = head.data();
    // A short jump over the parameter block: 2 + 0x3C = 62, the offset where the boot code is
    // copied below.
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "MSDOS5.0", 8);
    put16(b + 11, 512);
    b[13] = f.sectorsPerCluster;
    put16(b + 14, 1);
    b[16] = 2;
    put16(b + 17, f.rootEntries);
    // This field has 16 bits, enough for the table's formats. parseBootSector() turns to the
    // 32-bit count at offset 32 only when this one is zero.
    put16(b + 19, f.sectors);
    b[21] = f.media;
    put16(b + 22, f.sectorsPerFat);
    put16(b + 24, f.sectorsPerTrack);
    put16(b + 26, f.heads);
    b[36] = 0x00;  // the first floppy drive
    b[38] = 0x29;  // the serial, label and type follow
    put32(b + 39, serial);
    std::memcpy(b + 43, "NO NAME    ", 11);
    std::memcpy(b + 54, "FAT12   ", 8);
    std::memcpy(b + 62, bootCode, sizeof bootCode);
    std::memcpy(b + 62 + sizeof bootCode, bootMessage, sizeof bootMessage);
    // The mark a PC BIOS looks for before it starts a disk; parseBootSector() does not ask for it.
    b[510] = 0x55;
    b[511] = 0xAA;
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
        // The second copy follows the first directly: for fd1440 they start at sectors 1 and 10.
        // The three bytes F0 FF FF read as the 12-bit entries 0xFF0 and 0xFFF, which is what
        // mount() checks to accept a copy.
        std::uint8_t* fat = b + 512 * (1 + copy * f.sectorsPerFat);
        fat[0] = f.media;  // entry 0 holds the media byte, entry 1 an end mark
        fat[1] = 0xFF;
        fat[2] = 0xFF;
    }
    int e = device.writeAt(0, head);
    // A device that claims to be writable can still refuse at the write itself, so EROFS is
    // reported as write protection here too.
    return e == 0 ? Status::ok : e == EROFS ? Status::writeProtect : Status::writeFault;
}

// ---------------------------------------------------------------------------
// Entries and names

Entry Entry::decode(const std::uint8_t* p) {
    // The fields are taken as stored, with no check or folding. Together they cover all 32 bytes,
    // so decode() followed by encode() gives back the same slot, including fields this layer does
    // not use, such as clusterHigh.
    Entry e;
    std::memcpy(e.name.data(), p, 11);
    e.attributes = p[11];
    e.caseFlags = p[12];
    e.createTenths = p[13];
    e.createTime = get16(p + 14);
    e.createDate = get16(p + 16);
    e.accessDate = get16(p + 18);
    e.clusterHigh = get16(p + 20);
    e.time = get16(p + 22);
    e.date = get16(p + 24);
    e.cluster = get16(p + 26);
    e.size = get32(p + 28);
    return e;
}

void Entry::encode(std::uint8_t* p) const {
    std::memcpy(p, name.data(), 11);
    p[11] = attributes;
    p[12] = caseFlags;
    p[13] = createTenths;
    put16(p + 14, createTime);
    put16(p + 16, createDate);
    put16(p + 18, accessDate);
    put16(p + 20, clusterHigh);
    put16(p + 22, time);
    put16(p + 24, date);
    put16(p + 26, cluster);
    put32(p + 28, size);
}

// Turns "readme.txt" into the padded form "README  TXT". A name that does not fit is refused, not
// shortened. On false the contents of `out` are not a usable name.
bool packName(std::string_view dosName, ShortName& out, bool strict) {
    out.fill(' ');
    if (dosName == "." || dosName == "..") {
        // These two names stand in the first slots of a subdirectory, so they can be looked up but
        // not given to a new entry.
        if (strict) return false;
        std::memcpy(out.data(), dosName.data(), dosName.size());
        return true;
    }
    // `used` counts bytes within the current field and `base` is where that field starts in `out`;
    // a dot switches from the 8-byte name to the 3-byte extension.
    std::size_t used = 0, limit = 8, base = 0;
    bool inExtension = false;
    for (std::size_t i = 0; i < dosName.size();) {
        auto c = static_cast<std::uint8_t>(dosName[i]);
        std::size_t n = names::charLength(dosName, i);
        if (n == 1 && c == '.') {
            // Refuses "A.B.C" and ".TXT". A dot at the end is accepted and adds nothing, so
            // "NAME." and "NAME" pack to the same bytes.
            if (inExtension || used == 0) return false;
            inExtension = true;
            base = 8;
            used = 0;
            limit = 3;
            ++i;
            continue;
        }
        if (n == 1) {
            if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
            if (names::isLeadByte(c)) return false;  // cut in two
            if (strict ? !shortNameChar(c) : !lookupChar(c)) return false;
        }
        // A double-byte character must fit its field whole: with 7 bytes used, one more makes 9
        // and the name is refused instead of being split between name and extension.
        if (used + n > limit) return false;
        out[base + used] = c;
        if (n == 2) out[base + used + 1] = static_cast<std::uint8_t>(dosName[i + 1]);
        used += n;
        i += n;
    }
    if (!inExtension && used == 0) return false;
    // Left as it is, that first byte would make the slot look deleted. unpackName() turns 0x05
    // back.
    if (out[0] == deletedMark) out[0] = 0x05;  // a name that begins with the byte 0xE5
    return true;
}

std::string unpackName(const ShortName& name) {
    // Only padding at the end of each field is dropped, so spaces inside a name stay. The
    // extension's end stops at 8, which means no extension and no dot.
    std::size_t baseEnd = 8, extEnd = 11;
    while (baseEnd > 0 && name[baseEnd - 1] == ' ') --baseEnd;
    while (extEnd > 8 && name[extEnd - 1] == ' ') --extEnd;
    std::string s(reinterpret_cast<const char*>(name.data()), baseEnd);
    if (!s.empty() && static_cast<std::uint8_t>(s[0]) == 0x05) s[0] = static_cast<char>(deletedMark);
    if (extEnd > 8) {
        s += '.';
        s.append(reinterpret_cast<const char*>(name.data()) + 8, extEnd - 8);
    }
    return s;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256: 'A' gives 0x41, a space
// after it gives 0x80 + 0x20 + 0x20 = 0xC0. It must run over the name as stored, not folded,
// because long-name slots carry the sum of the stored bytes.
std::uint8_t nameChecksum(const ShortName& name) {
    std::uint8_t sum = 0;
    for (std::uint8_t c : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    return sum;
}

// ---------------------------------------------------------------------------
// The boot sector

Status parseBootSector(std::span<const std::uint8_t> s, Layout& l) {
    // Fills `l` while it checks, so after a failure the layout is partly set and must not be used;
    // mount() keeps mounted_ false in that case.
    if (s.size() < 512) return Status::damaged;
    l = Layout{};
    l.bytesPerSector = get16(&s[11]);
    l.sectorsPerCluster = s[13];
    l.reservedSectors = get16(&s[14]);
    l.fatCount = s[16];
    l.rootEntries = get16(&s[17]);
    // A zero 16-bit count means the real one is in the 32-bit field.
    l.totalSectors = get16(&s[19]) ? get16(&s[19]) : get32(&s[32]);
    l.media = s[21];
    l.sectorsPerFat = get16(&s[22]);
    // The later arithmetic rests on these limits. A zero cluster size would divide by zero below,
    // and setNext() finds a FAT sector by shifting, which needs a power of two. The media byte
    // must be plausible because mount() judges the FAT copies by it.
    if (!powerOfTwo(l.bytesPerSector) || l.bytesPerSector < 128 || l.bytesPerSector > 4096 ||
        !powerOfTwo(l.sectorsPerCluster) || l.reservedSectors == 0 || l.fatCount == 0 ||
        l.fatCount > 4 || l.rootEntries == 0 || l.sectorsPerFat == 0 ||
        (l.media != 0xF0 && l.media < 0xF8))
        return Status::damaged;
    std::uint64_t rootSectors =
        (std::uint64_t{l.rootEntries} * entryBytes + l.bytesPerSector - 1) / l.bytesPerSector;
    std::uint64_t dataStart =
        l.reservedSectors + std::uint64_t{l.fatCount} * l.sectorsPerFat + rootSectors;
    // Also keeps the subtraction below from wrapping round when the tables claim more sectors than
    // the volume has.
    if (dataStart >= l.totalSectors) return Status::damaged;
    std::uint64_t clusters = (l.totalSectors - dataStart) / l.sectorsPerCluster;
    if (clusters < 1 || clusters >= 65525) return Status::damaged;  // none, or FAT32
    l.clusterCount = static_cast<std::uint32_t>(clusters);
    // The number of clusters alone decides the width; the "FAT12" text that formatDevice() writes
    // at offset 54 is not consulted. A fd1440 disk has (2880 - 33) / 1 = 2847 clusters and so 12
    // bits.
    l.fatBits = clusters < 4085 ? 12 : 16;
    // Each cluster must have its entry in the table, or next() would read past the end of fat_.
    // For fd1440 the last cluster, 2848, needs 2848 + 1424 + 2 = 4274 bytes and 9 sectors give
    // 4608.
    if (fatBytesNeeded(l.fatBits, l.lastCluster()) >
        std::uint64_t{l.sectorsPerFat} * l.bytesPerSector)
        return Status::damaged;
    l.clusterBytes = l.bytesPerSector * l.sectorsPerCluster;
    l.fatOffset = std::uint64_t{l.reservedSectors} * l.bytesPerSector;
    // The root follows the last FAT copy. For fd1440 the FATs begin at byte 512, the root at 19 *
    // 512 = 9728 and the data at 33 * 512 = 16896. flushWithRootSlot() relies on FATs and root
    // being neighbours.
    l.rootOffset = l.fatOffset + std::uint64_t{l.fatCount} * l.sectorsPerFat * l.bytesPerSector;
    l.dataOffset = dataStart * l.bytesPerSector;
    // The serial number is only there when the 0x29 mark precedes it; without the mark those bytes
    // mean nothing and 0 is kept.
    l.serial = s[38] == 0x29 ? get32(&s[39]) : 0;
    return Status::ok;
}

// ---------------------------------------------------------------------------
// The volume

Volume::Volume(std::unique_ptr<BlockDevice> device) : device_(std::move(device)) {}

// The status is what callers act on; the host's error number is put aside in hostError_. A later
// success does not clear it, so it has meaning only after a failure.
Status Volume::deviceRead(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    int e = device_->readAt(offset, bytes);
    if (e == 0) return Status::ok;
    hostError_ = e;
    return Status::readFault;
}

Status Volume::deviceWrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // Asked before the write, so a protected device is not even tried, and hostError_ gets the
    // same EROFS a refused write would give.
    if (!device_->writable()) {
        hostError_ = EROFS;
        return Status::writeProtect;
    }
    int e = device_->writeAt(offset, bytes);
    if (e == 0) return Status::ok;
    hostError_ = e;
    return e == EROFS ? Status::writeProtect : Status::writeFault;
}

Status Volume::mount() {
    // State of the former medium is dropped before the first read. If the mount then fails, the
    // volume stays unmounted, and cursors made earlier no longer match the generation and are
    // rebuilt.
    ++generation_;
    mounted_ = false;
    directories_.clear();
    fat_.clear();
    std::vector<std::uint8_t> boot(512);
    if (Status s = deviceRead(0, boot); s != Status::ok) return s;
    if (Status s = parseBootSector(boot, layout_); s != Status::ok) return s;
    const std::size_t fatBytes = std::size_t{layout_.sectorsPerFat} * layout_.bytesPerSector;
    // The first copy whose entry 0 holds the media byte is the FAT; a copy
    // found damaged is written over with it at the next change.
    std::vector<std::uint8_t> copy(fatBytes);
    // fatCount stands for "none chosen yet"; the loop ends as soon as a copy passes.
    std::uint32_t chosen = layout_.fatCount;
    for (std::uint32_t k = 0; k < layout_.fatCount && chosen == layout_.fatCount; ++k) {
        if (Status s = deviceRead(layout_.fatOffset + std::uint64_t{k} * fatBytes, copy); s != Status::ok)
            return s;
        // Byte 0 must be the media byte and the low four bits of byte 1 set: entry 0 of a 12-bit
        // FAT is 0xFF0 for media 0xF0, stored as F0 FF.
        if (copy[0] == layout_.media && (copy[1] & 0x0F) == 0x0F) chosen = k;
    }
    if (chosen == layout_.fatCount) return Status::damaged;
    fat_ = std::move(copy);
    dirtySectors_.assign(layout_.sectorsPerFat, chosen != 0);
    sectorShift_ = static_cast<std::uint32_t>(std::countr_zero(layout_.bytesPerSector));
    // Counted once from the table; from here on setNext() keeps the number right, so allocate()
    // can tell a full disk without a search.
    freeClusters_ = 0;
    for (std::uint32_t c = 2; c <= layout_.lastCluster(); ++c)
        if (next(c) == 0) ++freeClusters_;
    allocationHint_ = 2;
    mounted_ = true;
    return Status::ok;
}

// Gives the raw link: 0 for a free cluster, otherwise the next cluster, an end mark or a damaged
// value, which callers sort out with isEnd() and inRange(). The argument must not exceed the last
// cluster.
std::uint32_t Volume::next(std::uint32_t cluster) const {
    if (layout_.fatBits == 12) {
        // Two 12-bit entries share three bytes. With 03 40 00 at bytes 3 to 5, cluster 2 reads
        // 0x4003 & 0xFFF = 3, and cluster 3 starts at byte 4 and reads 0x0040 >> 4 = 4.
        std::size_t o = cluster + cluster / 2;
        const std::uint32_t v = fat_[o] | std::uint32_t{fat_[o + 1]} << 8;
        return cluster & 1 ? v >> 4 : v & 0xFFF;
    }
    std::size_t o = std::size_t{cluster} * 2;
    return fat_[o] | std::uint32_t{fat_[o + 1]} << 8;
}

// Changes to the table in memory go through here, so that the free count and the dirty sectors
// stay in step with it. Nothing reaches the device until flush().
void Volume::setNext(std::uint32_t cluster, std::uint32_t value) {
    std::uint32_t before = next(cluster);
    if (before == 0 && value != 0) --freeClusters_;
    if (before != 0 && value == 0) ++freeClusters_;
    std::size_t o;
    if (layout_.fatBits == 12) {
        o = cluster + cluster / 2;
        if (cluster & 1) {
            // The shared middle byte holds four bits of the even neighbour, which must survive.
            // Storing 0xABC for an odd cluster puts C in the upper half of the first byte and AB
            // in the second.
            fat_[o] = static_cast<std::uint8_t>((fat_[o] & 0x0F) | ((value << 4) & 0xF0));
            fat_[o + 1] = static_cast<std::uint8_t>(value >> 4);
        } else {
            fat_[o] = static_cast<std::uint8_t>(value);
            fat_[o + 1] = static_cast<std::uint8_t>((fat_[o + 1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    } else {
        o = std::size_t{cluster} * 2;
        fat_[o] = static_cast<std::uint8_t>(value);
        fat_[o + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    // A 12-bit entry can cross a sector border: cluster 341 starts at byte 341 + 170 = 511, so its
    // second byte is in the next sector. With one mark only, half the change would stay unwritten.
    dirtySectors_[o >> sectorShift_] = true;
    dirtySectors_[(o + 1) >> sectorShift_] = true;
}

Status Volume::flush() {
    if (!mounted_) return Status::damaged;
    const std::uint32_t bps = layout_.bytesPerSector;
    const std::uint64_t fatBytes = std::uint64_t{layout_.sectorsPerFat} * bps;
    // Neighbouring dirty sectors are gathered into one run, so each FAT copy gets a single write
    // per run.
    for (std::uint32_t s = 0; s < dirtySectors_.size();) {
        if (!dirtySectors_[s]) {
            ++s;
            continue;
        }
        std::uint32_t end = s;
        while (end < dirtySectors_.size() && dirtySectors_[end]) ++end;
        std::span<const std::uint8_t> run(fat_.data() + std::size_t{s} * bps, std::size_t{end - s} * bps);
        for (std::uint32_t k = 0; k < layout_.fatCount; ++k)
            if (Status st = deviceWrite(layout_.fatOffset + k * fatBytes + std::uint64_t{s} * bps, run);
                st != Status::ok)
                return st;
        // The marks are cleared only when the run is in all copies. After a failure they stay set,
        // and the next flush() writes that run again.
        for (std::uint32_t i = s; i < end; ++i) dirtySectors_[i] = false;
        s = end;
    }
    return Status::ok;
}

// The table must go to the device before the device is asked to settle, or the newest links would
// be missing from what it makes permanent.
Status Volume::sync() {
    if (Status s = flush(); s != Status::ok) return s;
    int e = device_->sync();
    if (e == 0) return Status::ok;
    hostError_ = e;
    return e == EROFS ? Status::writeProtect : Status::writeFault;
}

// Takes a free cluster and hangs it after `last`, or starts a new chain when `last` is 0. Only
// memory changes; the caller has to flush(). `cluster` is set only on success.
Status Volume::allocate(std::uint32_t last, std::uint32_t& cluster) {
    if (!mounted_) return Status::damaged;
    if (freeClusters_ == 0) return Status::full;
    // The search begins just after the chain's end, so that growing files tend to lie in one piece
    // and runFrom() can move several clusters in one transfer. It wraps round, looking at each
    // cluster once.
    std::uint32_t start = last != 0 && last < layout_.lastCluster() ? last + 1 : allocationHint_;
    if (!inRange(start)) start = 2;
    std::uint32_t c = start;
    for (std::uint32_t n = 0; n < layout_.clusterCount; ++n) {
        if (next(c) == 0) {
            // The new cluster gets its end mark before the chain points at it. That also takes it
            // out of the free ones.
            setNext(c, layout_.fatBits == 12 ? 0xFFF : 0xFFFF);
            if (last != 0) setNext(last, c);
            cluster = c;
            allocationHint_ = c < layout_.lastCluster() ? c + 1 : 2;
            return Status::ok;
        }
        c = c < layout_.lastCluster() ? c + 1 : 2;
    }
    freeClusters_ = 0;
    return Status::full;
}

Status Volume::clusterAt(const Chain& chain, Cursor& cursor, std::uint32_t index,
                         std::uint32_t& cluster) {
    if (!mounted_) return Status::damaged;
    if (chain.first == 0) return Status::notFound;
    if (!inRange(chain.first)) return Status::damaged;
    // A cursor remembers the chain walked so far. It is thrown away when it belongs to another
    // chain or when the generation has moved on, because the clusters it lists may since have been
    // freed and given to another file.
    if (cursor.first != chain.first || cursor.generation != generation_ || cursor.clusters.empty() ||
        cursor.clusters.front() != chain.first || cursor.seen.empty()) {
        cursor = Cursor{};
        cursor.seen.assign(layout_.lastCluster() + 1, false);
        cursor.seen[chain.first] = true;
        cursor.clusters.push_back(chain.first);
    }
    // A step back, or forward within the known part, is a plain lookup; only the unknown rest of a
    // chain is walked through the FAT.
    if (index < cursor.clusters.size()) {
        cluster = cursor.clusters[index];
        setCursor(cursor, chain.first, index, cluster);
        return Status::ok;
    }
    std::uint32_t i = static_cast<std::uint32_t>(cursor.clusters.size() - 1);
    std::uint32_t c = cursor.clusters.back();
    while (i < index) {
        std::uint32_t v = next(c);
        if (isEnd(v)) {
            // On notFound the cursor stands on the chain's last cluster. write() depends on this
            // to know how many clusters there are and where to attach more.
            setCursor(cursor, chain.first, i, c);
            return Status::notFound;
        }
        // A free or out-of-range link, or a cluster met before: a loop.
        if (!inRange(v) || cursor.seen[v]) {
            // The partial walk is dropped so that a later call starts afresh and does not build on
            // a damaged chain.
            cursor = Cursor{};
            return Status::damaged;
        }
        cursor.seen[v] = true;
        cursor.clusters.push_back(v);
        c = v;
        ++i;
    }
    setCursor(cursor, chain.first, i, c);
    cluster = c;
    return Status::ok;
}

// The cluster after `cluster`, the chain's `index`-th, when it is the next
// one on the volume too (one device transfer covers both); 0 otherwise.
std::uint32_t Volume::following(std::uint32_t cluster, std::uint32_t index, Cursor& cursor) const {
    // Beyond the known part the cursor may be extended only from its last cluster, or its list
    // would have a gap. A neighbour already seen means a loop and ends the run; clusterAt() then
    // reports the damage.
    std::uint32_t v = cluster + 1;
    if (next(cluster) != v || !inRange(v) || cursor.seen.size() <= v) return 0;
    if (index + 1 < cursor.clusters.size()) return cursor.clusters[index + 1] == v ? v : 0;
    if (cursor.seen[v] || index + 1 != cursor.clusters.size() || cursor.clusters[index] != cluster) return 0;
    cursor.seen[v] = true;
    cursor.clusters.push_back(v);
    return v;
}

void Volume::setCursor(Cursor& cursor, std::uint32_t first, std::uint32_t index,
                       std::uint32_t cluster) const {
    cursor.first = first;
    cursor.index = index;
    cursor.cluster = cluster;
    cursor.generation = generation_;
}

// Tells how many bytes from file offset `at` can go in one transfer, and leaves `index` and `last`
// at the cluster where they end. With 1024-byte clusters, at = 1500 and 3000 bytes to go, the
// first cluster gives 1024 - 476 = 548, then 1024, 1024 and 404 follow if the clusters are
// neighbours.
std::uint32_t Volume::runFrom(std::uint32_t c, std::uint32_t at, std::uint32_t remaining, Cursor& cursor,
                              std::uint32_t& index, std::uint32_t& last) const {
    const std::uint32_t cb = layout_.clusterBytes;
    std::uint32_t length = std::min(remaining, cb - at % cb);
    last = c;
    index = at / cb;
    while (length < remaining) {
        const std::uint32_t v = following(last, index, cursor);
        if (v == 0) break;
        last = v;
        ++index;
        length += std::min(remaining - length, cb);
    }
    return length;
}

Status Volume::read(const Chain& chain, Cursor& cursor, std::uint32_t position,
                    std::span<std::uint8_t> bytes, std::uint32_t& got) {
    got = 0;
    // Reading at or past the end is a success with no bytes, not an error.
    if (position >= chain.size) return Status::ok;
    const std::uint32_t cb = layout_.clusterBytes;
    // Cut to the file's size, so the unused tail of the last cluster is not handed out.
    const std::uint32_t want =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), chain.size - position));
    while (got < want) {
        std::uint32_t at = position + got;
        std::uint32_t c;
        Status s = clusterAt(chain, cursor, at / cb, c);
        if (s == Status::notFound) return Status::damaged;  // shorter than its size
        if (s != Status::ok) return s;
        // One device read for a run of clusters that follow each other.
        std::uint32_t index, last;
        const std::uint32_t length = runFrom(c, at, want - got, cursor, index, last);
        if (Status r = deviceRead(layout_.clusterOffset(c) + at % cb, bytes.subspan(got, length));
            r != Status::ok) {
            cursor = Cursor{};  // it may have looked past what it reached
            return r;
        }
        setCursor(cursor, chain.first, index, last);
        // `got` grows with each finished run, so after a failure it still tells how many bytes are
        // good.
        got += length;
    }
    return Status::ok;
}

// A full disk is not an error status: the call returns ok with `stored` smaller than asked. Only
// the chain in memory and, with recordNow, the FAT are brought up to date; the directory entry
// with the new size and first cluster is left to the caller, through update().
Status Volume::write(Chain& chain, Cursor& cursor, std::uint32_t position,
                     std::span<const std::uint8_t> bytes, std::uint32_t& stored, bool recordNow) {
    stored = 0;
    if (bytes.empty()) return Status::ok;
    const std::uint32_t cb = layout_.clusterBytes;
    const std::uint64_t end = std::uint64_t{position} + bytes.size();
    // Counts clusters from the file's start, rounded up: 100 bytes at position 1000 end at 1100
    // and need 2 clusters of 1024.
    const std::uint32_t needed = static_cast<std::uint32_t>((end + cb - 1) / cb);

    // Clusters up to the one that holds the last byte, as many as are free.
    std::uint32_t have = 0, last = 0;
    if (chain.first != 0) {
        std::uint32_t c;
        Status s = clusterAt(chain, cursor, needed - 1, c);
        if (s == Status::ok) {
            have = needed;
        } else if (s == Status::notFound) {
            // Read from where clusterAt() left the cursor. If 5 clusters are needed and the chain
            // has 3, the index is 2, so `have` is 3 and two more are taken after `last`.
            have = cursor.index + 1;
            last = cursor.cluster;
            // Fewer clusters than its size needs: the data past them is lost.
            if (std::uint64_t{have} * cb < chain.size) return Status::damaged;
        } else {
            return s;
        }
    }
    // Running out only ends the loop; the data is then cut to the clusters there are.
    Status full = Status::ok;
    while (have < needed) {
        std::uint32_t c;
        full = allocate(last, c);
        if (full != Status::ok) break;
        if (chain.first == 0) chain.first = c;
        last = c;
        ++have;
    }
    const std::uint64_t room = std::uint64_t{have} * cb;
    // Not one byte would fit, so clusters just taken for the gap are given back. An empty file
    // written at 5000 with two free clusters of 1024 gets room for 2048 and ends with no cluster
    // at all.
    if (room <= position) {
        stored = 0;
        Status t = trim(chain);
        return t;
    }
    const std::uint32_t usableEnd = static_cast<std::uint32_t>(std::min(end, room));

    // Runs of following clusters, each one device write.
    auto put = [&](std::uint32_t from, std::uint32_t to, auto source) -> Status {
        std::uint32_t at = from;
        while (at < to) {
            std::uint32_t c;
            // The clusters were secured above, so a chain that ends early here can only be
            // damaged.
            if (Status s = clusterAt(chain, cursor, at / cb, c); s != Status::ok)
                return s == Status::notFound ? Status::damaged : s;
            std::uint32_t index, lastInRun;
            const std::uint32_t length = runFrom(c, at, to - at, cursor, index, lastInRun);
            if (Status s = source(layout_.clusterOffset(c) + at % cb, at, length); s != Status::ok) {
                cursor = Cursor{};  // it may have looked past what it reached
                return s;
            }
            setCursor(cursor, chain.first, index, lastInRun);
            at += length;
        }
        return Status::ok;
    };
    if (chain.size < position) {
        // The bytes between the old end and the position are zeros.
        static const std::vector<std::uint8_t> zeros(65536, 0);
        Status s = put(chain.size, position, [&](std::uint64_t offset, std::uint32_t, std::uint32_t length) {
            for (std::uint32_t done = 0; done < length;) {
                // A long gap is filled from the one 64 KB block: 100000 bytes go out as 65536 and
                // 34464.
                std::uint32_t n = std::min<std::uint32_t>(length - done, static_cast<std::uint32_t>(zeros.size()));
                if (Status w = deviceWrite(offset + done, std::span(zeros).first(n)); w != Status::ok) return w;
                done += n;
            }
            return Status::ok;
        });
        if (s != Status::ok) return s;
        // The size moves up once the zeros are written, so if the data itself then fails, the
        // chain's size covers only what was really filled.
        chain.size = position;
    }
    Status s = put(position, usableEnd, [&](std::uint64_t offset, std::uint32_t at, std::uint32_t length) {
        return deviceWrite(offset, bytes.subspan(at - position, length));
    });
    if (s != Status::ok) return s;
    // Writing inside a file must not shorten it, hence the larger of the two ends.
    chain.size = std::max(chain.size, usableEnd);
    stored = usableEnd - position;
    // The clusters the data took are recorded only once the data is there.
    return recordNow ? flush() : Status::ok;
}

// Frees a whole chain and writes the FAT. A `first` of 0 frees nothing but still flushes.
Status Volume::release(std::uint32_t first) {
    if (!mounted_) return Status::damaged;
    ++generation_;  // what a cursor knows of a chain may be freed now
    std::uint32_t c = first;
    Status result = Status::ok;
    for (std::uint32_t n = 0; n <= layout_.clusterCount && c != 0; ++n) {
        if (!inRange(c)) {
            result = Status::damaged;
            break;
        }
        // The link has to be read before the entry is cleared, or the rest of the chain would be
        // out of reach. The count in the loop bounds the walk.
        std::uint32_t v = next(c);
        if (v == 0) {
            result = Status::damaged;  // a free cluster in a chain (or a loop met again)
            break;
        }
        setNext(c, 0);
        if (isEnd(v)) break;
        c = v;
    }
    Status f = flush();
    // Damage in the chain is reported ahead of a failed write. The flush is done in both cases, so
    // clusters freed before the damage are recorded.
    return result != Status::ok ? result : f;
}

// Cuts the chain to the clusters its size needs: 1025 bytes keep 2 clusters of 1024, and size 0
// keeps none.
Status Volume::trim(Chain& chain) {
    const std::uint32_t cb = layout_.clusterBytes;
    const std::uint32_t keep = static_cast<std::uint32_t>((std::uint64_t{chain.size} + cb - 1) / cb);
    if (chain.first == 0) return Status::ok;
    if (keep == 0) {
        std::uint32_t first = chain.first;
        // Cleared before the release, so the chain does not point at freed clusters even if
        // writing the FAT fails.
        chain.first = 0;
        return release(first);
    }
    Cursor cursor;
    std::uint32_t c;
    // Too short a chain is not this function's concern: there is nothing to cut, so it succeeds.
    if (Status s = clusterAt(chain, cursor, keep - 1, c); s != Status::ok)
        return s == Status::notFound ? Status::ok : s;
    std::uint32_t v = next(c);
    if (isEnd(v)) return flush();
    // The kept part is closed first; release() then frees the tail and its flush() records both
    // changes.
    setNext(c, layout_.fatBits == 12 ? 0xFFF : 0xFFFF);
    if (!inRange(v)) {
        flush();
        return Status::damaged;
    }
    return release(v);
}

// ---------------------------------------------------------------------------
// Directories

Status Volume::loadDirectory(DirId dir, DirImage*& image) {
    // Directories are read once and then served from directories_, which add(), update() and the
    // others change along with the medium. An image is stored only when all of it was read, so a
    // failed read leaves no half directory behind.
    if (!mounted_) return Status::damaged;
    if (auto it = directories_.find(dir); it != directories_.end()) {
        image = &it->second;
        return Status::ok;
    }
    DirImage d;
    // The root is a fixed area with no chain, so its `clusters` stays empty; code that uses them
    // has to set the root apart.
    if (dir == rootDir) {
        d.bytes.resize(std::size_t{layout_.rootEntries} * entryBytes);
        if (Status s = deviceRead(layout_.rootOffset, d.bytes); s != Status::ok) return s;
    } else {
        if (!inRange(dir)) return Status::damaged;
        std::vector<bool> seen(layout_.lastCluster() + 1, false);
        for (std::uint32_t c = dir;;) {
            if (seen[c]) return Status::damaged;  // the chain comes back on itself
            seen[c] = true;
            d.clusters.push_back(c);
            std::uint32_t v = next(c);
            if (isEnd(v)) break;
            if (!inRange(v)) return Status::damaged;
            c = v;
        }
        // The size comes from the length of the chain, since the entry of a directory holds size
        // 0.
        d.bytes.resize(d.clusters.size() * std::size_t{layout_.clusterBytes});
        for (std::size_t i = 0; i < d.clusters.size(); ++i) {
            std::span<std::uint8_t> part(d.bytes.data() + i * layout_.clusterBytes, layout_.clusterBytes);
            if (Status s = deviceRead(layout_.clusterOffset(d.clusters[i]), part); s != Status::ok) return s;
        }
    }
    image = &(directories_[dir] = std::move(d));
    return Status::ok;
}

// With clusters of 1024 bytes, slot 40 is at byte 1280: the second cluster of the directory, 256
// bytes in.
std::uint64_t Volume::slotOffset(const DirImage& image, DirId dir, std::uint32_t index) const {
    std::uint64_t byte = std::uint64_t{index} * entryBytes;
    if (dir == rootDir) return layout_.rootOffset + byte;
    return layout_.clusterOffset(image.clusters[byte / layout_.clusterBytes]) + byte % layout_.clusterBytes;
}

// Sends one slot as it stands in memory, so the image must be changed before the call.
Status Volume::writeSlot(const DirImage& image, DirId dir, std::uint32_t index) {
    std::span<const std::uint8_t> slot(image.bytes.data() + std::size_t{index} * entryBytes, entryBytes);
    return deviceWrite(slotOffset(image, dir, index), slot);
}

Status Volume::zeroCluster(std::uint32_t cluster) {
    std::vector<std::uint8_t> zeros(layout_.clusterBytes, 0);
    return deviceWrite(layout_.clusterOffset(cluster), zeros);
}

// The view points into the kept image. It must not be held across add(), which may grow the image,
// or across mount(), which drops it.
Status Volume::entries(DirId dir, std::span<const std::uint8_t>& bytes) {
    DirImage* image;
    if (Status s = loadDirectory(dir, image); s != Status::ok) return s;
    bytes = image->bytes;
    return Status::ok;
}

// `name` must be in the upper-case, padded form that packName() makes, as only the stored side is
// folded here.
Status Volume::find(DirId dir, const ShortName& name, std::uint32_t& index, Entry& entry) {
    DirImage* image;
    if (Status s = loadDirectory(dir, image); s != Status::ok) return s;
    const std::uint32_t count = static_cast<std::uint32_t>(image->bytes.size() / entryBytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = image->bytes.data() + std::size_t{i} * entryBytes;
        if (p[0] == 0) break;  // nothing is used past this slot
        if (p[0] == deletedMark) continue;
        // Neither long-name pieces nor a volume label name a file, though their bytes could happen
        // to match one.
        if ((p[11] & 0x3F) == longNameAttributes || (p[11] & 0x08)) continue;
        if (foldedName(p) == name) {
            index = i;
            entry = Entry::decode(p);
            return Status::ok;
        }
    }
    return Status::notFound;
}

// A root that cannot be read gives the same empty result as a volume without a label.
std::optional<Entry> Volume::label() {
    DirImage* image;
    if (loadDirectory(rootDir, image) != Status::ok) return std::nullopt;
    for (std::size_t i = 0; i + entryBytes <= image->bytes.size(); i += entryBytes) {
        const std::uint8_t* p = image->bytes.data() + i;
        if (p[0] == 0) break;
        if (p[0] == deletedMark || (p[11] & 0x3F) == longNameAttributes) continue;
        // The label bit must be set and the directory bit clear.
        if ((p[11] & 0x18) == 0x08) return Entry::decode(p);
    }
    return std::nullopt;
}

// Takes the first deleted or unused slot and writes the entry there. It does not look for an entry
// of the same name; that is for the caller to settle first.
Status Volume::add(DirId dir, const Entry& entry, std::uint32_t& index) {
    DirImage* image;
    if (Status s = loadDirectory(dir, image); s != Status::ok) return s;
    const std::uint32_t count = static_cast<std::uint32_t>(image->bytes.size() / entryBytes);
    std::uint32_t slot = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t b = image->bytes[std::size_t{i} * entryBytes];
        if (b == 0 || b == deletedMark) {
            slot = i;
            break;
        }
    }
    if (slot == count) {
        // The root's place on the medium is fixed, so it can be full while clusters are still
        // free.
        if (dir == rootDir) return Status::rootFull;
        // The subdirectory grows by a cluster of empty slots.
        std::uint32_t c;
        if (Status s = allocate(image->clusters.back(), c); s != Status::ok) return s;
        // The zeros must be on the medium before the FAT links the cluster; otherwise its old
        // contents would be read as directory entries.
        if (Status s = zeroCluster(c); s != Status::ok) {
            // The FAT has not been written since allocate(), so taking both links back in memory
            // is enough to undo the growth.
            setNext(image->clusters.back(), layout_.fatBits == 12 ? 0xFFF : 0xFFFF);
            setNext(c, 0);
            return s;
        }
        if (Status s = flush(); s != Status::ok) return s;
        image->clusters.push_back(c);
        // The slot chosen above equals the old number of slots, which is now the first one of the
        // new cluster.
        image->bytes.resize(image->bytes.size() + layout_.clusterBytes, 0);
    }
    entry.encode(image->bytes.data() + std::size_t{slot} * entryBytes);
    if (Status s = writeSlot(*image, dir, slot); s != Status::ok) {
        // The unwritten entry must not be found later. A zero here would end searches at this slot
        // and hide used ones behind it, so the deleted mark is set.
        image->bytes[std::size_t{slot} * entryBytes] = deletedMark;
        return s;
    }
    index = slot;
    return Status::ok;
}

Status Volume::update(DirId dir, std::uint32_t index, const Entry& entry) {
    DirImage* image;
    Status s = loadDirectory(dir, image);
    if (s == Status::ok && std::size_t{index} * entryBytes >= image->bytes.size()) s = Status::notFound;
    if (s != Status::ok) {
        // Clusters a write took are recorded all the same: lost at worst,
        // never free on the medium under a file that holds them.
        (void)flush();
        return s;
    }
    entry.encode(image->bytes.data() + std::size_t{index} * entryBytes);
    if (dir == rootDir) {
        // Tries to put FAT and entry out in one transfer. notFound here means only that this way
        // does not suit, and the two separate steps below take over.
        s = flushWithRootSlot(*image, index);
        if (s != Status::notFound) return s;
    }
    // The clusters first, then the entry that points at them.
    if (s = flush(); s != Status::ok) return s;
    return writeSlot(*image, dir, index);
}

Status Volume::flushWithRootSlot(const DirImage& root, std::uint32_t index) {
    if (!mounted_) return Status::damaged;
    const std::uint32_t bps = layout_.bytesPerSector;
    const std::uint64_t fatBytes = std::uint64_t{layout_.sectorsPerFat} * bps;
    // `high` serves to tell whether a dirty sector was found; without one, the slot alone is
    // written.
    std::uint32_t low = layout_.sectorsPerFat, high = 0;
    for (std::uint32_t s = 0; s < dirtySectors_.size(); ++s)
        if (dirtySectors_[s]) {
            low = std::min(low, s);
            high = s + 1;
        }
    if (high == 0) return writeSlot(root, rootDir, index);
    // From the first changed sector of the first FAT to the slot's sector.
    const std::uint64_t from = layout_.fatOffset + std::uint64_t{low} * bps;
    const std::uint64_t slotSector = (std::uint64_t{index} * entryBytes) / bps;
    // For fd1440, with the first FAT sector changed and slot 0, the span runs from 512 to 10240:
    // 9728 bytes, well under the limit. Two FATs of 64 sectors would already be 65536 bytes and go
    // the separate way.
    const std::uint64_t to = layout_.rootOffset + (slotSector + 1) * bps;
    constexpr std::uint64_t worthIt = 32 * 1024;
    // The root image may end inside a sector, and copying that whole sector would read past it.
    // With 1024-byte sectors and 112 entries it has 3584 bytes, while slot 100 needs them up to
    // 4096.
    if (to - from > worthIt || (slotSector + 1) * bps > root.bytes.size()) return Status::notFound;
    // Kept from write to write: no allocation, no zeroing of what is copied over.
    if (scratch_.size() < to - from) scratch_.resize(static_cast<std::size_t>(to - from));
    std::span<const std::uint8_t> span(scratch_.data(), static_cast<std::size_t>(to - from));
    std::uint8_t* out = scratch_.data();
    for (std::uint32_t k = 0; k < layout_.fatCount; ++k) {
        // Only the first copy can begin at the changed sector. The later ones lie wholly inside
        // the span and must be filled completely.
        const std::uint64_t start = k == 0 ? std::uint64_t{low} * bps : 0;
        std::memcpy(out, fat_.data() + start, static_cast<std::size_t>(fatBytes - start));
        out += fatBytes - start;
    }
    std::memcpy(out, root.bytes.data(), static_cast<std::size_t>((slotSector + 1) * bps));
    if (Status s = deviceWrite(from, span); s != Status::ok) return s;
    // Each copy has now been written up to its end, and no sector before `low` was dirty, so the
    // marks can go. After a failed write they stay, and a later flush() repeats the work.
    std::fill(dirtySectors_.begin(), dirtySectors_.end(), false);
    return Status::ok;
}

// Has to run while the slot still holds its old name, because the pieces are recognised by that
// name's checksum. erase() and rename() therefore call it first.
Status Volume::eraseLongName(DirImage& image, DirId dir, std::uint32_t index) {
    ShortName name;
    std::memcpy(name.data(), image.bytes.data() + std::size_t{index} * entryBytes, name.size());
    // At most 20 slots of 13 characters each, just before the entry.
    const std::uint8_t sum = nameChecksum(name);
    for (std::uint32_t i = index, n = 0; i > 0 && n < 20; --i, ++n) {
        std::uint8_t* q = image.bytes.data() + std::size_t{i - 1} * entryBytes;
        // Walks backwards and stops at the first slot that is not a piece of this name, so a
        // neighbour's long name is left alone.
        if (q[0] == deletedMark || (q[11] & 0x3F) != longNameAttributes || q[13] != sum) break;
        q[0] = deletedMark;
        if (Status s = writeSlot(image, dir, i - 1); s != Status::ok) return s;
    }
    return Status::ok;
}

// Removes the entry only. The file's clusters stay taken until the caller hands them to release().
Status Volume::erase(DirId dir, std::uint32_t index) {
    DirImage* image;
    if (Status s = loadDirectory(dir, image); s != Status::ok) return s;
    if (std::size_t{index} * entryBytes >= image->bytes.size()) return Status::notFound;
    if (Status s = eraseLongName(*image, dir, index); s != Status::ok) return s;
    image->bytes[std::size_t{index} * entryBytes] = deletedMark;
    return writeSlot(*image, dir, index);
}

// Changes the name in place; clusters, size and dates stay, and so does the slot's index. Whether
// the new name is already in use is not checked here.
Status Volume::rename(DirId dir, std::uint32_t index, const ShortName& name) {
    DirImage* image;
    if (Status s = loadDirectory(dir, image); s != Status::ok) return s;
    if (std::size_t{index} * entryBytes >= image->bytes.size()) return Status::notFound;
    if (Status s = eraseLongName(*image, dir, index); s != Status::ok) return s;
    std::uint8_t* slot = image->bytes.data() + std::size_t{index} * entryBytes;
    std::memcpy(slot, name.data(), name.size());
    slot[12] = 0;  // the case flags belong to the old name
    return writeSlot(*image, dir, index);
}

// Works from the inside out: the new cluster's contents, then the FAT, then the entry in the
// parent. If it stops between the steps, the medium may have a lost cluster but no entry that
// leads to unwritten data.
Status Volume::makeDirectory(DirId parent, Entry entry, std::uint32_t& index) {
    std::uint32_t c;
    if (Status s = allocate(0, c); s != Status::ok) return s;
    std::vector<std::uint8_t> first(layout_.clusterBytes, 0);
    // Starting from `entry` gives both dot entries the new directory's dates.
    Entry dot = entry;
    dot.attributes = 0x10;
    dot.size = 0;
    dot.name.fill(' ');
    dot.name[0] = '.';
    dot.cluster = static_cast<std::uint16_t>(c);
    dot.encode(first.data());
    dot.name[1] = '.';
    // A subdirectory's DirId is its first cluster, as loadDirectory() takes it, so the parent's
    // can be stored directly.
    dot.cluster = static_cast<std::uint16_t>(parent);
    dot.encode(first.data() + entryBytes);
    Status s = deviceWrite(layout_.clusterOffset(c), first);
    if (s == Status::ok) s = flush();
    if (s == Status::ok) {
        entry.attributes = static_cast<std::uint8_t>(entry.attributes | 0x10);
        entry.cluster = static_cast<std::uint16_t>(c);
        entry.size = 0;
        s = add(parent, entry, index);
    }
    if (s != Status::ok) {
        // The cluster is given back and the FAT written again; the caller gets the first failure,
        // not the outcome of this clean-up.
        setNext(c, 0);
        (void)flush();
        return s;
    }
    return Status::ok;
}

}  // namespace tova::fat
