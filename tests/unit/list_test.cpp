// List over sets built byte for byte: the rows of every layout and kind, the
// ratio field and the totals, the path cut into lines of the screen width,
// reverse video for files newer on the disk, several volumes, failures, sums
// beyond 32 bits and damaged volumes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "archive/record.h"
#include "front/entry.h"
#include "front/entry_messages.h"
#include "platform/dos.h"
#include "reading/list.h"
#include "support/backup_rig.h"
#include "support/set_builder.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

const std::string titleLine = std::string(text::title) + "\n";
// Begins with the blank line that parts it from the date line, so counting this text counts the
// headings of volumes.
const std::string heading =
    "\nattr   date   time     size      packed    (%)  crc  M        name           \n"
    "---- -------- ----- ---------- ---------- ---- ----  - ------------------------\n";
// Ends every line of a row, reversed or not, and includes the line feed. An expected name followed
// by this has nothing after it on its line, and the number of resets is the number of lines
// printed for rows.
const std::string reset = "\x1b[0m\n";
const std::string reverse = "\x1b[7m";
const std::string change = "Change backup disk in [A:] and hit any key.\n";

// "File list in ..." and the set's date line for volume n of a set made by putSet.
std::string volumeLines(int n) {
    // The number goes straight after ".00", so n has to stay between 0 and 9.
    return "File list in 'A:TOVAXXXX.00" + std::to_string(n) + "' (backup disk No. " + std::to_string(n) +
           ").\nBackup date & time  1995/06/15 12:34:56 \n";
}

struct Listed {
    int result;
    std::string out;  // after the title line, "Complete." included
    std::string err;
};

// Runs the L command on drive A and returns what it printed. Extra options follow the fixed ones.
// The console is cleared at the end, so a second call on the same rig sees its own output only;
// the media and drives are left as they are.
Listed list(DriveRig& rig, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"L", "-fA"});
    const int result = rig.run(args);
    std::string out = rig.console.out();
    // Only a title at the very start is taken off; one printed later stays in the text and upsets
    // the comparisons.
    if (out.compare(0, titleLine.size(), titleLine) == 0) out.erase(0, titleLine.size());
    Listed l{result, out, rig.console.err()};
    rig.console.clearOutput();
    return l;
}

// Builds a record whose data is a pattern of the wanted length, not the output of a packer:
// `packed` only selects the layout and the method. The listing works from headers and lengths, so
// that is enough. Original size and CRC are left to the caller; a CRC not set shows as 0000.
// dataLength must not be negative, as it becomes a size.
RecordSpec listedRecord(char kind, const std::string& name, std::int32_t dataLength, bool packed) {
    RecordSpec r;
    r.kind = kind;
    r.name = name;
    r.data = patterned(static_cast<std::size_t>(dataLength), static_cast<std::uint32_t>(name.size()));
    r.packed = packed;
    r.method = packed ? Lzss : Stored;
    r.date = fileDate;
    r.time = fileTime;
    return r;
}

std::size_t count(const std::string& text, const std::string& what) { return occurrences(text, what); }

// Makes the file at `path` `size` bytes long without writing them, then puts
// `tail` after them; the file keeps its date and time.
void growSparse(const fsys::path& path, std::uintmax_t size, const Bytes& tail = {}) {
    // The stamp is taken before the first change, since both the resize and the append would renew
    // it.
    const auto stamp = fsys::last_write_time(path);
    fsys::resize_file(path, size);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
    // named stream the write could come after the stamp is restored and change it again.
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    fsys::last_write_time(path, stamp);
}

}  // namespace

// Compares the whole output, so blank lines, bells and column positions count too. A change to the
// layout of the listing shows up here first.
TEST(List, TheWorkedExampleRowForRowOverTwoVolumes) {
    DriveRig rig{{'A', "stack:A"}};
    RecordSpec memo = listedRecord('S', "C:\\DOC\\MEMO.TXT", 5000, true);
    // 0x21 is read-only and archive, shown as "r--a".
    memo.attributes = 0x21;
    memo.date = packDosDate(1995, 3, 14);
    memo.time = packDosTime(10, 5, 0);
    memo.originalSize = 12000;
    memo.crc = 0x1A2B;
    RecordSpec readme = listedRecord('S', "C:\\DOC\\README.TXT", 512, false);
    readme.date = packDosDate(1994, 12, 1);
    readme.time = packDosTime(9, 30, 0);
    readme.crc = 0x00FF;
    RecordSpec top = listedRecord('T', "C:\\DATA\\BIG.DAT", 30000, true), bottom = listedRecord('B', "C:\\DATA\\BIG.DAT", 15000, true);
    // Both pieces of a split file carry the size of the whole file, 100000, while each has its own
    // data length and CRC.
    for (RecordSpec* r : {&top, &bottom}) {
        r->date = packDosDate(1995, 1, 2);
        r->time = packDosTime(8, 0, 0);
        r->originalSize = 100000;
    }
    top.crc = 0x1234;
    bottom.crc = 0x5A3C;
    // Each element is the content of one volume. The first has no end record, which is why the
    // listing asks for the second.
    putSet(rig, {join({recordBytes(memo), recordBytes(readme), recordBytes(top)}),
                 join({recordBytes(bottom), endRecordBytes(true)})});
    // Answers the one prompt for a change of disk.
    rig.console.addKeys("x");

    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    // The first piece shows "->" since the ratio is not known until the last; that one shows 45.0,
    // from 30000 + 15000 of 100000. The totals count the original size of the split file once but
    // the data of both pieces.
    EXPECT_EQ(l.out, "=== BACKUP LIST ===\n" + volumeLines(0) + heading +
                         "r--a 95/03/14 10:05      12000       5000 41.7 1A2B    C:\\DOC\\MEMO.TXT" + reset +
                         "---a 94/12/01 09:30        512 <not pack>      00FF    C:\\DOC\\README.TXT" + reset +
                         "---a 95/01/02 08:00     100000(     30000) ->  1234  < C:\\DATA\\BIG.DAT" + reset + "\n" +
                         "\a" + volumeLines(1) + heading +
                         "---a 95/01/02 08:00     100000(     15000)45.0 5A3C  > C:\\DATA\\BIG.DAT" + reset + "\n" +
                         // 12000 + 512 + 100000 against 5000 + 512 + 45000
                         "\n Total 112512    Packed 50512   Ratio 44.9%\n"
                         "Complete.\n");
    EXPECT_EQ(l.err, change);
}

// Below 100 percent the field has one decimal, from there on a blank and whole percents, and for
// an original size of 0 it is "--.-". It is four characters wide in each case, which keeps the CRC
// column in place. 9995 of 10000 is 99.95: the tenth rounds from 9.5 to 10, of which the 0 is
// shown, giving 99.0. 4567891 of 9876543 is 46.2499 percent and reads 46.3, where rounding once to
// the nearest tenth would give 46.2.
TEST(List, RatioFieldKeepsTheDigitsOfItsThreeRanges) {
    struct Case {
        std::int64_t packed, original;
        const char* field;
    } cases[] = {
        {5000, 12000, "41.7"},  {45000, 100000, "45.0"}, {300, 700, "42.9"},   {13000, 12000, " 108"},
        {0, 500, " 0.0"},       {0, 0, "--.-"},          {7, 0, "--.-"},       {12000, 12000, " 100"},
        // The tenth is rounded on its own; the whole part takes no carry.
        {999, 1000, "99.9"},    {9995, 10000, "99.0"},   {1999999, 2000000, "99.0"},
        {4567891, 9876543, "46.3"},
        // Not smaller when packed, past where 100 * p overflows 32 bits.
        {31000000, 30000000, " 103"}, {3000000000, 2000000000, " 150"},
    };
    for (const Case& c : cases) EXPECT_EQ(ratioField(c.packed, c.original), c.field) << c.packed << "/" << c.original;

    // The figure of the totals line differs from the field of a row in two ways: it carries a
    // percent sign, and with nothing to divide by it is empty and not dashes.
    struct Total {
        std::int64_t packed, original;
        const char* figure;
    } totals[] = {
        {0, 0, ""},
        {512, 512, " 100%"},
        {50512, 112512, "44.9%"},
        {0, 500, " 0.0%"},
        {3000000000, 3000000000, " 100%"},
        {4000000000, 5000000000, "80.0%"},
    };
    for (const Total& t : totals)
        EXPECT_EQ(totalsRatio(t.packed, t.original), t.figure) << t.packed << "/" << t.original;
}

TEST(List, KindMarksComeFromTheTable) {
    // The two strings are paired by position: 'T' with '<', 'B' with '>', and the four small
    // letters with '*'. A new kind needs a character in both, at the same place.
    const std::string kinds = "STIBDstib";
    const std::string marks = " <->^****";
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(kindMark(static_cast<std::uint8_t>(kinds[i])), marks[i]) << kinds[i];
    // 'Z' is never listed and has no pair; nor has any byte that is no kind.
    for (int b : {0, int{'Z'}, int{'d'}, int{'z'}, int{'Q'}, int{' '}, int{'*'}, int{'?'}, 0x80, 0xFF})
        EXPECT_EQ(kindMark(static_cast<std::uint8_t>(b)), '?') << b;
}

// Nothing follows "Ratio" but its blank, not even a percent sign, because the original sizes add
// up to 0.
TEST(List, AnEmptySetHasHeadingsNoRowsAndNoRatio) {
    DriveRig rig{{'A', "stack:A"}};
    putSet(rig, {endRecordBytes()});
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "=== BACKUP LIST ===\n" + volumeLines(0) + heading + "\n" +
                         "\n Total 0    Packed 0   Ratio \n"
                         "Complete.\n");
}

TEST(List, PlainAndStoredRecordsAreNotPackedAndTotalAHundredPercent) {
    DriveRig rig{{'A', "stack:A"}};
    // A record in the packed layout whose method is Stored is listed like a plain one: "<not
    // pack>", with the data length 300 as its size.
    RecordSpec storedInPacked = listedRecord('S', "C:\\B.BIN", 300, true);
    storedInPacked.method = Stored;
    storedInPacked.originalSize = 999;  // not looked at for a stored record
    RecordSpec empty = listedRecord('S', "C:\\EMPTY", 0, true);
    // With no data there was nothing to choose a method for, so Undecided is valid here and the
    // row gets no '?'.
    empty.method = Undecided;
    putSet(rig, {join({recordBytes(listedRecord('S', "C:\\A.TXT", 700, false)), recordBytes(storedInPacked),
                       recordBytes(listedRecord('T', "C:\\C.BIN", 40, false)), endRecordBytes()})});
    Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(count(l.out, "<not pack>"), 3u) << l.out;
    EXPECT_NE(l.out.find("        300 <not pack>      0000    C:\\B.BIN"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("         40 <not pack>      0000  < C:\\C.BIN"), std::string::npos) << l.out;
    // 700 + 300 + 40. The set ends after the first piece of C.BIN, and the listing takes that
    // without an error.
    EXPECT_NE(l.out.find("\n Total 1040    Packed 1040   Ratio  100%\n"), std::string::npos) << l.out;

    // A packed file of size 0 has no ratio and adds nothing.
    putSet(rig, {join({recordBytes(empty), endRecordBytes(true)})});
    l = list(rig);
    EXPECT_NE(l.out.find("---a 94/03/14 09:26          0          0 --.- 0000    C:\\EMPTY" + reset), std::string::npos)
        << l.out;
    EXPECT_NE(l.out.find("\n Total 0    Packed 0   Ratio \n"), std::string::npos) << l.out;
}

// The '*' replaces the '<' and '>' of split files, but the "->" in the ratio column stays, as it
// depends on the piece and not on the deletion. Deleted files count in full: 10 + 160 + 600
// against 10 + 80 + 100 + 50 is 240 of 770, or 31.2 percent.
TEST(List, DeletedRecordsAreMarkedAndCounted) {
    DriveRig rig{{'A', "stack:A"}};
    RecordSpec top = listedRecord('t', "C:\\SPLIT", 100, true), bottom = listedRecord('b', "C:\\SPLIT", 50, true);
    top.originalSize = bottom.originalSize = 600;
    RecordSpec whole = listedRecord('s', "C:\\GONE", 80, true);
    whole.originalSize = 160;
    putSet(rig, {join({recordBytes(listedRecord('s', "C:\\OLD.TXT", 10, false)), recordBytes(whole), recordBytes(top)}),
                 join({recordBytes(bottom), endRecordBytes()})});
    rig.console.addKeys("x");
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    EXPECT_NE(l.out.find("         10 <not pack>      0000  * C:\\OLD.TXT"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("        160         80 50.0 0000  * C:\\GONE"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("        600(       100) ->  0000  * C:\\SPLIT"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("        600(        50)25.0 0000  * C:\\SPLIT"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\n Total 770    Packed 240   Ratio 31.2%\n"), std::string::npos) << l.out;
}

TEST(List, PathsAreCutIntoLinesOfTheScreenWidth) {
    DriveRig rig{{'A', "stack:A"}};
    const std::string thirty = "C:\\DIRECTORY\\SUBDIR\\FILE12.TXT";
    ASSERT_EQ(thirty.size(), 30u);
    std::string longPath = "C:";
    while (longPath.size() < 130) longPath += "\\ABCDEFGH";
    // 130 bytes are more than the widest line of 127 holds, so this path wraps in every case
    // below.
    longPath.resize(130);
    putSet(rig, {join({recordBytes(listedRecord('S', thirty, 1, false)), recordBytes(listedRecord('S', longPath, 1, false)),
                       endRecordBytes()})});
    // The columns before the name take 55 places, so continuation lines start right under it. With
    // 80 columns 24 bytes follow, and the last column of the screen stays free.
    const std::string blanks(55, ' ');

    Listed l = list(rig);
    // The default width cuts the 30 bytes into 24 and 6.
    EXPECT_NE(l.out.find("    " + thirty.substr(0, 24) + reset + blanks + thirty.substr(24) + reset), std::string::npos)
        << l.out;

    // Width columns - 56, at least one byte and at most 127 per line.
    auto lines = [&](const std::string& path, std::size_t width) {
        std::string text;
        for (std::size_t at = 0; at < path.size(); at += width)
            text += (at ? blanks : "") + path.substr(at, width) + reset;
        return text;
    };
    // 0 and 40 columns would give a width below zero and are raised to 1; 57 gives exactly 1. 183
    // gives exactly 127, and 200 would give 144 but is held at 127.
    struct Case {
        const char* columns;
        std::size_t width;
    } cases[] = {{"-c0", 1}, {"-c40", 1}, {"-c57", 1}, {"-c81", 25}, {"-c183", 127}, {"-c200", 127}};
    for (const Case& c : cases) {
        l = list(rig, {c.columns});
        EXPECT_EQ(l.result, 0) << c.columns;
        // The "---a" of the next row directly after the last piece shows that no empty or extra
        // line was printed; for the second path the closing line feed does the same.
        EXPECT_NE(l.out.find("    " + lines(thirty, c.width) + "---a"), std::string::npos) << c.columns << l.out;
        EXPECT_NE(l.out.find("    " + lines(longPath, c.width) + "\n"), std::string::npos) << c.columns << l.out;
    }
}

// A wrap that would fall between the two bytes of a double-byte character
// ends the line one byte earlier, and the character begins the next one.
TEST(List, TheWrapNeverCutsADoubleByteCharacter) {
    // "C:\" and these 19 letters make 22 bytes. With a backslash added, a character after them has
    // its first byte in place 24, the last of the line, and its second in the next; without the
    // backslash it just fits.
    const std::string a19(19, 'A');
    std::string manyKanji = "C:\\";
    for (int i = 0; i < 30; ++i) manyKanji += "\x8f\x91";  // 書
    // The lines each path must fall into. In the run of characters the first line holds 3 + 20
    // bytes, one short of the width, the second the full 24, and the last the remaining 16. The
    // second byte 5C has the value of a backslash, and must not be taken for one. At a width of 1
    // no double-byte character fits, so bytes are cut after all; otherwise the listing could not
    // advance.
    struct Case {
        const char* what;
        std::string path;
        const char* columns;
        std::vector<std::string> lines;
    } cases[] = {
        {"書 across the cut", "C:\\" + a19 + "\\\x8f\x91\\NAME.TXT", "-c80",
         {"C:\\" + a19 + "\\", "\x8f\x91\\NAME.TXT"}},
        {"ソ (second byte 5C) across the cut", "C:\\" + a19 + "\\\x83\x5c.TXT", "-c80",
         {"C:\\" + a19 + "\\", "\x83\x5c.TXT"}},
        {"a character that ends at the cut", "C:\\" + a19 + "\x8f\x91\\NAME.TXT", "-c80",
         {"C:\\" + a19 + "\x8f\x91", "\\NAME.TXT"}},
        {"lines of characters", manyKanji, "-c80",
         {manyKanji.substr(0, 23), manyKanji.substr(23, 24), manyKanji.substr(47)}},
        {"a line of one byte cuts bytes", "C:\x8f\x91", "-c57", {"C", ":", "\x8f", "\x91"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig{{'A', "stack:A"}};
        putSet(rig, {join({recordBytes(listedRecord('S', c.path, 1, false)), endRecordBytes()})});
        std::string shown;
        for (const std::string& line : c.lines) shown += (shown.empty() ? "" : std::string(55, ' ')) + line + reset;
        const Listed l = list(rig, {c.columns});
        EXPECT_EQ(l.result, 0);
        // The text is searched as one piece, from the blank before the name to the empty line
        // after the last row, so a cut at any other place fails.
        EXPECT_NE(l.out.find(" " + shown + "\n"), std::string::npos) << l.out;
    }
}

// Newer means strictly newer than the date and time in the record. A file with an equal stamp and
// one missing from the disk are both shown plainly.
TEST(List, OnlyFilesNewerOnTheDiskAreReversedOnEveryLine) {
    DriveRig rig{{'A', "stack:A"}};
    // The files on C: carry the fixture stamp, 2001-02-03 04:05:06.
    for (const char* name : {"NEWER.TXT", "SAME.TXT", "OLDER.TXT", "A_LONG_DIRECTORY_NAME/NEWER.TXT"})
        putOnC(rig, name, textBytes("now"));
    RecordSpec newer = listedRecord('S', "C:\\NEWER.TXT", 3, false);  // 1994
    RecordSpec same = listedRecord('S', "C:\\SAME.TXT", 3, false);
    same.date = fixtureStamp.date;
    same.time = fixtureStamp.time;
    RecordSpec older = listedRecord('S', "C:\\OLDER.TXT", 3, false);
    // Only the date is changed. The row still shows the usual 09:26, which the search for the
    // plain SAME.TXT uses to find the row after it.
    older.date = packDosDate(2005, 1, 1);
    RecordSpec secondEarlier = listedRecord('S', "C:\\SAME.TXT", 3, false);
    secondEarlier.date = fixtureStamp.date;
    // The smallest step a DOS time can express, two seconds. The fixture's seconds are 6, so
    // taking one off touches neither minutes nor hours.
    secondEarlier.time = static_cast<std::uint16_t>(fixtureStamp.time - 1);
    // The directory part is exactly 24 bytes long, so the name breaks before the last backslash.
    // Each line has to switch to reverse again, because the reset at the end of the line before
    // switched it off.
    RecordSpec longNewer = listedRecord('S', "C:\\A_LONG_DIRECTORY_NAME\\NEWER.TXT", 3, true);
    putSet(rig, {join({recordBytes(newer), recordBytes(same), recordBytes(older), recordBytes(secondEarlier),
                       recordBytes(listedRecord('S', "C:\\MISSING.TXT", 3, false)), recordBytes(longNewer),
                       endRecordBytes()})});
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    EXPECT_NE(l.out.find("    " + reverse + "C:\\NEWER.TXT" + reset), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("    C:\\SAME.TXT" + reset + "---a 05/01/01 09:26"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("    C:\\OLDER.TXT" + reset), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("    " + reverse + "C:\\SAME.TXT" + reset), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("    C:\\MISSING.TXT" + reset), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(reverse + "C:\\A_LONG_DIRECTORY_NAME" + reset + std::string(55, ' ') + reverse +
                         "\\NEWER.TXT" + reset),
              std::string::npos)
        << l.out;
    // One for NEWER.TXT, one for the second SAME.TXT and two for the wrapped name.
    EXPECT_EQ(count(l.out, reverse), 4u) << l.out;
}

TEST(List, EveryVolumeHasItsHeadingAndAFillerEndsAVolume) {
    DriveRig rig{{'A', "stack:A"}};
    // A filler closes its volume without closing the set: what follows it on the volume is not
    // listed, and the listing goes on to the next one. It gets no row of its own.
    RecordSpec filler = listedRecord('D', "C:\\CUT", 0, false);
    putSet(rig, {join({recordBytes(listedRecord('S', "C:\\ONE", 5, false)), recordBytes(filler),
                       recordBytes(listedRecord('S', "C:\\HIDDEN.BY.FILLER", 5, false))}),
                 join({recordBytes(filler)}),
                 join({recordBytes(listedRecord('S', "C:\\TWO", 5, false)), endRecordBytes(),
                       recordBytes(listedRecord('S', "C:\\AFTER.END", 5, false))})});
    // One key for each of the two changes of disk.
    rig.console.addKeys("xx");
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(count(l.out, heading), 3u);
    EXPECT_EQ(count(l.out, "Total"), 1u);
    EXPECT_EQ(l.out.find("HIDDEN"), std::string::npos);
    EXPECT_EQ(l.out.find("AFTER"), std::string::npos);
    EXPECT_EQ(l.out.find("CUT"), std::string::npos);
    // A volume that holds only a filler still gets its lines and its heading, with no row between
    // them and the bell of the next change.
    EXPECT_NE(l.out.find(volumeLines(1) + heading + "\n\a" + volumeLines(2)), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\n Total 10    Packed 10   Ratio  100%\nComplete.\n"), std::string::npos) << l.out;
    EXPECT_EQ(l.err, change + change);
}

TEST(List, TheTotalsComeAlsoWhenTheListingFails) {
    DriveRig rig{{'A', "stack:A"}};
    // No end record, so after TWO the set is taken to go on with another volume.
    const Bytes first = join({recordBytes(listedRecord('S', "C:\\ONE", 5, false)), recordBytes(listedRecord('S', "C:\\TWO", 7, false))});
    // The second volume never comes: ESC at the prompt that says it is not there.
    putSet(rig, {first});
    // The first key answers the change prompt, the ESC the prompt that follows when the volume is
    // not found.
    rig.console.addKeys(std::string("x") + char(27));
    Listed l = list(rig);
    EXPECT_EQ(l.result, -1);
    // A bell before the change prompt and one before the not-found prompt.
    EXPECT_NE(l.out.find("C:\\TWO" + reset + "\n\a\a\n Total 12    Packed 12   Ratio  100%\n"), std::string::npos)
        << l.out;
    // The totals are printed in both cases; only "Complete." tells a listing that succeeded from
    // one that did not.
    EXPECT_EQ(l.out.find("Complete."), std::string::npos);
    EXPECT_EQ(l.err, change + "Can't find file 'TOVAXXXX.nnn' in [A:] (Exit = ESC Retry = other)");

    // A read that fails: the rows so far, a line naming the volume, the
    // totals. The first read takes in ONE's header and as much again; the
    // second, for TWO's header past ONE's data, fails.
    putSet(rig, {join({recordBytes(listedRecord('S', "C:\\ONE", 40000, false)),
                       recordBytes(listedRecord('S', "C:\\TWO", 7, false))})});
    // New drives come before the fault is set, so that nothing left from the listing above answers
    // a read or shifts the count of them.
    rig.freshDrives();
    rig.faults().failOn(FsOp::read, 0, 2, dosError::readFault);
    l = list(rig);
    EXPECT_EQ(l.result, -1);
    // ONE is counted with its full 40000 bytes. Rows and totals rest on the header, so they do not
    // wait for the data behind it.
    EXPECT_NE(l.out.find("C:\\ONE" + reset + "\n\n Total 40000    Packed 40000   Ratio  100%\n"), std::string::npos)
        << l.out;
    EXPECT_EQ(l.out.find("TWO"), std::string::npos);
    EXPECT_EQ(l.err, "Can't read backup file 'A:TOVAXXXX.000'.\nList aborted.\n");
}

TEST(List, ARunOfSmallRecordsIsReadAWindowAtATime) {
    DriveRig rig{{'A', "stack:A"}};
    std::vector<Bytes> records;
    for (int i = 0; i < 100; ++i)
        records.push_back(recordBytes(listedRecord('S', "C:\\F" + std::to_string(i), 200 + i, false)));
    records.push_back(endRecordBytes());
    putSet(rig, {join(records)});
    // Cleared after the set is written, so that the count below is that of the listing.
    rig.faults().clear();
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0) << l.err;
    EXPECT_EQ(count(l.out, reset), 100u);
    // About 23 KB of records: one read, and one that finds the end record in the window read after it.
    EXPECT_LE(rig.faults().count(FsOp::read, 0), 2);
}

// The sizes in the headers fit in 32 signed bits; what is derived from them does not. 100 *
// 31000000 is 3100000000 and the two pieces together hold 3000000000 bytes, both above 2147483647.
TEST(List, SizesBeyondThirtyTwoBitsAreSummedAndDividedExactly) {
    DriveRig rig{{'A', "stack:A"}};
    // Volumes whose data the file system does not store (sparse files): a
    // packed file of ~30 MB that did not shrink, and one of 2 GB whose pieces
    // hold 3 GB, so that "packed so far", both totals and 100 * p overflow 32 bits.
    RecordSpec grown = listedRecord('S', "C:\\GROWN.BIN", 0, true);
    // Set apart from the data, which is empty: the header promises bytes that growSparse supplies
    // later.
    grown.dataLength = 31000000;
    grown.originalSize = 30000000;
    RecordSpec top = listedRecord('T', "C:\\HUGE.BIN", 0, true), bottom = listedRecord('B', "C:\\HUGE.BIN", 0, true);
    top.dataLength = bottom.dataLength = 1500000000;
    top.originalSize = bottom.originalSize = 2000000000;
    const Bytes grownHeader = recordBytes(grown), topHeader = recordBytes(top);
    const Bytes bottomHeader = recordBytes(bottom);
    // Only creates the two volume files with their first headers. Both are extended in place
    // below. The media are counted from 1, the volumes from 0.
    putSet(rig, {grownHeader, bottomHeader});
    const fsys::path volume0 = rig.medium('A', 1) / "TOVAXXXX.000", volume1 = rig.medium('A', 2) / "TOVAXXXX.001";
    {
        // The second record of the first volume goes after the first one's data.
        std::uintmax_t at = grownHeader.size() + 31000000u;
        growSparse(volume0, at, topHeader);
        // Without a tail this only lengthens the file to the end of the top piece's data. No end
        // record follows, so the listing moves on to the second volume.
        growSparse(volume0, at + topHeader.size() + 1500000000u);
        growSparse(volume1, bottomHeader.size() + 1500000000u, endRecordBytes(true));
    }
    rig.console.addKeys("x");
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("   30000000   31000000  103 0000    C:\\GROWN.BIN"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(" 2000000000(1500000000) ->  0000  < C:\\HUGE.BIN"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(" 2000000000(1500000000) 150 0000  > C:\\HUGE.BIN"), std::string::npos) << l.out;
    // 30000000 + 2000000000 against 31000000 + 3000000000 is 149.3 percent, shown in whole
    // percents.
    EXPECT_NE(l.out.find("\n Total 2030000000    Packed 3031000000   Ratio  149%\n"), std::string::npos) << l.out;
}

TEST(List, FieldsKeepTheirWidthsWhateverTheHeaderHolds) {
    DriveRig rig{{'A', "stack:A"}};
    // A date and time no clock gives, every attribute, the largest CRC.
    RecordSpec odd = listedRecord('S', "C:\\ODD", 0, false);
    // Read-only, hidden, system and archive together, shown as "rhsa".
    odd.attributes = 0x27;
    // All bits set gives the year 2107, month 15 and day 31, and below it hour 31 and minute 63.
    // The row prints these numbers as they are; each still has two digits, so the columns hold.
    odd.date = 0xFFFF;
    odd.time = 0xFFFF;
    odd.crc = 0xFFFF;
    // A packed file whose original size reads negative, wider than its field.
    RecordSpec negative = listedRecord('S', "C:\\NEG", 7, true);
    negative.crc = 0x0A0B;
    negative.date = packDosDate(2000, 1, 2);
    negative.time = packDosTime(3, 4, 0);
    Bytes negativeBytes = recordBytes(negative);
    // The original size lies in bytes 19 to 22, lowest first. 0x80 in the highest alone makes it
    // -2147483648.
    for (int i = 0; i < 4; ++i) negativeBytes[19 + i] = i == 3 ? 0x80 : 0x00;
    putSet(rig, {join({recordBytes(odd), negativeBytes, endRecordBytes()})});
    const Listed l = list(rig);
    EXPECT_EQ(l.result, 0) << l.err;
    EXPECT_NE(l.out.find("\nrhsa 07/15/31 31:63          0 <not pack>      FFFF    C:\\ODD" + reset), std::string::npos)
        << l.out;
    // The size has eleven characters, so it pushes the rest of the row one place to the right and
    // is not cut. 7 is not smaller than a negative size, so the ratio takes the form with whole
    // percents, here 0.
    EXPECT_NE(l.out.find("\n---a 00/01/02 03:04 -2147483648          7    0 0A0B    C:\\NEG" + reset), std::string::npos)
        << l.out;
}

TEST(List, DamagedBytesAreListedAsFarAsTheirHeadersGo) {
    DriveRig rig{{'A', "stack:A"}};
    Bytes plain = recordBytes(listedRecord('S', "C:\\PLAIN.TXT", 20, false));
    // The first byte of a record is its kind. An unknown one changes only the mark to '?': the row
    // keeps its layout and sizes, and the walk goes on to the next record.
    plain[0] = 'Q';
    RecordSpec packedSpec = listedRecord('S', "C:\\PACKED.BIN", 30, true);
    packedSpec.originalSize = 60;
    Bytes packed = recordBytes(packedSpec);
    packed[0] = 0x00;
    // A name that would drive the terminal shows its control bytes as '?'.
    const Bytes escape = recordBytes(listedRecord('S', std::string("C:\\\x1b[2JX"), 1, false));
    putSet(rig, {join({plain, packed, escape, endRecordBytes()})});
    Listed l = list(rig);
    EXPECT_EQ(l.result, 0);
    EXPECT_NE(l.out.find("         20 <not pack>      0000  ? C:\\PLAIN.TXT" + reset), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("         60         30 50.0 0000  ? C:\\PACKED.BIN" + reset), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("    C:\\?[2JX" + reset), std::string::npos) << l.out;
    // Each reset holds one escape byte, so equal counts mean that none came from the name in the
    // record.
    EXPECT_EQ(count(l.out, "\x1b"), count(l.out, reset));  // no escape but the resets
    // 20 + 60 + 1 against 20 + 30 + 1. 51 of 81 is 62.96 percent; the tenth rounds from 9.6 to 10
    // and shows as 0 without a carry, hence 62.0 and not 63.0.
    EXPECT_NE(l.out.find("\n Total 81    Packed 51   Ratio 62.0%\n"), std::string::npos) << l.out;

    // A packed record whose method no finished record carries (the
    // provisional header of a backup given up) is damaged, as is '*' with data.
    for (std::uint8_t method : {std::uint8_t{0}, std::uint8_t{Undecided}}) {
        RecordSpec provisional = listedRecord('S', "C:\\CUT.BIN", 30, true);
        provisional.method = method;
        provisional.originalSize = 60;
        // The counterpart to the damaged record: the same undecided method, but no data, so its
        // mark stays blank.
        RecordSpec empty = listedRecord('S', "C:\\EMPTY", 0, true);
        empty.method = Undecided;
        putSet(rig, {join({recordBytes(provisional), recordBytes(empty), endRecordBytes()})});
        // The set was replaced under the drives, so they are renewed before it is listed.
        rig.freshDrives();
        l = list(rig);
        EXPECT_NE(l.out.find("         60         30 50.0 0000  ? C:\\CUT.BIN" + reset), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("          0          0 --.- 0000    C:\\EMPTY" + reset), std::string::npos) << l.out;
    }

    // Lengths that point backwards or past the end end the volume after their row.
    const Bytes bad = recordBytes(listedRecord('S', "C:\\BAD", 0, false));
    // Minus the size of the record leads back to its own start, which would list it forever if
    // followed. -1 leads into its last byte, and 0x7FFFFFFF overflows a 32-bit position when the
    // header is added.
    for (std::int32_t length : {-static_cast<std::int32_t>(bad.size()), -1, 1000, 0x7FFFFFFF}) {
        Bytes record = bad;
        // The data length lies in bytes 7 to 10, lowest first. It is made unsigned before the
        // shift, so a negative length gives its plain bit pattern.
        for (int i = 0; i < 4; ++i) record[7 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * i));
        putSet(rig, {join({record, recordBytes(listedRecord('S', "C:\\NEXT", 1, false)), endRecordBytes()})});
        rig.freshDrives();
        // The end record is never reached, so the listing asks for another volume. The first key
        // answers that, and ESC ends the prompt for the volume that is not there.
        rig.console.addKeys(std::string("x") + char(27));
        l = list(rig);
        EXPECT_EQ(l.result, -1) << length;
        EXPECT_EQ(count(l.out, "C:\\BAD" + reset), 1u) << l.out << l.err;
        char size[64];
        // The row shows the length just as the header holds it, negative or too large.
        std::snprintf(size, sizeof size, " %10ld <not pack>      0000    C:\\BAD", static_cast<long>(length));
        EXPECT_NE(l.out.find(size), std::string::npos) << l.out;
        EXPECT_EQ(l.out.find("NEXT"), std::string::npos) << l.out;
    }
}

TEST(List, RandomDamageNeverReadsOutsideItsBuffersAndEnds) {
    // Records and stray bytes cut and shuffled at random: every listing ends
    // with its totals, and with "Complete." exactly when it succeeded.
    std::mt19937 random(8);
    std::vector<Bytes> parts = {recordBytes(listedRecord('S', "C:\\A.TXT", 40, false)),
                                recordBytes(listedRecord('T', "C:\\B.BIN", 70, true)),
                                recordBytes(listedRecord('B', "C:\\LONGER\\PATH\\THAN\\ONE\\LINE.DAT", 9, true))};
    // The generator starts from a fixed seed, so each run builds the same volumes, and the round
    // number in a failure is enough to find its volume again.
    for (int round = 0; round < 150; ++round) {
        DriveRig rig{{'A', "stack:A"}};
        Bytes volume;
        while (volume.size() < 400) {
            const Bytes& part = parts[random() % parts.size()];
            // Whole records half of the time, so that listings go on past their damage.
            const bool whole = random() % 2 == 0;
            const std::size_t from = whole ? 0 : random() % part.size();
            // The piece may be empty or reach to the end of the part: the + 1 makes both ends
            // possible.
            const std::size_t to = whole ? part.size() : from + random() % (part.size() - from + 1);
            volume.insert(volume.end(), part.begin() + static_cast<std::ptrdiff_t>(from),
                          part.begin() + static_cast<std::ptrdiff_t>(to));
            if (random() % 3 == 0) volume.push_back(static_cast<std::uint8_t>(random()));
        }
        // An end record always closes the volume, but damage before it can make the walk step past
        // it. Both outcomes are allowed.
        putSet(rig, {join({volume, endRecordBytes()})});
        const Listed l = list(rig);
        // The length is checked first, since the subtraction would wrap round for an output
        // shorter than ten bytes.
        const bool complete = l.out.size() >= 10 && l.out.compare(l.out.size() - 10, 10, "Complete.\n") == 0;
        EXPECT_EQ(l.result, complete ? 0 : -1) << round;
        EXPECT_NE(l.out.find("\n Total "), std::string::npos) << round;
    }
}
