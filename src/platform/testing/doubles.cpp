/*
 * Gives code under test prepared answers in place of a terminal, a running clock and unlimited
 * memory. ScopedPlatform puts such services into the record behind platform() and restores it at
 * the end of the scope, so code that takes its services from there uses them meanwhile. Console
 * writes meet in record(), sleeping ends in advance(), and both memory services get their blocks
 * from zeroedBlock().
 */
#include "platform/testing/doubles.h"

#include <cstring>

namespace tova::testing {

int ScriptedConsole::readKey() {
    // The cast keeps bytes above 0x7F positive. Once the keys run out, reads give ESC until
    // addKeys() brings more, so a prompt that leaves on ESC cannot hang.
    if (!interrupted_ && next_ < keys_.size()) return static_cast<std::uint8_t>(keys_[next_++]);
    ended_ = true;
    return 27;
}

bool ScriptedConsole::keyWaiting() { return keyboard && !interrupted_ && next_ < keys_.size(); }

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
    // Whole seconds move the clock and the rest waits: two sleeps of 600 ms advance it by 1 s and
    // leave 200 ms pending.
    if (pendingMilliseconds_ >= 1000) {
        advance(pendingMilliseconds_ / 1000);
        pendingMilliseconds_ %= 1000;
    }
}

namespace {

int daysIn(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[(month - 1) % 12];
}

}  // namespace

void FixedClock::advance(int seconds) {
    seconds_ += seconds;
    long total = ((time_.hour * 60L) + time_.minute) * 60L + time_.second + seconds;
    long days = total / 86400;
    total %= 86400;
    // A step back past midnight borrows a day: -1 s at 00:00:00 gives 86399 with days at -1.
    if (total < 0) {
        total += 86400;
        --days;
    }
    time_.hour = static_cast<std::uint8_t>(total / 3600);
    time_.minute = static_cast<std::uint8_t>(total / 60 % 60);
    time_.second = static_cast<std::uint8_t>(total % 60);
    int year = time_.year, month = time_.month, day = time_.day;
    for (; days > 0; --days) {
        if (++day > daysIn(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    for (; days < 0; ++days) {
        if (--day < 1) {
            if (--month < 1) {
                month = 12;
                --year;
            }
            // Taken after the month has changed: one day back from 1 March 1996 is 29 February.
            day = daysIn(year, month);
        }
    }
    time_.year = static_cast<std::uint16_t>(year);
    time_.month = static_cast<std::uint8_t>(month);
    time_.day = static_cast<std::uint8_t>(day);
}

static MemoryBlock zeroedBlock(std::uint32_t paragraphs) {
    MemoryBlock block;
    std::uint64_t bytes = std::uint64_t{paragraphs} * 16;
    if (bytes > 0xFFFFFFFFu) return block;  // the block's size must fit its field
    // calloc(0) may return null, which would look like a failed request, so an empty block still
    // gets one byte.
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

// Nested guards must end in reverse order of creation, since each puts back the whole record it
// found.
ScopedPlatform::~ScopedPlatform() { platform() = saved_; }

}  // namespace tova::testing
