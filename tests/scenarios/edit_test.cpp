// Delete, Undelete and Renew as a user runs them: a tree backed up by the
// program itself over 1.44 MB floppies, files changed or taken out of the set,
// the set listed before and after, and restored into an empty directory to see
// what it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// The rows of a listing that name `name`.
std::vector<std::string> rowsNaming(const std::string& listing, const std::string& name) {
    std::vector<std::string> rows;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.find(name) != std::string::npos) rows.push_back(line);
    return rows;
}
bool reversed(const std::string& row) { return row.find("\x1b[7m") != std::string::npos; }
bool markedDeleted(const std::string& row) { return row.find("  * ") != std::string::npos; }

const char* const changedFiles[] = {"\\REPORT.TXT", "\\TODO.MD"};
const char* const keptFiles[] = {"\\PHOTO.JPG", "\\OLD.BIN"};

// A user's home with the floppies of A: and a tree under C:\WORK.
struct Home {
    TempDir dir;
    fsys::path work() const { return dir / "c" / "WORK"; }

    Home() {
        writeBytes(work() / "REPORT.TXT", tova::testing::textLike(900'000, 1));
        writeBytes(work() / "PHOTO.JPG", tova::testing::randomBytes(1'600'000, 2));
        writeBytes(work() / "NOTES" / "TODO.MD", tova::testing::textLike(20'000, 3));
        writeBytes(work() / "NOTES" / "OLD.BIN", tova::testing::records(300'000, 4));
        // Files a day old, so that a change made now is newer by any clock.
        const auto dayAgo = fsys::file_time_type::clock::now() - std::chrono::hours(24);
        for (const auto& e : fsys::recursive_directory_iterator(work()))
            if (e.is_regular_file()) fsys::last_write_time(e.path(), dayAgo);
    }

    // `tova ARGS` with C: on `cRoot` (below the home) and A: on the floppies.
    RunResult run(std::vector<std::string> args, const std::string& input, const std::string& cRoot = "c") {
        tova::test::Run r;
        r.args = std::move(args);
        fsys::create_directories(dir / cRoot);
        r.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",fd1440"},
                 {"TOVA_DRIVE_C", "dir:" + (dir / cRoot).string()}};
        r.input = input;
        return runTova(r);
    }
};

}  // namespace

TEST(EditScenario, ChangedFilesAreRenewedAndComeBackWithTheirNewContents) {
    Home home;
    RunResult r = home.run({"B", "C:\\WORK", "-fA", "-s"}, std::string(10, 'x'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const Bytes report = tova::testing::textLike(950'000, 11), todo = textBytes("- renew the set\n");
    writeBytes(home.work() / "REPORT.TXT", report);
    writeBytes(home.work() / "NOTES" / "TODO.MD", todo);

    // The listing shows what a Renew would save again.
    r = home.run({"L", "-fA"}, std::string(10, 'x'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : changedFiles) {
        const auto rows = rowsNaming(r.out, name);
        ASSERT_FALSE(rows.empty()) << name;
        for (const auto& row : rows) EXPECT_TRUE(reversed(row)) << row;
    }
    for (const char* name : keptFiles) {
        const auto rows = rowsNaming(r.out, name);
        ASSERT_FALSE(rows.empty()) << name;
        for (const auto& row : rows) EXPECT_FALSE(reversed(row)) << row;
    }

    r = home.run({"N", "-fA", "-p"}, std::string(10, 'x'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(occurrences(r.out, ":Delete 'C:\\WORK\\REPORT.TXT'\n"), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, ":Delete 'C:\\WORK\\NOTES\\TODO.MD'\n"), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, ":Delete"), 2u) << r.out;
    EXPECT_TRUE(r.out.ends_with("Complete.\n")) << r.out;

    // Listed again: the old copies deleted (and still older than the disk's),
    // the new ones live and as new as the disk's.
    r = home.run({"L", "-fA"}, std::string(10, 'x'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : changedFiles) {
        const auto rows = rowsNaming(r.out, name);
        std::size_t old = 0;
        for (const auto& row : rows) {
            EXPECT_EQ(reversed(row), markedDeleted(row)) << row;
            old += markedDeleted(row);
        }
        EXPECT_GT(old, 0u) << name;
        EXPECT_GT(rows.size(), old) << name;
    }
    for (const char* name : keptFiles) {
        const auto rows = rowsNaming(r.out, name);
        ASSERT_FALSE(rows.empty()) << name;
        for (const auto& row : rows) EXPECT_FALSE(reversed(row) || markedDeleted(row)) << row;
    }

    // The set as a reader joins it: each file once, the renewed ones new.
    const SetContents set = readSet(volumesIn({home.dir / "A"}));
    EXPECT_EQ(set.problems, "");
    std::map<std::string, Bytes> files;
    for (const auto& f : set.files) EXPECT_TRUE(files.emplace(f.name, f.data).second) << f.name << " twice";
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files["C:\\WORK\\REPORT.TXT"], report);
    EXPECT_EQ(files["C:\\WORK\\NOTES\\TODO.MD"], todo);

    r = home.run({"R", "-fA"}, std::string(10, 'x'), "restored");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("Confirm disk"), std::string::npos) << r.err;
    const fsys::path back = home.dir / "restored" / "WORK";
    for (const char* name : {"REPORT.TXT", "PHOTO.JPG", "NOTES/TODO.MD", "NOTES/OLD.BIN"})
        EXPECT_EQ(readBytes(back / name), readBytes(home.work() / name)) << name;
}

TEST(EditScenario, ADeletedFileStaysOutOfARestoreUntilItIsUndeleted) {
    Home home;
    RunResult r = home.run({"B", "C:\\WORK", "-fA", "-s"}, std::string(10, 'x'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Y for every piece asked about, and for every change of floppy.
    r = home.run({"D", "photo.jpg", "todo.md", "-fA", "-v"}, std::string(20, 'y'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(":Delete 'C:\\WORK\\PHOTO.JPG'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Delete 'C:\\WORK\\PHOTO.JPG' O.K. ? y/n Y\n"), std::string::npos) << r.err;

    r = home.run({"R", "-fA"}, std::string(10, 'x'), "first");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fsys::exists(home.dir / "first" / "WORK" / "PHOTO.JPG"));
    EXPECT_FALSE(fsys::exists(home.dir / "first" / "WORK" / "NOTES" / "TODO.MD"));
    EXPECT_EQ(readBytes(home.dir / "first" / "WORK" / "REPORT.TXT"), readBytes(home.work() / "REPORT.TXT"));

    r = home.run({"U", "photo.jpg", "todo.md", "-fA"}, std::string(10, 'x'));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = home.run({"R", "-fA"}, std::string(10, 'x'), "second");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"REPORT.TXT", "PHOTO.JPG", "NOTES/TODO.MD", "NOTES/OLD.BIN"})
        EXPECT_EQ(readBytes(home.dir / "second" / "WORK" / name), readBytes(home.work() / name)) << name;
}
