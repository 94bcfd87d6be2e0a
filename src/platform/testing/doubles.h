// Test doubles of the host layer: a scripted console, a fixed clock and a
// memory budget. (faults.h has the fault layer over the file services.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos.h"

namespace tova::testing {

enum class Channel : std::uint8_t { out, err };

// Keys in, both streams captured in program order.
class ScriptedConsole : public Console {
public:
    explicit ScriptedConsole(std::string keys = {}) : keys_(std::move(keys)) {}

    // More answers for later prompts.
    void addKeys(std::string_view keys) { keys_.append(keys); }
    // Behave as a keyboard: keys not yet read count as waiting (the abort key
    // sees them). A pipe never has a key waiting.
    bool keyboard = false;
    // Run when the dialogue starts the shell; without it the shell cannot start.
    std::function<int()> shell;
    int shellRuns = 0;

    // SIGINT or SIGTERM as the host console takes it: every key read gives
    // ESC from now on.
    void interrupt() { interrupted_ = true; }

    int readKey() override;
    bool keyWaiting() override;
    bool inputEnded() override { return ended_ || interrupted_; }
    bool interrupted() override { return interrupted_; }
    void writeOut(std::string_view text) override { record(Channel::out, text); }
    void writeErr(std::string_view text) override { record(Channel::err, text); }
    // Host text is kept as it comes: the tests' host names are UTF-8.
    void writeErrHost(std::string_view text) override { record(Channel::err, text); }
    // Progress is never part of what the streams show; the last report is kept.
    struct Progress {
        std::string item;
        std::int64_t done = 0, total = 0;
        std::size_t reports = 0;
    } progressSeen;
    void progress(std::string_view item, std::int64_t done, std::int64_t total) override {
        progressSeen = {std::string(item), done, total, progressSeen.reports + 1};
    }
    int runShell() override;

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Both streams as the user saw them, in order.
    const std::string& all() const { return all_; }
    // Each write with its stream.
    const std::vector<std::pair<Channel, std::string>>& transcript() const { return transcript_; }
    std::size_t keysLeft() const { return keys_.size() - next_; }
    void clearOutput();

private:
    void record(Channel channel, std::string_view text);

    std::string keys_;
    std::size_t next_ = 0;
    bool ended_ = false;
    bool interrupted_ = false;
    std::string out_, err_, all_;
    std::vector<std::pair<Channel, std::string>> transcript_;
};

// A clock that stands still unless told to move; sleeping moves it.
class FixedClock : public Clock {
public:
    explicit FixedClock(LocalTime time = {1995, 6, 15, 12, 34, 56}) : time_(time) {}
    LocalTime now() override { return time_; }
    std::int64_t seconds() override { return seconds_; }
    void sleepMilliseconds(int milliseconds) override;
    void set(LocalTime time) { time_ = time; }
    // Moves both the time of day (across days, months and years) and the
    // calendar seconds.
    void advance(int seconds);

private:
    LocalTime time_;
    std::int64_t seconds_ = 800'000'000;
    int pendingMilliseconds_ = 0;
};

// The host heap with an upper bound in paragraphs; blocks are never given back
// to the budget, as DOS blocks live until the program ends.
class BudgetMemory : public Memory {
public:
    explicit BudgetMemory(std::uint32_t paragraphs) : left_(paragraphs) {}
    MemoryBlock allocate(std::uint32_t paragraphs) override;
    std::uint32_t left() const { return left_; }
    std::vector<std::uint32_t> requests;  // every request, granted or not

private:
    std::uint32_t left_;
};

// Plain host heap, for tests that need no budget.
class HeapMemory : public Memory {
public:
    MemoryBlock allocate(std::uint32_t paragraphs) override;
};

// Installs services for the lifetime of the object and puts back what was there.
class ScopedPlatform {
public:
    explicit ScopedPlatform(FileSystem* fileSystem, Console* console, Clock* clock = nullptr,
                            Memory* memory = nullptr);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform saved_;
};

}  // namespace tova::testing
