// Sets and command lines made to reach past the drives: names that climb with
// `..`, name drives that are not mapped or run very long; -x rules that point
// above the root; symbolic links planted where the program makes its
// temporary file or a volume. Whatever the input, nothing is written outside
// the mapped roots and no link is followed for writing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/backup_rig.h"
#include "support/drive_rig.h"
#include "support/set_builder.h"
#include "support/sweep.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

Bytes stored(const std::string& name, const Bytes& data) { return recordBytes(storedFile(name, data)); }
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// What stands at a path, the path itself and not what a link there names:
// nothing, or its kind, inode, size and times. Two looks that agree saw the
// same entry, untouched in between.
std::string entryAt(const fsys::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    return "mode " + std::to_string(st.st_mode) + " inode " + std::to_string(st.st_ino) + " size " +
           std::to_string(st.st_size) + " modified " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " changed " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// A rig whose directory holds C: (c), A: (A) and, beside them, a directory
// that no drive maps, with a file that must stay as it is. `watched` are the
// names a climbing path would make above the rig's directory: what stands
// there now (the temporary directory is shared, and may hold any of them) is
// taken down to compare with afterwards.
struct Sandbox {
    DriveRig rig{{'A', "stack:A"}};
    tova::testing::ScriptedConsole& console = rig.console;
    fsys::path outside = rig.dir / "outside";
    Tree outsideBefore;
    std::map<fsys::path, std::string> aboveBefore;

    explicit Sandbox(const std::vector<std::string>& watched = {}) {
        fsys::create_directories(rig.dir / "c");
        writeFile(outside / "BAIT.TXT", "not yours");
        outsideBefore = snapshot(outside);
        for (const auto& name : watched)
            for (const fsys::path& above : {rig.dir.path().parent_path(), fsys::path("/")})
                aboveBefore[above / name] = entryAt(above / name);
    }
    fsys::path c() const { return rig.dir / "c"; }

    // The program as a new process, with these answers on its input.
    int run(const std::vector<std::string>& args, std::string_view keys = {}) {
        console = tova::testing::ScriptedConsole(std::string(keys));
        rig.freshDrives();
        return rig.run(args);
    }
    // Disk-error dialogues the last run held.
    std::size_t dialogues() const { return occurrences(console.all(), diskErrorPrompt); }

    // Every entry of the rig's directory lies below a mapped root, the
    // directory beside them is as it was, and what stood at the watched
    // names above the rig's directory stands there still, untouched.
    std::string escapes() {
        std::string lines;
        for (auto it = fsys::recursive_directory_iterator(rig.dir.path()); it != fsys::recursive_directory_iterator();
             ++it) {
            const std::string top = it->path().lexically_relative(rig.dir.path()).begin()->string();
            if (top != "c" && top != "A" && top != "outside") lines += "made " + it->path().string() + "\n";
        }
        if (!(snapshot(outside) == outsideBefore)) lines += "the directory outside the drives changed\n";
        for (const auto& e : fsys::recursive_directory_iterator(outside))
            if (!outsideBefore.count(e.path().lexically_relative(outside).string()))
                lines += "made " + e.path().string() + "\n";
        for (const auto& [path, before] : aboveBefore)
            if (const std::string now = entryAt(path); now != before)
                lines += path.string() + ": " + before + ", now " + now + "\n";
        return lines;
    }
};

std::string repeated(std::string_view part, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += part;
    return s;
}

}  // namespace

TEST(HostileInput, ArchivedNamesStayOnTheDriveTheyNameOrAreRefused) {
    // ア, 100 times: 200 bytes in the set, 300 in UTF-8, past what a host
    // directory entry can hold.
    const std::string longComponent = repeated("\x83\x41", 100);
    const std::string deep = "C:" + repeated("\\DIR", 45) + "\\DEEP.TXT";
    struct Case {
        std::string name;
        const char* host;  // where it lands below C:'s root; null: refused
    } cases[] = {
        {"C:\\..\\..\\..\\UP1.TXT", "UP1.TXT"},
        {"C:/../../UP2.TXT", "UP2.TXT"},
        {"C:\\A\\..\\..\\..\\B\\UP3.TXT", "B/UP3.TXT"},
        {"..\\..\\UP4.TXT", "UP4.TXT"},
        {"\\..\\UP5.TXT", "UP5.TXT"},
        {"C:..\\UP6.TXT", "UP6.TXT"},
        {"C:\\.\\..\\.\\UP7.TXT", "UP7.TXT"},
        {"C:\\A\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\TMP\\UP8.TXT", "TMP/UP8.TXT"},
        {deep, nullptr},  // set below, when the host can hold it
        {"Q:\\UNMAPPED.TXT", nullptr},
        {"Z:\\..\\UNMAPPED.TXT", nullptr},
        {"q:\\UNMAPPED.TXT", nullptr},
        {"1:\\UNMAPPED.TXT", nullptr},
        {"@:\\UNMAPPED.TXT", nullptr},
        {"[:\\UNMAPPED.TXT", nullptr},
        {"\xff:\\UNMAPPED.TXT", nullptr},
        {"\x81:\\UNMAPPED.TXT", nullptr},
        {":\\UNMAPPED.TXT", nullptr},
        {"C:\\" + longComponent + ".TXT", nullptr},
        {"C:\\\x1b[2JCTRL.TXT", nullptr},
        {"C:\\", nullptr},
        {"C:\\..", nullptr},
    };
    const std::string deepHost = repeated("DIR/", 45) + "DEEP.TXT";
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s{{"UP1.TXT", "UP2.TXT", "UP4.TXT", "UP5.TXT", "UP6.TXT", "UP7.TXT", "UNMAPPED.TXT"}};
        putSet(s.rig, {join({stored(c.name, textBytes("hostile")), stored("C:\\AFTER.TXT", textBytes("after")),
                             endRecordBytes()})});
        const int result = s.run({"R", "-fA"});
        ++tried;
        const bool isDeep = c.name == deep;
        if (c.host || isDeep) {
            EXPECT_EQ(result, 0) << s.console.all();
            EXPECT_EQ(readFile(s.c() / (isDeep ? deepHost : c.host)), "hostile");
            EXPECT_EQ(readFile(s.c() / "AFTER.TXT"), "after");
        } else {
            // Refused with the line that names it, and the command ends.
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(has(s.console.err(), "Can't creat : ")) << s.console.all();
            EXPECT_TRUE(has(s.console.err(), "Restore aborted.\n")) << s.console.all();
            EXPECT_EQ(s.dialogues(), 0u) << "an ordinary failure, not a disk error";
        }
        // What a crafted name shows cannot drive the terminal, nor in List.
        EXPECT_FALSE(has(s.console.all(), "\x1b[2J"));
        EXPECT_EQ(s.run({"L", "-fA"}), 0) << s.console.all();
        EXPECT_FALSE(has(s.console.all(), "\x1b[2J"));
        EXPECT_EQ(s.escapes(), "");
        if (HasFailure()) break;
    }
    std::printf("[ hostile  ] archived names: %d\n", tried);
}

TEST(HostileInput, RulesThatPointAboveTheRootStayOnTheirDrive) {
    struct Case {
        std::string rule;
        const char* host;  // where C:\D\F.TXT lands below C:'s root; null: refused
    } cases[] = {
        {"-xC:\\D=C:\\..\\..\\..\\OUT", "OUT/F.TXT"},
        {"-xC:\\D=C:/../../OUT", "OUT/F.TXT"},
        {"-xC:\\D=..\\..\\OUT", "OUT/F.TXT"},
        {"-xC:\\D=\\..\\..\\OUT", "OUT/F.TXT"},
        {"-xC:\\D\\=C:\\..\\", "F.TXT"},
        {"-xC:\\D=C:..", "F.TXT"},
        {"-xC:\\D\\F.TXT=C:\\..\\..", nullptr},  // a directory: no file name is left
        {"-xC:\\D=Q:\\OUT", nullptr},
        {"-xC:=Z:", nullptr},
        // A rule that makes the path too long for the program's path buffer.
        {"-xC:\\D=C:\\" + repeated("LONGNAME\\", 27) + "XXXX", nullptr},
    };
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Sandbox s{{"OUT", "F.TXT"}};
        putSet(s.rig, {join({stored("C:\\D\\F.TXT", textBytes("ruled")), endRecordBytes()})});
        const int result = s.run({"R", "-fA", c.rule});
        ++tried;
        if (c.host) {
            EXPECT_EQ(result, 0) << s.console.all();
            EXPECT_EQ(readFile(s.c() / c.host), "ruled") << s.console.all();
        } else {
            EXPECT_EQ(result, -1) << s.console.all();
            EXPECT_NE(s.console.err(), "");
            EXPECT_EQ(s.dialogues(), 0u);
        }
        EXPECT_EQ(s.escapes(), "");
        if (HasFailure()) break;
    }
    std::printf("[ hostile  ] -x rules: %d\n", tried);
}


TEST(HostileInput, ALinkAtTheTemporaryFilesNameIsNeverWrittenThrough) {
    struct Case {
        const char* what;
        fsys::path target;  // below the directory outside the drives
    } cases[] = {{"a file", "BAIT.TXT"}, {"no file yet", "NEW.TMP"}, {"a directory", "."}};
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox s{{"NEW.TMP"}};
        putOnC(s.rig, "D/F.TXT", textBytes("file"));
        fsys::create_directories(s.c() / "TMP");
        fsys::create_symlink(s.outside / c.target, s.c() / "TMP" / "TOVA_TMP.$$$");
        EXPECT_EQ(s.run({"B", "C:\\D", "-fA", "-tC:\\TMP"}), 0) << s.console.all();
        ++tried;
        const SetContents set = readSet(volumesOf(s.rig));
        EXPECT_EQ(set.problems, "");
        ASSERT_EQ(set.files.size(), 1u);
        EXPECT_EQ(set.files[0].data, textBytes("file"));
        EXPECT_EQ(s.escapes(), "");
    }
    std::printf("[ hostile  ] links at the temporary file: %d\n", tried);
}

TEST(HostileInput, ALinkAtAVolumesNameIsNeverWrittenThrough) {
    int tried = 0;
    // A new set onto a disk whose volume name is taken by a link: kept (moved
    // aside) or deleted, the link goes, never what it names.
    struct NewSet {
        const char* what;
        const char* target;
        const char* keys;
        std::vector<std::string> left;  // on the disk afterwards
    } newSets[] = {
        {"a link to a file, kept", "BAIT.TXT", "n", {"TOVAXXXX.000", "TOVAXXXX.A00"}},
        {"a link to a file, deleted", "BAIT.TXT", "y", {"TOVAXXXX.000"}},
        {"a dangling link", "NEW.VOL", "", {"TOVAXXXX.000"}},
    };
    for (const NewSet& c : newSets) {
        SCOPED_TRACE(c.what);
        Sandbox s{{"NEW.VOL"}};
        putOnC(s.rig, "D/F.TXT", textBytes("file"));
        const fsys::path disk = s.rig.medium('A', 1);
        fsys::create_directories(disk);
        fsys::create_symlink(s.outside / c.target, disk / "TOVAXXXX.000");
        EXPECT_EQ(s.run({"B", "C:\\D", "-fA"}, c.keys), 0) << s.console.all();
        ++tried;
        std::vector<std::string> left;
        for (const auto& e : fsys::directory_iterator(disk)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_FALSE(fsys::is_symlink(disk / "TOVAXXXX.000"));
        const SetContents set = readSet(volumesOf(s.rig));
        EXPECT_EQ(set.problems, "");
        EXPECT_EQ(set.files.size(), 1u);
        EXPECT_EQ(s.escapes(), "");
    }

    // A set kept outside the drives and linked in: it is listed and restored
    // through the link, but every command that would write into the volume
    // refuses to open it.
    struct Command {
        std::vector<std::string> args;
        const char* refused;  // the last line; null: the command reads only
    } commands[] = {
        {{"D", "-fA", "C:\\D\\F.TXT"}, "Delete aborted.\n"},
        {{"U", "-fA", "C:\\D\\G.TXT"}, "Undelete aborted.\n"},
        {{"A", "C:\\E", "-fA"}, "Append aborted.\n"},
        {{"N", "-fA"}, "Renew aborted.\n"},
        {{"L", "-fA"}, nullptr},
        {{"R", "-fA", "-o", "-xC:\\D=C:\\R"}, nullptr},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.args[0]);
        Sandbox s;
        putOnC(s.rig, "D/F.TXT", textBytes("file"));
        putOnC(s.rig, "D/G.TXT", textBytes("gone"));
        putOnC(s.rig, "E/H.TXT", textBytes("more"));
        ASSERT_EQ(s.run({"B", "C:\\D", "-fA"}), 0);
        ASSERT_EQ(s.run({"D", "-fA", "C:\\D\\G.TXT"}), 0);  // so that Undelete has work
        // Changed since, so that Renew has work.
        s.rig.putFile(s.c() / "D", "F.TXT", textBytes("changed"), fixtureStamp.date + 1, fixtureStamp.time);
        const fsys::path volume = s.rig.medium('A', 1) / "TOVAXXXX.000";
        fsys::rename(volume, s.outside / "TOVAXXXX.000");
        fsys::create_symlink(s.outside / "TOVAXXXX.000", volume);
        s.outsideBefore = snapshot(s.outside);
        const int result = s.run(c.args);
        ++tried;
        if (c.refused) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(s.console.err(), std::string("Can't open backup file 'A:TOVAXXXX.000'.\n") + c.refused);
        } else {
            EXPECT_EQ(result, 0) << s.console.all();
            EXPECT_TRUE(has(s.console.out(), "Complete.\n"));
        }
        if (c.args[0] == "R") {
            EXPECT_EQ(readFile(s.c() / "R" / "F.TXT"), "file");
        }
        EXPECT_TRUE(fsys::is_symlink(volume));
        EXPECT_EQ(s.escapes(), "");
    }
    std::printf("[ hostile  ] links at a volume's name: %d\n", tried);
}

TEST(HostileInput, ATemporaryDirectoryAboveTheRootStaysOnItsDrive) {
    struct Case {
        const char* option;
        bool made;  // false: the drive is no drive, and the file cannot be made
    } cases[] = {
        {"-tC:\\..\\..\\..\\TMP", true}, {"-tC:/../../TMP/", true}, {"-t..\\..\\TMP", true},
        {"-tC:\\TMP\\..\\..", true},       {"-tQ:\\", false},        {"-tZ:\\..\\TMP", false},
    };
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Sandbox s{{"TOVA_TMP.$$$"}};
        putOnC(s.rig, "D/F.TXT", textBytes("file"));
        fsys::create_directories(s.c() / "TMP");
        const int result = s.run({"B", "C:\\D", "-fA", c.option});
        ++tried;
        if (c.made) {
            EXPECT_EQ(result, 0) << s.console.all();
            const SetContents set = readSet(volumesOf(s.rig));
            EXPECT_EQ(set.problems, "");
            EXPECT_EQ(set.files.size(), 1u);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(has(s.console.err(), "Can't make tmporary file.\n")) << s.console.all();
            EXPECT_EQ(s.dialogues(), 0u);
        }
        EXPECT_EQ(s.escapes(), "");
    }
    std::printf("[ hostile  ] temporary directories: %d\n", tried);
}

TEST(HostileInput, ExtractTakesAClimbingNameOntoItsOwnDrive) {
    Sandbox s{{"UP.TXT", "NO.TXT"}};
    putSet(s.rig, {join({stored("C:\\..\\..\\UP.TXT", textBytes("up")), stored("Q:\\NO.TXT", textBytes("no")),
                         endRecordBytes()})});
    EXPECT_EQ(s.run({"E", "-fA", "C:\\..\\..\\UP.TXT"}), 0) << s.console.all();
    EXPECT_EQ(readFile(s.c() / "UP.TXT"), "up");
    EXPECT_EQ(s.run({"E", "-fA", "Q:\\NO.TXT"}), -1) << s.console.all();
    EXPECT_TRUE(has(s.console.err(), "Can't creat : Q:\\NO.TXT\n"));
    EXPECT_EQ(s.escapes(), "");
}

TEST(HostileInput, AVolumeNameHeldByAFifoOrADirectoryIsNoVolume) {
    int tried = 0;
    for (const char* what : {"fifo", "directory"}) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"L", "-fA"}, {"R", "-fA"}, {"D", "-fA", "C:\\X"}, {"A", "C:\\D", "-fA"}, {"B", "C:\\D", "-fA"}}) {
            SCOPED_TRACE(std::string(what) + " " + args[0]);
            Sandbox s;
            putOnC(s.rig, "D/F.TXT", textBytes("file"));
            const fsys::path disk = s.rig.medium('A', 1);
            fsys::create_directories(disk);
            if (what[0] == 'f') {
                ASSERT_EQ(::mkfifo((disk / "TOVAXXXX.000").c_str(), 0600), 0);
            } else {
                fsys::create_directories(disk / "TOVAXXXX.000");
            }
            const int result = s.run(args);
            ++tried;
            const bool fifo = what[0] == 'f';
            if (args[0] == "B" && !fifo) {
                // The directory is moved aside, whole, for the new volume.
                EXPECT_EQ(result, 0) << s.console.all();
                EXPECT_TRUE(fsys::is_directory(disk / "TOVAXXXX.A00"));
                EXPECT_TRUE(fsys::is_regular_file(disk / "TOVAXXXX.000"));
            } else {
                // Never read or written, never waited on: no volume is there.
                EXPECT_EQ(result, -1);
                EXPECT_TRUE(fifo ? fsys::is_fifo(disk / "TOVAXXXX.000") : fsys::is_directory(disk / "TOVAXXXX.000"));
                EXPECT_TRUE(has(s.console.err(), args[0] == "B" ? "Can't create backup file 'A:TOVAXXXX.000'.\n"
                                                                : "Can't find file 'TOVAXXXX.nnn' in [A:]"))
                    << s.console.all();
            }
            EXPECT_EQ(s.escapes(), "");
        }
    }
    std::printf("[ hostile  ] a fifo or a directory at a volume's name: %d\n", tried);
}
