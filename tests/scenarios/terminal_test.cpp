// The program at a terminal, as people meet it: keys typed in one go (ESC
// then another key, typed ahead or at a prompt), and the screen it leaves
// behind for the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/archive_bytes.h"
#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/run.h"
#include "support/terminal_run.h"

using namespace tova::test;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Four files of 40000 bytes in C:\D; A: as `drive` says.
tova::test::Run backupOf(const TempDir& root, const std::string& drive) {
    for (char i = 0; i < 4; ++i) {
        const Bytes bytes = tova::testing::randomBytes(40000, static_cast<std::uint32_t>(i + 1));
        writeFile(root / "c" / "D" / std::string{'F', static_cast<char>('0' + i)}, std::string(bytes.begin(), bytes.end()));
    }
    tova::test::Run run;
    run.args = {"B", "C:\\D", "-fA"};
    run.env = {{"TOVA_DRIVE_C", "dir:" + (root / "c").string()}, {"TOVA_DRIVE_A", drive}};
    return run;
}

}  // namespace

// ESC followed at once by another key is ESC, and that key comes next: ESC
// ESC gives up at a prompt, as a single ESC does, instead of counting as one
// other key.
TEST(AtATerminal, EscapeEscapeGivesUpAtAPrompt) {
    struct Case {
        const char* what;
        std::string drive;
        std::vector<std::string> args;
        std::string prompt;
        std::string ending;
    } cases[] = {
        {"the disk-error dialogue", "missing", {"L", "-fA"},
         "Drive not ready. [A:] (Exit = ESC / MSDOS = D / Retry = other)", "List aborted.\r\n"},
        {"the change of disk", "A,30000", {}, "Change backup disk in [A:] and hit any key.", "Back up aborted.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        tova::test::Run run = backupOf(root, (c.drive == "missing" ? "dir:" : "stack:") + (root / c.drive).string());
        if (!c.args.empty()) run.args = c.args;
        TerminalRun t(run);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.waitFor(c.prompt)) << t.screen();
        t.type("\x1b\x1b");
        EXPECT_TRUE(t.waitFor(c.ending, 1, 5s)) << t.screen();
        EXPECT_EQ(t.status(5s), 255) << t.screen();
        EXPECT_EQ(occurrences(t.screen(), c.prompt), 1u) << t.screen();
    }
}

// ESC and y typed ahead of a copy (on a real floppy a chunk takes a second):
// the copy asks whether to abort, and the y answers it.
TEST(AtATerminal, EscapeAndYesTypedAheadAbortTheBackup) {
    TempDir root;
    fsys::create_directories(root / "A");
    TerminalRun t(backupOf(root, "dir:" + (root / "A").string()));
    ASSERT_TRUE(t.started());
    t.type("\x1by");
    EXPECT_EQ(t.status(), 255) << t.screen();
    EXPECT_NE(t.screen().find("Abort ? y/n Y\r\nBack up aborted.\r\n"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("Complete."), std::string::npos) << t.screen();
}

// The shell's prompt that follows a run starts a line of its own, also when
// the run ends at a prompt that the specification leaves without a line end.
TEST(AtATerminal, TheRunNeverEndsInTheMiddleOfALine) {
    TempDir root;
    fsys::create_directories(root / "A");
    tova::test::Run run = backupOf(root, "dir:" + (root / "A").string());
    run.args = {"R", "-fA"};
    TerminalRun t(run);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("Can't find file 'TOVAXXXX.nnn' in [A:] (Exit = ESC Retry = other)")) << t.screen();
    t.type("\x1b");
    EXPECT_EQ(t.status(), 255) << t.screen();
    const std::string& s = t.screen();
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(s.substr(s.size() - 8), "other)\r\n") << s;
    // Into a pipe or a file the bytes stay as they are.
    const RunResult piped = runTova(run);
    EXPECT_EQ(piped.status, 255);
    EXPECT_TRUE(piped.err.ends_with("in [A:] (Exit = ESC Retry = other)")) << piped.err;
}
