// The host's local time and heap.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host.h"

namespace tova {

namespace {

class HostClock final : public Clock {
public:
    LocalTime now() override {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        LocalTime lt;
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and month 1.
        lt.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
        lt.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
        lt.day = static_cast<std::uint8_t>(tm.tm_mday);
        lt.hour = static_cast<std::uint8_t>(tm.tm_hour);
        lt.minute = static_cast<std::uint8_t>(tm.tm_min);
        // tm_sec may be 60 in a leap second; it is held at 59.
        lt.second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
        return lt;
    }
    std::int64_t seconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void sleepMilliseconds(int milliseconds) override {
        if (milliseconds <= 0) return;
        timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
        // nanosleep leaves the unslept time in `left`, so a wait cut short by a signal goes on
        // with the rest only; any other error ends it.
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
};

class HostMemory final : public Memory {
public:
    explicit HostMemory(std::optional<std::uint32_t> budget) : left_(budget) {}
    MemoryBlock allocate(std::uint32_t paragraphs) override {
        // Multiplied in 64 bits: 0x10000000 paragraphs would wrap to 0 in 32, while 0x0FFFFFFF,
        // the most accepted, gives 0xFFFFFFF0 bytes.
        std::uint64_t bytes = std::uint64_t{paragraphs} * 16;
        if (bytes > 0xFFFFFFFFu) return {};  // the block's size must fit its field
        if (left_ && paragraphs > *left_) return {};
        MemoryBlock block;
        // Zero paragraphs still ask for one byte, so a null pointer means failure alone; the
        // block's size stays 0.
        block.data.reset(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
        if (!block.data) return {};
        block.size = static_cast<std::uint32_t>(bytes);
        // Charged only once the memory is there, so a refused request costs no budget.
        if (left_) *left_ -= paragraphs;
        return block;
    }

private:
    // Paragraphs still to be given out; without a value there is no limit.
    std::optional<std::uint32_t> left_;
};

}  // namespace

std::unique_ptr<Clock> makeHostClock() { return std::make_unique<HostClock>(); }

std::unique_ptr<Memory> makeHostMemory(std::optional<std::uint32_t> budgetParagraphs) {
    return std::make_unique<HostMemory>(budgetParagraphs);
}

}  // namespace tova
