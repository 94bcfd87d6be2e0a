// The damaged-volume scan and its dialogue over volumes laid out byte by
// byte: candidates confirmed by the record after them or by the end of the
// volume, candidates rejected, the windows' seams, and the dialogue's answers
// in both languages.
#include <gtest/gtest.h>

#include "archive/scan.h"
#include "archive/volumes.h"
#include "run/blocks.h"
#include "run/options.h"
#include "support/cp932.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;

namespace {

// Equals the size of the copy buffer below; the seam cases place a candidate by its distance from
// this boundary, which works because they scan from offset 0.
constexpr std::size_t window = 32768;

// A header's first 18 bytes: kind, header length, mark, data length, the rest zero.
Bytes header(char kind, std::uint8_t headerLength, std::int32_t dataLength, const char* mark = "-tv0-") {
    Bytes b{static_cast<std::uint8_t>(kind), headerLength};
    for (int i = 0; i < 5; ++i) b.push_back(static_cast<std::uint8_t>(mark[i]));
    // Low byte first. The cast to unsigned keeps the shifts well defined for negative lengths: -29
    // goes out as E3 FF FF FF.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(dataLength) >> (8 * i)));
    b.resize(18, 0);
    return b;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes file(const std::string& name, std::size_t size) {
    RecordSpec r;
    r.name = name;
    r.data = Bytes(size, 'd');
    return recordBytes(r);
}

// The volume open on C: at `from`, with the copy buffer the entry would reserve.
class Scan : public ::testing::Test {
protected:
    DriveRig rig;
    Bytes copyBuffer = Bytes(window, 0);

    // Returns void because the ASSERT_ macros leave the function they stand in with a plain
    // return. The seek comes last, so the scan starts at `from` and not at the start of the
    // volume.
    void open(const Bytes& volume, std::int32_t from) {
        rig.putFile(rig.dir / "c", "V.BIN", volume, 0, 0);
        volumeCursor.handle = fileSystem().open("C:\\V.BIN", OpenMode::read);
        ASSERT_GE(volumeCursor.handle, 0);
        ASSERT_EQ(fileSystem().seek(volumeCursor.handle, from, Whence::set), from);
        blocks.copyBuffer = copyBuffer;
    }
    // A seek by zero from the current place reports the offset without moving it.
    std::int32_t position() { return fileSystem().seek(volumeCursor.handle, 0, Whence::current); }
    // The loops below also call this after each case, and the framework calls it once more at the
    // end. Resetting the handle makes that second call harmless, and a case cut short by an
    // ASSERT_ still gets its volume closed.
    void TearDown() override {
        if (volumeCursor.handle != noHandle) fileSystem().close(volumeCursor.handle);
        volumeCursor.handle = noHandle;
    }
};

}  // namespace

// A candidate's next record is expected at its offset + header length + data length. The chance
// 'S' at 10 points to 10 + 29 + 30 = 69, which holds zeros, so the scan goes on to the real record
// at 128. With lengths 29 and -29, or 0 and 0, the sum leads back to the candidate, which must not
// confirm itself. The 'T' piece at 70000 points to 70529, past the volume's end at 70429, and is
// accepted. Kind, header length and mark take seven bytes, so a candidate with only six in a
// window has to be met again in the next.
TEST_F(Scan, FindsTheFirstCandidateThatTheNextRecordConfirms) {
    // The end record is there to confirm the file record before it.
    const Bytes real = join({file("C:\\REAL.TXT", 40), endRecordBytes()});
    struct Case {
        const char* what;
        Bytes volume;
        std::int32_t from;
        std::int32_t found;  // -1: nothing
    } cases[] = {
        {"after the damaged byte", join({Bytes{'X'}, zeros(99), real}), 1, 100},
        {"data holding a kind letter and a mark by chance",
         join({zeros(10), header('S', 29, 30), zeros(100), real}), 0, 10 + 18 + 100},
        {"a data length that points back at the candidate itself",
         join({zeros(10), header('S', 29, -29), zeros(50), real}), 0, 10 + 18 + 50},
        {"a header length that points the next record at the candidate", join({zeros(3), header('B', 0, 0), zeros(20), real}), 0,
         3 + 18 + 20},
        {"the candidate six bytes before the end of a full window, seen by the next one",
         join({zeros(window - 6), real}), 0, static_cast<std::int32_t>(window - 6)},
        {"the candidate seven bytes before the end of a full window",
         join({zeros(window - 7), real}), 0, static_cast<std::int32_t>(window - 7)},
        {"a first piece that reaches the end of the volume, on its own header",
         join({zeros(70000), header('T', 29, 500), Bytes(11, 'n'), Bytes(400, 'd')}), 5, 70000},
        {"an end record cut to its first seven bytes", join({zeros(40), Bytes{'Z', 18, '-', 't', 'v', '1', '-'}}),
         0, 40},
        {"a damaged end record: nothing after it", join({Bytes{'?'}, Bytes(17, 'x')}), 1, -1},
        {"six bytes after the damage", Bytes{'?', 'S', 29, '-', 't', 'v', '0'}, 1, -1},
        {"noise only", zeros(3 * window + 100), 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.volume, c.from);
        ASSERT_EQ(scanForRecord(), c.found < 0 ? -1 : 0);
        if (c.found >= 0) {
            // Success leaves the volume positioned on the first byte of the record found, not
            // after its header.
            EXPECT_EQ(position(), c.found);
        }
        TearDown();
    }
}

TEST_F(Scan, TheDialogueAsksFirstAndSaysWhenNothingIsFound) {
    const std::string question = "Backup disk may be broken.\n"
                                 "Abort = ESC / Try to get some files in remains of this disk = other\n";
    const std::string japaneseQuestion = sjis("バックアップディスクが壊れているみたいです。\n"
                                              "中止 = ESC / このdiskの残りから，ファイル救出を試みる = other\n");
    // The record starts at offset 1, right where the scan begins, so a successful dialogue must
    // leave the position at 1.
    const Bytes found = join({Bytes{'?'}, file("C:\\A.TXT", 3), endRecordBytes()});
    const Bytes none = join({Bytes{'?'}, zeros(100)});
    struct Case {
        const char* what;
        Bytes volume;
        std::string keys;
        bool japanese;
        int result;
        std::string err;
    } cases[] = {
        {"ESC gives up at once", found, "\x1b", false, -1, question},
        {"another key finds the record", found, "r", false, 0, question},
        {"nothing to find", none, "r", false, -1, question + "Sorry,not found.\n"},
        {"in Japanese", none, "r", true, -1, japaneseQuestion + sjis("残念ですが見つかりません。\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.volume, 1);
        options.japanese = c.japanese;
        rig.console.clearOutput();
        rig.console.addKeys(c.keys);
        EXPECT_EQ(damagedVolumeDialogue(), c.result);
        EXPECT_EQ(rig.console.err(), c.err);
        // Question and failure message both belong to the error stream; standard output stays
        // empty whatever the answer.
        EXPECT_EQ(rig.console.out(), "");
        if (c.result == 0) {
            EXPECT_EQ(position(), 1);
        }
        TearDown();
    }
}
