// The host console on pipes and on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"

using namespace tova;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    void closeRead() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    std::string drain() {
        closeWrite();
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }
};

// A pseudo-terminal: the program's side (the slave) and the user's keyboard.
struct Terminal {
    int master = -1, slave = -1;
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Terminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    bool ok() const { return slave >= 0; }
    void type(std::string_view keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    tcflag_t lflag() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t.c_lflag;
    }
    // Waits until a key read has put the terminal in raw mode.
    bool waitRaw() const {
        for (int i = 0; i < 500; ++i) {
            if (!(lflag() & ICANON)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // What the terminal shows (its echo), without waiting long.
    std::string screen() const {
        std::string out;
        pollfd p{master, POLLIN, 0};
        char buffer[256];
        while (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, n);
        }
        return out;
    }
};

}  // namespace

TEST(HostConsoleInput, PipedBytesAreKeysAndTheEndIsEscape) {
    Pipe in, out;
    auto console = makeHostConsole({in.readEnd(), out.writeEnd(), out.writeEnd(), "UTF-8"});
    ASSERT_EQ(::write(in.writeEnd(), "yN\r", 3), 3);
    in.closeWrite();
    EXPECT_FALSE(console->keyWaiting());  // piped answers are kept for the prompts
    EXPECT_EQ(console->readKey(), 'y');
    EXPECT_EQ(console->readKey(), 'N');
    EXPECT_EQ(console->readKey(), '\r');
    EXPECT_FALSE(console->inputEnded());
    EXPECT_EQ(console->readKey(), 27);
    EXPECT_TRUE(console->inputEnded());
    EXPECT_EQ(console->readKey(), 27);
    EXPECT_EQ(console->runShell(), -1);  // the shell would read the answers as commands
}

TEST(HostConsoleOutput, BothStreamsKeepTheProgramsOrderThroughOnePipe) {
    Pipe merged;
    {
        auto console = makeHostConsole({0, merged.writeEnd(), merged.writeEnd(), "UTF-8"});
        console->writeOut("Backup disk No. 0.\n");
        console->writeOut("progress ");
        console->writeErr("Change backup disk in [A:] and hit any key.");
        console->writeOut("more\n");
        console->writeErr("\n");
        console->writeOut("Complete.\n");
    }
    EXPECT_EQ(merged.drain(),
              "Backup disk No. 0.\nprogress Change backup disk in [A:] and hit any key.more\n\nComplete.\n");
}

TEST(HostConsoleOutput, ConvertsCp932AndNeverStallsOnACutCharacter) {
    struct Case {
        const char* encoding;
        std::string dos;
        std::string shown;
    };
    const Case cases[] = {
        {"UTF-8", "\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42\n", "終了しました。\n"},
        // A path cut inside a double-byte character, then List's reset.
        {"UTF-8", "AB\x83\x1b[0m\n\x5c", "AB\xEF\xBF\xBD\x1b[0m\n\\"},
        {"UTF-8", "\x83", "\xEF\xBF\xBD"},
        {"UTF-8", "\xff\xfd ok", "\xEF\xBF\xBD\xEF\xBF\xBD ok"},
        {"SHIFT_JIS", "\x8f\x49\x97\xb9\x83", "\x8f\x49\x97\xb9\x83"},
        {"ISO-8859-1", "\x8f\x49 x", "? x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        Pipe out;
        {
            auto console = makeHostConsole({0, out.writeEnd(), out.writeEnd(), c.encoding});
            console->writeOut(c.dos);
        }
        EXPECT_EQ(out.drain(), c.shown);
    }
}

TEST(HostConsoleOutput, AHostPathInALineIsNotConvertedAsDosText) {
    Pipe merged;
    {
        auto console = makeHostConsole({0, merged.writeEnd(), merged.writeEnd(), "UTF-8"});
        console->writeOut("Total file size : 12 ");
        console->writeErr("\x8f\x49 '");
        console->writeErrHost("/tmp/jos\xc3\xa9\x1b.txt");
        console->writeErr("'\n");
    }
    EXPECT_EQ(merged.drain(), "Total file size : 12 \xe7\xb5\x82 '/tmp/jos\xc3\xa9?.txt'\n");
}

TEST(HostConsoleTerminal, KeysComeWithoutEchoOrEnterAndTheTerminalIsPutBack) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    Pipe out;
    auto console = makeHostConsole({t.slave, out.writeEnd(), out.writeEnd(), "UTF-8"});
    const tcflag_t before = t.lflag();
    ASSERT_TRUE(before & ICANON);
    ASSERT_TRUE(before & ECHO);

    auto read = [&](std::string_view keys) {
        auto key = std::async(std::launch::async, [&] { return console->readKey(); });
        EXPECT_TRUE(t.waitRaw());
        t.type(keys);
        return key.get();
    };
    EXPECT_EQ(read("x"), 'x');  // no Enter needed
    EXPECT_EQ(t.screen(), "");  // and not echoed
    EXPECT_EQ(t.lflag(), before);
    EXPECT_EQ(read("\x1b[A"), 0);  // an arrow key is one key that is not ESC
    EXPECT_EQ(read("\x1b[15~"), 0);
    EXPECT_EQ(read("\x1b"), 27);
    EXPECT_EQ(read("\xe3\x81\x82"), 0);  // one character typed, one key
    EXPECT_EQ(t.lflag(), before);
    EXPECT_FALSE(console->keyWaiting());
    EXPECT_FALSE(console->inputEnded());
}

TEST(HostConsoleTerminal, AKeyPressedDuringACopyIsWaitingAndNotEchoed) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    Pipe out;
    const tcflag_t before = t.lflag();
    {
        auto console = makeHostConsole({t.slave, out.writeEnd(), out.writeEnd(), "UTF-8"});
        EXPECT_FALSE(console->keyWaiting());
        t.type("x\x1b");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(t.screen(), "");  // not "x^[" among the progress lines
        EXPECT_TRUE(console->keyWaiting());
        EXPECT_EQ(console->readKey(), 'x');
        EXPECT_EQ(t.lflag(), before);  // a key read puts the terminal back
        EXPECT_TRUE(console->keyWaiting());
        EXPECT_EQ(console->readKey(), 27);
        EXPECT_FALSE(console->keyWaiting());
        EXPECT_NE(t.lflag(), before);
    }
    EXPECT_EQ(t.lflag(), before);  // and so does the end of the run
}

// Keys that come in one write, as typed ahead or as a fast typist's two
// keys: only `[` and `O` can begin an escape sequence after ESC; any other
// byte makes the ESC a key of its own and is the key after it.
TEST(HostConsoleTerminal, EscapeBeforeAnotherKeyIsEscapeAndThenThatKey) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    Pipe out;
    auto console = makeHostConsole({t.slave, out.writeEnd(), out.writeEnd(), "UTF-8"});
    struct Case {
        const char* typed;
        std::vector<int> keys;
    } cases[] = {
        {"\x1b\x1b", {27, 27}},
        {"\x1by", {27, 'y'}},
        {"\x1b\x1b[A", {27, 0}},
        {"\x1bOP", {0}},
        {"\x1b[15~x", {0, 'x'}},
        {"\x1b\xe3\x81\x82", {27, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
        t.type(c.typed);
        std::vector<int> keys;
        // Each key is waiting when it is read: a read never blocks for one
        // that did not come.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (keys.size() <= c.keys.size() && console->keyWaiting()) keys.push_back(console->readKey());
        EXPECT_EQ(keys, c.keys);
    }
}

// The progress line of long work: at a terminal's error stream only, on a
// line of its own, cut to the terminal's width, erased before any other
// output, and drawn no more often than its interval allows.
TEST(HostConsoleProgress, ALineOfItsOwnThatOtherOutputErasesFirst) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(t.master, TIOCSWINSZ, &size), 0);
    ConsoleSetup setup{t.slave, t.slave, t.slave, "UTF-8"};
    setup.progressIntervalMs = 0;
    auto console = makeHostConsole(setup);
    console->progress("C:\\DOCS\\A.TXT", 0, 2048);  // the work begins
    console->progress("C:\\DOCS\\A.TXT", 1024, 2048);
    console->writeOut("Backup disk No. 1.  [A:TOVAXXXX.001]\n");
    EXPECT_EQ(t.screen(), "\r[ 50%] 1.0 KB  C:\\DOCS\\A.TXT\x1b[K\r\x1b[K"
                          "Backup disk No. 1.  [A:TOVAXXXX.001]\r\n");

    // Never wider than the terminal, nor through a character: 書 is two
    // columns wide, three bytes in UTF-8.
    std::string longName = "C:\\";
    for (int i = 0; i < 30; ++i) longName += "\x8f\x91";
    console->progress(longName, 2048, 2048);
    std::string shown = t.screen();
    const std::string start = "\r[100%] 2.0 KB  C:\\";
    ASSERT_EQ(shown.compare(0, start.size(), start), 0) << shown;
    ASSERT_TRUE(shown.ends_with("\x1b[K")) << shown;
    const std::string kanji = shown.substr(start.size(), shown.size() - start.size() - 3);
    EXPECT_EQ(kanji.size() % 3, 0u) << shown;
    EXPECT_EQ(start.size() - 1 + kanji.size() / 3 * 2, 38u) << shown;  // 39 columns at most

    // Not after a prompt that waits on its line, and erased before the key's echo.
    console->writeErr("Change backup disk in [A:] and hit any key.");
    console->progress(longName, 2048, 2048);
    console->writeErr("\n");
    EXPECT_EQ(t.screen(), "\r\x1b[KChange backup disk in [A:] and hit any key.\r\n");
}

TEST(HostConsoleProgress, ShownAFewTimesASecondAtMost) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    auto console = makeHostConsole({t.slave, t.slave, t.slave, "UTF-8"});
    std::int64_t done = 0;
    auto burst = [&] {
        for (int i = 0; i < 1000; ++i) console->progress("C:\\BIG.DAT", done += 32768, 0);
        const std::string shown = t.screen();
        std::size_t drawings = 0;
        for (std::size_t at = shown.find("\x1b[K"); at != std::string::npos; at = shown.find("\x1b[K", at + 1))
            ++drawings;
        return drawings;
    };
    EXPECT_EQ(burst(), 0u);  // work that ends at once shows nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(burst(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string line = t.screen();
    EXPECT_TRUE(line.empty()) << line;
    console->progress("C:\\BIG.DAT", done += 32768, 0);
    // No total: the bytes done alone, and the rate.
    EXPECT_NE(t.screen().find(" MB/s  C:\\BIG.DAT\x1b[K"), std::string::npos);
}

TEST(HostConsoleProgress, NeverIntoAPipeOrWhenTurnedOff) {
    Pipe err;
    {
        ConsoleSetup setup{0, err.writeEnd(), err.writeEnd(), "UTF-8"};
        setup.progressIntervalMs = 0;
        auto console = makeHostConsole(setup);
        for (int i = 0; i < 3; ++i) console->progress("C:\\A.TXT", i, 10);
        console->writeErr("done\n");
    }
    EXPECT_EQ(err.drain(), "done\n");
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    ConsoleSetup off{t.slave, t.slave, t.slave, "UTF-8"};
    off.progress = false;  // TOVA_PROGRESS=0
    off.progressIntervalMs = 0;
    auto console = makeHostConsole(off);
    for (int i = 0; i < 3; ++i) console->progress("C:\\A.TXT", i, 10);
    EXPECT_EQ(t.screen(), "");
}

// The child runs in a process group of its own, with its parent (this test)
// in another group of the same session: the kernel discards a stop signal
// sent to an orphaned process group, and the group ctest or a CI runner
// starts the tests in may well be one.
TEST(HostConsoleTerminal, CtrlZGivesTheTerminalBackUntilTheRunGoesOn) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    const tcflag_t before = t.lflag();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        installSignalHandlers();
        auto console = makeHostConsole({t.slave, 1, 2, "UTF-8"});
        for (;;) {
            console->keyWaiting();  // a copy that never ends
            ::usleep(1000);
        }
    }
    ::setpgid(child, child);  // either side may be first; the other's call then fails harmlessly
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    } reaper{child};
    ASSERT_TRUE(t.waitRaw());
    ASSERT_EQ(::getpgid(child), child);
    ASSERT_EQ(::kill(child, SIGTSTP), 0);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 400 && got == 0; ++i) {
        got = ::waitpid(child, &status, WUNTRACED | WNOHANG);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got, child) << "Ctrl-Z did not stop the run within 2 seconds";
    ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended instead of stopping: status " << status;
    EXPECT_EQ(t.lflag(), before);  // the shell gets its terminal as it was
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    EXPECT_TRUE(t.waitRaw());  // and the run takes it again
}

TEST(HostConsoleTerminal, TheShellRunsWithTheTerminal) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    Pipe out;
    auto console = makeHostConsole({t.slave, out.writeEnd(), out.writeEnd(), "UTF-8"});
    const char* saved = std::getenv("COMSPEC");
    std::string keep = saved ? saved : "";
    ::setenv("COMSPEC", "/bin/true", 1);
    EXPECT_EQ(console->runShell(), 0);
    ::setenv("COMSPEC", "/nonexistent/COMMAND.COM", 1);
    EXPECT_EQ(console->runShell(), -1);  // D then acts like any other key
    if (saved)
        ::setenv("COMSPEC", keep.c_str(), 1);
    else
        ::unsetenv("COMSPEC");
}

TEST(HostConsoleTerminal, CtrlCWakesTheKeyReadWithEscAndPutsTheTerminalBack) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    const tcflag_t before = t.lflag();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        installSignalHandlers();
        auto console = makeHostConsole({t.slave, t.slave, t.slave, "UTF-8"});
        console->writeErr("Change backup disk in [A:] and hit any key.");
        // The prompt gives up; so does every later one, and the input counts as ended.
        const bool gaveUp = console->readKey() == 27 && console->interrupted() && console->inputEnded() &&
                            console->readKey() == 27 && !console->keyWaiting();
        ::_exit(gaveUp ? 255 : 1);
    }
    EXPECT_TRUE(t.waitRaw());
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(t.lflag(), before);
    // The keys were read unseen, so the run shows the ^C itself, and the
    // shell's prompt comes on a line of its own, not after the question.
    EXPECT_EQ(t.screen(), "Change backup disk in [A:] and hit any key.^C\r\n");
}

namespace {

// A child process whose console has its keys on `keys` and its standard
// output on `out`; the exit status, or -1 when a signal ended it.
int statusOf(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// SIGTERM while a key read waits on a pipe that stays open: the read comes
// back with ESC at once (the program's own abort path runs), and the output
// still buffered is written when the run ends.
TEST(HostConsoleSignals, SigtermWakesAKeyReadWaitingOnAPipe) {
    Pipe keys, out;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        installSignalHandlers();
        {
            auto console = makeHostConsole({keys.readEnd(), out.writeEnd(), out.writeEnd(), "UTF-8"});
            const int key = console->readKey();
            console->writeOut(key == 27 && console->interrupted() && runInterrupted() ? "gave up\n" : "no\n");
        }
        ::_exit(0);
    }
    keys.closeRead();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, SIGTERM);
    EXPECT_EQ(statusOf(child), 0);
    EXPECT_EQ(out.drain(), "gave up\n");
}

// A second signal, or an abort path that never comes: the run ends at once
// with status 255, and what standard output still had buffered reaches it.
TEST(HostConsoleSignals, ARunThatDoesNotEndInTimeEndsAtOnceWithItsOutput) {
    for (int signals : {2, 1}) {
        SCOPED_TRACE(signals == 2 ? "second signal" : "no abort path");
        Pipe out;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            installSignalHandlers();
            auto console = makeHostConsole({0, out.writeEnd(), out.writeEnd(), "UTF-8"});
            console->writeOut("=== BACK UP ===\n>C:\\D\\F0\n");
            for (;;) ::pause();  // a device that never answers
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < signals; ++i) {
            ::kill(child, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(statusOf(child), 255);
        EXPECT_EQ(out.drain(), "=== BACK UP ===\n>C:\\D\\F0\n");
    }
}
