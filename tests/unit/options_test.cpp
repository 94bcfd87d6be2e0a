/*
 * Feeds whole command lines to parseCommandLine over a file system in memory and checks what it
 * leaves in the global `options`. Beside that it tests the path normalisation, the double-byte
 * test and the reset on their own. The parser reports through options.errorFlags and goes on, so a
 * case can check both the flags and what was still taken in. As the state is global and outlives a
 * test, each command line is parsed after a call of resetDefaults(), which keeps the disk size and
 * the temporary directory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/staging.h"
#include "archive/volumes.h"
#include "front/command_line.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"
#include "reading/restore.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "run/shift_jis.h"

using namespace tova;
using namespace tova::testing;

namespace {

// C: is current with \WORK as its current directory; DATA is a directory
// there and NOTE.TXT a file; at the root, SRV is a directory and SWAP a file.
class CommandLine : public ::testing::Test {
protected:
    // Drives are counted from 0 for A:, so index 2 is C:. A current directory is given without
    // drive or leading backslash.
    CommandLine() : platform_(&fs_, &console_) {
        fs_.currentDirs[2] = "WORK";
        fs_.addFile("C:\\WORK\\DATA\\X.TXT", "x");
        fs_.addFile("C:\\WORK\\NOTE.TXT", "note");
        fs_.addFile("C:\\SRV\\S.TXT", "s");
        fs_.addFile("C:\\SWAP", "swap");
    }

    // Puts the program's own path first, as argument 0, and marks every word as having a DOS form.
    // The reset has to come before the parse, or sources and flags of the previous case would add
    // up.
    void parse(const std::vector<std::string>& words) {
        std::vector<Argument> args{{"C:\\TOVA\\TOVA.EXE", true}};
        for (const auto& w : words) args.push_back({w, true});
        resetDefaults();
        parseCommandLine(args);
    }

    // platform_ is built from pointers to the two members before it, so it must stay declared
    // last: it is then made after them and destroyed before them.
    MemoryFileSystem fs_;
    ScriptedConsole console_;
    ScopedPlatform platform_;
};

// Only the first sourceCount entries belong to the command line.
std::vector<std::string> sources() {
    return {options.sources.begin(), options.sources.begin() + options.sourceCount};
}

// The flags are compared as a whole, so an extra error fails a case too. `check` runs after the
// parse, also where an error is expected.
struct Case {
    std::vector<std::string> args;
    ErrorFlags flags;
    std::function<void()> check;  // may be empty
};

using Sources = std::vector<std::string>;

// ヂ: its second byte is the code of a lower-case letter.
const std::string dji = "\x83\x61";

}  // namespace

TEST_F(CommandLine, EdgeCases) {
    std::vector<std::string> paths21;
    paths21.push_back("E");
    paths21.push_back("-fA");
    // f0 to f20 make 21 paths, one more than the 20 that are kept.
    for (int i = 0; i < 21; ++i) paths21.push_back("f" + std::to_string(i));
    const std::string longName(250, 'a');

    const std::vector<Case> cases = {
        // Commands and drives.
        {{}, ErrCommand, {}},
        {{"xyz", "-z", "-fQ:"}, ErrCommand, {}},
        {{"?", "-z", "junk"}, 0, [] { EXPECT_EQ(options.command, CommandKind::Help); }},
        {{"backup", "-fa"}, 0, [] { EXPECT_EQ(options.command, CommandKind::Backup); }},
        {{"B", "C:\\DATA"}, ErrNoDrive, {}},
        {{"C", "weekly.ctl"}, 0, [] { EXPECT_EQ(sources(), Sources{"weekly.ctl"}); }},
        {{"R", "-fA", "x.txt"}, ErrBadArgument, {}},
        {{"N", "-fA", "x.txt"}, ErrBadArgument, {}},
        {{"R", "-fA", ""}, ErrBadArgument, {}},
        {{"L", "-fA", "some\\Path"}, 0, [] { EXPECT_EQ(sources(), Sources{"some\\Path"}); }},
        {{"L", "-fA:"}, ErrBadArgument, [] {
             // The colon is refused, but the drive before it has already been taken.
             EXPECT_EQ(options.driveCount, 1);
             EXPECT_EQ(options.drives[0], 0);
         }},
        {{"L", "-fABC"}, 0, [] {
             // Two drives at most: the third letter is dropped without an error.
             EXPECT_EQ(options.driveCount, 2);
             EXPECT_EQ(options.drives[0], 0);
             EXPECT_EQ(options.drives[1], 1);
         }},
        {{"L", "-f=b"}, 0, [] {
             // An `=` after the letter is skipped, and the drive may be in lower case.
             EXPECT_EQ(options.driveCount, 1);
             EXPECT_EQ(options.drives[0], 1);
         }},
        {{"L", "-fb", "-fA", "-fC"}, 0, [] {
             // Drives add up over several -f and keep the order typed, so B: comes first. The
             // third is dropped here too.
             EXPECT_EQ(options.driveCount, 2);
             EXPECT_EQ(options.drives[0], 1);
             EXPECT_EQ(options.drives[1], 0);
         }},
        {{"L", "-fA B"}, 0, [] { EXPECT_EQ(options.driveCount, 1); }},
        {{"L", "-f"}, ErrNoDrive, {}},
        // Volume names.
        {{"B", "-fA", "-n=MYDATA"}, 0, [] { EXPECT_STREQ(options.volumeName.data(), "MYDA"); }},
        {{"B", "-fA", "-nab"}, 0, [] { EXPECT_STREQ(options.volumeName.data(), "ab"); }},
        {{"B", "-fA", "-n"}, 0, [] { EXPECT_STREQ(options.volumeName.data(), ""); }},
        {{"B", "-fA", "-n\x83\x5c"}, 0, [] { EXPECT_STREQ(options.volumeName.data(), "\x83\x5c"); }},
        {{"B", "-fA", "-n*"}, ErrBadArgument, {}},
        {{"B", "-fA", "-nA.B"}, ErrBadArgument, {}},
        {{"B", "-fA", "-n\\X"}, ErrBadArgument, {}},
        {{"B", "-fA", "-n/.."}, ErrBadArgument, {}},
        {{"B", "-fA", "-nA B"}, ErrBadArgument, {}},
        {{"B", "-fA", "-nA\x82\xa0\x82\xa2"}, ErrBadArgument, {}},  // the fourth byte starts a cut character
        // Rename rules.
        {{"R", "-fA", "-x\\old=\\new"}, 0, [] {
             // The word is split at its `=`, and both sides are upper-cased.
             ASSERT_EQ(options.renameCount, 1);
             EXPECT_TRUE(options.useRenameRules);
             EXPECT_EQ(options.renameRules[0].from, "\\OLD");
             EXPECT_EQ(options.renameRules[0].to, "\\NEW");
         }},
        {{"R", "-fA", "-xc:/old=d:/new/"}, 0, [] {
             // Slashes become backslashes. One at the end stays, unlike in a source path.
             EXPECT_EQ(options.renameRules[0].from, "C:\\OLD");
             EXPECT_EQ(options.renameRules[0].to, "D:\\NEW\\");
         }},
        {{"R", "-fA", "-x=", "-xa="}, 0, [] {
             // Either side may be empty, but the `=` must be there: -xabc in the next case is
             // refused.
             ASSERT_EQ(options.renameCount, 2);
             EXPECT_EQ(options.renameRules[0].from, "");
             EXPECT_EQ(options.renameRules[1].to, "");
         }},
        {{"R", "-fA", "-xabc"}, ErrBadArgument, [] { EXPECT_EQ(options.renameCount, 0); }},
        {{"R", "-fA", "-xa=1", "-xb=2", "-xc=3", "-xd=4", "-xe=5", "-xf=6", "-xnone"}, 0, [] {
             // Five rules fill the table. The sixth is dropped without an error, and so is -xnone,
             // which would be refused if there were room.
             EXPECT_EQ(options.renameCount, 5);
             EXPECT_EQ(options.renameRules[4].from, "E");
         }},
        // Volume numbers: the range is tested on the number as read.
        {{"L", "-fA", "-1000"}, ErrBadArgument, [] { EXPECT_EQ(options.firstVolume, 0); }},
        {{"L", "-fA", "-5", "-1000"}, ErrBadArgument, [] { EXPECT_EQ(options.firstVolume, 0); }},
        {{"L", "-fA", "-65537"}, ErrBadArgument, [] { EXPECT_EQ(options.firstVolume, 0); }},
        {{"L", "-fA", "-99999999999"}, ErrBadArgument, {}},
        {{"L", "-fA", "-007"}, 0, [] { EXPECT_EQ(options.firstVolume, 7); }},
        {{"L", "-fA", "-999"}, 0, [] { EXPECT_EQ(options.firstVolume, 999); }},
        {{"L", "-fA", "-12xyz"}, 0, [] { EXPECT_EQ(options.firstVolume, 12); }},
        // Other numbers: columns keep their low 16 bits, the disk size saturates.
        {{"L", "-fA", "-c40"}, 0, [] { EXPECT_EQ(options.columns, 40); }},
        {{"L", "-fA", "-c70000"}, 0, [] { EXPECT_EQ(options.columns, 70000 - 65536); }},
        {{"L", "-fA", "-c-1"}, 0, [] { EXPECT_EQ(options.columns, -1); }},
        {{"L", "-fA", "-c"}, 0, [] { EXPECT_EQ(options.columns, 0); }},
        {{"B", "-fA", "-u 1457664"}, 0, [] {
             // Blanks before the number are skipped.
             EXPECT_TRUE(options.diskSizeGiven);
             EXPECT_EQ(options.diskSize, 1457664);
         }},
        {{"B", "-fA", "-u4294967296"}, 0, [] { EXPECT_EQ(options.diskSize, 2147483647); }},
        {{"B", "-fA", "-u-4294967296"}, 0, [] { EXPECT_EQ(options.diskSize, -2147483647 - 1); }},
        // Unknown options and flags followed by text.
        {{"L", "-fA", "-"}, ErrBadArgument, {}},
        {{"L", "-fA", "-z"}, ErrBadArgument, {}},
        {{"L", "-fA", "-y"}, ErrBadArgument, {}},
        {{"L", "-fA", "-\x82\xa0"}, ErrBadArgument, {}},
        {{"B", "-sv", "-fA"}, 0, [] {
             // Only the first letter of a word counts: the v after -s turns nothing on.
             EXPECT_TRUE(options.subdirectories);
             EXPECT_FALSE(options.verbose);
         }},
        {{"B", "-fA", "-A", "-D", "-J", "-O", "-P", "-Q", "-V"}, 0, [] {
             // Option letters work in upper case as well. -D is the one here that clears its flag.
             EXPECT_TRUE(options.archiveOnly);
             EXPECT_FALSE(options.confirmDelete);
             EXPECT_TRUE(options.japanese);
             EXPECT_TRUE(options.overwrite);
             EXPECT_TRUE(options.pack);
             EXPECT_TRUE(options.crcEveryRecord);
             EXPECT_TRUE(options.verbose);
             EXPECT_FALSE(options.subdirectories);
         }},
        {{"B", "-fA", "-tC:/tmp/x"}, 0, [] {
             // Unlike the backup sources, this path keeps its case; just the slashes change.
             EXPECT_TRUE(options.useTempFile);
             EXPECT_EQ(options.tempDir, "C:\\tmp\\x");
         }},
        {{"B", "-fA", "-t"}, 0, [] {
             // resetDefaults() keeps the directory of the case before, so it is the bare -t itself
             // that must empty it.
             EXPECT_TRUE(options.useTempFile);
             EXPECT_EQ(options.tempDir, "");
         }},
        // DOS options with `/`, and POSIX paths that begin with it.
        {{"B", "/s", "/fA", "/v"}, 0, [] {
             // Nothing named S, FA or V stands at the root of C:, so these are options.
             EXPECT_TRUE(options.subdirectories);
             EXPECT_TRUE(options.verbose);
             EXPECT_EQ(options.driveCount, 1);
         }},
        {{"B", "/home/u/docs", "-fA"}, 0, [] {
             // The further slashes make it a path although nothing of that name exists. For the
             // same reason it gets no \*.*, which is for directories that are there.
             EXPECT_EQ(sources(), Sources{"C:\\HOME\\U\\DOCS"});
             EXPECT_TRUE(options.confirmDelete);
         }},
        {{"B", "/data/", "-fA"}, 0, [] { EXPECT_EQ(sources(), Sources{"C:\\DATA"}); }},
        {{"B", "/", "-fA"}, ErrBadArgument, [] { EXPECT_TRUE(sources().empty()); }},  // an option without a letter
        {{"B", "/data", "-fA"}, 0, [] {  // nothing of that name: a DOS option, -d
             // DATA exists only under C:\WORK, and /data is looked up from the root.
             EXPECT_TRUE(sources().empty());
             EXPECT_FALSE(options.confirmDelete);
         }},
        // ... but where it names what exists, as a path would resolve, a path.
        {{"B", "/srv", "/swap", "/s", "-fA"}, 0, [] {
             // /s stays an option beside the two paths, as the root has no entry S. SRV is a
             // directory and gets \*.*, SWAP is a file and does not.
             EXPECT_EQ(sources(), (Sources{"C:\\SRV\\*.*", "C:\\SWAP"}));
             EXPECT_TRUE(options.subdirectories);
         }},
        {{"E", "-fA", "/srv"}, 0, [] { EXPECT_EQ(sources(), Sources{"\\srv"}); }},
        // Paths: 21 of them; kept as typed or normalised by command.
        {paths21, ErrTooManyPaths, [] {
             // The 21st path raises the flag and is not stored; the earlier ones stay.
             ASSERT_EQ(options.sourceCount, 20);
             EXPECT_EQ(sources().back(), "f19");
         }},
        {{"E", "-fA", "c:/Doc/memo.txt", "Data\\*.Txt"}, 0, [] {
             // For E only the separators change: no upper case, no current directory, no look at
             // the disk.
             EXPECT_EQ(sources(), (Sources{"c:\\Doc\\memo.txt", "Data\\*.Txt"}));
         }},
        {{"D", "-fA", "memo.txt"}, 0, [] { EXPECT_EQ(sources(), Sources{"memo.txt"}); }},
        {{"U", "-fA", "memo.txt"}, 0, [] { EXPECT_EQ(sources(), Sources{"memo.txt"}); }},
        {{"E", "-fA", ""}, 0, [] { EXPECT_EQ(sources(), Sources{""}); }},
        {{"B", "-fA", "data", "note.txt"}, 0, [] {
             // For a backup, names are completed from the current directory of C: and upper-cased,
             // and a directory stands for all its files.
             EXPECT_EQ(sources(), (Sources{"C:\\WORK\\DATA\\*.*", "C:\\WORK\\NOTE.TXT"}));
         }},
        {{"A", "-fA", "data"}, 0, [] { EXPECT_EQ(sources(), Sources{"C:\\WORK\\DATA\\*.*"}); }},
        {{"B", "-fA", ""}, 0, [] { EXPECT_EQ(sources(), Sources{"C:\\WORK\\*.*"}); }},
        {{"B", "-fA", "c:\\" + dji + "x"}, 0, [] {
             // The second byte 0x61 must not be taken for the letter a: changed, it would make
             // another character.
             EXPECT_EQ(sources(), Sources{"C:\\" + dji + "X"});
         }},
        {{"R", "-fA", "-xc:\\" + dji + "=x"}, 0, [] {
             // Rename rules are upper-cased byte by byte, without regard to pairs, so here 0x61
             // does become 0x41.
             EXPECT_EQ(options.renameRules[0].from, "C:\\\x83\x41");
         }},
        {{"B", "-fA", longName}, 0, [] {
             // The joined path is too long, so the entry stays without drive and directory, in
             // upper case. The parser raises no flag for it.
             EXPECT_EQ(sources(), Sources{std::string(250, 'A')});
         }},
    };

    for (const Case& c : cases) {
        std::string line;
        // The brackets make an empty word visible in the trace.
        for (const auto& w : c.args) line += "[" + w + "] ";
        SCOPED_TRACE(line);
        parse(c.args);
        EXPECT_EQ(options.errorFlags, c.flags);
        // Calling an empty std::function would throw.
        if (c.check) c.check();
    }
}

// A word marked false has no DOS form: it sets the flag and is left out of the sources, and
// parsing goes on to the next word.
TEST_F(CommandLine, ArgumentWithoutADosFormIsABadArgument) {
    std::vector<Argument> args{{"TOVA.EXE", true}, {"E", true}, {"-fA", true}, {"??", false}, {"x", true}};
    resetDefaults();
    parseCommandLine(args);
    EXPECT_EQ(options.errorFlags, ErrBadArgument);
    EXPECT_EQ(sources(), Sources{"x"});
}

TEST_F(CommandLine, NormalisesBackupPaths) {
    fs_.currentDirs[0] = "";  // A: stands at its root
    // The rows follow the fixture's disk: `data` is a directory and gets \*.*, while a:sub does
    // not exist and gets nothing. Each .. takes off one component, and at the root it has no
    // effect, so /work/../../.. ends at C:\.
    struct Row {
        std::string typed, normalised;
    } rows[] = {
        {"data", "C:\\WORK\\DATA\\*.*"},
        {"note.txt", "C:\\WORK\\NOTE.TXT"},
        {"*.txt", "C:\\WORK\\*.TXT"},
        {"c:\\", "C:\\*.*"},
        {"\\", "C:\\*.*"},
        {"a:", "A:\\*.*"},
        {"c:", "C:\\WORK\\*.*"},
        {"a:sub", "A:\\SUB"},
        {"missing\\y.txt", "C:\\WORK\\MISSING\\Y.TXT"},
        // Separators typed on a POSIX host, empty components, . and ..
        {"data/", "C:\\WORK\\DATA\\*.*"},
        {"./data//x.txt", "C:\\WORK\\DATA\\X.TXT"},
        {"../work/data", "C:\\WORK\\DATA\\*.*"},
        {"/work/../../..", "C:\\*.*"},
        {".", "C:\\WORK\\*.*"},
        // A `\` that is the second byte of a double-byte character is no separator.
        {"\x83\x5c\\x", "C:\\WORK\\\x83\x5c\\X"},
        {"\x83\x5c", "C:\\WORK\\\x83\x5c"},
        // Lead, second byte, then single bytes again.
        {"\x83\x83" "a/", "C:\\WORK\\\x83\x83" "A"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        // The path is rewritten in place, so the row's own text stays as typed for the trace.
        std::string entry = row.typed;
        EXPECT_EQ(normalizeSourcePath(entry, pathLimit), 0);
        EXPECT_EQ(entry, row.normalised);
    }
}

TEST_F(CommandLine, NormalisationThatFailsLeavesThePathUpperCased) {
    // With B: gone, the path below cannot be completed. The upper case is still applied, and it
    // leaves the double-byte pair whole.
    fs_.drives = {2};  // only C: exists
    std::string entry = "b:some\\" + dji + "x";
    EXPECT_EQ(normalizeSourcePath(entry, pathLimit), -1);
    EXPECT_EQ(entry, "B:SOME\\" + dji + "X");

    // The joined form is counted: C:\WORK\ and 247 characters make 255, one
    // more passes the limit.
    std::string fits(247, 'f'), over(248, 'f');
    EXPECT_EQ(normalizeSourcePath(fits, pathLimit), 0);
    EXPECT_EQ(fits.size(), 255u);
    // One character more gives 256. The result is then not joined at all, only upper-cased.
    EXPECT_EQ(normalizeSourcePath(over, pathLimit), -1);
    EXPECT_EQ(over, std::string(248, 'F'));

    // ... and so is the \*.* that a directory gets.
    std::string dir = "C:\\WORK\\" + std::string(244, 'D');
    fs_.addFile(dir + "\\X", "x");
    std::string entryFits = dir.substr(0, dir.size() - 1);  // 251 characters, no such directory
    EXPECT_EQ(normalizeSourcePath(entryFits, pathLimit), 0);
    std::string entryOver = dir;  // 252 characters, a directory: 256 with \*.*
    EXPECT_EQ(normalizeSourcePath(entryOver, pathLimit), -1);
    EXPECT_EQ(entryOver, dir);
}

// The answer is 0 for a single byte, 1 for a lead byte and 2 for a second byte. It depends on all
// the text before the position: in 83 83 5C the first two bytes form a pair, so the backslash
// stands alone, while in 83 5C it belongs to the character.
TEST(DbcsByteType, TellsSingleLeadAndSecondBytes) {
    struct Row {
        std::string text;
        std::size_t position;
        int type;
    } rows[] = {
        {"A", 0, 0},
        {"\x83\x5c", 0, 1},
        {"\x83\x5c", 1, 2},
        {"a\x83\x61", 2, 2},
        {"\x83\x83\x5c", 2, 0},   // lead, second, then a plain backslash
        {"\x83\x83\x83", 2, 1},
        {"\x83 ", 1, 0},          // no second byte below 0x40
        {"\x83\x7f", 1, 0},
        {"\xfd", 0, 0},
        {"\xa0", 0, 0},            // half-width katakana: single
        {"x\x83", 1, 1},
        {"x", 1, 0},               // the terminating zero
    };
    for (const Row& row : rows) {
        // PrintToString escapes the bytes that are not ASCII, so the trace stays readable.
        SCOPED_TRACE(::testing::PrintToString(row.text) + " at " + std::to_string(row.position));
        EXPECT_EQ(dbcsByteType(row.text, row.position), row.type);
    }
}

// The command line moves the options away from their defaults, and its -z adds an error flag, so
// the reset has something to undo in each group.
TEST_F(CommandLine, ResetDefaultsKeepsDiskSizeAndTempDirAndClosesTheRunState) {
    parse({"B", "-fAB", "-s", "-v", "-x1=2", "-o", "-p", "-d", "-a", "-j", "-u720", "-q", "-tC:\\T",
           "-nQQ", "-c40", "-7", "-z", "data"});
    // The handles are plain numbers that were never opened here; the test looks only at the values
    // left behind.
    diskError = {true, 1, 2};
    volumeCursor.setDate = 5;
    volumeCursor.setTime = 6;
    volumeCursor.handle = 7;
    stagingFile.handle = 8;
    stagingFile.currentVolume = 9;
    restoreOutput = 10;

    resetDefaults();
    // A new Options carries the defaults, so the flags compared with it need no second list here.
    const Options fresh;
    EXPECT_EQ(options.subdirectories, fresh.subdirectories);
    EXPECT_EQ(options.verbose, fresh.verbose);
    EXPECT_EQ(options.useRenameRules, fresh.useRenameRules);
    EXPECT_EQ(options.overwrite, fresh.overwrite);
    EXPECT_EQ(options.command, CommandKind::None);
    EXPECT_EQ(options.pack, fresh.pack);
    EXPECT_TRUE(options.confirmDelete);
    EXPECT_EQ(options.archiveOnly, fresh.archiveOnly);
    EXPECT_EQ(options.japanese, fresh.japanese);
    EXPECT_EQ(options.diskSizeGiven, fresh.diskSizeGiven);
    EXPECT_EQ(options.crcEveryRecord, fresh.crcEveryRecord);
    EXPECT_EQ(options.useTempFile, fresh.useTempFile);
    EXPECT_EQ(options.sourceCount, 0);
    EXPECT_EQ(options.renameCount, 0);
    EXPECT_EQ(options.drives[0], -1);
    EXPECT_EQ(options.drives[1], -1);
    EXPECT_EQ(options.driveCount, 0);
    EXPECT_STREQ(options.volumeName.data(), "XXXX");
    EXPECT_EQ(options.errorFlags, 0);
    EXPECT_EQ(options.columns, 80);
    EXPECT_EQ(options.firstVolume, 0);
    // Kept from -u720, although diskSizeGiven is cleared again.
    EXPECT_EQ(options.diskSize, 720);
    EXPECT_EQ(options.tempDir, "C:\\T");

    // Only the pending mark is taken back; the drive and the code of the last error remain.
    EXPECT_FALSE(diskError.pending);
    EXPECT_EQ(diskError.drive, 1);
    EXPECT_EQ(diskError.code, 2);
    EXPECT_EQ(volumeCursor.setDate, 0);
    EXPECT_EQ(volumeCursor.setTime, 0);
    EXPECT_EQ(volumeCursor.handle, noHandle);
    EXPECT_EQ(stagingFile.handle, noHandle);
    EXPECT_EQ(stagingFile.currentVolume, noHandle);
    EXPECT_EQ(restoreOutput, noHandle);
    // As the reset leaves drive and code in place, they are cleared by hand so that later tests do
    // not see them.
    diskError = {};
}
