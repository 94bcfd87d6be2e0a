// The file services a restore finishes a file with, on host directories, on
// floppy images and on the in-memory double alike: a rename that takes the
// place of an old file in one step, attributes given to the file a handle
// wrote, and the identities that tell whether two names lead to one file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"
#include "support/host_drives.h"
#include "support/run.h"

using namespace tova;
using tova::test::readFile;
using tova::test::writeFile;
namespace fs = std::filesystem;

namespace {

// The span points into the caller's text and copies nothing, so that text must outlive the call it
// is passed to.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One backend with drive C: (and A: where it has one), and a way to put and
// read files through the services themselves.
struct Backend {
    const char* name;
    std::function<std::unique_ptr<tova::test::HostDriveServices>()> make;
};

std::unique_ptr<tova::test::HostDriveServices> onHost() { return std::make_unique<tova::test::HostDriveServices>(); }
std::unique_ptr<tova::test::HostDriveServices> onImage() {
    auto h = std::make_unique<tova::test::HostDriveServices>();
    h->map('C', "image:c.img,fd1440");
    return h;
}

// Gives 0 when the create, the full write and the close all succeed, and -1 otherwise, so callers
// can assert on one number.
int put(FileSystem& f, std::string_view path, std::string_view content) {
    DosHandle h = f.create(path, OpenMode::write, CreateMode::replace);
    if (h < 0) return -1;
    const bool whole = f.write(h, bytes(content)) == static_cast<std::int32_t>(content.size());
    // The close stands on the left of && so that it runs even after a short write; the other way
    // round, a failed write would leave the handle open.
    return f.close(h) == 0 && whole ? 0 : -1;
}

std::string get(FileSystem& f, std::string_view path) {
    DosHandle h = f.open(path, OpenMode::read);
    if (h < 0) return "<none>";
    std::string out;
    std::uint8_t buffer[64];
    for (std::int32_t n; (n = f.read(h, buffer)) > 0;) out.append(reinterpret_cast<char*>(buffer), n);
    f.close(h);
    return out;
}

// Lists the root of C: in the order the search finds it, directories included.
std::vector<std::string> names(FileSystem& f) {
    std::vector<std::string> found;
    FindData d;
    // The same FindData goes into each findNext, since it is the one thing here that links a step
    // to the search before it.
    for (int r = f.findFirst("C:\\*.*", attr::all, d); r == 0; r = f.findNext(d))
        if (d.name != "." && d.name != "..") found.push_back(d.name);
    return found;
}

// The behaviour every backend shares, over its FileSystem.
void replaceTakesThePlaceOfTheOldFile(FileSystem& f) {
    ASSERT_EQ(put(f, "C:\\OLD.TXT", "the old copy"), 0);
    ASSERT_EQ(put(f, "C:\\NEW.$$$", "the new copy"), 0);
    ASSERT_EQ(f.replace("C:\\NEW.$$$", "C:\\OLD.TXT"), 0);
    EXPECT_EQ(get(f, "C:\\OLD.TXT"), "the new copy");
    // The whole root is compared, so this proves that NEW.$$$ is gone as well. It holds only if C:
    // was empty at the start, which is why this function has to run first on a new backend.
    EXPECT_EQ(names(f), std::vector<std::string>{"OLD.TXT"});

    // No old file: a plain rename.
    ASSERT_EQ(put(f, "C:\\B.$$$", "b"), 0);
    ASSERT_EQ(f.replace("C:\\B.$$$", "C:\\B.TXT"), 0);
    EXPECT_EQ(get(f, "C:\\B.TXT"), "b");

    // What DOS would not delete is not replaced.
    ASSERT_EQ(f.makeDirectory("C:\\DIR"), 0);
    ASSERT_EQ(put(f, "C:\\RO.TXT", "read-only"), 0);
    ASSERT_EQ(f.setFileAttributes("C:\\RO.TXT", attr::readOnly), 0);
    ASSERT_EQ(put(f, "C:\\X.$$$", "x"), 0);
    // X.$$$ is the source of both refused calls, so the first refusal must leave it in place for
    // the second; its content is checked afterwards.
    EXPECT_EQ(f.replace("C:\\X.$$$", "C:\\DIR"), -1);
    EXPECT_EQ(f.replace("C:\\X.$$$", "C:\\RO.TXT"), -1);
    EXPECT_EQ(get(f, "C:\\RO.TXT"), "read-only");
    EXPECT_EQ(get(f, "C:\\X.$$$"), "x");
    // A missing source must fail before the target is touched: B.TXT still has to read "b".
    EXPECT_EQ(f.replace("C:\\NONE.$$$", "C:\\B.TXT"), -1);
    EXPECT_EQ(get(f, "C:\\B.TXT"), "b");
}

void attributesGoToTheFileTheHandleWrote(FileSystem& f) {
    DosHandle h = f.create("C:\\PROT.TXT", OpenMode::write, CreateMode::replace);
    ASSERT_GE(h, 0);
    ASSERT_EQ(f.write(h, bytes("first ")), 6);
    ASSERT_EQ(f.setHandleAttributes(h, attr::readOnly | attr::archive), 0);
    // A DOS date packs the years since 1980, the month and the day: 15, 6 and 15 make 15 June
    // 1995. It is set before the last write, so it has to outlast both that write and the close.
    ASSERT_EQ(f.setFileDateTime(h, (15 << 9) | (6 << 5) | 15, 0x6456), 0);
    // Read-only from now on, yet the handle's writes still go through.
    ASSERT_EQ(f.write(h, bytes("second")), 6);
    // Another file takes the name before the close: it gets nothing.
    ASSERT_EQ(f.rename("C:\\PROT.TXT", "C:\\MOVED.TXT"), 0);
    ASSERT_EQ(put(f, "C:\\PROT.TXT", "a stranger"), 0);
    ASSERT_EQ(f.close(h), 0);

    FindData moved, stranger;
    ASSERT_EQ(f.findFirst("C:\\MOVED.TXT", attr::all, moved), 0);
    EXPECT_EQ(moved.attributes, attr::readOnly | attr::archive);
    EXPECT_EQ(moved.date, (15 << 9) | (6 << 5) | 15);
    // The second half of the text shows that the write made after the read-only attribute was set
    // did reach the file, under its new name.
    EXPECT_EQ(get(f, "C:\\MOVED.TXT"), "first second");
    ASSERT_EQ(f.findFirst("C:\\PROT.TXT", attr::all, stranger), 0);
    // The newcomer has just the archive attribute that a fresh file gets; read-only here would
    // mean that the close went by the old path and not by the file.
    EXPECT_EQ(stranger.attributes, attr::archive);
    EXPECT_EQ(f.open("C:\\MOVED.TXT", OpenMode::write), -1) << "protected after the close";
}

void identitiesTellOneFileFromAnother(FileSystem& f) {
    ASSERT_EQ(put(f, "C:\\ONE.TXT", "1"), 0);
    ASSERT_EQ(put(f, "C:\\TWO.TXT", "2"), 0);
    FileIdentity one, two, again;
    ASSERT_EQ(f.fileIdentity("C:\\ONE.TXT", one), 0);
    ASSERT_EQ(f.fileIdentity("C:\\TWO.TXT", two), 0);
    // No directory X exists, so "x\.." has to be resolved in the path itself, and lower case must
    // lead to the same file.
    ASSERT_EQ(f.fileIdentity("c:\\x\\..\\one.txt", again), 0);
    EXPECT_NE(one, two);
    EXPECT_EQ(one, again);
    EXPECT_EQ(f.fileIdentity("C:\\NONE.TXT", again), -1);
    // A rename keeps the file, and the medium lists it in its root.
    ASSERT_EQ(f.rename("C:\\ONE.TXT", "C:\\UNO.TXT"), 0);
    ASSERT_EQ(f.fileIdentity("C:\\UNO.TXT", again), 0);
    EXPECT_EQ(one, again);
    std::vector<MediumFile> files;
    // Drives count from A: as 0, so 2 is C: and 7, further down, is H:.
    ASSERT_EQ(f.mediaFiles(2, Media::inDrive, files), 0);
    // The root still holds files from the earlier checks, so one matching entry is looked for;
    // name and identity must agree in that same entry.
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const MediumFile& m) { return m.name == "UNO.TXT" && m.identity == one; }));
    EXPECT_EQ(f.mediaFiles(7, Media::all, files), -1) << "no drive H:";
}

}  // namespace

TEST(ReplaceAndIdentity, EveryBackendReplacesInOneStepGivesAttributesThroughTheHandleAndKnowsItsFiles) {
    for (auto make : {onHost, onImage}) {
        auto h = make();
        SCOPED_TRACE(h->config.drives[2]->kind == DriveKind::dir ? "host directory" : "floppy image");
        // A failed ASSERT leaves just the helper it stands in, so the next helpers still run on
        // the same drive. Their order matters, as the first one expects an empty root.
        replaceTakesThePlaceOfTheOldFile(h->fs());
        attributesGoToTheFileTheHandleWrote(h->fs());
        identitiesTellOneFileFromAnother(h->fs());
    }
    SCOPED_TRACE("memory");
    tova::testing::MemoryFileSystem memory;
    // Drives A: and C: exist here; H: must stay absent, for the last identity check expects a
    // failure on it.
    memory.drives = {0, 2};
    replaceTakesThePlaceOfTheOldFile(memory);
    attributesGoToTheFileTheHandleWrote(memory);
    identitiesTellOneFileFromAnother(memory);
}

TEST(ReplaceAndIdentity, OnTheHostALinkIsReplacedItselfAndTwoNamesOfOneFileAreOne) {
    tova::test::HostDriveServices h;
    // This file lies beside the directory of C:, so the link made next leads out of the drive.
    writeFile(h.dir / "outside", "keep me");
    fs::create_symlink(h.dir / "outside", h.dir / "c" / "link.txt");
    writeFile(h.dir / "c" / "new.$$$", "new");
    ASSERT_EQ(h.fs().replace("C:\\NEW.$$$", "C:\\LINK.TXT"), 0);
    EXPECT_FALSE(fs::is_symlink(h.dir / "c" / "link.txt"));
    EXPECT_EQ(readFile(h.dir / "c" / "link.txt"), "new") << "the host's spelling of the name stays";
    EXPECT_EQ(readFile(h.dir / "outside"), "keep me");

    // A link that led to a directory leads nowhere once a file took its
    // place, however often the files behind it were opened.
    fs::create_directory(h.dir / "real");
    writeFile(h.dir / "real" / "in.txt", "inside");
    fs::create_symlink(h.dir / "real", h.dir / "c" / "sub");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(h.fs(), "C:\\SUB\\IN.TXT"), "inside");
    ASSERT_EQ(put(h.fs(), "C:\\SUB\\NEW.$$$", "made"), 0);
    // Here the link is a directory on the way to the target, so it is followed: the file changes
    // in "real".
    ASSERT_EQ(h.fs().replace("C:\\SUB\\NEW.$$$", "C:\\SUB\\IN.TXT"), 0) << "within the directory";
    EXPECT_EQ(readFile(h.dir / "real" / "in.txt"), "made");
    ASSERT_EQ(put(h.fs(), "C:\\FLAT.$$$", "flat"), 0);
    // As the last part of the target, the link itself gives way, although it leads to a directory.
    // A real directory is refused, as the shared checks show with C:\DIR.
    ASSERT_EQ(h.fs().replace("C:\\FLAT.$$$", "C:\\SUB"), 0);
    EXPECT_EQ(readFile(h.dir / "c" / "sub"), "flat");
    EXPECT_EQ(h.fs().open("C:\\SUB\\IN.TXT", OpenMode::read), -1) << h.fs().lastError();
    EXPECT_EQ(readFile(h.dir / "real" / "in.txt"), "made");

    // A hard link and a symbolic link lead to the file itself.
    writeFile(h.dir / "c" / "file", "f");
    fs::create_hard_link(h.dir / "c" / "file", h.dir / "c" / "hard");
    fs::create_symlink(h.dir / "c" / "file", h.dir / "c" / "soft");
    FileIdentity file, hard, soft;
    ASSERT_EQ(h.fs().fileIdentity("C:\\FILE", file), 0);
    ASSERT_EQ(h.fs().fileIdentity("C:\\HARD", hard), 0);
    ASSERT_EQ(h.fs().fileIdentity("C:\\SOFT", soft), 0);
    EXPECT_EQ(file, hard);
    // Identity follows a symbolic link to its file, whereas replace acts on the link.
    EXPECT_EQ(file, soft);
}

TEST(ReplaceAndIdentity, AStackListsEveryMediumMadeSoFarAndAnImageDriveItsImageFile) {
    tova::test::HostDriveServices h;
    h.map('A', "stack:a");
    // D: shows the directory that holds the host files of A: and B:, which gives the later checks
    // a second path to the same files.
    h.map('D', "dir:.");
    h.map('B', "images:b");
    writeFile(h.dir / "a" / "disk001" / "TOVAXXXX.000", "0");
    writeFile(h.dir / "a" / "disk002" / "TOVAXXXX.001", "1");
    writeFile(h.dir / "a" / "disk002" / "NOTE.TXT", "n");
    // A medium holding nothing but a subdirectory adds no entry to the list.
    fs::create_directories(h.dir / "a" / "disk003" / "SUB");
    fs::create_directories(h.dir / "a" / "other");
    writeFile(h.dir / "a" / "other" / "TOVAXXXX.009", "not a medium");
    auto named = [](const std::vector<MediumFile>& files) {
        std::vector<std::string> n;
        for (const auto& f : files) n.push_back(f.name);
        return n;
    };
    std::vector<MediumFile> files;
    ASSERT_EQ(h.fs().mediaFiles(0, Media::all, files), 0);
    // Media come in the order of their numbers and, within disk002, NOTE.TXT comes first although
    // it was written last. The helper keeps the order, so a change in it fails here.
    EXPECT_EQ(named(files), (std::vector<std::string>{"TOVAXXXX.000", "NOTE.TXT", "TOVAXXXX.001"}));
    FileIdentity second;
    ASSERT_EQ(h.fs().fileIdentity("D:\\A\\DISK002\\TOVAXXXX.001", second), 0);
    EXPECT_EQ(files[2].identity, second) << "the same file by way of C:";
    ASSERT_EQ(h.fs().mediaFiles(0, Media::inDrive, files), 0);
    EXPECT_EQ(named(files), std::vector<std::string>{"TOVAXXXX.000"});
    // The change moves the stack from disk001 to disk002, so the same inDrive query now gives the
    // other medium's files.
    h.fs().diskChanged(0);
    ASSERT_EQ(h.fs().mediaFiles(0, Media::inDrive, files), 0);
    EXPECT_EQ(named(files), (std::vector<std::string>{"NOTE.TXT", "TOVAXXXX.001"}));

    // The images of a pile are media too, made or not.
    ASSERT_EQ(h.fs().mediaFiles(1, Media::all, files), 0);
    // Nothing has been written to B: yet, so there is no image to list.
    EXPECT_TRUE(files.empty());
    ASSERT_EQ(put(h.fs(), "B:\\TOVAXXXX.000", "v"), 0);
    h.fs().diskChanged(1);
    ASSERT_EQ(put(h.fs(), "B:\\TOVAXXXX.001", "w"), 0);
    ASSERT_EQ(h.fs().mediaFiles(1, Media::all, files), 0);
    // The two images come first, with empty names, then the files on the disk in the drive.
    // TOVAXXXX.000 lies within the first image, which is no longer in the drive, so it isn't
    // listed.
    EXPECT_EQ(named(files), (std::vector<std::string>{"", "", "TOVAXXXX.001"}));
    FileIdentity image;
    ASSERT_EQ(h.fs().fileIdentity("D:\\B\\DISK001.IMG", image), 0);
    // An image entry carries the identity of the image file on the host, here reached through D:.
    EXPECT_EQ(files[0].identity, image);
    FileIdentity inside;
    ASSERT_EQ(h.fs().fileIdentity("B:\\TOVAXXXX.001", inside), 0);
    EXPECT_EQ(files[2].identity, inside);
}
