// The file services on image drives: media made when written, piles of
// images that move on at disk changes, DOS attribute-mask searches, DOS
// names, read-only files, dates set at close, files the run writes passed
// over, damaged and missing media as disk errors, and a floppy's exact room;
// then, over a device that fails as the test says, the disk errors of device
// failures, a write-protected disk, and creating over an existing file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "platform/fat_fs.h"
#include "platform/fat_volume.h"
#include "platform/host.h"
#include "platform/testing/doubles.h"
#include "support/backup_rig.h"
#include "support/drive_rig.h"
#include "support/host_drives.h"
#include "support/run.h"

using namespace tova;
using namespace tova::testing;
using tova::test::TempDir;
using tova::test::writeFile;
namespace fs = std::filesystem;

namespace {

using Hook = tova::test::DiskErrorHook;

// The clock comes first, as the services tell its time.
struct TestClock {
    FixedClock clock;
};

class ImageDrives : public TestClock, public tova::test::HostDriveServices {
public:
    ImageDrives() : HostDriveServices(&clock) {}
    int put(std::string_view path, std::string_view content) {
        DosHandle h = fs().create(path, OpenMode::write, CreateMode::replace);
        if (h < 0) return -1;
        std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        int n = fs().write(h, bytes);
        return fs().close(h) == 0 && n == static_cast<int>(content.size()) ? 0 : -1;
    }
    std::int64_t fill(DosHandle h) {
        std::vector<std::uint8_t> chunk(32768, 'x');
        std::int64_t total = 0;
        for (;;) {
            std::int32_t n = fs().write(h, chunk);
            if (n <= 0) break;
            total += n;
        }
        return total;
    }
    // The root directory's bytes in an fd1440 image file.
    void pokeRoot(const fs::path& image, int slot, const fat::Entry& e) {
        std::uint8_t raw[32];
        e.encode(raw);
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(19 * 512 + slot * 32);
        f.write(reinterpret_cast<const char*>(raw), 32);
    }
    fat::Entry rootEntry(const fs::path& image, int slot) {
        std::uint8_t raw[32] = {};
        std::ifstream f(image, std::ios::binary);
        f.seekg(19 * 512 + slot * 32);
        f.read(reinterpret_cast<char*>(raw), 32);
        return fat::Entry::decode(raw);
    }
};

std::uint16_t dosDate(int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
std::uint16_t dosTime(int h, int m, int s) { return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)); }

}  // namespace

TEST(ImageDrives, APileOfImagesStartsAtTheFirstAndMovesOnAtEachDiskChange) {
    ImageDrives d;
    d.map('A', "images:pile,fd720");
    // An image not made yet is an empty disk, not a drive that is not ready.
    EXPECT_TRUE(d.names("A:\\*.*").empty());
    EXPECT_LT(d.fs().open("A:\\ONE.TXT", OpenMode::read, false), 0);
    EXPECT_FALSE(fs::exists(d.dir / "pile"));
    EXPECT_TRUE(Hook::calls.empty());

    ASSERT_EQ(d.put("A:\\ONE.TXT", "first"), 0) << d.fs().lastError();
    EXPECT_EQ(fs::file_size(d.dir / "pile" / "disk001.img"), 737280u);
    d.fs().diskChanged(0);
    EXPECT_TRUE(d.names("A:\\*.*").empty());
    ASSERT_EQ(d.put("A:\\TWO.TXT", "second"), 0);
    EXPECT_TRUE(fs::exists(d.dir / "pile" / "disk002.img"));
    EXPECT_EQ(d.names("A:\\*.*"), std::vector<std::string>{"TWO.TXT"});

    d.restart();
    EXPECT_EQ(d.names("A:\\*.*"), std::vector<std::string>{"ONE.TXT"});
    EXPECT_TRUE(Hook::calls.empty());

    // One image: made when written, as a fresh floppy of its format.
    d.map('B', "image:one.img");
    EXPECT_TRUE(d.names("B:\\*.*").empty());
    EXPECT_FALSE(fs::exists(d.dir / "one.img"));
    ASSERT_EQ(d.put("B:\\X", "x"), 0);
    EXPECT_EQ(fs::file_size(d.dir / "one.img"), 1474560u);
    EXPECT_EQ(d.names("B:\\X"), std::vector<std::string>{"X"});
}

// Dumps made by imaging tools carry names of their own: a pile of them is
// read in the order of those names, numbers as numbers, and never written.
TEST(ImageDrives, APileOfImagesNamedByAnotherToolIsReadInNameOrderAndNeverWritten) {
    struct Case {
        std::vector<std::string> images;  // in the order the pile reads them
        bool named;
    } cases[] = {
        {{"backup-1.img", "backup-2.img", "backup-10.img"}, true},
        {{"disk_a.ima", "DISK_B.IMA", "disk_c.Dsk"}, true},
        {{"disk001.img", "disk002.img", "old.vfd"}, true},
        {{"scan9.img", "scan010.img"}, true},
        {{"disk001.img", "disk002.img"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.images.back());
        ImageDrives d;
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            d.map('Z', "image:pile/" + c.images[i]);
            ASSERT_EQ(d.put("Z:\\" + std::to_string(i + 1) + ".TXT", "x"), 0);
        }
        // Neither other files nor folders of an image's name are disks.
        writeFile(d.dir / "pile" / "notes.txt", "n");
        fs::create_directories(d.dir / "pile" / "folder.img");
        d.map('A', "images:pile");
        EXPECT_EQ(d.fs().namedImagePile(0), c.named);
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            EXPECT_EQ(d.names("A:\\*.*"), std::vector<std::string>{std::to_string(i + 1) + ".TXT"}) << i;
            d.fs().diskChanged(0);
        }
        EXPECT_TRUE(d.names("A:\\*.*").empty());  // past the last image: an empty disk
        EXPECT_TRUE(Hook::calls.empty());
    }

    // Every change is refused as an ordinary failure, and no image is made.
    ImageDrives d;
    d.map('Z', "image:pile/backup-1.img");
    ASSERT_EQ(d.put("Z:\\OLD.TXT", "old"), 0);
    const auto before = fs::last_write_time(d.dir / "pile" / "backup-1.img");
    d.map('A', "images:pile");
    EXPECT_EQ(d.names("A:\\*.*"), std::vector<std::string>{"OLD.TXT"});
    EXPECT_LT(d.put("A:\\NEW.TXT", "new"), 0);
    EXPECT_LT(d.fs().open("A:\\OLD.TXT", OpenMode::readWrite, false), 0);
    EXPECT_LT(d.fs().remove("A:\\OLD.TXT"), 0);
    EXPECT_LT(d.fs().rename("A:\\OLD.TXT", "A:\\OTHER.TXT"), 0);
    EXPECT_LT(d.fs().setFileAttributes("A:\\OLD.TXT", attr::readOnly), 0);
    EXPECT_LT(d.fs().makeDirectory("A:\\SUB"), 0);
    EXPECT_NE(d.fs().lastError().find("names of their own"), std::string::npos) << d.fs().lastError();
    d.fs().diskChanged(0);
    EXPECT_LT(d.put("A:\\NEW.TXT", "new"), 0);
    EXPECT_TRUE(Hook::calls.empty());
    EXPECT_EQ(fs::last_write_time(d.dir / "pile" / "backup-1.img"), before);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(d.dir / "pile")) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"backup-1.img"});
}

TEST(ImageDrives, SearchesTakeTheDosAttributeMask) {
    ImageDrives d;
    d.map('A', "image:a.img");
    ASSERT_EQ(d.put("A:\\PLAIN.TXT", "p"), 0);
    ASSERT_EQ(d.put("A:\\HIDDEN.TXT", "h"), 0);
    ASSERT_EQ(d.put("A:\\SYSTEM.SYS", "s"), 0);
    ASSERT_EQ(d.fs().makeDirectory("A:\\SUB"), 0);
    ASSERT_EQ(d.put("A:\\SUB\\INNER.TXT", "i"), 0);
    ASSERT_EQ(d.fs().setFileAttributes("A:\\HIDDEN.TXT", attr::hidden | attr::archive), 0);
    ASSERT_EQ(d.fs().setFileAttributes("A:\\SYSTEM.SYS", attr::system), 0);
    fat::Entry label;
    ASSERT_TRUE(fat::packName("BACKUPS", label.name, true));
    label.attributes = attr::label;
    d.pokeRoot(d.dir / "a.img", 4, label);  // the first free slot
    d.fs().diskChanged(1);  // the medium is read again

    // Directory order, as the disk holds it.
    struct Case {
        std::uint8_t mask;
        std::vector<std::string> names;
    } cases[] = {
        {0x00, {"PLAIN.TXT"}},
        {attr::hidden, {"PLAIN.TXT", "HIDDEN.TXT"}},
        {attr::hidden | attr::system, {"PLAIN.TXT", "HIDDEN.TXT", "SYSTEM.SYS"}},
        {attr::directory, {"PLAIN.TXT", "SUB"}},
        {attr::label, {"BACKUPS"}},
        {attr::all, {"PLAIN.TXT", "HIDDEN.TXT", "SYSTEM.SYS", "SUB", "BACKUPS"}},
    };
    for (const Case& c : cases) EXPECT_EQ(d.names("A:\\*.*", c.mask), c.names) << int{c.mask};
    // Outside the root "." and ".." come first, as DOS has them.
    EXPECT_EQ(d.names("A:\\SUB\\*.*"), (std::vector<std::string>{".", "..", "INNER.TXT"}));
    EXPECT_EQ(d.names("A:\\SUB\\*.*", 0), std::vector<std::string>{"INNER.TXT"});
    EXPECT_EQ(d.names("a:\\sub\\inner.txt"), std::vector<std::string>{"INNER.TXT"});
    EXPECT_EQ(d.names("A:\\S*", attr::all), (std::vector<std::string>{"SYSTEM.SYS", "SUB"}));

    FindData e;
    ASSERT_EQ(d.fs().findFirst("A:\\HIDDEN.TXT", attr::all, e), 0);
    EXPECT_EQ(e.attributes, attr::hidden | attr::archive);
    EXPECT_EQ(e.size, 1);
    ASSERT_EQ(d.fs().findFirst("A:\\SUB", attr::all, e), 0);
    EXPECT_EQ(e.attributes, attr::directory);
    EXPECT_LT(d.fs().findFirst("A:\\NOPE\\*.*", attr::all, e), 0);
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(ImageDrives, NamesAreDosNamesAndOtherNamesAreOrdinaryFailures) {
    ImageDrives d;
    d.map('A', "image:a.img");
    for (const char* bad : {"A:\\LONGFILENAME.TXT", "A:\\TWO.DOTS.TXT", "A:\\PLUS+.TXT", "A:\\EXT.LONG",
                            "A:\\SPACE D.TXT"}) {
        EXPECT_LT(d.fs().create(bad, OpenMode::write, CreateMode::replace), 0) << bad;
        EXPECT_NE(d.fs().lastError().find("8.3"), std::string::npos) << bad;
        EXPECT_LT(d.fs().makeDirectory(bad), 0) << bad;
    }
    EXPECT_TRUE(Hook::calls.empty());
    ASSERT_EQ(d.put("A:\\readme.txt", "r"), 0);
    ASSERT_EQ(d.put("A:\\\x95\x5C.TXT", "dbcs"), 0);  // 表: its second byte is no separator
    EXPECT_EQ(d.names("A:\\*.*"), (std::vector<std::string>{"README.TXT", "\x95\x5C.TXT"}));
    ASSERT_EQ(d.fs().rename("A:\\README.TXT", "A:\\READ.ME"), 0);
    EXPECT_LT(d.fs().rename("A:\\READ.ME", "A:\\READ.ME.TOO"), 0);
    ASSERT_EQ(d.fs().makeDirectory("A:\\DIR"), 0);
    ASSERT_EQ(d.fs().rename("A:\\READ.ME", "A:\\DIR\\MOVED"), 0);
    EXPECT_EQ(d.names("A:\\DIR\\*.*", 0), std::vector<std::string>{"MOVED"});
    EXPECT_EQ(d.names("A:\\*.*", 0), std::vector<std::string>{"\x95\x5C.TXT"});
    EXPECT_LT(d.fs().rename("A:\\DIR\\MOVED", "A:\\\x95\x5C.TXT"), 0);  // taken
}

TEST(ImageDrives, ReadOnlyFilesDatesAndTheArchiveBitAreTheEntrysOwn) {
    ImageDrives d;
    d.map('A', "image:a.img");
    d.clock.set({2003, 4, 5, 6, 7, 8});
    ASSERT_EQ(d.put("A:\\RO.TXT", "keep"), 0);
    ASSERT_EQ(d.fs().setFileAttributes("A:\\RO.TXT", attr::readOnly), 0);
    EXPECT_LT(d.fs().open("A:\\RO.TXT", OpenMode::readWrite, false), 0);
    EXPECT_LT(d.fs().create("A:\\RO.TXT", OpenMode::write, CreateMode::replace), 0);
    EXPECT_LT(d.fs().remove("A:\\RO.TXT"), 0);
    DosHandle h = d.fs().open("A:\\RO.TXT", OpenMode::read, false);
    ASSERT_GE(h, 0);
    std::uint8_t buffer[16];
    EXPECT_EQ(d.fs().read(h, buffer), 4);
    EXPECT_EQ(d.fs().close(h), 0);

    FindData e;
    ASSERT_EQ(d.fs().findFirst("A:\\RO.TXT", attr::all, e), 0);
    EXPECT_EQ(e.attributes, attr::readOnly);
    EXPECT_EQ(e.date, ((2003 - 1980) << 9) | (4 << 5) | 5);
    EXPECT_EQ(e.time, (6 << 11) | (7 << 5) | 4);

    // A date set on the handle holds whatever it wrote before its close; a
    // written file without one takes the clock's, and the archive bit.
    ASSERT_EQ(d.fs().setFileAttributes("A:\\RO.TXT", 0), 0);
    h = d.fs().open("A:\\RO.TXT", OpenMode::readWrite, false);
    ASSERT_GE(h, 0);
    ASSERT_EQ(d.fs().setFileDateTime(h, 0x2345, 0x6789), 0);
    ASSERT_EQ(d.fs().seek(h, 0, Whence::end), 4);
    ASSERT_EQ(d.fs().write(h, std::span(buffer, 3)), 3);
    {
        // The image holds the date already: a run that ends before the
        // close leaves it there.
        auto other = makeHostFileSystem(d.config);
        ASSERT_EQ(other->findFirst("A:\\RO.TXT", attr::all, e), 0);
        EXPECT_EQ(e.date, 0x2345);
        EXPECT_EQ(e.time, 0x6789);
        EXPECT_EQ(e.size, 7);
    }
    ASSERT_EQ(d.fs().close(h), 0);
    ASSERT_EQ(d.fs().findFirst("A:\\RO.TXT", attr::all, e), 0);
    EXPECT_EQ(e.date, 0x2345);
    EXPECT_EQ(e.time, 0x6789);
    EXPECT_EQ(e.size, 7);
    EXPECT_EQ(e.attributes, attr::archive);
}

// DOS emulators show an entry's creation date in DIR: every entry the run
// makes carries one, and the access date is the day of the last write.
TEST(ImageDrives, EntriesCarryCreationAndAccessDatesAsOtherFatWritersKeepThem) {
    ImageDrives d;
    d.map('A', "image:a.img");
    d.clock.set({2003, 4, 5, 6, 7, 9});
    ASSERT_EQ(d.put("A:\\PLAIN.TXT", "p"), 0);                      // slot 0
    DosHandle h = d.fs().create("A:\\STAMPED.TXT", OpenMode::write, CreateMode::replace);  // slot 1
    ASSERT_GE(h, 0);
    ASSERT_EQ(d.fs().write(h, std::span(reinterpret_cast<const std::uint8_t*>("s"), 1)), 1);
    ASSERT_EQ(d.fs().setFileDateTime(h, dosDate(1995, 1, 2), dosTime(8, 0, 0)), 0);
    ASSERT_EQ(d.fs().close(h), 0);
    ASSERT_EQ(d.fs().makeDirectory("A:\\SUB"), 0);                   // slot 2

    // Later, a file that is only opened and stamped keeps its creation date.
    d.clock.set({2004, 5, 6, 7, 8, 10});
    h = d.fs().open("A:\\PLAIN.TXT", OpenMode::readWrite, false);
    ASSERT_GE(h, 0);
    ASSERT_EQ(d.fs().setFileDateTime(h, dosDate(2004, 5, 6), dosTime(7, 8, 10)), 0);
    ASSERT_EQ(d.fs().close(h), 0);
    // Cut to nothing by a create, a file stays the file it was.
    ASSERT_EQ(d.put("A:\\STAMPED.TXT", "again"), 0);

    struct Case {
        int slot;
        std::uint16_t date, time, createDate, createTime;
        std::uint8_t hundredths;
    } cases[] = {
        {0, dosDate(2004, 5, 6), dosTime(7, 8, 10), dosDate(2003, 4, 5), dosTime(6, 7, 9), 100},
        {1, dosDate(2004, 5, 6), dosTime(7, 8, 10), dosDate(1995, 1, 2), dosTime(8, 0, 0), 0},
        {2, dosDate(2003, 4, 5), dosTime(6, 7, 9), dosDate(2003, 4, 5), dosTime(6, 7, 9), 100},
    };
    for (const Case& c : cases) {
        fat::Entry e = d.rootEntry(d.dir / "a.img", c.slot);
        SCOPED_TRACE(fat::unpackName(e.name));
        EXPECT_EQ(e.date, c.date);
        EXPECT_EQ(e.time, c.time);
        EXPECT_EQ(e.accessDate, c.date);
        EXPECT_EQ(e.createDate, c.createDate);
        EXPECT_EQ(e.createTime, c.createTime);
        EXPECT_EQ(e.createTenths, c.hundredths);
    }
}

TEST(ImageDrives, FilesTheRunIsWritingArePassedOverAndADeletedOpenFileKeepsItsClusters) {
    ImageDrives d;
    d.map('A', "image:a.img");
    ASSERT_EQ(d.put("A:\\DONE.TXT", "d"), 0);
    DosHandle h = d.fs().create("A:\\WRITING.TXT", OpenMode::readWrite, CreateMode::exclusive);
    ASSERT_GE(h, 0);
    EXPECT_LT(d.fs().create("A:\\WRITING.TXT", OpenMode::write, CreateMode::exclusive), 0);
    EXPECT_EQ(d.names("A:\\*.*"), std::vector<std::string>{"DONE.TXT"});
    EXPECT_EQ(d.console.err(), "Passed over 'A:\\WRITING.TXT': this run is writing it.\n");

    std::vector<std::uint8_t> data(5000, 'w');
    ASSERT_EQ(d.fs().write(h, data), 5000);
    ASSERT_EQ(d.fs().remove("A:\\WRITING.TXT"), 0);
    ASSERT_EQ(d.put("A:\\OTHER.TXT", std::string(5000, 'o')), 0);
    ASSERT_EQ(d.fs().seek(h, 0, Whence::set), 0);
    std::vector<std::uint8_t> back(5000);
    ASSERT_EQ(d.fs().read(h, back), 5000);
    EXPECT_EQ(back, data);
    ASSERT_EQ(d.fs().close(h), 0);

    // Its clusters are free again after the close: the disk holds as much as before.
    DosHandle big = d.fs().create("A:\\BIG", OpenMode::write, CreateMode::replace);
    EXPECT_EQ(d.fill(big), 1457664 - 512 - 5120);
    ASSERT_EQ(d.fs().close(big), 0);
}

TEST(ImageDrives, AFloppyImageHoldsToTheByteWhatAFloppyStackDoes) {
    struct Case {
        const char* format;
        std::int64_t free, cluster;
    } cases[] = {
        {"fd360", 362496, 1024},   {"fd720", 730112, 1024},   {"fd1200", 1213952, 512},
        {"fd1440", 1457664, 512},  {"fd2880", 2931712, 1024},
    };
    for (const Case& c : cases) {
        ImageDrives d;
        d.map('A', std::string("image:a.img,") + c.format);
        d.map('B', std::string("stack:b,") + c.format);
        for (const char* drive : {"A:", "B:"}) {
            SCOPED_TRACE(std::string(c.format) + " on " + drive);
            std::string name = std::string(drive) + "\\SMALL";
            ASSERT_EQ(d.put(name, "123"), 0);
            DosHandle h = d.fs().create(std::string(drive) + "\\BIG", OpenMode::write, CreateMode::replace);
            ASSERT_GE(h, 0);
            EXPECT_EQ(d.fill(h), c.free - c.cluster);
            ASSERT_EQ(d.fs().close(h), 0);
            EXPECT_TRUE(Hook::calls.empty());
        }
    }
}

TEST(ImageDrives, DamagedAndMissingMediaAreDiskErrors) {
    ImageDrives d;
    d.map('A', "image:a.img");
    ASSERT_EQ(d.put("A:\\F.TXT", "f"), 0);
    {
        // Zeros over both FATs.
        std::fstream f(d.dir / "a.img", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(512);
        std::vector<char> zeros(18 * 512, 0);
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    d.fs().diskChanged(0);
    FindData e;
    EXPECT_LT(d.fs().findFirst("A:\\*.*", attr::all, e), 0);
    ASSERT_EQ(Hook::calls.size(), 1u);
    EXPECT_EQ(Hook::calls[0], (std::pair<std::uint16_t, std::uint16_t>{dosError::generalFailure, 0}));
    EXPECT_LT(d.fs().open("A:\\F.TXT", OpenMode::read, false), 0);
    EXPECT_EQ(Hook::calls.size(), 2u);

    // A device that is not there is a drive with no disk in it, never made.
    Hook::calls.clear();
    d.map('B', "image:/dev/tova-no-such-floppy");
    EXPECT_LT(d.fs().create("B:\\X", OpenMode::write, CreateMode::replace), 0);
    ASSERT_EQ(Hook::calls.size(), 1u);
    EXPECT_EQ(Hook::calls[0], (std::pair<std::uint16_t, std::uint16_t>{dosError::notReady, 1}));
    EXPECT_FALSE(fs::exists("/dev/tova-no-such-floppy"));

    // A directory where the image should be.
    Hook::calls.clear();
    fs::create_directories(d.dir / "notimage");
    d.map('D', "image:notimage");
    EXPECT_LT(d.fs().findFirst("D:\\*.*", attr::all, e), 0);
    ASSERT_EQ(Hook::calls.size(), 1u);
    EXPECT_EQ(Hook::calls[0].first, dosError::generalFailure);
}

TEST(ImageDrives, DriveValuesTakeAFormatName) {
    DriveMapping m;
    std::string error;
    ASSERT_TRUE(parseDriveValue("image:/x/a.img", "/w", m, error));
    EXPECT_EQ(m.kind, DriveKind::image);
    EXPECT_EQ(m.path, "/x/a.img");
    ASSERT_TRUE(m.capacity);
    EXPECT_EQ(m.capacity->bytes, 1457664);
    ASSERT_TRUE(parseDriveValue("images:pile,FD360", "/w", m, error));
    EXPECT_EQ(m.kind, DriveKind::images);
    EXPECT_EQ(m.path, "/w/pile");
    EXPECT_EQ(m.capacity->bytes, 362496);
    EXPECT_EQ(m.capacity->rootEntries, 112u);
    EXPECT_FALSE(parseDriveValue("image:/x/a.img,100K", "/w", m, error));
    EXPECT_EQ(error, "bad format '100K' (fd360, fd720, fd1200, fd1440, fd2880)");
}

TEST(ImageDrives, ABackupOfTheTreeThatHoldsTheImagesItWritesNeverReadsThem) {
    using tova::test::Bytes;
    using tova::test::DriveRig;
    DriveRig rig{{'A', "images:c/FLOPPIES"}};
    rig.putFile(rig.dir / "c" / "DOCS", "MEMO.TXT", Bytes(2000, 'm'), 0x2345, 0x6789);
    rig.putFile(rig.dir / "c" / "FLOPPIES", "NOTES.TXT", Bytes(1000, 'o'), 0x2345, 0x6789);
    rig.console.addKeys(std::string(10, 'x'));
    ASSERT_EQ(rig.run({"B", "C:\\", "-s", "-fA"}), 0) << rig.console.all();
    // Its disks, whoever wrote them, are no files to back up; once a drive.
    const std::string folder = (rig.dir / "c" / "FLOPPIES").string();
    EXPECT_EQ(tova::test::occurrences(rig.console.err(), "Passed over '" + folder + "': the disks of backup drive A: are there.\n"),
              1u)
        << rig.console.all();

    rig.freshDrives();
    rig.console.clearOutput();
    rig.console.addKeys(std::string(10, 'x'));
    ASSERT_EQ(rig.run({"L", "-fA"}), 0) << rig.console.all();
    const std::string& listed = rig.console.out();
    EXPECT_NE(listed.find("C:\\DOCS\\MEMO.TXT"), std::string::npos) << listed;
    EXPECT_NE(listed.find("C:\\FLOPPIES\\NOTES.TXT"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("DISK001.IMG"), std::string::npos) << listed;
}

// ---------------------------------------------------------------------------
// The backend's own errors, with a device of the test's between the volume
// and the image: failures the host would give (an I/O error, a floppy taken
// out, a write-protect tab), which an image file never gives on its own.

namespace {

struct DeviceFaults {
    int readError = 0, writeError = 0;  // an errno every read (write) then fails with
    bool writeProtected = false;
};

class FaultyDevice final : public fat::BlockDevice {
public:
    FaultyDevice(std::unique_ptr<fat::BlockDevice> image, const DeviceFaults& faults)
        : image_(std::move(image)), faults_(faults) {}
    int readAt(std::uint64_t offset, std::span<std::uint8_t> bytes) override {
        return faults_.readError ? faults_.readError : image_->readAt(offset, bytes);
    }
    int writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        return faults_.writeError ? faults_.writeError : image_->writeAt(offset, bytes);
    }
    bool writable() const override { return !faults_.writeProtected && image_->writable(); }
    int sync() override { return image_->sync(); }

private:
    std::unique_ptr<fat::BlockDevice> image_;
    const DeviceFaults& faults_;
};

// A: is image:a.img, served by the FAT backend itself over a faulty device.
class FaultyImageDrive : public TestClock, public tova::test::HostDriveServices {
public:
    FaultyImageDrive() : HostDriveServices(&clock) {
        map('A', "image:a.img");
        fat = std::make_unique<fatfs::FatFileSystem>(config);
        fat->wrapDevices([this](std::unique_ptr<fat::BlockDevice> image) -> std::unique_ptr<fat::BlockDevice> {
            return std::make_unique<FaultyDevice>(std::move(image), faults);
        });
    }
    int put(std::string_view path, std::string_view content) {
        DosHandle h = fat->create(path, OpenMode::write, CreateMode::replace);
        if (h < 0) return -1;
        int n = fat->write(h, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        return fat->close(h) == 0 && n == static_cast<int>(content.size()) ? 0 : -1;
    }
    // The file's bytes, or "(none)" when it cannot be opened.
    std::string get(std::string_view path) {
        DosHandle h = fat->open(path, OpenMode::read, false);
        if (h < 0) return "(none)";
        std::string content;
        std::uint8_t buffer[4096];
        for (std::int32_t n; (n = fat->read(h, buffer)) > 0;) content.append(reinterpret_cast<char*>(buffer), n);
        fat->close(h);
        return content;
    }
    std::vector<std::string> names() {
        std::vector<std::string> found;
        FindData e;
        for (int r = fat->findFirst("A:\\*.*", attr::all, e); r == 0; r = fat->findNext(e)) found.push_back(e.name);
        return found;
    }
    std::string image() { return tova::test::readFile(dir / "a.img"); }

    DeviceFaults faults;
    std::unique_ptr<fatfs::FatFileSystem> fat;
};

using DiskError = std::pair<std::uint16_t, std::uint16_t>;  // code, drive

// The disk errors raised since the hook was last cleared: at least one, and
// all of them `error`.
::testing::AssertionResult raisedOnly(DiskError error) {
    const auto& calls = Hook::calls;
    if (!calls.empty() && std::all_of(calls.begin(), calls.end(), [&](const DiskError& e) { return e == error; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised " << ::testing::PrintToString(calls) << ", not only "
                                       << ::testing::PrintToString(error);
}

}  // namespace

TEST(ImageDriveErrors, DeviceFailuresAreTheDiskErrorsOfTheirKind) {
    struct Case {
        int error;
        bool writing;
        std::uint16_t code;
    } cases[] = {
        {EIO, false, dosError::readFault},        {EIO, true, dosError::writeFault},
        {ENXIO, false, dosError::notReady},       {ENODEV, false, dosError::notReady},
        {ENOMEDIUM, false, dosError::notReady},   {EROFS, true, dosError::writeProtect},
        {EACCES, true, dosError::writeProtect},   {EPERM, true, dosError::writeProtect},
        {ENOSPC, true, dosError::generalFailure}, {EINVAL, false, dosError::generalFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + (c.writing ? ", writing" : ", reading"));
        FaultyImageDrive d;
        ASSERT_EQ(d.put("A:\\KEEP.TXT", "kept"), 0) << d.fat->lastError();
        DosHandle h = c.writing ? d.fat->create("A:\\NEW.TXT", OpenMode::write, CreateMode::replace)
                                : d.fat->open("A:\\KEEP.TXT", OpenMode::read, false);
        ASSERT_GE(h, 0) << d.fat->lastError();
        std::vector<std::uint8_t> buffer(3000, 'n');
        (c.writing ? d.faults.writeError : d.faults.readError) = c.error;
        EXPECT_EQ(c.writing ? d.fat->write(h, buffer) : d.fat->read(h, buffer), -1);
        // Raised once or more (a failed write raises again as it records
        // the file's entry), always as the one error.
        EXPECT_TRUE(raisedOnly(DiskError{c.code, 0}));

        // The medium comes back: nothing of what was on it is lost.
        d.faults = {};
        d.fat->close(h);
        d.fat->diskChanged(0);
        EXPECT_EQ(d.get("A:\\KEEP.TXT"), "kept");
    }
}

TEST(ImageDriveErrors, AWriteProtectedDiskIsReadAndNeverChanged) {
    struct Case {
        const char* what;
        std::function<int(fatfs::FatFileSystem&)> change;
    } cases[] = {
        {"a new file", [](auto& f) { return f.create("A:\\NEW.TXT", OpenMode::write, CreateMode::replace); }},
        {"a file created over", [](auto& f) { return f.create("A:\\KEEP.TXT", OpenMode::write, CreateMode::replace); }},
        {"a file opened to write", [](auto& f) { return f.open("A:\\KEEP.TXT", OpenMode::readWrite, false); }},
        {"a delete", [](auto& f) { return f.remove("A:\\KEEP.TXT"); }},
        {"a rename", [](auto& f) { return f.rename("A:\\KEEP.TXT", "A:\\MOVED.TXT"); }},
        {"attributes", [](auto& f) { return f.setFileAttributes("A:\\KEEP.TXT", attr::readOnly); }},
        {"a directory", [](auto& f) { return f.makeDirectory("A:\\DIR"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultyImageDrive d;
        ASSERT_EQ(d.put("A:\\KEEP.TXT", "kept"), 0) << d.fat->lastError();
        const std::string before = d.image();
        Hook::calls.clear();
        d.faults.writeProtected = true;
        EXPECT_LT(c.change(*d.fat), 0);
        EXPECT_TRUE(raisedOnly(DiskError{dosError::writeProtect, 0}));
        EXPECT_EQ(d.get("A:\\KEEP.TXT"), "kept");
        EXPECT_EQ(d.image(), before);

        // The tab moved back, the next change finds the disk as it was.
        d.faults.writeProtected = false;
        d.fat->diskChanged(0);
        ASSERT_EQ(d.put("A:\\AFTER.TXT", "after"), 0) << d.fat->lastError();
        EXPECT_EQ(d.names(), (std::vector<std::string>{"KEEP.TXT", "AFTER.TXT"}));
        EXPECT_EQ(d.get("A:\\KEEP.TXT"), "kept");
    }
}

TEST(ImageDriveErrors, CreatingOverAnExistingFile) {
    FaultyImageDrive d;
    ASSERT_EQ(d.put("A:\\OLD.TXT", std::string(3000, 'o')), 0) << d.fat->lastError();
    ASSERT_EQ(d.fat->makeDirectory("A:\\DIR"), 0);

    // Refused as ordinary failures, no disk error: a name taken for a file
    // that must be new, a directory.
    EXPECT_LT(d.fat->create("A:\\OLD.TXT", OpenMode::write, CreateMode::exclusive), 0);
    EXPECT_EQ(d.fat->lastError(), "the name exists already");
    EXPECT_LT(d.fat->create("A:\\DIR", OpenMode::write, CreateMode::replace), 0);
    EXPECT_EQ(d.fat->lastError(), "is a directory");
    EXPECT_EQ(Hook::calls, std::vector<DiskError>{});
    EXPECT_EQ(d.get("A:\\OLD.TXT"), std::string(3000, 'o'));

    // A write that fails while the file is cut leaves it as it was.
    d.faults.writeError = EIO;
    EXPECT_LT(d.fat->create("A:\\OLD.TXT", OpenMode::write, CreateMode::replace), 0);
    EXPECT_TRUE(raisedOnly(DiskError{dosError::writeFault, 0}));
    d.faults = {};
    d.fat->diskChanged(0);
    EXPECT_EQ(d.get("A:\\OLD.TXT"), std::string(3000, 'o'));

    // Cut under a handle that reads it: the handle reads the file as it is
    // now, never the clusters it gave back, which another file has taken.
    DosHandle reader = d.fat->open("A:\\OLD.TXT", OpenMode::read, false);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(d.put("A:\\OLD.TXT", "new"), 0) << d.fat->lastError();
    ASSERT_EQ(d.put("A:\\OTHER.TXT", std::string(3000, 'x')), 0) << d.fat->lastError();
    std::uint8_t buffer[4096];
    EXPECT_EQ(d.fat->read(reader, buffer), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "new");
    EXPECT_EQ(d.fat->close(reader), 0);
    EXPECT_EQ(d.get("A:\\OTHER.TXT"), std::string(3000, 'x'));
}
