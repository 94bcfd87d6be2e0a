// Every operation on the backup drive failing in turn, once, with "drive not
// ready": in a Backup of a small tree over several floppies (stored and
// packed, straight and through the temporary file), in an Append to that set,
// in a Restore of it, in Delete, Undelete and Renew, and on a drive that
// holds only the temporary file. Answered with Retry, the set (or the files)
// come out byte for byte as in the run without the fault; answered with Exit,
// the command ends, what it wrote before stays sound, and the next command
// over what is there does what it should. Then the same operations failing
// without a disk error, and a hard disk that fills during a Restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/drive_rig.h"
#include "support/kept.h"
#include "support/sweep.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

constexpr int driveA = 0;

struct OpKind {
    FsOp op;
    const char* name;
};
constexpr OpKind backupDriveOps[] = {
    {FsOp::find, "find"}, {FsOp::create, "create"}, {FsOp::rename, "rename"}, {FsOp::open, "open"},
    {FsOp::read, "read"}, {FsOp::write, "write"},   {FsOp::seek, "seek"},
};

// The tree below C:\D, by the path relative to C:.
std::map<std::string, Bytes> sourceTree() {
    return {
        {"D/A.TXT", tova::testing::textLike(3000, 1)},
        {"D/EMPTY", {}},
        {"D/BIG", tova::testing::randomBytes(21000, 2)},
        {"D/SUB/N.TXT", tova::testing::textLike(6000, 3)},
        {"D/SUB/R.BIN", tova::testing::randomBytes(4000, 4)},
    };
}

// The same files as Restore puts them back under the rule C:\D=C:\R.
std::map<std::string, Bytes> restoredTree() {
    std::map<std::string, Bytes> tree;
    for (const auto& [path, bytes] : sourceTree()) tree[std::string("R").append(path, 1)] = bytes;
    return tree;
}

struct Config {
    const char* what;
    std::vector<std::string> more;
};
const Config configs[] = {
    {"stored", {}},
    {"packed", {"-p"}},
    {"staged", {"-tC:\\TMP"}},
    {"staged and packed", {"-tC:\\TMP", "-p"}},
};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One rig for all the runs of a sweep: A: holds 9000 bytes a floppy, and the
// first floppy holds a volume of an older set that the user keeps (it is
// moved aside, so that rename has its turn).
class Sweep {
public:
    Sweep() {
        for (const auto& [path, bytes] : sourceTree()) putOnC(rig, path, bytes);
        putOnC(rig, "E/NEW.BIN", tova::testing::randomBytes(7000, 5));
        fsys::create_directories(rig.dir / "c" / "TMP");
    }

    fsys::path drive() const { return rig.dir / "A"; }

    // A fresh pile of floppies with the old volume on the first.
    void blankFloppies() {
        fsys::remove_all(drive());
        rig.putFile(rig.medium('A', 1), "TOVAXXXX.000", patterned(300, 9), oldSet.date, oldSet.time);
    }

    // The program as a new process with these drives; the `nth` operation of
    // `op` on `drive` (0: none) fails once, with "drive not ready" unless
    // another code (none: an ordinary failure) is given.
    int run(const std::vector<std::string>& args, FsOp op = FsOp::find, int nth = 0, int dialogueKey = 'n',
            int drive = driveA, std::optional<std::uint16_t> code = dosError::notReady) {
        fsys::remove_all(rig.dir / "c" / "R");
        fsys::remove(rig.dir / "c" / "TMP" / "TOVA_TMP.$$$");
        fsys::remove_all(rig.dir / "t");
        fsys::create_directories(rig.dir / "t");
        console.reset();
        console.dialogueKey = dialogueKey;
        rig.freshDrives();
        if (nth > 0) rig.faults().failOn(op, drive, nth, code);
        return rig.run(args);
    }

    // One fault at a time: every operation of `ops` on `drive` that the run
    // just made (without faults) made, failing in turn with `code`, answered
    // with each of `keys`. `prepare` puts the media back before each run, and
    // `check` judges it. The faults tried, by kind; the sweep ends at the
    // first run that fails a check.
    struct Fault {
        const OpKind& kind;
        int key;
        int result;
    };
    // What every sweep over a retried or given-up fault asks: one dialogue;
    // retried, `where` is as the run without faults left it; given up, the
    // command ends with -1 and every volume has the set's stamp. True when it
    // was given up, for the test to look further.
    bool givenUp(const Fault& f, const Tree& clean, const fsys::path& where) {
        EXPECT_EQ(console.dialogues, 1) << console.all();
        if (f.key != 27) {
            EXPECT_EQ(f.result, 0) << console.all();
            EXPECT_TRUE(snapshot(where) == clean) << console.all();
            return false;
        }
        EXPECT_EQ(f.result, -1) << console.all();
        expectStamped(volumes());
        return true;
    }

    std::map<std::string, int> everyFault(const std::vector<std::string>& args, std::span<const OpKind> ops,
                                          std::initializer_list<int> keys, const std::function<void()>& prepare,
                                          const std::function<void(const Fault&)>& check, int drive = driveA,
                                          std::optional<std::uint16_t> code = dosError::notReady) {
        std::map<FsOp, int> counts;
        for (const OpKind& k : ops) counts[k.op] = count(k.op, drive);
        std::map<std::string, int> tried;
        for (int key : keys) {
            const std::string given = key == 27 ? "given up " : "";
            for (const OpKind& k : ops) {
                for (int n = 1; n <= counts[k.op]; ++n) {
                    SCOPED_TRACE(given + k.name + " " + std::to_string(n));
                    prepare();
                    const int result = run(args, k.op, n, key, drive, code);
                    ++tried[given + k.name];
                    check(Fault{k, key, result});
                    if (::testing::Test::HasFailure()) return tried;
                }
            }
        }
        return tried;
    }

    int count(FsOp op, int drive = driveA) { return rig.faults().count(op, drive); }

    // The set's volumes: the old volume (still there when the set never got
    // its first volume, or moved aside) is not one of them.
    std::vector<SetVolume> volumes() {
        std::vector<SetVolume> set;
        for (auto& v : volumesOf(rig))
            if (!(dosStampOf(v.path) == oldSet)) set.push_back(std::move(v));
        return set;
    }

    // T: holds only the temporary file of -tT:\\, so that its faults are the
    // temporary file's alone.
    DriveRig rig{{'A', "stack:A,9000"}, {'T', "dir:t"}};
    AnsweringConsole console;
    ConsoleSwap swap{console};
    static constexpr DosStamp oldSet{(1990 - 1980) << 9 | 1 << 5 | 1, 0};
};

// A file restored whole under its name, or the one file a Restore was
// writing when it was given up, as far as it came, under its temporary name
// beside where it belongs.
std::string notPrefixes(const fsys::path& root, const std::map<std::string, Bytes>& expected, int& incomplete) {
    std::string lines;
    incomplete = 0;
    auto isPrefix = [](const Bytes& part, const Bytes& whole) {
        return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
    };
    for (const auto& [name, image] : snapshot(root)) {
        if (isTemporaryName(name)) {
            const fsys::path directory = fsys::path(name).parent_path();
            bool ofOne = false;
            for (const auto& [other, whole] : expected)
                ofOne = ofOne || (fsys::path(other).parent_path() == directory && isPrefix(image.bytes, whole));
            if (!ofOne) lines += name + ": not the beginning of a file of its directory\n";
            ++incomplete;
            continue;
        }
        auto it = expected.find(name);
        if (it == expected.end()) {
            lines += name + ": not in the set\n";
            continue;
        }
        if (image.bytes != it->second) lines += name + ": not what was archived\n";
    }
    return lines;
}

// A file whose last record is a finished one ('S' or 'B', with a method
// that a finished record carries: a backup given up in the middle of a record
// may leave its provisional header) and whose data is whole (its CRC holds).
bool isComplete(const ArchivedFile& f) {
    if (f.kinds.empty() || (f.kinds.back() != 'S' && f.kinds.back() != 'B')) return false;
    const ParsedRecord& r = f.last;
    const bool finished = !r.packed || r.method == 'L' || r.method == ' ' || (r.method == '*' && r.dataLength == 0);
    return finished && crc16(f.data) == r.crc;
}

// The faults a sweep tried, by kind, for the figures.
void report(const char* what, const std::map<std::string, int>& tried) {
    std::string line = std::string(what) + ":";
    for (const auto& [name, n] : tried) line += " " + name + " " + std::to_string(n);
    std::printf("[ faults   ] %s\n", line.c_str());
}

}  // namespace

TEST(FaultSweep, ABackupRetriedAfterEveryFaultIsTheSetOfARunWithoutFaults) {
    for (const Config& config : configs) {
        SCOPED_TRACE(config.what);
        Sweep s;
        const auto args = with({"B", "C:\\D", "-s", "-fA"}, config.more);
        s.blankFloppies();
        ASSERT_EQ(s.run(args), 0) << s.console.all();
        const Tree clean = snapshot(s.drive());
        const auto cleanVolumes = s.volumes();
        ASSERT_GE(cleanVolumes.size(), 3u);
        const SetContents set = readSet(cleanVolumes);
        ASSERT_EQ(set.problems, "");
        ASSERT_EQ(set.files.size(), sourceTree().size());
        ASSERT_TRUE(clean.count("disk001/TOVAXXXX.A00")) << "the old volume was moved aside";
        const auto tried = s.everyFault(
            args, backupDriveOps, {'n'}, [&] { s.blankFloppies(); },
            [&](const Sweep::Fault& f) {
                ASSERT_EQ(s.rig.faults().injected(), 1);
                EXPECT_FALSE(s.givenUp(f, clean, s.drive()));
            });
        if (HasFailure()) return;
        report((std::string("backup, retried, ") + config.what).c_str(), tried);
    }
}

TEST(FaultSweep, ABackupGivenUpAtEveryFaultLeavesWhatItClosedSoundAndReadable) {
    for (const Config& config : configs) {
        SCOPED_TRACE(config.what);
        Sweep s;
        const auto args = with({"B", "C:\\D", "-s", "-fA"}, config.more);
        s.blankFloppies();
        ASSERT_EQ(s.run(args), 0) << s.console.all();
        std::map<int, Bytes> clean;
        for (const auto& v : s.volumes()) clean[v.number] = v.bytes;
        std::size_t wholeFiles = 0;  // restored from what was left, over the sweep
        const auto tried = s.everyFault(
            args, backupDriveOps, {27}, [&] { s.blankFloppies(); },
            [&](const Sweep::Fault& fault) {
                EXPECT_EQ(fault.result, -1) << s.console.all();
                EXPECT_EQ(s.console.dialogues, 1);
                EXPECT_EQ(s.console.out().find("Complete."), std::string::npos);
                const auto volumes = s.volumes();
                expectStamped(volumes);
                // Every volume before the one in hand is the volume of the run
                // without the fault.
                for (std::size_t i = 0; i + 1 < volumes.size(); ++i)
                    EXPECT_TRUE(volumes[i].bytes == clean[volumes[i].number]) << volumes[i].number;
                const SetContents left = readSet(volumes);
                const Tree floppies = snapshot(s.drive());

                // Restore brings back every file the volumes hold whole; the
                // set has no end record, so it ends when no further volume comes.
                std::map<std::string, Bytes> wholeHost;
                for (const auto& f : left.files) {
                    if (!isComplete(f)) continue;
                    std::string name = std::string("R").append(f.name, 4);  // C:\D\X as R/X
                    for (char& c : name)
                        if (c == '\\') c = '/';
                    wholeHost[name] = f.data;
                }
                wholeFiles += wholeHost.size();
                EXPECT_EQ(s.run({"R", "-fA", "-xC:\\D=C:\\R"}), left.ended ? 0 : -1) << s.console.all();
                EXPECT_EQ(differences(s.rig.dir / "c", wholeHost), "");
                EXPECT_TRUE(snapshot(s.drive()) == floppies) << "Restore changed the set";

                // Append finds no end record and changes nothing.
                const int appended = s.run({"A", "C:\\E", "-fA"});
                if (!left.ended) {
                    EXPECT_EQ(appended, -1) << s.console.all();
                    EXPECT_TRUE(snapshot(s.drive()) == floppies) << "Append changed a set it could not end";
                }
            });
        if (HasFailure()) return;
        EXPECT_GT(wholeFiles, 100u);
        report((std::string("backup, given up, ") + config.what).c_str(), tried);
    }
}

TEST(FaultSweep, AnAppendRetriedAfterEveryFaultIsTheAppendOfARunWithoutFaults) {
    for (const Config& config : configs) {
        SCOPED_TRACE(config.what);
        Sweep s;
        s.blankFloppies();
        ASSERT_EQ(s.run(with({"B", "C:\\D", "-s", "-fA"}, config.more)), 0) << s.console.all();
        const fsys::path saved = s.rig.dir / "saved";
        copyTree(s.drive(), saved);
        const auto args = with({"A", "C:\\E", "-fA"}, config.more);
        ASSERT_EQ(s.run(args), 0) << s.console.all();
        const Tree clean = snapshot(s.drive());
        const SetContents set = readSet(s.volumes());
        ASSERT_EQ(set.problems, "");
        ASSERT_EQ(set.files.size(), sourceTree().size() + 1);
        const auto tried = s.everyFault(
            args, backupDriveOps, {'n', 27}, [&] { copyTree(saved, s.drive()); },
            [&](const Sweep::Fault& f) {
                if (s.givenUp(f, clean, s.drive())) {
                    // Whatever the Append left, every file the set held before comes back.
                    s.run({"R", "-fA", "-xC:\\D=C:\\R"});
                    EXPECT_EQ(differences(s.rig.dir / "c", restoredTree()), "") << s.console.all();
                }
            });
        if (HasFailure()) return;
        report((std::string("append, ") + config.what).c_str(), tried);
    }
}

TEST(FaultSweep, ARestoreRetriedAfterEveryFaultGivesTheSameFiles) {
    for (const Config& config : {configs[0], configs[1]}) {
        SCOPED_TRACE(config.what);
        Sweep s;
        s.blankFloppies();
        ASSERT_EQ(s.run(with({"B", "C:\\D", "-s", "-fA"}, config.more)), 0) << s.console.all();
        const auto args = std::vector<std::string>{"R", "-fA", "-xC:\\D=C:\\R"};
        ASSERT_EQ(s.run(args), 0) << s.console.all();
        const Tree clean = snapshot(s.rig.dir / "c" / "R");
        // A read of every volume at least (the reads that bring a volume's
        // headers bring the data of its small records too).
        ASSERT_GE(s.count(FsOp::read), static_cast<int>(s.volumes().size()));
        const auto tried = s.everyFault(
            args, backupDriveOps, {'n', 27}, [] {},
            [&](const Sweep::Fault& f) {
                if (s.givenUp(f, clean, s.rig.dir / "c" / "R")) {
                    int incomplete = 0;
                    std::map<std::string, Bytes> expected;
                    for (const auto& [path, bytes] : restoredTree()) expected[path.substr(2)] = bytes;
                    EXPECT_EQ(notPrefixes(s.rig.dir / "c" / "R", expected, incomplete), "");
                    EXPECT_LE(incomplete, 1);
                }
            });
        if (HasFailure()) return;
        report((std::string("restore, ") + config.what).c_str(), tried);
    }
}

TEST(FaultSweep, ARestoreOntoAHardDiskThatFillsNamesTheFileAndLeavesOnlyWholeFiles) {
    for (const Config& config : {configs[0], configs[1]}) {
        SCOPED_TRACE(config.what);
        Sweep s;
        s.blankFloppies();
        ASSERT_EQ(s.run(with({"B", "C:\\D", "-s", "-fA"}, config.more)), 0) << s.console.all();
        const SetContents set = readSet(s.volumes());
        ASSERT_EQ(set.problems, "");
        const fsys::path floppies = s.rig.dir / "floppies";
        copyTree(s.drive(), floppies);

        // The files in the order Restore writes them, each with the room on
        // C: that it and those before it take.
        struct Restored {
            std::string name, host;
            Bytes bytes;
            std::int64_t end;
        };
        std::vector<Restored> order;
        std::int64_t total = 0;
        for (const auto& f : set.files) {
            std::string host = f.name.substr(3);
            std::replace(host.begin(), host.end(), '\\', '/');
            total += static_cast<std::int64_t>(f.data.size());
            order.push_back({f.name, host, f.data, total});
        }
        std::set<std::int64_t> capacities{1, total - 1, total, total + 1};
        for (const auto& r : order)
            for (std::int64_t d = -1; d <= 1; ++d) capacities.insert(std::max<std::int64_t>(1, r.end + d));
        for (std::int64_t c = 500; c < total; c += 1000) capacities.insert(c);

        int tried = 0;
        for (std::int64_t capacity : capacities) {
            SCOPED_TRACE("C: holds " + std::to_string(capacity));
            DriveRig rig{{'A', "stack:A"}, {'C', "dir:c," + std::to_string(capacity)}};
            AnsweringConsole console;
            ConsoleSwap swap(console);
            copyTree(floppies, rig.dir / "A");
            const int result = rig.run({"R", "-fA"});
            ++tried;
            // The first file that does not fit, if any.
            auto cut = std::find_if(order.begin(), order.end(), [&](const Restored& r) { return r.end > capacity; });
            if (cut == order.end()) {
                EXPECT_EQ(result, 0) << console.all();
                EXPECT_NE(console.out().find("Complete."), std::string::npos);
            } else {
                EXPECT_EQ(result, -1) << console.all();
                // After the prompts for the disks read so far.
                const std::string last = "Can't write : " + cut->name + "\nRestore aborted.\n";
                const std::string& err = console.err();
                EXPECT_TRUE(err.size() >= last.size() && err.compare(err.size() - last.size(), last.size(), last) == 0)
                    << err;
                EXPECT_EQ(console.out().find("Complete."), std::string::npos);
            }
            // Every file before it is there whole; it and those after are not there at all.
            std::map<std::string, Bytes> whole;
            for (auto it = order.begin(); it != cut; ++it) whole[it->host] = it->bytes;
            EXPECT_EQ(differences(rig.dir / "c", whole), "");
            for (auto it = cut; it != order.end(); ++it)
                EXPECT_FALSE(fsys::exists(rig.dir / "c" / it->host)) << it->host << " is left";
            EXPECT_EQ(console.dialogues, 0);
            if (HasFailure()) return;
        }
        std::printf("[ faults   ] restore onto a filling hard disk, %s: %d capacities\n", config.what, tried);
    }
}

TEST(FaultSweep, AnEditRetriedAfterEveryFaultIsTheEditOfARunWithoutFaults) {
    struct Edit {
        const char* what;
        std::vector<std::string> before;  // run first, without faults
        std::vector<std::string> args;
    } edits[] = {
        {"delete", {}, {"D", "-fA", "C:\\D\\BIG", "C:\\D\\SUB\\R.BIN"}},
        {"undelete", {"D", "-fA", "C:\\D\\BIG", "C:\\D\\SUB\\R.BIN"}, {"U", "-fA", "C:\\D\\BIG"}},
        {"renew", {}, {"N", "-fA"}},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        Sweep s;
        s.blankFloppies();
        ASSERT_EQ(s.run({"B", "C:\\D", "-s", "-fA"}), 0) << s.console.all();
        if (!e.before.empty()) {
            ASSERT_EQ(s.run(e.before), 0) << s.console.all();
        }
        const fsys::path saved = s.rig.dir / "saved";
        copyTree(s.drive(), saved);
        const fsys::path sources = s.rig.dir / "sources";
        copyTree(s.rig.dir / "c" / "D", sources);
        // Renew has two changed files to take.
        auto change = [&] {
            copyTree(sources, s.rig.dir / "c" / "D");
            s.rig.putFile(s.rig.dir / "c" / "D", "A.TXT", tova::testing::textLike(3500, 7), fixtureStamp.date + 1,
                          fixtureStamp.time);
            s.rig.putFile(s.rig.dir / "c" / "D" / "SUB", "R.BIN", tova::testing::randomBytes(9000, 8),
                          fixtureStamp.date + 1, fixtureStamp.time);
        };
        change();
        ASSERT_EQ(s.run(e.args), 0) << s.console.all();
        const Tree clean = snapshot(s.drive());
        ASSERT_FALSE(clean == snapshot(saved)) << "the edit changed nothing";
        EXPECT_EQ(readSet(s.volumes()).problems, "");
        const auto tried = s.everyFault(
            e.args, backupDriveOps, {'n', 27},
            [&] {
                copyTree(saved, s.drive());
                change();
            },
            [&](const Sweep::Fault& f) {
                if (s.givenUp(f, clean, s.drive())) {
                    if (e.args[0] != "N") {
                        // Given up (a file may be marked in some of its
                        // pieces only), the same edit again finishes the work.
                        EXPECT_EQ(s.run(e.args), 0) << s.console.all();
                        EXPECT_TRUE(snapshot(s.drive()) == clean) << s.console.all();
                    }
                    std::map<std::string, Bytes> expected = restoredTree();
                    if (e.args[0] == "D") {
                        expected.erase("R/BIG");
                        expected.erase("R/SUB/R.BIN");
                    }
                    if (e.args[0] == "U") expected.erase("R/SUB/R.BIN");
                    if (e.args[0] == "N") {
                        // Renew given up leaves what it marked and did not
                        // append yet deleted (Undelete brings it back), and
                        // the set may end where the append stopped: the
                        // files it did not change come back whole.
                        expected.erase("R/A.TXT");
                        expected.erase("R/SUB/R.BIN");
                    }
                    (void)s.run({"R", "-fA", "-xC:\\D=C:\\R"});
                    EXPECT_EQ(differences(s.rig.dir / "c", expected), "");
                }
            });
        if (HasFailure()) return;
        report(e.what, tried);
    }
}

TEST(FaultSweep, ABackupThroughATemporaryFileThatFailsAndIsRetriedIsTheSetOfARunWithoutFaults) {
    constexpr int driveT = 'T' - 'A';
    constexpr OpKind tempOps[] = {{FsOp::create, "create"}, {FsOp::remove, "delete"}, {FsOp::read, "read"},
                                  {FsOp::write, "write"},   {FsOp::seek, "seek"},     {FsOp::close, "close"}};
    for (const char* packed : {"", "-p"}) {
        SCOPED_TRACE(*packed ? "packed" : "stored");
        Sweep s;
        std::vector<std::string> args{"B", "C:\\D", "-s", "-fA", "-tT:\\"};
        if (*packed) args.push_back(packed);
        s.blankFloppies();
        ASSERT_EQ(s.run(args), 0) << s.console.all();
        const Tree clean = snapshot(s.drive());
        ASSERT_GE(s.volumes().size(), 3u);
        ASSERT_GT(s.count(FsOp::read, driveT), 3);
        const auto tried = s.everyFault(
            args, tempOps, {'n', 27}, [&] { s.blankFloppies(); },
            [&](const Sweep::Fault& f) {
                const FsOp op = f.kind.op;
                const int result = f.result;
                ASSERT_EQ(s.rig.faults().injected(), 1);
                if (op == FsOp::create) {
                    // The temporary file cannot be made: the command ends before any volume.
                    EXPECT_EQ(result, -1);
                    EXPECT_NE(s.console.err().find("Can't make tmporary file.\n"), std::string::npos);
                    EXPECT_TRUE(s.volumes().empty());
                } else if (f.key != 27 || op == FsOp::remove || op == FsOp::close) {
                    // (The delete of an old temporary file before the
                    // create, and the close of one that is copied, hold
                    // no dialogue: nothing depends on them.)
                    EXPECT_EQ(result, 0) << s.console.all();
                    EXPECT_TRUE(snapshot(s.drive()) == clean) << s.console.all();
                } else {
                    expectStamped(s.volumes());
                    EXPECT_EQ(s.console.out().find("Complete."), std::string::npos) << s.console.all();
                    EXPECT_EQ(result, -1) << s.console.all();
                }
            },
            driveT);
        if (HasFailure()) return;
        report((std::string("backup through a temporary file on its own drive, ") + (*packed ? "packed" : "stored"))
                   .c_str(),
               tried);
    }
}

// An operation that fails without a disk error (a host failure the dialogue
// cannot mend): the command either ends with a line that says so, or, when it
// can do without the operation, makes the set it would have made anyway.
// Never a "Complete." over a set that differs.
TEST(FaultSweep, AnOrdinaryFailureEndsTheCommandOrChangesNothingInTheSet) {
    std::map<std::string, int> tried;
    int ended = 0;
    for (const Config& config : {configs[0], configs[1], configs[2]}) {
        SCOPED_TRACE(config.what);
        Sweep s;
        const auto args = with({"B", "C:\\D", "-s", "-fA"}, config.more);
        s.blankFloppies();
        ASSERT_EQ(s.run(args), 0) << s.console.all();
        const Tree clean = snapshot(s.drive());
        const auto tried1 = s.everyFault(
            args, backupDriveOps, {'n'}, [&] { s.blankFloppies(); },
            [&](const Sweep::Fault& f) {
                const int result = f.result;
                EXPECT_EQ(s.console.dialogues, 0);
                if (result == 0) {
                    // (The old volume kept with N is still there, moved aside.)
                    EXPECT_TRUE(snapshot(s.drive()) == clean) << s.console.all();
                } else {
                    ++ended;
                    EXPECT_EQ(result, -1);
                    EXPECT_EQ(s.console.out().find("Complete."), std::string::npos) << s.console.all();
                    EXPECT_NE(s.console.err(), "") << s.console.all();
                    expectStamped(s.volumes());
                    // The old volume the user kept is on the disk still, under
                    // its name or moved aside.
                    bool kept = false;
                    for (const auto& [name, image] : snapshot(s.drive()))
                        kept = kept || (name.rfind("disk001/", 0) == 0 && image.bytes == patterned(300, 9));
                    EXPECT_TRUE(kept) << s.console.all();
                }
            },
            driveA, std::nullopt);
        if (HasFailure()) return;
        for (const auto& [name, n] : tried1) tried[name] += n;
    }
    report("backup, ordinary failures", tried);
    std::printf("[ faults   ] backup, ordinary failures: %d ended the command\n", ended);
}

// The same for the commands over an existing set, with the failure on the
// backup drive or, for Restore, on the hard disk it writes.
TEST(FaultSweep, AnOrdinaryFailureOverAnExistingSetEndsTheCommandOrChangesNothing) {
    constexpr int driveC = 2;
    struct Command {
        const char* what;
        std::vector<std::string> args;
        int drive;
        bool restores;  // else it changes the set
    } commands[] = {
        {"restore", {"R", "-fA", "-xC:\\D=C:\\R"}, driveA, true},
        {"restore, hard disk", {"R", "-fA", "-xC:\\D=C:\\R"}, driveC, true},
        {"append", {"A", "C:\\E", "-fA"}, driveA, false},
        {"delete", {"D", "-fA", "C:\\D\\BIG"}, driveA, false},
        {"undelete", {"U", "-fA", "C:\\D\\BIG"}, driveA, false},
        {"renew", {"N", "-fA"}, driveA, false},
    };
    constexpr OpKind hardDiskOps[] = {{FsOp::find, "find"},
                                      {FsOp::create, "create"},
                                      {FsOp::write, "write"},
                                      {FsOp::close, "close"},
                                      {FsOp::makeDirectory, "mkdir"},
                                      {FsOp::replace, "replace"},
                                      {FsOp::setDateTime, "date"},
                                      {FsOp::setAttributes, "attributes"}};
    for (const Command& c : commands) {
        SCOPED_TRACE(c.what);
        Sweep s;
        s.blankFloppies();
        ASSERT_EQ(s.run({"B", "C:\\D", "-s", "-fA", "-p"}), 0) << s.console.all();
        if (c.args[0] == "U") {
            ASSERT_EQ(s.run({"D", "-fA", "C:\\D\\BIG"}), 0) << s.console.all();
        }
        if (c.args[0] == "N") {
            s.rig.putFile(s.rig.dir / "c" / "D", "A.TXT", tova::testing::textLike(3500, 7), fixtureStamp.date + 1,
                          fixtureStamp.time);
        }
        const fsys::path saved = s.rig.dir / "saved";
        copyTree(s.drive(), saved);
        const Tree before = snapshot(s.drive());
        ASSERT_EQ(s.run(c.args), 0) << s.console.all();
        const Tree clean = snapshot(c.restores ? s.rig.dir / "c" / "R" : s.drive());
        const std::span<const OpKind> ops =
            c.drive == driveC ? std::span<const OpKind>(hardDiskOps) : std::span<const OpKind>(backupDriveOps);
        int ended = 0;
        const auto tried = s.everyFault(
            c.args, ops, {'n'}, [&] { copyTree(saved, s.drive()); },
            [&](const Sweep::Fault& f) {
                const int result = f.result;
                EXPECT_EQ(s.console.dialogues, 0);
                if (result == 0) {
                    const Tree now = snapshot(c.restores ? s.rig.dir / "c" / "R" : s.drive());
                    if (f.kind.op == FsOp::setDateTime || f.kind.op == FsOp::setAttributes) {
                        // A file whose date or attributes could not be set
                        // is still the file.
                        ASSERT_EQ(now.size(), clean.size());
                        for (const auto& [name, image] : clean) EXPECT_TRUE(now.at(name).bytes == image.bytes) << name;
                    } else {
                        EXPECT_TRUE(now == clean) << s.console.all();
                    }
                } else {
                    ++ended;
                    if (result == 1) {
                        // A failed read ends a volume: the Restore reads on,
                        // and its status says that a file did not come back.
                        EXPECT_TRUE(c.restores) << s.console.all();
                        EXPECT_TRUE(s.console.out().ends_with("Complete.\n")) << s.console.all();
                        EXPECT_NE(s.console.err().find("is incomplete, kept as"), std::string::npos)
                            << s.console.all();
                    } else {
                        EXPECT_EQ(result, -1);
                        EXPECT_EQ(s.console.out().find("Complete."), std::string::npos) << s.console.all();
                        EXPECT_NE(s.console.err(), "") << s.console.all();
                    }
                    expectStamped(s.volumes());
                    if (c.restores) {
                        // What was restored is what was archived, as far as it came.
                        int incomplete = 0;
                        std::map<std::string, Bytes> expected;
                        for (const auto& [path, bytes] : restoredTree()) expected[path.substr(2)] = bytes;
                        EXPECT_EQ(notPrefixes(s.rig.dir / "c" / "R", expected, incomplete), "");
                        EXPECT_EQ(snapshot(s.drive()), before);
                    } else {
                        // The set still gives back every file it held.
                        (void)s.run({"R", "-fA", "-xC:\\D=C:\\R"});
                        std::map<std::string, Bytes> expected = restoredTree();
                        expected.erase("R/BIG");  // a Delete may have taken it, an Undelete not brought it back
                        expected.erase("R/A.TXT");  // Renew's new copy or none (its old one marked deleted)
                        EXPECT_EQ(differences(s.rig.dir / "c", expected), "") << s.console.all();
                    }
                }
            },
            c.drive, std::nullopt);
        if (HasFailure()) return;
        report((std::string(c.what) + ", ordinary failures").c_str(), tried);
        std::printf("[ faults   ] %s, ordinary failures: %d ended the command\n", c.what, ended);
    }
}

// The other disk errors a floppy gives (write protect, write fault, read
// fault, sector not found, general failure) are held and retried like "drive
// not ready", each where a floppy gives it.
TEST(FaultSweep, EveryDiskErrorRetriedGivesTheSameSetAndFiles) {
    Sweep s;
    const std::vector<std::string> backup{"B", "C:\\D", "-s", "-fA", "-p"};
    const std::vector<std::string> restore{"R", "-fA", "-xC:\\D=C:\\R"};
    s.blankFloppies();
    ASSERT_EQ(s.run(backup), 0) << s.console.all();
    const Tree cleanSet = snapshot(s.drive());
    ASSERT_EQ(s.run(restore), 0) << s.console.all();
    const Tree cleanFiles = snapshot(s.rig.dir / "c" / "R");
    constexpr OpKind creating[] = {{FsOp::create, "create"}, {FsOp::write, "write"}, {FsOp::rename, "rename"}};
    constexpr OpKind writing[] = {{FsOp::write, "write"}};
    constexpr OpKind reading[] = {{FsOp::read, "read"}};
    constexpr OpKind anyOp[] = {{FsOp::find, "find"}, {FsOp::seek, "seek"}, {FsOp::open, "open"}};
    const struct {
        std::uint16_t code;
        std::span<const OpKind> backupOps, restoreOps;
    } cases[] = {
        {dosError::writeProtect, creating, {}},   {dosError::writeFault, writing, {}},
        {dosError::readFault, {}, reading},       {dosError::sectorNotFound, {}, reading},
        {dosError::generalFailure, anyOp, anyOp},
    };
    std::map<std::string, int> tried;
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        s.blankFloppies();
        ASSERT_EQ(s.run(backup), 0);
        const auto wrote = s.everyFault(
            backup, c.backupOps, {'n'}, [&] { s.blankFloppies(); },
            [&](const Sweep::Fault& f) { EXPECT_FALSE(s.givenUp(f, cleanSet, s.drive())); }, driveA, c.code);
        if (HasFailure()) return;
        ASSERT_EQ(s.run(restore), 0);
        const auto read = s.everyFault(
            restore, c.restoreOps, {'n'}, [] {},
            [&](const Sweep::Fault& f) { EXPECT_FALSE(s.givenUp(f, cleanFiles, s.rig.dir / "c" / "R")); }, driveA,
            c.code);
        if (HasFailure()) return;
        const std::string code = "code " + std::to_string(c.code) + " ";
        for (const auto& [name, n] : wrote) tried[code + "backup " + name] += n;
        for (const auto& [name, n] : read) tried[code + "restore " + name] += n;
    }
    report("every disk error, retried", tried);
}
