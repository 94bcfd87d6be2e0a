// TOVA_DRIVE_* values, the default drives, the program's own path, hostMain.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host.h"
#include "support/run.h"

using namespace tova;

// Parsing is driven by two tables. Good rows must give the exact kind, path and capacity, with
// "/home/u" as the base for relative paths, so "rel/./dir" becomes "/home/u/rel/dir". Plain sizes
// count in 1024s: "360K" is 360 * 1024 = 368640, with cluster 1 and no root entries. A named
// format such as fd1440 also sets both of those.
TEST(DriveValues, KindPathAndCapacity) {
    struct Case {
        const char* value;
        DriveKind kind;
        const char* path;
        std::int64_t bytes;  // 0: no capacity
        std::uint32_t cluster, root;
    } cases[] = {
        {"dir:/mnt/a", DriveKind::dir, "/mnt/a", 0, 0, 0},
        {"/mnt/a/", DriveKind::dir, "/mnt/a", 0, 0, 0},
        {"stack:/s,fd1440", DriveKind::stack, "/s", 1457664, 512, 224},
        {"STACK:/s,FD360", DriveKind::stack, "/s", 362496, 1024, 112},
        {"/s,fd720", DriveKind::dir, "/s", 730112, 1024, 112},
        {"/s,fd1200", DriveKind::dir, "/s", 1213952, 512, 224},
        {"/s,fd2880", DriveKind::dir, "/s", 2931712, 1024, 240},
        {"/m,360K", DriveKind::dir, "/m", 368640, 1, 0},
        {"/m,2M", DriveKind::dir, "/m", 2097152, 1, 0},
        {"/m,1457664", DriveKind::dir, "/m", 1457664, 1, 0},
        {"rel/./dir", DriveKind::dir, "/home/u/rel/dir", 0, 0, 0},
        {"/media/a,b,", DriveKind::dir, "/media/a,b", 0, 0, 0},
        {"/media/a:b", DriveKind::dir, "/media/a:b", 0, 0, 0},
        {"dir:/", DriveKind::dir, "/", 0, 0, 0},
    };
    for (const auto& c : cases) {
        DriveMapping m;
        std::string error;
        // ASSERT rather than EXPECT: after a refused value the mapping has nothing worth
        // comparing, so the test stops here.
        ASSERT_TRUE(parseDriveValue(c.value, "/home/u", m, error)) << c.value << ": " << error;
        EXPECT_EQ(m.kind, c.kind) << c.value;
        EXPECT_EQ(m.path, c.path) << c.value;
        // Zero can stand for "no capacity" because the parser refuses a capacity of 0 itself, as
        // the "/x,0" row below shows.
        EXPECT_EQ(m.capacity ? m.capacity->bytes : 0, c.bytes) << c.value;
        if (m.capacity) {
            EXPECT_EQ(m.capacity->cluster, c.cluster) << c.value;
            EXPECT_EQ(m.capacity->rootEntries, c.root) << c.value;
        }
    }
    struct Bad {
        const char* value;
        const char* error;
    } bad[] = {
        {"floppy:/x", "unknown drive kind 'floppy' (the kinds are dir:, stack:, image: and images:)"},
        {"/x,12Q", "bad capacity '12Q'"},
        {"/x,0", "bad capacity '0'"},
        {"/x,fd1441", "bad capacity 'fd1441'"},
        {"/x,99999999999999999999", "bad capacity"},
        {"", "no path"},
        {"stack:,fd1440", "no path"},
    };
    for (const auto& b : bad) {
        DriveMapping m;
        std::string error;
        EXPECT_FALSE(parseDriveValue(b.value, "/", m, error)) << b.value;
        // rfind from position 0 is a prefix match, so a row may give just the start of the
        // message, as the twenty-digit capacity does.
        EXPECT_EQ(error.rfind(b.error, 0), 0u) << b.value << ": " << error;
    }
}

// The environment is handed in as a list, so the process's own variables play no part. Drives are
// indexed by letter from A = 0: 2 is C: and 16 is Q:.
TEST(DriveValues, DefaultsAndVariablesFromTheEnvironment) {
    DriveConfig config;
    std::vector<std::string> errors;
    std::vector<const char*> env{"HOME=/home/u", "PATH=/bin"};
    ASSERT_TRUE(driveConfigFromEnvironment(env, "/home/u/docs", config, errors));
    ASSERT_TRUE(config.drives[2]);
    EXPECT_EQ(config.drives[2]->path, "/");
    EXPECT_EQ(config.workingDirectory, "/home/u/docs");
    ASSERT_TRUE(config.drives[0] && config.drives[1]);
    EXPECT_EQ(config.drives[0]->kind, DriveKind::stack);
    EXPECT_EQ(config.drives[0]->path, "/home/u/.local/share/tova/A");
    EXPECT_EQ(config.drives[1]->path, "/home/u/.local/share/tova/B");
    EXPECT_EQ(config.drives[1]->capacity->bytes, 1457664);
    EXPECT_FALSE(config.drives[3]);

    env = {"XDG_DATA_HOME=/data", "TOVA_DRIVE_C=dir:/srv", "TOVA_DRIVE_Q=stack:/q,1M"};
    ASSERT_TRUE(driveConfigFromEnvironment(env, "/", config, errors));
    // XDG_DATA_HOME takes the place of HOME's ".local/share", and the rest of the default path
    // stays.
    EXPECT_EQ(config.drives[0]->path, "/data/tova/A");
    EXPECT_EQ(config.drives[2]->path, "/srv");
    EXPECT_EQ(config.drives[16]->capacity->bytes, 1048576);
    EXPECT_TRUE(errors.empty());

    env = {"TOVA_DRIVE_A=tape:/x", "TOVA_DRIVE_B=/b", "TOVA_DRIVE_AB=/y"};
    EXPECT_FALSE(driveConfigFromEnvironment(env, "/", config, errors));
    // Two errors from three variables: the valid B: adds none, and the bad A: does not stop the
    // scan before AB is reached. The list was empty before this call, so both belong to it.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "tova: TOVA_DRIVE_A: unknown drive kind 'tape' (the kinds are dir:, stack:, image: and images:)");
    EXPECT_EQ(errors[1], "tova: TOVA_DRIVE_AB: not a drive (the variables are TOVA_DRIVE_A to TOVA_DRIVE_Z)");
}

// The program's host path is rewritten relative to the mapped root that holds it, in upper case
// and with backslashes. The expected bytes for the Japanese folder are CP932, converted from the
// UTF-8 named in hostEncoding.
TEST(ProgramPath, IsADosPathOnTheDriveThatHoldsIt) {
    DriveConfig config;
    config.hostEncoding = "UTF-8";
    config.drives[2] = DriveMapping{DriveKind::dir, "/", std::nullopt};
    config.drives[3] = DriveMapping{DriveKind::dir, "/opt/tools", std::nullopt};
    EXPECT_EQ(dosProgramPath(config, "/usr/local/bin/tova"), "C:\\USR\\LOCAL\\BIN\\TOVA");
    EXPECT_EQ(dosProgramPath(config, "/opt/tools/bin/tova"), "D:\\BIN\\TOVA");  // the deepest root
    // Roots match by whole path components: "/opt/toolsx" merely begins with the same letters as
    // "/opt/tools", so it falls to C:.
    EXPECT_EQ(dosProgramPath(config, "/opt/toolsx/tova"), "C:\\OPT\\TOOLSX\\TOVA");
    EXPECT_EQ(dosProgramPath(config, "/home/u/ツール/tova"), "C:\\HOME\\U\\\x83\x63\x81\x5B\x83\x8B\\TOVA");
    // With C: gone no drive holds /usr/bin, and the bare program name is what remains.
    config.drives[2].reset();
    EXPECT_EQ(dosProgramPath(config, "/usr/bin/tova"), "TOVA");
}

namespace {

// Filled by recordArguments and read after hostMain has returned. Tests clear it first, so that
// leftovers from an earlier run cannot pass for new arguments.
std::vector<Argument> seen;
// Stands in as the program's entry. The -1 it returns has the low byte 0xFF, which hostMain must
// give as 255.
int recordArguments(std::span<const Argument> args) {
    seen.assign(args.begin(), args.end());
    platform().console->writeOut("ran\n");
    return -1;
}

// Sets a variable for the length of a scope, so it must be declared before the hostMain call that
// is to see it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive a change to that variable.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again, not left behind with a value.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer, not a copy, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(HostMain, ConvertsTheArgumentsAndGivesTheEntrysResultsLowByte) {
    tova::test::TempDir dir;
    ScopedEnv drive("TOVA_DRIVE_D", dir.path().c_str());
    ScopedEnv lang("LC_ALL", "C.UTF-8");
    // The first argument is expected to be the real path of the running binary, not the
    // "tova_unit" given in argv[0].
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The lone 0xFF can never occur in UTF-8, so the last argument cannot be converted.
    char arg0[] = "tova_unit", arg1[] = "B", arg2[] = "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf", arg3[] = "\xff";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    seen.clear();
    EXPECT_EQ(hostMain(4, argv, recordArguments), 255);
    ASSERT_EQ(seen.size(), 4u);
    // Mirrors the drives the run should have had: the default C: on "/" and D: from the variable.
    DriveConfig config;
    config.drives[2] = DriveMapping{DriveKind::dir, "/", std::nullopt};
    config.drives[3] = DriveMapping{DriveKind::dir, dir.path().string(), std::nullopt};
    EXPECT_EQ(seen[0].text, dosProgramPath(config, self));
    EXPECT_EQ(seen[0].text.rfind("C:\\", 0), 0u);
    EXPECT_EQ(seen[1].text, "B");
    EXPECT_EQ(seen[2].text, "\x83\x66\x81\x5B\x83\x5E");  // データ in CP932
    EXPECT_TRUE(seen[2].convertible);
    EXPECT_FALSE(seen[3].convertible);
    EXPECT_EQ(platform().console, nullptr);  // the services are gone with the run
}

TEST(HostMain, AMalformedDriveVariableEndsTheRunBeforeTheEntry) {
    ScopedEnv drive("TOVA_DRIVE_Q", "bogus:/x");
    char arg0[] = "tova";
    char* argv[] = {arg0, nullptr};
    seen.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostMain(1, argv, recordArguments), 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tova: TOVA_DRIVE_Q: unknown drive kind 'bogus' (the kinds are dir:, stack:, image: and images:)\n");
    // This is what proves the entry never ran: 255 alone would not, as recordArguments leads to
    // the same exit value.
    EXPECT_TRUE(seen.empty());
}

#include "support/host_drives.h"

// Locks on where the media are kept. A second file system over the same
// drives stands for another run of the program.
TEST(DriveLocks, OneWriterAtATimeReadersTogetherAndTwoDrivesOnOnePlaceShare) {
    // In lockDrive the second argument asks for a writer's hold when true and a reader's when
    // false; 0 means granted, -1 refused. Drives are numbered from A = 0, so 3 is D:.
    tova::test::HostDriveServices h;
    h.map('A', "stack:A,fd1440");  // no disk made yet
    h.map('B', "dir:B");           // no disk in the drive
    h.map('D', "stack:A");         // A:'s pile again
    h.map('E', "image:e.img");
    FileSystem& run = h.fs();
    auto other = makeHostFileSystem(h.config);

    // The pile's folder is made so that it can be held.
    EXPECT_EQ(run.lockDrive(0, true), 0);
    EXPECT_TRUE(std::filesystem::is_directory(h.dir / "A"));
    EXPECT_EQ(other->lockDrive(0, true), -1);
    EXPECT_EQ(other->lockDrive(0, false), -1);
    EXPECT_EQ(other->lockDrive(3, false), -1);  // the same place by another letter
    EXPECT_EQ(run.lockDrive(3, true), 0);       // this run's own second letter for it
    // Holds are kept per letter: giving up A: leaves the one taken through D:, and the pile stays
    // closed to the other run.
    run.unlockDrive(0);
    EXPECT_EQ(other->lockDrive(0, false), -1);  // D: still holds it
    run.unlockDrive(3);
    EXPECT_EQ(other->lockDrive(0, false), 0);
    EXPECT_EQ(run.lockDrive(0, false), 0);      // readers side by side
    // Both runs are reading the pile now, so a writer is refused, even through the other letter.
    EXPECT_EQ(run.lockDrive(3, true), -1);
    other->unlockDrive(0);
    run.unlockDrive(0);

    // Nothing in the drive: nothing to hold, nothing refused.
    EXPECT_EQ(run.lockDrive(1, true), 0);
    EXPECT_EQ(other->lockDrive(1, true), 0);
    // Unlike the pile's folder above, a missing dir: folder is not created by locking it.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "B"));

    // An image file is held itself.
    tova::test::writeFile(h.dir / "e.img", std::string(1474560, '\0'));
    EXPECT_EQ(run.lockDrive(4, true), 0);
    EXPECT_EQ(other->lockDrive(4, false), -1);
    run.unlockDrive(4);
    EXPECT_EQ(other->lockDrive(4, false), 0);
}

// Without the variable the count is the cores held between 1 and 8, so 15 gives 8 and an unknown 0
// gives 1. A number in the variable overrides the cores, even upwards (12 on 2 cores), but is cut
// to 64. Zero, negative and non-numeric values are errors.
TEST(PackingThreads, TheMachinesCoresUpToEightUnlessTovaThreadsSaysOtherwise) {
    struct Case {
        const char* variable;  // nullptr: not set
        unsigned cores;
        bool ok;
        unsigned threads;
    } cases[] = {
        {nullptr, 1, true, 1},           {nullptr, 3, true, 3},          {nullptr, 8, true, 8},
        {nullptr, 15, true, 8},          {nullptr, 0, true, 1},          {"TOVA_THREADS=12", 2, true, 12},
        {"TOVA_THREADS=1", 15, true, 1}, {"TOVA_THREADS=100", 4, true, 64}, {"TOVA_THREADS=", 15, true, 8},
        {"TOVA_THREADS=0", 4, false, 0}, {"TOVA_THREADS=x", 4, false, 0}, {"TOVA_THREADS=-2", 4, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<const char*> environment{"HOME=/root"};
        if (c.variable) environment.push_back(c.variable);
        unsigned threads = 0;
        std::string error;
        const bool ok = threadsFromEnvironment(environment, c.cores, threads, error);
        // The null check matters: building a std::string from a null pointer is undefined.
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " cores " + std::to_string(c.cores));
        EXPECT_EQ(ok, c.ok);
        // The count is compared just for accepted rows; a refused one must name the variable in
        // its message instead.
        if (c.ok) EXPECT_EQ(threads, c.threads);
        else EXPECT_NE(error.find("TOVA_THREADS="), std::string::npos);
    }
}
