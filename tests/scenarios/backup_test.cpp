// Backup and Append as a user runs them: the README's first command onto the
// default floppies of A:, and answers that run out at every prompt, which end
// the run with status 255 and leave every volume as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "support/archive_bytes.h"
#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// The DOS name of a host path on the default C: (the host's root).
std::string dosName(const fsys::path& host) {
    // Needs an absolute host path: its leading slash becomes the backslash after the colon, so
    // `/tmp/x/docs` gives `C:\TMP\X\DOCS`. A relative path would come out without the root.
    std::string name = "C:" + host.string();
    for (char& c : name) {
        if (c == '/') c = '\\';
        // Only ASCII letters change case; bytes of 0x80 and above pass through as they are, so the
        // helper suits the plain names used in these tests.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// The set's date and time as the run printed them.
DosStamp printedStamp(const std::string& out) {
    const std::string heading = "Back up date & time  ";
    const std::size_t at = out.find(heading);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // All six numbers must be read. Without the heading, or with a damaged date, the caller gets
    // an empty stamp, so its comparison with a volume's real stamp fails instead of working on
    // half-read values.
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at + heading.size(), "%d/%d/%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return {};
    // Packs the DOS way: the year since 1980 from bit 9, the month from bit 5, the day below;
    // hours from bit 11, minutes from bit 5, then seconds halved. 2000/1/1 gives 20 << 9 | 1 << 5
    // | 1 = 0x2821, and 13:45:31 gives 0x6DAF, the odd second being dropped as it is in a file's
    // stamp.
    return {static_cast<std::uint16_t>((y - 1980) << 9 | mo << 5 | d),
            static_cast<std::uint16_t>(h << 11 | mi << 5 | s / 2)};
}

}  // namespace

TEST(BackupRun, TheReadmesFirstCommandBacksADirectoryUpOntoTheFloppiesOfA) {
    TempDir home;
    const fsys::path docs = home / "docs";
    std::map<std::string, Bytes> expected;
    // Writes the file and notes its bytes under the name the archive should give it, so one map
    // comparison at the end covers every file added here.
    auto add = [&](const fsys::path& path, const Bytes& bytes) {
        writeBytes(path, bytes);
        expected[dosName(path)] = bytes;
    };
    add(docs / "report.txt", tova::testing::textLike(900'000, 1));
    add(docs / "photo.jpg", tova::testing::randomBytes(1'600'000, 2));
    add(docs / "notes" / "todo.md", tova::testing::textLike(20'000, 3));
    // A file of no bytes must still get its record; it would otherwise be missing from the final
    // comparison.
    add(docs / "notes" / "empty", {});
    add(docs / "notes" / "old" / "archive.bin", tova::testing::records(1'500'000, 4));
    add(docs / ".hidden", textBytes("hidden files go too"));

    tova::test::Run run;
    run.args = {"B", docs.string(), "-fA", "-s"};
    // No TOVA_DRIVE_A is set, so the program picks its default place for A:, which this variable
    // moves into the temporary directory. It lies beside `docs`, not in it, so the floppies are
    // not part of the source.
    run.env = {{"XDG_DATA_HOME", (home / "data").string()}};
    run.input = "xxxx";  // a key for each change of floppy
    run.workingDirectory = home.path();
    const RunResult r = runTova(run);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Compared whole, so a third change or any warning fails too. The files add up to 4,020,019
    // bytes: two volumes of 1,457,664 hold 2,915,328 and three hold 4,372,992, hence three disks
    // and two changes.
    EXPECT_EQ(r.err, "Change backup disk in [A:] and hit any key.\nChange backup disk in [A:] and hit any key.\n");
    EXPECT_NE(r.out.find(dosName(docs / "notes") + " ->  [A:]\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "Backup disk No. "), 3u) << r.out;
    EXPECT_NE(r.out.find("Complete.\n"), std::string::npos);

    const auto volumes = volumesIn({home / "data" / "tova" / "A"});
    ASSERT_EQ(volumes.size(), 3u);
    for (const auto& v : volumes) {
        // The date is printed once for the run, and every volume has to carry that same stamp.
        EXPECT_EQ(dosStampOf(v.path), printedStamp(r.out)) << v.path;
        EXPECT_LE(v.bytes.size(), 1'457'664u);
    }
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    std::map<std::string, Bytes> archived;
    // Files cut at a disk change count as one here: the comparison is with the whole bytes written
    // above, whichever volumes they lie on.
    for (const auto& f : set.files) archived[f.name] = f.data;
    EXPECT_EQ(archived, expected);
}

// Every case lets the input end at a prompt. A plain Backup then leaves the volumes it has filled,
// while an Append has to leave the finished set it started from untouched, so the checks at the
// end differ.
TEST(BackupRun, AnswersThatRunOutEndTheRunWithStatus255AndDestroyNothing) {
    struct Case {
        const char* what;
        std::string args;       // after the command letter and source
        std::string drives;     // the -f letters
        bool appendAfterwards;  // the prompt is the Append walk's
        std::string prompt;
    } cases[] = {
        {"the change of disk", "", "A", false, "Change backup disk in [A:] and hit any key.\n"},
        {"the disk of two volumes ago", "-d", "AB", false,
         "Already Exist Backup File in this disk [A:]. (Not change disk ?)\n"
         "Change backup disk in [A:] and hit any key.\n"},
        {"the Append walk's change of disk", "", "A", true, "Change backup disk in [A:] and hit any key.\n"},
        {"the same, staged", "-t.", "A", true, "Change backup disk in [A:] and hit any key.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // 25000 bytes on disks of 10000 need three volumes. With A: alone the first prompt comes
        // after one volume; with A: and B: it comes after two, when A: is needed again.
        writeBytes(dir / "src" / "big", tova::testing::randomBytes(25000, 1));
        writeBytes(dir / "more" / "small", textBytes("small"));
        tova::test::Run run;
        run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",10000"},
                   {"TOVA_DRIVE_B", "stack:" + (dir / "B").string() + ",10000"}};
        run.workingDirectory = dir.path();
        // Works on the shared `run` by reference: the arguments are rebuilt at each call, while
        // the input is whatever was set last. Set `run.input` before calling.
        auto command = [&](const std::string& letter, const std::string& source) {
            run.args = {letter, source, "-f" + c.drives};
            // An empty option is left out altogether, since pushing it would hand the program an
            // empty argument.
            if (!c.args.empty()) run.args.push_back(c.args);
            return runTova(run);
        };

        std::vector<SetVolume> before;
        if (c.appendAfterwards) {
            // The set to append to must be complete first, so this run gets more keys than its two
            // disk changes need.
            run.input = "xxxxxx";
            ASSERT_EQ(command("B", "src").status, 0) << c.what;
            before = volumesIn({dir / "A", dir / "B"});
        }
        // Takes away the keys given to the first run, so that the run under test meets the end of
        // input at its first prompt.
        run.input = "";
        const RunResult r = command(c.appendAfterwards ? "A" : "B", c.appendAfterwards ? "more" : "src");
        EXPECT_EQ(r.status, 255) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.prompt), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out.find("Complete."), std::string::npos) << c.what;

        const auto after = volumesIn({dir / "A", dir / "B"});
        if (c.appendAfterwards) {
            // The set is as it was, stamps and all.
            ASSERT_EQ(after.size(), before.size()) << c.what;
            for (std::size_t i = 0; i < after.size(); ++i) {
                // Bytes and stamp are checked apart, because rewriting a volume with the same
                // bytes could still change its date.
                EXPECT_EQ(after[i].bytes, before[i].bytes) << c.what << " " << i;
                EXPECT_EQ(dosStampOf(after[i].path), dosStampOf(before[i].path)) << c.what;
            }
            EXPECT_EQ(readSet(after).problems, "") << c.what;
        } else {
            // Every volume written so far is there, whole and stamped.
            ASSERT_EQ(after.size(), c.drives.size()) << c.what;
            // The source outlasts these volumes, so each is filled to exactly its 10000 bytes.
            // Their count equals the number of drive letters: one for "A", two for "AB".
            for (const auto& v : after) {
                EXPECT_EQ(dosStampOf(v.path), printedStamp(r.out)) << c.what;
                EXPECT_EQ(v.bytes.size(), 10000u) << c.what;
            }
        }
    }
}

TEST(BackupRun, AnOldVolumeKeptAtTheDeleteQuestionIsMovedAsideNotLost) {
    TempDir dir;
    writeBytes(dir / "src" / "file", textBytes("new"));
    // `disk001` is the first disk of the stack, so the new set's first volume meets this file
    // under the name it wants for itself.
    const fsys::path old = dir / "A" / "disk001" / "TOVAXXXX.000";
    writeBytes(old, textBytes("an older set"));
    struct utimbuf times {946684800, 946684800};  // 2000-01-01
    ASSERT_EQ(::utime(old.c_str(), &times), 0);

    tova::test::Run run;
    run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",fd1440"}};
    run.workingDirectory = dir.path();
    run.args = {"B", "src", "-fA"};
    const RunResult r = runTova(run);  // no answers: the question is answered N
    // Running out of answers is no failure at this question, unlike at a disk change, where it
    // ends the run with 255.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Delete 'A:TOVAXXXX.000' ? y/n"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir / "A" / "disk001" / "TOVAXXXX.A00"), "an older set");
    // One file only: the volume moved aside to `.A00` must not be read as part of the new set.
    EXPECT_EQ(readSet(volumesIn({dir / "A"})).files.size(), 1u);
}

TEST(BackupRun, ADriveWithNoDiskInItAsksAndGivesUpWhenTheAnswersRunOut) {
    TempDir dir;
    writeBytes(dir / "src" / "file", textBytes("x"));
    tova::test::Run run;
    run.env = {{"TOVA_DRIVE_A", "dir:" + (dir / "missing").string()}};
    run.workingDirectory = dir.path();
    run.args = {"B", "src", "-fA"};
    const RunResult r = runTova(run);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Drive not ready. [A:] (Exit = ESC / MSDOS = D / Retry = other)\n"), std::string::npos)
        << r.err;
    // The program must not make the missing directory itself in order to have a disk to write on.
    EXPECT_FALSE(fsys::exists(dir / "missing"));
}

// The line about a name passed over gives the host path as the user would
// type it, in either language; what could drive the terminal shows as '?'.
TEST(BackupRun, NamesPassedOverAreShownAsTheHostSpellsThem) {
    TempDir home;
    const fsys::path docs = home / "docs";
    // The literals are split after `\xa5` because a hex escape takes in every hex digit that
    // follows: unsplit, `100` would become part of it.
    for (const char* name : {"jos\xc3\xa9.txt", "\xe3\x80\x9cmemo.txt", "price\xc2\xa5" "100.txt",
                             "red\x1b[31m.txt", "\xff.txt", "ok.txt"})
        writeBytes(docs / name, textBytes("a file"));
    const std::string at = docs.string() + "/";
    // In the byte order of the host names.
    const std::string english = "Passed over '" + at + "jos\xc3\xa9.txt': the name has no DOS form.\n"
                                "Passed over '" + at + "price\xc2\xa5" "100.txt': the name has no DOS form.\n"
                                "Passed over '" + at + "red?[31m.txt': the name holds a character DOS does not allow.\n"
                                "Passed over '" + at + "\xe3\x80\x9cmemo.txt': the name has no DOS form.\n"
                                "Passed over '" + at + "?.txt': the name has no DOS form.\n";
    // '%s'は名前をDOSで表せないので飛ばします。 / 名前にDOSで使えない文字がある
    const std::string noForm = "'\xe3\x81\xaf\xe5\x90\x8d\xe5\x89\x8d\xe3\x82\x92" "DOS"
                               "\xe3\x81\xa7\xe8\xa1\xa8\xe3\x81\x9b\xe3\x81\xaa\xe3\x81\x84\xe3\x81\xae\xe3\x81\xa7"
                               "\xe9\xa3\x9b\xe3\x81\xb0\xe3\x81\x97\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82\n";
    // Starts with the quote that closes the file name, as `noForm` does, so the expected lines
    // below supply only the opening quote and the path. The split before "DOS" is needed because D
    // is a hex digit.
    const std::string forbidden = "'\xe3\x81\xaf\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xab" "DOS"
                                  "\xe3\x81\xa7\xe4\xbd\xbf\xe3\x81\x88\xe3\x81\xaa\xe3\x81\x84\xe6\x96\x87\xe5\xad"
                                  "\x97\xe3\x81\x8c\xe3\x81\x82\xe3\x82\x8b\xe3\x81\xae\xe3\x81\xa7\xe9\xa3\x9b\xe3"
                                  "\x81\xb0\xe3\x81\x97\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82\n";
    const std::string japanese = "'" + at + "jos\xc3\xa9.txt" + noForm + "'" + at + "price\xc2\xa5" "100.txt" +
                                 noForm + "'" + at + "red?[31m.txt" + forbidden + "'" + at +
                                 "\xe3\x80\x9cmemo.txt" + noForm + "'" + at + "?.txt" + noForm;
    for (bool inJapanese : {false, true}) {
        SCOPED_TRACE(inJapanese ? "-j" : "English");
        tova::test::Run run;
        run.args = {"B", "docs", "-fA", "-d"};
        if (inJapanese) run.args.push_back("-j");
        // Each language gets its own floppy, so the second run does not find the first run's
        // volume and ask about it.
        const fsys::path floppy = home / (inJapanese ? "A-j" : "A");
        fsys::create_directories(floppy);
        run.env = {{"TOVA_DRIVE_A", "dir:" + floppy.string()}};
        run.workingDirectory = home.path();
        const RunResult r = runTova(run);
        // Equality also shows that `ok.txt` gets no line, that the order holds and that the raw
        // escape byte never reaches the terminal.
        EXPECT_EQ(r.err, inJapanese ? japanese : english);
        EXPECT_NE(r.out.find(inJapanese ? "\xe7\xb5\x82\xe4\xba\x86" : "Complete."), std::string::npos) << r.out;
    }
}

TEST(BackupRun, APackedFileCutWhileStagedKeepsItsMethodInEveryPieceAndComesBack) {
    // The temporary drive fills inside the file, and the copy cuts the
    // unfinished record onto floppies of 1000 bytes.
    TempDir dir;
    const Bytes text = tova::testing::textLike(20000, 1);
    writeBytes(dir / "c" / "SRC" / "TEXT.TXT", text);
    fsys::create_directories(dir / "d");
    tova::test::Run run;
    run.env = {{"TOVA_DRIVE_C", "dir:" + (dir / "c").string()},
               {"TOVA_DRIVE_D", "dir:" + (dir / "d").string() + ",2000"},
               {"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",1000"}};
    // Stored unpacked, 20000 bytes would fill some twenty floppies of 1000, so forty keys are
    // enough. The restore further down uses the same input again.
    run.input = std::string(40, 'x');
    run.args = {"B", "C:\\SRC", "-fA", "-p", "-tD:\\"};
    RunResult r = runTova(run);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const auto volumes = volumesIn({dir / "A"});
    // Three volumes or more mean that the record has a middle piece besides its first and last.
    ASSERT_GE(volumes.size(), 3u);
    std::string kinds;
    for (const auto& v : volumes)
        for (const auto& record : parseVolume(v.bytes)) {
            // End records and fillers carry no file data, so they say nothing about the packing
            // method and would spoil the sequence of piece kinds.
            if (record.kind == 'Z' || record.kind == 'D') continue;
            kinds += record.kind;
            EXPECT_EQ(record.method, 'L') << "volume " << v.number;
        }
    EXPECT_EQ(kinds.front(), 'T');
    EXPECT_EQ(kinds.back(), 'B');

    fsys::create_directories(dir / "r");
    // C: now points to an empty directory, so the file compared below can only have come from the
    // floppies.
    run.env["TOVA_DRIVE_C"] = "dir:" + (dir / "r").string();
    run.args = {"R", "-fA"};
    r = runTova(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("CRC"), std::string::npos) << r.err;
    const std::string restored = readFile(dir / "r" / "SRC" / "TEXT.TXT");
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 20000-byte texts.
    EXPECT_TRUE(restored == std::string(text.begin(), text.end()));
}

TEST(BackupRun, ABackupThatWouldSaveNothingChangesNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        bool oldSetKept;   // the other set on A: is there as it was
        std::string err;   // part of the error stream
    } cases[] = {
        {"no source exists", {"B", "nothere", "C:\\NONE\\*.*", "-fA"}, 255, true,
         "Not exist 'C:\\NOTHERE'.\nNot exist 'C:\\NONE\\*.*'.\nNothing to back up.\n"},
        {"no source given", {"B", "-fA", "-d"}, 255, true, "Nothing to back up.\n"},
        {"an Append of nothing", {"A", "nothere", "-fA"}, 255, true, "Nothing to back up.\n"},
        // `/data` names a directory, so it is a path (not -d): the old set is
        // asked about, and kept when the answers run out.
        {"/data, a directory", {"B", "/data", "-fA"}, 0, false, ""},
        // A source that does not exist beside one that does: the run
        // completes, and its status says that something was not saved.
        {"one source of two", {"B", "data", "nothere", "-fA"}, 1, false, "Not exist 'C:\\NOTHERE'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeBytes(dir / "c" / "data" / "F", textBytes("f"));
        const fsys::path old = dir / "A" / "disk001" / "TOVAXXXX.000";
        // The older set is a lone end record: a volume with no files in it, but one that must not
        // be lost.
        writeBytes(old, endRecordBytes());
        struct utimbuf times {946684800, 946684800};  // 2000-01-01: another set
        ASSERT_EQ(::utime(old.c_str(), &times), 0);
        // Read after utime has dated the file back, so the later comparison shows whether the run
        // touched it.
        const DosStamp oldStamp = dosStampOf(old);

        tova::test::Run run;
        run.env = {{"TOVA_DRIVE_C", "dir:" + (dir / "c").string()},
                   {"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",fd1440"}};
        // The working directory is the root of C:, so the relative `nothere` is reported as
        // `C:\NOTHERE`, and `data` and `/data` name the same directory.
        run.workingDirectory = dir / "c";
        run.args = c.args;
        const RunResult r = runTova(run);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // An empty expected text is found in any output, so the `/data` case makes no demand on
        // the error stream.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Status 1 still goes with "Complete.": the run finished although a source was missing.
        // Only 255 means that it did not.
        EXPECT_EQ(r.out.find("Complete.") != std::string::npos, c.status != 255) << r.out;
        if (c.oldSetKept) {
            // With nothing to save, the run has to stop before it even asks about the old volume;
            // the question alone would fail this.
            EXPECT_EQ(r.out.find("Delete '"), std::string::npos) << r.out;
            const Bytes now = textBytes(readFile(old));
            EXPECT_EQ(now, endRecordBytes());
            EXPECT_EQ(dosStampOf(old), oldStamp);
            EXPECT_EQ(volumesIn({dir / "A"}).size(), 1u);
            continue;
        }
        // Asked about, answered N, moved aside; the new set holds the file.
        EXPECT_NE(r.out.find("Delete 'A:TOVAXXXX.000' ? y/n"), std::string::npos) << r.out;
        EXPECT_EQ(textBytes(readFile(dir / "A" / "disk001" / "TOVAXXXX.A00")), endRecordBytes());
        const SetContents set = readSet(volumesIn({dir / "A"}));
        ASSERT_EQ(set.files.size(), 1u);
        EXPECT_EQ(set.files[0].name, "C:\\DATA\\F");
    }
}
