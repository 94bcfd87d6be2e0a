// The floors of src/: tools/check-layering passes the program's own tree, and
// fails a tree for each kind of include that breaks them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

using namespace tova::test;

namespace {

// The path starts at TOVA_SOURCE_DIR, so the script that runs is the one in the source tree, next
// to the src/ it judges.
const std::filesystem::path checker = std::filesystem::path(TOVA_SOURCE_DIR) / "tools" / "check-layering";

// Runs the checker with the tree as its only argument. Setting `program` makes the shared runner
// start the script; status, output and errors come back uninterpreted, so each test decides what
// counts as a pass.
RunResult check(const std::filesystem::path& src) {
    Run run;
    run.program = checker;
    run.args = {src.string()};
    return runTova(run);
}

}  // namespace

TEST(Layering, EveryIncludeOfTheProgramPointsDownTheFloors) {
    const RunResult r = check(std::filesystem::path(TOVA_SOURCE_DIR) / "src");
    EXPECT_EQ(r.status, 0) << r.err;
    // The label belongs to the pattern, and the line feed ends it: a count of 10 or of 01 does not
    // match.
    EXPECT_NE(r.out.find("upward includes: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Each row gets a tree of its own, so one wrong include cannot hide behind another. The included
// files are not created, apart from platform/dos.h: the verdict has to come from the path in the
// include line alone.
TEST(Layering, EachKindOfWrongIncludeFailsTheCheck) {
    struct Row {
        const char* file;
        const char* include;
        const char* complaint;  // empty: the tree passes
    };
    const Row rows[] = {
        {"run/a.h", "\"front/b.h\"", "run/a.h: includes \"front/b.h\", a floor up (run -> front)"},
        {"pack/a.cpp", "\"archive/record.h\"", "a floor up (pack -> archive)"},
        {"backup/a.cpp", "\"reading/b.h\"", "backup/a.cpp: includes \"reading/b.h\", sideways (backup -> reading)"},
        {"mount/a.cpp", "\"front/b.h\"", "sideways (mount -> front)"},
        {"reading/renew.cpp", "\"backup/writer.h\"", "sideways (reading -> backup)"},
        {"reading/renew.cpp", "\"backup/append_files.h\"", ""},
        {"reading/edit.cpp", "\"backup/append_files.h\"", "sideways (reading -> backup)"},
        {"archive/a.cpp", "<unistd.h>", "archive/a.cpp: includes the host header <unistd.h> outside platform/"},
        {"mount/a.cpp", "<termios.h>", "the host header <termios.h>"},
        {"mount/fuse_main.cpp", "<fuse.h>", ""},
        {"platform/a.cpp", "<unistd.h>", ""},
        {"pack/a.cpp", "<emmintrin.h>", ""},
        {"front/a.cpp", "\"archive/volumes.h\"", ""},
        {"archive/a.cpp", "\"volume_io.h\"", ""},
        {"archive/a.cpp", "\"extras/b.h\"", "includes \"extras/b.h\", which is in no folder of src/"},
        {"extras/a.cpp", "<string>", "extras/a.cpp: the folder extras/ has no floor"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " includes " + row.include);
        TempDir tree;
        writeFile(tree / "platform/dos.h", "#pragma once\n#include <string>\n");
        // The second include is a permitted one. In the rows that pass, the empty error output
        // shows that it draws no complaint either.
        writeFile(tree / row.file, std::string("#include ") + row.include + "\n#include \"platform/dos.h\"\n");
        const RunResult r = check(tree.path());
        const std::string complaint = row.complaint;
        if (complaint.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            // Status 1 together with the checker's own prefix tells a reported violation from a
            // script that did not start.
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("check-layering: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
        }
    }
}

// The figures count include lines, not distinct pairs of folders: archive/b.h names two headers of
// run/, so its row ends in "run 2". Headers are read for includes as well as .cpp files.
TEST(Layering, TheMatrixCountsTheIncludesOfEachFolder) {
    TempDir tree;
    writeFile(tree / "platform/dos.h", "#pragma once\n");
    writeFile(tree / "run/a.cpp", "#include \"platform/dos.h\"\n#include \"archive/b.h\"\n");
    writeFile(tree / "archive/b.h", "#include \"platform/dos.h\"\n#include \"run/c.h\"\n#include \"run/d.h\"\n");
    const RunResult r = check(tree.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  run       platform 1 archive 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  archive   platform 1 run 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("upward includes: 1\n"), std::string::npos) << r.out;
}
