// Choosing the files of a backup as users' trees have them: a home that holds
// the floppies of its own backup drive, entries that cannot be examined or
// have no DOS name, directories that cannot be read, entries that are no
// files, and a tree of more directories than 64 KB of lists hold. Nothing is
// left out without a line naming it, and the exit status tells what the user
// asked for and did not get (1) from what is no file to back up (0).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/backup_rig.h"
#include "support/backup_set.h"
#include "support/codec_harness.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

std::string listing(const std::map<std::string, std::string>& env) {
    tova::test::Run list;
    list.args = {"L", "-fA", "-c200"};  // every path on one line
    list.env = env;
    list.input = std::string(20, 'x');
    const RunResult r = runTova(list);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
}

// The run as an unprivileged user, for whom a directory without search
// permission is one (root searches it all the same); none where that cannot be.
std::optional<tova::test::Run> asAnyUser(tova::test::Run run) {
    if (::geteuid() != 0) return run;
    const fsys::path setpriv = "/usr/bin/setpriv";
    if (!fsys::exists(setpriv)) return std::nullopt;
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", TOVA_BINARY};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.args = std::move(args);
    run.program = setpriv;
    tova::test::Run help = run;
    help.args = {"--reuid=65534", "--regid=65534", "--clear-groups", TOVA_BINARY, "?"};
    if (runTova(help).status != 0) return std::nullopt;
    return run;
}

}  // namespace

// `tova B ~ -s -fA` with the default A: below ~: the second backup takes the
// first set's volumes no more than the first took its own.
TEST(ChoosingFiles, ABackupOfAHomeThatHoldsItsFloppiesTakesNoVolume) {
    TempDir root;
    const fsys::path home = root / "home" / "u";
    for (char i = 0; i < 3; ++i)
        writeBytes(home / "DOCS" / std::string{'F', static_cast<char>('0' + i)},
                 tova::testing::randomBytes(1 << 20, static_cast<std::uint32_t>(i + 1)));
    const std::map<std::string, std::string> env = {{"TOVA_DRIVE_C", "dir:" + root.path().string()},
                                                    {"HOME", home.string()},
                                                    {"XDG_DATA_HOME", (home / ".local" / "share").string()}};
    const std::string folderLine =
        "Passed over '" + (home / ".local" / "share" / "tova" / "A").string() + "': the disks of backup drive A: are there.\n";

    std::vector<std::size_t> disks;
    std::vector<std::string> estimates;
    for (const char* option : {"-s", "-d"}) {
        tova::test::Run backup;
        backup.args = {"B", "C:\\HOME\\U", "-s", "-fA"};
        if (std::string(option) == "-d") backup.args.push_back("-d");
        backup.env = env;
        backup.input = std::string(20, 'x');
        const RunResult r = runTova(backup);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t total = r.out.find("Total file size : ");
        ASSERT_NE(total, std::string::npos) << r.out;
        estimates.push_back(r.out.substr(total, r.out.find('\n', total) - total));
        const auto volumes = volumesIn({home / ".local" / "share" / "tova" / "A"});
        disks.push_back(volumes.size());
        // Dated back, as an older set's are: the next set's stamp is another.
        for (const auto& v : volumes)
            fsys::last_write_time(v.path, fsys::file_time_type::clock::now() - std::chrono::hours(72));
        if (disks.size() == 2) {
            EXPECT_EQ(occurrences(r.err, folderLine), 1u) << r.err;
        }
    }
    EXPECT_EQ(disks[0], 3u);
    EXPECT_EQ(disks[1], disks[0]);
    EXPECT_EQ(estimates[1], estimates[0]);
    const std::string listed = listing(env);
    EXPECT_NE(listed.find("C:\\HOME\\U\\DOCS\\F2"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("\\TOVA\\A\\"), std::string::npos) << listed;
}

TEST(ChoosingFiles, WhatIsLeftOutHasItsLineAndTheStatusSaysWhetherTheUserLostAFile) {
    struct Row {
        const char* what;
        void (*make)(const fsys::path& d);
        bool unprivileged;  // the case needs a user who cannot search every directory
        std::string line;   // below the tree's host path
        int status;
    } rows[] = {
        {"a name DOS forbids", [](const fsys::path& d) { writeFile(d / "A|B", "x"); }, false,
         "Passed over '%/A|B': the name holds a character DOS does not allow.\n", 1},
        {"a directory that can be listed but not searched",
         [](const fsys::path& d) {
             writeFile(d / "LOCKED" / "B.TXT", "b");
             fsys::permissions(d / "LOCKED", fsys::perms(0644));
         },
         true, "Passed over '%/LOCKED/B.TXT': it cannot be examined (Permission denied).\n", 1},
        {"a directory that cannot be read",
         [](const fsys::path& d) {
             writeFile(d / "CLOSED" / "C.TXT", "c");
             fsys::permissions(d / "CLOSED", fsys::perms::none);
         },
         true, "Something is wrong in getting directory 'C:\\D\\*.*'.\nDirectory 'C:\\D\\CLOSED' is not backed up.\n", 1},
        {"entries that are no files",
         [](const fsys::path& d) {
             ASSERT_EQ(::mkfifo((d / "PIPE").c_str(), 0644), 0);
             fsys::create_directory_symlink(d / "OK", d / "LINK");
         },
         false, "Passed over '%/PIPE': not a regular file or directory.\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir root;
        fsys::permissions(root.path(), fsys::perms::all);
        const fsys::path d = root / "c" / "D";
        writeFile(d / "OK" / "A.TXT", "a");
        row.make(d);
        fsys::create_directories(root / "A");
        fsys::permissions(root / "A", fsys::perms::all);
        tova::test::Run backup;
        backup.args = {"B", "C:\\D", "-s", "-fA"};
        backup.env = {{"TOVA_DRIVE_C", "dir:" + (root / "c").string()}, {"TOVA_DRIVE_A", "dir:" + (root / "A").string()}};
        std::optional<tova::test::Run> run = row.unprivileged ? asAnyUser(backup) : backup;
        if (!run) {
            std::printf("[ skipped  ] %s: no user here for whom a directory can be unsearchable\n", row.what);
            continue;
        }
        const RunResult r = runTova(*run);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_NE(r.out.find("Complete."), std::string::npos) << r.out;
        std::string line = row.line;
        if (auto at = line.find('%'); at != std::string::npos) line.replace(at, 1, d.string());
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_NE(listing(backup.env).find("C:\\D\\OK\\A.TXT"), std::string::npos);
    }
}

// 1200 directories below one: their list outgrows the 64 KB that DOS gave
// it, and the whole tree is backed up all the same.
TEST(ChoosingFiles, ATreeOfMoreDirectoriesThan64KBOfListsHoldIsBackedUpWhole) {
    TempDir root;
    const fsys::path big = root / "c" / "T" / "BIG";
    for (int i = 0; i < 1200; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "SUBDIRECTORY_WITH_A_LONG_NAME_%04d", i);
        fsys::create_directories(big / name);
        if (i % 100 == 99) writeFile(big / name / "FILE.TXT", name);
    }
    tova::test::Run backup;
    backup.args = {"B", "C:\\T", "-s", "-fA"};
    backup.env = {{"TOVA_DRIVE_C", "dir:" + (root / "c").string()}, {"TOVA_DRIVE_A", "dir:" + (root / "A").string()}};
    fsys::create_directories(root / "A");
    const RunResult r = runTova(backup);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Something is wrong"), std::string::npos) << r.err;
    const std::string listed = listing(backup.env);
    for (int i = 99; i < 1200; i += 100) {
        char name[96];
        std::snprintf(name, sizeof name, "C:\\T\\BIG\\SUBDIRECTORY_WITH_A_LONG_NAME_%04d\\FILE.TXT", i);
        EXPECT_NE(listed.find(name), std::string::npos) << name;
    }
}
