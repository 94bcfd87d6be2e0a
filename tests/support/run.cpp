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

namespace {

void closeIf(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> environmentOf(const Run& run) {
    // A clean environment: only what the scenario gives, plus PATH and the
    // locale so that the program sees a usual shell's settings.
    std::map<std::string, std::string> env;
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
    env["LANG"] = "C.UTF-8";
    env["HOME"] = "/nonexistent";
    for (const auto& [k, v] : run.env) env[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    return strings;
}

std::vector<std::string> argumentsOf(const Run& run) {
    std::vector<std::string> strings{run.program.empty() ? std::string(TOVA_BINARY) : run.program.string()};
    strings.insert(strings.end(), run.args.begin(), run.args.end());
    return strings;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

RunResult runTova(const Run& run) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe(inPipe) || ::pipe(outPipe) || ::pipe(errPipe)) throw std::runtime_error("pipe");

    std::vector<std::string> envStrings = environmentOf(run);
    std::vector<char*> envp = pointersTo(envStrings);
    std::vector<std::string> argStrings = argumentsOf(run);
    std::vector<char*> argv = pointersTo(argStrings);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(run.mergeStreams ? outPipe[1] : errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            ::close(fd);
        if (!run.workingDirectory.empty() && ::chdir(run.workingDirectory.c_str()) != 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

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
            if (!p.revents) continue;
            if (p.fd == inFd) {
                ssize_t w = ::write(inFd, run.input.data() + written, run.input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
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
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("tova-test-" + std::to_string(rd()));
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

}  // namespace tova::test
