// Delete and Undelete over sets built byte for byte: the one letter changed in
// each record, nothing else of the volume touched, the set's stamp kept on
// every volume changed, split files, names matched twice, records already in
// the wanted state, -v, the Japanese texts, damaged volumes and failed writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "front/entry_messages.h"
#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/cp932.h"
#include "support/set_builder.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

Bytes stored(const std::string& name, const std::string& text) { return recordBytes(storedFile(name, textBytes(text))); }

// The same record as stored() gives, but with the small letter that marks a deleted file. Only the
// kind differs, so Undelete should turn one into the other.
Bytes deletedCopy(const std::string& name, const std::string& text) {
    RecordSpec r = storedFile(name, textBytes(text));
    r.kind = 's';
    return recordBytes(r);
}

// The volume with its records' kind letters replaced by `kinds`, in order.
Bytes withKinds(Bytes volume, const std::string& kinds) {
    // Only the byte at each record's offset is replaced, so comparing the result with a volume
    // also proves that no other byte changed. `kinds` needs one letter per record, the end record
    // included; a wrong count fails the check, and the loop still stays within both.
    const auto records = parseVolume(volume);
    EXPECT_EQ(records.size(), kinds.size());
    for (std::size_t i = 0; i < records.size() && i < kinds.size(); ++i)
        volume[records[i].offset] = static_cast<std::uint8_t>(kinds[i]);
    return volume;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A volume after the first comes after the change prompt, whose bell goes to
// standard output.
std::string heading(const char* command, int number) {
    // The name is put together with a single digit, so this holds for volumes 0 to 9 only.
    std::string bell = number > 0 ? "\a" : "";
    return bell + command + " block in file 'A:TOVAXXXX.00" + std::to_string(number) + "' (backup disk No. " +
           std::to_string(number) + ").\nBackup date & time  1995/06/15 12:34:56 \n";
}

const std::string titleLine = std::string(text::title) + "\n";
const std::string change = "Change backup disk in [A:] and hit any key.\n";
// The stamp of the sets that set_builder lays down.
constexpr DosStamp theSet = rigSetStamp;

// A set laid down in drive A together with the bytes it was built from, so that a test can run
// several commands on it and still compare each volume with its first state.
struct Edited {
    DriveRig rig{{'A', "stack:A"}};
    std::vector<Bytes> put;

    explicit Edited(std::vector<Bytes> volumes) : put(std::move(volumes)) { putSet(rig, put); }

    // Ten keys by default answer the change prompts of sets with several volumes. Tests that count
    // or check answers pass their own keys. The drives are renewed before each command, while the
    // set stays as the last command left it.
    int run(std::vector<std::string> args, const std::string& keys = std::string(10, 'x')) {
        rig.console.clearOutput();
        rig.console.addKeys(keys);
        rig.freshDrives();
        return rig.run(args);
    }
    std::vector<SetVolume> volumes() { return volumesOf(rig); }
    // Each volume as it lies now, against its bytes as put with new kinds.
    void expectKinds(const std::vector<std::string>& kinds) {
        // The kinds are applied to the bytes as first put, not to the last state, so the letters
        // given must tell the whole result of all commands so far. A failing ASSERT leaves only
        // this function, not the calling test.
        const auto now = volumes();
        ASSERT_EQ(now.size(), kinds.size());
        for (std::size_t i = 0; i < now.size(); ++i)
            EXPECT_EQ(now[i].bytes, withKinds(put[i], kinds[i])) << "volume " << i;
    }
};

}  // namespace

// The name given is in small letters and without a directory, and still matches the last component
// of C:\DOC\B.TXT. Once it is found no name is outstanding, so the second volume is not opened.
TEST(Delete, AWholeFileLosesOnlyItsLetterAndTheWalkEndsAtOnce) {
    Edited t({join({stored("C:\\A.TXT", "a"), stored("C:\\DOC\\B.TXT", "b")}),
              join({stored("C:\\C.TXT", "c"), endRecordBytes()})});
    ASSERT_EQ(t.run({"D", "b.txt", "-fA"}), 0) << t.rig.console.all();
    EXPECT_EQ(t.rig.console.out(), titleLine + "=== DELETE ===\n" + heading("Delete", 0) +
                                       ":Delete 'C:\\DOC\\B.TXT'\nComplete.\n");
    EXPECT_EQ(t.rig.console.err(), "") << "no later volume is asked for";
    t.expectKinds({"Ss", "SZ"});
    expectStamped(t.volumes(), theSet);
}

TEST(Delete, ASplitFileIsLoweredOnEveryVolumeAndNamedOnceAtItsLastPiece) {
    auto pieces = fileRecords("C:\\BIG.BIN", patterned(9000), true, {3000, 3000});
    ASSERT_EQ(pieces.size(), 3u);
    Edited t({join({stored("C:\\A.TXT", "a"), pieces[0]}), pieces[1],
              join({pieces[2], stored("C:\\AFTER.TXT", "after"), endRecordBytes(true)})});
    ASSERT_EQ(t.run({"D", "BIG.BIN", "-fA"}), 0) << t.rig.console.all();
    const std::string& out = t.rig.console.out();
    EXPECT_TRUE(has(out, heading("Delete", 1) + heading("Delete", 2) + ":Delete 'C:\\BIG.BIN'\nComplete.\n")) << out;
    EXPECT_EQ(occurrences(out, ":Delete"), 1u);
    // One prompt each for volumes 1 and 2; the first volume is read without one.
    EXPECT_EQ(t.rig.console.err(), change + change);
    // The packed layout's extension and every data byte stay as they were.
    t.expectKinds({"St", "i", "bSZ"});
    expectStamped(t.volumes(), theSet);

    // Restore takes the changed volumes as one set and passes the file over.
    ASSERT_EQ(t.run({"R", "-fA"}), 0);
    // The disk confirmation would show that Restore took a changed volume for one of another set.
    EXPECT_FALSE(has(t.rig.console.all(), "Confirm disk")) << t.rig.console.all();
    // This file lies behind the last deleted piece, so getting it back shows that Restore steps
    // over the deleted pieces correctly.
    EXPECT_EQ(readFile(t.rig.dir / "c" / "AFTER.TXT"), "after");
    EXPECT_FALSE(fsys::exists(t.rig.dir / "c" / "BIG.BIN"));
}

// A name that has matched goes on matching while another name is outstanding. A.TXT therefore
// takes X and Y; then B.TXT, given with its full path, is the last name found and the walk stops,
// so C:\AFTER\A.TXT stays live.
TEST(Delete, BothNamesAreDeletedWhereTheFirstMatchesTwiceAndTheWalkEndsAfterTheLast) {
    Edited t({join({stored("C:\\X\\A.TXT", "xa"), stored("C:\\Y\\A.TXT", "ya"), stored("C:\\B.TXT", "b"),
                    stored("C:\\AFTER\\A.TXT", "after")}),
              endRecordBytes()});
    ASSERT_EQ(t.run({"D", "A.TXT", "c:\\b.txt", "-fA"}), 0) << t.rig.console.all();
    EXPECT_EQ(t.rig.console.out(), titleLine + "=== DELETE ===\n" + heading("Delete", 0) +
                                       ":Delete 'C:\\X\\A.TXT'\n:Delete 'C:\\Y\\A.TXT'\n:Delete 'C:\\B.TXT'\n"
                                       "Complete.\n");
    t.expectKinds({"sssS", "Z"});
}

// A name counts as found only when a record was really changed for it. One already in the wanted
// state, or refused at the -v question, leaves the name outstanding, so the walk goes on to the
// end record and the name is reported there.
TEST(Delete, RecordsNotChangedLeaveTheirNamesToTheNotFoundReport) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string keys;
        std::string err;
        std::string outTail;
        std::string kinds;
    } cases[] = {
        {"Delete of a file deleted already, twice", {"D", "X.TXT", "-fA"}, "",
         "'C:\\A\\X.TXT' is already deleted.\n'C:\\B\\X.TXT' is already deleted.\n",
         "Not found 'X.TXT'.\nComplete.\n", "ssSZ"},
        {"-v answered N after a key that is neither", {"D", "L.TXT", "missing", "-fA", "-v"}, "qn",
         "Delete 'C:\\L.TXT' O.K. ? y/n Q\nDelete 'C:\\L.TXT' O.K. ? y/n N\n",
         "Not found 'L.TXT'.\nNot found 'missing'.\nComplete.\n", "ssSZ"},
        {"-v answered Y", {"D", "l.txt", "-fA", "-v"}, "y", "Delete 'C:\\L.TXT' O.K. ? y/n Y\n",
         ":Delete 'C:\\L.TXT'\nComplete.\n", "sssZ"},
        {"Undelete of a live file", {"U", "L.TXT", "-fA"}, "", "'C:\\L.TXT' is not deleted file.\n",
         "Not found 'L.TXT'.\nComplete.\n", "ssSZ"},
        {"Undelete -v: N for the first copy, Y for the second", {"U", "X.TXT", "-fA", "-v"}, "ny",
         "Undelete 'C:\\A\\X.TXT' O.K. ? y/n N\nUndelete 'C:\\B\\X.TXT' O.K. ? y/n Y\n",
         ":Undelete 'C:\\B\\X.TXT'\nComplete.\n", "sSSZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the kinds "ssSZ": two deleted copies of X.TXT, the live L.TXT and
        // the end record. In the last row N leaves the first copy as "s", the name is still
        // sought, and Y raises the second, giving "sSSZ".
        Edited t({join({deletedCopy("C:\\A\\X.TXT", "ax"), deletedCopy("C:\\B\\X.TXT", "bx"),
                        stored("C:\\L.TXT", "l"), endRecordBytes()})});
        ASSERT_EQ(t.run(c.args, c.keys), 0) << t.rig.console.all();
        EXPECT_EQ(t.rig.console.err(), c.err);
        EXPECT_TRUE(t.rig.console.out().ends_with(c.outTail)) << t.rig.console.out();
        t.expectKinds({c.kinds});
    }
}

TEST(Delete, UndeleteAfterDeleteGivesTheSetBackByteForByte) {
    // The two split files meet on volume 2, which holds the last piece of BIG.BIN and the first of
    // T.TXT. One volume thus ends one file and begins another, and both must change.
    auto big = fileRecords("C:\\BIG.BIN", patterned(9000), false, {3000, 3000});
    auto text = fileRecords("C:\\DOC\\T.TXT", tova::testing::textLike(20000, 3), true, {4000});
    Edited t({join({stored("C:\\A.TXT", "a"), big[0]}), big[1], join({big[2], text[0]}),
              join({text[1], stored("C:\\Z.TXT", "z"), endRecordBytes()})});
    ASSERT_EQ(t.run({"D", "BIG.BIN", "T.TXT", "-fA"}), 0) << t.rig.console.all();
    t.expectKinds({"St", "i", "bt", "bSZ"});
    expectStamped(t.volumes(), theSet);

    ASSERT_EQ(t.run({"U", "BIG.BIN", "T.TXT", "-fA"}), 0) << t.rig.console.all();
    // Each file is named under the volume of its last piece: 2 for BIG.BIN and 3 for T.TXT.
    EXPECT_TRUE(has(t.rig.console.out(), heading("Undelete", 2) + ":Undelete 'C:\\BIG.BIN'\n" + heading("Undelete", 3) +
                                             ":Undelete 'C:\\DOC\\T.TXT'\nComplete.\n"))
        << t.rig.console.out();
    const auto now = t.volumes();
    ASSERT_EQ(now.size(), t.put.size());
    // Compared with the bytes as put, without replacing any letters, since nothing at all may
    // differ after the round trip.
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].bytes, t.put[i]) << "volume " << i;
    expectStamped(now, theSet);

    ASSERT_EQ(t.run({"R", "-fA"}), 0);
    EXPECT_FALSE(has(t.rig.console.all(), "Confirm disk"));
    EXPECT_EQ(readFile(t.rig.dir / "c" / "DOC" / "T.TXT").size(), 20000u);
    EXPECT_EQ(readFile(t.rig.dir / "c" / "BIG.BIN").size(), 9000u);
}

TEST(Delete, TheLastComponentIsFoundWithRegardToShiftJis) {
    // The second byte of 表 is a backslash byte, which does not end a directory.
    const std::string table = sjis("表");
    // A search for the last backslash byte would stop inside the character, 0x95 0x5C in
    // Shift-JIS, and leave an empty name that could not match.
    Edited t({join({stored("C:\\DOC\\" + table, "t"), stored("C:\\OTHER.TXT", "o"), endRecordBytes()})});
    ASSERT_EQ(t.run({"D", table, "-fA"}), 0) << t.rig.console.all();
    EXPECT_TRUE(has(t.rig.console.out(), ":Delete 'C:\\DOC\\" + table + "'\nComplete.\n"));
    t.expectKinds({"sSZ"});
}

// The three commands build on one another: the first deletes L.TXT, the second brings it back, and
// the third finds it live and refuses. Undelete's success line stays English under -j, while its
// question and refusal are Japanese.
TEST(Delete, JapaneseTexts) {
    Edited t({join({deletedCopy("C:\\X.TXT", "x"), stored("C:\\L.TXT", "l"), endRecordBytes()})});
    // One key is enough, because X.TXT is deleted already and gets its message without a question.
    ASSERT_EQ(t.run({"D", "X.TXT", "L.TXT", "-fA", "-v", "-j"}, "y"), 0);
    EXPECT_EQ(t.rig.console.err(), sjis("'C:\\X.TXT' は既に削除されています。\n'C:\\L.TXT' を消しますか？ y/nY\n"));
    EXPECT_TRUE(has(t.rig.console.out(), sjis(":'C:\\L.TXT' を消しました。\n'X.TXT'が見つかりません。\n")));

    ASSERT_EQ(t.run({"U", "L.TXT", "MISSING", "-fA", "-v", "-j"}, "y"), 0);
    EXPECT_EQ(t.rig.console.err(), sjis("'C:\\L.TXT'を復活しますか？ y/nY\n"));
    EXPECT_TRUE(has(t.rig.console.out(), ":Undelete 'C:\\L.TXT'\n" + sjis("'MISSING'が見つかりません。\n")));

    ASSERT_EQ(t.run({"U", "L.TXT", "-fA", "-j"}), 0);
    EXPECT_EQ(t.rig.console.err(), sjis("'C:\\L.TXT' は削除されていません。\n"));
}

// With no names nothing is outstanding, so the test for the end of the walk holds after the first
// record. Nothing is changed and the second volume is not asked for.
TEST(Delete, WithoutNamesTheWalkEndsAfterTheFirstRecord) {
    Edited t({join({stored("C:\\A.TXT", "a"), stored("C:\\B.TXT", "b")}), endRecordBytes()});
    ASSERT_EQ(t.run({"D", "-fA"}), 0);
    EXPECT_EQ(t.rig.console.out(), titleLine + "=== DELETE ===\n" + heading("Delete", 0) + "Complete.\n");
    EXPECT_EQ(t.rig.console.err(), "");
    t.expectKinds({"SS", "Z"});
}

TEST(Delete, ADamagedVolumeGoesThroughTheScanDialogue) {
    // The leading byte 1 is no kind letter, so the walk cannot take the garbage for a record.
    const Bytes garbage = textBytes("\x01garbage where a record should begin");
    const std::vector<Bytes> volumes = {
        join({stored("C:\\A.TXT", "a"), garbage, stored("C:\\B.TXT", "b"), stored("C:\\C.TXT", "c"), endRecordBytes()})};
    const std::string dialogue =
        "Backup disk may be broken.\nAbort = ESC / Try to get some files in remains of this disk = other\n";
    {
        SCOPED_TRACE("the rest is searched");
        Edited t(volumes);
        ASSERT_EQ(t.run({"D", "B.TXT", "-fA"}, "x"), 0) << t.rig.console.all();
        EXPECT_EQ(t.rig.console.err(), dialogue);
        EXPECT_TRUE(t.rig.console.out().ends_with(":Delete 'C:\\B.TXT'\nComplete.\n"));
        Bytes expected = t.put[0];
        // B.TXT's record begins right after A.TXT's and the garbage, so its letter lies at the sum
        // of their sizes. The offset is worked out by hand because the garbage breaks the run of
        // records.
        expected[stored("C:\\A.TXT", "a").size() + garbage.size()] = 's';
        EXPECT_EQ(t.volumes()[0].bytes, expected);
    }
    {
        SCOPED_TRACE("ESC gives up");
        // A new set, since the block above changed its own.
        Edited t(volumes);
        EXPECT_EQ(t.run({"D", "B.TXT", "-fA"}, "\x1b"), -1);
        EXPECT_EQ(t.rig.console.err(), dialogue);
        EXPECT_FALSE(has(t.rig.console.out(), "Complete."));
        // ESC comes before B.TXT is reached, so no letter has been written.
        EXPECT_EQ(t.volumes()[0].bytes, t.put[0]);
    }
}

TEST(Delete, ARecordTheScanPassesOverIsNamedWhereItsHeaderStillNamesIt) {
    Bytes damaged = stored("C:\\B.TXT", "b");
    // Only the kind letter is destroyed. The scan cannot accept the record, but its name can still
    // be read for the "Skipped" line. As B.TXT is not changed, it is also reported as not found at
    // the end.
    damaged[0] = 0;
    Edited t({join({stored("C:\\A.TXT", "a"), damaged, stored("C:\\C.TXT", "c"), endRecordBytes()})});
    ASSERT_EQ(t.run({"D", "B.TXT", "C.TXT", "-fA"}, "x"), 0) << t.rig.console.all();
    EXPECT_EQ(t.rig.console.err(), "Backup disk may be broken.\n"
                                   "Abort = ESC / Try to get some files in remains of this disk = other\n"
                                   "Skipped : C:\\B.TXT\n");
    EXPECT_TRUE(t.rig.console.out().ends_with(":Delete 'C:\\C.TXT'\nNot found 'B.TXT'.\nComplete.\n"))
        << t.rig.console.out();
}

TEST(Delete, AMoveThatFailsWithADiskErrorHoldsTheDialogueAndTheVolumeKeepsTheSetsStamp) {
    Edited t({join({stored("C:\\A.TXT", "a"), stored("C:\\B.TXT", "b"), endRecordBytes()})});
    // A run without faults, made only to count the seeks on drive 0, so that the loops below can
    // fail each of them in turn.
    ASSERT_EQ(t.run({"D", "B.TXT", "-fA"}), 0);
    const int seeks = t.rig.faults().count(FsOp::seek, 0);
    // Keeps the loops from passing with little or nothing tried.
    ASSERT_GT(seeks, 2);
    for (const char* key : {"r", "\x1b"}) {
        for (int n = 1; n <= seeks; ++n) {
            SCOPED_TRACE(std::string(key[0] == 'r' ? "retried" : "given up") + " at seek " + std::to_string(n));
            // Laid down again each round, since the round before may have changed the letter.
            putSet(t.rig, t.put);
            // A new console drops old output and unused keys, leaving exactly one key for the one
            // dialogue expected.
            t.rig.console = tova::testing::ScriptedConsole(key);
            t.rig.freshDrives();
            // Set after freshDrives, and followed by rig.run instead of t.run, which would renew
            // the drives again between the fault and the command.
            t.rig.faults().failOn(FsOp::seek, 0, n, dosError::notReady);
            const int result = t.rig.run({"D", "B.TXT", "-fA"});
            EXPECT_EQ(occurrences(t.rig.console.all(), "(Exit = ESC / MSDOS = D / Retry = other)"), 1u)
                << t.rig.console.all();
            if (key[0] == 'r') {
                EXPECT_EQ(result, 0) << t.rig.console.all();
                t.expectKinds({"SsZ"});
            } else {
                // The letters are not checked here: the failing seek may come before or after the
                // letter is written, so either state can be left behind.
                EXPECT_EQ(result, -1);
            }
            // Changed or not, the volume still belongs to the set.
            expectStamped(t.volumes(), theSet);
        }
    }
}

TEST(Delete, AWriteOrCloseThatFailsEndsTheCommandWithItsAbortLine) {
    Edited t({join({stored("C:\\A.TXT", "a"), stored("C:\\B.TXT", "b"), endRecordBytes()})});
    t.rig.freshDrives();
    // nullopt makes the write fail without a disk error. No dialogue is held, and the command ends
    // with its own lines.
    t.rig.faults().failOn(FsOp::write, 0, 1, std::nullopt);
    t.rig.console.addKeys("x");
    EXPECT_EQ(t.rig.run({"D", "B.TXT", "-fA"}), -1);
    EXPECT_EQ(t.rig.console.err(), "Can't write file 'A:TOVAXXXX.000'.\nDelete aborted.\n");
    // The success line must not appear before the letter has really been written.
    EXPECT_FALSE(has(t.rig.console.out(), ":Delete"));
    EXPECT_EQ(t.volumes()[0].bytes, t.put[0]);

    // A disk error holds the dialogue, and Retry writes the letter after all.
    t.rig.console.clearOutput();
    t.rig.freshDrives();
    // The same write fails, now with a disk error code, so the dialogue comes up and its retry
    // repeats the write.
    t.rig.faults().failOn(FsOp::write, 0, 1, dosError::writeFault);
    t.rig.console.addKeys("r");
    ASSERT_EQ(t.rig.run({"D", "B.TXT", "-fA"}), 0) << t.rig.console.all();
    t.expectKinds({"SsZ"});
    expectStamped(t.volumes(), theSet);

    // A changed volume whose close fails may not carry the set's stamp.
    t.rig.console.clearOutput();
    t.rig.freshDrives();
    t.rig.faults().failOn(FsOp::close, 0, 1, std::nullopt);
    // Undelete is used because the step before left B.TXT deleted; a second Delete would find
    // nothing to change on the volume.
    EXPECT_EQ(t.rig.run({"U", "B.TXT", "-fA"}), -1);
    EXPECT_EQ(t.rig.console.err(), "Can't write file 'A:TOVAXXXX.000'.\nUndelete aborted.\n");
    EXPECT_FALSE(has(t.rig.console.out(), "Complete."));
}
