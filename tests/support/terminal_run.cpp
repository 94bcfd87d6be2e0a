/*
 * Starts the program in a child process on a new pseudo-terminal and talks to it through the
 * master end. Output gathers in `screen_` whenever a wait reads it, and searches look at the whole
 * of it. `pid_` is positive only while the child has not been reaped; reaping keeps the exit
 * status and drains the remaining output. The destructor kills a child that is still running.
 */
#include "support/terminal_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tova::test {

TerminalRun::TerminalRun(const Run& run) {
    // O_NOCTTY keeps the terminal from becoming the test process's own. A failure here leaves
    // `pid_` at -1, so `started` is false.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string terminal = ::ptsname(master_);
    // Built before the fork, so the child only has to make system calls. The string vectors must
    // stay alive, since the pointer arrays point into them.
    std::vector<std::string> envStrings = environmentOf(run);
    std::vector<char*> envp = pointersTo(envStrings);
    std::vector<std::string> argStrings = argumentsOf(run);
    std::vector<char*> argv = pointersTo(argStrings);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A session of its own, with the terminal as its controlling one.
        ::setsid();
        // A session leader without a terminal gets the one it opens as its controlling terminal,
        // hence `setsid` first and no O_NOCTTY.
        const int fd = ::open(terminal.c_str(), O_RDWR);
        if (fd < 0) ::_exit(126);
        for (int stream : {0, 1, 2}) ::dup2(fd, stream);
        if (fd > 2) ::close(fd);
        ::close(master_);
        if (!run.workingDirectory.empty() && ::chdir(run.workingDirectory.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

TerminalRun::~TerminalRun() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void TerminalRun::type(std::string_view keys) {
    if (master_ >= 0) (void)!::write(master_, keys.data(), keys.size());
}

bool TerminalRun::readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // every end of the terminal is closed: the run has ended
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Matches may overlap, as each search resumes one character on. Reads are cut into slices of at
// most 100 ms, so the end of the child is noticed long before the deadline.
bool TerminalRun::waitFor(std::string_view text, std::size_t times, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto seen = [&] {
        std::size_t n = 0;
        for (std::size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
        return n >= times;
    };
    while (!seen()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!readSome(static_cast<int>(std::min<long long>(left.count(), 100))) && pid_ > 0) {
            // Reaping read the last output, so one more look settles it.
            if (reaped()) return seen();
        }
    }
    return true;
}

int TerminalRun::status(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0 && !reaped()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        // Reading goes on during the wait: a child writing to a full terminal buffer would block
        // and never exit.
        readSome(10);
    }
    return exitStatus_;
}

bool TerminalRun::reaped() {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    // An end by a signal gives -1.
    exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    while (readSome(0)) {
    }
    return true;
}

}  // namespace tova::test
