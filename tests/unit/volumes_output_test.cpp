// Output volumes: the first and later volumes, one and two drives, old sets on
// the disk, names moved aside, the end record, and the failures that end a
// command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "run/options.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

// The stamp that output volumes receive when they are closed. It is also how a disk already used
// in this backup is recognised.
const std::uint16_t setDate = packDosDate(1995, 6, 15);
const std::uint16_t setTime = packDosTime(12, 34, 56);
// Differs from the set's stamp in date and time, so volumes carrying it count as left from an
// earlier backup: they are offered for deletion, and the disk is not refused.
const std::uint16_t oldDate = packDosDate(1994, 1, 2);
const std::uint16_t oldTime = packDosTime(8, 0, 0);

// Sets the number of the volume to be made next, not one below it as for reading. The stamp is
// fixed here so that the tests can compare it after a close.
void startBackup(int firstVolume = 0) {
    options.command = CommandKind::Backup;
    volumeCursor.volumeNumber = static_cast<std::int16_t>(firstVolume);
    volumeCursor.driveIndex = 0;
    volumeCursor.setDate = setDate;
    volumeCursor.setTime = setTime;
}

// ASSERT_EQ returns from this helper only, so after a failed write the calling test is marked as
// failed but still runs on.
void writeToVolume(const Bytes& bytes) {
    ASSERT_EQ(fileSystem().write(volumeCursor.handle, bytes), static_cast<std::int32_t>(bytes.size()));
}

// Sorted, because a directory iterator promises no order. A medium whose directory does not exist
// gives an empty list and no exception.
std::vector<std::string> namesIn(const fsys::path& dir) {
    std::vector<std::string> names;
    if (fsys::exists(dir))
        for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(OutputVolumes, OneDriveAsksForEveryDiskAfterTheFirst) {
    DriveRig rig{{'A', "stack:A,1000"}};
    rig.useDrives("A");
    startBackup();
    // Serves the second volume. The third open finds no key left and reads ESC.
    rig.console.addKeys("x");

    ASSERT_EQ(openNextOutputVolume(), 0);
    EXPECT_EQ(rig.console.all(), "Backup disk No. 0.  [A:TOVAXXXX.000]\n");
    // Opening volume 0 already moves the number on to 1, while the path still names the open
    // volume.
    EXPECT_EQ(volumeCursor.volumeNumber, 1);
    EXPECT_EQ(volumeCursor.path, "A:TOVAXXXX.000");
    EXPECT_EQ(stagingFile.currentVolume, volumeCursor.handle);
    writeToVolume(textBytes("first"));

    rig.console.clearOutput();
    ASSERT_EQ(openNextOutputVolume(), 0);
    using tova::testing::Channel;
    // Compares the streams piece by piece: the bell goes to the standard output but the prompt's
    // text to the error stream, which the joined text of all() would not show.
    const std::vector<std::pair<Channel, std::string>> expected{
        {Channel::out, "\a"},
        {Channel::err, "Change backup disk in [A:] and hit any key.\n"},
        {Channel::out, "Backup disk No. 1.  [A:TOVAXXXX.001]\n"}};
    EXPECT_EQ(rig.console.transcript(), expected);
    EXPECT_EQ(readFile(rig.medium('A', 1) / "TOVAXXXX.000"), "first");
    // The volume is stamped when the next one is asked for, so it must already be complete and
    // closed before the user takes the disk out.
    EXPECT_EQ(rig.stampOf(rig.medium('A', 1), "TOVAXXXX.000"), (DriveRig::Stamp{setDate, setTime}));
    EXPECT_EQ(namesIn(rig.medium('A', 2)), Names{"TOVAXXXX.001"});

    // ESC (the keys have run out) gives up; the volume before is stamped and closed.
    rig.console.clearOutput();
    EXPECT_EQ(openNextOutputVolume(), -1);
    EXPECT_EQ(rig.console.all(), "\aChange backup disk in [A:] and hit any key.\n");
    // Both copies of the handle are cleared, so nothing can go on writing through the one that was
    // closed.
    EXPECT_EQ(stagingFile.currentVolume, noHandle);
    EXPECT_EQ(volumeCursor.handle, noHandle);
    EXPECT_EQ(rig.stampOf(rig.medium('A', 2), "TOVAXXXX.001"), (DriveRig::Stamp{setDate, setTime}));
    EXPECT_FALSE(fsys::exists(rig.medium('A', 3)));
}

TEST(OutputVolumes, TwoDrivesTakeTurnsAndADiskOfTheSetIsRefused) {
    DriveRig rig{{'A', "stack:A,1000"}, {'B', "stack:B,1000"}};
    rig.useDrives("AB");
    options.confirmDelete = false;  // -d: a volume taken for old would go unasked
    startBackup();
    // The single key is for the disk refused at volume 2; the first two opens go to A: and B:
    // without a prompt.
    rig.console.addKeys("x");

    ASSERT_EQ(openNextOutputVolume(), 0);
    ASSERT_EQ(openNextOutputVolume(), 0);
    EXPECT_EQ(rig.console.all(),
              "Backup disk No. 0.  [A:TOVAXXXX.000]\nBackup disk No. 1.  [B:TOVAXXXX.001]\n");

    // Volume 2 goes to A:, which still holds volume 0, stamped at its close.
    rig.console.clearOutput();
    ASSERT_EQ(openNextOutputVolume(), 0);
    // The disk is known by the stamp that volume 0 got at its close. It is refused without an
    // offer to delete, and the bell rings once for the notice and the prompt together.
    EXPECT_EQ(rig.console.all(),
              "\aAlready Exist Backup File in this disk [A:]. (Not change disk ?)\n"
              "Change backup disk in [A:] and hit any key.\n"
              "Backup disk No. 2.  [A:TOVAXXXX.002]\n");
    EXPECT_EQ(namesIn(rig.medium('A', 1)), Names{"TOVAXXXX.000"});
    EXPECT_EQ(namesIn(rig.medium('B', 1)), Names{"TOVAXXXX.001"});
    EXPECT_EQ(namesIn(rig.medium('A', 2)), Names{"TOVAXXXX.002"});
    // The next volume belongs on B:, so the index has moved from 0 to 1.
    EXPECT_EQ(volumeCursor.driveIndex, 1);
}

TEST(OutputVolumes, OldVolumesAreOfferedByNameAndNothingElseIsTouched) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    const auto disk = rig.medium('A', 1);
    // The part after TOVA may be shorter than four characters, and the file is still offered as a
    // volume.
    rig.putFile(disk, "TOVAAB.001", textBytes("old one"), oldDate, oldTime);
    rig.putFile(disk, "TOVAXXXX.000", textBytes("old zero"), oldDate, oldTime);
    // From here on nothing is a volume: a letter in the last place of the extension, a long host
    // name, an unrelated file and a directory. None may be asked about or removed.
    rig.putFile(disk, "TOVAXXXX.00A", textBytes("not a volume"), oldDate, oldTime);
    writeFile(disk / "TOVA-photos.001", "a host name longer than 8.3");
    rig.putFile(disk, "README.TXT", textBytes("readme"), oldDate, oldTime);
    fsys::create_directories(disk / "TOVAXXXX.002");
    startBackup();
    // A key other than Y or N asks again; the kept volume 0 is moved aside.
    rig.console.addKeys("qYn");

    ASSERT_EQ(openNextOutputVolume(), 0);
    EXPECT_EQ(rig.console.all(),
              "\aDelete 'A:TOVAAB.001' ? y/n Q\n"
              "\aDelete 'A:TOVAAB.001' ? y/n Y\n"
              "\aDelete 'A:TOVAXXXX.000' ? y/n N\n"
              "Backup disk No. 0.  [A:TOVAXXXX.000]\n");
    EXPECT_EQ(rig.console.out().find(" y/n \a"), std::string::npos) << "the echo goes to the error stream";
    // TOVAAB.001 is gone. The old volume 0 has become A00, its first digit replaced by a letter,
    // which frees the name for the new 000.
    EXPECT_EQ(namesIn(disk), (Names{"README.TXT", "TOVA-photos.001", "TOVAXXXX.000", "TOVAXXXX.002",
                                    "TOVAXXXX.00A", "TOVAXXXX.A00"}));
    EXPECT_EQ(readFile(disk / "TOVAXXXX.A00"), "old zero");
    EXPECT_EQ(fsys::file_size(disk / "TOVAXXXX.000"), 0u);
    EXPECT_TRUE(fsys::is_directory(disk / "TOVAXXXX.002"));
}

TEST(OutputVolumes, DashDDeletesOldVolumesWithoutAQuestion) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    const auto disk = rig.medium('A', 1);
    rig.putFile(disk, "TOVAXXXX.000", textBytes("old"), oldDate, oldTime);
    // Its number does not clash with the new volume 0, but it must go as well: the deletion covers
    // the old volumes on the disk and not just the one in the way.
    rig.putFile(disk, "TOVAXXXX.007", textBytes("old"), oldDate, oldTime);
    options.confirmDelete = false;
    startBackup();

    ASSERT_EQ(openNextOutputVolume(), 0);
    EXPECT_EQ(rig.console.all(), "Backup disk No. 0.  [A:TOVAXXXX.000]\n");
    EXPECT_EQ(namesIn(disk), Names{"TOVAXXXX.000"});
    EXPECT_EQ(fsys::file_size(disk / "TOVAXXXX.000"), 0u);
}

TEST(OutputVolumes, AKeptVolumeOfTheSameNameIsMovedToTheNextFreeLetter) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    const auto disk = rig.medium('A', 1);
    rig.putFile(disk, "TOVAXXXX.003", textBytes("kept"), oldDate, oldTime);
    // The letter A is taken, so the kept 003 has to become B03. Moving it to A03 would destroy the
    // volume kept earlier.
    rig.putFile(disk, "TOVAXXXX.A03", textBytes("kept before"), oldDate, oldTime);
    startBackup(3);
    rig.console.addKeys("N");

    ASSERT_EQ(openNextOutputVolume(), 0);
    EXPECT_EQ(namesIn(disk), (Names{"TOVAXXXX.003", "TOVAXXXX.A03", "TOVAXXXX.B03"}));
    EXPECT_EQ(readFile(disk / "TOVAXXXX.B03"), "kept");
    EXPECT_EQ(readFile(disk / "TOVAXXXX.A03"), "kept before");
}

TEST(OutputVolumes, AKeptVolumeThatCannotBeMovedAsideEndsTheCommand) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    const auto disk = rig.medium('A', 1);
    rig.putFile(disk, "TOVAXXXX.003", textBytes("kept"), oldDate, oldTime);
    // Uses up all 26 letters, A03 to Z03, so that no name is left for the kept volume.
    for (char c = 'A'; c <= 'Z'; ++c)
        rig.putFile(disk, std::string("TOVAXXXX.") + c + "03", textBytes("x"), oldDate, oldTime);
    startBackup(3);
    rig.console.addKeys("N");

    EXPECT_EQ(openNextOutputVolume(), -1);
    EXPECT_NE(rig.console.err().find("Can't move 'A:TOVAXXXX.003' aside.\n"), std::string::npos)
        << rig.console.err();
    // With nowhere to move it, the volume the user chose to keep must stay whole; creating the new
    // 003 over it would empty it.
    EXPECT_EQ(readFile(disk / "TOVAXXXX.003"), "kept");
    EXPECT_EQ(volumeCursor.handle, noHandle);
}

TEST(OutputVolumes, TheEndRecordGetsANewVolumeOnlyWhenNotOneByteFits) {
    // One fill level of a 100-byte volume. With room for 5, 95 bytes of data go first and the
    // first 5 bytes of the end record follow; that piece is enough for the reading walk, so no new
    // disk is needed. With room for 0, the whole record goes to volume 001.
    struct Case {
        int room;                  // bytes left on the volume before the end record
        std::size_t endBytesThere; // of the end record on that volume
        bool newVolume;
    } cases[] = {{0, 0, true}, {5, 5, false}, {18, 18, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        DriveRig rig{{'A', "stack:A,100"}};
        rig.useDrives("A");
        startBackup();
        rig.console.addKeys("x");
        // Set before an end record is written, because the bytes on the disk are compared below
        // with those of endRecordBytes().
        blockHeader.layoutMark = {'-', 't', 'v', '0', '-'};
        EXPECT_EQ(writeEndRecord(), -1) << "no volume is open, so none is full";
        EXPECT_FALSE(fsys::exists(rig.medium('A', 1)));
        ASSERT_EQ(openNextOutputVolume(), 0);
        writeToVolume(Bytes(static_cast<std::size_t>(100 - c.room), 'd'));

        ASSERT_EQ(writeEndRecord(), 0);
        // The last volume gets its stamp here, since no further open comes to close it.
        ASSERT_EQ(closeOutputVolume(), 0);
        const std::string first = readFile(rig.medium('A', 1) / "TOVAXXXX.000");
        const Bytes end = endRecordBytes();
        EXPECT_EQ(first.substr(static_cast<std::size_t>(100 - c.room)),
                  std::string(end.begin(), end.begin() + static_cast<std::ptrdiff_t>(c.endBytesThere)));
        EXPECT_EQ(fsys::exists(rig.medium('A', 2) / "TOVAXXXX.001"), c.newVolume);
        if (c.newVolume) {
            EXPECT_EQ(readFile(rig.medium('A', 2) / "TOVAXXXX.001"), std::string(end.begin(), end.end()));
            EXPECT_EQ(rig.stampOf(rig.medium('A', 2), "TOVAXXXX.001"), (DriveRig::Stamp{setDate, setTime}));
        }
        // Holds in the case with a new volume too, where the first one was closed on the way to
        // the second.
        EXPECT_EQ(rig.stampOf(rig.medium('A', 1), "TOVAXXXX.000"), (DriveRig::Stamp{setDate, setTime}));
    }
}

TEST(OutputVolumes, AVolumeThatCannotBeMadeEndsTheCommandWithALineNamingIt) {
    {
        SCOPED_TRACE("a full root directory");
        DriveRig rig{{'A', "stack:A,fd360"}};
        rig.useDrives("A");
        // A 360 KB floppy has 112 entries in its root directory. The names are not those of
        // volumes, so nothing can be deleted to make room.
        for (int i = 0; i < 112; ++i) {
            std::string name = "F";
            name += std::to_string(i);
            rig.putFile(rig.medium('A', 1), name, {}, oldDate, oldTime);
        }
        startBackup();
        EXPECT_EQ(openNextOutputVolume(), -1);
        EXPECT_EQ(rig.console.err(), "Can't create backup file 'A:TOVAXXXX.000'.\n");
        EXPECT_EQ(namesIn(rig.medium('A', 1)).size(), 112u);
    }
    {
        SCOPED_TRACE("a drive that does not exist");
        DriveRig rig;
        rig.useDrives("Q");
        startBackup();
        EXPECT_EQ(openNextOutputVolume(), -1);
        EXPECT_EQ(rig.console.err(), "Can't create backup file 'Q:TOVAXXXX.000'.\n");
    }
    {
        SCOPED_TRACE("a volume number past 999");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        // 999 is the last number that fits a three-digit extension; the open succeeds and leaves
        // 1000 in the cursor.
        startBackup(999);
        ASSERT_EQ(openNextOutputVolume(), 0);
        rig.console.clearOutput();
        EXPECT_EQ(openNextOutputVolume(), -1);
        // The limit is checked before the change prompt, so the user is not asked for a disk that
        // could not be used.
        EXPECT_EQ(rig.console.all(), "Can't make backup disk No. 1000 (the last is No. 999).\n");
        EXPECT_EQ(namesIn(rig.medium('A', 1)), Names{"TOVAXXXX.999"});
        // The refusal still closes and stamps the volume before it, which leaves the set complete
        // as far as it goes.
        EXPECT_EQ(rig.stampOf(rig.medium('A', 1), "TOVAXXXX.999"), (DriveRig::Stamp{setDate, setTime}));
    }
}

TEST(OutputVolumes, DiskErrorsHoldTheDialogueAndRetryOrEnd) {
    {
        SCOPED_TRACE("create: not ready, then Retry");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        startBackup();
        // Only the first create fails, so one Retry is enough. The line with the disk number comes
        // before the create and is not repeated by the Retry.
        rig.faults().failOn(FsOp::create, 0, 1, dosError::notReady);
        rig.console.addKeys("r");
        ASSERT_EQ(openNextOutputVolume(), 0);
        EXPECT_EQ(rig.console.all(),
                  "Backup disk No. 0.  [A:TOVAXXXX.000]\n"
                  "\aDrive not ready. [A:] (Exit = ESC / MSDOS = D / Retry = other)\n");
        EXPECT_EQ(namesIn(rig.medium('A', 1)), Names{"TOVAXXXX.000"});
    }
    {
        SCOPED_TRACE("unreadable entries, then Exit");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        rig.putFile(rig.medium('A', 1), "TOVAXXXX.000", textBytes("old"), oldDate, oldTime);
        startBackup();
        // The search for old volumes comes first. When it fails and the user leaves, no heading
        // has been printed and the old volume keeps its content.
        rig.faults().failOn(FsOp::find, 0, 1, dosError::sectorNotFound);
        EXPECT_EQ(openNextOutputVolume(), -1);
        EXPECT_EQ(rig.console.all(), "\aSector not found. [A:] (Exit = ESC / MSDOS = D / Retry = other)\n");
        EXPECT_EQ(readFile(rig.medium('A', 1) / "TOVAXXXX.000"), "old");
    }
}
