// Ctrl-C during a backup, typed at a real terminal (a pseudo-terminal whose
// line discipline turns it into SIGINT) and sent to a run whose answers come
// on a pipe, waiting at a prompt or in the middle of writing: the run ends
// with status 255, the terminal is as it was before the run, and every volume
// before the one in hand is whole and stamped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/run.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view changeDisk = "Change backup disk in [A:] and hit any key.";

// Every file below C:\D dated alike, so that runs made at different times
// make the same records.
void stampSources(const fsys::path& root) {
    static const auto fixed = fsys::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& e : fsys::recursive_directory_iterator(root / "c" / "D"))
        if (e.is_regular_file()) fsys::last_write_time(e.path(), fixed);
}

// The tree of C:\D and the drives over `root`: A: takes 30000 bytes a floppy.
std::vector<std::string> setUp(const fsys::path& root) {
    for (char i = 0; i < 4; ++i) {
        const Bytes bytes = tova::testing::randomBytes(20000, static_cast<std::uint32_t>(i + 1));
        const char name[] = {'F', static_cast<char>('0' + i), '\0'};
        writeFile(root / "c" / "D" / name, std::string(bytes.begin(), bytes.end()));
    }
    stampSources(root);
    std::string c = "TOVA_DRIVE_C=dir:", a = "TOVA_DRIVE_A=stack:";
    c.append((root / "c").string());
    a.append((root / "A").string()).append(",30000");
    return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/nonexistent", c, a};
}

// A run of `tova B C:\D -fA` whose standard input is `input` (a terminal or
// a pipe) and whose two streams go into one pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
    std::string seen;

    Child(const std::vector<std::string>& env, int input, const char* terminal,
          std::vector<std::string> args = {"B", "C:\\D", "-fA"}) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            if (terminal) {
                // A session of its own, with the terminal as its controlling one.
                ::setsid();
                input = ::open(terminal, O_RDWR);
                if (input < 0) ::_exit(126);
            }
            ::dup2(input, 0);
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            args.insert(args.begin(), TOVA_BINARY);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<std::string> environment = env;
            for (auto& e : environment) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        output = pipeFds[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }

    // Reads the output until `text` has come `times` times; false after 20 s.
    bool waitFor(std::string_view text, std::size_t times) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (occurrences(seen, text) < times) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // The exit status, or -1 when the run ended otherwise or not within 20 s.
    int status() {
        for (int i = 0; i < 2000; ++i) {
            int st = 0;
            const pid_t done = ::waitpid(pid, &st, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
};

// Volumes 0 and 1 of the interrupted run are those of a run to the end, and
// carry the set's date and time.
void expectFirstTwoVolumesWhole(const fsys::path& root) {
    const auto volumes = volumesIn({root / "A"});
    ASSERT_GE(volumes.size(), 2u);
    ASSERT_EQ(volumes[1].number, 1);
    const DosStamp stamp = dosStampOf(volumes[0].path);
    EXPECT_EQ(dosStampOf(volumes[1].path), stamp);

    TempDir whole;
    std::map<std::string, std::string> wholeEnv;
    for (const auto& e : setUp(whole.path())) wholeEnv[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    Run reference;
    reference.args = {"B", "C:\\D", "-fA"};
    reference.env = wholeEnv;
    reference.input = std::string(20, 'x');
    const RunResult r = runTova(reference);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto finished = volumesIn({whole.path() / "A"});
    ASSERT_GE(finished.size(), 3u);
    EXPECT_TRUE(volumes[0].bytes == finished[0].bytes);
    EXPECT_TRUE(volumes[1].bytes == finished[1].bytes);
}

}  // namespace

TEST(Interrupt, CtrlCAtATerminalEndsTheBackupAndGivesTheTerminalBack) {
    TempDir root;
    const auto env = setUp(root.path());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ISIG);
    {
        Child run(env, -1, terminal.c_str());
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(run.waitFor(changeDisk, 1)) << run.seen;
        ASSERT_EQ(::write(master, "x", 1), 1);  // the second disk
        ASSERT_TRUE(run.waitFor(changeDisk, 2)) << run.seen;
        // The run waits for a key at the third disk, with the terminal raw
        // (it is put so just after the prompt is out).
        termios waiting{};
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(::tcgetattr(slave, &waiting), 0);
            if (!(waiting.c_lflag & ICANON)) break;
            ::usleep(5000);
        }
        EXPECT_FALSE(waiting.c_lflag & ICANON);
        EXPECT_FALSE(waiting.c_lflag & ECHO);
        ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C
        EXPECT_EQ(run.status(), 255) << run.seen;
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    ::close(slave);
    ::close(master);
    expectFirstTwoVolumesWhole(root.path());
}

TEST(Interrupt, SigintWithAnswersOnAPipeEndsTheBackupWithStatus255) {
    TempDir root;
    const auto env = setUp(root.path());
    int answers[2];
    ASSERT_EQ(::pipe(answers), 0);
    {
        Child run(env, answers[0], nullptr);
        ASSERT_GT(run.pid, 0);
        ASSERT_EQ(::write(answers[1], "x", 1), 1);  // the second disk; the pipe stays open
        ASSERT_TRUE(run.waitFor(changeDisk, 2)) << run.seen;
        ::kill(run.pid, SIGINT);
        // The prompt gives up though answers are still to come, and the
        // command ends through its own abort path.
        EXPECT_TRUE(run.waitFor("Back up aborted.\n", 1)) << run.seen;
        EXPECT_EQ(run.status(), 255) << run.seen;
    }
    ::close(answers[0]);
    ::close(answers[1]);
    expectFirstTwoVolumesWhole(root.path());
}

// The signal lands while the run writes: after the k-th disk change has been
// answered, at once, with the answers for every later one already waiting on
// the pipe. Whatever it was doing, the volumes before the last one it made
// are those of a run to the end, and carry the set's stamp.
TEST(Interrupt, SigintWhileWritingLeavesEveryEarlierVolumeWhole) {
    struct Config {
        const char* what;
        std::vector<std::string> more;
    } configs[] = {{"stored", {}}, {"packed", {"-p"}}, {"staged", {"-tC:\\TMP"}}};
    int tried = 0;
    for (const Config& config : configs) {
        SCOPED_TRACE(config.what);
        // Four more files of 1 MB onto floppies of 30000 bytes: some 140 volumes.
        auto tree = [](const fsys::path& root) {
            std::vector<std::string> env = setUp(root);
            for (char i = 4; i < 8; ++i) {
                const Bytes bytes = tova::testing::randomBytes(1 << 20, static_cast<std::uint32_t>(i + 1));
                const char name[] = {'F', static_cast<char>('0' + i), '\0'};
                writeFile(root / "c" / "D" / name, std::string(bytes.begin(), bytes.end()));
            }
            stampSources(root);
            fsys::create_directories(root / "c" / "TMP");
            return env;
        };
        std::vector<std::string> args{"B", "C:\\D", "-fA"};
        args.insert(args.end(), config.more.begin(), config.more.end());

        TempDir whole;
        std::map<std::string, std::string> wholeEnv;
        for (const auto& e : tree(whole.path())) wholeEnv[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        tova::test::Run reference;
        reference.args = args;
        reference.env = wholeEnv;
        reference.input = std::string(400, 'x');
        const RunResult r = runTova(reference);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto finished = volumesIn({whole.path() / "A"});
        ASSERT_GE(finished.size(), 100u);

        for (std::size_t k : {1u, 20u, 60u}) {
            SCOPED_TRACE("after disk change " + std::to_string(k));
            TempDir root;
            const auto env = tree(root.path());
            int answers[2];
            ASSERT_EQ(::pipe(answers), 0);
            ASSERT_EQ(::write(answers[1], std::string(400, 'x').data(), 400), 400);
            {
                Child run(env, answers[0], nullptr, args);
                ASSERT_GT(run.pid, 0);
                ASSERT_TRUE(run.waitFor(changeDisk, k)) << run.seen;
                ::kill(run.pid, SIGINT);
                EXPECT_EQ(run.status(), 255) << run.seen;
            }
            ::close(answers[0]);
            ::close(answers[1]);
            ++tried;
            const auto volumes = volumesIn({root.path() / "A"});
            ASSERT_GE(volumes.size(), k);
            for (std::size_t i = 0; i + 1 < volumes.size(); ++i) {
                ASSERT_EQ(volumes[i].number, static_cast<int>(i));
                EXPECT_TRUE(volumes[i].bytes == finished[i].bytes) << "volume " << i;
                EXPECT_EQ(dosStampOf(volumes[i].path), dosStampOf(volumes[0].path)) << "volume " << i;
            }
            // The one in hand is as far as it came (its header may still be
            // the provisional one).
            EXPECT_LE(volumes.back().bytes.size(), finished[volumes.back().number].bytes.size());
        }
    }
    std::printf("[ signals  ] interrupted while writing: %d\n", tried);
}
