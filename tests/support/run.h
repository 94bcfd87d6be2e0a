// Runs build/tova as a process for the whole-program scenarios: arguments, the
// drive variables, answers on standard input; gives back both streams and the
// exit status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tova::test {

struct Run {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // added to (or replacing) a clean environment
    std::string input;                          // standard input (a pipe); empty = end at once
    bool mergeStreams = false;                  // stderr into the stdout pipe (2>&1)
    int timeoutSeconds = 60;
    std::filesystem::path workingDirectory;     // empty = the test's own
    std::filesystem::path program;              // empty = build/tova
};

struct RunResult {
    int status = -1;        // exit status, or -1 when killed (timeout or signal)
    bool timedOut = false;
    std::string out;        // standard output (both streams with mergeStreams)
    std::string err;
};

RunResult runTova(const Run& run);

// What a run of `run` is started with: NAME=VALUE strings of its clean
// environment, and the program's path followed by the arguments; and the
// NULL-terminated vector of pointers that execve takes.
std::vector<std::string> environmentOf(const Run& run);
std::vector<std::string> argumentsOf(const Run& run);
std::vector<char*> pointersTo(std::vector<std::string>& strings);

// A run of build/tova that goes on while the test looks at it: answers can be
// typed while it waits, signals sent to it. Its standard input stays open
// until closeInput() (`run.input` is typed at the start); `timeoutSeconds`
// bounds every wait. A run still going at the end is killed.
class RunningTova {
public:
    explicit RunningTova(const Run& run);
    ~RunningTova();
    RunningTova(const RunningTova&) = delete;
    RunningTova& operator=(const RunningTova&) = delete;

    // Reads both streams until `text` has come `times` times (counted over
    // both, in the order read); false when the run ended or the time ran out.
    bool waitFor(std::string_view text, std::size_t times = 1);
    void type(std::string_view keys);
    void closeInput();
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // Everything read so far from both streams, in the order read.
    const std::string& seen() const { return seen_; }
    // Waits for the end: both streams whole, the exit status (-1 when killed).
    RunResult finish();

private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int timeoutSeconds_;
    RunResult result_;
    std::string seen_;
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Small file helpers for fixtures.
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);
// The same for bytes. readBytes throws, as readFile does, where the file
// cannot be read (a missing file fails the test; fileBytes gives no bytes).
void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

}  // namespace tova::test
