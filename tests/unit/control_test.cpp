// Control files: lines read and cut as the program reads them, each marker of
// a line, and whole runs of the program in-process over host drives with
// control files written by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "front/command_line.h"
#include "front/control.h"
#include "front/entry.h"
#include "front/entry_messages.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"
#include "run/options.h"
#include "support/backup_rig.h"
#include "support/cp932.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
using tova::testing::MemoryFileSystem;
using tova::testing::ScriptedConsole;
namespace fsys = std::filesystem;
using namespace std::string_literals;

namespace {

// On a successful run, title and heading open the output stream and "Complete." closes it; the
// ready prompt goes to the error stream. The tests compare both streams byte for byte, so a
// changed text or a moved line end shows up here.
const std::string title = std::string(text::title) + "\n";
const std::string heading = "=== CONTROL ===\n";
const std::string ready = "Ready ? Hit any key. (ESC to aboat)\n";

// Lines of a file in a memory file system, read as the runner reads them.
class Lines : public ::testing::Test {
protected:
    // platform_ holds the addresses of fs_ and console_, so it is declared after them: built last
    // and destroyed first.
    Lines() : platform_(&fs_, &console_, nullptr, nullptr) {}
    ~Lines() override {
        // controlFile and options are globals that outlive the fixture, so they are put back here
        // for the next test. The destructor body runs before the members go, so fs_ can still
        // close the handle.
        if (controlFile.handle != noHandle) fs_.close(controlFile.handle);
        controlFile = ControlFile{};
        resetDefaults();
    }

    // Starts from an empty ControlFile, so nothing read ahead from an earlier file is served
    // again. A handle still open is overwritten, not closed: a test that calls this twice has to
    // close the first one itself. The ASSERT ends only this helper, not the test that called it.
    void open(const std::string& content) {
        fs_.addFile("C:\\W.CTL", content);
        controlFile = ControlFile{};
        controlFile.handle = fs_.open("C:\\W.CTL", OpenMode::read, true);
        ASSERT_GE(controlFile.handle, 0);
    }
    // Every line until readControlLine gives -1.
    std::vector<std::string> readAll() {
        std::vector<std::string> lines;
        for (int n; (n = readControlLine()) >= 0;) {
            // The count returned has to equal the length up to the first zero byte: "ab\0cd"
            // counts as 2, not 5.
            EXPECT_EQ(n, static_cast<int>(std::string(lineBuffer.data()).size()));
            lines.emplace_back(lineBuffer.data());
        }
        return lines;
    }
    // One line parsed from the defaults, as the runner parses it.
    int parse(const std::string& line) {
        // waitBeforeRun and echoLine lie outside what resetDefaults is relied on to clear, so they
        // are cleared by hand. Without this a mark from one line would show up in the result of
        // the next.
        resetDefaults();
        waitBeforeRun = echoLine = false;
        // The copy has no bound of its own, so line must be shorter than lineBuffer. Bytes behind
        // the new terminator keep what an earlier, longer line left there.
        std::copy(line.begin(), line.end(), lineBuffer.begin());
        lineBuffer[line.size()] = '\0';
        return parseControlLine();
    }
    std::vector<std::string> sources() const {
        // Only the first sourceCount entries belong to the current line.
        return {options.sources.begin(), options.sources.begin() + options.sourceCount};
    }

    MemoryFileSystem fs_;
    ScriptedConsole console_;
    tova::testing::ScopedPlatform platform_;
};

}  // namespace

TEST_F(Lines, LongLinesAreCutAfter512Characters) {
    const std::string a600 = std::string(600, 'a');
    const std::string b512 = std::string(512, 'b');
    // The 600 a's come back as 512 and 88. A line of exactly 512 gives no empty line after it,
    // because its line end is taken along with it; the one empty line expected is the real blank
    // line after "next". The final "c" is the 513th character of its line and comes back alone.
    open(a600 + "\n" + b512 + "\nnext\n\n" + b512 + "c");
    EXPECT_EQ(readAll(), (std::vector<std::string>{std::string(512, 'a'), std::string(88, 'a'), b512, "next", "",
                                                   b512, "c"}));
}

TEST_F(Lines, TextModeUnicodeAndZeroBytes) {
    // The zero-byte row passes its length, 8, since a plain literal would stop at "ab". The
    // Shift-JIS form of 表 is 95 5C, whose second byte equals a backslash, so a conversion or a cut
    // in the wrong place would be visible. The row with 95 5C FF is not valid UTF-8 and has to
    // pass unchanged.
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"carriage returns dropped", "%B -fA\r\nC:\\X\r\n", {"%B -fA", "C:\\X"}},
        {"Ctrl-Z ends the file", "one\ntwo\x1Athree\n", {"one", "two"}},
        {"no line end at the end", "one\ntwo", {"one", "two"}},
        {"a zero byte ends the line", std::string("ab\0cd\nef", 8), {"ab", "ef"}},
        {"UTF-8 becomes Shift-JIS", "> \xE8\xA1\xA8\n", {sjis("> 表")}},
        {"Shift-JIS stays as it is", "> \x95\x5C\xFF\n", {"> \x95\x5C\xFF"}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        open(c.content);
        EXPECT_EQ(readAll(), c.lines) << c.what;
        // open() overwrites the handle and the fixture closes only the last one, so each round
        // closes its own.
        fs_.close(controlFile.handle);
        controlFile = ControlFile{};
    }
}

// The file has no line end, so the first read returns the 4 characters and the next finds nothing.
// -1 has to leave lineBuffer alone, not empty it.
TEST_F(Lines, EndOfFileLeavesTheBufferAsItWas) {
    open("only");
    EXPECT_EQ(readControlLine(), 4);
    EXPECT_EQ(readControlLine(), -1);
    EXPECT_STREQ(lineBuffer.data(), "only");
}

TEST_F(Lines, EveryMarkerOfALine) {
    // This file makes C:\SRV exist, which is what turns "/srv" in the table into a path. "/s"
    // names nothing on the drive and stays an option.
    fs_.addFile("C:\\SRV\\S.TXT", "s");
    // Rows run from plain to awkward. A semicolon opens a comment only at the start of a word, so
    // "x;y ;z" keeps "x;y". A command is one letter: "%Extract" is E with the path "xtract". When
    // two commands stand on a line the later wins, and paths gathered before it stay. ">" counts
    // only in the first column; after a blank it is an ordinary path. An unknown letter, or a mark
    // with nothing behind it, is dropped without an error flag.
    struct Case {
        std::string line;
        int result;
        CommandKind command;
        std::vector<std::string> sources;
        bool wait = false, echo = false;
        ErrorFlags errors = 0;
    } cases[] = {
        {"%E a.txt -fA ; b.txt", 0, CommandKind::Extract, {"a.txt"}},
        {"\t%e\ta.txt\t", 0, CommandKind::Extract, {"a.txt"}},
        {"%Extract", 0, CommandKind::Extract, {"xtract"}},
        {"%E %L x", 0, CommandKind::List, {"x"}},
        {"x !d y", 0, CommandKind::Delete, {"x", "y"}, true},
        {"%E x;y ;z", 0, CommandKind::Extract, {"x;y"}},
        {"%E a \\ b", continuedLine, CommandKind::Extract, {"a"}},
        {"> %E a", 0, CommandKind::None, {}, false, true},
        {" > x", 0, CommandKind::None, {">", "x"}},
        {"%E /home/me/x.txt /s /fA", 0, CommandKind::Extract, {"\\home\\me\\x.txt"}},
        // A `/` token that names what exists is a path; a lone `/` an option.
        {"%B /srv /s -fA", 0, CommandKind::Backup, {"C:\\SRV\\*.*"}},
        {"%B /srv / -fA", 0, CommandKind::Backup, {"C:\\SRV\\*.*"}, false, false, ErrBadArgument},
        {"%E a -z", 0, CommandKind::Extract, {"a"}, false, false, ErrBadArgument},
        {"%E -", 0, CommandKind::Extract, {}, false, false, ErrBadArgument},
        {"%X a", 0, CommandKind::None, {"a"}},
        {"%E a %", 0, CommandKind::Extract, {"a"}},
        {"!", 0, CommandKind::None, {}, true},
        {"", 0, CommandKind::None, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.line), c.result) << c.line;
        EXPECT_EQ(options.command, c.command) << c.line;
        EXPECT_EQ(sources(), c.sources) << c.line;
        EXPECT_EQ(waitBeforeRun, c.wait) << c.line;
        EXPECT_EQ(echoLine, c.echo) << c.line;
        EXPECT_EQ(options.errorFlags, c.errors) << c.line;
    }
    // The table has no column for these two options, so this line is parsed again: "/s" has to set
    // subdirectories and "/fA" has to add one drive.
    parse("%E /home/me/x.txt /s /fA");
    EXPECT_TRUE(options.subdirectories);
    EXPECT_EQ(options.driveCount, 1);
}

TEST_F(Lines, AMarkAtTheEndNeverReadsWhatALongerLineLeftBehind) {
    for (const char* mark : {"%", "!"}) {
        // Fills the buffer with a long line first. "%E a %" then ends at index 6, and from index 7
        // on the old text still stands. A parser that steps two characters past the mark would
        // jump the terminator and pick up -z, C:\STALE and -d; the three checks below look for an
        // error flag, an extra path and a changed confirmDelete.
        parse("; a comment longer than the next line, then -z C:\\STALE -d");
        ASSERT_EQ(parse(std::string("%E a ") + mark), 0);
        EXPECT_EQ(sources(), (std::vector<std::string>{"a"})) << mark;
        EXPECT_EQ(options.errorFlags, 0) << mark;
        EXPECT_TRUE(options.confirmDelete) << mark;
    }
}

TEST_F(Lines, BesideTheProgramOnlyWhenItsPathHasADirectory) {
    // W.CTL exists only in C:\BIN. With a directory in the program path the file is looked for
    // there; with the bare name "TOVA" the name is tried as given and the open fails. Neither the
    // title nor "Complete." is expected, as runControlFile is called directly here and does not
    // print them.
    fs_.addFile("C:\\BIN\\W.CTL", "> hi\n");
    struct Case {
        std::string programPath;
        int result;
        std::string out, err;
    } cases[] = {
        {"C:\\BIN\\TOVA", 0, heading + "*control file = C:\\BIN\\W.CTL\n hi\n", ""},
        {"TOVA", -1, heading + "*control file = W.CTL\n", "Can't open TOVA Control file.\n"},
    };
    for (const Case& c : cases) {
        console_.clearOutput();
        // Sets up by hand what the command line would have left in options. The reset comes first,
        // or the W.CTL of the previous round would still be among the sources.
        resetDefaults();
        options.command = CommandKind::Control;
        options.verbose = true;
        addSourcePath("W.CTL");
        EXPECT_EQ(runControlFile(c.programPath), c.result) << c.programPath;
        EXPECT_EQ(console_.out(), c.out) << c.programPath;
        EXPECT_EQ(console_.err(), c.err) << c.programPath;
        // The handle has to be given back after the failed open as well as after a full run.
        EXPECT_EQ(controlFile.handle, noHandle);
    }
}

// ---------------------------------------------------------------------------
// Whole runs.

namespace {

// The rig's "c" directory on the host plays drive C:, so the program finds this file as C:\name.
void writeControl(DriveRig& rig, const std::string& name, const std::string& content) {
    writeFile(rig.dir / "c" / name, content);
}

// The DATA and WORK trees below C:.
void putTrees(DriveRig& rig) {
    putOnC(rig, "DATA/A.TXT", textBytes("alpha"));
    putOnC(rig, "DATA/SUB/B.TXT", textBytes("beta"));
    putOnC(rig, "WORK/W.TXT", textBytes("work"));
}

// Names from all volumes asked for are merged into one set, so a file stored twice counts once
// here.
std::set<std::string> namesOnSet(DriveRig& rig, std::string_view letters = "A") {
    std::set<std::string> names;
    for (const auto& f : readSet(volumesOf(rig, letters)).files) names.insert(f.name);
    return names;
}

// Writes W.CTL and runs "C W.CTL" on the rig. Old output is cleared, so checks see this run only,
// but disks and files stay: a second call works on the set the first one left. The default keys
// answer up to fifty prompts with y.
int control(DriveRig& rig, const std::string& content, std::string keys = std::string(50, 'y'),
            std::vector<std::string> extra = {}) {
    writeControl(rig, "W.CTL", content);
    rig.console.clearOutput();
    rig.console.addKeys(keys);
    std::vector<std::string> args{"C", "W.CTL"};
    args.insert(args.end(), extra.begin(), extra.end());
    return rig.run(args);
}

}  // namespace

TEST(ControlRun, CommentsBlankLinesAndMessagesRunNothing) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    // "C:\LOOSE -z" has an unknown option but no command, and the error stream stays empty: a line
    // without a command is dropped before its errors are reported. A lone ">" prints an empty
    // line, which is the blank one before "Complete.".
    EXPECT_EQ(control(rig,
                      "; weekly\n"
                      "\n"
                      "   \t; indented\n"
                      "> Put the weekly disk in A:\n"
                      "C:\\LOOSE -z\n"
                      "%X -fA\n"
                      ">\n"),
              0);
    EXPECT_EQ(rig.console.out(), title + heading + " Put the weekly disk in A:\n\nComplete.\n");
    EXPECT_EQ(rig.console.err(), "");
}

TEST(ControlRun, ABackupAListAFaultyLineAndAnExtractAfterIt) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    putTrees(rig);
    // The third line names no drive. It is reported and skipped, the run goes on and the result is
    // still 0. It also shows that the -fA of the lines above does not carry over. The last line
    // swaps \DATA for \OUT, so C:\DATA\A.TXT is written to C:\OUT\A.TXT.
    EXPECT_EQ(control(rig,
                      "%B C:\\DATA -fA -s ; weekly\n"
                      "%L -fA\n"
                      "%B C:\\WORK\n"
                      "%E A.TXT -fA -x\\DATA=\\OUT\n"),
              0)
        << rig.console.all();
    EXPECT_EQ(namesOnSet(rig), (std::set<std::string>{"C:\\DATA\\A.TXT", "C:\\DATA\\SUB\\B.TXT"}));
    EXPECT_EQ(rig.console.err(), "Error : No backup drive (Use /F option).\n");
    EXPECT_EQ(readFile(rig.dir / "c" / "OUT" / "A.TXT"), "alpha");
    const std::string out = rig.console.out();
    // The file name is searched from the list heading on, so a mention during the Backup does not
    // count. npos is the largest value: a missing list fails the comparison with extract, but a
    // missing extract would pass it, hence the separate check.
    const std::size_t list = out.find("=== BACKUP LIST ==="), listed = out.find("C:\\DATA\\SUB\\B.TXT", list),
                      extract = out.find("=== EXTRACT ===");
    EXPECT_LT(out.find("=== BACK UP ==="), list);
    EXPECT_LT(listed, extract) << out;
    EXPECT_NE(extract, std::string::npos);
    // One "Complete." for the whole file, not one for each command.
    EXPECT_EQ(occurrences(out, "Complete.\n"), 1u);
    EXPECT_TRUE(out.ends_with("Complete.\n"));
}

TEST(ControlRun, DeleteAndUndeleteLinesChangeTheSetForTheLinesAfterThem) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    putTrees(rig);
    // The 1 from the first Extract does not stop the file, and the later Extract that succeeds
    // does not wipe it out. The two target directories tell the Extracts apart.
    EXPECT_EQ(control(rig,
                      "%B C:\\DATA -fA -s\n"
                      "%D A.TXT -fA\n"
                      "%E A.TXT -fA -x\\DATA=\\GONE\n"
                      "%U A.TXT -fA\n"
                      "%E A.TXT -fA -x\\DATA=\\BACK\n"),
              1)
        << "the first Extract finds no live A.TXT"
        << rig.console.all();
    EXPECT_FALSE(fsys::exists(rig.dir / "c" / "GONE" / "A.TXT"));
    EXPECT_EQ(readFile(rig.dir / "c" / "BACK" / "A.TXT"), "alpha");
    EXPECT_EQ(kindsPerVolume(volumesOf(rig)), (std::vector<std::string>{"SSZ"}));
}

TEST(ControlRun, AContinuedLineGathersThePathsOfBoth) {
    // Text behind the backslash is ignored, and a continuation with no line after it runs with
    // what it has. In the third row 9 + 502 characters and the backslash make exactly 512; if its
    // line end were read as an empty line, that would end the continuation and C:\DATA would be
    // lost. In the last row the comment takes 1 + 511 characters, so the other 88 become a line of
    // their own and run.
    struct Case {
        const char* what;
        std::string content;
        std::set<std::string> names;
    } cases[] = {
        {"DOS line ends", "%B -fA -s \\ the rest is ignored\r\nC:\\DATA C:\\WORK\r\n",
         {"C:\\DATA\\A.TXT", "C:\\DATA\\SUB\\B.TXT", "C:\\WORK\\W.TXT"}},
        {"the last line continued", "%B C:\\WORK -fA \\", {"C:\\WORK\\W.TXT"}},
        {"a continuation exactly 512 characters long",
         "%B -fA -s"s + std::string(502, ' ') + "\\\nC:\\DATA\n", {"C:\\DATA\\A.TXT", "C:\\DATA\\SUB\\B.TXT"}},
        {"600 characters: 512 of a comment, then a line",
         ";"s + std::string(511, '-') + "%B C:\\WORK -fA" + std::string(74, ' ') + "\n", {"C:\\WORK\\W.TXT"}},
    };
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,fd1440"}};
        putTrees(rig);
        EXPECT_EQ(control(rig, c.content), 0) << c.what << "\n" << rig.console.all();
        EXPECT_EQ(namesOnSet(rig), c.names) << c.what;
        // A single heading proves that both lines made one Backup, not two.
        EXPECT_EQ(occurrences(rig.console.out(), "=== BACK UP ==="), 1u) << c.what;
    }
}

TEST(ControlRun, ThePauseBeforeACommandAndEscThere) {
    for (bool esc : {true, false}) {
        DriveRig rig{{'A', "stack:A,fd1440"}, {'B', "stack:B,fd1440"}};
        putTrees(rig);
        // The set on A: is made first and DATA then removed, so A.TXT can only come back through
        // the Restore line.
        ASSERT_EQ(rig.run({"B", "C:\\DATA", "-fA"}), 0) << rig.console.all();
        fsys::remove_all(rig.dir / "c" / "DATA");
        int result = control(rig, "!R -fA\n%B C:\\WORK -fB\n", esc ? "\x1b" : "x");
        EXPECT_TRUE(rig.console.err().starts_with(ready)) << rig.console.err();
        if (esc) {
            // ESC ends the whole file and not just the line it was pressed for: B: stays empty and
            // "Complete." is not printed.
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(fsys::exists(rig.dir / "c" / "DATA" / "A.TXT"));
            EXPECT_TRUE(volumesOf(rig, "B").empty());
            EXPECT_EQ(rig.console.out(), title + heading);
        } else {
            EXPECT_EQ(result, 0) << rig.console.all();
            EXPECT_EQ(readFile(rig.dir / "c" / "DATA" / "A.TXT"), "alpha");
            EXPECT_EQ(namesOnSet(rig, "B"), (std::set<std::string>{"C:\\WORK\\W.TXT"}));
        }
    }
}

TEST(ControlRun, RenewControlAndHelpLinesRunNothing) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    putTrees(rig);
    // "%C W.CTL" names the file being run and would call itself without end if it were carried
    // out. "!N" runs nothing either, yet its mark still pauses, which is the one ready prompt
    // expected.
    EXPECT_EQ(control(rig, "%N -fA\n%C W.CTL\n%?\n!N -fA\n"), 0) << rig.console.all();
    EXPECT_EQ(rig.console.out(), title + heading + "Complete.\n");
    EXPECT_EQ(rig.console.err(), ready);
    // Errors on such a line are still reported.
    EXPECT_EQ(control(rig, "%N -fA -z\n"), 0);
    EXPECT_EQ(rig.console.err(), "Error : Illegal path or unknown option.\n");
}

TEST(ControlRun, JapaneseAndAVolumeNameForOneLineOnly) {
    DriveRig rig{{'A', "stack:A,fd1440"}, {'B', "stack:B,fd1440"}};
    putTrees(rig);
    // Line one sets -j and -nAB, and line three shows both gone again: English text and the
    // default volume name. Line two reports in Japanese because it has its own -j. The last line
    // has two faults, and each gets its message.
    EXPECT_EQ(control(rig,
                      "%B C:\\DATA C:\\NONE -fA -j -nAB\n"
                      "%B C:\\WORK -j\n"
                      "%B C:\\WORK C:\\NONE -fB\n"
                      "%B C:\\WORK -z\n"),
              1)  // C:\NONE was asked for and not saved
        << rig.console.all();
    const auto a = volumesOf(rig, "A"), b = volumesOf(rig, "B");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].path.filename(), "TOVAAB.000");
    EXPECT_EQ(b[0].path.filename(), "TOVAXXXX.000");
    EXPECT_EQ(rig.console.err(), sjis("'C:\\NONE'が存在しません。\n"
                                      "Error : バックアップするドライブを/F optionで指定して下さい。\n") +
                                     "Not exist 'C:\\NONE'.\n"
                                     "Error : Illegal path or unknown option.\n"
                                     "Error : No backup drive (Use /F option).\n");
    EXPECT_TRUE(rig.console.out().ends_with("\nComplete.\n"));

    // "Complete." speaks the language of the last line, whatever ran before.
    EXPECT_EQ(control(rig, "%B C:\\WORK -fB -d\n%? -j\n"), 0) << rig.console.all();
    EXPECT_TRUE(rig.console.out().ends_with(sjis("終了しました。\n")));
    EXPECT_EQ(control(rig, "%B C:\\WORK -fB -d -j\n; the end\n"), 0) << rig.console.all();
    EXPECT_TRUE(rig.console.out().ends_with("\nComplete.\n"));
}

TEST(ControlRun, ALineWithATemporaryFileOfItsOwn) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    putTrees(rig);
    fsys::create_directories(rig.dir / "c" / "TMP");
    // -t stands before the continuation and still covers the path from the second line. The file
    // in C:\TMP has to be gone once it was written to the backup disk.
    EXPECT_EQ(control(rig, "%B C:\\DATA -s -fA -tC:\\TMP \\\nC:\\WORK\n"), 0) << rig.console.all();
    EXPECT_EQ(namesOnSet(rig),
              (std::set<std::string>{"C:\\DATA\\A.TXT", "C:\\DATA\\SUB\\B.TXT", "C:\\WORK\\W.TXT"}));
    EXPECT_NE(rig.console.out().find("Write temporary file to backup disk.\n"), std::string::npos);
    EXPECT_FALSE(fsys::exists(rig.dir / "c" / "TMP" / "TOVA_TMP.$$$"));
}

TEST(ControlRun, AFailingCommandEndsTheFile) {
    // No set on A: to restore from, and ESC at the disk prompt gives up; a
    // Backup of nothing that exists fails before it touches A:.
    for (const char* first : {"%R -fA\n", "%B C:\\NONE -fA -d\n"}) {
        SCOPED_TRACE(first);
        DriveRig rig{{'A', "stack:A,fd1440"}, {'B', "stack:B,fd1440"}};
        putTrees(rig);
        // -1 ends the file, unlike a faulty line (reported, result 0) or files not found beside
        // others that were saved (result 1), after which the next lines still run. The Backup to
        // B: is the probe: it must not have started.
        EXPECT_EQ(control(rig, std::string(first) + "%B C:\\WORK -fB\n", ""), -1);
        EXPECT_TRUE(volumesOf(rig, "A").empty());
        EXPECT_TRUE(volumesOf(rig, "B").empty());
        EXPECT_EQ(rig.console.out().find("Complete."), std::string::npos);
    }
}

TEST(ControlRun, AControlFileThatCannotBeOpened) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"C", "NOPE.CTL"}, title + heading},
        {{"C"}, title + heading},
        {{"C", "NOPE.CTL", "-v"}, title + heading + "*control file = C:\\NOPE.CTL\n"},
    };
    for (const Case& c : cases) {
        // No backup drive is set up, since the run ends at the open. "C" without a file name ends
        // with the same message as a name that does not exist.
        DriveRig rig;
        EXPECT_EQ(rig.run(c.args), -1);
        EXPECT_EQ(rig.console.out(), c.out);
        EXPECT_EQ(rig.console.err(), "Can't open TOVA Control file.\n");
    }
}

TEST(ControlRun, AFileThatFailsToReadEndsWithAnError) {
    for (const std::string language : {"", " -j"}) {
        SCOPED_TRACE(language);
        DriveRig rig{{'A', "stack:A,fd1440"}};
        putTrees(rig);
        // The first read gives the first 512 bytes; the second, inside the
        // continued line, fails.
        writeControl(rig, "W.CTL", "%B C:\\DATA -fA" + language + std::string(500, ' ') + "\\\nC:\\WORK\n");
        rig.faults().failOn(tova::testing::FsOp::read, 2, 2, dosError::readFault);
        EXPECT_EQ(rig.run({"C", "W.CTL"}), -1);
        EXPECT_TRUE(volumesOf(rig, "A").empty());
        // TOVAコントロールファイルが読めません。
        EXPECT_EQ(rig.console.err(), language.empty() ? "Can't read TOVA Control file.\n"
                                                      : "TOVA\x83\x52\x83\x93\x83\x67\x83\x8d\x81\x5b\x83\x8b\x83\x74"
                                                        "\x83\x40\x83\x43\x83\x8b\x82\xaa\x93\xc7\x82\xdf\x82\xdc\x82\xb9"
                                                        "\x82\xf1\x81\x42\n");
    }
}

TEST(ControlRun, BinaryBytesAndEndlessLinesAreReadAndSkipped) {
    DriveRig rig{{'A', "stack:A,fd1440"}};
    putTrees(rig);
    // The fixed seed gives the same bytes each run, which the exact count of errors below relies
    // on. Ctrl-Z is left out because it would end the file, and the line feed because it would end
    // the long line.
    std::mt19937 random(7);
    std::string bytes;
    while (bytes.size() < 100000) {
        auto b = static_cast<char>(random() & 0xFF);
        if (b != '\x1A' && b != '\n') bytes += b;
    }
    // One endless line of every byte, a few short lines with odd bytes, a
    // last line without its end.
    const std::string content = bytes + "\n> \x81\n%\x81\x5C -fA\n%B\0-fA C:\\DATA\n%B C:\\WORK -fA \x95"s;
    EXPECT_EQ(control(rig, content), 1) << rig.console.err().substr(0, 2000);  // the one-byte path
    EXPECT_TRUE(rig.console.out().ends_with("Complete.\n"));
    EXPECT_NE(rig.console.out().find("\n \x81\n"), std::string::npos);
    // "%B" cut by the zero byte names no drive; the last line names a path
    // of one lead byte.
    EXPECT_EQ(occurrences(rig.console.err(), "Error : No backup drive (Use /F option).\n"), 1u);
    EXPECT_NE(rig.console.err().find("Not exist 'C:\\\x95'.\n"), std::string::npos);
    // C:\DATA stood behind the zero byte and must not have been saved.
    EXPECT_EQ(namesOnSet(rig), std::set<std::string>{"C:\\WORK\\W.TXT"});
}
