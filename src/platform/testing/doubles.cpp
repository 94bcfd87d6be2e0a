#include "platform/testing/doubles.h"

#include <cstring>

namespace tova::testing {

int ScriptedConsole::readKey() {
    if (next_ < keys_.size()) return static_cast<std::uint8_t>(keys_[next_++]);
    ended_ = true;
    return 27;
}

bool ScriptedConsole::keyWaiting() { return keyboard && next_ < keys_.size(); }

int ScriptedConsole::runShell() {
    if (!shell) return -1;
    ++shellRuns;
    return shell();
}

void ScriptedConsole::record(Channel channel, std::string_view text) {
    if (text.empty()) return;
    (channel == Channel::out ? out_ : err_).append(text);
    all_.append(text);
    if (!transcript_.empty() && transcript_.back().first == channel)
        transcript_.back().second.append(text);
    else
        transcript_.emplace_back(channel, std::string(text));
}

void ScriptedConsole::clearOutput() {
    out_.clear();
    err_.clear();
    all_.clear();
    transcript_.clear();
}

void FixedClock::sleepMilliseconds(int milliseconds) {
    pendingMilliseconds_ += milliseconds;
    if (pendingMilliseconds_ >= 1000) {
        advance(pendingMilliseconds_ / 1000);
        pendingMilliseconds_ %= 1000;
    }
}

void FixedClock::advance(int seconds) {
    seconds_ += seconds;
    long total = ((time_.hour * 60L) + time_.minute) * 60L + time_.second + seconds;
    long days = total / 86400;
    total %= 86400;
    time_.hour = static_cast<std::uint8_t>(total / 3600);
    time_.minute = static_cast<std::uint8_t>(total / 60 % 60);
    time_.second = static_cast<std::uint8_t>(total % 60);
    // Tests move by seconds or minutes; a day's roll-over only steps the day
    // within the month, which is all a test of a run's duration needs.
    time_.day = static_cast<std::uint8_t>(time_.day + days);
}

static MemoryBlock zeroedBlock(std::uint32_t paragraphs) {
    MemoryBlock block;
    std::size_t bytes = std::size_t{paragraphs} * 16;
    block.data.reset(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
    if (block.data) block.size = static_cast<std::uint32_t>(bytes);
    return block;
}

MemoryBlock BudgetMemory::allocate(std::uint32_t paragraphs) {
    requests.push_back(paragraphs);
    if (paragraphs > left_) return {};
    MemoryBlock block = zeroedBlock(paragraphs);
    if (block) left_ -= paragraphs;
    return block;
}

MemoryBlock HeapMemory::allocate(std::uint32_t paragraphs) { return zeroedBlock(paragraphs); }

ScopedPlatform::ScopedPlatform(FileSystem* fileSystem, Console* console, Clock* clock,
                               Memory* memory)
    : saved_(platform()) {
    Platform& p = platform();
    if (fileSystem) p.fileSystem = fileSystem;
    if (console) p.console = console;
    if (clock) p.clock = clock;
    if (memory) p.memory = memory;
}

ScopedPlatform::~ScopedPlatform() { platform() = saved_; }

}  // namespace tova::testing
