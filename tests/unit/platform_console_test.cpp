// The host console on pipes and on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

TEST(HostConsoleTerminal, CtrlZGivesTheTerminalBackUntilTheRunGoesOn) {
    Terminal t;
    if (!t.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    const tcflag_t before = t.lflag();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        installSignalHandlers();
        auto console = makeHostConsole({t.slave, 1, 2, "UTF-8"});
        for (;;) {
            console->keyWaiting();  // a copy that never ends
            ::usleep(1000);
        }
    }
    EXPECT_TRUE(t.waitRaw());
    ::kill(child, SIGTSTP);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 400 && got == 0; ++i) {
        got = ::waitpid(child, &status, WUNTRACED | WNOHANG);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (got == child && WIFSTOPPED(status)) {
        EXPECT_EQ(t.lflag(), before);
        ::kill(child, SIGCONT);
        EXPECT_TRUE(t.waitRaw());
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    if (got != child) GTEST_SKIP() << "stop signals are discarded here (an orphaned process group)";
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
