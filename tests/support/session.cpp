#include "support/session.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace tova::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a run may go without output, a traced call or an exit before it
// counts as hung.
constexpr auto idleLimit = std::chrono::seconds(15);

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void closeIf(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The system calls that change a file, by what their result must be to
// count: a byte written to a file (not the console), success, or a file
// opened that was created or emptied.
enum class Counts { written, success, opened };

struct ChangeCall {
    const char* name;
    Counts counts;
};

const std::map<long, ChangeCall>& changeCalls() {
    static const std::map<long, ChangeCall> calls = {
        {SYS_write, {"write", Counts::written}},
        {SYS_pwrite64, {"pwrite64", Counts::written}},
        {SYS_writev, {"writev", Counts::written}},
        {SYS_pwritev, {"pwritev", Counts::written}},
#ifdef SYS_pwritev2
        {SYS_pwritev2, {"pwritev2", Counts::written}},
#endif
        {SYS_ftruncate, {"ftruncate", Counts::success}},
        {SYS_truncate, {"truncate", Counts::success}},
        {SYS_renameat, {"renameat", Counts::success}},
#ifdef SYS_renameat2
        {SYS_renameat2, {"renameat2", Counts::success}},
#endif
        {SYS_unlinkat, {"unlinkat", Counts::success}},
        {SYS_utimensat, {"utimensat", Counts::success}},
        {SYS_fsetxattr, {"fsetxattr", Counts::success}},
        {SYS_setxattr, {"setxattr", Counts::success}},
        {SYS_lsetxattr, {"lsetxattr", Counts::success}},
        {SYS_fremovexattr, {"fremovexattr", Counts::success}},
        {SYS_removexattr, {"removexattr", Counts::success}},
        {SYS_lremovexattr, {"lremovexattr", Counts::success}},
        {SYS_fchmod, {"fchmod", Counts::success}},
        {SYS_fchmodat, {"fchmodat", Counts::success}},
        {SYS_mkdirat, {"mkdirat", Counts::success}},
        {SYS_openat, {"openat", Counts::opened}},
#ifdef SYS_rename
        {SYS_rename, {"rename", Counts::success}},
        {SYS_unlink, {"unlink", Counts::success}},
        {SYS_rmdir, {"rmdir", Counts::success}},
        {SYS_utimes, {"utimes", Counts::success}},
        {SYS_chmod, {"chmod", Counts::success}},
        {SYS_mkdir, {"mkdir", Counts::success}},
        {SYS_open, {"open", Counts::opened}},
        {SYS_creat, {"creat", Counts::opened}},
#endif
    };
    return calls;
}

#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t auditArch = 0;
#endif

// A filter that stops the traced program only at the calls above and at
// reads (a key read), and lets every other call run at full speed.
std::vector<sock_filter> changeFilter() {
    std::vector<long> traced{SYS_read};
    for (const auto& [nr, call] : changeCalls()) traced.push_back(nr);
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::size_t i = 0; i < traced.size(); ++i) {
        const auto toTrace = static_cast<std::uint8_t>(traced.size() - i);  // over the rest and the allow
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(traced[i]), toTrace, 0));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    return f;
}

// In the child, before exec: be traced, wait for the tracer's options, and
// put the filter in place.
void becomeTraced(std::vector<sock_filter>& filter) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::raise(SIGSTOP);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(124);
}

constexpr long traceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP;

std::string linkOf(pid_t pid, long fd) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "fd " + std::to_string(fd);
}

std::string stringAt(pid_t pid, std::uint64_t address) {
    if (address == 0) return {};
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    std::string text;
    char c = 0;
    // Byte by byte: a path is short, and this never reads past its mapping.
    while (text.size() < 4096 && ::pread(fd, &c, 1, static_cast<off_t>(address + text.size())) == 1 && c != 0)
        text.push_back(c);
    ::close(fd);
    return text;
}

bool createsOrEmpties(long nr, const std::uint64_t* args) {
    if (nr == SYS_openat) return (args[2] & (O_CREAT | O_TRUNC)) != 0;
#ifdef SYS_open
    if (nr == SYS_open) return (args[1] & (O_CREAT | O_TRUNC)) != 0;
    if (nr == SYS_creat) return true;
#endif
    return false;
}

// A write to a file, not to a pipe or a device (a sanitizer's runtime writes
// to a pipe of its own to probe memory).
bool toAFile(pid_t pid, std::uint64_t fd) {
    const std::string target = linkOf(pid, static_cast<long>(fd));
    return target.rfind('/', 0) == 0 && target.rfind("/dev/", 0) != 0;
}

bool countsAsChange(pid_t pid, long nr, const std::uint64_t* args, std::int64_t result) {
    const auto it = changeCalls().find(nr);
    if (it == changeCalls().end()) return false;
    switch (it->second.counts) {
        case Counts::written: return args[0] > 2 && result > 0 && toAFile(pid, args[0]);
        case Counts::success: return result == 0;
        case Counts::opened: return result >= 0 && createsOrEmpties(nr, args);
    }
    return false;
}

// The call and the file it changed, for a failure message.
std::string describe(pid_t pid, long nr, const std::uint64_t* args, std::int64_t result) {
    const ChangeCall& call = changeCalls().at(nr);
    std::string what = call.name;
    what += ' ';
    const bool onHandle = call.counts == Counts::written || nr == SYS_ftruncate || nr == SYS_fsetxattr ||
                          nr == SYS_fremovexattr || nr == SYS_fchmod || (nr == SYS_utimensat && args[1] == 0);
    if (onHandle) {
        what += linkOf(pid, static_cast<long>(args[0]));
    } else if (call.counts == Counts::opened) {
        what += linkOf(pid, static_cast<long>(result));
    } else if (nr == SYS_renameat
#ifdef SYS_renameat2
               || nr == SYS_renameat2
#endif
    ) {
        what += stringAt(pid, args[1]) + " -> " + stringAt(pid, args[3]);
    } else if (nr == SYS_unlinkat || nr == SYS_utimensat || nr == SYS_mkdirat || nr == SYS_fchmodat) {
        what += stringAt(pid, args[1]);
#ifdef SYS_rename
    } else if (nr == SYS_rename) {
        what += stringAt(pid, args[0]) + " -> " + stringAt(pid, args[1]);
#endif
    } else {
        what += stringAt(pid, args[0]);
    }
    return what;
}

// The run in hand: its output so far, the answers given, and (when traced)
// the call it is in.
class Session {
public:
    Session(pid_t pid, int in, int out, const std::vector<Answer>& answers, Cut cut, int keyLimit,
            SessionResult& result)
        : pid_(pid), in_(in), out_(out), answers_(answers), cut_(cut), keyLimit_(keyLimit), result_(result) {}
    ~Session() {
        closeIf(in_);
        closeIf(out_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool exited() const { return exited_; }
    bool outputOpen() const { return out_ >= 0; }
    int output() const { return out_; }

    // Takes what output is there, without waiting; true when some came.
    bool drain() {
        bool some = false;
        while (out_ >= 0) {
            char buffer[65536];
            const ssize_t r = ::read(out_, buffer, sizeof buffer);
            if (r > 0) {
                result_.output.append(buffer, static_cast<std::size_t>(r));
                some = true;
            } else if (r == 0 || errno != EINTR) {
                if (r == 0 || errno != EAGAIN) closeIf(out_);
                break;
            }
        }
        if (some) answer();
        return some;
    }

    // The key for a prompt the output ends with, once per prompt.
    void answer() {
        if (in_ < 0 || result_.output.size() <= answeredAt_) return;
        for (const auto& [prompt, key] : answers_) {
            if (!endsWith(result_.output, prompt)) continue;
            if (keys_ >= keyLimit_) {
                closeIf(in_);
            } else {
                if (::write(in_, &key, 1) != 1) closeIf(in_);
                ++keys_;
            }
            answeredAt_ = result_.output.size();
            return;
        }
    }

    void ended(int status) {
        exited_ = true;
        if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.endSignal = WTERMSIG(status);
    }

    // One stop of the traced run, which then goes on: at the entry of a
    // filtered call (then to its exit), at its exit, or with a signal.
    void onStop(int status) {
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        long inject = 0;
        __ptrace_syscall_info info{};
        if (event == PTRACE_EVENT_SECCOMP) {
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
                nr_ = static_cast<long>(info.seccomp.nr);
                for (int i = 0; i < 6; ++i) args_[i] = info.seccomp.args[i];
                if (nr_ == SYS_read && args_[0] == 0) keyWanted();
                ::ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr);  // to its exit
                return;
            }
        } else if (sig == (SIGTRAP | 0x80)) {
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_EXIT && nr_ >= 0) {
                const auto value = static_cast<std::int64_t>(info.exit.rval);
                if (nr_ == SYS_read && args_[0] == 0 && value > 0) keysTaken_ += static_cast<int>(value);
                if (countsAsChange(pid_, nr_, args_, value) && ++result_.changes == cut_.after && cut_.signal != 0 &&
                    !result_.cut) {
                    result_.lastChange = describe(pid_, nr_, args_, value);
                    ::kill(pid_, cut_.signal);
                    result_.cut = true;
                }
            }
            nr_ = -1;
        } else if (event == 0 && sig != SIGSTOP && sig != SIGTRAP) {
            inject = sig;  // a signal for the program itself (the cut among them)
        }
        ::ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(inject));
    }

    bool tracing = false;

private:
    // The program is about to read a key: it has written its prompt, so the
    // answer can be given now. With none, its input ends (it gives up as
    // piped input does) rather than waiting for ever.
    void keyWanted() {
        drain();
        if (keys_ > keysTaken_ || in_ < 0) return;
        answer();
        if (keys_ > keysTaken_ || in_ < 0) return;
        result_.stalled = true;
        closeIf(in_);
    }

    pid_t pid_;
    int in_, out_;
    const std::vector<Answer>& answers_;
    Cut cut_;
    int keyLimit_;
    SessionResult& result_;
    bool exited_ = false;
    std::size_t answeredAt_ = 0;
    int keys_ = 0, keysTaken_ = 0;
    long nr_ = -1;
    std::uint64_t args_[6] = {};
};

}  // namespace

const std::vector<Answer>& userAnswers() {
    static const std::vector<Answer> answers = {
        {"Ignore ? y/n ", 'Y'},
        {"and hit any key.", 'x'},
        {"remains of this disk = other", 'x'},
        {"(Exit = ESC Retry = other)", 27},
        {"(Exit = ESC / MSDOS = D / Retry = other)", 27},
    };
    return answers;
}

bool tracingWorks() {
    static const bool works = [] {
        if (auditArch == 0) return false;
        std::vector<sock_filter> filter = changeFilter();
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            becomeTraced(filter);
            const char probe[] = "x";
            // A change the tracer must see: a write to a file of its own.
            const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::_exit(fd >= 3 && ::write(fd, probe, 1) == 1 ? 0 : 1);
        }
        int status = 0;
        bool ok = ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) &&
                  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(traceOptions)) == 0;
        bool sawWrite = false;
        if (ok) ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        while (ok && ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
            if (status >> 16 == PTRACE_EVENT_SECCOMP) {
                __ptrace_syscall_info info{};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_SECCOMP && info.seccomp.nr == SYS_write)
                    sawWrite = true;
            }
            ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        }
        if (!ok) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        return ok && sawWrite && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return works;
}

SessionResult runSession(const Run& run, const std::vector<Answer>& answers, bool traced, Cut cut, int keyLimit) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe");

    // A sanitizer's fault must not pass for status 1; its leak check at exit
    // cannot run while the process is traced.
    Run started = run;
    const std::string faultStatus = "exitcode=" + std::to_string(sanitizerStatus);
    started.env.emplace("ASAN_OPTIONS", traced ? faultStatus + ":detect_leaks=0" : faultStatus);
    started.env.emplace("UBSAN_OPTIONS", faultStatus + ":print_stacktrace=1");
    std::vector<std::string> envStrings = environmentOf(started), argStrings = argumentsOf(started);
    std::vector<char*> envp = pointersTo(envStrings), argv = pointersTo(argStrings);
    std::vector<sock_filter> filter = changeFilter();

    // The child's stops and its end arrive as SIGCHLD, read from a descriptor.
    sigset_t childSignal, saved;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &childSignal, &saved);
    const int childEvents = ::signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    if (childEvents < 0) throw std::runtime_error("signalfd");

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(outPipe[1], 2);
        if (!run.workingDirectory.empty() && ::chdir(run.workingDirectory.c_str()) != 0) ::_exit(126);
        if (traced) becomeTraced(filter);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    SessionResult result;
    Session session(pid, inPipe[1], outPipe[0], answers, cut, keyLimit, result);
    if (traced) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) &&
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(traceOptions)) == 0) {
            session.tracing = true;
            ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            result.traceFailed = true;
            ::kill(pid, SIGKILL);
        }
    }

    auto lastActivity = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(run.timeoutSeconds);
    while (!session.exited() || session.outputOpen()) {
        bool progressed = session.drain();
        while (!session.exited()) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG | __WALL);
            if (done != pid) break;
            progressed = true;
            if (WIFEXITED(status) || WIFSIGNALED(status)) session.ended(status);
            else if (WIFSTOPPED(status) && session.tracing) session.onStop(status);
            else if (WIFSTOPPED(status)) ::kill(pid, SIGCONT);
        }
        if (progressed) {
            lastActivity = Clock::now();
            continue;
        }
        session.answer();
        const auto now = Clock::now();
        if (!session.exited() && (now - lastActivity > idleLimit || now > deadline)) {
            result.timedOut = true;
            result.stalled = result.stalled || now - lastActivity > idleLimit;
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, __WALL) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
            }
            session.ended(status);
            result.status = -1;
            continue;
        }
        if (session.exited()) {
            // What the output still holds, unless something else keeps it open.
            if (!session.outputOpen()) break;
            pollfd p{session.output(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            continue;
        }
        // Until the child stops, ends or writes.
        pollfd p[2] = {{childEvents, POLLIN, 0}, {session.output(), POLLIN, 0}};
        if (::poll(p, session.outputOpen() ? 2 : 1, 100) > 0 && (p[0].revents & POLLIN)) {
            signalfd_siginfo info;
            while (::read(childEvents, &info, sizeof info) == sizeof info) {
            }
        }
    }
    ::close(childEvents);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

}  // namespace tova::test
