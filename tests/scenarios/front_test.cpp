// Whole runs of the program that end before any command runs: the title, the
// usage text, the error summary and the exit status.
#include <gtest/gtest.h>

#include <string>

#include "front/entry_messages.h"
#include "support/run.h"

using namespace tova::test;

namespace {

// Each test passes one command line to runWith and compares whole streams with `==`, so a stray or
// missing line fails it too. Title and usage come from the program's own constants, while the
// error lines are spelled out here.
const std::string title = std::string(tova::text::title) + "\n";
const std::string usage(tova::text::usage);

// Both floppy drives lie in a fresh temporary directory. With `merge`, the error lines arrive in
// `out` among the rest, which lets a test check their order against the title and usage.
RunResult runWith(std::vector<std::string> args, bool merge = false) {
    TempDir drives;
    Run run;
    run.args = std::move(args);
    run.env["TOVA_DRIVE_A"] = "stack:" + (drives / "A").string() + ",fd1440";
    run.env["TOVA_DRIVE_B"] = "stack:" + (drives / "B").string() + ",fd1440";
    run.mergeStreams = merge;
    run.workingDirectory = drives.path();
    return runTova(run);
}

}  // namespace

TEST(FrontEnd, NoArgumentsIsACommandError) {
    RunResult r = runWith({});
    EXPECT_EQ(r.status, 255);
    // The bell marks an error: it sounds between title and usage here, but not when help is asked
    // for.
    EXPECT_EQ(r.out, title + "\a" + usage);
    EXPECT_EQ(r.err, "Error : Command error.\n");
}

TEST(FrontEnd, HelpIgnoresWhateverFollows) {
    // "?junk" shows that the first character alone decides.
    for (const char* help : {"?", "?junk"}) {
        RunResult r = runWith({help, "-z", "junk", "-1000", "-f:"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, title + usage);
        EXPECT_EQ(r.err, "");
    }
}

// The two words every command-line tool answers, as whole arguments in the
// command's place; anything else beginning with a dash keeps the DOS rules.
TEST(FrontEnd, HelpAndVersionAsTheHostsToolsHaveThem) {
    RunResult r = runWith({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, title + usage);
    EXPECT_EQ(r.err, "");
    r = runWith({"--version"});
    EXPECT_EQ(r.status, 0);
    // TOVA_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
    // No title precedes this line.
    EXPECT_EQ(r.out, "tova " TOVA_VERSION "\n");
    EXPECT_EQ(r.err, "");
    // Too long, too short and wrong in case: the match is exact.
    for (const char* other : {"--helpme", "-h", "--Version"}) {
        r = runWith({other});
        EXPECT_EQ(r.status, 255) << other;
        EXPECT_EQ(r.err, "Error : Command error.\n") << other;
    }
    r = runWith({"L", "-fA", "--help"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error : Illegal path or unknown option.\n");
}

TEST(FrontEnd, UnknownCommandLetterReportsOnlyThat) {
    // After a known letter `-z` earns an error of its own, as the next test shows.
    RunResult r = runWith({"x", "-z", "-fA:", "a", "b"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error : Command error.\n");
    EXPECT_EQ(r.out, title + "\a" + usage);
}

TEST(FrontEnd, UnknownOptionAndNoDriveInTheirOrderThenUsage) {
    // Merged, since separate streams could not show both errors falling between bell and usage.
    RunResult r = runWith({"B", "-z"}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, title + "\a"
                         "Error : Illegal path or unknown option.\n"
                         "Error : No backup drive (Use /F option).\n" +
                         usage);
}

TEST(FrontEnd, RestoreGivenAPathIsRefused) {
    // Lower-case `r` and `-fa` raise no error of their own, leaving just the path to be refused.
    RunResult r = runWith({"r", "-fa", "some.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error : Illegal path or unknown option.\n");
}
