/*
 * Runs the program's entry inside the test process on drives that are host directories. The
 * program sees a fault-injecting file system wrapped around the host one; fixtures go through a
 * separate short-lived one. The drives are built from config_ on first use and kept until
 * freshDrives, so a later change of the mapping needs remap. Much of the program's state is
 * global, and the rig resets it when it is built and when it is destroyed.
 */
#include "support/drive_rig.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "front/command_line.h"
#include "front/entry.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova::test {

namespace fsys = std::filesystem;

namespace {

// These globals outlive a rig, so without the reset one test would see the options, cursors and
// errors of the test before it.
void clearRunState() {
    resetDefaults();
    options.tempDir.clear();
    volumeCursor = VolumeCursor{};
    stagingFile = StagingFile{};
    blockHeader = BlockHeader{};
    diskError = DiskErrorState{};
    blocks = MemoryBlocks{};
}

// A file system of one dir: drive Z: over `hostDir`, for fixtures.
std::unique_ptr<FileSystem> fixtureFileSystem(const fsys::path& hostDir) {
    DriveConfig config;
    config.hostEncoding = "UTF-8";
    DriveMapping m;
    m.kind = DriveKind::dir;
    m.path = hostDir.string();
    // Index 25 is 'Z' - 'A', the same numbering that map uses.
    config.drives[25] = m;
    config.currentDrive = 25;
    return makeHostFileSystem(config);
}

}  // namespace

DriveRig::DriveRig(std::initializer_list<DriveSpec> drives) : scoped_(nullptr, &console, &clock, &memory_) {
    platform().criticalErrorHook = onCriticalError;
    config_.hostEncoding = "UTF-8";
    config_.workingDirectory = dir.path().string();
    fsys::create_directories(dir / "c");
    // C: is mapped first, so an entry for C in `drives` replaces this default.
    map('C', "dir:c");
    for (const auto& d : drives) map(d.letter, d.value);
    fs();
    clearRunState();
    // This has to follow clearRunState, which empties `blocks` and would drop the view of the
    // staging buffer again.
    staging_.assign(stagingBufferSize, 0);
    blocks.stagingBuffer = staging_;
}

DriveRig::~DriveRig() {
    clearRunState();
    // The platform must let go of the file system before the members that own it are destroyed.
    platform().fileSystem = nullptr;
}

void DriveRig::map(char letter, std::string_view value) {
    DriveMapping m;
    std::string error;
    ASSERT_TRUE(parseDriveValue(value, dir.path().string(), m, error)) << error;
    config_.drives[static_cast<std::size_t>(letter - 'A')] = m;
}

void DriveRig::useDrives(std::string_view letters) {
    options.driveCount = static_cast<std::uint16_t>(letters.size());
    // driveCount takes the full number of letters, but only the first two are stored: "AB" gives
    // the drives 0 and 1.
    for (std::size_t i = 0; i < letters.size() && i < 2; ++i)
        options.drives[i] = static_cast<std::int16_t>(letters[i] - 'A');
}

int DriveRig::run(std::initializer_list<std::string_view> args) {
    return run(std::vector<std::string>(args.begin(), args.end()));
}

int DriveRig::run(const std::vector<std::string>& args) {
    fs();
    // The program's own path takes the first place, as in an ordinary argv; the test's arguments
    // follow.
    std::vector<Argument> argv{{"C:\\TOVA.EXE", true}};
    for (const auto& a : args) argv.push_back({a, true});
    int result = programMain(argv);
    // The entry forgets its blocks when it returns; the archive tests that
    // follow in the same rig still expect the staging buffer.
    blocks.stagingBuffer = staging_;
    return result;
}

FileSystem& DriveRig::fs() {
    if (!host_) {
        host_ = makeHostFileSystem(config_);
        faults_ = std::make_unique<testing::FaultFileSystem>(*host_);
        platform().fileSystem = faults_.get();
    }
    return *faults_;
}

void DriveRig::freshDrives() {
    // The order matters: the platform points at the fault layer, and that refers to the host file
    // system, so each goes before what it depends on. Faults set on the old layer are lost.
    platform().fileSystem = nullptr;
    faults_.reset();
    host_.reset();
    fs();
}

void DriveRig::remap(char letter, std::string_view value) {
    map(letter, value);
    freshDrives();
}

testing::FaultFileSystem& DriveRig::faults() {
    fs();
    return *faults_;
}

fsys::path DriveRig::medium(char letter, int n) const {
    char name[16];
    std::snprintf(name, sizeof name, "disk%03d", n);
    return dir / std::string(1, letter) / name;
}

void DriveRig::putFile(const fsys::path& hostDir, const std::string& name, const Bytes& bytes,
                       std::uint16_t date, std::uint16_t time) {
    fsys::create_directories(hostDir);
    // Using its own file system keeps fixture writes out of the rig's fault layer, so they neither
    // trigger nor use up a planned fault.
    auto fixture = fixtureFileSystem(hostDir);
    const std::string path = "Z:\\" + name;
    DosHandle h = fixture->create(path, OpenMode::write, CreateMode::replace);
    ASSERT_GE(h, 0) << path << ": " << fixture->lastError();
    ASSERT_EQ(fixture->write(h, bytes), static_cast<std::int32_t>(bytes.size()));
    // The stamp is set after the data is written and while the handle is still open, so that the
    // write does not replace it.
    ASSERT_EQ(fixture->setFileDateTime(h, date, time), 0);
    ASSERT_EQ(fixture->close(h), 0);
}

std::optional<DriveRig::Stamp> DriveRig::stampOf(const fsys::path& hostDir, const std::string& name) {
    if (!fsys::exists(hostDir / name)) return std::nullopt;
    auto fixture = fixtureFileSystem(hostDir);
    FindData entry;
    // Reads the stamp through the same kind of file system that putFile writes with, so both sides
    // use DOS words. A missing file gives nullopt, not a zero stamp.
    if (fixture->findFirst("Z:\\" + name, attr::all, entry) != 0) return std::nullopt;
    return Stamp{entry.date, entry.time};
}

}  // namespace tova::test
