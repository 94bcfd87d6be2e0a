// Runs build/tova as a process for the whole-program scenarios: arguments, the
// drive variables, answers on standard input; gives back both streams and the
// exit status.
#pragma once

#include <filesystem>
#include <map>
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

}  // namespace tova::test
