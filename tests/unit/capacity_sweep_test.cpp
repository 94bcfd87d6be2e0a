// One small tree backed up onto floppies of every size, from the smallest that
// holds a record header and a byte of data to one that holds the whole set,
// stored and packed, straight and through the temporary file; every set read
// back by the independent model and restored by the program. Where the
// floppies fill never changes what comes back, and every floppy but the last
// is full to its last byte.
//
// ./test runs the capacities next to every record boundary of the one-volume
// set and a coarse sweep in between; TOVA_SWEEP=full runs every capacity
// (one test for each way of writing, so gtest's filter or ctest -j runs them side by side).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/drive_rig.h"
#include "support/sweep.h"
#include "support/thread_room.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// Below C:\T, by the path relative to C:.
const std::map<std::string, Bytes>& sourceTree() {
    static const std::map<std::string, Bytes> tree = {
        {"T/EMPTY", {}},
        {"T/ONE", {0x5A}},
        {"T/SMALL.TXT", tova::testing::textLike(700, 1)},
        {"T/MID.BIN", tova::testing::randomBytes(9000, 2)},
        {"T/SUB/TEXT.TXT", tova::testing::textLike(30000, 3)},
        {"T/SUB/BIG.BIN", tova::testing::records(100000, 4)},
    };
    return tree;
}

// As Restore puts them back under the rule C:\T=C:\R, and as the set names them.
std::map<std::string, Bytes> restoredTree() {
    std::map<std::string, Bytes> tree;
    for (const auto& [path, bytes] : sourceTree()) tree[std::string("R").append(path, 1)] = bytes;
    return tree;
}
std::map<std::string, Bytes> archivedTree() {
    std::map<std::string, Bytes> tree;
    for (const auto& [path, bytes] : sourceTree()) {
        std::string name = std::string("C:\\").append(path);
        std::replace(name.begin(), name.end(), '/', '\\');
        tree[name] = bytes;
    }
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

bool fullSweep() {
    const char* sweep = std::getenv("TOVA_SWEEP");
    return sweep != nullptr && std::string(sweep) == "full";
}

struct Outcome {
    int result = 0;
    std::vector<SetVolume> volumes;
    bool stamped = true;  // every volume carries the set's date and time
    std::string log;
};

// One rig for all the runs of a way of writing: the tree on C:, and A: mapped
// anew for each capacity.
struct SweepRig {
    DriveRig rig;
    AnsweringConsole console;
    ConsoleSwap swap{console};
    SweepRig() {
        console.keyLimit = 1 << 20;
        for (const auto& [path, bytes] : sourceTree()) putOnC(rig, path, bytes);
        fsys::create_directories(rig.dir / "c" / "TMP");
    }
};

// A Backup of the tree onto fresh floppies of `capacity` bytes (0: no limit),
// and with `restore` a Restore of the set it made.
Outcome backUp(SweepRig& s, std::int64_t capacity, const Config& config, bool restore,
               std::string* restoreProblems = nullptr) {
    fsys::remove_all(s.rig.dir / "A");
    fsys::remove_all(s.rig.dir / "c" / "R");
    s.rig.remap('A', capacity > 0 ? "stack:A," + std::to_string(capacity) : "stack:A");
    s.console.reset();
    std::vector<std::string> args{"B", "C:\\T", "-s", "-fA"};
    args.insert(args.end(), config.more.begin(), config.more.end());
    Outcome outcome;
    outcome.result = s.rig.run(args);
    outcome.log = s.console.err();
    outcome.volumes = volumesOf(s.rig);
    for (const auto& v : outcome.volumes) outcome.stamped = outcome.stamped && dosStampOf(v.path) == rigSetStamp;
    if (restore && outcome.result == 0) {
        s.console.reset();
        s.rig.freshDrives();
        const int restored = s.rig.run({"R", "-fA", "-xC:\\T=C:\\R"});
        *restoreProblems = restored == 0 ? differences(s.rig.dir / "c", restoredTree())
                                         : "Restore ended with -1:\n" + s.console.all();
    }
    return outcome;
}

std::map<std::string, Bytes> filesOf(const SetContents& set) {
    std::map<std::string, Bytes> files;
    for (const auto& f : set.files) files[f.name] = f.data;
    return files;
}

}  // namespace

class CapacitySweep : public ::testing::TestWithParam<int> {};

TEST_P(CapacitySweep, TheContentNeverDependsOnWhereTheFloppiesFill) {
    const bool full = fullSweep();
    std::size_t runs = 0, restores = 0, belowFloor = 0;
    std::int64_t wholeSize = 0;
    const Config& config = configs[GetParam()];
    {
        SCOPED_TRACE(config.what);
        // The set on one floppy without a limit: its records' boundaries, and its size.
        SweepRig rig;
        const Outcome one = backUp(rig, 0, config, false);
        ASSERT_EQ(one.result, 0) << one.log;
        ASSERT_EQ(one.volumes.size(), 1u);
        const std::int64_t whole = static_cast<std::int64_t>(one.volumes[0].bytes.size());
        wholeSize = whole;
        std::set<std::int64_t> boundaries;
        std::int64_t longestHeader = 0, endRecord = whole;
        for (const auto& r : parseVolume(one.volumes[0].bytes)) {
            const auto at = static_cast<std::int64_t>(r.offset);
            const std::int64_t header = r.kind == 'Z' ? 18 : r.headerLength;
            boundaries.insert({at, at + header, at + header + r.dataLength});
            longestHeader = std::max(longestHeader, header);
            if (r.kind == 'Z') endRecord = at;
        }

        // The smallest floppy that can make progress holds a header and one
        // byte. Below about 1/999 of the set the set needs more volumes than
        // three digits number, and the run must end cleanly instead.
        const std::int64_t smallest = longestHeader + 1;
        const std::int64_t floor = std::max(smallest, whole / 900 + longestHeader);
        std::set<std::int64_t> capacities;
        if (full) {
            for (std::int64_t c = smallest; c <= whole + 1; ++c) capacities.insert(c);
        } else {
            if (GetParam() == 0) capacities.insert(smallest);
            for (std::int64_t b : boundaries)
                for (std::int64_t d = -2; d <= 2; ++d)
                    if (b + d >= floor) capacities.insert(b + d);
            // Every cut of the end record (a volume may end with 1 to 17
            // bytes of it).
            for (std::int64_t c = endRecord - 2; c <= whole + 1; ++c) capacities.insert(c);
            // Coarser elsewhere, and coarser still where the floppies run
            // to hundreds: the writer rolls over the same way at every one.
            for (std::int64_t c = floor; c <= whole; c += std::max<std::int64_t>(1, c < whole / 40 ? c / 3 : c / 10))
                capacities.insert(c);
        }
        for (std::int64_t capacity : capacities) {
            SCOPED_TRACE("capacity " + std::to_string(capacity));
            std::string restoreProblems;
            const Outcome o = backUp(rig, capacity, config, true, &restoreProblems);
            if (++runs % 5000 == 0) {
                std::printf("[ sweep    ] %s: capacity %lld\n", config.what, static_cast<long long>(capacity));
                std::fflush(stdout);
            }
            if (o.result != 0) {
                // Too small for a set of 1000 volumes: a line says so, and
                // every volume made is full and has the set's stamp.
                ASSERT_LT(capacity, floor + 16);
                ASSERT_NE(o.log.find("Can't make backup disk No. 1000 (the last is No. 999).\n"), std::string::npos)
                    << o.log;
                ASSERT_EQ(o.volumes.size(), 1000u);
                EXPECT_TRUE(o.stamped);
                ++belowFloor;
                continue;
            }
            const SetContents set = readSet(o.volumes);
            EXPECT_EQ(set.problems, "");
            EXPECT_TRUE(filesOf(set) == archivedTree());
            for (std::size_t i = 0; i + 1 < o.volumes.size(); ++i)
                EXPECT_EQ(static_cast<std::int64_t>(o.volumes[i].bytes.size()), capacity) << "volume " << i;
            EXPECT_TRUE(o.stamped);
            ++restores;
            EXPECT_EQ(restoreProblems, "");
            if (HasFailure()) return;
        }
    }
    std::printf("[ sweep    ] %s: the set is %lld bytes on one floppy\n", config.what, static_cast<long long>(wholeSize));
    std::printf("[ sweep    ] %s: %zu backups compared, %zu restored, %zu below the 1000-volume floor\n",
                config.what, runs, restores, belowFloor);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOfWriting, CapacitySweep, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string name = configs[info.param].what;
                             std::erase(name, ' ');
                             return name;
                         });

// The temporary file's own drive filling at every size: the writer copies
// what it holds to the floppies and goes on, so the set is the same set.
TEST(CapacitySweep, AFillingTemporaryDriveNeverChangesWhatComesBack) {
    for (const char* packed : {"", "-p"}) {
        SCOPED_TRACE(*packed ? "packed" : "stored");
        SweepRig s;
        std::vector<std::string> args{"B", "C:\\T", "-s", "-fA", "-tT:\\"};
        if (*packed) args.push_back(packed);
        std::set<std::int64_t> capacities;
        // Every size up to a little more than the longest header, then coarser.
        for (std::int64_t c = 1; c <= 40; ++c) capacities.insert(c);
        for (std::int64_t c = 40; c <= 150000; c += c / 2) capacities.insert(c);
        int runs = 0;
        for (std::int64_t capacity : capacities) {
            SCOPED_TRACE("T: holds " + std::to_string(capacity));
            fsys::remove_all(s.rig.dir / "A");
            fsys::remove_all(s.rig.dir / "t");
            fsys::remove_all(s.rig.dir / "c" / "R");
            fsys::create_directories(s.rig.dir / "t");
            s.rig.remap('A', "stack:A,20000");
            s.rig.remap('T', "dir:t," + std::to_string(capacity));
            s.console.reset();
            // Even a drive that cannot take a header: it goes straight to the volume.
            ASSERT_EQ(s.rig.run(args), 0) << s.console.all();
            ++runs;
            const SetContents set = readSet(volumesOf(s.rig));
            EXPECT_EQ(set.problems, "");
            EXPECT_TRUE(filesOf(set) == archivedTree()) << s.console.all();
            s.console.reset();
            s.rig.freshDrives();
            EXPECT_EQ(s.rig.run({"R", "-fA", "-xC:\\T=C:\\R"}), 0) << s.console.all();
            EXPECT_EQ(differences(s.rig.dir / "c", restoredTree()), "");
            if (HasFailure()) return;
        }
        std::printf("[ sweep    ] temporary drive, %s: %d capacities\n", *packed ? "packed" : "stored", runs);
    }
}

// Packing ahead on worker threads cuts the same streams at the same bytes:
// at every capacity of the sweep the set, the lines and the result are those
// of the run that packs in the writing thread.
TEST(CapacitySweep, WorkerThreadsMakeTheSameSetAtEveryCapacity) {
    for (const int which : {1, 3}) {
        const Config& config = configs[which];
        SCOPED_TRACE(config.what);
        SweepRig s;
        const Outcome one = backUp(s, 0, config, false);
        ASSERT_EQ(one.result, 0) << one.log;
        const std::int64_t whole = static_cast<std::int64_t>(one.volumes.at(0).bytes.size());
        std::set<std::int64_t> capacities{0};
        for (std::int64_t c = whole / 200; c <= whole + 1; c += std::max<std::int64_t>(1, c / 7)) capacities.insert(c);
        for (std::int64_t c = whole - 40; c <= whole + 1; ++c) capacities.insert(c);
        int compared = 0;
        for (std::int64_t capacity : capacities) {
            SCOPED_TRACE("capacity " + std::to_string(capacity));
            platform().packingThreads = 1;
            const Outcome alone = backUp(s, capacity, config, false);
            platform().packingThreads = 4;
            const Outcome ahead = backUp(s, capacity, config, false);
            platform().packingThreads = 1;
            ASSERT_EQ(ahead.result, alone.result);
            EXPECT_EQ(ahead.log, alone.log);
            ASSERT_EQ(ahead.volumes.size(), alone.volumes.size());
            for (std::size_t i = 0; i < alone.volumes.size(); ++i)
                ASSERT_TRUE(ahead.volumes[i].bytes == alone.volumes[i].bytes) << "volume " << i;
            ++compared;
        }
        std::printf("[ sweep    ] %s: %d capacities, the same set with worker threads\n", config.what, compared);
    }
}

namespace {

// With no address space left for a thread's stack, a packed backup asked to
// pack on 4 threads: 0 when it made the set of the run that packs in the
// writing thread, with the same lines and result.
int packedWithNoRoomForThreads(SweepRig& s, const Outcome& alone) {
    if (const int nothingShown = leaveNoRoomForThreads(6u << 20)) return nothingShown;
    platform().packingThreads = 4;
    const Outcome ahead = backUp(s, 0, configs[1], false);
    if (ahead.result != alone.result || ahead.log != alone.log || ahead.volumes.size() != alone.volumes.size()) return 5;
    for (std::size_t i = 0; i < alone.volumes.size(); ++i)
        if (!(ahead.volumes[i].bytes == alone.volumes[i].bytes)) return 6;
    return 0;
}

}  // namespace

TEST(CapacitySweep, APackedBackupWhoseWorkerThreadsTheHostWillNotStartIsPackedInTheWritingThread) {
#if defined(TOVA_SANITIZED)
    GTEST_SKIP() << "a sanitizer's own reservations need more address space than the limit leaves";
#else
    SweepRig s;
    platform().packingThreads = 1;
    const Outcome alone = backUp(s, 0, configs[1], false);
    ASSERT_EQ(alone.result, 0) << alone.log;
    // A child of its own: the threads of earlier tests leave stacks for new ones to take.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(packedWithNoRoomForThreads(s, alone)), ::testing::ExitedWithCode(0), "");
#endif
}
