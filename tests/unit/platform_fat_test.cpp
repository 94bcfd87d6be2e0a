// The FAT layer on its own, over a device in memory: formats, allocation and
// chains, both FATs in step, directories that grow, the root's limit, names,
// long names, deletes and renames that free clusters, and damaged media that
// must end in an error, never a hang or a read outside the image.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fat_volume.h"

using namespace tova::fat;

namespace {

// Stands in for the medium: a flat byte image with faults that can be switched on. The volume sees
// it through BlockDevice, while the tests reach into the bytes directly to damage them or to check
// what was really written. Return values are 0 or an errno value.
class MemoryDevice : public BlockDevice {
public:
    explicit MemoryDevice(std::size_t size) : bytes(size, 0) {}
    int readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        ++reads;
        // The test is on the end of the request: one that ends exactly at failFrom still succeeds,
        // and one that straddles it fails as a whole with `out` left untouched.
        if (failReads && offset + out.size() > failFrom) return failReads;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = offset + i < bytes.size() ? bytes[offset + i] : 0;
        // A read outside the image is a fault of the layer above, not of the medium.
        if (offset + out.size() > bytes.size()) outside = true;
        return 0;
    }
    int writeAt(std::uint64_t offset, std::span<const std::uint8_t> in) override {
        if (failWrites && offset + in.size() > failFrom) return failWrites;
        if (offset + in.size() > bytes.size()) outside = true;
        // The write is carried out even past the end, so a test can go on and find `outside` set.
        // Growing may move the bytes, which would leave spans and pointers taken into them
        // dangling.
        if (offset + in.size() > bytes.size()) bytes.resize(offset + in.size());
        std::memcpy(bytes.data() + offset, in.data(), in.size());
        return 0;
    }
    // writeAt does not look at readOnly, so a refusal on a read-only medium has to come from the
    // volume asking here.
    bool writable() const override { return !readOnly; }

    std::vector<std::uint8_t> bytes;
    // Zero means no fault; another value is handed back as the errno of each request that reaches
    // past failFrom.
    int failReads = 0, failWrites = 0;
    // Byte offset shared by both kinds of fault. Set to the start of the data area, it lets the
    // boot sector, FATs and root directory through and fails what lies behind them.
    std::uint64_t failFrom = 0;
    // `outside` is not reset by later good requests, so one check at the end of a test covers
    // everything before it.
    bool readOnly = false, outside = false;
    int reads = 0;
};

// F0, F1, ... (built with snprintf: GCC 12 warns falsely on "F" + to_string).
std::string numbered(const char* prefix, int i) {
    // Room for 15 characters and the terminator; snprintf would cut a longer name short. The
    // longest used here are of the form R223.
    char name[16];
    std::snprintf(name, sizeof name, "%s%d", prefix, i);
    return name;
}

// A freshly formatted and mounted volume for each test, with helpers that work either through the
// volume (file, clusters) or on the raw image beneath it (fatCopy, setFat). The two views can
// differ until the volume writes its FAT or is mounted again.
struct Fixture {
    explicit Fixture(const char* format = "fd1440") {
        // The result is used without a check, so the name must be one that formatNamed knows; an
        // unknown one gives a null pointer.
        const Format* f = formatNamed(format);
        auto d = std::make_unique<MemoryDevice>(f->imageBytes());
        // The plain pointer is taken before ownership moves to the volume below. It stays good as
        // long as the volume keeps its device.
        device = d.get();
        EXPECT_EQ(formatDevice(*device, *f, 0x12345678), Status::ok);
        volume = std::make_unique<Volume>(std::move(d));
        EXPECT_EQ(volume->mount(), Status::ok);
    }
    // Packs under the strict rules and fails the test if the name is refused. Packing turns
    // letters to upper case, so a lookup for "renamed.bin" finds RENAMED.BIN.
    ShortName name(std::string_view n) {
        ShortName s;
        EXPECT_TRUE(packName(n, s, true)) << n;
        return s;
    }
    // A file of `size` bytes of `fill` in `dir`; its chain.
    Chain file(std::string_view n, std::uint32_t size, std::uint8_t fill = 'x', DirId dir = rootDir) {
        Entry e;
        e.name = name(n);
        e.attributes = 0x20;
        // The entry goes in first, still without a cluster, because its index is needed for the
        // update once the data has been written and the first cluster and size are known. The
        // returned chain is a copy: a test that writes on through it leaves the entry with the old
        // size.
        std::uint32_t index;
        EXPECT_EQ(volume->add(dir, e, index), Status::ok);
        Chain chain;
        Cursor cursor;
        std::vector<std::uint8_t> data(size, fill);
        std::uint32_t stored = 0;
        // The chain starts out empty, so write itself takes the first cluster and fills in both
        // chain.first and chain.size.
        EXPECT_EQ(volume->write(chain, cursor, 0, data, stored), Status::ok);
        EXPECT_EQ(stored, size);
        e.cluster = static_cast<std::uint16_t>(chain.first);
        e.size = chain.size;
        EXPECT_EQ(volume->update(dir, index, e), Status::ok);
        return chain;
    }
    // Follows a chain through the volume's own view of the FAT, not the image. The limit of 5000
    // lets the walk end on a looped chain; it is above the cluster count of each format used here
    // (at most 2863), so a sound chain is not cut.
    std::vector<std::uint32_t> clusters(std::uint32_t first) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t c = first; c != 0 && !volume->isEnd(c) && out.size() < 5000; c = volume->next(c))
            out.push_back(c);
        return out;
    }
    // A live view of FAT copy k in the image. With fd1440 a copy is 9 * 512 = 4608 bytes, so copy
    // 1 starts 4608 bytes after copy 0. The layout must come from a successful mount, and the view
    // holds until the image is resized.
    std::span<std::uint8_t> fatCopy(int k) {
        const Layout& l = volume->layout();
        return std::span(device->bytes).subspan(l.fatOffset + k * l.sectorsPerFat * l.bytesPerSector,
                                                l.sectorsPerFat * l.bytesPerSector);
    }
    // Compares the copies on the medium, so a change the volume still holds in memory does not
    // show here.
    bool fatsInStep() {
        auto a = fatCopy(0), b = fatCopy(1);
        return std::equal(a.begin(), a.end(), b.begin());
    }
    // Changes the image behind the volume's back; the tests mount again afterwards so that the
    // volume takes the new value up.
    void setFat(std::uint32_t cluster, std::uint32_t value) {
        // FAT12, both copies, as a damaged disk would hold it.
        for (int k = 0; k < 2; ++k) {
            auto fat = fatCopy(k);
            // An entry is 12 bits, so two entries share three bytes and entry n starts at byte n *
            // 3 / 2. Clusters 2 and 3 lie in bytes 3 to 5 and share byte 4.
            std::size_t o = cluster + cluster / 2;
            if (cluster & 1) {
                // An odd entry has its low four bits in the upper half of the shared byte. Cluster
                // 3 set to 2 puts 0x2 in the top of byte 4 and 0x00 in byte 5; the low half of
                // byte 4 belongs to cluster 2 and must survive.
                fat[o] = static_cast<std::uint8_t>((fat[o] & 0x0F) | ((value << 4) & 0xF0));
                fat[o + 1] = static_cast<std::uint8_t>(value >> 4);
            } else {
                // An even entry has its low eight bits first. Cluster 2 set to 0xFF7 puts 0xF7 in
                // byte 3 and 0xF in the low half of byte 4, leaving cluster 3's half alone.
                fat[o] = static_cast<std::uint8_t>(value);
                fat[o + 1] = static_cast<std::uint8_t>((fat[o + 1] & 0xF0) | ((value >> 8) & 0x0F));
            }
        }
    }

    // Not owned; the device lives and dies with the volume below.
    MemoryDevice* device;
    std::unique_ptr<Volume> volume;
};

}  // namespace

TEST(FatLayer, FormatsAreLaidOutAsMkfsFatLaysThemOut) {
    // freeBytes follows from the other columns. For fd1440: 2880 sectors less 1 boot sector, 2 * 9
    // for the FATs and 224 * 32 / 512 = 14 for the root leave 2847 clusters of 512 bytes, which is
    // 1457664. For FD2880, 5727 sectors remain, which make 2863 clusters of two and leave one
    // sector over.
    struct Case {
        const char* name;
        std::uint32_t sectors, perCluster, rootEntries, perFat, freeBytes;
        std::uint8_t media;
    } cases[] = {
        {"fd360", 720, 2, 112, 2, 362496, 0xFD},      {"fd720", 1440, 2, 112, 3, 730112, 0xF9},
        {"fd1200", 2400, 1, 224, 7, 1213952, 0xF9},   {"fd1440", 2880, 1, 224, 9, 1457664, 0xF0},
        {"FD2880", 5760, 2, 224, 9, 2931712, 0xF0},
    };
    for (const Case& c : cases) {
        // One name in the table is in upper case, so this also shows that the lookup of formats
        // ignores case.
        Fixture fx(c.name);
        const Layout& l = fx.volume->layout();
        EXPECT_EQ(l.totalSectors, c.sectors) << c.name;
        EXPECT_EQ(l.sectorsPerCluster, c.perCluster) << c.name;
        EXPECT_EQ(l.rootEntries, c.rootEntries) << c.name;
        EXPECT_EQ(l.sectorsPerFat, c.perFat) << c.name;
        EXPECT_EQ(l.media, c.media) << c.name;
        EXPECT_EQ(l.fatBits, 12) << c.name;
        EXPECT_EQ(l.serial, 0x12345678u) << c.name;
        EXPECT_EQ(std::uint64_t{fx.volume->freeClusters()} * l.clusterBytes, c.freeBytes) << c.name;
        // The free byte counts in the table all differ, so the size alone leads back to the same
        // Format object; the comparison is of pointers.
        EXPECT_EQ(formatWithFreeBytes(c.freeBytes), formatNamed(c.name)) << c.name;
        EXPECT_EQ(fx.device->bytes[510], 0x55);
        EXPECT_EQ(fx.device->bytes[511], 0xAA);
        // The type field in the boot sector is eight bytes padded with spaces and has no
        // terminator, hence the explicit length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fx.device->bytes[54]), 8), "FAT12   ");
    }
    EXPECT_EQ(formatNamed("fd1441"), nullptr);
}

TEST(FatLayer, WritesTakeClustersInChainsAndKeepBothFatsInStep) {
    Fixture fx;
    const std::uint32_t before = fx.volume->freeClusters();
    // 1537 bytes need four clusters of 512, the last holding a single byte. Numbering starts at 2,
    // because the first two FAT entries do not stand for clusters.
    Chain a = fx.file("A.BIN", 3 * 512 + 1, 'a');
    Chain b = fx.file("B.BIN", 512, 'b');
    EXPECT_EQ(fx.clusters(a.first), (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(fx.clusters(b.first), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(fx.volume->freeClusters(), before - 5);
    EXPECT_TRUE(fx.fatsInStep());

    // Appending to A goes on from its last cluster, wherever the next free one is.
    Cursor cursor;
    // A holds 1537 bytes, so its cluster 5 has 511 free. Of the 1024 new bytes 511 go there and
    // the other 513 need two more clusters; 6 belongs to B, so the chain goes on with 7 and 8.
    std::vector<std::uint8_t> more(1024, 'A');
    std::uint32_t stored;
    ASSERT_EQ(fx.volume->write(a, cursor, a.size, more, stored), Status::ok);
    EXPECT_EQ(fx.clusters(a.first), (std::vector<std::uint32_t>{2, 3, 4, 5, 7, 8}));
    EXPECT_TRUE(fx.fatsInStep());

    // What was written reads back across the clusters, from any position.
    std::vector<std::uint8_t> back(a.size);
    std::uint32_t got;
    Cursor reading;
    ASSERT_EQ(fx.volume->read(a, reading, 0, back, got), Status::ok);
    ASSERT_EQ(got, a.size);
    EXPECT_EQ(back[3 * 512], 'a');
    EXPECT_EQ(back[3 * 512 + 1], 'A');
    EXPECT_EQ(back.back(), 'A');
    // The same cursor now goes back from the end of the file to byte 100, so a cursor must not be
    // good for forward reads alone.
    ASSERT_EQ(fx.volume->read(a, reading, 100, std::span(back).first(10), got), Status::ok);
    EXPECT_EQ(got, 10u);

    // A write past the end leaves zeros between.
    Chain c = fx.file("C.BIN", 10, 'c');
    Cursor cc;
    std::vector<std::uint8_t> one{'z'};
    // C ends at byte 10 and the write lands at 1000: the file grows to 1001 bytes and a second
    // cluster, and bytes 10 to 999 have to read as zero.
    ASSERT_EQ(fx.volume->write(c, cc, 1000, one, stored), Status::ok);
    EXPECT_EQ(c.size, 1001u);
    std::vector<std::uint8_t> all(c.size);
    ASSERT_EQ(fx.volume->read(c, cc, 0, all, got), Status::ok);
    EXPECT_EQ(all[9], 'c');
    EXPECT_EQ(all[10], 0);
    EXPECT_EQ(all[999], 0);
    EXPECT_EQ(all[1000], 'z');

    // Mounted again, the FAT read back from the medium is the same.
    ASSERT_EQ(fx.volume->mount(), Status::ok);
    EXPECT_EQ(fx.clusters(a.first), (std::vector<std::uint32_t>{2, 3, 4, 5, 7, 8}));
    EXPECT_FALSE(fx.device->outside);
}

TEST(FatLayer, AWriteComesUpShortAtTheLastFreeCluster) {
    // One format with clusters of 512 bytes and one with 1024, so that sizes are not tied to the
    // sector.
    for (const char* format : {"fd1440", "fd360"}) {
        Fixture fx(format);
        const std::uint32_t cb = fx.volume->layout().clusterBytes;
        const std::uint32_t room = fx.volume->freeClusters() * cb;
        Chain small = fx.file("SMALL", 1);  // takes a whole cluster
        Chain big;
        Cursor cursor;
        std::vector<std::uint8_t> chunk(32768, 'x');
        std::uint64_t total = 0;
        std::uint32_t stored = 0;
        // A full disk is not an error status: write returns ok with fewer bytes stored than asked,
        // and that ends the loop. On fd1440 there is room for 1457152 bytes beside SMALL, which is
        // 44 whole chunks and 15360 bytes of the 45th.
        do {
            ASSERT_EQ(fx.volume->write(big, cursor, big.size, chunk, stored), Status::ok);
            total += stored;
        } while (stored == chunk.size());
        EXPECT_EQ(total, room - cb) << format;
        EXPECT_EQ(fx.volume->freeClusters(), 0u);
        // The last cluster of SMALL still takes bytes inside it, nothing past it.
        Cursor sc;
        // SMALL holds one byte, so writing a cluster's worth from offset 1 has room for cb - 1
        // bytes, 511 on fd1440; the last byte would need a new cluster.
        ASSERT_EQ(fx.volume->write(small, sc, 1, std::span(chunk).first(cb), stored), Status::ok);
        EXPECT_EQ(stored, cb - 1) << format;
        ASSERT_EQ(fx.volume->write(big, cursor, big.size, chunk, stored), Status::ok);
        EXPECT_EQ(stored, 0u);
        EXPECT_TRUE(fx.fatsInStep());
    }
}

TEST(FatLayer, DeletesTrimsAndRenamesGiveClustersBack) {
    Fixture fx;
    const std::uint32_t empty = fx.volume->freeClusters();
    Chain a = fx.file("A.BIN", 5000);
    std::uint32_t index;
    Entry e;
    ASSERT_EQ(fx.volume->find(rootDir, fx.name("A.BIN"), index, e), Status::ok);
    EXPECT_EQ(e.size, 5000u);
    EXPECT_EQ(e.cluster, a.first);

    ASSERT_EQ(fx.volume->rename(rootDir, index, fx.name("RENAMED.BIN")), Status::ok);
    EXPECT_EQ(fx.volume->find(rootDir, fx.name("A.BIN"), index, e), Status::notFound);
    ASSERT_EQ(fx.volume->find(rootDir, fx.name("renamed.bin"), index, e), Status::ok);

    // trim takes the size set in the chain as the new length and frees what lies behind it. 5000
    // bytes had ten clusters; 600 keep two.
    a.size = 600;
    ASSERT_EQ(fx.volume->trim(a), Status::ok);
    EXPECT_EQ(fx.clusters(a.first).size(), 2u);
    EXPECT_EQ(fx.volume->freeClusters(), empty - 2);

    // erase removes the entry and release frees the clusters. They are separate calls, and a
    // delete needs both for the free count to come back.
    ASSERT_EQ(fx.volume->erase(rootDir, index), Status::ok);
    ASSERT_EQ(fx.volume->release(a.first), Status::ok);
    EXPECT_EQ(fx.volume->freeClusters(), empty);
    EXPECT_EQ(fx.volume->find(rootDir, fx.name("RENAMED.BIN"), index, e), Status::notFound);
    EXPECT_TRUE(fx.fatsInStep());
    // The count has to hold when taken anew from the medium, not just in the volume's memory.
    ASSERT_EQ(fx.volume->mount(), Status::ok);
    EXPECT_EQ(fx.volume->freeClusters(), empty);
}

TEST(FatLayer, SubdirectoriesGrowByClustersAndTheRootHasItsLimit) {
    Fixture fx;
    Entry d;
    // Only the name is set; the directory attribute checked below is added by makeDirectory.
    d.name = fx.name("SUB");
    std::uint32_t index;
    ASSERT_EQ(fx.volume->makeDirectory(rootDir, d, index), Status::ok);
    Entry sub;
    ASSERT_EQ(fx.volume->find(rootDir, fx.name("SUB"), index, sub), Status::ok);
    EXPECT_EQ(sub.attributes & 0x10, 0x10);
    // A subdirectory is known by its first cluster, which is why its "." entry can be compared
    // with `dir`.
    const DirId dir = Volume::dirOf(sub);
    // "." and ".." come first, pointing at the directory and at the root.
    std::span<const std::uint8_t> slots;
    ASSERT_EQ(fx.volume->entries(dir, slots), Status::ok);
    ASSERT_EQ(slots.size(), 512u);
    EXPECT_EQ(unpackName(Entry::decode(slots.data()).name), ".");
    EXPECT_EQ(Entry::decode(slots.data()).cluster, dir);
    EXPECT_EQ(unpackName(Entry::decode(slots.data() + 32).name), "..");
    EXPECT_EQ(Entry::decode(slots.data() + 32).cluster, 0);

    // 16 slots a cluster: 40 files make the directory three clusters long.
    for (int i = 0; i < 40; ++i) fx.file(numbered("F", i), 1, 'x', dir);
    EXPECT_EQ(fx.clusters(dir).size(), 3u);
    ASSERT_EQ(fx.volume->mount(), Status::ok);
    for (int i = 0; i < 40; ++i) {
        Entry e;
        EXPECT_EQ(fx.volume->find(dir, fx.name(numbered("F", i)), index, e), Status::ok) << i;
    }

    // The root holds 224 entries and cannot grow; a freed slot is used again.
    for (int i = 1; i < 224; ++i) {
        Entry e;
        e.name = fx.name(numbered("R", i));
        ASSERT_EQ(fx.volume->add(rootDir, e, index), Status::ok) << i;
    }
    Entry extra;
    extra.name = fx.name("ONEMORE");
    EXPECT_EQ(fx.volume->add(rootDir, extra, index), Status::rootFull);
    Entry r5;
    ASSERT_EQ(fx.volume->find(rootDir, fx.name("R5"), index, r5), Status::ok);
    const std::uint32_t freed = index;
    ASSERT_EQ(fx.volume->erase(rootDir, index), Status::ok);
    ASSERT_EQ(fx.volume->add(rootDir, extra, index), Status::ok);
    // The freed slot is the one free slot in the root, so the new entry must land exactly there.
    EXPECT_EQ(index, freed);
}

TEST(FatLayer, ShortNamesPackAsDosStoresThem) {
    // The stored form is eight bytes of name and three of extension, padded with spaces and
    // without the dot. Non-strict packing also takes names that can be found on a disk but not
    // created, such as one with a space inside or "..".
    struct Case {
        const char* name;
        bool strict, ok;
        const char* stored;  // the 11 bytes
    } cases[] = {
        {"readme.txt", true, true, "README  TXT"},
        {"TOVAXXXX.001", true, true, "TOVAXXXX001"},
        {"A", true, true, "A          "},
        {"NAME.", true, true, "NAME       "},
        {"TOVA_TMP.$$$", true, true, "TOVA_TMP$$$"},
        {"LONGFILENAME.TXT", true, false, nullptr},
        {"A.B.C", true, false, nullptr},
        {"FILE.TEXT", true, false, nullptr},
        {"A+B.TXT", true, false, nullptr},
        {"A B.TXT", true, false, nullptr},
        {"A B.TXT", false, true, "A B     TXT"},
        {".HIDDEN", true, false, nullptr},
        {"", true, false, nullptr},
        {"..", false, true, "..         "},
        {"..", true, false, nullptr},
    };
    for (const Case& c : cases) {
        ShortName n;
        bool ok = packName(c.name, n, c.strict);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok && c.stored) {
            EXPECT_EQ(std::string(n.begin(), n.end()), c.stored) << c.name;
        }
    }
    // Double-byte characters stay whole and untouched; 0xE5 first is kept as 0x05.
    ShortName n;
    ASSERT_TRUE(packName("\x95\x5C\x83\x5E.TXT", n, true));  // 表タ: 0x5C is no separator here
    EXPECT_EQ(n[1], 0x5C);
    EXPECT_EQ(unpackName(n), "\x95\x5C\x83\x5E.TXT");
    EXPECT_FALSE(packName("\x95\x5C\x95\x5C\x95\x5C\x95\x5C\x95.TXT", n, true));  // nine bytes
    // 0xE5 as the first byte of a slot marks it as deleted, so a name that really begins with it
    // would vanish if stored as it is. Unpacking turns 0x05 back.
    ASSERT_TRUE(packName("\xE5\x8A.DAT", n, true));
    EXPECT_EQ(n[0], 0x05);
    EXPECT_EQ(unpackName(n), "\xE5\x8A.DAT");
}

TEST(FatLayer, LongNamesArePassedOverAndGoWithTheirEntry) {
    Fixture fx;
    const ShortName alias = fx.name("ALONGN~1.TXT");
    // Two long-name slots and the alias, as another system writes them.
    std::uint8_t* root = fx.device->bytes.data() + fx.volume->layout().rootOffset;
    for (int i = 0; i < 2; ++i) {
        std::uint8_t* p = root + 32 * i;
        // Pieces of a long name stand in reverse order before their alias: 0x42 is piece 2 with
        // the 0x40 bit for the last one, then comes piece 1.
        p[0] = static_cast<std::uint8_t>(i == 0 ? 0x42 : 0x01);
        p[11] = longNameAttributes;
        // The checksum of the short name ties a piece to its alias; without a match the piece
        // would count as an orphan.
        p[13] = nameChecksum(alias);
        p[1] = 'a';
    }
    Entry e;
    e.name = alias;
    e.attributes = 0x20;
    e.encode(root + 64);
    ASSERT_EQ(fx.volume->mount(), Status::ok);
    std::uint32_t index;
    Entry found;
    ASSERT_EQ(fx.volume->find(rootDir, alias, index, found), Status::ok);
    // The index counts raw slots, long-name ones included, so the alias in the third slot is 2.
    EXPECT_EQ(index, 2u);
    // A new entry never lands on a long-name slot.
    Entry other;
    other.name = fx.name("OTHER");
    std::uint32_t otherIndex;
    ASSERT_EQ(fx.volume->add(rootDir, other, otherIndex), Status::ok);
    EXPECT_EQ(otherIndex, 3u);
    ASSERT_EQ(fx.volume->erase(rootDir, index), Status::ok);
    EXPECT_EQ(root[0], deletedMark);
    EXPECT_EQ(root[32], deletedMark);
    EXPECT_EQ(root[64], deletedMark);

    // A name another system shows in lower case (the case flags of byte 12)
    // is shown as given once renamed.
    Entry lower;
    lower.name = fx.name("TOVAXXXX.000");
    // 0x08 stands for a base name in lower case and 0x10 for the extension. If rename left them
    // set, the new name would be shown in lower case.
    lower.caseFlags = 0x18;
    std::uint32_t lowerIndex;
    ASSERT_EQ(fx.volume->add(rootDir, lower, lowerIndex), Status::ok);
    ASSERT_EQ(fx.volume->rename(rootDir, lowerIndex, fx.name("TOVAXXXX.A00")), Status::ok);
    const std::uint8_t* slot = root + 32 * lowerIndex;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot), 11), "TOVAXXXXA00");
    EXPECT_EQ(slot[12], 0);
}

TEST(FatLayer, DamagedMediaEndInAnErrorNeverALoopOrAReadOutside) {
    // The boot sector.
    {
        Fixture fx;
        std::fill(fx.device->bytes.begin(), fx.device->bytes.begin() + 512, 0);
        EXPECT_EQ(fx.volume->mount(), Status::damaged);
        std::uint32_t index;
        Entry e;
        // After a failed mount the volume refuses further calls, even though it was mounted
        // properly before; nothing of the earlier state is served.
        EXPECT_EQ(fx.volume->find(rootDir, fx.name("X"), index, e), Status::damaged);
    }
    {
        Fixture fx;
        fx.device->bytes[17] = 0;  // no root directory: FAT32, which floppies never are
        fx.device->bytes[18] = 0;
        EXPECT_EQ(fx.volume->mount(), Status::damaged);
    }
    {
        Fixture fx;
        // Bytes 22 and 23 give the sectors per FAT. One sector of 512 bytes has room for 341
        // entries of 12 bits, far short of the 2847 clusters.
        fx.device->bytes[22] = 1;  // a FAT too small for the clusters
        fx.device->bytes[23] = 0;
        EXPECT_EQ(fx.volume->mount(), Status::damaged);
    }
    // Zeros over both FATs; over the first only, the second copy serves and
    // the next change writes it over the first.
    {
        Fixture fx;
        Chain a = fx.file("A", 2000);
        auto f0 = fx.fatCopy(0), f1 = fx.fatCopy(1);
        std::fill(f0.begin(), f0.end(), 0);
        EXPECT_EQ(fx.volume->mount(), Status::ok);
        EXPECT_EQ(fx.clusters(a.first).size(), 4u);
        fx.file("B", 1);
        EXPECT_TRUE(fx.fatsInStep());
        std::fill(f0.begin(), f0.end(), 0);
        std::fill(f1.begin(), f1.end(), 0);
        EXPECT_EQ(fx.volume->mount(), Status::damaged);
    }
    // Chains that loop, leave the volume or end before the file does.
    struct Case {
        const char* what;
        // Pairs of cluster and new FAT value. The 4000-byte file below has clusters 2 to 9, so
        // each case breaks the chain at its first or second link.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    } cases[] = {
        {"a loop", {{2, 3}, {3, 2}}},
        {"a loop onto itself", {{2, 2}}},
        {"a cluster past the volume", {{2, 4000}}},
        {"a free cluster in the chain", {{2, 0}}},
        {"a bad cluster", {{2, 0xFF7}}},
        {"an end before the size", {{2, 0xFFF}}},
    };
    for (const Case& c : cases) {
        Fixture fx;
        Chain a = fx.file("A", 4000);
        for (auto [from, to] : c.links) fx.setFat(from, to);
        // Mounting succeeds, since a bad chain is no reason to refuse the whole volume; the error
        // comes when that chain is used.
        ASSERT_EQ(fx.volume->mount(), Status::ok) << c.what;
        std::vector<std::uint8_t> buffer(4000);
        std::uint32_t got;
        Cursor cursor;
        EXPECT_EQ(fx.volume->read(a, cursor, 0, buffer, got), Status::damaged) << c.what;
        Cursor w;
        std::uint32_t stored;
        std::vector<std::uint8_t> more(100, 'y');
        // The write gets a copy of the chain and a fresh cursor: it has to find its way from the
        // first cluster through the damage, and `a` stays as it was for the release below.
        Chain grown = a;
        EXPECT_EQ(fx.volume->write(grown, w, a.size, more, stored), Status::damaged) << c.what;
        // A chain cut short by 0xFFF is too short for the file but ends properly, so release has
        // nothing to object to there.
        if (c.links[0].second != 0xFFF) {
            EXPECT_NE(fx.volume->release(a.first), Status::ok) << c.what;
        }
        EXPECT_FALSE(fx.device->outside) << c.what;
    }
    // A directory whose chain comes back on itself.
    {
        Fixture fx;
        Entry d;
        d.name = fx.name("SUB");
        std::uint32_t index;
        ASSERT_EQ(fx.volume->makeDirectory(rootDir, d, index), Status::ok);
        Entry sub;
        ASSERT_EQ(fx.volume->find(rootDir, fx.name("SUB"), index, sub), Status::ok);
        fx.setFat(sub.cluster, sub.cluster);
        ASSERT_EQ(fx.volume->mount(), Status::ok);
        std::span<const std::uint8_t> slots;
        EXPECT_EQ(fx.volume->entries(sub.cluster, slots), Status::damaged);
        // Cluster 5000 is beyond the end of the volume, so it must be refused before anything is
        // read.
        EXPECT_EQ(fx.volume->entries(5000, slots), Status::damaged);
    }
}

TEST(FatLayer, DeviceFailuresComeBackWithTheirErrors) {
    Fixture fx;
    Chain a = fx.file("A", 3000);
    fx.device->failReads = EIO;
    // Faults start at the data area, so the failure comes from reading the file's own bytes.
    fx.device->failFrom = fx.volume->layout().dataOffset;
    std::vector<std::uint8_t> buffer(100);
    std::uint32_t got;
    Cursor cursor;
    EXPECT_EQ(fx.volume->read(a, cursor, 0, buffer, got), Status::readFault);
    EXPECT_EQ(fx.volume->hostError(), EIO);
    fx.device->failReads = 0;
    // failFrom still stands, so now writes to the data area fail in place of reads.
    fx.device->failWrites = ENOSPC;
    std::uint32_t stored;
    EXPECT_EQ(fx.volume->write(a, cursor, a.size, buffer, stored), Status::writeFault);
    EXPECT_EQ(fx.volume->hostError(), ENOSPC);
    // The write fault is taken away first, so that writeProtect can only come from the device
    // being read-only.
    fx.device->failWrites = 0;
    fx.device->readOnly = true;
    EXPECT_EQ(fx.volume->write(a, cursor, a.size, buffer, stored), Status::writeProtect);
}

TEST(FatLayer, AWriteLeftToItsEntryIsRecordedWithItOrAlone) {
    Fixture fx;
    Entry e;
    e.name = fx.name("VOL.000");
    e.attributes = 0x20;
    std::uint32_t index;
    ASSERT_EQ(fx.volume->add(rootDir, e, index), Status::ok);
    // A copy, since fatCopy is a live view that would change along with the image.
    const std::vector<std::uint8_t> before(fx.fatCopy(0).begin(), fx.fatCopy(0).end());
    Chain chain;
    Cursor cursor;
    std::vector<std::uint8_t> data(20000, 'v');
    std::uint32_t stored;
    // The last argument leaves the changed FAT in memory for the update of the entry to record.
    // Until then the medium shows the clusters as free and the entry as empty, which agree with
    // each other.
    ASSERT_EQ(fx.volume->write(chain, cursor, 0, data, stored, false), Status::ok);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), fx.fatCopy(0).begin()));  // not yet
    e.cluster = static_cast<std::uint16_t>(chain.first);
    e.size = chain.size;
    ASSERT_EQ(fx.volume->update(rootDir, index, e), Status::ok);
    EXPECT_TRUE(fx.fatsInStep());
    ASSERT_EQ(fx.volume->mount(), Status::ok);  // as the medium holds it
    // 20000 bytes are 39 clusters and 32 bytes, so 40 clusters.
    EXPECT_EQ(fx.clusters(chain.first).size(), 40u);
    Entry found;
    ASSERT_EQ(fx.volume->find(rootDir, e.name, index, found), Status::ok);
    EXPECT_EQ(found.size, 20000u);
    EXPECT_EQ(found.cluster, chain.first);

    // An entry in a subdirectory that cannot be read: the clusters are on
    // the medium all the same (lost, never free under the data).
    Entry dir;
    dir.name = fx.name("SUB");
    std::uint32_t dirIndex;
    ASSERT_EQ(fx.volume->makeDirectory(rootDir, dir, dirIndex), Status::ok);
    ASSERT_EQ(fx.volume->find(rootDir, dir.name, dirIndex, dir), Status::ok);
    ASSERT_EQ(fx.volume->mount(), Status::ok);  // the subdirectory is read anew
    Chain inside;
    Cursor c2;
    ASSERT_EQ(fx.volume->write(inside, c2, 0, data, stored, false), Status::ok);
    fx.device->failReads = EIO;
    // Reads fail from the subdirectory's cluster on, while the FATs lie before it and writes still
    // work. The update can therefore not load the directory but is still able to record the FAT.
    fx.device->failFrom = fx.volume->layout().clusterOffset(Volume::dirOf(dir));
    Entry lost = e;
    lost.cluster = static_cast<std::uint16_t>(inside.first);
    // Slot 2 is the first after "." and "..". The entry is not written and the error is reported,
    // yet the chain must have reached both FATs, as the mount below shows.
    EXPECT_EQ(fx.volume->update(Volume::dirOf(dir), 2, lost), Status::readFault);
    fx.device->failReads = 0;
    ASSERT_EQ(fx.volume->mount(), Status::ok);
    EXPECT_EQ(fx.clusters(inside.first).size(), 40u);
    EXPECT_TRUE(fx.fatsInStep());
}
