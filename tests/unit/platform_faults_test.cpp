// The fault layer over a file system.
#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/testing/doubles.h"
#include "platform/testing/faults.h"
#include "platform/testing/memory_fs.h"
#include "support/run.h"

using namespace tova;
using namespace tova::testing;

namespace {

// Shared by all tests here, because the hook is a free function with no fixture to reach; each
// test starts from an empty list.
std::vector<std::pair<std::uint16_t, std::uint16_t>> raised;
// In these tests `ax` comes out as the drive number: 0 for A:, 1 for B:.
void hook(std::uint16_t code, std::uint16_t ax) { raised.emplace_back(code, ax); }

// Member order matters: `fs` wraps `memory`, and `scoped` takes the addresses of `fs` and
// `console`, so it is built last and destroyed first.
struct Faulty {
    MemoryFileSystem memory;
    FaultFileSystem fs{memory};
    ScriptedConsole console;
    ScopedPlatform scoped{&fs, &console};
    Faulty() {
        raised.clear();
        platform().criticalErrorHook = hook;
    }
};

const std::uint8_t chunk[64] = {};

}  // namespace

TEST(FaultLayer, FailsTheNthOperationOfAKindOnADriveWithItsCode) {
    Faulty f;
    f.fs.failOn(FsOp::write, 0, 2, dosError::writeFault);
    DosHandle a = f.fs.create("A:\\V.000", OpenMode::write, CreateMode::replace);
    DosHandle c = f.fs.create("C:\\T.$$$", OpenMode::write, CreateMode::replace);
    ASSERT_GE(a, 0);
    EXPECT_EQ(f.fs.write(a, chunk), 64);
    EXPECT_EQ(f.fs.write(c, chunk), 64);  // another drive does not count
    EXPECT_EQ(f.fs.write(a, chunk), -1);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], std::make_pair(dosError::writeFault, std::uint16_t{0}));
    EXPECT_EQ(f.fs.write(a, chunk), 64);  // once only
    // The failed write counts too: 64 bytes, a failure, 64 bytes make three operations but only
    // 128 bytes stored.
    EXPECT_EQ(f.fs.count(FsOp::write, 0), 3);
    EXPECT_EQ(f.memory.content("A:\\V.000").size(), 128u);
}

TEST(FaultLayer, KeepsFailingWhenToldAndFailsOrdinarilyWithoutACode) {
    Faulty f;
    f.memory.addFile("B:\\TOVAXXXX.000", "x");
    // The trailing -1 makes the fault last: all three searches below fail, and each raises the
    // hook, until `clear`.
    f.fs.failOn(FsOp::find, 1, 1, dosError::notReady, -1);
    FindData d;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.fs.findFirst("B:\\TOVA*.*", attr::all, d), -1);
    EXPECT_EQ(raised.size(), 3u);
    f.fs.clear();
    EXPECT_EQ(f.fs.findFirst("B:\\TOVA*.*", attr::all, d), 0);

    // A find-next belongs to the drive of its search.
    f.memory.addFile("B:\\TOVAXXXX.001", "y");
    ASSERT_EQ(f.fs.findFirst("B:\\TOVA*.*", attr::all, d), 0);
    // Two searches on B: have succeeded since the `clear`, yet n = 1 hits the next find, so
    // counting starts when the fault is set.
    f.fs.failOn(FsOp::find, 1, 1, dosError::readFault);
    EXPECT_EQ(f.fs.findNext(d), -1);
    EXPECT_EQ(raised.back(), std::make_pair(dosError::readFault, std::uint16_t{1}));

    raised.clear();
    // Without a code the call still returns -1, but the hook is not called.
    f.fs.failOn(FsOp::open, 1, 1, std::nullopt);
    EXPECT_EQ(f.fs.open("B:\\TOVAXXXX.000", OpenMode::read, false), -1);
    EXPECT_TRUE(raised.empty());
    f.fs.failOn(FsOp::close, 1, 1, dosError::generalFailure);
    DosHandle h = f.fs.open("B:\\TOVAXXXX.000", OpenMode::read, false);
    EXPECT_EQ(f.fs.close(h), -1);
    EXPECT_EQ(f.fs.close(h), -1);  // but the handle is closed all the same
    // Only the injected failure raised an error; the second close fails just because the handle is
    // gone.
    EXPECT_EQ(raised.size(), 1u);
}

TEST(FaultLayer, WritesComeUpShortAtTheGivenByteOfEachFile) {
    Faulty f;
    // The limit is a file position, not a total of bytes written: 64 + 36 reaches 100 and the
    // third write gets 0, while after the seek 10 + 64 = 74 fits again.
    f.fs.shortWritesAt(0, 100);
    DosHandle h = f.fs.create("A:\\V.000", OpenMode::write, CreateMode::replace);
    EXPECT_EQ(f.fs.write(h, chunk), 64);
    EXPECT_EQ(f.fs.write(h, chunk), 36);
    EXPECT_EQ(f.fs.write(h, chunk), 0);
    EXPECT_EQ(f.fs.seek(h, 10, Whence::set), 10);
    EXPECT_EQ(f.fs.write(h, chunk), 64);  // rewriting inside still fits
    f.fs.close(h);
    DosHandle next = f.fs.create("A:\\V.001", OpenMode::write, CreateMode::replace);
    EXPECT_EQ(f.fs.write(next, chunk), 64);
    EXPECT_TRUE(raised.empty());
}

TEST(FaultLayer, DecoratesTheHostBackend) {
    tova::test::TempDir dir;
    DriveConfig config;
    config.drives[0] = DriveMapping{DriveKind::dir, dir.path().string(), std::nullopt};
    auto host = makeHostFileSystem(config);
    FaultFileSystem fs(*host);
    ScriptedConsole console;
    ScopedPlatform scoped(&fs, &console);
    raised.clear();
    platform().criticalErrorHook = hook;
    // A single fault: the first create fails with one error raised, and the second reaches the
    // host directory, where the file must really appear.
    fs.failOn(FsOp::create, 0, 1, dosError::writeProtect);
    EXPECT_EQ(fs.create("A:\\X", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(raised.size(), 1u);
    DosHandle h = fs.create("A:\\X", OpenMode::write, CreateMode::replace);
    ASSERT_GE(h, 0);
    fs.close(h);
    EXPECT_TRUE(std::filesystem::exists(dir / "X"));
}
