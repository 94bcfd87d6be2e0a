// Runs build/tova on a pseudo-terminal of its own, as a user at a terminal
// does: the terminal is its controlling terminal and its standard input, and
// what it writes to either stream is what the terminal shows (the terminal
// turns each "\n" into "\r\n").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/run.h"

namespace tova::test {

class TerminalRun {
public:
    // Starts `run` (its args, env and working directory; its input and
    // streams are the terminal's).
    explicit TerminalRun(const Run& run);
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return pid_ > 0; }
    // Keys typed at the terminal, in one write.
    void type(std::string_view keys);
    // Reads the screen until `text` has shown `times` times; false when it
    // has not within `wait`.
    bool waitFor(std::string_view text, std::size_t times = 1,
                 std::chrono::milliseconds wait = std::chrono::seconds(20));
    // The exit status once the run has ended, reading the screen meanwhile;
    // -1 when it ended otherwise or not within `wait` (it is killed then).
    int status(std::chrono::milliseconds wait = std::chrono::seconds(20));
    // Everything the terminal has shown so far.
    const std::string& screen() const { return screen_; }

private:
    bool readSome(int timeoutMs);
    bool reaped();  // the run has ended: its status is kept, its last output read

    int master_ = -1;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::string screen_;
};

}  // namespace tova::test
