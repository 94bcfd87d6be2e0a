// Input volumes: finding the next volume, the order and set check, each
// command's way with prompts and drives, the open modes, the Append walk, and
// the failures that end a command.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "front/command_line.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "support/cp932.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

// Stamp that the volumes of the set under test share. DOS times count in two-second steps, so the
// even 56 comes back unchanged when a test compares the stamp.
const std::uint16_t setDate = packDosDate(1995, 6, 15);
const std::uint16_t setTime = packDosTime(12, 34, 56);
// The date equals setDate on purpose. Only the time differs, 12:35:00 against 12:34:56, so these
// volumes belong to another set by four seconds alone, and a check of the date by itself would
// miss them.
const std::uint16_t otherDate = packDosDate(1995, 6, 15);
const std::uint16_t otherTime = packDosTime(12, 35, 0);

// Puts one volume on one disk of a drive's stack. Media count from 1: medium 1 is in the drive at
// the start, and medium 2 takes its place after a change prompt is answered. The stamp defaults to
// that of the set, so a test names one only for a foreign volume.
void putVolume(DriveRig& rig, char drive, int medium, const std::string& name, const Bytes& bytes,
               std::uint16_t date = setDate, std::uint16_t time = setTime) {
    rig.putFile(rig.medium(drive, medium), name, bytes, date, time);
}

// Builds a whole record, header and data, as it lies on a volume. The walk tests add up the sizes
// of these to get the offset where the end record must be found.
Bytes fileRecord(const std::string& name, std::size_t size, bool packed = false) {
    RecordSpec r;
    r.name = name;
    r.data = patterned(size);
    r.packed = packed;
    return recordBytes(r);
}

// Brings the cursor to the state before the first volume. The number is one below
// options.firstVolume because reading looks for volumeNumber + 1: with a first volume of 0 the
// cursor starts at -1 and the first open expects 0. This differs from the output side, where the
// cursor holds the number of the volume to be made.
void startReading(CommandKind command) {
    options.command = command;
    volumeCursor.volumeNumber = static_cast<std::int16_t>(options.firstVolume - 1);
    volumeCursor.driveIndex = 0;
    volumeCursor.continuous = true;
}

// Expected lines for a volume of the set. The format must take the path first and the number
// second. The second line is fixed to setDate and setTime, so a volume with another stamp needs
// its text written out.
std::string heading(const char* format, const char* path, int number) {
    return textf(format, path, number) + "Backup date & time  1995/06/15 12:34:56 \n";
}

// Ends without a newline, because the echo of the key follows: the tests append " Y\n" or " N\n".
// The bell belongs to the question and rings again each time it is repeated.
const char* const confirmQuestion =
    "\aConfirm disk in [A:](Disk No. not continuous or different backup time.)\nIgnore ? y/n ";

}  // namespace

TEST(InputVolumes, RestoreTakesEachVolumeInTurnAndOpensItReadOnly) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("zero"));
    putVolume(rig, 'A', 2, "TOVAXXXX.001", textBytes("one"));
    startReading(CommandKind::Restore);
    // One key is enough: the first volume opens without a prompt, and only the second asks for a
    // change of disk.
    rig.console.addKeys("x");

    ASSERT_EQ(openNextInputVolume(), 0);
    EXPECT_EQ(rig.console.all(),
              heading("Restore from file '%s' (backup disk No. %d).\n", "A:TOVAXXXX.000", 0));
    EXPECT_EQ(volumeCursor.volumeNumber, 0);
    // The first volume accepted gives the set its stamp, and later volumes are compared with it.
    EXPECT_EQ(volumeCursor.setDate, setDate);
    EXPECT_EQ(volumeCursor.setTime, setTime);
    EXPECT_TRUE(volumeCursor.continuous);
    Bytes four(4);
    EXPECT_EQ(fileSystem().read(volumeCursor.handle, four), 4);
    // The handle must refuse the write even though the file itself is writable, so the open mode
    // is what is tested here.
    EXPECT_EQ(fileSystem().write(volumeCursor.handle, four), -1) << "Restore opens volumes read-only";

    rig.console.clearOutput();
    ASSERT_EQ(openNextInputVolume(), 0);
    EXPECT_EQ(rig.console.all(), "\aChange backup disk in [A:] and hit any key.\n" +
                                     heading("Restore from file '%s' (backup disk No. %d).\n",
                                             "A:TOVAXXXX.001", 1));
    EXPECT_EQ(volumeCursor.path, "A:TOVAXXXX.001");
    EXPECT_TRUE(volumeCursor.continuous);
}

TEST(InputVolumes, AVolumeOutOfOrderDrawsTheConfirmQuestion) {
    {
        SCOPED_TRACE("Y goes on, not continuous");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        putVolume(rig, 'A', 1, "TOVAXXXX.002", textBytes("two"));
        startReading(CommandKind::Restore);
        // The q is neither Y nor N, so it is echoed in upper case and the whole question comes
        // again; the Y then accepts the disk.
        rig.console.addKeys("qY");
        ASSERT_EQ(openNextInputVolume(), 0);
        EXPECT_EQ(rig.console.all(),
                  heading("Restore from file '%s' (backup disk No. %d).\n", "A:TOVAXXXX.002", 2) +
                      confirmQuestion + " Q\n" + confirmQuestion + " Y\n");
        // The error stream holds the echoes and nothing else, so the heading and the question must
        // have gone to the standard output.
        EXPECT_EQ(rig.console.err(), " Q\n Y\n");
        EXPECT_FALSE(volumeCursor.continuous);
        // Accepting the disk moves the cursor to the number found, 2, and not to the 0 that was
        // expected, so the next search looks for 3.
        EXPECT_EQ(volumeCursor.volumeNumber, 2);
        EXPECT_NE(volumeCursor.handle, noHandle);
    }
    {
        SCOPED_TRACE("N asks for another disk, and the disk turned down does not define the set");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        // This disk is wrong in both number and stamp. Had it set the stamp before being turned
        // down, the right disk after it would not match and would draw the question too.
        putVolume(rig, 'A', 1, "TOVAXXXX.002", textBytes("two"), otherDate, otherTime);
        putVolume(rig, 'A', 2, "TOVAXXXX.000", textBytes("zero"));
        startReading(CommandKind::Restore);
        // N turns the disk down and x answers the change prompt. The expected number stays 0
        // meanwhile, so volume 000 on the second disk counts as continuous.
        rig.console.addKeys("Nx");
        ASSERT_EQ(openNextInputVolume(), 0);
        // After an N the change prompt comes without a bell of its own, unlike the prompt between
        // two volumes.
        EXPECT_NE(rig.console.all().find(std::string(" N\n") + "Change backup disk in [A:] and hit any key.\n" +
                                         "Restore from file 'A:TOVAXXXX.000' (backup disk No. 0).\n"),
                  std::string::npos)
            << rig.console.all();
        EXPECT_TRUE(volumeCursor.continuous);
        EXPECT_EQ(volumeCursor.volumeNumber, 0);
        EXPECT_EQ(volumeCursor.setTime, setTime);
    }
}

TEST(InputVolumes, ADiskOfAnotherSetDrawsTheQuestionAndTheSetKeepsItsStamp) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("zero"));
    putVolume(rig, 'A', 2, "TOVAXXXX.001", textBytes("one"), otherDate, otherTime);
    startReading(CommandKind::Extract);
    // The x answers the change prompt and the Y the question about the stamp. The number 1 does
    // follow 0, so the stamp alone draws the question.
    rig.console.addKeys("xY");
    ASSERT_EQ(openNextInputVolume(), 0);
    rig.console.clearOutput();
    ASSERT_EQ(openNextInputVolume(), 0);
    EXPECT_EQ(rig.console.all(), "\aChange backup disk in [A:] and hit any key.\n"
                                 "Extract from file 'A:TOVAXXXX.001' (backup disk No. 1).\n"
                                 "Backup date & time  1995/06/15 12:35:00 \n" +
                                     std::string(confirmQuestion) + " Y\n");
    EXPECT_FALSE(volumeCursor.continuous);
    // Accepting a foreign disk must not replace the stamp. Otherwise the next volume of the true
    // set would be the one that looks foreign.
    EXPECT_EQ(volumeCursor.setTime, setTime);
}

TEST(InputVolumes, TheFirstVolumeInDirectoryOrderIsTakenAndOtherNamesNever) {
    {
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("x"));
        // Written second but taken first: both volumes have number 0 and the same stamp, so
        // neither fits better and the order of the search decides.
        putVolume(rig, 'A', 1, "TOVAAAAA.000", textBytes("a"));
        startReading(CommandKind::List);
        ASSERT_EQ(openNextInputVolume(), 0);
        EXPECT_EQ(volumeCursor.path, "A:TOVAAAAA.000");
    }
    {
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        // Three near misses share the disk: an extension with a letter, a directory with a perfect
        // volume name, and a host name too long for 8.3. If one of them passed for a volume, the
        // prompt below would not appear.
        putVolume(rig, 'A', 1, "TOVAXXXX.A03", textBytes("moved aside"));
        fsys::create_directories(rig.medium('A', 1) / "TOVAXXXX.001");
        writeFile(rig.medium('A', 1) / "TOVA-photos.001", "a long host name");
        startReading(CommandKind::Restore);
        rig.console.addKeys("r");  // Retry, then ESC as the keys run out
        EXPECT_EQ(openNextInputVolume(), -1);
        const std::string prompt = "\aCan't find file 'TOVAXXXX.nnn' in [A:] (Exit = ESC Retry = other)";
        // Retry ends the prompt's line and searches again, while ESC leaves the second prompt
        // without a newline.
        EXPECT_EQ(rig.console.all(), prompt + "\n" + prompt);
        EXPECT_EQ(volumeCursor.handle, noHandle);
    }
    {
        SCOPED_TRACE("the Japanese prompt names no drive");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        options.japanese = true;
        startReading(CommandKind::Restore);
        // No keys were added, so the prompt reads ESC at once and the open fails after showing it
        // a single time.
        EXPECT_EQ(openNextInputVolume(), -1);
        std::string expected = "\a";
        expected += sjis("'TOVAXXXX.nnn'が見つかりません。(中止=ESC / 再試行=その他)");
        EXPECT_EQ(rig.console.all(), expected);
    }
}

TEST(InputVolumes, ADiskHoldingSeveralVolumesGivesTheOneThatComesNext) {
    {
        SCOPED_TRACE("a whole set copied into one directory reads through");
        DriveRig rig{{'A', "dir:set"}};
        rig.useDrives("A");
        // The files are made out of order, and all three are visible to every search, so the
        // choice has to go by number.
        for (const char* name : {"TOVAXXXX.002", "TOVAXXXX.000", "TOVAXXXX.001"})
            rig.putFile(rig.dir.path() / "set", name, textBytes(name), setDate, setTime);
        startReading(CommandKind::Restore);
        // The change prompt still comes before the second and the third volume, although one
        // directory holds them all; hence two keys.
        rig.console.addKeys("xx");
        for (const char* name : {"A:TOVAXXXX.000", "A:TOVAXXXX.001", "A:TOVAXXXX.002"}) {
            ASSERT_EQ(openNextInputVolume(), 0);
            EXPECT_EQ(volumeCursor.path, name);
            EXPECT_TRUE(volumeCursor.continuous);
        }
        EXPECT_EQ(rig.console.out().find("Confirm"), std::string::npos) << rig.console.all();
    }
    {
        SCOPED_TRACE("the next number of another set's stamp loses to this set's");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("zero"));
        // This volume has the wanted number and its name sorts ahead of the right one. Taking the
        // first match on the number would pick it, so number and stamp together must outrank the
        // number alone.
        putVolume(rig, 'A', 2, "TOVAAAAA.001", textBytes("other set"), otherDate, otherTime);
        putVolume(rig, 'A', 2, "TOVAXXXX.001", textBytes("one"));
        startReading(CommandKind::List);
        rig.console.addKeys("x");
        ASSERT_EQ(openNextInputVolume(), 0);
        ASSERT_EQ(openNextInputVolume(), 0);
        EXPECT_EQ(volumeCursor.path, "A:TOVAXXXX.001");
        EXPECT_TRUE(volumeCursor.continuous);
    }
    {
        SCOPED_TRACE("volumes copied without their dates: the next number, and the question");
        DriveRig rig{{'A', "dir:set"}};
        rig.useDrives("A");
        rig.putFile(rig.dir.path() / "set", "TOVAXXXX.000", textBytes("zero"), setDate, setTime);
        // Volume 000 is still there with the right stamp but the wrong number, and 001 has the
        // right number but the wrong stamp. The number wins, and the stamp then draws the question
        // that Y answers.
        rig.putFile(rig.dir.path() / "set", "TOVAXXXX.001", textBytes("one"), otherDate, otherTime);
        startReading(CommandKind::Restore);
        rig.console.addKeys("xY");
        ASSERT_EQ(openNextInputVolume(), 0);
        ASSERT_EQ(openNextInputVolume(), 0);
        EXPECT_EQ(volumeCursor.path, "A:TOVAXXXX.001");
        EXPECT_FALSE(volumeCursor.continuous);
        EXPECT_NE(rig.console.all().find(confirmQuestion), std::string::npos) << rig.console.all();
    }
    {
        SCOPED_TRACE("no volume that fits: the first, and the question");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        // Volume 0 is expected, so neither 5 nor 3 fits. The search falls back on the first it
        // meets, 003, and leaves the decision to the user.
        putVolume(rig, 'A', 1, "TOVAXXXX.005", textBytes("five"));
        putVolume(rig, 'A', 1, "TOVAXXXX.003", textBytes("three"));
        startReading(CommandKind::Restore);
        rig.console.addKeys("Y");
        ASSERT_EQ(openNextInputVolume(), 0);
        EXPECT_EQ(volumeCursor.path, "A:TOVAXXXX.003");
        EXPECT_FALSE(volumeCursor.continuous);
    }
}

TEST(InputVolumes, ListWithTwoDrivesSearchesTheSameDriveForEveryVolume) {
    DriveRig rig{{'A', "stack:A"}, {'B', "stack:B"}};
    rig.useDrives("AB");
    putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("zero"));
    putVolume(rig, 'A', 2, "TOVAXXXX.001", textBytes("one"));
    // Number and stamp both fit, so this volume would be accepted without a question if List moved
    // on to B: for its second volume.
    putVolume(rig, 'B', 1, "TOVAXXXX.001", textBytes("never seen"));
    startReading(CommandKind::List);
    // N answers the question about volume 0 found again, and x the change prompt that follows it.
    rig.console.addKeys("Nx");
    ASSERT_EQ(openNextInputVolume(), 0);
    EXPECT_EQ(volumeCursor.driveIndex, 0);

    // No prompt with two drives: A: still holds volume 0, so the question comes.
    rig.console.clearOutput();
    ASSERT_EQ(openNextInputVolume(), 0);
    EXPECT_EQ(rig.console.all(), heading("File list in '%s' (backup disk No. %d).\n", "A:TOVAXXXX.000", 0) +
                                     confirmQuestion + " N\n" +
                                     "Change backup disk in [A:] and hit any key.\n" +
                                     heading("File list in '%s' (backup disk No. %d).\n", "A:TOVAXXXX.001", 1));
    EXPECT_EQ(volumeCursor.path, "A:TOVAXXXX.001");
    EXPECT_TRUE(volumeCursor.continuous);
}

TEST(InputVolumes, RestoreWithTwoDrivesGoesFromDriveToDrive) {
    DriveRig rig{{'A', "stack:A"}, {'B', "stack:B"}};
    rig.useDrives("AB");
    putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("zero"));
    putVolume(rig, 'B', 1, "TOVAXXXX.001", textBytes("one"));
    startReading(CommandKind::Restore);
    // No keys are added: a prompt at either open would read ESC and fail the test.
    ASSERT_EQ(openNextInputVolume(), 0);
    ASSERT_EQ(openNextInputVolume(), 0);
    EXPECT_EQ(volumeCursor.path, "B:TOVAXXXX.001");
    EXPECT_EQ(rig.console.all().find("Change backup disk"), std::string::npos);
    // The index already names the drive for the next volume: after A: and B: it has wrapped round
    // to 0.
    EXPECT_EQ(volumeCursor.driveIndex, 0);
}

TEST(InputVolumes, TheAppendWalkPromptsForEveryVolumeOnTheFirstDrive) {
    DriveRig rig{{'A', "stack:A"}, {'B', "stack:B"}};
    rig.useDrives("AB");
    const Bytes first = fileRecord("C:\\ONE", 40);
    const Bytes second = join({fileRecord("C:\\TWO", 10, true), fileRecord("C:\\THREE", 0)});
    // Volume 0 has no end record, so the walk must run off its end and ask for the next disk.
    putVolume(rig, 'A', 1, "TOVAXXXX.000", first);
    putVolume(rig, 'A', 2, "TOVAXXXX.001", join({second, endRecordBytes()}));
    startReading(CommandKind::Append);
    // The block header and the file path are shared state that belongs to the file about to be
    // appended. These marks show whether the walk, which passes over three other records, leaves
    // both as it found them.
    blockHeader.kind = 'S';
    blockHeader.dataLength = 1234;
    filePath = {'C', ':', '\\', 'W'};
    rig.console.addKeys("x");

    ASSERT_EQ(seekEndRecord(), 0);
    EXPECT_EQ(rig.console.all(),
              heading("Search end_block in file '%s' (backup disk No. %d).\n", "A:TOVAXXXX.000", 0) +
                  "\aChange backup disk in [A:] and hit any key.\n" +
                  heading("Search end_block in file '%s' (backup disk No. %d).\n", "A:TOVAXXXX.001", 1));
    // A seek of 0 from the current place only reports the position. It must be the first byte of
    // the end record, so that the next write replaces that record and the new data follows the old
    // without a gap.
    EXPECT_EQ(fileSystem().seek(volumeCursor.handle, 0, Whence::current), static_cast<std::int32_t>(second.size()));
    // Volume 1 is open, but the cursor has moved on to 2, since output takes volumeNumber as the
    // number of the next volume to make.
    EXPECT_EQ(volumeCursor.volumeNumber, 2);
    EXPECT_EQ(volumeCursor.driveIndex, 0);
    // Output writes through the staging file, so it must share the handle that the walk left open.
    EXPECT_EQ(stagingFile.currentVolume, volumeCursor.handle);
    EXPECT_EQ(fileSystem().write(volumeCursor.handle, textBytes("new")), 3) << "the walk opens for writing";
    EXPECT_EQ(blockHeader.dataLength, 1234);
    EXPECT_EQ(std::string(filePath.data()), "C:\\W");
}

TEST(InputVolumes, TheWalkEndsAtTheEndRecordAndGoesOnPastFillersAndBrokenRecords) {
    const Bytes record = fileRecord("C:\\A.TXT", 30);
    const Bytes packed = fileRecord("C:\\P", 9, true);
    const Bytes end = endRecordBytes();
    Bytes negative = fileRecord("C:\\N", 4);
    negative[7] = negative[8] = negative[9] = negative[10] = 0xFF;  // dataLength -1
    Bytes tooLong = fileRecord("C:\\L", 4);
    tooLong[7] = 200;  // past the end of the volume
    Bytes shortHeader = fileRecord("C:\\H", 4);
    shortHeader[1] = 10;  // below the fixed part
    // One walk: what the disks hold, one volume to a disk, and where it must stop. endVolume
    // counts from 0 and endOffset is the place of the end record within that volume.
    struct Case {
        const char* what;
        std::vector<Bytes> volumes;
        std::size_t endVolume;  // where the end record is found
        std::size_t endOffset;
    } cases[] = {
        {"one volume", {join({record, packed, end})}, 0, record.size() + packed.size()},
        {"a cut end record", {join({record, Bytes(end.begin(), end.begin() + 5)})}, 0, record.size()},
        {"a filler", {join({record, Bytes{'D', 30, '-'}, record}), end}, 1, 0},
        {"no end record", {record, join({record, end})}, 1, record.size()},
        // Headers that cannot be sound go through the damaged-volume dialogue,
        // whose scan finds the record after them.
        {"a negative length", {join({negative, record}), join({record, end})}, 1, record.size()},
        {"data past the end", {join({tooLong, record}), end}, 1, 0},
        {"a header below its fixed part", {join({shortHeader, record}), end}, 1, 0},
    };
    Bytes copyBuffer(32768);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig{{'A', "stack:A"}};
        blocks.copyBuffer = copyBuffer;
        rig.useDrives("A");
        // Volume i lies on medium i + 1, since volumes count from 0 and media from 1: i = 1 puts
        // TOVAXXXX.001 on the second disk.
        for (std::size_t i = 0; i < c.volumes.size(); ++i)
            putVolume(rig, 'A', static_cast<int>(i + 1), volumeFileName("XXXX", static_cast<int>(i)), c.volumes[i]);
        startReading(CommandKind::Append);
        rig.console.addKeys("xx");
        ASSERT_EQ(seekEndRecord(), 0) << rig.console.all();
        EXPECT_EQ(volumeCursor.path, "A:" + volumeFileName("XXXX", static_cast<int>(c.endVolume)));
        EXPECT_EQ(fileSystem().seek(volumeCursor.handle, 0, Whence::current), static_cast<std::int32_t>(c.endOffset));
        // The cursor is one past the volume where the walk stopped, ready for output: an end
        // record on volume 1 leaves 2.
        EXPECT_EQ(volumeCursor.volumeNumber, static_cast<std::int16_t>(c.endVolume + 1));
    }
}

TEST(InputVolumes, FailuresEndTheCommandWithItsAbortLine) {
    {
        SCOPED_TRACE("a volume that cannot be opened for writing");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        putVolume(rig, 'A', 1, "TOVAXXXX.000", join({fileRecord("C:\\A", 3), endRecordBytes()}));
        // Takes away the right to write. The same file then has to open for List and fail for
        // Delete.
        fsys::permissions(rig.medium('A', 1) / "TOVAXXXX.000", fsys::perms::owner_read | fsys::perms::group_read);
        startReading(CommandKind::List);
        ASSERT_EQ(openNextInputVolume(), 0) << "List reads a read-only volume";
        // The first command's volume is closed before the defaults are reset. The drives must then
        // be set again before the second command starts.
        fileSystem().close(volumeCursor.handle);
        resetDefaults();
        rig.useDrives("A");
        startReading(CommandKind::Delete);
        EXPECT_EQ(openNextInputVolume(), -1);
        EXPECT_EQ(rig.console.err(), "Can't open backup file 'A:TOVAXXXX.000'.\nDelete aborted.\n");
    }
    {
        SCOPED_TRACE("a search that meets a disk error, then Exit");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        startReading(CommandKind::Restore);
        // Fails a single search. With no keys to read, the dialogue gets ESC, which is Exit, and
        // the abort line follows it.
        rig.faults().failOn(FsOp::find, 0, 1, dosError::notReady);
        EXPECT_EQ(openNextInputVolume(), -1);
        EXPECT_EQ(rig.console.all(),
                  "\aDrive not ready. [A:] (Exit = ESC / MSDOS = D / Retry = other)\nRestore aborted.\n");
    }
    {
        SCOPED_TRACE("an open that meets a disk error, then Retry");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        putVolume(rig, 'A', 1, "TOVAXXXX.000", textBytes("zero"));
        startReading(CommandKind::Undelete);
        // Only the first open fails, so the r for Retry leads to an open that succeeds. A read
        // fault has no wording of its own in the dialogue, which shows "Error ?".
        rig.faults().failOn(FsOp::open, 0, 1, dosError::readFault);
        rig.console.addKeys("r");
        ASSERT_EQ(openNextInputVolume(), 0);
        EXPECT_NE(rig.console.all().find("Error ? [A:] (Exit = ESC / MSDOS = D / Retry = other)\n"),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("a packed header that ends early");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        const Bytes packed = fileRecord("C:\\P", 5, true);
        // Keeps 20 bytes, too few for the packed header. Unlike a cut end record, this ends the
        // command: the walk neither goes on to another disk nor stops there as if it had found the
        // end.
        putVolume(rig, 'A', 1, "TOVAXXXX.000", Bytes(packed.begin(), packed.begin() + 20));
        startReading(CommandKind::Append);
        EXPECT_EQ(seekEndRecord(), -1);
        EXPECT_EQ(rig.console.err(), "Can't read backup file 'A:TOVAXXXX.000'.\nAppend aborted.\n");
    }
}
