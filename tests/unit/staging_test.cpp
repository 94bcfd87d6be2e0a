// The temporary file of -t and its copy onto the volumes: the path, the safe
// create, records cut where volumes fill, the writer's unfinished record, the
// first volume or the set's end reached from an empty file, and giving up.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "front/command_line.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "support/cp932.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

// The stamp given to a backup set. Date and time are both nonzero, so a volume left with a stamp
// of 0 cannot pass for a stamped one.
const std::uint16_t setDate = packDosDate(1995, 6, 15);
// DOS file times keep seconds in steps of two; 56 is even, so packing loses nothing and stamps
// compare exactly.
const std::uint16_t setTime = packDosTime(12, 34, 56);

// The rig keeps drive C: in the host directory c, so the tests look at C:\TMP through
// std::filesystem while the code under test uses the DOS path.
fsys::path tempDirOf(DriveRig& rig) { return rig.dir / "c" / "TMP"; }

// A writing command with -tC:\TMP whose temporary file is open and is the output.
void startStaging(DriveRig& rig, CommandKind command) {
    options.command = command;
    options.useTempFile = true;
    options.tempDir = "C:\\TMP";
    fsys::create_directories(tempDirOf(rig));
    const bool backup = command == CommandKind::Backup;
    // Backup begins a set at volume 0 and brings its own stamp. Other commands begin at -1 with
    // date and time 0, because their set is already on the disk; the Append case below expects the
    // stamp found there to survive.
    volumeCursor.volumeNumber = static_cast<std::int16_t>(backup ? 0 : -1);
    volumeCursor.driveIndex = 0;
    volumeCursor.setDate = backup ? setDate : 0;
    volumeCursor.setTime = backup ? setTime : 0;
    blockHeader.layoutMark = {'-', 't', 'v', '0', '-'};
    ASSERT_EQ(createTempFile(), 0);
    // The output now points at the temporary file. A copy moves this handle on to the volume, and
    // a writer that stages again has to point it back.
    volumeCursor.handle = stagingFile.handle;
    // Drops the message of the create, so a test compares what its own steps print.
    rig.console.clearOutput();
}

// Bytes go in at the handle's current position, and that position is also where a later copy
// stops. A failed ASSERT leaves this helper, not the test, which runs on marked as failed.
void stage(const Bytes& bytes) {
    ASSERT_EQ(fileSystem().write(stagingFile.handle, bytes), static_cast<std::int32_t>(bytes.size()));
}

// With -1 the header agrees with the data. Another value makes it disagree on purpose: 50 with 400
// bytes of data gives a record whose header promises less than what follows it.
Bytes fileRecord(const std::string& name, const Bytes& data, std::int32_t dataLength = -1) {
    RecordSpec r;
    r.name = name;
    r.data = data;
    r.dataLength = dataLength;
    return recordBytes(r);
}

// The volume files of a stack drive, one per medium, in order.
std::vector<Bytes> volumesOn(DriveRig& rig, char drive) {
    // Media are numbered from 1 and the walk stops at the first missing number. A medium without a
    // volume file adds no entry, so an index here counts volumes, not media.
    std::vector<Bytes> volumes;
    for (int n = 1; fsys::exists(rig.medium(drive, n)); ++n)
        for (const auto& e : fsys::directory_iterator(rig.medium(drive, n)))
            if (e.path().filename().string().rfind("TOVAXXXX.", 0) == 0) {
                const std::string content = readFile(e.path());
                volumes.emplace_back(content.begin(), content.end());
            }
    return volumes;
}

// One string of kind letters per volume, in record order: {"ST", "BZ"} is a whole file and the
// start of a second, then that file's end and the end record on the next volume.
std::vector<std::string> kindsPerVolume(const std::vector<Bytes>& volumes) {
    std::vector<std::string> kinds;
    for (const auto& v : volumes) kinds.push_back(kindsOf(parseVolume(v)));
    return kinds;
}

// The files the volumes hold, as a reader joins them: S whole, T I B in turn.
std::map<std::string, Bytes> filesIn(const std::vector<Bytes>& volumes) {
    std::map<std::string, Bytes> files;
    std::string open;
    for (const auto& v : volumes)
        for (const auto& r : parseVolume(v)) {
            if (r.kind == 'S' || r.kind == 'T') open = r.name;
            if (r.kind == 'S' || r.kind == 'T' || r.kind == 'I' || r.kind == 'B') {
                // EXPECT and not ASSERT: a fatal assertion needs a function returning void.
                EXPECT_EQ(r.name, open) << "a piece of another file";
                Bytes& data = files[r.name];
                data.insert(data.end(), r.data.begin(), r.data.end());
            }
        }
    return files;
}

// Checks the volumes it finds and passes when there are none, so the tests compare the volumes'
// number or contents separately.
void expectEveryVolumeStamped(DriveRig& rig, char drive) {
    for (int n = 1; fsys::exists(rig.medium(drive, n)); ++n)
        for (const auto& e : fsys::directory_iterator(rig.medium(drive, n))) {
            const std::string name = e.path().filename().string();
            if (name.rfind("TOVAXXXX.", 0) == 0) {
                EXPECT_EQ(rig.stampOf(rig.medium(drive, n), name), (DriveRig::Stamp{setDate, setTime})) << name;
            }
        }
}

// The end of a writing command with staging.
void finishCommand() {
    // The order matters: the staged records must be on the volumes before the end record is
    // written behind them, and the stamps are checked after the volume is closed.
    ASSERT_EQ(finishStaging(), 0);
    ASSERT_EQ(writeEndRecord(), 0);
    ASSERT_EQ(closeOutputVolume(), 0);
}

}  // namespace

// A separator is added unless the directory already ends in one. In Shift-JIS the second byte of a
// character can be 0x5C, the code of a backslash, so looking at the last byte alone would run the
// file name into the directory name. An empty directory gives an empty path, not a file in the
// root.
TEST(Staging, TheTemporaryFilePath) {
    struct Case {
        const char* tempDir;
        const char* path;
    } cases[] = {
        {"C:\\TMP", "C:\\TMP\\TOVA_TMP.$$$"},
        {"C:\\TMP\\", "C:\\TMP\\TOVA_TMP.$$$"},
        {"", ""},
        {"C:\\\x95\x5c", "C:\\\x95\x5c\\TOVA_TMP.$$$"},          // 表: its second byte is no separator
        {"C:\\\x95\x5c\\", "C:\\\x95\x5c\\TOVA_TMP.$$$"},
        {"C:\\\x95\x5c\x5c", "C:\\\x95\x5c\x5cTOVA_TMP.$$$"},    // ... but a backslash after it is
    };
    for (const auto& c : cases) {
        options.tempDir = c.tempDir;
        EXPECT_EQ(tempFilePath(), c.path) << c.tempDir;
    }
    // options is shared by the whole test program, so the last directory must not leak into the
    // next test.
    options.tempDir.clear();
}

TEST(Staging, CreatingTheTemporaryFileNeverFollowsALinkAndFailsClearly) {
    DriveRig rig;
    startStaging(rig, CommandKind::Backup);
    const fsys::path temp = tempDirOf(rig) / "TOVA_TMP.$$$";
    stage(textBytes("left over"));
    writeFile(rig.dir / "victim", "precious");
    // The first temporary file is closed and its handle forgotten before a link takes its place
    // under the same name.
    ASSERT_EQ(fileSystem().close(stagingFile.handle), 0);
    stagingFile.handle = noHandle;
    fsys::remove(temp);
    fsys::create_symlink(rig.dir / "victim", temp);

    ASSERT_EQ(createTempFile(), 0);
    EXPECT_EQ(rig.console.all(), " -- open temporary file --\n");
    // The link itself must be gone. Opening through it would have emptied the victim, whose eight
    // bytes are checked below.
    EXPECT_FALSE(fsys::is_symlink(temp));
    EXPECT_EQ(fsys::file_size(temp), 0u);
    EXPECT_EQ(readFile(rig.dir / "victim"), "precious");
    struct stat st{};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    deleteTempFile();
    EXPECT_FALSE(fsys::exists(temp));
    EXPECT_EQ(stagingFile.handle, noHandle);

    // No directory and a missing directory end alike: -1 and one message in the chosen language,
    // with nothing else printed.
    for (bool japanese : {false, true}) {
        for (const char* dir : {"", "C:\\NOWHERE"}) {
            rig.console.clearOutput();
            options.japanese = japanese;
            options.tempDir = dir;
            EXPECT_EQ(createTempFile(), -1);
            EXPECT_EQ(rig.console.all(), japanese ? sjis("テンポラリファイルが作成できません。\n")
                                                  : "Can't make tmporary file.\n");
        }
    }
}

// Each record has a header of 23 bytes here, so the temporary file holds 123 + 723 + 33 = 879
// bytes, the size the message reports.
TEST(Staging, RecordsThatAllFitTheTemporaryDiskAreCutWhereEachVolumeFills) {
    DriveRig rig{{'A', "stack:A,300"}};
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    const Bytes a = patterned(100, 1), b = patterned(700, 2), c = patterned(10, 3);
    stage(join({fileRecord("C:\\A", a), fileRecord("C:\\B", b), fileRecord("C:\\C", c)}));
    // One key for each change of disk: four volumes take three.
    rig.console.addKeys("xxx");

    finishCommand();
    EXPECT_EQ(rig.console.out().rfind("Write temporary file to backup disk.\nTemporary file size : 879\n"
                                      "Backup disk No. 0.  [A:TOVAXXXX.000]\n",
                                      0),
              0u)
        << rig.console.out();
    const auto volumes = volumesOn(rig, 'A');
    // The header of C does not fit whole at the end of the third volume.
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"ST", "I", "BD", "SZ"}));
    // The last volume is left out because it ends wherever the set does; the others are full to
    // the byte, fillers included.
    for (std::size_t i = 0; i + 1 < volumes.size(); ++i) EXPECT_EQ(volumes[i].size(), 300u) << i;
    const auto files = filesIn(volumes);
    EXPECT_EQ(files.at("C:\\A"), a);
    EXPECT_EQ(files.at("C:\\B"), b);
    EXPECT_EQ(files.at("C:\\C"), c);
    // Eight bytes of the filler's header are there, yet its length field still says 23, so a
    // reader has to expect a header that runs past the end of the volume.
    EXPECT_EQ(parseVolume(volumes[2]).back().headerLength, 23) << "a cut header keeps its length";
    expectEveryVolumeStamped(rig, 'A');
    EXPECT_FALSE(fsys::exists(tempDirOf(rig) / "TOVA_TMP.$$$"));
    EXPECT_EQ(stagingFile.currentVolume, noHandle);
}

TEST(Staging, AChunkCutByAFullVolumeGoesOnWhole) {
    // 5000: the volume fills inside the first 8192-byte chunk; 2000: what is
    // left of one chunk needs several more volumes.
    for (int capacity : {5000, 2000}) {
        SCOPED_TRACE(capacity);
        DriveRig rig{{'A', "stack:A," + std::to_string(capacity)}};
        rig.useDrives("A");
        startStaging(rig, CommandKind::Backup);
        const Bytes data = patterned(20000, 7);
        stage(fileRecord("C:\\BIG.DAT", data));
        // With 2000 bytes to a volume, headers included, 20000 bytes of data need more than ten
        // volumes. Twenty keys cover the changes at both capacities.
        rig.console.addKeys(std::string(20, 'x'));
        finishCommand();
        const auto volumes = volumesOn(rig, 'A');
        const auto kinds = kindsPerVolume(volumes);
        ASSERT_GE(kinds.size(), 3u);
        EXPECT_EQ(kinds.front(), "T");
        // Each volume between the first and the last holds a single piece, so cutting a chunk does
        // not leave a second header behind in the same volume.
        for (std::size_t i = 1; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "I") << i;
        EXPECT_EQ(kinds.back(), "BZ");
        for (const auto& v : volumes) EXPECT_EQ(parseVolume(v).front().name, "C:\\BIG.DAT");
        EXPECT_EQ(filesIn(volumes).at("C:\\BIG.DAT"), data);
    }
}

TEST(Staging, AHeaderWithNoRoomForDataBecomesAFillerAndKeepsItsKind) {
    {
        SCOPED_TRACE("a record not cut before goes on as S");
        // 146 is 123 for A plus 23 for the header of B: the header fits exactly and not one byte
        // of data does.
        DriveRig rig{{'A', "stack:A,146"}};
        rig.useDrives("A");
        startStaging(rig, CommandKind::Backup);
        const Bytes a = patterned(100, 1), b = patterned(90, 2);
        stage(join({fileRecord("C:\\A", a), fileRecord("C:\\B", b)}));
        rig.console.addKeys("x");
        finishCommand();
        const auto volumes = volumesOn(rig, 'A');
        EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"SD", "SZ"}));
        EXPECT_EQ(volumes[0].size(), 146u);
        const auto second = parseVolume(volumes[1]);
        // The filler took none of B, so the second volume carries the full length under an S, as
        // if the first try had not been made.
        EXPECT_EQ(second[0].dataLength, 90);
        EXPECT_EQ(second[0].data, b);
    }
    {
        SCOPED_TRACE("a piece after a T goes on as T, then ends as I and B");
        DriveRig rig{{'A', "stack:A,300"}};
        rig.useDrives("A");
        // The second disk has room for one header only.
        rig.putFile(rig.medium('A', 2), "OTHER.DAT", patterned(277), setDate, setTime);
        startStaging(rig, CommandKind::Backup);
        const Bytes a = patterned(100, 1), b = patterned(700, 2);
        stage(join({fileRecord("C:\\A", a), fileRecord("C:\\B", b)}));
        rig.console.addKeys("xxx");
        finishCommand();
        const auto volumes = volumesOn(rig, 'A');
        // Of B's 700 bytes 154 go on disk 1, none on disk 2, where 300 - 277 leaves 23, and 277 on
        // disk 3. The remaining 269 end on disk 4. The empty piece on disk 2 does not count, so B
        // goes on after it in the usual order.
        EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"ST", "D", "I", "BZ"}));
        EXPECT_EQ(filesIn(volumes).at("C:\\B"), b);
    }
}

TEST(Staging, TheWritersUnfinishedRecordIsCopiedToTheEndOfTheCopy) {
    DriveRig rig{{'A', "stack:A,300"}};
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    const Bytes a = patterned(100, 1), b = patterned(400, 2);
    const Bytes first = fileRecord("C:\\A", a);
    // The directory said 50 bytes; the file (or its packed stream) is longer.
    stage(join({first, fileRecord("C:\\B", b, 50)}));
    rig.console.addKeys("x");
    // The writer's own record, which the copy must leave alone.
    blockHeader.kind = Single;
    blockHeader.dataLength = 77;
    filePath = {'C', ':', '\\', 'N', 'E', 'X', 'T'};

    StagingResult result;
    // The first argument is the offset of the unfinished record's header in the temporary file,
    // here 123. From there on the copy takes the bytes up to the file position and ignores the 50
    // in the header.
    ASSERT_EQ(copyTempToVolumes(static_cast<std::int32_t>(first.size()), result), 0);
    EXPECT_EQ(blockHeader.dataLength, 77);
    EXPECT_EQ(std::string(filePath.data()), "C:\\NEXT");
    // The result describes the piece still open on the second volume: its kind, its header at
    // offset 0, and the 246 data bytes already behind it.
    EXPECT_EQ(result.kind, 'T');
    EXPECT_EQ(result.headerPos, 0);
    EXPECT_EQ(result.pieceLength, 400 - (300 - 123 - 23));
    // The output has moved from the temporary file to the second volume, at position 23 + 246 =
    // 269, so the writer can append at once.
    EXPECT_EQ(volumeCursor.handle, stagingFile.currentVolume);
    EXPECT_EQ(fileSystem().seek(stagingFile.handle, 0, Whence::current), 123 + 23 + 400);
    EXPECT_EQ(fileSystem().seek(volumeCursor.handle, 0, Whence::current), 23 + result.pieceLength);
    ASSERT_EQ(closeOutputVolume(), 0);
    const auto volumes = volumesOn(rig, 'A');
    ASSERT_EQ(volumes.size(), 2u);
    const auto cut = parseVolume(volumes[0]);
    EXPECT_EQ(kindsOf(cut), "ST");
    // The piece left on the full volume got its true length, not the 50 of the staged header.
    EXPECT_EQ(cut[1].dataLength, 154);
    // The piece on the second volume is left for the writer to finish.
    EXPECT_EQ(volumes[1].size(), static_cast<std::size_t>(23 + result.pieceLength));
    EXPECT_EQ(volumes[1][0], 'T');
    Bytes joined = cut[1].data;
    joined.insert(joined.end(), volumes[1].begin() + 23, volumes[1].end());
    EXPECT_EQ(joined, b);
}

TEST(Staging, AHeaderLeftBeyondTheEndOfTheCopyIsNotCopied) {
    DriveRig rig{{'A', "stack:A,1000"}};
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    const Bytes first = fileRecord("C:\\A", patterned(100));
    stage(join({first, Bytes(10, 'h')}));
    // The copy ends at the file position, not at the file's size: from 123 on, the ten bytes still
    // in the file count as leftovers.
    ASSERT_EQ(fileSystem().seek(stagingFile.handle, static_cast<std::int32_t>(first.size()), Whence::set), 123);

    StagingResult result;
    // With no unfinished record the result still describes the last record copied.
    ASSERT_EQ(copyTempToVolumes(noUnfinishedRecord, result), 0);
    EXPECT_EQ(result.kind, 'S');
    EXPECT_EQ(result.pieceLength, 100);
    ASSERT_EQ(closeOutputVolume(), 0);
    EXPECT_EQ(volumesOn(rig, 'A'), std::vector<Bytes>{first});
}

TEST(Staging, AnEmptyTemporaryFileStillReachesTheFirstVolumeOrTheSetsEnd) {
    {
        SCOPED_TRACE("Backup with nothing to save");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        startStaging(rig, CommandKind::Backup);
        volumeCursor.handle = noHandle;  // no file ever pointed the output at the temporary file
        finishCommand();
        EXPECT_EQ(rig.console.all(),
                  "Write temporary file to backup disk.\nTemporary file size : 0\n"
                  "Backup disk No. 0.  [A:TOVAXXXX.000]\n");
        EXPECT_EQ(volumesOn(rig, 'A'), std::vector<Bytes>{endRecordBytes()});
        expectEveryVolumeStamped(rig, 'A');
        EXPECT_FALSE(fsys::exists(tempDirOf(rig) / "TOVA_TMP.$$$"));
    }
    {
        SCOPED_TRACE("Append with nothing new, under -d");
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        // The set already ends in an end record. The volume must come out byte for byte the same,
        // so the new end record takes the old one's place instead of following it.
        const Bytes set = join({fileRecord("C:\\A", patterned(30)), endRecordBytes()});
        rig.putFile(rig.medium('A', 1), "TOVAXXXX.000", set, setDate, setTime);
        startStaging(rig, CommandKind::Append);
        volumeCursor.handle = noHandle;
        options.confirmDelete = false;
        finishCommand();
        EXPECT_EQ(volumesOn(rig, 'A'), std::vector<Bytes>{set});
        expectEveryVolumeStamped(rig, 'A');
    }
}

TEST(Staging, CopiesGoOnInTheOpenVolumeAndANewCommandStartsItsOwn) {
    DriveRig rig{{'A', "stack:A,1000"}};
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    const Bytes a = fileRecord("C:\\A", patterned(100, 1));
    const Bytes b = fileRecord("C:\\B", patterned(200, 2));
    const Bytes c = fileRecord("C:\\C", patterned(50, 3));
    stage(a);
    StagingResult result;
    // Offset 0 makes A itself the writer's unfinished record. The copy leaves the volume open just
    // behind it, and B is written there directly.
    ASSERT_EQ(copyTempToVolumes(0, result), 0);
    // The writer goes on straight on the volume, rolls over, and stages the next file.
    ASSERT_EQ(fileSystem().write(volumeCursor.handle, b), static_cast<std::int32_t>(b.size()));
    rig.console.addKeys("x");
    ASSERT_EQ(openNextOutputVolume(), 0);
    // Rolling over must move currentVolume along with the cursor; otherwise the next copy would go
    // to the volume just closed.
    EXPECT_EQ(stagingFile.currentVolume, volumeCursor.handle);
    // A new temporary file may be started while a volume is open. The cursor turns to it, and
    // stagingFile.currentVolume remembers where the copy has to go on.
    ASSERT_EQ(createTempFile(), 0);
    volumeCursor.handle = stagingFile.handle;
    stage(c);
    rig.console.clearOutput();
    finishCommand();
    // The copy carries on in the volume already open, so it asks for no disk.
    EXPECT_EQ(rig.console.all().find("Backup disk No."), std::string::npos) << rig.console.all();
    EXPECT_EQ(volumesOn(rig, 'A'), (std::vector<Bytes>{join({a, b}), join({c, endRecordBytes()})}));
    expectEveryVolumeStamped(rig, 'A');

    // The next command line of a control file: its own first volume.
    resetDefaults();
    // Were the old volume still remembered, the next command would write its records behind the
    // previous set.
    EXPECT_EQ(stagingFile.currentVolume, noHandle);
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    stage(a);
    rig.console.addKeys("x");
    rig.console.clearOutput();
    ASSERT_EQ(finishStaging(), 0);
    EXPECT_NE(rig.console.all().find("Backup disk No. 0.  [A:TOVAXXXX.000]\n"), std::string::npos)
        << rig.console.all();
}

TEST(Staging, ADiskErrorDuringTheCopyIsRetriedWithoutAGap) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    const Bytes data = patterned(20000, 5);
    stage(fileRecord("C:\\D", data));
    // Drive 0 is A:, and its third write fails: the header is the first, 8192 bytes of data the
    // second, the next chunk the third.
    rig.faults().failOn(FsOp::write, 0, 3, dosError::writeFault);
    rig.console.addKeys("r");
    finishCommand();
    EXPECT_NE(rig.console.all().find("\aError ? [A:] (Exit = ESC / MSDOS = D / Retry = other)\n"),
              std::string::npos);
    // Equal data shows that the retry repeats the failed chunk at the right place, neither
    // skipping nor doubling it.
    EXPECT_EQ(filesIn(volumesOn(rig, 'A')).at("C:\\D"), data);
}

TEST(Staging, ESCAndYEndTheCopyAndTheTemporaryFileStays) {
    DriveRig rig{{'A', "stack:A"}};
    rig.useDrives("A");
    startStaging(rig, CommandKind::Backup);
    const Bytes a = fileRecord("C:\\A", patterned(10, 1));
    stage(join({a, fileRecord("C:\\B", patterned(10, 2))}));
    // Waiting keys are noticed during the copy when input is a keyboard; piped input is left for
    // real questions.
    rig.console.keyboard = true;
    // ESC brings up the question, q is no answer and brings it up again, and Y confirms. The stop
    // comes between records, so A is whole on the volume and B is absent.
    rig.console.addKeys("\x1bqY");
    EXPECT_EQ(finishStaging(), -1);
    EXPECT_NE(rig.console.err().find("Abort ? y/n \nAbort ? y/n Y\n"), std::string::npos) << rig.console.err();
    // The temporary file keeps the records that were not copied; its handle is closed all the
    // same.
    EXPECT_TRUE(fsys::exists(tempDirOf(rig) / "TOVA_TMP.$$$"));
    EXPECT_EQ(stagingFile.handle, noHandle);
    ASSERT_EQ(closeOutputVolume(), 0);
    EXPECT_EQ(volumesOn(rig, 'A'), std::vector<Bytes>{a});
}

// A record broken off midway must not look like a file, so its header is turned into a filler
// whose length covers what was written.
TEST(Staging, ACopyThatGivesUpInsideARecordLeavesAFillerOfTheBytesThere) {
    struct Case {
        const char* what;
        std::string keys;   // on the keyboard
        int failingWrite;   // of A:, 0 for none
        std::string kinds;
    } cases[] = {
        // N after the whole record, Y after the writer's unfinished one.
        {"ESC and Y after the writer's unfinished record", "\x1bn\x1by", 0, "SD"},
        // The header, one chunk, then the next chunk fails.
        {"a write of the volume that fails", "", 5, "SD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig{{'A', "stack:A"}};
        rig.useDrives("A");
        startStaging(rig, CommandKind::Backup);
        const Bytes first = fileRecord("C:\\A", patterned(100, 1));
        // The writer's record: the directory said 50 bytes, 20000 are there.
        stage(join({first, fileRecord("C:\\B", patterned(20000, 2), 50)}));
        rig.console.keyboard = !c.keys.empty();
        rig.console.addKeys(c.keys);
        // A takes writes 1 and 2, the header of B is write 3 and its first chunk write 4, so write
        // 5 fails with data already on the volume.
        if (c.failingWrite) rig.faults().failOn(FsOp::write, 0, c.failingWrite, std::nullopt);

        StagingResult result;
        EXPECT_EQ(copyTempToVolumes(static_cast<std::int32_t>(first.size()), result), -1);
        ASSERT_EQ(closeOutputVolume(), 0);
        const auto volumes = volumesOn(rig, 'A');
        ASSERT_EQ(volumes.size(), 1u);
        const auto records = parseVolume(volumes[0]);
        ASSERT_EQ(kindsOf(records), c.kinds);
        const ParsedRecord& dead = records.back();
        EXPECT_GT(dead.dataLength, 0);
        // The filler ends exactly where the volume does, so a reader that skips it lands on the
        // end and not inside stray data.
        EXPECT_EQ(volumes[0].size(), dead.offset + dead.headerLength + static_cast<std::size_t>(dead.dataLength));
    }
}
