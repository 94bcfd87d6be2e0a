/*
 * Drives the program's entry point inside the test process and checks its return value, its
 * console text and the sizes of the memory blocks it asks for. Most tests go through a fixture
 * that holds in-memory doubles of the file system, console, clock and memory; its helper builds an
 * argument list, optionally swaps in a memory double with a fixed budget, and calls programMain.
 * The tests then read the console and the budget's request list. The last two use a rig with
 * drives kept in host directories, where the volumes of a real backup can be compared before and
 * after a run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/command_line.h"
#include "front/entry.h"
#include "front/entry_messages.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "support/cp932.h"

using namespace tova;
using namespace tova::testing;
using tova::test::sjis;

namespace {

// Compared as a whole, so the padding spaces before each line end count too.
const std::string usageText =
    "======================================================================\n"
    "Usage : tova command  [dir|file]  [options]\n"
    "-----------------------------< Command >------------------------------\n"
    " B : Backup   A : Append   R : Restore  E : Extract  L : List   \n"
    " D : Delete   U : Undelete C : Control  N : reNew    ? : Help   \n"
    "-----------------------------< syntax >-------------------------------\n"
    " [COM]  [dir|file]     [options]    [COM]  [dir|file]     [options]   \n"
    "   B     dir,file..    f,d,n,s,0      L     ----------    f,c         \n"
    "   A     dir,file..    f,d,n,s,0      D     file..        f,d,0       \n"
    "   R     ----------    f,d,x,o,0      U     file..        f,d,0       \n"
    "   E     file..        f,d,x,o,0      C     file..                    \n"
    "   N     ----------    f,d,0       \n"
    "-----------------------------< options >------------------------------\n"
    " -fD     : set floppy disk drive    -v      : verbose mode            \n"
    " -s      : subdirectory (back up)   -xA=B   : replace A to B (restore)\n"
    " -nXXXX  : Back up file name        -o      : Overwrite (restore)     \n"
    " -0      : base of disk No.         -d      : Delete old backup file  \n"
    " -cNN    : Columns of screen        -a      : check Archive bit of attr\n"
    " -tPATH  : Use temporary file      \n"
    "======================================================================\n";

const std::string titleLine = std::string(text::title) + "\n";

// The doubles are declared before platform_, because its constructor takes their addresses;
// destruction runs the other way, so platform_ goes while they still exist.
class Entry : public ::testing::Test {
protected:
    Entry() : platform_(&fs_, &console_, &clock_, &memory_) { fs_.addFile("C:\\DATA\\X.TXT", "x"); }
    // A run leaves its hook installed. This body executes before the members are destroyed, so
    // platform_ is still in place when the hook is cleared.
    ~Entry() override { platform().criticalErrorHook = nullptr; }

    // Runs the program with the words as its arguments and returns its result. Null entries leave
    // the fixture's doubles in use, which is why console_ still receives the text of the run.
    int run(const std::vector<std::string>& words, Memory* memory = nullptr) {
        // The program's own path comes first, as in argv, so run({}) still passes one argument.
        std::vector<Argument> args{{"C:\\TOVA\\TOVA.EXE", true}};
        for (const auto& w : words) args.push_back({w, true});
        ScopedPlatform use(nullptr, nullptr, nullptr, memory);
        return programMain(args);
    }

    MemoryFileSystem fs_;
    ScriptedConsole console_;
    FixedClock clock_;
    HeapMemory memory_;
    ScopedPlatform platform_;
};

using Requests = std::vector<std::uint32_t>;

}  // namespace

TEST_F(Entry, TitleThenUsageForHelpWhateverFollows) {
    // Large enough to grant requests, so an empty list means that none was made, not that they
    // failed.
    BudgetMemory budget(100000);
    EXPECT_EQ(run({"?", "-z", "junk", "-1000"}, &budget), 0);
    EXPECT_EQ(console_.out(), titleLine + usageText);
    EXPECT_EQ(console_.err(), "");
    EXPECT_TRUE(budget.requests.empty());  // Help reserves nothing
    // titleLine is built from the same constant the program prints, so the comparison above can't
    // notice a wrong title; this checks its content on its own.
    EXPECT_NE(titleLine.find("TOVA.EXE"), std::string::npos);
}

TEST_F(Entry, NoArgumentsIsACommandError) {
    EXPECT_EQ(run({}), -1);
    // The transcript keeps the order across both channels, which out() and err() lose: title and
    // bell, then the error, then the usage.
    ASSERT_EQ(console_.transcript().size(), 3u);
    EXPECT_EQ(console_.transcript()[0].second, titleLine + "\a");
    EXPECT_EQ(console_.transcript()[1].first, Channel::err);
    EXPECT_EQ(console_.transcript()[1].second, "Error : Command error.\n");
    EXPECT_EQ(console_.transcript()[2].second, usageText);
}

// An unknown command hides the other mistakes: x with -z gives one line, while B with -z and no
// drive gives two. In the last row -j comes after the bad path, yet both lines are Japanese, so
// the messages are chosen once the whole line is read.
TEST_F(Entry, ErrorsOfTheCommandLineAreReportedTogether) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"x", "-z", "a", "b"}, "Error : Command error.\n"},
        {{"B", "-z"}, "Error : Illegal path or unknown option.\nError : No backup drive (Use /F option).\n"},
        {{"b", "/home/u/some/dir", "-fa", "-z"}, "Error : Illegal path or unknown option.\n"},
        {{"R", "x", "-j"}, sjis("Error: パスまたはオプションが不正です。\n") +
                               sjis("Error : バックアップするドライブを/F optionで指定して下さい。\n")},
    };
    for (const Row& row : rows) {
        console_.clearOutput();
        EXPECT_EQ(run(row.args), -1);
        EXPECT_EQ(console_.err(), row.err);
        // The same text is expected for all rows: -j changes the error lines but not the usage.
        EXPECT_EQ(console_.out(), titleLine + "\a" + usageText);
    }
}

TEST_F(Entry, ErrorSummaryKeepsItsOrderInBothLanguages) {
    // options is shared by the whole process, so values from an earlier test must go first.
    resetDefaults();
    // The flags are combined in another order than the expected lines, since the summary's order
    // is its own.
    options.errorFlags = ErrBadArgument | ErrCommand | ErrNoDrive | ErrNoMemory | ErrTooManyPaths;
    printErrorSummary();
    EXPECT_EQ(console_.err(),
              "Error : Command error.\n"
              "Error : Illegal path or unknown option.\n"
              "Error : Out of memory.\n"
              "Error : No backup drive (Use /F option).\n"
              "Error : Too many pathes.\n");
    console_.clearOutput();
    options.japanese = true;
    printErrorSummary();
    // The wording is matched exactly, down to the missing space in the second line and the missing
    // newline after the last.
    EXPECT_EQ(console_.err(), sjis("Error : コマンドが間違っています。\n"
                                   "Error: パスまたはオプションが不正です。\n"
                                   "Error : メモリ不足です。\n"
                                   "Error : バックアップするドライブを/F optionで指定して下さい。\n"
                                   "Error : パスの指定が多すぎます。"));
    options.japanese = false;
}

TEST_F(Entry, WorkAreaIsHalvedDownTo4096Bytes) {
    // The first block takes 2048 and leaves 300. Requests for 4096, 2048, 1024 and 512 are
    // refused, then 256 fits and leaves 44.
    BudgetMemory budget(2048 + 300);
    run({"L", "-fA"}, &budget);
    EXPECT_EQ(budget.requests, (Requests{2048, 4096, 2048, 1024, 512, 256}));
    EXPECT_EQ(budget.left(), 300u - 256u);
    // The run went on to the command, whatever it then finds on A:.
    const std::string listStart = titleLine + "=== BACKUP LIST ===\n";
    EXPECT_EQ(console_.out().substr(0, listStart.size()), listStart);
    EXPECT_EQ(console_.err().find("Out of memory"), std::string::npos);
}

TEST_F(Entry, TooLittleMemoryForTheWorkAreaEndsTheRun) {
    // One byte short of the smallest work area: after 2048 there are 255 left, and a refused 256
    // is not halved again.
    BudgetMemory budget(2048 + 255);
    EXPECT_EQ(run({"L", "-fA"}, &budget), -1);
    EXPECT_EQ(budget.requests, (Requests{2048, 4096, 2048, 1024, 512, 256}));
    EXPECT_EQ(console_.err(), "Error : Out of memory.\n");
    EXPECT_EQ(console_.out(), titleLine + "\a" + usageText);
}

// 2048 comes first and the work area of 4096 last. Between them, -t adds 512, while R, E or -p add
// 256 and 1537; C reserves all of them.
TEST_F(Entry, BlocksReservedByCommandAndOptions) {
    struct Row {
        std::vector<std::string> args;
        Requests requests;
    } rows[] = {
        {{"L", "-fA"}, {2048, 4096}},
        {{"L", "-fA", "-p"}, {2048, 256, 1537, 4096}},
        {{"R", "-fA"}, {2048, 256, 1537, 4096}},
        {{"E", "-fA"}, {2048, 256, 1537, 4096}},
        {{"B", "-fA", "-t"}, {2048, 512, 4096}},
        {{"C", "x.ctl"}, {2048, 512, 256, 1537, 4096}},
    };
    for (const Row& row : rows) {
        // The largest row needs 8449 bytes, so no request is refused and the work area is not
        // halved. A new budget for each row starts with an empty list.
        BudgetMemory budget(100000);
        run(row.args, &budget);
        EXPECT_EQ(budget.requests, row.requests);
    }
}

TEST_F(Entry, EveryBlockIsTriedAfterARefusal) {
    BudgetMemory none(0);
    // The bad option -z doesn't stop the reservations; both errors are gathered and printed in one
    // summary.
    EXPECT_EQ(run({"R", "-fA", "-t", "-z"}, &none), -1);
    EXPECT_EQ(none.requests, (Requests{2048, 512, 256, 1537, 4096, 2048, 1024, 512, 256}));
    EXPECT_EQ(console_.err(), "Error : Illegal path or unknown option.\nError : Out of memory.\n");
}

TEST_F(Entry, InstallsTheCriticalErrorHook) {
    // Cleared first, so that the pointer found below must come from this run.
    platform().criticalErrorHook = nullptr;
    // Calls programMain directly instead of through run(), so the platform it used is still the
    // current one when the hook is read.
    const Argument args[] = {{"TOVA.EXE", true}, {"?", true}};
    programMain(args);
    EXPECT_EQ(platform().criticalErrorHook, &onCriticalError);
}

#include "support/drive_rig.h"

TEST(EntryInProcess, RunsOverHostDrives) {
    tova::test::DriveRig rig{{'A', "stack:A,fd1440"}};
    EXPECT_EQ(rig.run({"?"}), 0);
    EXPECT_NE(rig.console.out().find("Usage : tova command"), std::string::npos);
    EXPECT_EQ(rig.run({"L"}), -1);
    EXPECT_NE(rig.console.err().find("Error : No backup drive (Use /F option).\n"), std::string::npos);
}

#include "support/backup_rig.h"
#include "support/codec_harness.h"

// SIGINT or SIGTERM before a command reaches its first change: it ends with -1
// through its own abort path and the set is as it was, byte for byte and
// stamp for stamp; no old volume is deleted, no file restored.
TEST(EntryInProcess, ACommandInterruptedBeforeItsFirstChangeChangesNothing) {
    // Three files of 15000 bytes can't fit on one medium of 30000, so the set spans at least two
    // volumes.
    tova::test::DriveRig rig{{'A', "stack:A,30000"}};
    for (int i = 0; i < 3; ++i)
        tova::test::putOnC(rig, "D/F" + std::to_string(i), tova::testing::randomBytes(15000, static_cast<std::uint32_t>(i + 1)));
    // Keys queued in advance, for prompts that wait for one.
    rig.console.addKeys(std::string(10, 'x'));
    ASSERT_EQ(rig.run({"B", "C:\\D", "-fA"}), 0) << rig.console.err();
    const auto before = tova::test::volumesOf(rig);
    ASSERT_GE(before.size(), 2u);

    // The rows share one set without rebuilding it, which works because no command may change it.
    struct Row {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"B", "C:\\D", "-fA", "-d"}, "Back up aborted.\n"},
        {{"A", "C:\\D", "-fA"}, "Append aborted.\n"},
        {{"D", "F1", "-fA"}, "Delete aborted.\n"},
        {{"U", "F1", "-fA"}, "Undelete aborted.\n"},
        {{"N", "-fA"}, "Renew aborted.\n"},
        {{"L", "-fA"}, "List aborted.\n"},
        {{"R", "-fA", "-xC:\\D=C:\\BACK"}, "Restore aborted.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        rig.freshDrives();
        // A new console for each row, so neither output nor a pending interrupt carries over from
        // the one before.
        tova::testing::ScriptedConsole console(std::string(10, 'x'));
        // Raised before the run starts, so the command finds it already pending.
        console.interrupt();
        tova::testing::ScopedPlatform use(nullptr, &console);
        EXPECT_EQ(rig.run(row.args), -1);
        EXPECT_EQ(console.out().find("Complete."), std::string::npos) << console.out();
        EXPECT_EQ(console.out().find("Total file size"), std::string::npos) << "no total of part of the sources";
        EXPECT_NE(console.err().find(row.line), std::string::npos) << console.err();
        const auto after = tova::test::volumesOf(rig);
        // Must stop the test on a mismatch, as the loop below indexes both lists with the same i.
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            // Compared inside EXPECT_TRUE so that a failure prints the index and not the whole
            // volumes.
            EXPECT_TRUE(after[i].bytes == before[i].bytes) << i;
            EXPECT_EQ(tova::test::dosStampOf(after[i].path), tova::test::dosStampOf(before[i].path)) << i;
        }
        // The target of the -x rule in the Restore row; even the directory must not have been
        // made.
        EXPECT_FALSE(std::filesystem::exists(rig.dir / "c" / "BACK"));
    }
}
