// Renew over sets built byte for byte and files on C: newer, as new or older:
// the records selected and lowered, each file appended once and whole where
// the end record stood, in the layout of this run, with and without the
// temporary file; a full renew list, damaged volumes, and the ways the append
// pass ends early.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "front/entry_messages.h"
#include "platform/testing/doubles.h"
#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/set_builder.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// One whole record holding the data as it is, header included, ready to be joined with others into
// a volume.
Bytes stored(const std::string& name, const Bytes& data) { return recordBytes(storedFile(name, data)); }

// The stamp of the sets that set_builder lays down.
constexpr DosStamp theSet = rigSetStamp;
// The day sits in the lowest bits of a DOS date, so adding one gives the next day as long as
// fileDate is not the last of its month. The sum is an int and needs the cast back.
std::uint16_t newerDate() { return static_cast<std::uint16_t>(fileDate + 1); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Holds the drives and, in put, the volumes exactly as they were laid down, so that a test can
// compare them byte for byte with what Renew left behind.
struct Renewed {
    DriveRig rig;
    std::vector<Bytes> put;

    // The drive text may carry a capacity, as in "stack:A,3000", for the tests that need a disk to
    // fill up.
    explicit Renewed(std::vector<Bytes> volumes, std::string_view drive = "stack:A")
        : rig{{'A', drive}}, put(std::move(volumes)) {
        putSet(rig, put);
    }
    fsys::path c() const { return rig.dir / "c"; }
    // A file below C: ("DOC/X.TXT") with the archived files' date, or a day later.
    void onDisk(const std::string& path, const Bytes& bytes, bool newer) {
        const fsys::path p(path);
        rig.putFile(c() / p.parent_path(), p.filename().string(), bytes, newer ? newerDate() : fileDate, fileTime);
    }
    // A test may run several commands in a row. The output is cleared so that the checks see just
    // the latest one, and the default keys are more than enough to answer the disk changes.
    int run(std::vector<std::string> args, const std::string& keys = std::string(20, 'x')) {
        rig.console.clearOutput();
        rig.console.addKeys(keys);
        rig.freshDrives();
        return rig.run(args);
    }
    std::vector<SetVolume> volumes() { return volumesOf(rig); }
};

std::vector<std::string> namesOf(const SetContents& set) {
    std::vector<std::string> names;
    for (const auto& f : set.files) names.push_back(f.name);
    return names;
}

}  // namespace

TEST(Renew, NothingNewerWritesTheEndRecordAgainWhereItStood) {
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "with -t" : "straight to the volume");
        const Bytes a = textBytes("a"), b = textBytes("b");
        Renewed t({stored("C:\\A.TXT", a), join({stored("C:\\B.TXT", b), endRecordBytes()})});
        t.onDisk("A.TXT", a, false);  // as new
        // One unit of DOS time is two seconds, so this copy is older than the archived one by the
        // smallest step there is.
        t.rig.putFile(t.c(), "B.TXT", b, fileDate, static_cast<std::uint16_t>(fileTime - 1));  // older
        fsys::create_directories(t.c() / "tmp");
        std::vector<std::string> args{"N", "-fA"};
        if (staged) args.push_back("-tC:\\TMP");
        ASSERT_EQ(t.run(args), 0) << t.rig.console.all();
        const std::string& out = t.rig.console.out();
        EXPECT_TRUE(out.starts_with(std::string(text::title) + "\n=== RENEW ===\nRenew in file 'A:TOVAXXXX.000'")) << out;
        // The selection pass reads both volumes; the walk takes the last again.
        EXPECT_EQ(occurrences(out, "Renew in file 'A:TOVAXXXX.001' (backup disk No. 1).\n"), 2u) << out;
        EXPECT_FALSE(has(out, ":Delete"));
        EXPECT_EQ(t.rig.console.err(), "Change backup disk in [A:] and hit any key.\n");
        const auto now = t.volumes();
        ASSERT_EQ(now.size(), 2u);
        // The old end record is overwritten with one of the same content in the same place, so
        // even the volume that was written to must come out identical.
        EXPECT_EQ(now[0].bytes, t.put[0]);
        EXPECT_EQ(now[1].bytes, t.put[1]);
        expectStamped(now, theSet);
        EXPECT_FALSE(fsys::exists(t.c() / "tmp" / "TOVA_TMP.$$$"));
    }
}

TEST(Renew, ASplitFileNewerOnTheDiskIsDeletedPieceByPieceAndAppendedOnceWhole) {
    const Bytes old = patterned(9000, 1), now = tova::testing::textLike(7000, 2);
    // Cuts the 9000 bytes into a first piece of 4000 and a last one of 5000, which the two volumes
    // hold between them.
    auto pieces = fileRecords("C:\\DOC\\BIG.TXT", old, false, {4000});
    Renewed t({join({stored("C:\\A.TXT", textBytes("a")), pieces[0]}),
               join({pieces[1], stored("C:\\C.TXT", textBytes("c")), endRecordBytes()})});
    t.onDisk("DOC/BIG.TXT", now, true);
    t.onDisk("A.TXT", textBytes("a"), false);
    ASSERT_EQ(t.run({"N", "-fA"}), 0) << t.rig.console.all();
    const std::string& out = t.rig.console.out();
    // Both pieces are lowered, yet the line is printed once for the file.
    EXPECT_EQ(occurrences(out, ":Delete 'C:\\DOC\\BIG.TXT'\n"), 1u) << out;
    EXPECT_TRUE(has(out, "Renew in file 'A:TOVAXXXX.001' (backup disk No. 1).\nBackup date & time  1995/06/15 12:34:56 \n"
                         ":Delete 'C:\\DOC\\BIG.TXT'\n"))
        << out;

    const auto volumes = t.volumes();
    ASSERT_EQ(volumes.size(), 2u) << "the new copy fits behind the old end record";
    // A lower-case letter marks a deleted record. The new copy starts where the old end record
    // stood, and a new end record follows it.
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"St", "bSSZ"}));
    expectStamped(volumes, theSet);
    // Nothing before the old end record moved but the two letters.
    Bytes before = t.put[1];
    // The end record is 18 bytes long and is cut off, since the new copy now begins there. The
    // first letter is lowered because the volume opens with the second piece of the file.
    before.resize(before.size() - 18);
    before[0] = 'b';
    EXPECT_TRUE(std::equal(before.begin(), before.end(), volumes[1].bytes.begin()));
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    EXPECT_EQ(namesOf(set), (std::vector<std::string>{"C:\\A.TXT", "C:\\C.TXT", "C:\\DOC\\BIG.TXT"}));
    EXPECT_EQ(set.files[2].data, now);
    EXPECT_EQ(set.files[2].last.date, newerDate());
    EXPECT_FALSE(set.files[2].last.packed);

    // The file on the disk now has the same stamp as its archived copy, so without -o the restore
    // would skip it and prove nothing.
    ASSERT_EQ(t.run({"R", "-fA", "-o"}), 0) << t.rig.console.all();
    EXPECT_FALSE(has(t.rig.console.all(), "Confirm disk"));
    EXPECT_EQ(readFile(t.c() / "DOC" / "BIG.TXT"), std::string(now.begin(), now.end()));
}

TEST(Renew, AFileArchivedTwiceAndNewerThanBothIsAppendedOnce) {
    Renewed t({join({stored("C:\\F.TXT", textBytes("one")), stored("C:\\G.TXT", textBytes("g")),
                     stored("C:\\F.TXT", textBytes("two")), endRecordBytes()})});
    t.onDisk("F.TXT", textBytes("three"), true);
    ASSERT_EQ(t.run({"N", "-fA"}), 0) << t.rig.console.all();
    // Two records of the same name are lowered, with a line for each, but the name is appended a
    // single time.
    EXPECT_EQ(occurrences(t.rig.console.out(), ":Delete 'C:\\F.TXT'\n"), 2u);
    const auto volumes = t.volumes();
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"sSsSZ"}));
    const SetContents set = readSet(volumes);
    EXPECT_EQ(namesOf(set), (std::vector<std::string>{"C:\\G.TXT", "C:\\F.TXT"}));
    EXPECT_EQ(set.files[1].data, textBytes("three"));

    // Once renewed, the file is as new as its copy: only the old ones are met again.
    ASSERT_EQ(t.run({"N", "-fA"}), 0);
    EXPECT_EQ(t.rig.console.err(), "'C:\\F.TXT' is already deleted.\n'C:\\F.TXT' is already deleted.\n");
    EXPECT_EQ(t.volumes()[0].bytes, volumes[0].bytes);
}

TEST(Renew, TheNewRecordsTakeTheLayoutOfThisRunWhateverTheOldOnes) {
    const Bytes text = tova::testing::textLike(30000, 5);
    struct Case {
        bool oldPacked, pack, staged;
    } cases[] = {{false, true, false}, {true, false, false}, {false, true, true}, {true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pack ? "-p" : "plain") + (c.staged ? " -t" : ""));
        auto old = fileRecords("C:\\T.TXT", textBytes("old"), c.oldPacked);
        // The old record and the old end record share one layout, and the run below uses the
        // other, so a layout carried over from the set would be noticed.
        Renewed t({join({old[0], endRecordBytes(c.oldPacked)})});
        t.onDisk("T.TXT", text, true);
        fsys::create_directories(t.c() / "tmp");
        std::vector<std::string> args{"N", "-fA"};
        if (c.pack) args.push_back("-p");
        if (c.staged) args.push_back("-tC:\\TMP");
        ASSERT_EQ(t.run(args), 0) << t.rig.console.all();
        const auto volumes = t.volumes();
        const auto records = parseVolume(volumes[0].bytes);
        ASSERT_EQ(kindsOf(records), "sSZ");
        EXPECT_EQ(records[1].packed, c.pack);
        if (c.pack) {
            EXPECT_EQ(records[1].method, 'L');
        }
        // The end record carries the layout mark of the run too.
        EXPECT_EQ(volumes[0].bytes[records[2].offset + 5], c.pack ? '1' : '0');
        const SetContents set = readSet(volumes);
        EXPECT_EQ(set.problems, "");
        ASSERT_EQ(set.files.size(), 1u);
        EXPECT_EQ(set.files[0].data, text);
        expectStamped(volumes, theSet);
    }
}

TEST(Renew, AFullListEndsTheSelectionAndWhatIsListedIsAppended) {
    // Names of 3 + 200 + 1 + 6 = 210 bytes: in the 4096 bytes of the smallest
    // work area each takes 211, and the list's last zero one more, so 19 fit.
    const std::string directory(200, 'L');
    std::vector<Bytes> records;
    // Starts without volumes because the files on C: need the rig first. The set is put down after
    // the loop has built its records.
    Renewed t({});
    for (int i = 0; i < 22; ++i) {
        // A name such as F00.TX takes six characters and a NUL, which fit in the eight bytes.
        char name[8];
        std::snprintf(name, sizeof name, "F%02d.TX", i);
        records.push_back(stored("C:\\" + directory + "\\" + name, textBytes("old")));
        t.onDisk(directory + "/" + name, textBytes(std::string("new ") + name), true);
    }
    records.push_back(endRecordBytes());
    t.put = {join(records)};
    putSet(t.rig, t.put);

    // The copy buffer and no more than the smallest work area.
    tova::testing::BudgetMemory budget(2048 + 256);
    tova::testing::ScopedPlatform small(nullptr, nullptr, nullptr, &budget);
    // Straight in: the drives as they are, under the budget's scope.
    ASSERT_EQ(t.rig.run({"N", "-fA"}), 0) << t.rig.console.all();
    EXPECT_EQ(t.rig.console.err(), "'Renew' command aborted.(Buffer full)\n");
    EXPECT_EQ(occurrences(t.rig.console.out(), ":Delete"), 19u);
    const auto volumes = t.volumes();
    const std::string kinds = kindsPerVolume(volumes)[0];
    // 19 old records lowered, the three that found no room in the list untouched, then the 19 new
    // copies and the end record.
    EXPECT_EQ(kinds, std::string(19, 's') + "SSS" + std::string(19, 'S') + "Z");
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    ASSERT_EQ(set.files.size(), 22u);
    EXPECT_EQ(set.files[0].data, textBytes("old")) << "a later newer file stays live and unrenewed";
    // Live records are read in order: the old F19, F20 and F21 come first, so the new F00 is at
    // index 3 and the new F18 at 3 + 18 = 21.
    EXPECT_EQ(set.files[3].data, textBytes("new F00.TX"));
    EXPECT_EQ(set.files[21].data, textBytes("new F18.TX"));
}

TEST(Renew, ADamagedVolumeGoesThroughTheScanDialogue) {
    Renewed t({join({stored("C:\\A.TXT", textBytes("a")), textBytes("\x01garbage"), stored("C:\\B.TXT", textBytes("b")),
                     stored("C:\\C.TXT", textBytes("c"))}),
               endRecordBytes()});
    t.onDisk("A.TXT", textBytes("new a"), true);
    t.onDisk("B.TXT", textBytes("new b"), true);
    // One key answers the damage dialogue and the other the disk change, so none is left over to
    // be taken for the ESC of the second run.
    ASSERT_EQ(t.run({"N", "-fA"}, "xx"), 0) << t.rig.console.all();
    EXPECT_EQ(t.rig.console.err(),
              "Backup disk may be broken.\nAbort = ESC / Try to get some files in remains of this disk = other\n"
              "Change backup disk in [A:] and hit any key.\n");
    const auto volumes = t.volumes();
    EXPECT_EQ(kindsPerVolume(volumes)[1], "SSZ");
    Bytes damaged = t.put[0];
    damaged[0] = 's';
    // The garbage is eight bytes long, so the record of B.TXT starts eight bytes after the end of
    // the record of A.TXT.
    damaged[stored("C:\\A.TXT", textBytes("a")).size() + 8] = 's';
    EXPECT_EQ(volumes[0].bytes, damaged) << "the record after the damage is lowered in place";
    // Just the second volume is parsed, as the first still has the garbage between its records.
    const SetContents set = readSet({volumes[1]});
    ASSERT_EQ(set.files.size(), 2u);
    EXPECT_EQ(set.files[0].data, textBytes("new a"));
    EXPECT_EQ(set.files[1].data, textBytes("new b"));

    // ESC at the dialogue ends the command before anything is appended.
    ASSERT_EQ(t.run({"N", "-fA"}, "\x1b"), -1);
    EXPECT_EQ(t.volumes()[1].bytes, volumes[1].bytes);
}

TEST(Renew, AFileThatNoRecordOfThisLayoutCanNameIsPassedOverWithALine) {
    // 234 bytes: a name for the plain layout (236 at most), not for -p (231).
    const std::string directory(200, 'L'), name = "C:\\" + directory + "\\" + std::string(30, 'F');
    Renewed t({join({stored(name, textBytes("old")), stored("C:\\N.TXT", textBytes("n")), endRecordBytes()})});
    t.onDisk(directory + "/" + std::string(30, 'F'), textBytes("new"), true);
    t.onDisk("N.TXT", textBytes("new n"), true);
    // The command completes, and its status says a file was not saved.
    ASSERT_EQ(t.run({"N", "-fA", "-p"}), 1) << t.rig.console.all();
    EXPECT_EQ(t.rig.console.err(), "'" + name + "' is not backed up: its path is too long.\n");
    // Its old copy stays deleted (Undelete brings it back); the next file goes on.
    const auto volumes = t.volumes();
    // Both old records were lowered in the selection pass, before the append pass found the first
    // name too long for its layout.
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"ssSZ"}));
    const SetContents set = readSet(volumes);
    ASSERT_EQ(set.files.size(), 1u);
    EXPECT_EQ(set.files[0].data, textBytes("new n"));
}

TEST(Renew, AListedFileThatIsNoLongerAFileEndsTheCommandAndTheSetKeepsItsEnd) {
    Renewed t({join({stored("C:\\X", textBytes("x")), stored("C:\\Y.TXT", textBytes("y")), endRecordBytes()})});
    // Putting a file below X makes X a directory, while the set holds C:\X as a file.
    t.onDisk("X/INSIDE.TXT", textBytes("a directory now"), false);
    t.onDisk("Y.TXT", textBytes("new y"), true);
    EXPECT_EQ(t.run({"N", "-fA"}), -1);
    EXPECT_EQ(t.rig.console.err(), "'C:\\X' is not found.\nBack up aborted.\n");
    const auto volumes = t.volumes();
    // Both records are already lowered when the append pass fails on the first name. Y.TXT is not
    // appended although it is newer, and the end record is still there to close the set.
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"ssZ"}));
    expectStamped(volumes, theSet);
}

TEST(Renew, GivingUpAtTheNextDiskLeavesTheLastVolumeWithTheSetsStamp) {
    // The disk holds 3000 bytes and the new file 5000, so the copy must be split and a second disk
    // asked for.
    Renewed t({join({stored("C:\\BIG.BIN", textBytes("old")), endRecordBytes()})}, "stack:A,3000");
    t.onDisk("BIG.BIN", patterned(5000), true);
    EXPECT_EQ(t.run({"N", "-fA"}, "\x1b"), -1);
    EXPECT_TRUE(t.rig.console.err().ends_with("Change backup disk in [A:] and hit any key.\nBack up aborted.\n"))
        << t.rig.console.err();
    const auto volumes = t.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    // The first piece has taken the place of the end record, and with ESC at the prompt no last
    // piece and no new end record follow.
    EXPECT_EQ(kindsPerVolume(volumes)[0], "sT");
    expectStamped(volumes, theSet);
}
