// Backup and Append as whole in-process runs over stack drives: every file of
// a tree back from the volumes in each way of writing them (packed, staged,
// two drives, a temporary disk that fills), the temporary disk filling inside
// a header and inside data, -a, the progress lines, the set's date and time,
// Append onto one and onto several volumes, and the ways a run gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/record.h"
#include "backup/backup.h"
#include "front/command_line.h"
#include "front/entry_messages.h"
#include "run/blocks.h"
#include "run/options.h"
#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/cp932.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

const std::uint16_t setDate = rigSetStamp.date;
const std::uint16_t setTime = rigSetStamp.time;

fsys::path cDrive(DriveRig& rig) { return rig.dir / "c"; }
void put(DriveRig& rig, const std::string& path, const Bytes& bytes) { putOnC(rig, path, bytes); }

using Files = std::map<std::string, Bytes>;

// A tree of the cases that matter to the writer, under C:\D.
Files makeTree(DriveRig& rig) {
    const Files files = {
        {"D/A.TXT", tova::testing::textLike(5000, 1)},
        {"D/EMPTY", {}},
        {"D/EXACT", patterned(32768, 2)},
        {"D/BIG", patterned(60000, 3)},
        {"D/.HIDDEN", patterned(100, 4)},
        {"D/SUB/N.TXT", tova::testing::textLike(30000, 5)},
        {"D/SUB/DEEP/R.BIN", tova::testing::randomBytes(25000, 6)},
        {"D/.HIDDIR/F", patterned(50, 7)},
    };
    for (const auto& [path, bytes] : files) put(rig, path, bytes);
    Files archived;
    for (const auto& [path, bytes] : files) {
        std::string name = "C:\\" + path;
        for (char& c : name)
            if (c == '/') c = '\\';
        archived[name] = bytes;
    }
    return archived;
}

Files filesOf(const SetContents& set) {
    Files files;
    for (const auto& f : set.files) files[f.name] = f.data;
    return files;
}

int run(DriveRig& rig, std::vector<std::string> args, std::size_t keys = 200) {
    rig.console.clearOutput();
    rig.console.addKeys(std::string(keys, 'x'));
    return rig.run(args);
}

}  // namespace

TEST(Backup, EveryFileComesBackFromTheVolumesInEveryWayOfWritingThem) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string drives;        // the backup drives, each stack:<letter>,20000
        const char* tempDrive;     // T: as the temporary disk, or none
    } cases[] = {
        {"stored", {}, "A", nullptr},
        {"packed", {"-p"}, "A", nullptr},
        {"staged", {"-tC:\\TMP"}, "A", nullptr},
        {"staged and packed", {"-tC:\\TMP", "-p"}, "A", nullptr},
        {"a temporary disk that fills", {"-tT:\\"}, "A", "dir:t,7000"},
        {"... packed", {"-tT:\\", "-p"}, "A", "dir:t,7000"},
        {"a temporary disk too small for a header", {"-tT:\\"}, "A", "dir:t,10"},
        {"two drives", {}, "AB", nullptr},
        {"two drives, staged and packed", {"-tC:\\TMP", "-p"}, "AB", nullptr},
    };
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,20000"}, {'B', "stack:B,20000"}, {'T', c.tempDrive ? c.tempDrive : "dir:t"}};
        fsys::create_directories(rig.dir / "t");
        fsys::create_directories(cDrive(rig) / "TMP");
        const Files expected = makeTree(rig);
        std::vector<std::string> args{"B", "C:\\D", "-s", "-f" + c.drives};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run(rig, args), 0) << c.what << "\n" << rig.console.all();

        const auto volumes = volumesOf(rig, c.drives);
        ASSERT_GT(volumes.size(), 4u) << c.what;
        for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_EQ(volumes[i].number, static_cast<int>(i));
        const SetContents set = readSet(volumes);
        EXPECT_EQ(set.problems, "") << c.what;
        EXPECT_EQ(filesOf(set), expected) << c.what;
        expectStamped(volumes);
        EXPECT_FALSE(fsys::exists(cDrive(rig) / "TMP" / "TOVA_TMP.$$$")) << c.what;
        EXPECT_FALSE(fsys::exists(rig.dir / "t" / "TOVA_TMP.$$$")) << c.what;
        const std::string out = rig.console.out();
        EXPECT_EQ(occurrences(out, "Backup disk No. 0.  [A:TOVAXXXX.000]\n"), 1u) << c.what;
        if (!c.args.empty() && c.args[0].rfind("-t", 0) == 0) {
            // The first volume comes with the first copy.
            EXPECT_LT(out.find("Write temporary file to backup disk.\n"), out.find("Backup disk No. 0."))
                << c.what;
        }
        if (c.drives == "AB") {
            EXPECT_EQ(volumes[1].path.parent_path().parent_path(), rig.dir / "B") << c.what;
        }
    }
}

TEST(Backup, OnFloppiesOf1440KEveryVolumeFillsToTheByteAndCarriesTheStamp) {
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{}, {"-p"}, {"-tC:\\TMP"}, {"-tC:\\TMP", "-p"}}) {
        DriveRig rig{{'A', "stack:A,fd1440"}};
        fsys::create_directories(cDrive(rig) / "TMP");
        const Files expected = {
            {"C:\\D\\TEXT", tova::testing::textLike(1'500'000, 1)},
            {"C:\\D\\RANDOM", tova::testing::randomBytes(2'000'000, 2)},
            {"C:\\D\\SUB\\MIXED", tova::testing::records(900'000, 3)},
        };
        for (const auto& [name, bytes] : expected) {
            std::string path = name.substr(3);
            std::replace(path.begin(), path.end(), '\\', '/');
            put(rig, path, bytes);
        }
        std::vector<std::string> args{"B", "C:\\D", "-s", "-fA"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_EQ(run(rig, args), 0) << rig.console.all();
        const auto volumes = volumesOf(rig);
        ASSERT_GE(volumes.size(), 2u) << more.size();
        // A volume fills where a formatted floppy does: its last cluster.
        for (std::size_t i = 0; i + 1 < volumes.size(); ++i) EXPECT_GT(volumes[i].bytes.size(), 1457664u - 512u);
        const SetContents set = readSet(volumes);
        EXPECT_EQ(set.problems, "");
        EXPECT_EQ(filesOf(set), expected);
        expectStamped(volumes);
    }
}

TEST(Backup, ATemporaryDiskThatFillsInsideAHeaderAndInsideData) {
    // T: holds 3000 bytes. A's record takes 2985 of them, so B's header (25)
    // does not fit: A is copied, and B goes into a fresh file, where its data
    // fills the disk: B is copied unfinished and goes on straight onto the
    // volume, and C gets a fresh temporary file again.
    DriveRig rig{{'A', "stack:A,100000"}, {'T', "dir:t,3000"}};
    fsys::create_directories(rig.dir / "t");
    const Bytes a = patterned(2960, 1), b = patterned(4000, 2), c = patterned(10, 3);
    put(rig, "D/A", a);
    put(rig, "D/B", b);
    put(rig, "D/C", c);
    ASSERT_EQ(run(rig, {"B", "C:\\D", "-fA", "-tT:\\"}), 0) << rig.console.all();
    EXPECT_EQ(rig.console.out(),
              std::string(text::title) + "\n"
                  "=== BACK UP ===\n"
                  "Total file size : 7048 \n"
                  "Back up date & time  1995/06/15 12:34:56 \n"
                  " -- open temporary file --\n"
                  "Write temporary file to backup disk.\n"
                  "Temporary file size : 2985\n"
                  "Backup disk No. 0.  [A:TOVAXXXX.000]\n"
                  " -- open temporary file --\n"
                  "Write temporary file to backup disk.\n"
                  "Temporary file size : 3000\n"
                  " -- open temporary file --\n"
                  "Write temporary file to backup disk.\n"
                  "Temporary file size : 35\n"
                  "Backup time :   0:00:00 \n"
                  "Complete.\n");
    const auto volumes = volumesOf(rig);
    ASSERT_EQ(volumes.size(), 1u);
    const auto records = parseVolume(volumes[0].bytes);
    ASSERT_EQ(kindsOf(records), "SSSZ");
    EXPECT_EQ(records[0].data, a);
    EXPECT_EQ(records[1].data, b);
    EXPECT_EQ(records[2].data, c);
    EXPECT_EQ(readSet(volumes).problems, "");
    EXPECT_FALSE(fsys::exists(rig.dir / "t" / "TOVA_TMP.$$$"));
}

TEST(Backup, WithStagingTheArchiveBitIsClearedOnlyOnceTheFileIsOnAVolume) {
    // T: holds 3000 bytes: A's record (2985) is copied when B's header does
    // not fit, B fills the fresh temporary file inside its data and goes on
    // straight onto the volume, and C waits in a fresh temporary file for the
    // last copy. A: holds A and B; C's header needs the next disk.
    for (bool diskComes : {false, true}) {
        SCOPED_TRACE(diskComes ? "the last copy reaches the next disk" : "no next disk comes");
        DriveRig rig{{'A', "stack:A,7020"}, {'T', "dir:t,3000"}};
        fsys::create_directories(rig.dir / "t");
        put(rig, "D/A", patterned(2960, 1));
        put(rig, "D/B", patterned(4000, 2));
        put(rig, "D/C", patterned(10, 3));
        EXPECT_EQ(run(rig, {"B", "C:\\D", "-fA", "-a", "-tT:\\"}, diskComes ? 1 : 0), diskComes ? 0 : -1)
            << rig.console.all();
        for (const char* name : {"A", "B", "C"}) {
            FindData entry;
            ASSERT_EQ(rig.fs().findFirst(std::string("C:\\D\\") + name, attr::all, entry), 0);
            const bool onVolume = diskComes || *name != 'C';
            EXPECT_EQ(entry.attributes & attr::archive, onVolume ? 0 : attr::archive) << name;
        }
    }
}

TEST(Backup, OnlyFilesWithTheArchiveBitAndTheBitClearedAfterwards) {
    DriveRig rig{{'A', "stack:A,fd1440"}, {'B', "stack:B,fd1440"}};
    put(rig, "D/ONE", textBytes("one"));
    put(rig, "D/TWO", textBytes("two"));
    put(rig, "D/SUB/RO", textBytes("read-only"));
    ASSERT_EQ(rig.fs().setFileAttributes("C:\\D\\SUB\\RO", attr::readOnly | attr::hidden | attr::archive), 0);
    ASSERT_EQ(rig.fs().setFileAttributes("C:\\D\\TWO", attr::readOnly), 0);  // no archive bit

    ASSERT_EQ(run(rig, {"B", "C:\\D", "-s", "-a", "-fA"}), 0) << rig.console.all();
    auto names = [](const SetContents& set) {
        std::vector<std::string> list;
        for (const auto& f : set.files) list.push_back(f.name);
        return list;
    };
    const SetContents first = readSet(volumesOf(rig, "A"));
    ASSERT_EQ(names(first), (std::vector<std::string>{"C:\\D\\ONE", "C:\\D\\SUB\\RO"}));
    FindData entry;
    ASSERT_EQ(rig.fs().findFirst("C:\\D\\SUB\\RO", attr::all, entry), 0);
    EXPECT_EQ(entry.attributes, attr::readOnly | attr::hidden);
    EXPECT_EQ(first.files[1].last.attributes, attr::readOnly | attr::hidden | attr::archive);

    // A change in between sets the bit again; only that file goes the second time.
    writeFile(cDrive(rig) / "D" / "ONE", "one, changed");
    ASSERT_EQ(run(rig, {"B", "C:\\D", "-s", "-a", "-fB"}), 0) << rig.console.all();
    const SetContents second = readSet(volumesOf(rig, "B"));
    ASSERT_EQ(names(second), (std::vector<std::string>{"C:\\D\\ONE"}));
    EXPECT_EQ(second.files[0].data, textBytes("one, changed"));
}

TEST(Backup, ProgressLinesForEveryListAndMessagesForSourcesThatMatchNothing) {
    DriveRig rig{{'A', "stack:A,fd1440"}, {'B', "stack:B,fd1440"}};
    put(rig, "D/TOP", textBytes("top"));
    put(rig, "D/SUB/IN", textBytes("in"));
    put(rig, "D/SUB/DEEPER/MORE", textBytes("more"));
    put(rig, "E/X", textBytes("x"));
    // The run completes; its status says that sources were not found.
    ASSERT_EQ(run(rig, {"B", "C:\\NOPE", "C:\\D", "C:\\E\\*.Q", "-s", "-fAB"}), 1) << rig.console.all();
    const std::string out = rig.console.out();
    EXPECT_NE(out.find("Backup disk No. 0.  [A:TOVAXXXX.000]\nC:\\D\\SUB ->  [A:] [B:]\nBackup time"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, " -> "), 1u);
    EXPECT_EQ(rig.console.err(), "Not exist 'C:\\NOPE'.\nNot exist 'C:\\E\\*.Q'.\n");
    EXPECT_EQ(readSet(volumesOf(rig, "AB")).files.size(), 3u);

    // In Japanese; and a run of nothing but sources that match nothing fails
    // before it touches the disk: the old set there is not even asked about.
    DriveRig other{{'A', "stack:A,fd1440"}};
    other.putFile(other.medium('A', 1), "TOVAXXXX.000", endRecordBytes(), fixtureStamp.date, fixtureStamp.time);
    ASSERT_EQ(run(other, {"B", "C:\\NOPE\\*.*", "C:\\NONE", "-fA", "-j"}), -1);
    EXPECT_EQ(other.console.err(), sjis("'C:\\NOPE\\*.*'が存在しません。\n'C:\\NONE'が存在しません。\n"
                                        "バックアップするものがありません。\n"));
    EXPECT_EQ(other.console.out().find("TOVAXXXX"), std::string::npos) << other.console.out();
    const auto volumes = volumesOf(other);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].bytes, endRecordBytes());
    expectStamped(volumes, fixtureStamp);

    // A source that exists counts, even one with nothing to take.
    fsys::create_directories(cDrive(other) / "EMPTY");
    ASSERT_EQ(run(other, {"B", "C:\\EMPTY", "-fA", "-d"}), 0) << other.console.all();
    EXPECT_EQ(kindsPerVolume(volumesOf(other)), std::vector<std::string>{"Z"});
    expectStamped(volumesOf(other));
}

// What the progress line is told: every byte of the files of the "Total file
// size" figure (with -a, which counts files it does not take, no total), the
// file in hand; and for the copy of the temporary file its own size.
TEST(Backup, TheProgressCountsTheBytesOfTheFilesAndOfTheTemporaryFile) {
    struct Case {
        std::vector<std::string> more;
        const char* figure;  // the printed line whose number is the total
    } cases[] = {{{}, "Total file size : "}, {{"-a"}, nullptr}, {{"-tC:\\TMP"}, "Temporary file size : "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more.empty() ? "" : c.more[0]);
        DriveRig rig{{'A', "stack:A,fd1440"}};
        fsys::create_directories(cDrive(rig) / "TMP");
        put(rig, "D/A", patterned(50000, 1));
        put(rig, "D/B", patterned(70000, 2));
        std::vector<std::string> args{"B", "C:\\D", "-fA"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        ASSERT_EQ(run(rig, args), 0) << rig.console.all();
        const auto& seen = rig.console.progressSeen;
        EXPECT_EQ(seen.item, "C:\\D\\B");
        EXPECT_GE(seen.reports, 4u);
        if (!c.figure) {
            EXPECT_EQ(seen.total, 0);
            EXPECT_EQ(seen.done, 120000);
            continue;
        }
        const std::string& out = rig.console.out();
        const std::size_t at = out.find(c.figure);
        ASSERT_NE(at, std::string::npos) << out;
        const std::int64_t figure = std::stoll(out.substr(at + std::strlen(c.figure)));
        EXPECT_EQ(seen.total, figure);
        // The headers count in the temporary file, not in the estimate's bytes done.
        EXPECT_EQ(seen.done, c.more.empty() ? 120000 : figure);
        EXPECT_GT(figure, 120000);
    }
}

TEST(Backup, TheSetsDateAndTimeHaveEvenSecondsAndTheRunItsTime) {
    class SteppingClock : public tova::testing::FixedClock {
    public:
        using FixedClock::FixedClock;
        std::int64_t seconds() override { return calls_++ == 0 ? 5000 : 5000 + 3725; }

    private:
        int calls_ = 0;
    };
    DriveRig rig{{'A', "stack:A,fd1440"}};
    SteppingClock clock({1995, 6, 15, 12, 34, 31});
    tova::testing::ScopedPlatform use(nullptr, nullptr, &clock);
    put(rig, "D/F", textBytes("f"));
    ASSERT_EQ(run(rig, {"B", "C:\\D", "-fA", "-5"}), 0) << rig.console.all();
    const std::string out = rig.console.out();
    EXPECT_NE(out.find("Back up date & time  1995/06/15 12:34:30 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup disk No. 5.  [A:TOVAXXXX.005]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup time :   1:02:05 \n"), std::string::npos) << out;
    const auto volumes = volumesOf(rig);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].number, 5);
    const DosStamp stamp = dosStampOf(volumes[0].path);
    EXPECT_EQ(stamp, (DosStamp{setDate, packDosTime(12, 34, 30)}));
    EXPECT_EQ(stamp.time & 31, 15);
}

TEST(Backup, TwoSetsOfOneRunNeverShareAStamp) {
    DriveRig rig{{'A', "stack:A,fd1440"}, {'B', "stack:B,fd1440"}};
    put(rig, "D/F", textBytes("f"));
    ASSERT_EQ(run(rig, {"B", "C:\\D", "-fA"}), 0);
    // A second Backup in the same run (as a control file makes them), in the same tick.
    resetDefaults();
    const std::vector<Argument> args{{"C:\\TOVA.EXE", true}, {"B", true}, {"C:\\D", true}, {"-fB", true}};
    parseCommandLine(args);
    std::vector<std::uint8_t> copy(copyBufferSize), work(4096);
    blocks.copyBuffer = copy;
    blocks.workArea = work;
    blocks.workAreaSize = 4096;
    EXPECT_EQ(backupCommand(), 0);
    blocks = MemoryBlocks{};
    const auto first = volumesOf(rig, "A"), second = volumesOf(rig, "B");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(dosStampOf(first[0].path), (DosStamp{setDate, setTime}));
    EXPECT_EQ(dosStampOf(second[0].path), (DosStamp{setDate, packDosTime(12, 34, 58)}));
}

TEST(Backup, AppendGoesOnAtTheEndRecordOfTheSetsLastVolume) {
    DriveRig rig{{'A', "stack:A,1000"}};
    const Bytes big = patterned(2500, 1), one = patterned(300, 2), more = patterned(10, 3);
    put(rig, "D/BIG", big);
    put(rig, "E/ONE", one);
    put(rig, "F/MORE", more);

    // One volume: the new records take the end record's place in it.
    ASSERT_EQ(run(rig, {"B", "C:\\E", "-fA"}), 0);
    rig.clock.advance(3600);  // Append keeps the set's own date and time
    rig.freshDrives();        // a new run starts with the first disk again
    ASSERT_EQ(run(rig, {"A", "C:\\F", "-fA"}), 0) << rig.console.all();
    EXPECT_NE(rig.console.out().find("=== APPEND ===\nTotal file size : 36 \n"
                                     "Search end_block in file 'A:TOVAXXXX.000' (backup disk No. 0).\n"),
              std::string::npos)
        << rig.console.out();
    auto volumes = volumesOf(rig);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(kindsOf(parseVolume(volumes[0].bytes)), "SSZ");
    expectStamped(volumes);

    // Several volumes: the walk asks for each disk, and the set goes on in the last.
    DriveRig multi{{'A', "stack:A,1000"}};
    put(multi, "D/BIG", big);
    put(multi, "F/MORE", more);
    ASSERT_EQ(run(multi, {"B", "C:\\D", "-fA"}), 0);
    multi.clock.advance(3600);
    multi.freshDrives();
    ASSERT_EQ(run(multi, {"A", "C:\\F", "-fA"}), 0) << multi.console.all();
    EXPECT_EQ(occurrences(multi.console.err(), "Change backup disk in [A:] and hit any key.\n"), 2u);
    volumes = volumesOf(multi);
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"T", "I", "BSZ"}));
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    EXPECT_EQ(filesOf(set), (Files{{"C:\\D\\BIG", big}, {"C:\\F\\MORE", more}}));
    expectStamped(volumes);
}

TEST(Backup, AppendWithStagingAndNothingNewLeavesTheSetWhole) {
    DriveRig rig{{'A', "stack:A,1000"}};
    put(rig, "D/BIG", patterned(2500, 1));
    fsys::create_directories(cDrive(rig) / "TMP");
    ASSERT_EQ(run(rig, {"B", "C:\\D", "-fA", "-a"}), 0);
    const auto before = volumesOf(rig);
    rig.clock.advance(3600);
    rig.freshDrives();
    ASSERT_EQ(run(rig, {"A", "C:\\D", "-fA", "-a", "-d", "-tC:\\TMP"}), 0) << rig.console.all();
    const std::string out = rig.console.out();
    EXPECT_NE(out.find("Write temporary file to backup disk.\nTemporary file size : 0\n"
                       "Search end_block in file 'A:TOVAXXXX.000' (backup disk No. 0).\n"),
              std::string::npos)
        << out;
    const auto after = volumesOf(rig);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].bytes, before[i].bytes) << i;
    expectStamped(after);
    EXPECT_FALSE(fsys::exists(cDrive(rig) / "TMP" / "TOVA_TMP.$$$"));
}

TEST(Backup, AFileThatCannotBeOpenedOrReadEndsTheRunAndTheOpenVolumeKeepsTheStamp) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    put(rig, "D/A", patterned(70000, 1));
    put(rig, "D/B", textBytes("b"));
    rig.faults().failOn(FsOp::open, 2, 2, std::nullopt);  // B, after A
    EXPECT_EQ(run(rig, {"B", "C:\\D", "-fA"}), -1);
    EXPECT_EQ(rig.console.err(), "Can't open file 'C:\\D\\B'.\nBack up aborted.\n");
    EXPECT_EQ(rig.console.out().find("Complete."), std::string::npos);
    auto volumes = volumesOf(rig);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(kindsOf(parseVolume(volumes[0].bytes)), "S");  // no end record
    expectStamped(volumes);

    // Append onto a set, cut off by a read that fails: the set's last
    // volume, already written to, still carries the set's stamp.
    DriveRig append{{'A', "stack:A,fd1440"}};
    put(append, "D/B", textBytes("b"));
    put(append, "E/A", patterned(70000, 1));
    ASSERT_EQ(run(append, {"B", "C:\\D", "-fA"}), 0);
    append.freshDrives();
    append.faults().failOn(FsOp::read, 2, 2, std::nullopt);
    EXPECT_EQ(run(append, {"A", "C:\\E", "-fA"}), -1);
    EXPECT_NE(append.console.err().find("Can't read file 'C:\\E\\A'.\nBack up aborted.\n"), std::string::npos);
    volumes = volumesOf(append);
    ASSERT_EQ(volumes.size(), 1u);
    // The set ends again where the file given up began.
    EXPECT_EQ(kindsOf(parseVolume(volumes[0].bytes)), "SZ");
    expectStamped(volumes);
}

TEST(Backup, AnAppendThatGivesUpEndsTheSetAgainAfterItsLastWholeRecord) {
    struct Case {
        const char* what;
        std::vector<std::string> more;
        std::string keys;      // on the keyboard
        int failingWrite;      // of A:, 0 for none
        std::string err;       // the end of what the run says
        std::vector<std::string> files;  // the set afterwards
    } cases[] = {
        {"ESC and Y inside a file", {}, "\x1by", 0, "Abort ? y/n Y\nBack up aborted.\n", {"C:\\D\\OLD"}},
        {"staged: given up before anything reached the set", {"-tC:\\TMP"}, "\x1by", 0,
         "Abort ? y/n Y\nBack up aborted.\n", {"C:\\D\\OLD"}},
        // The copy writes A whole, then B's header; B's first data fails.
        {"staged: the copy's write fails", {"-tC:\\TMP"}, "", 4,
         "Can't write file 'A:TOVAXXXX.000'.\n", {"C:\\D\\OLD", "C:\\E\\A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig{{'A', "stack:A,fd1440"}};
        put(rig, "D/OLD", textBytes("old"));
        put(rig, "E/A", textBytes("small"));
        put(rig, "E/B", patterned(70000, 1));
        fsys::create_directories(cDrive(rig) / "TMP");
        ASSERT_EQ(rig.run({"B", "C:\\D", "-fA"}), 0);  // no keys left over for the keyboard
        const Bytes before = volumesOf(rig)[0].bytes;
        rig.freshDrives();
        rig.console.clearOutput();
        rig.console.keyboard = !c.keys.empty();
        rig.console.addKeys(c.keys);
        if (c.failingWrite) rig.faults().failOn(FsOp::write, 0, c.failingWrite, std::nullopt);
        std::vector<std::string> args{"A", "C:\\E", "-fA"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        EXPECT_EQ(rig.run(args), -1);
        EXPECT_TRUE(rig.console.err().ends_with(c.err)) << rig.console.err();

        const auto volumes = volumesOf(rig);
        ASSERT_EQ(volumes.size(), 1u);
        expectStamped(volumes);
        const SetContents set = readSet(volumes);
        EXPECT_EQ(set.problems, "");
        EXPECT_TRUE(set.ended);
        std::vector<std::string> names;
        for (const auto& f : set.files) names.push_back(f.name);
        EXPECT_EQ(names, c.files);
        // The old records are as they were.
        ASSERT_GE(volumes[0].bytes.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end() - 18, volumes[0].bytes.begin()));
    }
}

TEST(Backup, WithTwoDrivesTheDiskOfTwoVolumesAgoIsRefusedNotDeleted) {
    for (bool keyLeft : {false, true}) {
        DriveRig rig{{'A', "stack:A,1000"}, {'B', "stack:B,1000"}};
        const Bytes big = patterned(2500, 1);
        put(rig, "D/BIG", big);
        if (keyLeft) rig.console.addKeys("x");
        EXPECT_EQ(rig.run({"B", "C:\\D", "-fAB", "-d"}), keyLeft ? 0 : -1);
        EXPECT_NE(rig.console.err().find("Already Exist Backup File in this disk [A:]. (Not change disk ?)\n"
                                         "Change backup disk in [A:] and hit any key.\n"),
                  std::string::npos)
            << rig.console.err();
        const auto volumes = volumesOf(rig, "AB");
        ASSERT_EQ(volumes.size(), keyLeft ? 3u : 2u);
        EXPECT_EQ(volumes[0].path, rig.medium('A', 1) / "TOVAXXXX.000");
        EXPECT_EQ(kindsOf(parseVolume(volumes[0].bytes)), "T");
        expectStamped(volumes);
        if (keyLeft) {
            EXPECT_EQ(volumes[2].path, rig.medium('A', 2) / "TOVAXXXX.002");
            EXPECT_EQ(readSet(volumes).files.at(0).data, big);
        } else {
            EXPECT_NE(rig.console.err().find("Back up aborted.\n"), std::string::npos);
        }
    }
}
