// Image drives against the tools people check floppies with: sets written to
// images are clean for fsck.fat and read out by mtools byte for byte as a
// directory pile has them; images that mkfs.fat made and mtools filled are
// listed, restored and backed up with the attributes, dates and sizes mtools
// shows; a damaged image is a disk error that ESC ends cleanly.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/codec_harness.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// A command's output (both streams) and its exit status.
struct Shell {
    int status = -1;
    std::string out;
};

Shell sh(const std::string& command) {
    Shell r;
    std::string full = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string q(const fsys::path& p) { return "'" + p.string() + "'"; }

bool havePeers() {
    return sh("command -v mkfs.fat && command -v fsck.fat && command -v mdir && command -v mcopy && "
              "command -v mattrib && command -v mmd")
               .status == 0;
}

#define NEED_PEERS()                                                                              \
    if (!havePeers()) GTEST_SKIP() << "mtools and dosfstools are not installed (./test installs them)"

std::string image(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "disk%03d.img", n);
    return name;
}

std::string contents(const fsys::path& p) { return readFile(p); }

// The "N bytes free" of an mdir listing (mtools groups the digits with blanks).
std::uint64_t freeBytes(const std::string& listing) {
    std::size_t end = listing.find(" bytes free");
    if (end == std::string::npos) return ~std::uint64_t{0};
    std::size_t start = listing.rfind('\n', end);
    std::string digits;
    for (std::size_t i = start == std::string::npos ? 0 : start + 1; i < end; ++i)
        if (listing[i] >= '0' && listing[i] <= '9') digits += listing[i];
    return digits.empty() ? ~std::uint64_t{0} : std::stoull(digits);
}

void writeBytes(const fsys::path& p, const std::vector<std::uint8_t>& bytes) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// A tree of several MB that spans a few 1.44 MB floppies.
void makeTree(const fsys::path& root) {
    writeBytes(root / "D" / "TEXT.TXT", tova::testing::textLike(1'500'000, 1));
    writeBytes(root / "D" / "RANDOM.BIN", tova::testing::randomBytes(2'000'000, 2));
    writeBytes(root / "D" / "SUB" / "MIXED.DAT", tova::testing::records(900'000, 3));
    writeBytes(root / "D" / "SUB" / "EMPTY", {});
}

// The volumes of a pile of directories, in order: the one file on each.
std::vector<fsys::path> stackVolumes(const DriveRig& rig, char letter) {
    std::vector<fsys::path> out;
    for (int n = 1; fsys::exists(rig.medium(letter, n)); ++n)
        for (const auto& e : fsys::directory_iterator(rig.medium(letter, n))) out.push_back(e.path());
    return out;
}

void expectSameTree(const fsys::path& a, const fsys::path& b) {
    std::vector<std::string> names;
    for (const auto& e : fsys::recursive_directory_iterator(a)) {
        auto rel = fsys::relative(e.path(), a);
        ASSERT_TRUE(fsys::exists(b / rel)) << rel;
        if (e.is_regular_file()) {
            EXPECT_EQ(contents(e.path()), contents(b / rel)) << rel;
        }
    }
}

// An image file behind a loop device, a raw floppy drive's stand-in, let go
// of at the end; empty when this host gives none (not root, no loop devices).
struct LoopDevice {
    std::string path;
    explicit LoopDevice(const fsys::path& image) {
        Shell r = sh("losetup --find --show " + q(image));
        if (r.status == 0 && r.out.rfind("/dev/", 0) == 0) path = r.out.substr(0, r.out.find('\n'));
    }
    ~LoopDevice() {
        if (!path.empty()) sh("losetup -d " + path);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
};

}  // namespace

TEST(FatPeers, ABackupOntoAPileOfImagesIsCleanAndHoldsWhatAPileOfDirectoriesHolds) {
    NEED_PEERS();
    TempDir tree;
    makeTree(tree.path());
    const std::string source = "dir:" + tree.path().string();
    DriveRig images{{'A', "images:A"}, {'S', source}};
    images.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(images.run({"B", "S:\\D", "-s", "-fA"}), 0) << images.console.all();
    DriveRig dirs{{'A', "stack:A,fd1440"}, {'S', source}};
    dirs.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(dirs.run({"B", "S:\\D", "-s", "-fA"}), 0) << dirs.console.all();

    const auto volumes = stackVolumes(dirs, 'A');
    ASSERT_GE(volumes.size(), 3u);
    EXPECT_FALSE(fsys::exists(images.dir / "A" / image(static_cast<int>(volumes.size()) + 1)));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const fsys::path img = images.dir / "A" / image(static_cast<int>(i) + 1);
        const std::string name = volumes[i].filename().string();
        Shell fsck = sh("fsck.fat -n " + q(img));
        EXPECT_EQ(fsck.status, 0) << img << "\n" << fsck.out;
        EXPECT_EQ(fsck.out.find("Dirty"), std::string::npos) << fsck.out;

        // One volume a disk, with the set's date and time (the fixed clock's).
        Shell dir = sh("mdir -i " + q(img) + " ::");
        ASSERT_EQ(dir.status, 0) << dir.out;
        const std::string base = name.substr(0, name.find('.'));
        std::string row = base + std::string(9 - base.size(), ' ') + name.substr(name.find('.') + 1);
        EXPECT_NE(dir.out.find(row), std::string::npos) << dir.out;
        EXPECT_NE(dir.out.find("1995-06-15  12:34"), std::string::npos) << dir.out;
        EXPECT_NE(dir.out.find("1 file "), std::string::npos) << dir.out;
        // Every volume but the last fills its disk; the last leaves what its
        // whole clusters do not take, as on the pile.
        const std::uint64_t taken = (fsys::file_size(volumes[i]) + 511) / 512 * 512;
        const std::uint64_t free = i + 1 < volumes.size() ? 0 : 1'457'664 - taken;
        EXPECT_EQ(freeBytes(dir.out), free) << dir.out;
        if (i + 1 < volumes.size()) {
            EXPECT_EQ(taken, 1'457'664u) << name;
        }

        // Out again through mtools, to the byte (the last one ends where the pile's does).
        const fsys::path out = images.dir / ("out-" + name);
        Shell copy = sh("mcopy -n -i " + q(img) + " ::" + name + " " + q(out));
        ASSERT_EQ(copy.status, 0) << copy.out;
        EXPECT_EQ(fsys::file_size(out), fsys::file_size(volumes[i])) << name;
        EXPECT_TRUE(contents(out) == contents(volumes[i])) << name;
    }
}

TEST(FatPeers, ASetThatMtoolsPutOnFreshImagesIsListedAndRestored) {
    NEED_PEERS();
    TempDir tree;
    makeTree(tree.path());
    DriveRig made{{'A', "stack:A,fd1440"}, {'S', "dir:" + tree.path().string()}};
    made.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(made.run({"B", "S:\\D", "-s", "-fA"}), 0) << made.console.all();
    const auto volumes = stackVolumes(made, 'A');

    TempDir pile;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const fsys::path img = pile.path() / image(static_cast<int>(i) + 1);
        ASSERT_EQ(sh("mkfs.fat -C " + q(img) + " 1440").status, 0);
        Shell copy = sh("mcopy -m -i " + q(img) + " " + q(volumes[i]) + " ::" +
                        volumes[i].filename().string());
        ASSERT_EQ(copy.status, 0) << copy.out;
    }
    TempDir restored;
    DriveRig reading{{'A', "images:" + pile.path().string()}, {'S', "dir:" + restored.path().string()}};
    reading.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(reading.run({"L", "-fA"}), 0) << reading.console.all();
    const std::string list = reading.console.out();
    EXPECT_NE(list.find("     900000 <not pack>"), std::string::npos) << list;
    EXPECT_NE(list.find("S:\\D\\SUB\\MIXED.DAT"), std::string::npos) << list;

    DriveRig again{{'A', "images:" + pile.path().string()}, {'S', "dir:" + restored.path().string()}};
    again.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(again.run({"R", "-fA"}), 0) << again.console.all();
    expectSameTree(tree.path() / "D", restored.path() / "D");
    EXPECT_TRUE(fsys::exists(restored.path() / "D" / "SUB" / "EMPTY"));
}

TEST(FatPeers, ATreeOnAnMkfsImageIsBackedUpAndRestoredWithTheAttributesAndDatesMtoolsShows) {
    NEED_PEERS();
    TempDir work;
    const fsys::path src = work / "src.img";
    ASSERT_EQ(sh("mkfs.fat -C " + q(src) + " 1440").status, 0);
    ASSERT_EQ(sh("mmd -i " + q(src) + " ::DOCS").status, 0);
    struct File {
        const char* host;
        const char* dos;  // as mtools names it on the image
        const char* when;
        const char* attributes;  // for mattrib
    } files[] = {
        {"hello.txt", "::HELLO.TXT", "2001-02-03 04:05:06", "+r"},
        {"secret.sys", "::DOCS/SECRET.SYS", "1999-12-31 23:59:58", "+h +s"},
        {"notes.txt", "::DOCS/NOTES.TXT", "2010-07-08 09:10:12", "-a"},
        {"long.txt", "::A long name.txt", "2005-05-05 05:05:04", ""},
    };
    for (const File& f : files) {
        writeFile(work / f.host, std::string("content of ") + f.host);
        ASSERT_EQ(sh("touch -d '" + std::string(f.when) + "' " + q(work / f.host)).status, 0);
        Shell c = sh("mcopy -m -i " + q(src) + " " + q(work / f.host) + " '" + f.dos + "'");
        ASSERT_EQ(c.status, 0) << c.out;
        if (*f.attributes) {
            ASSERT_EQ(sh("mattrib -i " + q(src) + " " + f.attributes + " '" + f.dos + "'").status, 0);
        }
    }
    const std::string pile = "stack:" + (work / "A").string();
    DriveRig backup{{'A', pile}, {'S', "image:" + src.string()}};
    backup.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(backup.run({"B", "S:\\", "-s", "-fA"}), 0) << backup.console.all();
    DriveRig list{{'A', pile}};
    list.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(list.run({"L", "-fA"}), 0);
    const std::string rows = list.console.out();
    for (const char* row : {"r--a 01/02/03 04:05         20", "-hsa 99/12/31 23:59         21",
                            "---- 10/07/08 09:10         20", "---a 05/05/05 05:05         19"})
        EXPECT_NE(rows.find(row), std::string::npos) << row << "\n" << rows;
    EXPECT_NE(rows.find("S:\\ALONGN~1.TXT"), std::string::npos) << rows;

    // Restored onto an image that is not there yet: mtools sees the same.
    const fsys::path out = work / "out.img";
    DriveRig restore{{'A', pile}, {'S', "image:" + out.string()}};
    restore.console.addKeys(std::string(20, 'x'));
    ASSERT_EQ(restore.run({"R", "-fA"}), 0) << restore.console.all();
    EXPECT_EQ(sh("fsck.fat -n " + q(out)).status, 0);
    for (const char* path : {"::HELLO.TXT", "::DOCS/SECRET.SYS", "::DOCS/NOTES.TXT"}) {
        Shell a = sh("mattrib -i " + q(src) + " " + path), b = sh("mattrib -i " + q(out) + " " + path);
        EXPECT_EQ(a.out, b.out) << path;
        Shell da = sh("mdir -a -i " + q(src) + " " + path), db = sh("mdir -a -i " + q(out) + " " + path);
        auto row = [](const std::string& listing) {
            std::size_t at = listing.find("\n\n");  // the row follows the heading's blank line
            return at == std::string::npos ? listing : listing.substr(at + 2, listing.find('\n', at + 2) - at - 2);
        };
        EXPECT_EQ(row(da.out), row(db.out)) << path << "\n" << da.out << db.out;
    }
    Shell alias = sh("mdir -i " + q(out) + " ::ALONGN~1.TXT");
    EXPECT_NE(alias.out.find("2005-05-05   5:05"), std::string::npos) << alias.out;
}

TEST(FatPeers, ADamagedImageIsADiskErrorThatEscEndsCleanly) {
    TempDir work;
    const fsys::path img = work / "a.img";
    {
        DriveRig made{{'A', "image:" + img.string()}};
        made.putFile(made.dir / "c", "FILE.TXT", Bytes(3000, 'f'), 0x2345, 0x6789);
        ASSERT_EQ(made.run({"B", "C:\\FILE.TXT", "-fA"}), 0) << made.console.all();
    }
    {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(512);
        std::vector<char> zeros(18 * 512, 0);  // both FATs
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    DriveRig reading{{'A', "image:" + img.string()}};
    reading.console.addKeys("\x1b");
    EXPECT_NE(reading.run({"L", "-fA"}), 0);
    const std::string all = reading.console.all();
    EXPECT_NE(all.find("Error ? [A:] (Exit = ESC / MSDOS = D / Retry = other)"), std::string::npos) << all;
    EXPECT_NE(all.find("List aborted."), std::string::npos) << all;
    if (havePeers()) {
        EXPECT_NE(sh("fsck.fat -n " + q(img)).status, 0);  // it was damaged indeed
    }

    // Nor does a Backup onto it make it a fresh disk: ESC leaves it as it was.
    const std::string damaged = contents(img);
    DriveRig writing{{'A', "image:" + img.string()}};
    writing.putFile(writing.dir / "c", "NEW.TXT", Bytes(100, 'n'), 0x2345, 0x6789);
    writing.console.addKeys("\x1b");
    EXPECT_NE(writing.run({"B", "C:\\NEW.TXT", "-fA"}), 0);
    EXPECT_NE(writing.console.all().find("Error ? [A:]"), std::string::npos) << writing.console.all();
    EXPECT_TRUE(contents(img) == damaged);
}

TEST(FatPeers, ARawDeviceIsTheRunsOwnAcrossDiskChangesAndNeverFormatted) {
    NEED_PEERS();
    TempDir work;
    const fsys::path formatted = work / "floppy.img";
    ASSERT_EQ(sh("mkfs.fat -C " + q(formatted) + " 1440").status, 0);
    LoopDevice drive(formatted);
    if (drive.path.empty()) GTEST_SKIP() << "no loop device to be had here (needs root and losetup)";

    // The same disk back in the drive after a change: the device is opened
    // again while the run still holds it, and the program sees its own set.
    DriveRig full{{'A', "image:" + drive.path}};
    full.putFile(full.dir / "c", "BIG.BIN", tova::testing::randomBytes(2'000'000, 7), 0x2345, 0x6789);
    full.console.addKeys("x\x1b");
    EXPECT_NE(full.run({"B", "C:\\BIG.BIN", "-fA"}), 0);
    const std::string all = full.console.all();
    EXPECT_NE(all.find("Already Exist Backup File in this disk [A:]."), std::string::npos) << all;
    EXPECT_EQ(all.find("Error ? [A:]"), std::string::npos) << all;
    EXPECT_EQ(sh("fsck.fat -n " + q(formatted)).status, 0);

    // A device holding no file system is a general failure, and stays as it was.
    const fsys::path blank = work / "blank.img";
    writeBytes(blank, std::vector<std::uint8_t>(1'474'560, 0));
    LoopDevice empty(blank);
    ASSERT_FALSE(empty.path.empty());
    DriveRig none{{'A', "image:" + empty.path}};
    none.putFile(none.dir / "c", "A.TXT", Bytes(100, 'a'), 0x2345, 0x6789);
    none.console.addKeys("\x1b");
    EXPECT_NE(none.run({"B", "C:\\A.TXT", "-fA"}), 0);
    EXPECT_NE(none.console.all().find("Error ? [A:] (Exit = ESC / MSDOS = D / Retry = other)"), std::string::npos)
        << none.console.all();
    EXPECT_EQ(contents(blank), std::string(1'474'560, '\0'));
}
