// Restore and Extract over sets built byte for byte: files whole and in
// pieces, stored and packed, dates, times and attributes, the newer/same/older
// rules, Extract's names, the -x rules, the pieces that are skipped, and what
// a full disk, a cut volume, damaged headers and damaged streams lead to.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <algorithm>
#include <random>
#include <sstream>

#include "archive/record.h"
#include "front/command_line.h"
#include "front/entry.h"
#include "platform/dos.h"
#include "reading/restore.h"
#include "run/options.h"
#include "support/codec_harness.h"
#include "support/cp932.h"
#include "support/kept.h"
#include "support/set_builder.h"
#include "support/sweep.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

Bytes record(const RecordSpec& r) { return recordBytes(r); }
// The default attribute 0x20 is the archive bit, what an ordinary file carries.
Bytes stored(const std::string& name, const Bytes& data, std::uint8_t attributes = 0x20) {
    return recordBytes(storedFile(name, data, attributes));
}

Bytes contentOf(const fsys::path& path) {
    std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}

// The length is compared first, because the subtraction would wrap around for a text shorter than
// its tail.
bool ends(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
// F0.BIN, F1.BIN...
std::string numbered(int i, const char* extension) {
    std::string name = "F";
    name += std::to_string(i);
    name += extension;
    return name;
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string complete = "Complete.\n";
// With a single drive this prompt comes once for each volume after the first, so the tests add up
// copies of it to build the expected error text.
const std::string change = "Change backup disk in [A:] and hit any key.\n";

// A rig with one backup drive, where tests put volumes in as a set and look for the restored files
// below c().
struct Restored {
    DriveRig rig{{'A', "stack:A"}};
    fsys::path c() const { return rig.dir / "c"; }
    // Where the run's warning line says what came of `file` (C:\NAME) stays;
    // empty when no line names it.
    fsys::path kept(const std::string& file) const {
        // A line counts just when it names this file and a temporary name on C:. The three
        // characters of the drive and root are dropped to get the host path.
        for (const Kept& k : keptFiles(rig.console.err()))
            if (k.file == file && k.temporary.starts_with("C:\\") && isTemporaryName(k.temporary))
                return c() / k.temporary.substr(3);
        return {};
    }
};

}  // namespace

TEST(Restore, BringsBackEveryFileWithItsBytesDateTimeAndAttributes) {
    Restored t;
    const Bytes one = patterned(5000, 1), packedText = tova::testing::textLike(70000, 2), big = patterned(10000, 3),
                split = tova::testing::textLike(50000, 4);
    // The cut sizes leave the rest to the last piece: 3000, 4000 and then 3000 of the 10000 bytes,
    // spread over the first three volumes.
    auto bigPieces = fileRecords("C:\\BIG.BIN", big, false, {3000, 4000});
    auto splitPieces = fileRecords("C:\\DOC\\SPLIT.TXT", split, true, {5000});
    // How far text packs down decides the number of pieces, so it is checked before the pieces are
    // taken by index.
    ASSERT_EQ(splitPieces.size(), 2u);
    auto packedWhole = fileRecords("C:\\A\\PACK.DAT", packedText, true);
    ASSERT_EQ(packedWhole.size(), 1u);
    // An empty file in the packed layout, with the archive and read-only bits. With no data to
    // judge by, its method stays undecided, which the restore must accept.
    RecordSpec empty = storedFile("C:\\EMPTY", {}, 0x20 | 0x01);
    empty.packed = true;
    empty.method = Undecided;
    putSet(t.rig, {
                      join({stored("C:\\A\\B\\ONE.TXT", one, 0x21), packedWhole[0], record(empty), bigPieces[0]}),
                      bigPieces[1],
                      join({bigPieces[2], splitPieces[0]}),
                      join({splitPieces[1], endRecordBytes(true)}),
                  });
    // Four volumes in one drive mean three disk changes, each answered by a key.
    t.rig.console.addKeys("xxx");

    ASSERT_EQ(t.rig.run({"R", "-fA"}), 0) << t.rig.console.all();
    const std::string& out = t.rig.console.out();
    EXPECT_TRUE(has(out, "=== RESTORE ===\n[A:]  -> Hard Disk\nRestore from file 'A:TOVAXXXX.000' (backup disk No. 0).\n"))
        << out;
    EXPECT_TRUE(ends(out, "Restore from file 'A:TOVAXXXX.003' (backup disk No. 3).\n"
                          "Backup date & time  1995/06/15 12:34:56 \nComplete.\n"))
        << out;
    EXPECT_EQ(t.rig.console.err(), change + change + change);

    EXPECT_EQ(contentOf(t.c() / "A" / "B" / "ONE.TXT"), one);
    EXPECT_EQ(contentOf(t.c() / "A" / "PACK.DAT"), packedText);
    EXPECT_EQ(contentOf(t.c() / "BIG.BIN"), big);
    EXPECT_EQ(contentOf(t.c() / "DOC" / "SPLIT.TXT"), split);
    EXPECT_TRUE(fsys::is_regular_file(t.c() / "EMPTY"));
    EXPECT_EQ(fsys::file_size(t.c() / "EMPTY"), 0u);
    const DriveRig::Stamp stamp{fileDate, fileTime};
    for (auto [dir, name] : {std::pair{t.c() / "A" / "B", "ONE.TXT"}, {t.c() / "A", "PACK.DAT"}, {t.c(), "EMPTY"},
                             {t.c(), "BIG.BIN"}, {t.c() / "DOC", "SPLIT.TXT"}})
        EXPECT_EQ(t.rig.stampOf(dir, name), stamp) << name;
    // The host's owner write permission stands for the DOS read-only attribute, which is how the
    // test sees whether that bit came back.
    auto writable = [](const fsys::path& p) {
        return (fsys::status(p).permissions() & fsys::perms::owner_write) != fsys::perms::none;
    };
    // A file made read-only has still received its data and its stamp, so the attribute must not
    // get in the way of either.
    EXPECT_FALSE(writable(t.c() / "A" / "B" / "ONE.TXT")) << "read-only after the close";
    EXPECT_FALSE(writable(t.c() / "EMPTY"));
    EXPECT_TRUE(writable(t.c() / "BIG.BIN"));
}

TEST(Restore, HiddenSystemAndArchiveComeBackWhereTheFileSystemKeepsThem) {
    Restored t;
    // Can this file system keep them at all?
    t.rig.putFile(t.c(), "PROBE", {}, fileDate, fileTime);
    FindData probe;
    // Sets the hidden attribute and reads it back. Without this probe the test would fail on a
    // host file system that cannot store it, for no fault of the restore.
    if (t.rig.fs().setFileAttributes("C:\\PROBE", attr::hidden) != 0 ||
        t.rig.fs().findFirst("C:\\PROBE", attr::all, probe) != 0 || probe.attributes != attr::hidden)
        GTEST_SKIP() << "the file system of the temporary directory keeps no user extended attributes";
    putSet(t.rig, {join({stored("C:\\HS.SYS", textBytes("hs"), attr::hidden | attr::system | attr::readOnly),
                         stored("C:\\PLAIN.TXT", textBytes("plain"), 0), endRecordBytes()})});
    ASSERT_EQ(t.rig.run({"R", "-fA"}), 0);
    // 0x07 is read-only, hidden and system together. The second file was archived with no
    // attributes at all, so not even the archive bit may appear.
    for (auto [name, attributes] : {std::pair{"C:\\HS.SYS", 0x07}, {"C:\\PLAIN.TXT", 0x00}}) {
        FindData found;
        ASSERT_EQ(t.rig.fs().findFirst(name, attr::all, found), 0);
        EXPECT_EQ(found.attributes, attributes) << name;
    }
}

TEST(Restore, TwoDrivesTakeTheVolumesInTurnWithoutAPrompt) {
    DriveRig rig{{'A', "stack:A"}, {'B', "stack:B"}};
    auto pieces = fileRecords("C:\\BIG.BIN", patterned(5000), false, {2000});
    // The volumes lie on the first disk of each drive, so B: already holds the second one when A:
    // is finished. No keys are supplied, and the error text must stay empty.
    rig.putFile(rig.medium('A', 1), "TOVAXXXX.000", pieces[0], setDate, setTime);
    rig.putFile(rig.medium('B', 1), "TOVAXXXX.001", join({pieces[1], endRecordBytes()}), setDate, setTime);
    ASSERT_EQ(rig.run({"R", "-fAB"}), 0) << rig.console.all();
    EXPECT_TRUE(has(rig.console.out(), "=== RESTORE ===\n[A:] [B:]  -> Hard Disk\n"));
    EXPECT_TRUE(has(rig.console.out(), "Restore from file 'B:TOVAXXXX.001' (backup disk No. 1).\n"));
    EXPECT_EQ(rig.console.err(), "");
    EXPECT_EQ(contentOf(rig.dir / "c" / "BIG.BIN"), patterned(5000));
}

// What the progress line is told while a set is read: the volume in hand
// and the bytes read of it, of no known total.
TEST(Restore, TheProgressTellsTheVolumeInHandAndTheBytesReadOfIt) {
    // The cut at 40000 leaves 30000 bytes for the second volume. Its record has 18 + 10 + 1 = 29
    // header bytes besides, which make the difference between the two counts expected below.
    const auto pieces = fileRecords("C:\\BIG.BIN", patterned(70000), false, {40000});
    struct Case {
        const char* command;
        std::int64_t done;  // on the last volume
    } cases[] = {{"R", 30000}, {"L", static_cast<std::int64_t>(pieces[1].size())}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        DriveRig rig{{'A', "stack:A"}};
        rig.putFile(rig.medium('A', 1), "TOVAXXXX.000", pieces[0], setDate, setTime);
        rig.putFile(rig.medium('A', 2), "TOVAXXXX.001", join({pieces[1], endRecordBytes()}), setDate, setTime);
        rig.console.addKeys("x");  // the second disk
        ASSERT_EQ(rig.run({c.command, "-fA"}), 0) << rig.console.all();
        const auto& seen = rig.console.progressSeen;
        EXPECT_EQ(seen.item, "A:TOVAXXXX.001");
        // Restore reads the data of the piece there, List the record.
        EXPECT_EQ(seen.done, c.done);
        EXPECT_EQ(seen.total, 0);
    }
}

TEST(Restore, TheDiskCopyIsKeptWhenItIsAsNewOrNewerUnlessOverwriting) {
    const Bytes archived = textBytes("archived");
    struct Case {
        const char* what;
        // The cases step through the packed fields: 32 is one minute, 1 in the time is two
        // seconds, 1 in the date is a day and 512 is a year. Two of them set date against time, so
        // a comparison that looked at the time first would get them wrong.
        std::uint16_t date, time;
        bool overwrite;
        bool replaced;
    } cases[] = {
        {"same date and time", fileDate, fileTime, false, false},
        {"one minute newer", fileDate, static_cast<std::uint16_t>(fileTime + 32), false, false},
        {"a day newer, earlier in the day", static_cast<std::uint16_t>(fileDate + 1), 0, false, false},
        {"two seconds older", fileDate, static_cast<std::uint16_t>(fileTime - 1), false, true},
        {"a year older, later in the day", static_cast<std::uint16_t>(fileDate - 512), 0xBF7D, false, true},
        {"same, with -o", fileDate, fileTime, true, true},
        {"newer, with -o", static_cast<std::uint16_t>(fileDate + 1), fileTime, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restored t;
        putSet(t.rig, {join({stored("C:\\F.TXT", archived), endRecordBytes()})});
        t.rig.putFile(t.c(), "F.TXT", textBytes("the disk's own, longer copy"), c.date, c.time);
        ASSERT_EQ(c.overwrite ? t.rig.run({"R", "-fA", "-o"}) : t.rig.run({"R", "-fA"}), 0);
        if (c.replaced) {
            // The copy on the disk is longer than the archived one, so bytes left over at its end
            // would show here.
            EXPECT_EQ(readFile(t.c() / "F.TXT"), "archived") << "exactly the archived length";
            EXPECT_EQ(t.rig.stampOf(t.c(), "F.TXT"), (DriveRig::Stamp{fileDate, fileTime}));
            EXPECT_EQ(t.rig.console.err(), "");
        } else {
            EXPECT_EQ(readFile(t.c() / "F.TXT"), "the disk's own, longer copy");
            EXPECT_EQ(t.rig.console.err(), "Skipped : C:\\F.TXT , exist new or same file.\n");
        }
    }
}

TEST(Restore, ADiskCopyThatTheSearchMissesIsKeptAllTheSame) {
    // Every search on C: fails (an unreadable directory, a host fault): the
    // newer copy on the disk is not taken for a missing file and replaced.
    Restored t;
    putSet(t.rig, {join({stored("C:\\F.TXT", textBytes("archived")), stored("C:\\NEW.TXT", textBytes("new")),
                         endRecordBytes()})});
    t.rig.putFile(t.c(), "F.TXT", textBytes("newer"), static_cast<std::uint16_t>(fileDate + 1), fileTime);
    t.rig.freshDrives();
    // Drive 2 is C:, as drives are counted from 0 for A:. Reads from the backup drive are not
    // touched.
    t.rig.faults().failOn(FsOp::find, 2, 1, std::nullopt, -1);
    ASSERT_EQ(t.rig.run({"R", "-fA"}), 0) << t.rig.console.all();
    // Without -o the newer copy has to survive even though the search did not report it.
    EXPECT_EQ(readFile(t.c() / "F.TXT"), "newer");
    EXPECT_EQ(t.rig.console.err(), "Skipped : C:\\F.TXT , exist new or same file.\n");
    // The same failing search must not stop a file that really is missing from being brought back.
    EXPECT_EQ(readFile(t.c() / "NEW.TXT"), "new") << "a file that is not there is restored";
}

namespace {

// Puts a file on the hard disk when the first disk change is answered, as
// another run or the user may while a restore waits for its next disk.
class FileComesAtTheDiskChange : public tova::testing::FaultFileSystem {
public:
    FileComesAtTheDiskChange(FileSystem& inner, std::function<void()> put)
        : FaultFileSystem(inner), put_(std::move(put)) {}
    // The call is passed on first, so the new disk is in place when the file is put down.
    void diskChanged(int drive) override {
        FaultFileSystem::diskChanged(drive);
        // The exchange empties the function before it is called, so later disk changes do nothing
        // more.
        if (put_) std::exchange(put_, nullptr)();
    }

private:
    std::function<void()> put_;
};

// Runs `act` when the first key is read: the user was asked something while
// the run waits.
class ActingAtTheFirstKey : public tova::testing::ScriptedConsole {
public:
    ActingAtTheFirstKey(std::string keys, std::function<void()> act)
        : ScriptedConsole(std::move(keys)), act_(std::move(act)) {}
    // The action runs before the key is handed over. To the program it looks as if the disk
    // changed while the user was still thinking.
    int readKey() override {
        if (act_) std::exchange(act_, nullptr)();
        return ScriptedConsole::readKey();
    }

private:
    std::function<void()> act_;
};

}  // namespace

TEST(Restore, AFileThatComesWhileTheUserIsAskedWhetherToAbortIsJudgedAsItIsThen) {
    // One small record: what the disk holds is looked at again only because
    // the run waited on the user while the file was open.
    Restored t;
    putSet(t.rig, {join({stored("C:\\F.TXT", textBytes("archived")), endRecordBytes()})});
    bool begun = false;
    // ESC interrupts the copy and N lets it go on, so the restore finishes with the newer file
    // already under the name.
    ActingAtTheFirstKey console("\x1bN", [&] {
        // Looks for a temporary name on C: before the newer file is put there, which shows that
        // the copy had begun and was not yet under its own name.
        for (const auto& e : fsys::directory_iterator(t.c())) begun |= isTemporaryName(e.path().filename().string());
        t.rig.putFile(t.c(), "F.TXT", textBytes("newer"), static_cast<std::uint16_t>(fileDate + 1), fileTime);
    });
    // Lets the waiting ESC be noticed while the copy runs, and not just when a prompt asks for a
    // key.
    console.keyboard = true;
    {
        // The scripted console is in place just for this block, and the checks after it read its
        // text directly.
        ConsoleSwap swap(console);
        EXPECT_EQ(t.rig.run({"R", "-fA"}), 0) << console.all();
    }
    EXPECT_TRUE(begun) << "the question came while the file was being written";
    EXPECT_EQ(readFile(t.c() / "F.TXT"), "newer");
    EXPECT_TRUE(has(console.err(), "Skipped : C:\\F.TXT , exist new or same file.\n")) << console.err();
    // The temporary file must be gone as well, since the archived copy lost to the newer one.
    std::vector<std::string> left;
    for (const auto& e : fsys::directory_iterator(t.c())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"F.TXT"}) << "nothing else is left on the disk";
}

TEST(Restore, AFileThatComesOrChangesUnderTheNameWhileItIsRestoredIsJudgedAsItIsThen) {
    const Bytes archived = patterned(6000);
    const std::uint16_t newer = static_cast<std::uint16_t>(fileDate + 1), older = static_cast<std::uint16_t>(fileDate - 1);
    struct Case {
        const char* what;
        // Empty means that no copy is there when the restore begins. The date in comes belongs to
        // the copy put down between the two pieces, and that later one decides the outcome.
        std::optional<std::uint16_t> atStart;  // the date of the disk's copy when the file is begun
        std::uint16_t comes;                   // the date of the copy put there at the disk change
        bool overwrite;
        bool replaced;
    } cases[] = {
        {"none at the start, a newer one comes", std::nullopt, newer, false, false},
        {"none at the start, an older one comes", std::nullopt, older, false, true},
        {"an older one at the start becomes newer", older, newer, false, false},
        {"a newer one comes, with -o", std::nullopt, newer, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restored t;
        auto pieces = fileRecords("C:\\BIG.BIN", archived, false, {3000});
        putSet(t.rig, {pieces[0], join({pieces[1], endRecordBytes()})});
        if (c.atStart) t.rig.putFile(t.c(), "BIG.BIN", textBytes("the disk's copy"), *c.atStart, fileTime);
        // Wraps the rig's own file system, so the drives work as before and just the disk change
        // does something extra.
        FileComesAtTheDiskChange coming(t.rig.faults(), [&] {
            t.rig.putFile(t.c(), "BIG.BIN", textBytes("the copy that came"), c.comes, fileTime);
        });
        platform().fileSystem = &coming;
        t.rig.console.addKeys("x");
        const int status = c.overwrite ? t.rig.run({"R", "-fA", "-o"}) : t.rig.run({"R", "-fA"});
        // Put back before coming goes out of scope, or the platform would keep a pointer to a
        // destroyed object.
        platform().fileSystem = &t.rig.faults();
        EXPECT_EQ(status, 0) << t.rig.console.all();
        // Turns the content into a short label, so a failure prints a phrase and not 6000 bytes.
        const std::string there = contentOf(t.c() / "BIG.BIN") == archived ? "the archived copy" : readFile(t.c() / "BIG.BIN");
        if (c.replaced) {
            EXPECT_EQ(there, "the archived copy");
            EXPECT_EQ(t.rig.console.err(), change);
        } else {
            // A newer copy wins over the finished restore, and the line about it comes after the
            // disk change, when the whole file has been read.
            EXPECT_EQ(there, "the copy that came");
            EXPECT_EQ(t.rig.console.err(), change + "Skipped : C:\\BIG.BIN , exist new or same file.\n");
        }
        std::vector<std::string> left;
        for (const auto& e : fsys::directory_iterator(t.c())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"BIG.BIN"}) << "nothing else is left on the disk";
    }
}

TEST(Restore, AVolumeThatComesUnderTheNameWhileTheFileIsRestoredIsNoNewerCopyOfIt) {
    // C: holds the stack, and a rule sends the file onto the name of the
    // volume the next disk brings: the set's own file is there at the end,
    // newer than the archived one, and it is the set's, not a copy of the file.
    DriveRig rig{{'A', "stack:A"}, {'C', "dir:."}};
    auto pieces = fileRecords("C:\\BIG.BIN", patterned(6000), false, {3000});
    const Bytes second = join({pieces[1], endRecordBytes()});
    // Just the first volume is laid down here. The second appears at the disk change, which is
    // when the restore's target name becomes taken.
    putSet(rig, {pieces[0]});
    fsys::create_directories(rig.medium('A', 2));  // the second disk, empty until it is changed to
    FileComesAtTheDiskChange coming(rig.faults(), [&] {
        rig.putFile(rig.medium('A', 2), "TOVAXXXX.001", second, setDate, setTime);
    });
    platform().fileSystem = &coming;
    rig.console.addKeys("x");
    // The rule turns the name of the restored file into that of the volume that is about to come.
    const int status = rig.run({"R", "-fA", "-xC:\\BIG.BIN=C:\\A\\DISK002\\TOVAXXXX.001"});
    platform().fileSystem = &rig.faults();
    EXPECT_EQ(status, 1) << "the file asked for is not restored as archived" << rig.console.all();
    // The volume must be unchanged, since the last piece is still to be read from it when the name
    // is taken.
    EXPECT_EQ(contentOf(rig.medium('A', 2) / "TOVAXXXX.001"), second);
    const std::vector<Kept> kept = keptFiles(rig.console.err());
    ASSERT_EQ(kept.size(), 1u) << rig.console.err();
    const std::string& temporary = kept[0].temporary;
    // The temporary file lies in the directory of the target, here the second disk, so the last
    // part of its name is looked up there.
    EXPECT_EQ(contentOf(rig.medium('A', 2) / temporary.substr(temporary.rfind('\\') + 1)), patterned(6000))
        << "what was restored stays under its temporary name";
    EXPECT_TRUE(has(rig.console.err(), "Skipped : C:\\A\\DISK002\\TOVAXXXX.001\n")) << rig.console.err();
    // The refusal must not give the reason used for newer copies, since what has the name is a
    // part of the set.
    EXPECT_FALSE(has(rig.console.err(), "exist new or same file")) << rig.console.err();
}

TEST(Restore, AFirstPieceKeptOnTheDiskSkipsItsLaterPieces) {
    Restored t;
    // Three pieces of 3000 bytes, one on each volume, so two disk changes pass after the decision
    // to keep the disk's copy.
    auto pieces = fileRecords("C:\\BIG.BIN", patterned(9000), false, {3000, 3000});
    putSet(t.rig, {pieces[0], pieces[1], join({pieces[2], stored("C:\\NEXT.TXT", textBytes("next")), endRecordBytes()})});
    t.rig.putFile(t.c(), "BIG.BIN", textBytes("newer"), static_cast<std::uint16_t>(fileDate + 1), fileTime);
    t.rig.console.addKeys("xx");
    ASSERT_EQ(t.rig.run({"R", "-fA", "-j"}), 0);
    // The first piece gives the reason, the two later ones just the name. The decision is made
    // once and holds for the rest of the file.
    EXPECT_EQ(t.rig.console.err(),
              sjis("Skipped : C:\\BIG.BIN , 同じファイルか最新のファイルが存在してます。\n"
                   "[A:]のディスクを交換して何かキーを押して下さい。\nSkipped : C:\\BIG.BIN\n"
                   "[A:]のディスクを交換して何かキーを押して下さい。\nSkipped : C:\\BIG.BIN\n"));
    EXPECT_EQ(readFile(t.c() / "BIG.BIN"), "newer");
    // The record after the last skipped piece is found, so skipping must move past the data of the
    // piece exactly.
    EXPECT_EQ(readFile(t.c() / "NEXT.TXT"), "next");
}

TEST(Restore, AReadOnlyFileOnTheDiskCannotBeReplaced) {
    Restored t;
    putSet(t.rig, {join({stored("C:\\OK.TXT", textBytes("ok")), stored("C:\\RO.TXT", textBytes("new")),
                         stored("C:\\AFTER.TXT", textBytes("after")), endRecordBytes()})});
    // One day older than the archived copy, so the date rule allows the replacement and the
    // permission alone stands in its way.
    t.rig.putFile(t.c(), "RO.TXT", textBytes("old"), static_cast<std::uint16_t>(fileDate - 1), fileTime);
    fsys::permissions(t.c() / "RO.TXT", fsys::perms::owner_write | fsys::perms::group_write | fsys::perms::others_write,
                      fsys::perm_options::remove);
    EXPECT_EQ(t.rig.run({"R", "-fA"}), -1);
    EXPECT_EQ(t.rig.console.err(), "Can't creat : C:\\RO.TXT\nRestore aborted.\n");
    EXPECT_TRUE(ends(t.rig.console.out(), "12:34:56 \n\a"));
    EXPECT_EQ(readFile(t.c() / "RO.TXT"), "old");
    EXPECT_EQ(readFile(t.c() / "OK.TXT"), "ok") << "files completed before stay";
    // The command ends at the file it cannot create, so the record after it is not reached.
    EXPECT_FALSE(fsys::exists(t.c() / "AFTER.TXT"));
}

TEST(Restore, CrcWarnings) {
    const Bytes data = tova::testing::textLike(40000, 7);
    // Split at 6000 packed bytes, so the file crosses the disk change and its CRC has to be
    // followed over two volumes.
    auto split = fileRecords("C:\\SPLIT.TXT", data, true, {6000});
    RecordSpec bad = storedFile("C:\\BAD.TXT", textBytes("abc"));
    // The real CRC of "abc" is 0x9738, the value shown as read under -v. The data itself is
    // intact, so the warning comes from the header alone.
    bad.crc = 0x1234;
    const std::vector<Bytes> set{join({stored("C:\\WHOLE.TXT", data), record(bad), split[0]}),
                                 join({split[1], endRecordBytes()})};
    struct Case {
        std::vector<std::string_view> args;
        std::string err;
    } cases[] = {
        {{"R", "-fA"}, "Warning : CRC error in 'C:\\BAD.TXT'.\n" + change},
        {{"R", "-fA", "-v"}, "Warning : CRC error in 'C:\\BAD.TXT'.\nheader = 1234  read = 9738\n" + change},
        {{"R", "-fA", "-q"}, "Warning : CRC error in 'C:\\BAD.TXT'.\n" + change + "Warning : CRC error in 'C:\\SPLIT.TXT'.\n"},
    };
    for (const Case& c : cases) {
        Restored t;
        putSet(t.rig, set);
        t.rig.console.addKeys("x");
        int result = -1;
        if (c.args.size() == 2) result = t.rig.run({c.args[0], c.args[1]});
        else result = t.rig.run({c.args[0], c.args[1], c.args[2]});
        // Status 1 lies between success and an aborted command: the walk reached its end, but one
        // file at least was warned about.
        EXPECT_EQ(result, 1) << "completed, with a file that did not come back as archived";
        EXPECT_EQ(t.rig.console.err(), c.err) << c.args.back();
        // Completed all the same, with their dates.
        EXPECT_EQ(readFile(t.c() / "BAD.TXT"), "abc");
        EXPECT_EQ(t.rig.stampOf(t.c(), "BAD.TXT"), (DriveRig::Stamp{fileDate, fileTime}));
        // The split file comes back right in each case, including the run with -q that names it in
        // a warning.
        EXPECT_EQ(contentOf(t.c() / "SPLIT.TXT"), data);
    }
}

TEST(Restore, APieceOnAVolumeTakenOutOfOrderIsSkipped) {
    Restored t;
    auto pieces = fileRecords("C:\\BIG.BIN", patterned(6000), false, {2000});
    t.rig.putFile(t.rig.medium('A', 1), "TOVAXXXX.000", pieces[0], setDate, setTime);
    // The second disk holds number 002 where 001 is due. Its piece would fit the first by content,
    // so the number is what causes the skip.
    t.rig.putFile(t.rig.medium('A', 2), "TOVAXXXX.002",
                  join({pieces[1], stored("C:\\LATER.TXT", textBytes("later")), endRecordBytes()}), setDate, setTime);
    // One key for the disk change, and Y to go on with a volume out of order.
    t.rig.console.addKeys("xY");
    ASSERT_EQ(t.rig.run({"R", "-fA"}), 1) << "not a whole restore";
    // The number in a temporary name differs from run to run, so anyTemporary replaces it with
    // nnnn before the comparison.
    EXPECT_TRUE(ends(anyTemporary(t.rig.console.err()),
                     " Y\nSkipped : C:\\BIG.BIN\nWarning : 'C:\\BIG.BIN' is incomplete, kept as 'C:\\TOVAnnnn.$$$'.\n"))
        << t.rig.console.err();
    EXPECT_FALSE(fsys::exists(t.c() / "BIG.BIN"));
    EXPECT_EQ(fsys::file_size(t.kept("C:\\BIG.BIN")), 2000u) << "left as far as it came";
    // The refused piece costs just its own file; the walk goes on through the same volume.
    EXPECT_EQ(readFile(t.c() / "LATER.TXT"), "later");
}

TEST(Restore, EscDuringTheCopyAsksWhetherToAbort) {
    const Bytes data = patterned(100000);
    struct Case {
        // In the second case q is neither yes nor no, so the question is put again before n is
        // taken. In the third a key other than ESC comes first and is passed over without a
        // question.
        std::string keys;
        bool japanese;
        std::string err;
        int result;
    } cases[] = {
        {"\x1bY", false, "Abort ? y/n Y\nWarning : 'C:\\BIG.BIN' is incomplete, kept as 'C:\\TOVAnnnn.$$$'.\n", -1},
        {"\x1bqn", false, "Abort ? y/n \nAbort ? y/n N\n", 0},
        {"a\x1by", true, sjis("中止します？ y/n Y\n警告 : 'C:\\BIG.BIN'は不完全です。'C:\\TOVAnnnn.$$$'として残してあります。\n"), -1},
    };
    for (const Case& c : cases) {
        Restored t;
        putSet(t.rig, {join({stored("C:\\BIG.BIN", data), endRecordBytes()})});
        // Makes the scripted keys visible to the running copy, which is what lets ESC interrupt it
        // between disk prompts.
        t.rig.console.keyboard = true;
        t.rig.console.addKeys(c.keys);
        EXPECT_EQ(c.japanese ? t.rig.run({"R", "-fA", "-j"}) : t.rig.run({"R", "-fA"}), c.result);
        EXPECT_EQ(anyTemporary(t.rig.console.err()), c.err);
        if (c.result < 0) {
            EXPECT_FALSE(ends(t.rig.console.out(), complete));
            EXPECT_FALSE(fsys::exists(t.c() / "BIG.BIN"));
            std::size_t left = 0;
            for (const auto& e : fsys::directory_iterator(t.c())) {
                // Whatever is left on C: must be under a temporary name, so a partial file cannot
                // be mistaken for the real one.
                ASSERT_TRUE(isTemporaryName(e.path().filename().string())) << e.path();
                left = e.file_size();
            }
            EXPECT_GT(left, 0u);
            // The file has been started but not finished, which shows that the question came in
            // the middle of the copy.
            EXPECT_LT(left, data.size()) << "left as far as it was written";
        } else {
            EXPECT_EQ(contentOf(t.c() / "BIG.BIN"), data);
        }
    }
}


TEST(Restore, DataTheHeaderReadAlreadyHoldsIsNotReadAgainAndAFailedReadOfTheRestIsRetried) {
    // Small files one after another: the windows that bring their headers
    // bring their data too.
    {
        Restored t;
        std::vector<Bytes> records;
        for (int i = 0; i < 100; ++i) records.push_back(stored("C:\\S\\" + numbered(i, ".TXT"), patterned(200 + i, i)));
        records.push_back(endRecordBytes());
        putSet(t.rig, {join(records)});
        // Clears the counters after the set is written, so that just the reads of the restore are
        // counted.
        t.rig.faults().clear();
        ASSERT_EQ(t.rig.run({"R", "-fA"}), 0) << t.rig.console.all();
        for (int i = 0; i < 100; ++i) EXPECT_EQ(contentOf(t.c() / "S" / numbered(i, ".TXT")), patterned(200 + i, i));
        // About 24 KB of records: one window, and one that finds the end record.
        EXPECT_LE(t.rig.faults().count(FsOp::read, 0), 2);
    }
    // A file whose data the window holds in part (STRADDLE), one far larger
    // than a window, and small ones after it; a disk error at any read of
    // the volume, answered Retry, leaves every file whole.
    const Bytes first = patterned(30000, 1), straddle = patterned(5000, 2), big = patterned(100000, 3);
    std::vector<Bytes> records = {stored("C:\\FIRST.BIN", first), stored("C:\\STRADDLE.BIN", straddle),
                                  stored("C:\\BIG.BIN", big)};
    for (int i = 0; i < 5; ++i) records.push_back(stored("C:\\" + numbered(i, ".TXT"), patterned(300, 10 + i)));
    records.push_back(endRecordBytes());
    const Bytes volume = join(records);
    int reads = 0;
    // The first round has no fault and counts the reads of the volume. Each later round lets one
    // of them fail, from the first to the last, so a retry is tried at every position.
    for (int failing = 0;; ++failing) {
        SCOPED_TRACE("read " + std::to_string(failing) + " fails");
        Restored t;
        putSet(t.rig, {volume});
        t.rig.faults().clear();
        if (failing > 0) {
            t.rig.faults().failOn(FsOp::read, 0, failing, dosError::readFault);
            // The key is queued only when a fault is set, so an unexpected prompt in the first
            // round finds nothing to answer it.
            t.rig.console.addKeys("r");
        }
        ASSERT_EQ(t.rig.run({"R", "-fA"}), 0) << t.rig.console.all();
        EXPECT_EQ(contentOf(t.c() / "FIRST.BIN"), first);
        EXPECT_EQ(contentOf(t.c() / "STRADDLE.BIN"), straddle);
        EXPECT_EQ(contentOf(t.c() / "BIG.BIN"), big);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(contentOf(t.c() / numbered(i, ".TXT")), patterned(300, 10 + i));
        if (failing == 0) {
            reads = t.rig.faults().count(FsOp::read, 0);
            EXPECT_TRUE(t.rig.console.err().empty()) << t.rig.console.err();
        } else {
            EXPECT_TRUE(has(t.rig.console.err(), "Retry")) << t.rig.console.err();
            // The key has been used up, which shows that the fault did occur in this round.
            EXPECT_EQ(t.rig.console.keysLeft(), 0u);
        }
        // Stops after the last read has had its turn. It stops at a failure too, since the count
        // could otherwise be wrong and the loop run on.
        if (HasFailure() || failing == reads) break;
    }
    // Guards the test itself: with fewer reads the volume would not cover a file that begins in
    // one window and continues past it.
    EXPECT_GE(reads, 4);
}
TEST(Extract, NamesMatchTheLastComponentOrTheWholePathAndTheWalkEndsWhenAllAreFound) {
    RecordSpec gone = storedFile("C:\\GONE.TXT", textBytes("gone"));
    // The lower-case letter marks the record as deleted, so its name may be reported but not
    // counted as found.
    gone.kind = 's';
    const std::vector<Bytes> set{
        join({stored("C:\\A\\MEMO.TXT", textBytes("a")), record(gone), stored("C:\\B\\MEMO.TXT", textBytes("b")),
              stored("C:\\NOTE.TXT", textBytes("note"))}),
        join({stored("C:\\LATE.TXT", textBytes("late")), endRecordBytes()}),
    };
    const std::string secondVolume = "Extract from file 'A:TOVAXXXX.001'";
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> restored;
        // The walk stops as soon as each name given has been met. MEMO.TXT alone therefore brings
        // back just the first of the two files of that name, while adding NOTE.TXT keeps the walk
        // going past the second.
        bool readsOn;     // the second volume is asked for
        std::string out;  // after the last volume's lines
        std::string verboseOut;
    } cases[] = {
        {{"MEMO.TXT"}, {"A/MEMO.TXT"}, false, "", ">C:\\A\\MEMO.TXT\n"},
        {{"memo.txt", "NOTE.TXT"}, {"A/MEMO.TXT", "B/MEMO.TXT", "NOTE.TXT"}, false, "",
         ">C:\\A\\MEMO.TXT\n>C:\\B\\MEMO.TXT\n>C:\\NOTE.TXT\n"},
        {{"c:\\b\\memo.txt"}, {"B/MEMO.TXT"}, false, "", ">C:\\B\\MEMO.TXT\n"},
        {{"c:/b/memo.txt"}, {"B/MEMO.TXT"}, false, "", ">C:\\B\\MEMO.TXT\n"},
        {{"B\\MEMO.TXT"}, {}, true, "Not found 'B\\MEMO.TXT'.\n", ""},
        {{"GONE.TXT", "LATE.TXT"}, {"LATE.TXT"}, true, "Not found 'GONE.TXT'.\n",
         "'C:\\GONE.TXT' is deleted.\n>C:\\LATE.TXT\n"},
        {{}, {}, false, "", ""},
    };
    for (const Case& c : cases) {
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(c.names.empty() ? std::string("no names") : c.names[0]);
            Restored t;
            putSet(t.rig, set);
            t.rig.console.addKeys("x");
            std::vector<Argument> argv{{"C:\\TOVA.EXE", true}, {"E", true}, {"-fA", true}};
            if (verbose) argv.push_back({"-v", true});
            for (const auto& n : c.names) argv.push_back({n, true});
            tova::testing::ScriptedConsole& console = t.rig.console;
            t.rig.fs();
            // A name not found is something asked for and not restored.
            ASSERT_EQ(programMain(argv), c.out.empty() ? 0 : 1) << console.all();
            // Whether the second volume was opened shows if the walk ended early or read on in
            // search of a missing name.
            EXPECT_EQ(has(console.out(), secondVolume), c.readsOn);
            EXPECT_TRUE(has(console.out(), "=== EXTRACT ===\n[A:]  -> Hard Disk\n"));
            EXPECT_TRUE(ends(console.out(), c.out + complete)) << console.out();
            // The -v lines, and only those of the records the names take.
            std::string verboseLines;
            std::istringstream lines(console.out());
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && (line[0] == '>' || line[0] == '\'')) verboseLines += line + "\n";
            EXPECT_EQ(verboseLines, verbose ? c.verboseOut : "");
            std::vector<std::string> found;
            for (auto& e : fsys::recursive_directory_iterator(t.c()))
                if (e.is_regular_file()) found.push_back(e.path().lexically_relative(t.c()).generic_string());
            // A directory walk has no fixed order, so the names are sorted before they are
            // compared.
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, c.restored);
            const std::map<std::string, std::string> contents{
                {"A/MEMO.TXT", "a"}, {"B/MEMO.TXT", "b"}, {"NOTE.TXT", "note"}, {"LATE.TXT", "late"}};
            for (const auto& f : found) EXPECT_EQ(readFile(t.c() / f), contents.at(f));
        }
    }
}

TEST(Restore, RenameRulesTakeTheFirstRuleThatOccursOnce) {
    struct Case {
        // Matching ignores case and changes the first occurrence alone: old=new turns
        // C:\OLD\GOLD.TXT into C:\NEW\GOLD.TXT and leaves the OLD inside GOLD. Once a rule has
        // matched, those after it are not tried, which is why BBB does not appear in the fourth
        // case.
        std::vector<std::string> rules;
        std::string archived;
        std::string written;  // below C:, with '/'
    } cases[] = {
        {{"-xC:\\OLD=C:\\NEW"}, "C:\\OLD\\X.TXT", "NEW/X.TXT"},
        {{"-xold=new"}, "C:\\OLD\\GOLD.TXT", "NEW/GOLD.TXT"},
        {{"-xZZZ=YYY", "-xOLD=NEW"}, "C:\\OLD\\X.TXT", "NEW/X.TXT"},
        {{"-xOLD=AAA", "-xGOLD=BBB"}, "C:\\OLD\\GOLD.TXT", "AAA/GOLD.TXT"},
        {{"-xC:/OLD=C:/N/E/W"}, "C:\\OLD\\X.TXT", "N/E/W/X.TXT"},
        {{"-xZZZ=YYY"}, "C:\\OLD\\X.TXT", "OLD/X.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules.back());
        Restored t;
        putSet(t.rig, {join({stored(c.archived, textBytes("x")), endRecordBytes()})});
        std::vector<Argument> argv{{"C:\\TOVA.EXE", true}, {"R", true}, {"-fA", true}, {"-v", true}};
        for (const auto& r : c.rules) argv.push_back({r, true});
        t.rig.fs();
        ASSERT_EQ(programMain(argv), 0) << t.rig.console.all();
        EXPECT_EQ(readFile(t.c() / c.written), "x");
        std::string written = "C:\\" + c.written;
        std::replace(written.begin(), written.end(), '/', '\\');
        // With -v the archived name is printed after '>' and, below it, the name written after
        // '='.
        EXPECT_TRUE(ends(t.rig.console.out(), ">" + c.archived + "\n=" + written + "\n" + complete));
    }
}

TEST(Restore, ARuleThatMakesThePathTooLongEndsTheCommand) {
    const std::string archived = "C:\\" + std::string(100, 'D') + "\\" + std::string(100, 'E') + "\\X.TXT";
    ASSERT_EQ(archived.size(), 210u);
    // The rule replaces X.TXT with a name longer by grow characters: 210 + 45 = 255 still fits,
    // 210 + 46 = 256 does not.
    for (auto [grow, fits] : {std::pair{45, true}, {46, false}}) {
        SCOPED_TRACE(grow);
        Restored t;
        putSet(t.rig, {join({stored(archived, textBytes("x")), endRecordBytes()})});
        const std::string rule = "-xX.TXT=X" + std::string(static_cast<std::size_t>(grow), 'N') + ".TXT";
        // The two directories with the drive and separators take 3 + 100 + 1 + 100 + 1 = 205
        // characters, and the rest is the new file name.
        const std::string written = archived.substr(0, 205) + "X" + std::string(static_cast<std::size_t>(grow), 'N') + ".TXT";
        EXPECT_EQ(t.rig.run({"R", "-fA", rule}), fits ? 0 : -1);
        if (fits) {
            EXPECT_EQ(written.size(), 255u);
            EXPECT_EQ(t.rig.console.err(), "");
            EXPECT_EQ(readFile(t.c() / std::string(100, 'D') / std::string(100, 'E') / written.substr(205)), "x");
        } else {
            // The message gives the archived name, as the one after the rule has no room.
            EXPECT_EQ(t.rig.console.err(), "Can't do /x option to " + archived + "\n");
        }
    }
}

TEST(Restore, NamesNeverLeaveTheRootOfTheDriveTheyName) {
    Restored t;
    // A directory beside the rig's own, where a name that climbed out of C: could end up.
    const fsys::path outside = t.rig.dir.path().parent_path() / (t.rig.dir.path().filename().string() + "-out");
    fsys::create_directories(outside);
    writeFile(outside / "TARGET.TXT", "outside");
    // The link sits where a restored file wants to go and points out of the drive. Opening it for
    // writing would change the target.
    fsys::create_symlink(outside / "TARGET.TXT", t.c() / "LINK.TXT");
    putSet(t.rig, {join({stored("C:\\..\\..\\UP.TXT", textBytes("up")), stored("C:\\A\\..\\..\\B\\DOWN.TXT", textBytes("down")),
                         stored("C:\\LINK.TXT", textBytes("link")), stored("C:\\RULED.TXT", textBytes("ruled")),
                         endRecordBytes()})});
    // The rule's result climbs as well, so the check on names has to come after the rules are
    // applied and not just on what the set holds.
    ASSERT_EQ(t.rig.run({"R", "-fA", "-o", "-xC:\\RULED=C:\\..\\..\\..\\RULED"}), 0) << t.rig.console.all();
    // Steps above the root are dropped and the rest of the name stands, so the file lands directly
    // below C:.
    EXPECT_EQ(readFile(t.c() / "UP.TXT"), "up");
    EXPECT_EQ(readFile(t.c() / "B" / "DOWN.TXT"), "down");
    EXPECT_EQ(readFile(t.c() / "RULED.TXT"), "ruled");
    EXPECT_FALSE(fsys::is_symlink(t.c() / "LINK.TXT")) << "the link is replaced, not written through";
    EXPECT_EQ(readFile(t.c() / "LINK.TXT"), "link");
    EXPECT_EQ(readFile(outside / "TARGET.TXT"), "outside");
    // Goes through the whole rig directory: anything outside the two drives means that a name got
    // away.
    for (auto& e : fsys::recursive_directory_iterator(t.rig.dir.path())) {
        const std::string top = e.path().lexically_relative(t.rig.dir.path()).begin()->string();
        EXPECT_TRUE(top == "c" || top == "A") << e.path();
    }
    // This directory is not inside the rig's, so it has to be removed here.
    fsys::remove_all(outside);
}

TEST(Restore, AFileNamedAsAVolumeOnTheBackupDrivesIsPassedOverAndTheSetStaysWhole) {
    DriveRig rig{{'A', "stack:A"}, {'B', "stack:B"}};
    // Several spellings of a volume name: without a root, in lower case, in a subdirectory, with a
    // separator at the end and with parts that resolve to nothing. NOTE.TXT goes to the same drive
    // and shows that the drive itself is not barred.
    const Bytes first = join({stored("A:\\TOVAXXXX.000", textBytes("over the volume")),
                              stored("B:TOVAXXXX.001", textBytes("over the next")),
                              stored("A:\\SUB\\tova1.002", textBytes("a volume's name anywhere")),
                              stored("A:\\TOVAXXXX.000\\", textBytes("a separator after it")),
                              stored("A:\\X\\..\\.\\TOVAXXXX.000\\.", textBytes("parts that name nothing")),
                              stored("A:\\NOTE.TXT", textBytes("a plain file"))});
    const Bytes second = join({stored("C:\\AFTER.TXT", textBytes("after")), endRecordBytes()});
    rig.putFile(rig.medium('A', 1), "TOVAXXXX.000", first, setDate, setTime);
    rig.putFile(rig.medium('B', 1), "TOVAXXXX.001", second, setDate, setTime);
    // The -o switch takes the dates out of play, so just the rule about volume names can hold
    // these files back. The status is 1 because five of them were not restored.
    ASSERT_EQ(rig.run({"R", "-fAB", "-o"}), 1) << rig.console.all();
    // This volume is still being read while its own name comes up as a target, so writing there
    // would destroy the data yet to come.
    EXPECT_EQ(contentOf(rig.medium('A', 1) / "TOVAXXXX.000"), first);
    EXPECT_EQ(contentOf(rig.medium('B', 1) / "TOVAXXXX.001"), second);
    EXPECT_FALSE(fsys::exists(rig.medium('A', 1) / "SUB" / "TOVA1.002"));
    EXPECT_EQ(rig.console.err(),
              "Skipped : A:\\TOVAXXXX.000\nSkipped : B:TOVAXXXX.001\nSkipped : A:\\SUB\\tova1.002\n"
              "Skipped : A:\\TOVAXXXX.000\\\nSkipped : A:\\X\\..\\.\\TOVAXXXX.000\\.\n");
    EXPECT_EQ(readFile(rig.medium('A', 1) / "NOTE.TXT"), "a plain file");
    EXPECT_EQ(readFile(rig.dir / "c" / "AFTER.TXT"), "after");
}

TEST(Restore, AFullOrFailingHardDiskEndsTheCommandNamingTheFile) {
    struct Case {
        const char* what;
        bool full;
    } cases[] = {{"full", true}, {"write fault", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A limit of 20000 bytes has room for the 3000 of the first file but not for the 40000 of
        // the second.
        DriveRig rig{{'A', "stack:A"}, {'C', c.full ? "dir:c,20000" : "dir:c"}};
        putSet(rig, {join({stored("C:\\SMALL.TXT", patterned(3000)), stored("C:\\D\\BIG.DAT", patterned(40000)),
                           stored("C:\\AFTER.TXT", textBytes("after")), endRecordBytes()})});
        // The first write on C: belongs to the small file, so the second one hits the large file,
        // as in the case of the full disk.
        if (!c.full) rig.faults().failOn(FsOp::write, 2, 2, dosError::writeFault);
        EXPECT_EQ(rig.run({"R", "-fA"}), -1);
        EXPECT_EQ(rig.console.err(), "Can't write : C:\\D\\BIG.DAT\nRestore aborted.\n");
        EXPECT_TRUE(ends(rig.console.out(), "\a"));
        EXPECT_EQ(fsys::file_size(rig.dir / "c" / "SMALL.TXT"), 3000u);
        // The error ends the command, and unlike a file cut short by the set, this one is not
        // announced as kept.
        EXPECT_FALSE(fsys::exists(rig.dir / "c" / "D" / "BIG.DAT")) << "no half file to be taken for a good one";
        EXPECT_FALSE(fsys::exists(rig.dir / "c" / "AFTER.TXT"));
    }
}

TEST(Restore, AVolumeThatEndsInsideAFilesDataEndsTheCopyAndTheWalkGoesOn) {
    const Bytes data = patterned(5000);
    RecordSpec cut = storedFile("C:\\CUT.DAT", Bytes(data.begin(), data.begin() + 1000));
    // The header promises 5000 bytes while 1000 follow, and the volume stops there.
    cut.dataLength = 5000;
    auto packed = fileRecords("C:\\PCUT.TXT", tova::testing::textLike(60000), true);
    Bytes packedCut(packed[0].begin(), packed[0].begin() + 3000);
    auto pieces = fileRecords("C:\\T.DAT", patterned(4000), false, {2000});
    // The first piece has 2000 bytes, of which 1500 remain after the cut.
    Bytes cutTop(pieces[0].begin(), pieces[0].end() - 500);
    struct Case {
        const char* what;
        Bytes volume;
        std::string name;
        std::uintmax_t left;
        std::string more;  // printed after
    } cases[] = {
        {"stored", join({stored("C:\\GOOD.TXT", textBytes("good")), record(cut)}), "CUT.DAT", 1000, ""},
        {"packed", join({stored("C:\\GOOD.TXT", textBytes("good")), packedCut}), "PCUT.TXT", 0, ""},
        {"first piece", join({stored("C:\\GOOD.TXT", textBytes("good")), cutTop}), "T.DAT", 1500,
         change + "Skipped : C:\\T.DAT\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restored t;
        // Just the case with a split file has a last piece, and it goes at the start of the next
        // volume. It must be skipped there, since joining it to a cut first piece would leave a
        // gap.
        Bytes next = c.more.empty() ? Bytes{} : pieces[1];
        putSet(t.rig, {c.volume, join({next, stored("C:\\NEXT.TXT", textBytes("next")), endRecordBytes()})});
        t.rig.console.addKeys("x");
        // The rest is restored, and the status says that not all of it was.
        EXPECT_EQ(t.rig.run({"R", "-fA"}), 1);
        EXPECT_TRUE(ends(t.rig.console.out(), complete));
        EXPECT_EQ(anyTemporary(t.rig.console.err()),
                  "Warning : backup disk ends inside 'C:\\" + c.name + "'.\n" + "Warning : 'C:\\" + c.name +
                      "' is incomplete, kept as 'C:\\TOVAnnnn.$$$'.\n" + (c.more.empty() ? change : c.more));
        EXPECT_EQ(readFile(t.c() / "GOOD.TXT"), "good");
        EXPECT_EQ(readFile(t.c() / "NEXT.TXT"), "next");
        EXPECT_FALSE(fsys::exists(t.c() / c.name)) << "never under its own name";
        const fsys::path kept = t.kept("C:\\" + c.name);
        ASSERT_TRUE(fsys::exists(kept));
        // Zero means that the size is not checked: how much of a cut packed stream can be unpacked
        // depends on where it was cut.
        if (c.left) {
            EXPECT_EQ(fsys::file_size(kept), c.left);
        }
    }
}

TEST(Restore, AFileWhoseLastPieceNeverComesIsNamedAndClosed) {
    auto pieces = fileRecords("C:\\T.DAT", patterned(4000), false, {2000});
    // The loss is noticed either at the next file's record or at the end record, and the outcome
    // must be the same by both ways.
    for (bool atTheEnd : {false, true}) {
        Restored t;
        putSet(t.rig, {pieces[0], atTheEnd ? endRecordBytes() : join({stored("C:\\S.TXT", textBytes("s")), endRecordBytes()})});
        t.rig.console.addKeys("x");
        EXPECT_EQ(t.rig.run({"R", "-fA"}), 1);
        EXPECT_TRUE(ends(t.rig.console.out(), complete));
        EXPECT_EQ(anyTemporary(t.rig.console.err()),
                  change + "Warning : 'C:\\T.DAT' is incomplete, kept as 'C:\\TOVAnnnn.$$$'.\n");
        // The half file is not given its own name, so an earlier good copy there would not have
        // been replaced by it.
        EXPECT_FALSE(fsys::exists(t.c() / "T.DAT"));
        EXPECT_EQ(fsys::file_size(t.kept("C:\\T.DAT")), 2000u);
        if (!atTheEnd) {
            EXPECT_EQ(readFile(t.c() / "S.TXT"), "s");
        }
    }
}

TEST(Restore, PackedDataBeyondItsAnnouncedSizeIsBoundedByTheData) {
    // A file that grew while it was backed up: its first piece announces the
    // size the directory gave, and the data holds more.
    const Bytes data = tova::testing::textLike(90000, 5);
    auto grown = fileRecords("C:\\GROWN.LOG", data, true, {20000});
    ASSERT_EQ(grown.size(), 2u);
    // Bytes 19 to 22 of a packed header hold the original size, low byte first. Just the first
    // piece is changed; the last one keeps the size that was really read.
    grown[0][19] = 0x10;  // originalSize of the 'T' piece: 16 bytes
    grown[0][20] = grown[0][21] = grown[0][22] = 0;
    RecordSpec small = storedFile("C:\\SMALL.TXT", {});
    PackedPieces p = packPieces(data);
    small.data = p.pieces[0];
    small.packed = true;
    small.method = Lzss;
    // Announces an empty file although the data unpacks to 90000 bytes, so the size field must not
    // be used to stop the copy.
    small.originalSize = 0;
    small.crc = p.crc;
    // Bytes that are no stream at all, announced as a tiny file.
    RecordSpec noise = storedFile("C:\\NOISE.BIN", patterned(70000, 9));
    noise.packed = true;
    noise.method = Lzss;
    noise.originalSize = 10;

    Restored t;
    putSet(t.rig, {join({grown[0]}), join({grown[1], record(small), record(noise), endRecordBytes()})});
    t.rig.console.addKeys("x");
    EXPECT_EQ(t.rig.run({"R", "-fA"}), 1);
    // The low size in the first piece causes no warning, since the last piece carries the true
    // one.
    EXPECT_EQ(contentOf(t.c() / "GROWN.LOG"), data);
    EXPECT_EQ(contentOf(t.c() / "SMALL.TXT"), data);
    // The size a whole record gives is the size that was read: one that
    // differs is named, the data bounding the copy all the same.
    EXPECT_EQ(t.rig.console.err(), change + "Warning : size error in 'C:\\SMALL.TXT' (archived 0, restored 90000).\n"
                                            "Warning : CRC error in 'C:\\NOISE.BIN'.\n"
                                            "Warning : size error in 'C:\\NOISE.BIN' (archived 10, restored " +
                                       std::to_string(fsys::file_size(t.c() / "NOISE.BIN")) + ").\n");
    // More than the announced ten bytes came out, which shows that the announced size did not
    // bound the copy.
    EXPECT_GT(fsys::file_size(t.c() / "NOISE.BIN"), 10u);
}

TEST(Restore, AMiddlePieceDamagedIntoALastOneIsNamedByTheSizeItsRecordGives) {
    // The packed layout carries the size that was read. A middle piece read
    // as the last one ends the file early with the CRC of the bytes so far,
    // which its record holds: only the size tells.
    const Bytes data = patterned(9000, 5);
    auto piece = [&](char kind, std::size_t from, std::size_t to) {
        RecordSpec r = storedFile("C:\\BIG.BIN", Bytes(data.begin() + from, data.begin() + to));
        r.kind = kind;
        r.packed = true;
        r.originalSize = 9000;
        // The CRC covers the file from its start to the end of this piece, so the second piece
        // closes the file with a CRC that agrees.
        r.crc = crcOf(Bytes(data.begin(), data.begin() + to));
        return record(r);
    };
    Restored t;
    putSet(t.rig, {piece('T', 0, 3000), piece('B', 3000, 6000), join({piece('B', 6000, 9000), endRecordBytes()})});
    t.rig.console.addKeys("xx");
    EXPECT_EQ(t.rig.run({"R", "-fA"}), 1);
    // Only 6000 of the 9000 recorded bytes have come when the false last piece ends the file. The
    // real last piece then finds no open file and is skipped.
    EXPECT_EQ(t.rig.console.err(), change + "Warning : size error in 'C:\\BIG.BIN' (archived 9000, restored 6000).\n" +
                                       change + "Skipped : C:\\BIG.BIN\n");
    EXPECT_EQ(fsys::file_size(t.c() / "BIG.BIN"), 6000u);
}

namespace {

// Host files the moment a file the program made on C: is closed: another file
// takes its name, a link to a file outside the drives, as someone with a
// hand in that directory could make it.
class NameTakenAfterClose : public tova::testing::FaultFileSystem {
public:
    NameTakenAfterClose(FileSystem& inner, fsys::path c, fsys::path outside)
        : FaultFileSystem(inner), c_(std::move(c)), outside_(std::move(outside)) {}
    DosHandle create(std::string_view path, OpenMode mode, CreateMode how) override {
        const DosHandle h = FaultFileSystem::create(path, mode, how);
        // Remembers the host path behind each handle that was really opened, so that close can
        // find the file to replace.
        if (h >= 0 && path.starts_with("C:\\")) made_[h] = c_ / std::string(path.substr(3));
        return h;
    }
    int close(DosHandle handle) override {
        // The real close comes first, so the program's file is complete before another takes its
        // name.
        const int result = FaultFileSystem::close(handle);
        if (auto it = made_.find(handle); it != made_.end()) {
            fsys::remove(it->second);
            fsys::create_symlink(outside_, it->second);
            // Handle numbers can be used again, so the entry is dropped to keep a later close from
            // hitting the wrong file.
            made_.erase(it);
        }
        return result;
    }

private:
    fsys::path c_, outside_;
    std::map<DosHandle, fsys::path> made_;
};

}  // namespace

TEST(Restore, AttributesGoToTheFileThatWasWrittenNeverToWhatHasItsNameAfterTheClose) {
    Restored t;
    const fsys::path outside = t.rig.dir / "outside.txt";
    writeFile(outside, "not the program's");
    putSet(t.rig, {join({stored("C:\\RO.TXT", textBytes("read-only"), attr::readOnly | attr::hidden), endRecordBytes()})});
    // Watches over the rig's drives for the one command below, after the set has been written.
    NameTakenAfterClose swapping(t.rig.fs(), t.c(), outside);
    platform().fileSystem = &swapping;
    (void)t.rig.run({"R", "-fA"});
    platform().fileSystem = &t.rig.faults();
    // The archived file is read-only, so setting the attribute by name after the close would
    // follow the link and take the write permission from the file outside.
    EXPECT_NE(fsys::status(outside).permissions() & fsys::perms::owner_write, fsys::perms::none)
        << "the file outside was made read-only";
    FindData found;
    ASSERT_EQ(t.rig.fs().findFirst("C:\\..\\OUTSIDE.TXT", attr::all, found), -1) << "outside the drive";
    char value[64];
    // A negative result means that the file has no such attribute. It is asked of the file
    // outside, where a hidden bit set through the link would have ended up.
    EXPECT_LT(::getxattr(outside.c_str(), "user.DOSATTRIB", value, sizeof value), 0) << "the link was followed";
    EXPECT_EQ(readFile(outside), "not the program's");
}

TEST(Restore, HeadersThatCannotBeSoundGoThroughTheDamageDialogue) {
    const Bytes good = stored("C:\\GOOD.TXT", textBytes("good"));
    Bytes base = stored("C:\\BAD.TXT", patterned(300));
    auto with = [&](auto change) {
        Bytes b = base;
        change(b);
        return b;
    };
    // A packed record whose method no finished record carries.
    auto withMethod = [](std::uint8_t method) {
        RecordSpec r = storedFile("C:\\BAD.TXT", patterned(300));
        r.packed = true;
        r.method = method;
        return record(r);
    };
    struct Case {
        const char* what;
        Bytes bad;
        // When the length, the NUL or the mark is wrong the name cannot be relied on, and the
        // record is passed over without a line. In the other cases the name can still be reported.
        bool named;  // the header still gives the name
    } cases[] = {
        {"header length below the fixed part plus one", with([](Bytes& b) { b[1] = 18; }), false},
        {"name without its NUL", with([](Bytes& b) { b[b[1] - 1] = 'X'; }), false},
        {"unknown layout mark", with([](Bytes& b) { b[5] = '2'; }), false},
        {"negative data length", with([](Bytes& b) { b[7] = 0xE3, b[8] = b[9] = b[10] = 0xFF; }), true},
        {"kind byte zero", with([](Bytes& b) { b[0] = 0; }), true},
        {"method zero, the provisional header's", withMethod(0), true},
        {"method undecided, with data", withMethod(Undecided), true},
        {"method of no kind", withMethod('X'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same damage is met twice, once with a key that goes on with the scan and once with
        // ESC, which ends the command there.
        for (bool rescue : {true, false}) {
            Restored t;
            putSet(t.rig, {join({good, c.bad, stored("C:\\AFTER.TXT", textBytes("after")), endRecordBytes()})});
            t.rig.console.addKeys(rescue ? "x" : "\x1b");
            // What the scan passes over is lost to the command, and said so.
            EXPECT_EQ(t.rig.run({"R", "-fA"}), rescue ? 1 : -1);
            EXPECT_EQ(t.rig.console.err(), std::string("Backup disk may be broken.\n"
                                                       "Abort = ESC / Try to get some files in remains of this disk = other\n") +
                                               (rescue && c.named ? "Skipped : C:\\BAD.TXT\n" : ""));
            // The record before the damage is restored whichever way the user answers.
            EXPECT_EQ(readFile(t.c() / "GOOD.TXT"), "good");
            EXPECT_EQ(fsys::exists(t.c() / "AFTER.TXT"), rescue);
            EXPECT_FALSE(fsys::exists(t.c() / "BAD.TXT"));
        }
    }
    // The empty file's record keeps the undecided mark and is no damage.
    Restored t;
    RecordSpec empty = storedFile("C:\\EMPTY", {});
    empty.packed = true;
    // The same method value counted as damage above, where the record had data. Here there is
    // none, so no dialogue may come.
    empty.method = Undecided;
    putSet(t.rig, {join({good, record(empty), endRecordBytes()})});
    EXPECT_EQ(t.rig.run({"R", "-fA"}), 0);
    EXPECT_EQ(t.rig.console.err(), "");
}

TEST(Restore, ADamagedVolumeGivesUpWhatFollowsTheDamage) {
    // Files before and after a damaged kind byte, the damage early or within
    // the last 32768 bytes of a volume of several windows.
    std::vector<Bytes> records;
    for (int i = 0; i < 12; ++i) records.push_back(stored("C:\\" + numbered(i, ".BIN"), patterned(9000, i + 1)));
    records.push_back(endRecordBytes());
    const Bytes volume = join(records);
    std::vector<std::size_t> starts;
    // Notes the offset of each record by adding up the sizes of those before it, so a kind byte
    // can be damaged without searching for it.
    for (std::size_t at = 0, i = 0; i < records.size(); at += records[i++].size()) starts.push_back(at);
    for (int damaged : {2, 10}) {
        SCOPED_TRACE(damaged);
        Restored t;
        Bytes v = volume;
        v[starts[static_cast<std::size_t>(damaged)]] = 'X';
        if (damaged == 10) {
            // Makes sure that the second round really tests damage near the end; a change in
            // record sizes could otherwise move it out of that range.
            ASSERT_GT(starts[10], v.size() - 32768);
        }
        putSet(t.rig, {v});
        t.rig.console.addKeys("x");
        EXPECT_EQ(t.rig.run({"R", "-fA", "-j"}), 1) << t.rig.console.all();
        EXPECT_EQ(t.rig.console.err(), sjis("バックアップディスクが壊れているみたいです。\n"
                                            "中止 = ESC / このdiskの残りから，ファイル救出を試みる = other\n"
                                            "Skipped : C:\\" + numbered(damaged, ".BIN") + "\n"));
        for (int i = 0; i < 12; ++i) {
            const std::string name = numbered(i, ".BIN");
            // Just the damaged record may be lost. The ten or so files around it must come back
            // whole, those after it by way of the scan.
            if (i == damaged) EXPECT_FALSE(fsys::exists(t.c() / name));
            else EXPECT_EQ(contentOf(t.c() / name), patterned(9000, i + 1)) << name;
        }
    }
}

TEST(Restore, ADamagedEndRecordFindsNothing) {
    Restored t;
    Bytes end = endRecordBytes();
    // With its kind byte gone the end record is not recognised, so the scan starts and has no
    // further record to find.
    end[0] = '?';
    putSet(t.rig, {join({stored("C:\\ONE.TXT", textBytes("one")), end})});
    t.rig.console.addKeys("x");
    // The command fails, yet the file restored before the damage stays on the disk.
    EXPECT_EQ(t.rig.run({"R", "-fA"}), -1);
    EXPECT_TRUE(ends(t.rig.console.err(), "= other\nSorry,not found.\n"));
    EXPECT_EQ(readFile(t.c() / "ONE.TXT"), "one");
}

TEST(Restore, ArbitraryBytesNeverCrashHangOrLeaveTheDriveOrPassForGood) {
    // A valid volume of stored and packed files, hit by random damage: bytes
    // overwritten, cut short, or nothing but noise.
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<Bytes> records;
    for (int i = 0; i < 6; ++i) {
        const bool packed = i % 2 == 1;
        Bytes data = packed ? tova::testing::textLike(3000 + 2000 * i, i) : patterned(1000 + 1500 * i, i);
        const std::string name = numbered(i, ".DAT");
        auto r = fileRecords("C:\\D\\" + name, data, packed);
        records.push_back(r[0]);
        files.emplace_back(name, std::move(data));
    }
    records.push_back(endRecordBytes());
    const Bytes volume = join(records);
    // A fixed seed gives the same damage in each run, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        Bytes v = volume;
        const int how = round % 3;
        if (how == 0) {
            // One to seven bytes are overwritten, depending on the round; two hits may fall on the
            // same byte.
            for (int k = 0; k < 1 + round % 7; ++k) v[random() % v.size()] = static_cast<std::uint8_t>(random());
        } else if (how == 1) {
            v.resize(random() % v.size());
        } else {
            // About a quarter of the bytes come from the letters of kinds and marks, so the noise
            // now and then looks like the start of a record and gets past the first checks.
            for (auto& b : v) b = static_cast<std::uint8_t>(random() % 4 == 0 ? "STIB-tv0"[random() % 8] : random());
        }
        Restored t;
        putSet(t.rig, {v});
        // Damage can lead to any number of prompts, so a generous supply of keys is given.
        t.rig.console.addKeys(std::string(40, 'x'));
        (void)t.rig.run({"R", "-fA", "-o"});
        const std::string& err = t.rig.console.err();
        for (auto& e : fsys::recursive_directory_iterator(t.rig.dir.path())) {
            const std::string top = e.path().lexically_relative(t.rig.dir.path()).begin()->string();
            // Even a name made of random bytes must stay on one of the two drives.
            EXPECT_TRUE(top == "c" || top == "A") << e.path();
        }
        for (const auto& [name, data] : files) {
            const fsys::path p = t.c() / "D" / name;
            // A file that is missing or came back intact is in order. One that has its own name
            // but other bytes must have been mentioned in the error text.
            if (!fsys::is_regular_file(p) || contentOf(p) == data) continue;
            EXPECT_TRUE(has(err, name)) << name << " came back damaged without a word:\n" << err;
        }
    }
}

TEST(Restore, EveryMessageWithAJapaneseTextHasItUnderJ) {
    RecordSpec gone = storedFile("C:\\GONE.TXT", textBytes("gone"));
    gone.kind = 's';
    RecordSpec cut = storedFile("C:\\CUT.DAT", patterned(100));
    // The header gives 500 bytes where 100 follow, which brings up the message about a disk that
    // ends inside a file.
    cut.dataLength = 500;
    auto pieces = fileRecords("C:\\T.DAT", patterned(4000), false, {2000});
    RecordSpec small = storedFile("C:\\SMALL.TXT", textBytes("small"));
    small.packed = true;
    // Nine bytes are recorded for a text of five, which gives the two numbers in the size message.
    small.originalSize = 9;
    struct Case {
        const char* what;
        std::vector<Bytes> set;
        std::vector<std::string> more;  // after R -fA -j
        std::string out, err;                // Japanese, as UTF-8; each must occur
    } cases[] = {
        {"deleted, with -v", {join({record(gone), endRecordBytes()})}, {"-v"}, "'C:\\GONE.TXT'は削除されています。", ""},
        {"-x path too long", {join({stored("C:\\X.TXT", textBytes("x")), endRecordBytes()})},
         {"-xX=" + std::string(250, 'Y')}, "", "/x option の指定をC:\\X.TXTに対して実行できません。\n"},
        {"cannot create", {join({stored("C:\\NUL\\", textBytes("x")), endRecordBytes()})}, {}, "",
         "C:\\NUL\\ を作れません。\n中止します。\n"},
        {"the disk ends inside", {record(cut)}, {}, "", "警告 : バックアップディスクが'C:\\CUT.DAT'の途中で終わっています。\n"},
        {"incomplete", {join({pieces[0]}), endRecordBytes()}, {}, "",
         "警告 : 'C:\\T.DAT'は不完全です。'C:\\TOVAnnnn.$$$'として残してあります。\n"},
        {"size", {join({record(small), endRecordBytes()})}, {}, "",
         "警告 : 'C:\\SMALL.TXT'のサイズが違います。(記録 9 / 復元 5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restored t;
        putSet(t.rig, c.set);
        t.rig.console.addKeys("xx");
        // The arguments are put together here because their number differs from case to case.
        std::vector<Argument> argv{{"C:\\TOVA.EXE", true}, {"R", true}, {"-fA", true}, {"-j", true}};
        for (const auto& m : c.more) argv.push_back({m, true});
        t.rig.fs();
        (void)programMain(argv);
        EXPECT_TRUE(has(t.rig.console.out(), sjis(c.out))) << t.rig.console.out();
        // Just the expected line is looked for, as other messages may stand around it.
        EXPECT_TRUE(has(anyTemporary(t.rig.console.err()), sjis(c.err))) << t.rig.console.err();
    }
    // A full disk, in Japanese.
    DriveRig rig{{'A', "stack:A"}, {'C', "dir:c,1000"}};
    putSet(rig, {join({stored("C:\\BIG.DAT", patterned(5000)), endRecordBytes()})});
    EXPECT_EQ(rig.run({"R", "-fA", "-j"}), -1);
    EXPECT_EQ(rig.console.err(), sjis("C:\\BIG.DAT に書き込めません。\n中止します。\n"));
}

TEST(NameMatching, FirstEntryThatNamesTheWholePathOrTheLastComponent) {
    // 表 is 0x95 0x5C: its second byte is a backslash.
    const std::string table = "\x95\x5C";
    struct Case {
        std::vector<std::string> entries;
        std::string archived;
        // The two rules differ in where the last component starts. With any byte counting, the
        // second byte of 表 is taken for a separator and .TXT remains; with Shift-JIS read in
        // pairs, 表.TXT stays whole. The result is the index of the first entry that matches, or
        // -1.
        int anyByte, shiftJis;  // the index each rule gives
    } cases[] = {
        {{"NOTE.TXT", "memo.txt", "MEMO.TXT"}, "C:\\DOC\\MEMO.TXT", 1, 1},
        {{"c:\\doc\\memo.txt"}, "C:\\DOC\\MEMO.TXT", 0, 0},
        {{"DOC\\MEMO.TXT", "C:\\MEMO.TXT", "MEMO"}, "C:\\DOC\\MEMO.TXT", -1, -1},
        {{".TXT"}, "C:\\DIR\\" + table + ".TXT", 0, -1},
        {{table + ".TXT"}, "C:\\DIR\\" + table + ".TXT", -1, 0},
        // A second byte is compared as it is: ア (83 41) is not ャ (83 61).
        {{"\x83\x41.TXT"}, "C:\\\x83\x61.TXT", -1, -1},
        {{"\x83\x61.txt"}, "C:\\\x83\x61.TXT", 0, 0},
        {{}, "C:\\DOC\\MEMO.TXT", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archived);
        // The names are placed straight into the global options that matchSourceName reads, with
        // no command line involved.
        options.sourceCount = static_cast<std::uint16_t>(c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) options.sources[i] = c.entries[i];
        EXPECT_EQ(matchSourceName(c.archived, LastBackslash::anyByte), c.anyByte);
        EXPECT_EQ(matchSourceName(c.archived, LastBackslash::shiftJis), c.shiftJis);
    }
    // The options are shared by the whole program, so they are put back for the tests that follow.
    resetDefaults();
}

TEST(CreateOutputFile, MakesTheDirectoriesAlongThePathButNoneAfterTheColon) {
    DriveRig rig{{'A', "stack:A"}};
    // Counts the requests to make a directory on C:, which is drive 2, whether or not the
    // directory was there before.
    auto made = [&] { return rig.faults().count(FsOp::makeDirectory, 2); };
    struct Step {
        const char* path;
        int directoriesAskedFor;
        bool created;
    } steps[] = {
        {"C:\\A\\B\\F.TXT", 2, true},  // C:\A and C:\A\B
        {"C:\\A\\B\\G.TXT", 2, true},  // asked for again: one that exists is fine
        {"C:/D/E.TXT", 1, true},       // slashes separate too
        {"C:\\A\\\x81", 1, false},     // a lone lead byte at the end: no byte past the name is read
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.path);
        // The counter runs on through the steps, so each one is measured by the difference.
        const int before = made();
        const DosHandle h = createOutputFile(s.path);
        EXPECT_EQ(h != noHandle, s.created);
        if (h != noHandle) fileSystem().close(h);
        EXPECT_EQ(made() - before, s.directoriesAskedFor);
    }
    EXPECT_TRUE(fsys::is_regular_file(rig.dir / "c" / "A" / "B" / "G.TXT"));
    EXPECT_TRUE(fsys::is_regular_file(rig.dir / "c" / "D" / "E.TXT"));

    // Within a restore, the directories that hold the last file are not asked for again.
    putSet(rig, {join({stored("C:\\R\\S\\F.TXT", textBytes("f")), stored("C:\\R\\S\\G.TXT", textBytes("g")),
                       stored("C:\\R\\T\\H.TXT", textBytes("h")), stored("C:\\RS\\I.TXT", textBytes("i")),
                       endRecordBytes()})});
    // Counted apart from the steps above, where each call asked again for directories that exist.
    const int before = made();
    ASSERT_EQ(rig.run({"R", "-fA"}), 0);
    // F.TXT needs R and R\S, G.TXT nothing new, H.TXT just R\T. I.TXT needs RS, which begins with
    // the same letter as R but is another directory, so comparing bare prefixes would miss it.
    EXPECT_EQ(made() - before, 2 + 0 + 1 + 1);
    EXPECT_EQ(readFile(rig.dir / "c" / "R" / "T" / "H.TXT"), "h");
    EXPECT_EQ(readFile(rig.dir / "c" / "RS" / "I.TXT"), "i");
}
