// Two runs on one drive at once: while one writes the set, a second command
// on that drive, writing or reading, says which drive is in use and ends with
// status 255 before it changes anything; two that only read go side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/backup_set.h"
#include "support/desk.h"
#include "support/run.h"

using namespace tova::test;

namespace {

constexpr std::string_view inUse = "Drive [A:] is in use by another run of tova.\n";

void expectRefused(const RunResult& r) {
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find(inUse), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Complete."), std::string::npos) << r.out;
}

}  // namespace

TEST(DriveLock, WhileOneRunWritesTheSetNoOtherRunUsesItsDrive) {
    Desk desk;
    const auto before = desk.backUp();
    ASSERT_GE(before.size(), 2u);

    // A Delete that waits at its first question holds A: for writing.
    RunningTova holder(desk.command({"D", "F0", "-fA", "-v"}, ""));
    ASSERT_TRUE(holder.waitFor("Delete 'C:\\D\\F0' O.K. ? y/n ")) << holder.seen();

    expectRefused(runTova(desk.command({"B", "C:\\D", "-fA", "-d"}, std::string(10, 'x'))));
    expectRefused(runTova(desk.command({"D", "F1", "-fA"}, "")));
    expectRefused(runTova(desk.command({"L", "-fA"}, std::string(10, 'x'))));
    const auto during = volumesIn({desk.dir / "A"});
    ASSERT_EQ(during.size(), before.size());
    for (std::size_t i = 0; i < during.size(); ++i) {
        EXPECT_TRUE(during[i].bytes == before[i].bytes) << i;
        EXPECT_EQ(dosStampOf(during[i].path), dosStampOf(before[i].path)) << i;
    }

    holder.type("y");
    holder.closeInput();
    const RunResult held = holder.finish();
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    // Once it has ended, the drive is free again.
    EXPECT_EQ(runTova(desk.command({"D", "F1", "-fA"}, std::string(10, 'x'))).status, 0);
}

TEST(DriveLock, RunsThatOnlyReadTheSetGoSideBySide) {
    Desk desk;
    ASSERT_GE(desk.backUp().size(), 2u);

    // A List that waits for the second disk holds A: for reading.
    RunningTova holder(desk.command({"L", "-fA"}, ""));
    ASSERT_TRUE(holder.waitFor("Change backup disk in [A:] and hit any key.")) << holder.seen();

    const RunResult list = runTova(desk.command({"L", "-fA"}, std::string(10, 'x')));
    EXPECT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("C:\\D\\F5"), std::string::npos) << list.out;
    expectRefused(runTova(desk.command({"D", "F0", "-fA"}, "")));

    holder.closeInput();
    EXPECT_EQ(holder.finish().status, 255);  // its disk change given up
}
