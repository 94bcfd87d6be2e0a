/*
 * Runs the user's shell as a child and waits for it to end. Meanwhile the parent ignores SIGINT
 * and SIGQUIT, so a Ctrl-C meant for the shell does not end this program. The result is 0 once the
 * shell has started, whatever its exit status, and -1 when pipe, fork or exec fails.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace tova {

namespace {

const char* shellPath() {
    for (const char* name : {"COMSPEC", "SHELL"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "/bin/sh";
}

}  // namespace

int runHostShell() {
    const char* shell = shellPath();
    // The child reports a failed exec through this pipe; a successful exec
    // closes it unseen.
    int report[2];
    if (::pipe(report) != 0) return -1;
    ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(report[1], F_SETFD, FD_CLOEXEC);

    struct sigaction ignore {}, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::close(report[0]);
        ::execl(shell, shell, static_cast<char*>(nullptr));
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int result = -1;
    if (pid > 0) {
        int e = 0;
        ssize_t n;
        // Blocks until exec closes the child's write end (read gives 0) or the child sends its
        // errno. The parent's own write end must already be closed, or end of file would never
        // come.
        do n = ::read(report[0], &e, sizeof e);
        while (n < 0 && errno == EINTR);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result = n == static_cast<ssize_t>(sizeof e) ? -1 : 0;
    }
    ::close(report[0]);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    return result;
}

}  // namespace tova
