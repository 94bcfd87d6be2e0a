// Control files as a user runs them: the program as a process, the control
// file found where the user put it or beside the program, written on DOS or
// on Linux, and the exit status of one that cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "front/entry_messages.h"
#include "support/backup_set.h"
#include "support/cp932.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

const std::string title = std::string(tova::text::title) + "\n";
const std::string heading = "=== CONTROL ===\n";

RunResult runIn(const TempDir& dir, std::vector<std::string> args, const fsys::path& program = {}) {
    tova::test::Run run;
    run.args = std::move(args);
    run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string()},
               {"TOVA_DRIVE_B", "stack:" + (dir / "B").string()},
               {"TOVA_DRIVE_C", "dir:" + (dir / "c").string()}};
    run.program = program;
    // Outside C:'s root, so that C:'s current directory is its root.
    fsys::create_directories(dir / "elsewhere");
    run.workingDirectory = dir / "elsewhere";
    return runTova(run);
}

std::set<std::string> namesOnSet(const fsys::path& stack) {
    std::set<std::string> names;
    for (const auto& f : readSet(volumesIn({stack})).files) names.insert(f.name);
    return names;
}

}  // namespace

TEST(ControlScenario, AControlFileThatCannotBeOpenedEndsWith255) {
    TempDir dir;
    fsys::create_directories(dir / "c");
    for (const auto& args : {std::vector<std::string>{"C", "NOPE.CTL"}, std::vector<std::string>{"c"}}) {
        RunResult r = runIn(dir, args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, title + heading);
        EXPECT_EQ(r.err, "Can't open TOVA Control file.\n");
    }
}

TEST(ControlScenario, TheControlFileIsFoundBesideTheProgram) {
    struct Case {
        const char* what;
        std::string directory, program;  // host names below C:
        std::string shown;               // the path tried last, as the console shows it
    } cases[] = {
        {"a plain directory", "BIN", "tova", "C:\\BIN\\weekly.ctl"},
        // ソ ends in the byte of a backslash: that byte is no separator.
        {"a program named ソ", "BIN", "ソ", "C:\\BIN\\weekly.ctl"},
        // So does 表: the backslash after it is the last one.
        {"a directory named 表", "表", "tova", "C:\\表\\weekly.ctl"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fsys::path bin = dir / "c" / c.directory;
        fsys::create_directories(bin);
        fsys::copy_file(TOVA_BINARY, bin / c.program);
        fsys::permissions(bin / c.program, fsys::perms::owner_all);
        writeFile(bin / "weekly.ctl", "> found beside the program\n");
        RunResult r = runIn(dir, {"C", "weekly.ctl", "-v"}, bin / c.program);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, title + heading + "*control file = " + c.shown + "\n found beside the program\nComplete.\n")
            << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(ControlScenario, FilesWrittenOnDosAndOnLinuxNameTheSameDirectory) {
    TempDir dir;
    fsys::create_directories(dir / "c" / "データ");
    writeFile(dir / "c" / "データ" / "F.TXT", "file");
    // Shift-JIS, CR LF, and a Ctrl-Z after which nothing counts.
    writeFile(dir / "c" / "DOS.CTL", sjis("> 表示\r\n%B C:\\データ -fA\r\n") + "\x1A%B C:\\JUNK\r\n");
    writeFile(dir / "c" / "LINUX.CTL", "> 表示\n%B C:\\データ -fB\n");
    for (const char* file : {"DOS.CTL", "LINUX.CTL"}) {
        RunResult r = runIn(dir, {"C", file});
        EXPECT_EQ(r.status, 0) << file << "\n" << r.err;
        EXPECT_EQ(r.out.find(title + heading + " 表示\n=== BACK UP ===\n"), 0u) << file << "\n" << r.out;
        EXPECT_TRUE(r.out.ends_with("Complete.\n")) << file;
        EXPECT_EQ(r.err, "") << file;
    }
    const std::set<std::string> expected{sjis("C:\\データ\\F.TXT")};
    EXPECT_EQ(namesOnSet(dir / "A"), expected);
    EXPECT_EQ(namesOnSet(dir / "B"), expected);
}
