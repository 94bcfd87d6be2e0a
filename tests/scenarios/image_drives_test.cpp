// Floppy images as a user drives them: a tree backed up onto a pile of images
// and restored onto an image of its own, every image a clean FAT floppy that
// mtools reads and DOS (in DOSBox) lists with its dates.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/codec_harness.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

int shell(const std::string& command) {
    int status = std::system(("{ MTOOLS_SKIP_CHECK=1; export MTOOLS_SKIP_CHECK; " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first line a command prints.
std::string firstLine(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, p)) out = buffer;
        ::pclose(p);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(ImageDrivesScenario, ATreeGoesOntoAPileOfImagesAndComesBackOntoAnImage) {
    if (shell("command -v fsck.fat && command -v mcopy") != 0)
        GTEST_SKIP() << "mtools and dosfstools are not installed (./test installs them)";
    TempDir t;
    writeBytes(t / "c/DOCS/REPORT.TXT", tova::testing::textLike(900'000, 11));
    writeBytes(t / "c/DOCS/DATA/SCAN.BIN", tova::testing::randomBytes(1'600'000, 12));
    writeBytes(t / "c/DOCS/DATA/EMPTY.DAT", {});

    tova::test::Run backup;
    backup.args = {"B", "C:\\DOCS", "-s", "-fA"};
    backup.env = {{"TOVA_DRIVE_C", "dir:" + (t / "c").string()}, {"TOVA_DRIVE_A", "images:" + (t / "A").string()}};
    backup.input = "xxxxxxxx";
    backup.mergeStreams = true;
    RunResult b = runTova(backup);
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_NE(b.out.find("Complete."), std::string::npos) << b.out;
    ASSERT_TRUE(fsys::exists(t / "A/disk002.img"));
    EXPECT_FALSE(fsys::exists(t / "A/disk003.img"));
    for (const char* disk : {"disk001.img", "disk002.img"}) {
        EXPECT_EQ(fsys::file_size(t / "A" / disk), 1'474'560u) << disk;
        EXPECT_EQ(shell("fsck.fat -n '" + (t / "A" / disk).string() + "'"), 0) << disk;
    }

    tova::test::Run restore;
    restore.args = {"R", "-fA"};
    restore.env = {{"TOVA_DRIVE_C", "image:" + (t / "c.img").string() + ",fd2880"},
                   {"TOVA_DRIVE_A", "images:" + (t / "A").string()}};
    restore.input = "xxxxxxxx";
    restore.mergeStreams = true;
    RunResult r = runTova(restore);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fsys::file_size(t / "c.img"), 2'949'120u);
    EXPECT_EQ(shell("fsck.fat -n '" + (t / "c.img").string() + "'"), 0);
    ASSERT_EQ(shell("mcopy -s -n -i '" + (t / "c.img").string() + "' ::DOCS '" + (t / "out").string() + "'"), 0);
    for (const char* file : {"REPORT.TXT", "DATA/SCAN.BIN", "DATA/EMPTY.DAT"})
        EXPECT_TRUE(readFile(t / "out" / file) == readFile(t / "c/DOCS" / file)) << file;
}

// A raw floppy drive (a loop device stands in for it): when the program asks
// for the next disk, what it wrote is on the disk in the drive, not waiting in
// the system's buffers to be written after the disk has been taken out.
TEST(ImageDrivesScenario, ARawDrivesDiskHoldsItsVolumeWhenTheNextDiskIsAskedFor) {
    if (shell("command -v mdir && command -v mkfs.fat && command -v losetup") != 0)
        GTEST_SKIP() << "mtools, dosfstools or losetup are not installed (./test installs the first two)";
    TempDir t;
    const std::string img = (t / "floppy.img").string();
    ASSERT_EQ(shell("mkfs.fat -C '" + img + "' 1440"), 0);
    struct Loop {
        std::string path;
        ~Loop() {
            if (!path.empty()) shell("losetup -d " + path);
        }
    } drive{firstLine("losetup --find --show '" + img + "' 2>/dev/null")};
    if (drive.path.rfind("/dev/", 0) != 0) GTEST_SKIP() << "no loop device to be had here (needs root)";
    writeBytes(t / "c/BIG.BIN", tova::testing::randomBytes(2'000'000, 13));

    // At the prompt the image file behind the device shows what reached the
    // disk; then ESC ends the run.
    writeFile(t / "run.sh", R"(cd "$1" && mkfifo keys || exit 1
TOVA_DRIVE_C="dir:$1/c" TOVA_DRIVE_A="image:$2" "$3" B 'C:\BIG.BIN' -fA < keys > out 2> err &
exec 3> keys
for i in $(seq 1 200); do grep -q 'Change backup disk' err && break; sleep 0.05; done
mdir -i floppy.img :: > seen
printf '\033' >&3
exec 3>&-
wait
)");
    ASSERT_EQ(shell("bash '" + (t / "run.sh").string() + "' '" + t.path().string() + "' " + drive.path + " '" +
                    TOVA_BINARY + "'"),
              0);
    ASSERT_NE(readFile(t / "err").find("Change backup disk in [A:] and hit any key."), std::string::npos)
        << readFile(t / "err");
    EXPECT_NE(readFile(t / "seen").find("TOVAXXXX 000   1457664"), std::string::npos) << readFile(t / "seen");
}

// DOS itself reads the pile: DOSBox, headless, mounts the first image and
// lists it into a file on a host directory. Its DIR shows an entry's creation
// date and time, so a volume without them reads 00-00-1980 0:00.
TEST(ImageDrivesScenario, DosInAnEmulatorListsAVolumeWithItsNameSizeAndDate) {
    const std::string dosbox = firstLine("command -v dosbox");
    if (dosbox.empty()) GTEST_SKIP() << "dosbox is not installed (./test installs it as root)";
    TempDir t;
    writeBytes(t / "c/BIG.BIN", tova::testing::randomBytes(1'600'000, 14));
    tova::test::Run backup;
    backup.args = {"B", "C:\\BIG.BIN", "-fA"};
    backup.env = {{"TOVA_DRIVE_C", "dir:" + (t / "c").string()}, {"TOVA_DRIVE_A", "images:" + (t / "A").string()}};
    backup.input = "x";
    RunResult b = runTova(backup);
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    std::smatch when;
    ASSERT_TRUE(std::regex_search(b.out, when, std::regex(R"(date & time  (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d))")))
        << b.out;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%s-%s-%s %2d:%s", when[3].str().c_str(), when[2].str().c_str(),
                  when[1].str().c_str(), std::stoi(when[4].str()), when[5].str().c_str());

    fsys::create_directories(t / "out");
    fsys::create_directories(t / "home");  // DOSBox keeps its own settings under $HOME
    writeFile(t / "dosbox.conf", "[sdl]\nfullscreen=false\n[mixer]\nnosound=true\n[dos]\nkeyboardlayout=none\n"
                                 "[autoexec]\nmount c \"" + (t / "out").string() + "\"\n"
                                 "imgmount a \"" + (t / "A/disk001.img").string() + "\" -t floppy\n"
                                 "dir a: > c:\\dir.txt\nexit\n");
    tova::test::Run box;
    box.program = dosbox;
    box.args = {"-conf", (t / "dosbox.conf").string()};
    box.env = {{"HOME", (t / "home").string()}, {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}};
    box.timeoutSeconds = 60;
    box.mergeStreams = true;
    RunResult r = runTova(box);
    ASSERT_FALSE(r.timedOut) << "DOSBox did not finish within a minute:\n" << r.out;
    ASSERT_TRUE(fsys::exists(t / "out/DIR.TXT")) << "DOSBox wrote no listing:\n" << r.out;
    const std::string listing = readFile(t / "out/DIR.TXT");
    // A full first floppy: the volume takes all of it.
    EXPECT_NE(listing.find(std::string("TOVAXXXX 000          1,457,664 ") + shown + "\r\n"), std::string::npos)
        << "expected the volume dated " << shown << " in:\n" << listing;
    EXPECT_NE(listing.find(" 0 Bytes free."), std::string::npos) << listing;
}

// A set dumped off its floppies by an imaging tool, under the tool's names:
// it is read in the order of the names (9 before 10), and a command that
// would write it refuses before anything changes.
TEST(ImageDrivesScenario, DumpsUnderTheirOwnNamesAreReadInOrderAndNeverWritten) {
    TempDir t;
    writeBytes(t / "c/BIG.BIN", tova::testing::randomBytes(1'600'000, 15));
    std::map<std::string, std::string> env = {{"TOVA_DRIVE_C", "dir:" + (t / "c").string()},
                                              {"TOVA_DRIVE_A", "images:" + (t / "A").string()}};
    tova::test::Run backup;
    backup.args = {"B", "C:\\BIG.BIN", "-fA"};
    backup.env = env;
    backup.input = "x";
    ASSERT_EQ(runTova(backup).status, 0);
    fsys::rename(t / "A/disk001.img", t / "A/backup-9.img");
    fsys::rename(t / "A/disk002.img", t / "A/backup-10.img");
    const std::string first = readFile(t / "A/backup-9.img"), second = readFile(t / "A/backup-10.img");

    tova::test::Run list;
    list.args = {"L", "-fA"};
    list.env = env;
    list.input = "x";
    RunResult l = runTova(list);
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("File list in 'A:TOVAXXXX.001' (backup disk No. 1)."), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Complete."), std::string::npos) << l.out;
    EXPECT_EQ(l.err.find("Confirm disk"), std::string::npos) << l.err;

    struct Case {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"B", "C:\\BIG.BIN", "-fA", "-d"},
         "Error : The images of [A:] are not named disk001.img, disk002.img, ...; a set is only read from them.\n"},
        {{"A", "C:\\BIG.BIN", "-fA"},
         "Error : The images of [A:] are not named disk001.img, disk002.img, ...; a set is only read from them.\n"},
        {{"D", "BIG.BIN", "-fA", "-j"},
         "Error : [A:]のイメージの名前がdisk001.img, disk002.img, ...ではないので、読み出しのみできます。\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        tova::test::Run write;
        write.args = c.args;
        write.env = env;
        write.input = "yyyy";
        RunResult w = runTova(write);
        EXPECT_EQ(w.status, 255) << w.out << w.err;
        EXPECT_NE(w.err.find(c.line), std::string::npos) << w.err;
        EXPECT_EQ(w.out.find("Complete."), std::string::npos) << w.out;
    }
    EXPECT_TRUE(readFile(t / "A/backup-9.img") == first);
    EXPECT_TRUE(readFile(t / "A/backup-10.img") == second);
    EXPECT_FALSE(fsys::exists(t / "A/disk001.img"));
}
