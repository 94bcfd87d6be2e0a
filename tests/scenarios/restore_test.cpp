// Restore and Extract as a user runs them: the program as a process, drives
// from the environment, answers piped in, sets laid on a stack of floppies.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/archive_bytes.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

void putBytes(const fsys::path& path, const Bytes& bytes) {
    fsys::create_directories(path.parent_path());
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

RecordSpec whole(const std::string& name, const std::string& text, std::uint16_t crc) {
    RecordSpec r;
    r.name = name;
    r.data = textBytes(text);
    r.crc = crc;
    r.date = (15 << 9) | (6 << 5) | 15;  // 1995-06-15
    r.time = (12 << 11) | (34 << 5) | 28;
    return r;
}

// A set on the floppies of drive A: under `dir`, every volume with one stamp.
void putSet(const TempDir& dir, const std::vector<Bytes>& volumes) {
    const auto stamp = fsys::file_time_type::clock::now() - std::chrono::hours(24);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const fsys::path p = dir / "A" / ("disk00" + std::to_string(i + 1)) / ("TOVAXXXX.00" + std::to_string(i));
        putBytes(p, volumes[i]);
        fsys::last_write_time(p, stamp);
    }
}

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
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// CRC-16/ARC of "first", "second" and "third".
constexpr std::uint16_t crcFirst = 0x9890, crcSecond = 0xD944, crcThird = 0x3C59;

}  // namespace

TEST(RestoreScenario, ASetOverTwoFloppiesComesBack) {
    TempDir dir;
    RecordSpec top = whole("C:\\DOC\\SPLIT.TXT", "sec", 0), bottom = whole("C:\\DOC\\SPLIT.TXT", "ond", crcSecond);
    top.kind = 'T';
    bottom.kind = 'B';
    putSet(dir, {join({recordBytes(whole("C:\\FIRST.TXT", "first", crcFirst)), recordBytes(top)}),
                 join({recordBytes(bottom), endRecordBytes()})});
    RunResult r = restore(dir, {"R", "-fA"}, "x");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ends(r.out, "Complete.\n")) << r.out;
    EXPECT_EQ(r.err, "Change backup disk in [A:] and hit any key.\n");
    EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "first");
    EXPECT_EQ(readFile(dir / "c" / "DOC" / "SPLIT.TXT"), "second");
}

TEST(RestoreScenario, DamageAsksWhatToDoAndAnsweringSavesWhatFollows) {
    Bytes damaged = recordBytes(whole("C:\\SECOND.TXT", "second", crcSecond));
    damaged[0] = 0;
    const Bytes volume = join({recordBytes(whole("C:\\FIRST.TXT", "first", crcFirst)), damaged,
                               recordBytes(whole("C:\\THIRD.TXT", "third", crcThird)), endRecordBytes()});
    for (const std::string input : {"", "r"}) {
        SCOPED_TRACE(input.empty() ? "the input ends: ESC" : "a key");
        TempDir dir;
        putSet(dir, {volume});
        RunResult r = restore(dir, {"R", "-fA"}, input);
        EXPECT_EQ(r.err, "Backup disk may be broken.\n"
                         "Abort = ESC / Try to get some files in remains of this disk = other\n");
        EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "first");
        EXPECT_FALSE(fsys::exists(dir / "c" / "SECOND.TXT"));
        if (input.empty()) {
            EXPECT_EQ(r.status, 255);
            EXPECT_FALSE(fsys::exists(dir / "c" / "THIRD.TXT"));
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(ends(r.out, "Complete.\n"));
            EXPECT_EQ(readFile(dir / "c" / "THIRD.TXT"), "third");
        }
    }
}

TEST(RestoreScenario, AFullHardDiskFailsTheRun) {
    TempDir dir;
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
    writeFile(dir / "c" / "FIRST.TXT", "mine, and newer");
    RunResult r = restore(dir, {"E", "-fA", "-j", "first.txt", "none.txt"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Skipped : C:\\FIRST.TXT , 同じファイルか最新のファイルが存在してます。\n");
    EXPECT_TRUE(ends(r.out, "Not found 'first.txt'.\nNot found 'none.txt'.\n終了しました。\n")) << r.out;
    EXPECT_EQ(readFile(dir / "c" / "FIRST.TXT"), "mine, and newer");
}
