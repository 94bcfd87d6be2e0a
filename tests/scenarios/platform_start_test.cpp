// The program's start on the host: the drive variables.
#include <gtest/gtest.h>

#include "support/run.h"

using namespace tova::test;

// Starts the program with drive variables in its environment and checks status and output.
// Malformed ones must stop it before it does anything, with one line naming the variable;
// well-formed ones must let it run without creating the directories they name.
TEST(StartUp, AMalformedDriveVariableIsReportedOnceWithStatus255) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* value;
        const char* line;
    } cases[] = {
        {"TOVA_DRIVE_A", "floppy:/x", "tova: TOVA_DRIVE_A: unknown drive kind 'floppy' (the kinds are dir:, stack:, image: and images:)\n"},
        {"TOVA_DRIVE_B", "/x,1.44M",
         "tova: TOVA_DRIVE_B: bad capacity '1.44M' (bytes with an optional K or M, or fd360, fd720, "
         "fd1200, fd1440, fd2880)\n"},
        {"TOVA_DRIVE_7", "/x", "tova: TOVA_DRIVE_7: not a drive (the variables are TOVA_DRIVE_A to TOVA_DRIVE_Z)\n"},
    };
    for (const auto& c : cases) {
        tova::test::Run run;
        run.args = {"L", "-fA"};
        // C: is well formed in every case, so the variable under test is the only thing to
        // complain about.
        run.env = {{c.name, c.value}, {"TOVA_DRIVE_C", dir.path().string()}};
        RunResult r = runTova(run);
        EXPECT_EQ(r.status, 255) << c.name;
        // The whole of the error output is compared, so a second report of the same variable would
        // fail the test.
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");  // nothing runs
    }
}

TEST(StartUp, WellFormedDrivesLetTheProgramRun) {
    TempDir dir;
    tova::test::Run run;
    run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "floppies").string() + ",fd1440"},
               {"TOVA_DRIVE_C", "dir:" + dir.path().string()},
               {"XDG_DATA_HOME", (dir / "data").string()}};
    // The help needs no drive, so a directory found afterwards could only come from the start
    // itself.
    run.args = {"?"};
    RunResult r = runTova(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("TOVA.EXE"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // Nothing is made on a drive before the program writes there.
    EXPECT_FALSE(std::filesystem::exists(dir / "floppies"));
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}
