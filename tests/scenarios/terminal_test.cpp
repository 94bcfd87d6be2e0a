// The program at a terminal, as people meet it: keys typed in one go (ESC
// then another key, typed ahead or at a prompt), and the screen it leaves
// behind for the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
    // The keys go in together with the answer to a change of disk, so that
    // the copy still has chunks to write after them, however fast it runs.
    TempDir root;
    TerminalRun t(backupOf(root, "stack:" + (root / "A").string() + ",30000"));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("Change backup disk in [A:] and hit any key.")) << t.screen();
    t.type("x\x1by");
    EXPECT_EQ(t.status(), 255) << t.screen();
    EXPECT_NE(t.screen().find("Abort ? y/n Y\r\nBack up aborted.\r\n"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("Complete."), std::string::npos) << t.screen();
}

// The shell's prompt that follows a run starts a line of its own, also when
// the run ends at a prompt whose text has no line end of its own.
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

// Long work shows a line of progress at the terminal: the bytes done of the
// total, the file in hand and the rate, erased before anything else is
// written. Floppies of 30000 bytes make the run wait at a change of disk,
// long enough for a line to be due when the writing goes on.
TEST(AtATerminal, ABackupShowsItsProgressAndErasesItBeforeAnythingElse) {
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "TOVA_PROGRESS=0");
        TempDir root;
        tova::test::Run run = backupOf(root, "stack:" + (root / "A").string() + ",30000");
        if (!shown) run.env["TOVA_PROGRESS"] = "0";
        TerminalRun t(run);
        ASSERT_TRUE(t.started());
        for (std::size_t disk = 1; disk <= 5; ++disk) {
            ASSERT_TRUE(t.waitFor("Change backup disk in [A:] and hit any key.", disk)) << t.screen();
            if (disk <= 2) std::this_thread::sleep_for(400ms);
            t.type("x");
        }
        EXPECT_EQ(t.status(), 0) << t.screen();
        const std::string& s = t.screen();
        EXPECT_NE(s.find("Complete.\r\n"), std::string::npos) << s;
        if (!shown) {
            EXPECT_EQ(s.find("\x1b[K"), std::string::npos) << s;
            continue;
        }
        // "\r[ 45%] 70.3 KB  C:\D\F1\x1b[K", then "\r\x1b[K" before what follows.
        std::size_t drawings = 0;
        for (std::size_t at = s.find("\r["); at != std::string::npos; at = s.find("\r[", at + 1)) {
            const std::size_t end = s.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos) << s;
            const std::string line = s.substr(at + 1, end - at - 1);
            EXPECT_EQ(line[4], '%') << line;
            EXPECT_NE(line.find(" KB  "), std::string::npos) << line;
            EXPECT_NE(line.find("/s  C:\\D\\F"), std::string::npos) << line;
            EXPECT_EQ(s.compare(end + 3, 4, "\r\x1b[K"), 0) << s.substr(end);
            ++drawings;
        }
        EXPECT_GE(drawings, 1u) << s;
    }
}
