// tova-mount as a user runs it: a set made by tova on a stack of floppies,
// mounted with FUSE, looked into with the tools a shell has, and unmounted on
// every way out. Skipped, saying why, where tova-mount is not built or
// /dev/fuse cannot be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/host.h"
#include "support/archive_bytes.h"
#include "support/codec_harness.h"
#include "support/run.h"

// Runs tova and tova-mount as child processes on simulated floppies in a temporary directory and
// checks what the mounted set shows. A test writes a source tree, backs it up through onFloppies
// and runTova, and starts a Mount on the directory that holds the stack. The fixture skips the
// tests where whyNoFuse gives a reason. Mount owns its child process, and its destructor unmounts,
// so a failed ASSERT that leaves a test early still ends the mount. Each test declares its TempDir
// before its Mount, because destruction runs in reverse and the mount must go before the directory
// under it.
extern char** environ;

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

#ifdef TOVA_MOUNT_BINARY
constexpr const char* mountBinary = TOVA_MOUNT_BINARY;
#else
// The null pointer lets the tests compile without the binary; whyNoFuse looks for it first, so no
// Mount is then started by a fixture test.
constexpr const char* mountBinary = nullptr;
#endif

// Why FUSE mounts cannot be made here, or empty when they can.
std::string whyNoFuse() {
    if (!mountBinary) return "tova-mount is not built (libfuse 3 was not found)";
    // Opening for reading and writing tests more than the presence of the node, which can exist
    // where this user may not open it.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fd);
    // Mount::unmount runs this same tool, so a mount must not be started where the shell cannot
    // find it.
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
    return {};
}

// The result is the raw status from std::system, not an exit code, so callers compare it only with
// 0. The redirection is added at the end of the text and so covers only the last command of a
// list.
int runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Single quotes keep spaces and other shell characters literal; the path must not hold a single
// quote itself.
std::string quoted(const fsys::path& p) { return "'" + p.string() + "'"; }

// tova-mount in the foreground, unmounted and waited for on every way out.
class Mount {
public:
    // Returns once the mount is visible, once the child has ended, or after about ten seconds.
    // None of these throws, so a test has to ask mounted() before it looks below the point. The
    // log lies beside the mount point, dir/mnt.log for dir/mnt, where the mounted tree cannot
    // cover it.
    Mount(const fsys::path& source, const fsys::path& point, std::vector<std::string> options = {})
        : point_(point), log_(point.parent_path() / (point.filename().string() + ".log")) {
        fsys::create_directories(point);
        // With -f the spawned process itself serves the mount, so pid_ is the process to wait for
        // and its exit status is the one the tests see.
        std::vector<std::string> args = {mountBinary, source.string(), point.string(), "-f"};
        for (const auto& o : options) args.insert(args.end(), {"-o", o});
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change between this loop and the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added: descriptor 2 has to be the log before
        // descriptor 1 is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        // On failure posix_spawn returns an error number and pid_ has no defined value; setting it
        // to -1 skips the wait below and makes unmount() do nothing.
        if (posix_spawn(&pid_, mountBinary, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Mounted when the point's device is no longer its parent's.
        struct stat parent{};
        ::stat(point.parent_path().c_str(), &parent);
        // 200 tries with 50 ms between them give the mount about ten seconds.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            struct stat here{};
            if (::stat(point.c_str(), &here) == 0 && here.st_dev != parent.st_dev) {
                mounted_ = true;
                return;
            }
            int status = 0;
            // The child ended without a mount appearing. It is reaped here, so pid_ must be
            // cleared: the system may give the number to another process, which unmount() would
            // otherwise wait for or kill. The status is dropped and exitStatus() stays -1; log()
            // tells why.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // A test may have called unmount() already; the second call finds mounted_ false and pid_ at
    // -1 and does nothing.
    ~Mount() { unmount(); }
    // A copy would unmount the same point and wait for the same child a second time.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return mounted_; }
    // After unmount(): how tova-mount ended (-1 when killed or still running).
    int exitStatus() const { return exitStatus_; }
    // Holds both standard output and standard error, and can be read while tova-mount is still
    // running.
    std::string log() const { return readFile(log_); }
    // Tries a normal unmount, then a lazy one (-z), which detaches the point even while something
    // has it open. The child then has about ten seconds to end by itself before it is killed, so
    // that a test cannot hang here.
    void unmount() {
        if (mounted_ && runQuietly("fusermount3 -u " + quoted(point_)) != 0)
            runQuietly("fusermount3 -uz " + quoted(point_));
        mounted_ = false;
        if (pid_ <= 0) return;
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A child ended by a signal has no exit code, so it is shown as -1.
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fsys::path point_, log_;
    // Above 0 only while there is a child that has not been reaped; waiting and killing depend on
    // that.
    pid_t pid_ = -1;
    bool mounted_ = false;
    int exitStatus_ = -1;
};

// Drive A: is always the stack dir/A, whatever `c` is, so a backup run with "src" and a restore
// run with "dst" work on the same floppies and differ only in the directory behind C:.
Run onFloppies(const TempDir& dir, const std::string& c, std::vector<std::string> args,
               const std::string& format = "fd360") {
    fsys::create_directories(dir / c);
    Run run;
    run.args = std::move(args);
    run.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + "," + format},
               {"TOVA_DRIVE_C", "dir:" + (dir / c).string()}};
    // Keys for the prompts at disk changes, more than the sets here need.
    run.input = std::string(40, 'x');
    return run;
}

// A failure comes back as the error text in parentheses, which equals none of the expected values,
// so the failed comparison prints the reason. A value over 256 bytes counts as a failure too,
// since getxattr then reports ERANGE.
std::string xattr(const fsys::path& p, const char* name) {
    char value[256];
    const ssize_t n = ::getxattr(p.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(") + std::strerror(errno) + ")" : std::string(value, static_cast<std::size_t>(n));
}

// Every volume's bytes, to show that nothing was written to them.
std::map<fsys::path, std::string> volumeBytes(const fsys::path& root) {
    std::map<fsys::path, std::string> all;
    for (auto& e : fsys::recursive_directory_iterator(root))
        if (e.is_regular_file()) all[e.path()] = readFile(e.path());
    return all;
}

// A tree of stored and packed files over several floppies.
std::map<std::string, Bytes> makeTree() {
    // The seeds are fixed, so every run gets the same tree. The random files alone are 500,000 + 8
    // * 40,000 = 820,000 bytes, which packing cannot shrink, while two 360 KB floppies hold
    // 737,280. The set therefore reaches a third floppy with or without -p.
    std::map<std::string, Bytes> t;
    t["TREE/TEXT/NOTES.TXT"] = tova::testing::textLike(400'000, 1);
    t["TREE/TEXT/EMPTY.TXT"] = {};
    t["TREE/BIN/NOISE.BIN"] = tova::testing::randomBytes(500'000, 2);
    t["TREE/BIN/RECORDS.DAT"] = tova::testing::records(300'000, 3);
    t["TREE/DEEP/ER/STILL/SMALL.TXT"] = textBytes("small\n");
    t["TREE/READONLY.TXT"] = textBytes("read only\n");
    // Small files next to the large ones, so that some can lie whole on one floppy; the damage
    // test needs such a record.
    for (int i = 0; i < 8; ++i)
        t["TREE/ZZ/PART" + std::to_string(i) + ".DAT"] = tova::testing::randomBytes(40'000, 10 + static_cast<std::uint32_t>(i));
    return t;
}

class MountScenario : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = whyNoFuse();
        // A skip in SetUp keeps the test body from running at all.
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// The restored tree is the reference for the mount: names and bytes are compared by diff, then
// bytes, times, mode and attributes file by file. Attempts to write follow, and the volumes are
// compared with their state before the mount.
TEST_F(MountScenario, ASetBackedUpOnAStackShowsWhatRestoreWritesAndIsNeverWritten) {
    const auto tree = makeTree();
    TempDir dir;
    for (const auto& [name, bytes] : tree) writeBytes(dir / "src" / name, bytes);
    // Without any write permission the file is backed up as read-only, which is what the 0x21
    // further down expects.
    fsys::permissions(dir / "src" / "TREE/READONLY.TXT",
                      fsys::perms::owner_write | fsys::perms::group_write | fsys::perms::others_write,
                      fsys::perm_options::remove);
    const RunResult b = runTova(onFloppies(dir, "src", {"B", "C:\\TREE", "-s", "-p", "-fA"}));
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    ASSERT_TRUE(fsys::exists(dir / "A" / "disk003")) << "the set spans several floppies\n" << b.out;
    const RunResult r = runTova(onFloppies(dir, "dst", {"R", "-fA"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Taken after Restore and before the mount, so a difference at the end comes from the mount or
    // from the writes tried during it.
    const auto before = volumeBytes(dir / "A");

    Mount m(dir / "A", dir / "mnt");
    ASSERT_TRUE(m.mounted()) << m.log();
    // What Restore wrote and what the mount shows: the same names, bytes and times.
    const int differ = runQuietly("diff -r " + quoted(dir / "dst" / "TREE") + " " + quoted(dir / "mnt" / "C" / "TREE"));
    EXPECT_EQ(differ, 0) << "diff -r between the restored tree and the mount";
    for (const auto& [name, bytes] : tree) {
        const fsys::path shown = dir / "mnt" / "C" / name;
        EXPECT_EQ(readBytes(shown), bytes) << name;
        // Compared with the restored copy and not the source, because DOS times count in steps of
        // two seconds and the source may have a finer one.
        EXPECT_EQ(fsys::last_write_time(shown), fsys::last_write_time(dir / "dst" / name)) << name;
        struct stat st{};
        ASSERT_EQ(::stat(shown.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0444u) << name;
        // 0x20 is the DOS archive bit and 0x01 the read-only bit, so the read-only file has 0x21.
        // Its mode is 0444 like that of the others; only the attribute tells them apart.
        const std::uint8_t attributes = name == "TREE/READONLY.TXT" ? 0x21 : 0x20;
        EXPECT_EQ(xattr(shown, "user.DOSATTRIB"), tova::dosAttribValue(attributes)) << name;
        EXPECT_EQ(xattr(shown, "user.tova.status"), "ok") << name;
    }
    const std::string getfattr = "getfattr -n user.DOSATTRIB " + quoted(dir / "mnt" / "C" / "TREE" / "READONLY.TXT");
    // The same attribute through the shell tool, where it is installed; the value itself was
    // checked above.
    if (runQuietly("command -v getfattr") == 0) {
        EXPECT_EQ(runQuietly(getfattr), 0);
    }

    // Every change is refused; the volumes are as they were.
    const fsys::path notes = dir / "mnt" / "C" / "TREE" / "TEXT" / "NOTES.TXT";
    EXPECT_EQ(::open(notes.c_str(), O_WRONLY), -1);
    // EROFS says that the whole file system is read-only; the mode 0444 alone would give EACCES.
    // errno has to be checked before another call can change it.
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open((dir / "mnt" / "NEW").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::setxattr(notes.c_str(), "user.x", "1", 1, 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::chmod(notes.c_str(), 0644), -1);
    EXPECT_EQ(::rename(notes.c_str(), (dir / "mnt" / "X").c_str()), -1);
    // A run that would write the set is refused while it is mounted.
    const RunResult append = runTova(onFloppies(dir, "src", {"A", "C:\\TREE", "-s", "-fA"}));
    // The run names the same stack as drive A: that tova-mount is holding, so it must stop before
    // it writes.
    EXPECT_EQ(append.status, 255) << append.out << append.err;
    EXPECT_NE(append.err.find("Drive [A:] is in use by another run of tova."), std::string::npos) << append.err;
    // Unmounted here and not by the destructor: the exit status is known only afterwards, and the
    // volumes are compared when tova-mount has ended, so a write on its way out would show as
    // well.
    m.unmount();
    EXPECT_EQ(m.exitStatus(), 0) << m.log();
    // Compared inside EXPECT_TRUE so that a failure does not print the volumes' contents.
    EXPECT_TRUE(volumeBytes(dir / "A") == before) << "a volume changed";
}

TEST_F(MountScenario, RandomReadsOfAStoredAndAPackedFileGiveTheSourcesBytes) {
    TempDir dir;
    const Bytes noise = tova::testing::randomBytes(900'000, 5);  // stored: packing does not pay
    const Bytes text = tova::testing::textLike(900'000, 6);      // packed
    writeBytes(dir / "src" / "R" / "NOISE.BIN", noise);
    writeBytes(dir / "src" / "R" / "TEXT.TXT", text);
    ASSERT_EQ(runTova(onFloppies(dir, "src", {"B", "C:\\R", "-s", "-p", "-fA"})).status, 0);

    // 256 KB is less than a third of either 900,000-byte file, so a cache of that size cannot hold
    // a whole file while the reads jump about in it.
    Mount m(dir / "A", dir / "mnt", {"cache=256K"});
    ASSERT_TRUE(m.mounted()) << m.log();
    // A fixed seed repeats the same offsets and lengths, so a failure can be reproduced.
    std::mt19937 random(11);
    for (const auto& [name, bytes] : {std::pair<std::string, const Bytes*>{"NOISE.BIN", &noise}, {"TEXT.TXT", &text}}) {
        const int fd = ::open((dir / "mnt" / "C" / "R" / name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << name;
        for (int i = 0; i < 300; ++i) {
            const std::size_t at = random() % bytes->size();
            Bytes out(1 + random() % 20000);
            const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(at));
            // A read is cut short only by the end of the file: 20,000 bytes asked for at 895,000
            // of 900,000 must give 5,000. `at` is below the size, so at least one byte is due.
            const std::size_t expect = std::min(out.size(), bytes->size() - at);
            ASSERT_EQ(got, static_cast<ssize_t>(expect)) << name << " at " << at;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, bytes->begin() + static_cast<std::ptrdiff_t>(at)))
                << name << " at " << at;
        }
        ::close(fd);
    }
}

TEST_F(MountScenario, ADamagedSetMountsNamesWhatIsWrongAndGivesBackTheGoodFiles) {
    const auto tree = makeTree();
    TempDir dir;
    for (const auto& [name, bytes] : tree) writeBytes(dir / "src" / name, bytes);
    // No -p here: the files are stored, so the byte changed below is one of the file's own.
    ASSERT_EQ(runTova(onFloppies(dir, "src", {"B", "C:\\TREE", "-s", "-fA"})).status, 0);
    ASSERT_TRUE(fsys::exists(dir / "A" / "disk003"));
    // The middle floppy is gone, and a byte of a file whole on another one
    // changed (its stamp kept: the set is still one).
    fsys::remove_all(dir / "A" / "disk002");
    std::string damagedName;
    for (const char* disk : {"disk001", "disk003", "disk004"}) {
        // Floppies count from 1 and volumes from 0, so the extension is the digit of the disk name
        // less one: disk003 holds TOVAXXXX.002.
        const fsys::path volume = dir / "A" / disk / ("TOVAXXXX.00" + std::string(1, disk[6] - 1));
        // Passes over a floppy the set did not need, and stops the damage at one file.
        if (!fsys::exists(volume) || !damagedName.empty()) continue;
        std::string bytes = readFile(volume);
        for (const ParsedRecord& record : parseVolume(Bytes(bytes.begin(), bytes.end()))) {
            // Only a whole file will do, since a split one may already be incomplete through the
            // missing floppy. The length makes sure that the byte at 10 lies inside the data.
            if (record.kind != 'S' || record.dataLength < 20) continue;
            const auto stamp = fsys::last_write_time(volume);
            // An exclusive-or with a value other than zero always changes the byte.
            bytes[record.offset + record.headerLength + 10] ^= 0x55;
            writeFile(volume, bytes);
            fsys::last_write_time(volume, stamp);
            // Turns the record's name into a key of the tree: without "C:\" and with forward
            // slashes.
            damagedName = record.name.substr(3);
            std::replace(damagedName.begin(), damagedName.end(), '\\', '/');
            break;
        }
    }
    ASSERT_FALSE(damagedName.empty()) << "no whole file outside the missing floppy";

    Mount m(dir / "A", dir / "mnt");
    ASSERT_TRUE(m.mounted()) << m.log();
    EXPECT_NE(m.log().find("see TOVA-REPORT.TXT"), std::string::npos) << m.log();
    const std::string report = readFile(dir / "mnt" / "TOVA-REPORT.TXT");
    // Volumes are numbered from 0, so the floppy removed, disk002, held volume 1.
    EXPECT_NE(report.find("Volume 1 is missing."), std::string::npos) << report;

    std::size_t good = 0, incomplete = 0;
    for (const auto& [name, content] : tree) {
        const fsys::path shown = dir / "mnt" / "C" / name;
        if (!fsys::exists(shown)) {
            // On the missing floppy: a file it held whole is not there at all.
            continue;
        }
        const std::string status = xattr(shown, "user.tova.status");
        if (status == "incomplete") {
            EXPECT_NE(report.find("C/" + name + ": incomplete"), std::string::npos) << name << "\n" << report;
            // Reading an incomplete file has to fail, so that a copy of part of it is not taken
            // for the whole.
            EXPECT_NE(runQuietly("cp " + quoted(shown) + " " + quoted(dir / "copy")), 0) << name;
            ++incomplete;
            continue;
        }
        // A copy of a bad file fails; a good one gives back its bytes.
        const int copied = runQuietly("cp " + quoted(shown) + " " + quoted(dir / "copy"));
        if (name == damagedName) {
            EXPECT_NE(copied, 0) << name << " copied as if all were well";
            // Asked after the copy, when the file has been read and its CRC could be compared.
            EXPECT_EQ(xattr(shown, "user.tova.status"), "crc-error") << name;
            continue;
        }
        EXPECT_EQ(copied, 0) << name;
        EXPECT_EQ(readBytes(dir / "copy"), content) << name;
        ++good;
    }
    // Files that are not there are passed over above, so without these two counts the loop could
    // succeed having checked nothing.
    EXPECT_GT(good, 0u);
    EXPECT_GT(incomplete, 0u) << "a file split over the missing floppy";
    // Read a second time, after the copies, because the CRC error is expected in the report once
    // the damaged file has been read.
    const std::string after = readFile(dir / "mnt" / "TOVA-REPORT.TXT");
    EXPECT_NE(after.find("C/" + damagedName + ": CRC error"), std::string::npos) << after;
}

}  // namespace
