// Restore and Extract as a user runs them: the program as a process, drives
// from the environment, answers piped in, sets laid on a stack of floppies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/host.h"
#include "support/archive_bytes.h"
#include "support/backup_set.h"
#include "support/codec_harness.h"
#include "support/kept.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// Lays backup sets on simulated floppies, runs the program on them and compares the files,
// messages and exit status that come back. Sets are either put together record by record, from
// whole() or piece() through join() and putSet(), or made by the program from a generated tree.
// Hand-made sets allow exact damage, gaps and swapped floppies, while the generated ones test a
// full round trip. The environment of each run ties A: and C: to directories of a TempDir, and the
// run's input supplies the keys for its prompts. Throughout, status 0 means all was restored, 1
// finished without every file, and 255 aborted.
RecordSpec whole(const std::string& name, const std::string& text, std::uint16_t crc) {
    RecordSpec r;
    r.name = name;
    r.data = textBytes(text);
    r.crc = crc;
    r.date = (15 << 9) | (6 << 5) | 15;  // 1995-06-15
    // DOS time keeps hours, minutes and half the seconds: 12, 34 and 28 stand for 12:34:56. In the
    // date above, the year counts from 1980, so 15 is 1995.
    r.time = (12 << 11) | (34 << 5) | 28;
    return r;
}

// A set on the floppies of drive A: under `dir`, every volume with one stamp.
void putSet(const TempDir& dir, const std::vector<Bytes>& volumes) {
    // Read once before the loop; a clock read for each volume would give them different stamps.
    const auto stamp = fsys::file_time_type::clock::now() - std::chrono::hours(24);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // The first volume goes to disk001 as TOVAXXXX.000. The number is a single digit added to
        // a fixed text, so a set can have at most nine volumes here.
        const fsys::path p = dir / "A" / ("disk00" + std::to_string(i + 1)) / ("TOVAXXXX.00" + std::to_string(i));
        writeBytes(p, volumes[i]);
        fsys::last_write_time(p, stamp);
    }
}

// cCapacity is added to the drive's value as it is and so brings its own comma: ",2K" gives
// "dir:<path>/c,2K". Left empty, it sets no limit on C:.
RunResult restore(const TempDir& dir, std::vector<std::string> args, const std::string& input,
                  const std::string& cCapacity = "") {
    tova::test::Run run;
    run.args = std::move(args);
    run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string()},
               {"TOVA_DRIVE_C", "dir:" + (dir / "c").string() + cCapacity}};
    run.input = input;
    fsys::create_directories(dir / "c");
    return runTova(run);
}

bool ends(const std::string& text, const std::string& tail) {
    // The size is tested first because the subtraction would wrap around for a text shorter than
    // the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// CRC-16/ARC of "first", "second" and "third".
constexpr std::uint16_t crcFirst = 0x9890, crcSecond = 0xD944, crcThird = 0x3C59;

}  // namespace

TEST(RestoreScenario, ASetOverTwoFloppiesComesBack) {
    TempDir dir;
    // The top piece has no CRC of its own (0); the bottom one carries that of the joined text,
    // "sec" + "ond". A CRC over "ond" alone would not match.
    RecordSpec top = whole("C:\\DOC\\SPLIT.TXT", "sec", 0), bottom = whole("C:\\DOC\\SPLIT.TXT", "ond", crcSecond);
    top.kind = 'T';
    bottom.kind = 'B';
    putSet(dir, {join({recordBytes(whole("C:\\FIRST.TXT", "first", crcFirst)), recordBytes(top)}),
                 join({recordBytes(bottom), endRecordBytes()})});
    // One key for the one change of floppies, which the error output below shows as a single
    // prompt.
    RunResult r = restore(dir, {"R", "-fA"}, "x");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ends(r.out, "Complete.\n")) << r.out;
    EXPECT_EQ(r.err, "Change backup disk in [A:] and hit any key.\n");
    EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "first");
    EXPECT_EQ(readFile(dir / "c" / "DOC" / "SPLIT.TXT"), "second");
}

TEST(RestoreScenario, DamageAsksWhatToDoAndAnsweringSavesWhatFollows) {
    Bytes damaged = recordBytes(whole("C:\\SECOND.TXT", "second", crcSecond));
    // The first byte of a record is its kind. Zero is none of the kinds, so the scan loses its
    // place here although the name in the header is still readable.
    damaged[0] = 0;
    const Bytes volume = join({recordBytes(whole("C:\\FIRST.TXT", "first", crcFirst)), damaged,
                               recordBytes(whole("C:\\THIRD.TXT", "third", crcThird)), endRecordBytes()});
    // The same volume with both answers: input that has ended counts as ESC and aborts, any other
    // key goes on to the next good record.
    for (const std::string input : {"", "r"}) {
        SCOPED_TRACE(input.empty() ? "the input ends: ESC" : "a key");
        TempDir dir;
        putSet(dir, {volume});
        RunResult r = restore(dir, {"R", "-fA"}, input);
        // The record the scan passes over is named while its header still names it.
        EXPECT_EQ(r.err, std::string("Backup disk may be broken.\n"
                                     "Abort = ESC / Try to get some files in remains of this disk = other\n") +
                             (input.empty() ? "" : "Skipped : C:\\SECOND.TXT\n"));
        // Restored before the damage was met, so it must be there even when the run is aborted.
        EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "first");
        EXPECT_FALSE(fsys::exists(dir / "c" / "SECOND.TXT"));
        if (input.empty()) {
            EXPECT_EQ(r.status, 255);
            EXPECT_FALSE(fsys::exists(dir / "c" / "THIRD.TXT"));
        } else {
            EXPECT_EQ(r.status, 1) << "completed without every file";
            EXPECT_TRUE(ends(r.out, "Complete.\n"));
            EXPECT_EQ(readFile(dir / "c" / "THIRD.TXT"), "third");
        }
    }
}

TEST(RestoreScenario, AFullHardDiskFailsTheRun) {
    TempDir dir;
    // With C: limited to 2 KB, the five bytes of the first file fit and the 3,000 of the second do
    // not. The second record's CRC of 0 plays no part, as the write fails first.
    putSet(dir, {join({recordBytes(whole("C:\\FIRST.TXT", "first", crcFirst)),
                       recordBytes(whole("C:\\SECOND.TXT", std::string(3000, 's'), 0)), endRecordBytes()})});
    RunResult r = restore(dir, {"R", "-fA"}, "", ",2K");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Can't write : C:\\SECOND.TXT\nRestore aborted.\n");
    EXPECT_EQ(r.out.find("Complete."), std::string::npos);
    EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "first");
}

TEST(RestoreScenario, JapaneseMessagesReachAUtf8Terminal) {
    TempDir dir;
    putSet(dir, {join({recordBytes(whole("C:\\FIRST.TXT", "first", crcFirst)), endRecordBytes()})});
    fsys::create_directories(dir / "c");
    // Written now, so it is newer than the record's date in 1995 and Extract has to leave it
    // alone.
    writeFile(dir / "c" / "FIRST.TXT", "mine, and newer");
    RunResult r = restore(dir, {"E", "-fA", "-j", "first.txt", "none.txt"}, "");
    EXPECT_EQ(r.status, 1) << "none.txt is in no record";
    EXPECT_EQ(r.err, "Skipped : C:\\FIRST.TXT , 同じファイルか最新のファイルが存在してます。\n");
    // A file that was skipped counts as not found too, so both names are listed. The lower-case
    // argument did match the record, as the message about the skipped file shows.
    EXPECT_TRUE(ends(r.out, "Not found 'first.txt'.\nNot found 'none.txt'.\n終了しました。\n")) << r.out;
    EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "mine, and newer");
}

namespace {

// A tree of about 7 MB in nested directories: text, random and structured
// bytes from empty to 600 KB, one read-only file, one hidden system file.
struct Tree {
    std::map<std::string, Bytes> files;  // relative path with '/', upper case
    void put(const fsys::path& root) const {
        for (const auto& [name, bytes] : files) writeBytes(root / name, bytes);
    }
};

// Five files in each of five directories, with n running on through all of them so that no name
// repeats. n also picks the size and, by its remainder by 3, the sort of content. The seeds come
// from n, so every call gives the same tree.
Tree makeTree() {
    Tree t;
    const char* dirs[] = {"TREE", "TREE/DOC", "TREE/DOC/OLD", "TREE/BIN", "TREE/LOG/2024"};
    int n = 0;
    for (const char* d : dirs) {
        for (int i = 0; i < 5; ++i, ++n) {
            // Spreads the sizes without a random generator: n = 0 gives an empty file, n = 1 gives
            // 104,729 bytes and n = 6 gives 628,374 % 600,000 = 28,374.
            const std::size_t size = static_cast<std::size_t>(n * 104'729 % 600'000);
            Bytes b = n % 3 == 0   ? tova::testing::textLike(size, static_cast<std::uint32_t>(n))
                      : n % 3 == 1 ? tova::testing::randomBytes(size, static_cast<std::uint32_t>(n))
                                   : tova::testing::records(size, static_cast<std::uint32_t>(n));
            t.files[std::string(d) + "/F" + std::to_string(n) + ".DAT"] = std::move(b);
        }
    }
    t.files["TREE/EMPTY.TXT"] = {};
    t.files["TREE/DOC/READONLY.TXT"] = textBytes("keep me as I am");
    t.files["TREE/BIN/SYSTEM.SYS"] = textBytes("hidden and system");
    return t;
}

// A host tree as the platform sees it, as drive Z:, and the DOS path of a
// name below it.
std::unique_ptr<tova::FileSystem> dosView(const fsys::path& root) {
    tova::DriveConfig config;
    config.hostEncoding = "UTF-8";
    tova::DriveMapping m;
    m.path = root.string();
    // Drives are indexed from A: as 0, so 25 is Z:, the letter that onZ() puts before its names.
    config.drives[25] = m;
    config.currentDrive = 25;
    return tova::makeHostFileSystem(config);
}
std::string onZ(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return "Z:\\" + name;
}

// A run with A: a stack of 1.44 MB floppies below `dir` and C: on its
// directory `c`, with a key for every disk change.
tova::test::Run onFloppies(const TempDir& dir, const std::string& c, std::vector<std::string> args) {
    // Made first so that C: has a directory behind it even when it is the empty target of a
    // restore.
    fsys::create_directories(dir / c);
    tova::test::Run run;
    run.args = std::move(args);
    run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + ",fd1440"},
               {"TOVA_DRIVE_C", "dir:" + (dir / c).string()}};
    run.input = std::string(20, 'x');
    return run;
}

// DOS attributes as the platform reads them from a host tree.
std::uint8_t attributesOf(const fsys::path& root, const std::string& name) {
    tova::FindData entry;
    // 0xFF stands for a name that was not found; it has bits set that none of the attributes used
    // here has.
    return dosView(root)->findFirst(onZ(name), tova::attr::all, entry) == 0 ? entry.attributes : 0xFF;
}
// Returns 0 when the attributes were set, like the call it passes on.
int setAttributes(const fsys::path& root, const std::string& name, std::uint8_t attributes) {
    return dosView(root)->setFileAttributes(onZ(name), attributes);
}

}  // namespace

// Four round trips, stored and packed, each with and without -t. Every one gets a new TempDir, so
// nothing restored by one can hide a failure in the next.
TEST(RestoreScenario, ABackedUpTreeComesBackWholeStoredAndPackedWithAndWithoutTheTemporaryFile) {
    const Tree tree = makeTree();
    for (bool packed : {false, true}) {
        for (bool staged : {false, true}) {
            SCOPED_TRACE(std::string(packed ? "packed" : "stored") + (staged ? ", through -t" : ""));
            TempDir dir;
            tree.put(dir / "src");
            fsys::permissions(dir / "src" / "TREE/DOC/READONLY.TXT",
                              fsys::perms::owner_write | fsys::perms::group_write | fsys::perms::others_write,
                              fsys::perm_options::remove);
            // Whether the host can keep the hidden and system bits is found out by setting them
            // and reading them back: 0x26 is archive 0x20, system 0x04 and hidden 0x02. The answer
            // decides how strictly the attributes are compared below.
            const bool keepsAttributes = setAttributes(dir / "src", "TREE/BIN/SYSTEM.SYS", 0x26) == 0 &&
                                         attributesOf(dir / "src", "TREE/BIN/SYSTEM.SYS") == 0x26;
            tova::test::Run backup = onFloppies(dir, "src", {"B", "C:\\TREE", "-s", "-fA"});
            if (packed) backup.args.push_back("-p");
            if (staged) backup.args.push_back("-tC:\\");
            const RunResult b = runTova(backup);
            ASSERT_EQ(b.status, 0) << b.out << b.err;
            ASSERT_TRUE(fsys::exists(dir / "A" / "disk003")) << "the set spans several floppies\n" << b.out << b.err;

            const RunResult r = runTova(onFloppies(dir, "dst", {"R", "-fA"}));
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

            std::size_t restored = 0;
            for (auto& e : fsys::recursive_directory_iterator(dir / "dst"))
                if (e.is_regular_file()) ++restored;
            // The loop after this looks only for the files it expects; the count is what shows a
            // file too many, such as a temporary one left behind.
            EXPECT_EQ(restored, tree.files.size());
            for (const auto& [name, bytes] : tree.files) {
                const fsys::path from = dir / "src" / name, to = dir / "dst" / name;
                ASSERT_TRUE(fsys::exists(to)) << name;
                EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == readFile(to)) << name;
                // Compared as DOS stamps, because the backup cannot keep the finer part of a host
                // time.
                EXPECT_EQ(dosStampOf(to), dosStampOf(from)) << name;
                const std::uint8_t expected = attributesOf(dir / "src", name);
                if (keepsAttributes) {
                    EXPECT_EQ(attributesOf(dir / "dst", name), expected) << name;
                } else {
                    // Where the host does not keep all the bits, only the read-only one is
                    // compared.
                    EXPECT_EQ(attributesOf(dir / "dst", name) & 0x01, expected & 0x01) << name;
                }
            }
            // Given back before the TempDir goes out of scope, as some systems refuse to delete a
            // read-only file.
            fsys::permissions(dir / "dst" / "TREE/DOC/READONLY.TXT", fsys::perms::owner_write, fsys::perm_options::add);
            fsys::permissions(dir / "src" / "TREE/DOC/READONLY.TXT", fsys::perms::owner_write, fsys::perm_options::add);
        }
    }
}

TEST(RestoreScenario, AFloppyDamagedInTheMiddleOfTheSetStillGivesUpTheFilesAfterTheDamage) {
    const Tree tree = makeTree();
    TempDir dir;
    tree.put(dir / "src");
    ASSERT_EQ(runTova(onFloppies(dir, "src", {"B", "C:\\TREE", "-s", "-fA"})).status, 0);

    // The kind byte of the second record of the second floppy.
    const fsys::path second = dir / "A" / "disk002" / "TOVAXXXX.001";
    const std::string bytes = readFile(second);
    const auto records = parseVolume(Bytes(bytes.begin(), bytes.end()));
    // At least three, so that a record follows the damaged one and the scan has something to find.
    ASSERT_GE(records.size(), 3u);
    // The damage has to hit a whole file: then exactly one file is lost, where a piece would
    // involve another floppy as well.
    ASSERT_EQ(records[1].kind, 'S');
    const std::string lost = records[1].name;
    std::string damaged = bytes;
    damaged[records[1].offset] = '\0';
    // Writing the file changes its time, so the stamp is put back to keep this volume the same as
    // the rest of its set.
    const auto stamp = fsys::last_write_time(second);
    writeFile(second, damaged);
    fsys::last_write_time(second, stamp);

    const RunResult r = runTova(onFloppies(dir, "dst", {"R", "-fA"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Backup disk may be broken.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Skipped : " + lost + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    for (const auto& [name, content] : tree.files) {
        std::string dosName = "C:\\" + name;
        std::replace(dosName.begin(), dosName.end(), '/', '\\');
        if (dosName == lost) {
            EXPECT_FALSE(fsys::exists(dir / "dst" / name));
            continue;
        }
        // Covers files on both sides of the damage, including those whose pieces lie on two
        // floppies.
        EXPECT_TRUE(std::string(content.begin(), content.end()) == readFile(dir / "dst" / name)) << name;
    }
}

TEST(RestoreScenario, TheReadmesBackupOfATreeComesBackAsDiffSeesIt) {
    TempDir home;
    const fsys::path docs = home / "docs";
    writeBytes(docs / "report.txt", tova::testing::textLike(900'000, 1));
    writeBytes(docs / "photo.jpg", tova::testing::randomBytes(1'600'000, 2));
    writeBytes(docs / "notes" / "todo.md", tova::testing::textLike(20'000, 3));
    writeBytes(docs / "notes" / "empty", {});
    writeBytes(docs / "notes" / "old" / "archive.bin", tova::testing::records(1'500'000, 4));
    // The reference for the comparison: the original is removed before the restore, so whatever is
    // found afterwards must come from the floppies.
    fsys::copy(docs, home / "saved", fsys::copy_options::recursive);

    auto tova = [&](std::vector<std::string> args) {
        tova::test::Run run;
        run.args = std::move(args);
        // No drive is configured here; the program uses its default ones, and only the place for
        // its data is moved into the TempDir.
        run.env = {{"XDG_DATA_HOME", (home / "data").string()}};
        run.input = std::string(10, 'x');
        run.workingDirectory = home.path();
        return runTova(run);
    };
    // tova B ~/docs -fA -s, as the README has it, then the tree is gone.
    const RunResult b = tova({"B", docs.string(), "-fA", "-s"});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    fsys::remove_all(docs);
    const RunResult r = tova({"R", "-fA"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Complete.\n"), std::string::npos);

    // The names come back as DOS keeps them, in upper case.
    ASSERT_TRUE(fsys::is_directory(home / "DOCS" / "NOTES" / "OLD"));
    // The names differ in case after the restore, so diff is told to ignore it. It still reports
    // files missing on either side and bytes that differ, and its output goes to standard error to
    // be seen when the test fails.
    const std::string diff = "diff -r --ignore-file-name-case '" + (home / "saved").string() + "' '" +
                             (home / "DOCS").string() + "' >&2";
    EXPECT_EQ(std::system(diff.c_str()), 0);
}

namespace {

// A record of `kind` for a piece of a file; the last piece carries the CRC of
// the whole file.
Bytes piece(char kind, const std::string& name, const std::string& data, const std::string& whole = "") {
    // The parameter `whole` hides the function of that name, so the call needs the leading "::".
    RecordSpec r = ::whole(name, data, 0);
    r.kind = kind;
    // A single-record file leaves `whole` empty and gets the CRC of its own data. For a last piece
    // the caller passes the joined text. 'T' and 'I' pieces keep 0.
    if (kind == 'S' || kind == 'B') r.crc = crc16(textBytes(whole.empty() ? data : whole));
    return recordBytes(r);
}

// The files left below `root` under a temporary name.
std::vector<fsys::path> temporaries(const fsys::path& root) {
    std::vector<fsys::path> found;
    for (const auto& e : fsys::recursive_directory_iterator(root))
        if (e.is_regular_file() && isTemporaryName(e.path().filename().string())) found.push_back(e.path());
    return found;
}

}  // namespace

TEST(RestoreScenario, APieceGoesOnOnlyWithItsOwnFileWhenAMiddleFloppyIsEmptyOrSwapped) {
    // Five floppies: A whole; X over the first three; Y over the third and
    // the fourth; Z and W whole.
    const std::string x1(700, '1'), x2(800, '2'), x3(300, '3'), y1(400, 'y'), y2(500, 'Y');
    // The kinds mark the place of a piece: 'T' begins a file, 'I' continues it, 'B' ends it and
    // 'S' is a whole file. X thus runs T, I, B over floppies one to three, and Y runs T, B over
    // three and four.
    std::vector<Bytes> set{
        join({piece('S', "C:\\A.TXT", "a"), piece('T', "C:\\X.TXT", x1)}),
        piece('I', "C:\\X.TXT", x2),
        join({piece('B', "C:\\X.TXT", x3, x1 + x2 + x3), piece('T', "C:\\Y.TXT", y1)}),
        join({piece('B', "C:\\Y.TXT", y2, y1 + y2), piece('S', "C:\\Z.TXT", "z")}),
        join({piece('S', "C:\\W.TXT", "w"), endRecordBytes()}),
    };
    struct Case {
        const char* what;
        std::vector<Bytes> volumes;
        std::vector<std::string> kept;  // the files left incomplete
    } cases[] = {
        {"the third floppy empty", {set[0], set[1], {}, set[3], set[4]}, {"C:\\X.TXT"}},
        {"the second and fourth swapped", {set[0], set[3], set[2], set[1], set[4]}, {"C:\\X.TXT", "C:\\Y.TXT"}},
    };
    // With the third floppy empty, X never gets its end, and Y's end on the fourth has no
    // beginning. With two and four swapped, Y's end comes while X is open, so X stops there. Later
    // Y begins on the third, but the next floppy brings the middle of X, so Y is left incomplete
    // as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        putSet(dir, c.volumes);
        // Five floppies make four changes, with one key for each.
        const RunResult r = restore(dir, {"R", "-fA"}, "xxxx");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(ends(r.out, "Complete.\n"));
        // A CRC message would mean that pieces of different files had been joined and only the
        // checksum noticed.
        EXPECT_EQ(r.err.find("CRC"), std::string::npos) << "no file is made of another's pieces\n" << r.err;
        EXPECT_NE(r.err.find("Skipped : C:\\Y.TXT\n"), std::string::npos) << r.err;
        std::vector<std::string> kept;
        for (const Kept& k : keptFiles(r.err)) kept.push_back(k.file);
        EXPECT_EQ(kept, c.kept) << r.err;
        // An incomplete file must not appear under its real name.
        for (const char* name : {"X.TXT", "Y.TXT"}) EXPECT_FALSE(fsys::exists(dir / "c" / name)) << name;
        // One temporary file for each file named as kept, and none that the messages do not
        // mention.
        EXPECT_EQ(temporaries(dir / "c").size(), c.kept.size());
        for (const auto& [name, content] : {std::pair{"A.TXT", "a"}, {"Z.TXT", "z"}, {"W.TXT", "w"}})
            EXPECT_EQ(readFile(dir / "c" / name), content) << name;
    }
}

TEST(RestoreScenario, ARestoreThatDoesNotFinishKeepsTheOldCopyAndTheNextOneRestoresTheFile) {
    const std::string part1(3000, 'b'), part2(3000, 'B');
    struct Case {
        const char* what;
        std::string input;
        std::string capacity;  // of C: in the first run
        std::size_t left;      // files under a temporary name after it
    } cases[] = {
        {"ESC at the disk change", "", "", 1},
        {"the hard disk fills", "x", ",4K", 0},
    };
    // With no input, the disk change is answered as by ESC and the first half stays under a
    // temporary name. With 4 KB on C:, the first 3,000 bytes fit but not all 6,000, and nothing
    // temporary may remain.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        putSet(dir, {join({piece('S', "C:\\FIRST.TXT", "first"), piece('T', "C:\\BIG.DAT", part1)}),
                     join({piece('B', "C:\\BIG.DAT", part2, part1 + part2), endRecordBytes()})});
        fsys::create_directories(dir / "c");
        writeFile(dir / "c" / "BIG.DAT", "the old copy");
        // Set back by 350,400 hours, about 40 years, so that the record of 1995 counts as the
        // newer one. With its present date the old copy would be skipped and never put at risk.
        fsys::last_write_time(dir / "c" / "BIG.DAT", fsys::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 40));

        const RunResult first = restore(dir, {"R", "-fA"}, c.input, c.capacity);
        EXPECT_EQ(first.status, 255) << first.out << first.err;
        // The new file is built under another name, so an unfinished run leaves the existing copy
        // untouched.
        EXPECT_EQ(readFile(dir / "c" / "BIG.DAT"), "the old copy") << first.err;
        EXPECT_EQ(temporaries(dir / "c").size(), c.left);
        for (const Kept& k : keptFiles(first.err)) {
            EXPECT_EQ(k.file, "C:\\BIG.DAT");
            // substr(3) drops "C:\" and leaves a name below the directory behind C:. The kept file
            // holds exactly what the first floppy supplied.
            EXPECT_EQ(readFile(dir / "c" / k.temporary.substr(3)), part1) << "what came of it can be looked at";
        }

        // No limit on C: this time and a key for the disk change, so nothing stands in the way of
        // a complete restore.
        const RunResult second = restore(dir, {"R", "-fA"}, "x");
        EXPECT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_EQ(readFile(dir / "c" / "BIG.DAT"), part1 + part2);
        EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "first");
        EXPECT_TRUE(temporaries(dir / "c").empty()) << "what the first run left is replaced";
    }
}

// Each case aims a record at a file that the set or its drive lives in, by its own name or through
// a -x rule. The run has to pass over that record, leave the file byte for byte as it was, and
// still go on with the records after it.
TEST(RestoreScenario, NoRecordReplacesAFileOfTheSetWhateverItsNameSpells) {
    // With -o, as a user restoring over everything runs it: nothing but the
    // set's own files stands in the way.
    struct Case {
        const char* what;
        std::function<void(const TempDir&, tova::test::Run&)> lay;  // the set, the drives and the arguments
        std::function<fsys::path(const TempDir&)> guarded;          // the file that must stay as it was
        std::string skipped;                                        // the name of the record passed over
        std::function<fsys::path(const TempDir&)> after;            // a file restored after it, if any
    };
    // Spells a host path as it looks where C: begins at the host's root: /tmp/x becomes C:\TMP\X.
    // That fits the first case, which sets no drive variable for C:.
    auto hostPathOnC = [](const fsys::path& p) {
        std::string dos = "C:" + p.string();
        std::replace(dos.begin(), dos.end(), '/', '\\');
        // toupper is undefined for negative values, which a plain char may have, hence the step
        // through unsigned char.
        for (char& ch : dos) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return dos;
    };
    const Case cases[] = {
        {"the default floppy drive lies inside C:",
         [&](const TempDir& dir, tova::test::Run& run) {
             // Where the default drive A: keeps its first floppy below XDG_DATA_HOME. The first
             // record in this volume names the volume itself.
             const fsys::path volume = dir / "data" / "tova" / "A" / "disk001" / "TOVAXXXX.000";
             writeBytes(volume, join({piece('S', hostPathOnC(volume), "over the volume"),
                                    piece('S', hostPathOnC(dir / "OUT" / "AFTER.TXT"), "after"), endRecordBytes()}));
             run.env = {{"XDG_DATA_HOME", (dir / "data").string()}};
             run.args = {"R", "-fA", "-o"};
         },
         [](const TempDir& dir) { return dir / "data" / "tova" / "A" / "disk001" / "TOVAXXXX.000"; }, "",
         [](const TempDir& dir) { return dir / "OUT" / "AFTER.TXT"; }},
        {"a set named with a character whose second byte is a backslash",
         [](const TempDir& dir, tova::test::Run& run) {
             // The record has the character in Shift_JIS, bytes 83 5C, while the host's file name
             // is UTF-8. Code that took each 5C for a separator would read another name here and
             // fail to see that it is the volume being read.
             writeBytes(dir / "A" / "disk001" / "TOVAソ.000",
                      join({piece('S', "A:\\TOVA\x83\x5C.000", "over the volume"), piece('S', "C:\\AFTER.TXT", "after"),
                            endRecordBytes()}));
             // C: is the TempDir itself, so the floppies of A: can also be reached through C:.
             run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string()}, {"TOVA_DRIVE_C", "dir:" + dir.path().string()}};
             run.args = {"R", "-fA", "-o"};
         },
         [](const TempDir& dir) { return dir / "A" / "disk001" / "TOVAソ.000"; }, "A:\\TOVAソ.000",
         [](const TempDir& dir) { return dir / "AFTER.TXT"; }},
        {"a rule renaming a file onto the next floppy of the stack",
         [](const TempDir& dir, tova::test::Run& run) {
             // The target is a floppy not yet read when this record is restored. Were it replaced,
             // AFTER.TXT on it would be lost as well.
             writeBytes(dir / "A" / "disk001" / "TOVAXXXX.000", piece('S', "C:\\X\\F.TXT", "over the next volume"));
             writeBytes(dir / "A" / "disk002" / "TOVAXXXX.001", join({piece('S', "C:\\AFTER.TXT", "after"), endRecordBytes()}));
             run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string()}, {"TOVA_DRIVE_C", "dir:" + dir.path().string()}};
             // The rule after -x gives the old name, "=" and the new one. The record's own name is
             // harmless; only the renamed target meets the volume.
             run.args = {"R", "-fA", "-o", "-xC:\\X\\F.TXT=C:\\A\\DISK002\\TOVAXXXX.001"};
         },
         [](const TempDir& dir) { return dir / "A" / "disk002" / "TOVAXXXX.001"; }, "C:\\A\\DISK002\\TOVAXXXX.001",
         [](const TempDir& dir) { return dir / "AFTER.TXT"; }},
        {"a rule renaming a file onto the image a floppy drive is kept in",
         [](const TempDir& dir, tova::test::Run& run) {
             writeBytes(dir / "SRC" / "F.TXT", textBytes("over the image"));
             run.env = {{"TOVA_DRIVE_A", "image:" + (dir / "a.img").string()}, {"TOVA_DRIVE_C", "dir:" + dir.path().string()}};
             run.args = {"B", "C:\\SRC", "-fA"};
             // The set is made by the program, as an image cannot be laid out from records here.
             // ASSERT_EQ returns only from this lambda, and the loop that called it goes on.
             ASSERT_EQ(runTova(run).status, 0);
             run.args = {"R", "-fA", "-o", "-xC:\\SRC\\F.TXT=C:\\A.IMG"};
         },
         [](const TempDir& dir) { return dir / "a.img"; }, "C:\\A.IMG", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        tova::test::Run run;
        // Must come before the guarded file is read, since this is what creates it. It also fills
        // in the drives and the arguments of the run.
        c.lay(dir, run);
        run.workingDirectory = dir.path();
        run.input = "xx";
        const fsys::path guarded = c.guarded(dir);
        for (const auto& stamped : fsys::recursive_directory_iterator(dir.path()))
            if (stamped.is_regular_file() && stamped.path().filename().string().starts_with("TOVA"))
                fsys::last_write_time(stamped.path(), fsys::file_time_type::clock::now() - std::chrono::hours(24));
        const std::string before = readFile(guarded);
        const RunResult r = runTova(run);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // An empty name stands for the guarded file's own host path, which is known only once the
        // TempDir exists.
        const std::string skipped = c.skipped.empty() ? hostPathOnC(guarded) : c.skipped;
        EXPECT_NE(r.err.find("Skipped : " + skipped + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(guarded) == before) << "the set's own file was replaced";
        // The image case passes nullptr, which makes an empty function; it has no later file to
        // look for.
        if (c.after) {
            EXPECT_TRUE(fsys::exists(c.after(dir))) << r.out << r.err;
            if (fsys::exists(c.after(dir))) {
                EXPECT_EQ(readFile(c.after(dir)), "after");
            }
        }
    }
}

// Volume 2 of five is absent, but every volume holds one whole file, so no file is split across
// the gap and the run can still end with status 0.
TEST(RestoreScenario, ADirectoryHoldingAllVolumesButAMiddleOneReadsOnAfterTheGap) {
    TempDir dir;
    const auto stamp = fsys::file_time_type::clock::now() - std::chrono::hours(24);
    for (int n : {0, 1, 3, 4}) {
        const std::string name = "F" + std::to_string(n) + ".TXT";
        Bytes volume = piece('S', "C:\\" + name, name);
        // Only the last volume has the end record, which tells the run that the set is complete.
        if (n == 4) volume = join({volume, endRecordBytes()});
        const fsys::path p = dir / "A" / ("TOVAXXXX.00" + std::to_string(n));
        writeBytes(p, volume);
        fsys::last_write_time(p, stamp);
    }
    tova::test::Run run;
    run.args = {"R", "-fA"};
    run.env = {{"TOVA_DRIVE_A", "dir:" + (dir / "A").string()}, {"TOVA_DRIVE_C", "dir:" + (dir / "c").string()}};
    fsys::create_directories(dir / "c");
    // A key at each change, and Y where the number is not the next one.
    run.input = "xxyx";
    const RunResult r = runTova(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Restore from file 'A:TOVAXXXX.003' (backup disk No. 3).\n"), std::string::npos) << r.out;
    // Equal first and last positions mean that the line occurs no more than once.
    EXPECT_EQ(r.out.find("Restore from file 'A:TOVAXXXX.000'"), r.out.rfind("Restore from file 'A:TOVAXXXX.000'"))
        << "the first volume is not offered again";
    for (int n : {0, 1, 3, 4}) {
        const std::string name = "F" + std::to_string(n) + ".TXT";
        EXPECT_EQ(readFile(dir / "c" / name), name);
    }
}
