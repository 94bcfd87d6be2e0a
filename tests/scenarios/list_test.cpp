// List as a user runs it: a tree backed up with the program itself, two files
// changed afterwards, and the listing that shows which.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/backup_rig.h"
#include "support/backup_set.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

void putText(const fsys::path& path, const std::string& text) {
    fsys::create_directories(path.parent_path());
    writeFile(path, text);
}

}  // namespace

TEST(ListScenario, FilesChangedSinceTheBackupAreShownReversed) {
    TempDir dir;
    const fsys::path docs = dir / "c" / "DOCS";
    const std::string longName = "A_DIRECTORY_WITH_A_LONG_NAME";
    for (const char* name : {"MEMO.TXT", "PLAN.TXT", "NOTES.TXT"}) putText(docs / name, std::string(3000, name[0]));
    putText(docs / longName / "REPORT.TXT", std::string(5000, 'r'));
    // Every file was last changed a while ago.
    const auto past = fsys::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& entry : fsys::recursive_directory_iterator(docs))
        if (entry.is_regular_file()) fsys::last_write_time(entry.path(), past);

    auto tova = [&](std::vector<std::string> args) {
        tova::test::Run run;
        run.args = std::move(args);
        run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",fd1440"},
                   {"TOVA_DRIVE_C", "dir:" + (dir / "c").string()}};
        return runTova(run);
    };
    const RunResult backup = tova({"B", "C:\\DOCS", "-s", "-p", "-fA"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

    // Two files changed since.
    putText(docs / "PLAN.TXT", "a new plan");
    putText(docs / longName / "REPORT.TXT", "a new report");

    const RunResult r = tova({"L", "-fA"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string reverse = "\x1b[7m", reset = "\x1b[0m\n";
    EXPECT_EQ(occurrences(r.out, reverse), 3u) << r.out;  // the long path takes two lines
    EXPECT_NE(r.out.find("    " + reverse + "C:\\DOCS\\PLAN.TXT" + reset), std::string::npos) << r.out;
    const std::string reportPath = "C:\\DOCS\\" + longName + "\\REPORT.TXT";
    EXPECT_NE(r.out.find("    " + reverse + reportPath.substr(0, 24) + reset + std::string(55, ' ') + reverse +
                         reportPath.substr(24) + reset),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    C:\\DOCS\\MEMO.TXT" + reset), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    C:\\DOCS\\NOTES.TXT" + reset), std::string::npos) << r.out;
    // The packed sizes of the rows above, 592 + 3 * 356, over the 14000 bytes.
    EXPECT_NE(r.out.find("\n Total 14000    Packed 1660   Ratio 11.9%\nComplete.\n"), std::string::npos) << r.out;

    // Listing changed nothing on the floppy.
    const auto volumes = volumesIn({dir / "A"});
    ASSERT_EQ(volumes.size(), 1u);
    const RunResult again = tova({"L", "-fA"});
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(volumesIn({dir / "A"})[0].bytes, volumes[0].bytes);
}
