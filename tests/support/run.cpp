/*
 * Starts a program as a child process on pipes and collects what it writes, and gives tests their
 * temporary directories and files. Both ways to run go through start(), which forks and hands back
 * the parent's pipe ends. runTova then feeds the input and reads to the end in one loop, while
 * RunningTova keeps the pipes between calls so that a test can type, wait and send signals. In
 * both, a descriptor of -1 means that the stream is closed, and the reading loops end when both
 * output streams are.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tova::test {

// A clean environment: only what the scenario gives, plus PATH and the
// locale so that the program sees a usual shell's settings.
std::vector<std::string> environmentOf(const Run& run) {
    std::map<std::string, std::string> env;
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
    env["LANG"] = "C.UTF-8";
    env["HOME"] = "/nonexistent";
    // Assigned after the defaults, so a scenario's own value wins: LANG=C in run.env replaces
    // C.UTF-8.
    for (const auto& [k, v] : run.env) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    return envStrings;
}

std::vector<std::string> argumentsOf(const Run& run) {
    std::vector<std::string> argStrings{run.program.empty() ? std::string(TOVA_BINARY) : run.program.string()};
    argStrings.insert(argStrings.end(), run.args.begin(), run.args.end());
    return argStrings;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive them and
// stay unchanged until execve.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

namespace {

// Setting -1 makes a second call harmless and takes the stream out of the next poll.
void closeIf(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Starts the run with its three streams on pipes; the parent's ends come back.
pid_t start(const Run& run, int& inFd, int& outFd, int& errFd) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec: a run started beside another never holds that one's pipes open.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe");
    // Built before the fork, so that the child has only system calls left to make before execve.
    // The pointer vectors below refer to these strings.
    std::vector<std::string> envStrings = environmentOf(run);
    std::vector<std::string> argStrings = argumentsOf(run);
    std::vector<char*> envp = pointersTo(envStrings), argv = pointersTo(argStrings);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(run.mergeStreams ? outPipe[1] : errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            ::close(fd);
        // A directory that cannot be entered shows up as exit status 126, a program that cannot be
        // started as 127. _exit keeps the child from running the test process's exit handlers and
        // flushing its copied stdio buffers.
        if (!run.workingDirectory.empty() && ::chdir(run.workingDirectory.c_str()) != 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The child's ends had to be closed first: while the parent itself held a write end of outPipe
    // or errPipe, reading that stream would never reach its end.
    inFd = inPipe[1];
    outFd = outPipe[0];
    errFd = errPipe[0];
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a run that no longer reads its input fails with EPIPE
    // instead of ending the test process.
    return pid;
}

}  // namespace

// Input and output share one poll loop, so a run that fills its output pipe before reading all its
// input cannot block both sides. The input end is non-blocking for the same reason: a write takes
// what fits, and `written` marks where the next one goes on.
RunResult runTova(const Run& run) {
    int inFd, outFd, errFd;
    const pid_t pid = start(run, inFd, outFd, errFd);
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t written = 0;
    if (run.input.empty()) closeIf(inFd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeoutSeconds);
    char buffer[65536];
    while (outFd >= 0 || errFd >= 0) {
        std::vector<pollfd> fds;
        if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
        if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (const auto& p : fds) {
            // Also set for a hang-up or an error, which poll reports unasked; the read or write
            // below then finds the end. After a poll that timed out nothing is set, and the next
            // turn meets the deadline.
            if (!p.revents) continue;
            if (p.fd == inFd) {
                ssize_t w = ::write(inFd, run.input.data() + written, run.input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // Closing after the last byte gives the run its end of input. A failed write also
                // ends the feeding, but the output is still read.
                if (w < 0 || written == run.input.size()) closeIf(inFd);
                continue;
            }
            ssize_t r = ::read(p.fd, buffer, sizeof buffer);
            if (r <= 0) {
                if (p.fd == outFd) closeIf(outFd); else closeIf(errFd);
            } else {
                (p.fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
            }
        }
    }
    closeIf(inFd);
    closeIf(outFd);
    closeIf(errFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run ended by a signal, the SIGKILL above included, has no exit status and keeps -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunningTova::RunningTova(const Run& run) : timeoutSeconds_(run.timeoutSeconds) {
    pid_ = start(run, in_, out_, err_);
    if (!run.input.empty()) type(run.input);
}

RunningTova::~RunningTova() {
    // finish() sets pid_ to -1 once the run is reaped. Without this test kill would get -1, which
    // means every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeIf(in_);
    closeIf(out_);
    closeIf(err_);
}

void RunningTova::type(std::string_view keys) {
    // This end stays blocking, so a short count is treated as a failure like any other. After
    // closeInput() the keys are dropped without an error.
    if (in_ >= 0 && ::write(in_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("cannot type to the run");
}

void RunningTova::closeInput() { closeIf(in_); }

void RunningTova::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

// One poll of both streams: false when both have ended or nothing came in time.
bool RunningTova::readSome(int timeoutMs) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return false;
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted poll counts as true: nothing has ended, and the caller may try again.
    if (n <= 0) return n < 0 && errno == EINTR;
    char buffer[65536];
    for (const auto& p : fds) {
        if (!p.revents) continue;
        const ssize_t r = ::read(p.fd, buffer, sizeof buffer);
        if (r <= 0) {
            closeIf(p.fd == out_ ? out_ : err_);
            continue;
        }
        (p.fd == out_ ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(r));
        // seen_ mixes both streams in the order read, while result_ keeps them apart. When one
        // poll finds both ready, standard output goes in first.
        seen_.append(buffer, static_cast<std::size_t>(r));
    }
    return true;
}

bool RunningTova::waitFor(std::string_view text, std::size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    // Searches all of seen_ each time, because a text may arrive split over two reads. Matches do
    // not overlap: "aa" is found once in "aaa".
    auto count = [&] {
        std::size_t found = 0;
        for (std::size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + text.size()))
            ++found;
        return found;
    };
    // Counting comes before the deadline and end checks, so text already read succeeds at once,
    // even after the run has ended. The count starts at the beginning of the run: waiting for a
    // prompt's second showing takes times = 2.
    while (count() < times) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
        readSome(static_cast<int>(left.count()));
    }
    return true;
}

RunResult RunningTova::finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    // The input is still open here, so a run that waits for more keys goes on until the deadline
    // unless closeInput() was called before.
    while (out_ >= 0 || err_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            result_.timedOut = true;
            break;
        }
        readSome(static_cast<int>(left.count()));
    }
    closeIf(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("tova-test-" + std::to_string(rd()));
        // create_directory gives false when the name already exists, so a directory is never
        // shared with another test; the next random number is tried, up to 100 times.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and directories left by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows links, so a link is skipped to leave its target, perhaps outside
        // this tree, as it was. A directory gets its rights before the iterator's increment steps
        // into it.
        if (!it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // The string is built from the range, not from a terminated text, so zero bytes are kept, and
    // 0xFF comes back from readBytes as 255.
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    const std::string s = readFile(path);
    return {s.begin(), s.end()};
}

}  // namespace tova::test
