// Floppy images as a user drives them: a tree backed up onto a pile of images
// and restored onto an image of its own, every image a clean FAT floppy that
// mtools reads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/codec_harness.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

int shell(const std::string& command) {
    int status = std::system(("MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void putBytes(const fsys::path& path, const std::vector<std::uint8_t>& bytes) {
    fsys::create_directories(path.parent_path());
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

TEST(ImageDrivesScenario, ATreeGoesOntoAPileOfImagesAndComesBackOntoAnImage) {
    if (shell("command -v fsck.fat && command -v mcopy") != 0)
        GTEST_SKIP() << "mtools and dosfstools are not installed (./test installs them)";
    TempDir t;
    putBytes(t / "c/DOCS/REPORT.TXT", tova::testing::textLike(900'000, 11));
    putBytes(t / "c/DOCS/DATA/SCAN.BIN", tova::testing::randomBytes(1'600'000, 12));
    putBytes(t / "c/DOCS/DATA/EMPTY.DAT", {});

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
