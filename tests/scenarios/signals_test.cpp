// SIGINT and SIGTERM in the middle of a command that changes a set: the run
// ends through the command's own abort path with status 255, what it printed
// is all there even when standard output is no terminal, and every volume
// keeps the set's date and time, so that a later Restore takes the whole set
// without asking "Confirm disk".
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/backup_set.h"
#include "support/codec_harness.h"
#include "support/desk.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

// SIGINT and SIGTERM end the command through its abort path; SIGKILL ends it
// where it stands, and still no volume it is not writing at that moment has
// lost the set's stamp.
TEST(Signals, DeleteEndedAtItsQuestionLeavesEveryVolumeWithTheSetsStamp) {
    struct Case {
        int sig;
        const char* name;
        int status;  // -1: killed
    } cases[] = {{SIGINT, "SIGINT", 255}, {SIGTERM, "SIGTERM", 255}, {SIGKILL, "SIGKILL", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        const auto before = desk.backUp();
        ASSERT_GE(before.size(), 2u);

        // F0 is marked on the first volume; the run then waits at F1's question.
        RunningTova run(desk.command({"D", "F0", "F1", "-fA", "-v"}, "y"));
        ASSERT_TRUE(run.waitFor("Delete 'C:\\D\\F1' O.K. ? y/n ")) << run.seen();
        run.signal(c.sig);
        const RunResult r = run.finish();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(":Delete 'C:\\D\\F0'\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Complete."), std::string::npos) << r.out;
        if (c.status == 255) {
            EXPECT_NE(r.err.find("Delete aborted.\n"), std::string::npos) << r.err;
        }

        const auto after = volumesIn({desk.dir / "A"});
        ASSERT_EQ(after.size(), before.size());
        for (const auto& v : after) EXPECT_EQ(dosStampOf(v.path), dosStampOf(before[0].path)) << v.number;
        desk.expectWholeRestore({"F1", "F2", "F3", "F4", "F5"});
    }
}

// SIGTERM while an Append writes into the set's last volume, with standard
// output going to a pipe (as to `> log`): what it printed reaches the pipe.
TEST(Signals, AppendEndedWhileWritingKeepsItsOutputAndTheSetsStamp) {
    Desk desk;
    const auto before = desk.backUp();
    ASSERT_GE(before.size(), 2u);
    const std::size_t lastSize = before.back().bytes.size();
    const auto big = tova::testing::textLike(48u << 20, 7);
    writeFile(desk.dir / "c" / "NEW" / "BIG", std::string(big.begin(), big.end()));

    // The last floppy now has all the room it needs: the Append writes there
    // for a good while.
    RunningTova run(desk.command({"A", "C:\\NEW", "-fA", "-p", "-v"}, std::string(10, 'x'), ""));
    const fsys::path last = before.back().path;
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        std::error_code ec;
        writing = fsys::file_size(last, ec) > lastSize + 100000;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(writing) << "the Append never wrote into the last volume";
    run.signal(SIGTERM);
    const RunResult r = run.finish();
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("=== APPEND ==="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(">C:\\NEW\\BIG\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Back up aborted.\n"), std::string::npos) << r.err;

    for (const auto& v : volumesIn({desk.dir / "A"}))
        EXPECT_EQ(dosStampOf(v.path), dosStampOf(before[0].path)) << v.number;
    desk.expectWholeRestore({"F0", "F1", "F2", "F3", "F4", "F5"});
}
