/*
 * Checks the doubles that other tests rest on: a console fed from a string, memory with a fixed
 * budget, a file system held in memory and a clock moved by hand. Each test builds its own double,
 * so no state passes from one to the next. The cases fix the limits and failures that code under
 * test has to meet, such as short writes on a full drive, refused blocks and handles whose file is
 * gone. They also fix the DOS rules for names, attributes and searches.
 */
#include <gtest/gtest.h>

#include "platform/testing/doubles.h"

using namespace tova;
using namespace tova::testing;

// Reading past the last key gives ESC (27) every time, so a prompt that waits for a valid answer
// meets a way out instead of hanging. The end is reported once such a read has happened.
TEST(ScriptedConsole, KeysThenEscapeAtEndOfInput) {
    ScriptedConsole c("yN");
    EXPECT_EQ(c.readKey(), 'y');
    EXPECT_FALSE(c.inputEnded());
    EXPECT_EQ(c.readKey(), 'N');
    EXPECT_EQ(c.readKey(), 27);
    EXPECT_TRUE(c.inputEnded());
    EXPECT_EQ(c.readKey(), 27);
}

// The piped console holds a key too, yet reports none waiting. Code that polls for ESC during long
// work therefore does not eat answers meant for later questions.
TEST(ScriptedConsole, KeysWaitOnlyForAKeyboard) {
    ScriptedConsole piped("x");
    EXPECT_FALSE(piped.keyWaiting());
    ScriptedConsole keyboard("x");
    keyboard.keyboard = true;
    EXPECT_TRUE(keyboard.keyWaiting());
    keyboard.readKey();
    EXPECT_FALSE(keyboard.keyWaiting());
}

TEST(ScriptedConsole, StreamsKeepTheirOrder) {
    ScriptedConsole c;
    c.writeOut("a");
    c.writeErr("b");
    c.writeErr("c");
    c.writeOut("d");
    EXPECT_EQ(c.all(), "abcd");
    EXPECT_EQ(c.out(), "ad");
    EXPECT_EQ(c.err(), "bc");
    // Neighbouring writes to one stream are joined: a, then b and c together, then d make three
    // entries.
    ASSERT_EQ(c.transcript().size(), 3u);
    EXPECT_EQ(c.transcript()[1].second, "bc");
}

// Sizes are in paragraphs of 16 bytes, so 256 of them make 4096 bytes. The refused request takes
// nothing from the budget: 256 + 44 still comes to exactly 300, and one more is too many.
TEST(BudgetMemory, RefusesPastTheBudgetAndZeroesBlocks) {
    BudgetMemory m(300);
    auto a = m.allocate(256);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.size, 4096u);
    EXPECT_EQ(a.bytes()[4095], 0);
    EXPECT_FALSE(m.allocate(256));
    EXPECT_TRUE(m.allocate(44));
    EXPECT_FALSE(m.allocate(1));
}

#include "platform/testing/memory_fs.h"

TEST(MemoryFileSystem, WritesComeUpShortAtTheDrivesCapacity) {
    MemoryFileSystem fs;
    // Index 0 is drive A:, which now holds ten bytes. The second write of eight therefore stores
    // two and returns 2, not an error, as DOS does on a full disk.
    fs.capacity[0] = 10;
    DosHandle h = fs.create("A:\\TOVAXXXX.000", OpenMode::write, CreateMode::replace);
    ASSERT_GE(h, 0);
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(fs.write(h, bytes), 8);
    EXPECT_EQ(fs.write(h, bytes), 2);
    EXPECT_EQ(fs.seek(h, 0, Whence::set), 0);
    EXPECT_EQ(fs.write(h, bytes), 8);  // rewriting in place takes no more room
    // Starts at offset 8, rewrites the last two bytes and stops at the capacity again.
    EXPECT_EQ(fs.write(h, bytes), 2);
    EXPECT_EQ(fs.close(h), 0);
}

TEST(MemoryFileSystem, SearchesGiveDotsOutsideTheRootAndMatchWildcards) {
    MemoryFileSystem fs;
    fs.addFile("C:\\DATA\\B.TXT", "b");
    fs.addFile("C:\\DATA\\A.TXT", "aa");
    fs.addFile("C:\\DATA\\C.DOC", "c", attr::hidden);
    FindData d;
    ASSERT_EQ(fs.findFirst("C:\\DATA\\*.*", attr::all, d), 0);
    std::vector<std::string> names{d.name};
    while (fs.findNext(d) == 0) names.push_back(d.name);
    // Names come sorted although B.TXT was added first, and the hidden file appears because the
    // mask allows it.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.TXT", "B.TXT", "C.DOC"}));
    // The pattern matches in either case. Mask 0 leaves out directories, and with them the dots.
    ASSERT_EQ(fs.findFirst("c:\\data\\*.txt", 0, d), 0);
    EXPECT_EQ(d.name, "A.TXT");
    EXPECT_EQ(d.size, 2);
    ASSERT_EQ(fs.findNext(d), 0);
    EXPECT_EQ(d.name, "B.TXT");
    EXPECT_EQ(fs.findNext(d), -1);
    EXPECT_EQ(fs.findFirst("C:\\DATA\\C.DOC", 0, d), -1);  // hidden needs the bit in the mask
    // The root has no dots, so the directory implied by the added paths comes first.
    ASSERT_EQ(fs.findFirst("C:\\*.*", attr::directory, d), 0);
    EXPECT_EQ(d.name, "DATA");
}

TEST(MemoryFileSystem, KeepsSecondBytesAndTheRoot) {
    MemoryFileSystem fs;
    DosHandle h = fs.create("c:\\..\\..\\\x83\x61.txt", OpenMode::write, CreateMode::replace);
    ASSERT_GE(h, 0);
    fs.close(h);
    // Upper-casing must go by characters: 0x61 is a lower-case letter on its own but here the
    // second half of one, while the extension after it does change.
    EXPECT_EQ(fs.files.count("C:\\\x83\x61.TXT"), 1u);  // ヂ stays ヂ, and stays in the root
    fs.addFile("C:\\\x83\x5C\\IN.TXT", "so");           // ソ ends in 0x5C
    FindData d;
    ASSERT_EQ(fs.findFirst("C:\\\x83\x5C\\*.*", 0, d), 0);
    EXPECT_EQ(d.name, "IN.TXT");
}

TEST(MemoryFileSystem, ARemovedFileStaysRemovedWhileItsHandleIsOpen) {
    MemoryFileSystem fs;
    fs.addFile("C:\\GONE", "abc");
    DosHandle h = fs.open("C:\\GONE", OpenMode::readWrite, false);
    ASSERT_GE(h, 0);
    ASSERT_EQ(fs.setFileDateTime(h, 1, 2), 0);
    ASSERT_EQ(fs.remove("C:\\GONE"), 0);
    std::uint8_t b[4];
    // The open handle does not keep the data alive; reading and writing fail, and closing still
    // works.
    EXPECT_EQ(fs.read(h, b), -1);
    EXPECT_EQ(fs.write(h, b), -1);
    EXPECT_EQ(fs.close(h), 0);
    // Neither the earlier change of date nor the close may bring the entry back.
    EXPECT_EQ(fs.files.count("C:\\GONE"), 0u);
    // Handles are reused, as DOS gives the lowest free one.
    DosHandle again = fs.create("C:\\NEW", OpenMode::write, CreateMode::replace);
    EXPECT_EQ(again, h);
}

TEST(MemoryFileSystem, ReadOnlyFilesAreNeitherReplacedNorDeleted) {
    MemoryFileSystem fs;
    fs.addFile("C:\\RO", "keep", attr::readOnly | attr::archive);
    EXPECT_EQ(fs.create("C:\\RO", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(fs.open("C:\\RO", OpenMode::write, false), -1);
    EXPECT_EQ(fs.remove("C:\\RO"), -1);
    EXPECT_EQ(fs.content("C:\\RO"), "keep");
    // Reading stays allowed, and the refused replace above has not emptied the file.
    EXPECT_GE(fs.open("C:\\RO", OpenMode::read, false), 0);
}

TEST(FixedClock, AdvancesAcrossMonthsAndYears) {
    FixedClock clock({1999, 12, 31, 23, 59, 58});
    clock.advance(4);
    // 58 + 4 seconds carries through minute, hour, day, month and year in a single step.
    LocalTime t = clock.now();
    EXPECT_EQ(t.year, 2000);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.second, 2);
    FixedClock leap({2000, 2, 28, 12, 0, 0});
    leap.advance(86400);
    EXPECT_EQ(leap.now().day, 29);
    leap.advance(86400);
    EXPECT_EQ(leap.now().month, 3);
    EXPECT_EQ(leap.now().day, 1);
}

TEST(BudgetMemory, RefusesABlockWhoseSizeDoesNotFitItsField) {
    BudgetMemory m(0xFFFFFFFFu);
    // 0x10000000 paragraphs of 16 bytes are 2^32 bytes, which would become 0 in a 32-bit size. The
    // budget is larger than the request, so the refusal comes from the size alone.
    EXPECT_FALSE(m.allocate(0x10000000u));  // 4 GiB: more than 32 bits of bytes
}
