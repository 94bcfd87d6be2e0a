// The threads that share the items of a job: every item done once, its
// results seen by the caller, one job after another.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/worker_pool.h"

using tova::WorkerPool;

namespace {

// Each item of a job of `count` done exactly once, as the caller sees it
// when forEach returns.
bool everyItemOnce(WorkerPool& pool, std::size_t count, int job) {
    std::vector<int> done(count, 0);
    pool.forEach(count, [&](std::size_t i) { done[i] += job; });
    for (int d : done)
        if (d != job) return false;
    return true;
}

}  // namespace

TEST(WorkerPool, JobsOneAfterAnotherDoEveryItemOnceWhateverTheirSize) {
    // Fewer items than threads, none, one, and many: a worker late for a job
    // that is over must not take an item of the next.
    WorkerPool pool(4);
    for (int job = 1; job <= 2000; ++job) {
        const std::size_t count = static_cast<std::size_t>(job % 7 == 0 ? 300 : job % 5);
        ASSERT_TRUE(everyItemOnce(pool, count, job)) << "job " << job << " of " << count << " items";
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVA_SANITIZED 1
#endif
#endif

namespace {

// With no address space left for another thread's stack, a pool of 8 does
// two jobs: 0 when every item was done once.
int withNoRoomForThreads() {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) return 2;
    const rlim_t room = static_cast<rlim_t>(pages) * 4096 + (2u << 20);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    WorkerPool pool(8);
    try {
        std::thread([] {}).join();
        return 4;  // the limit leaves room: nothing was shown
    } catch (const std::system_error&) {
    }
    return everyItemOnce(pool, 100, 1) && everyItemOnce(pool, 3, 2) ? 0 : 1;
}

}  // namespace

TEST(WorkerPool, ThreadsTheHostWillNotStartLeaveAPoolThatStillDoesTheWork) {
#if defined(TOVA_SANITIZED)
    GTEST_SKIP() << "a sanitizer's own reservations need more address space than the limit leaves";
#else
    EXPECT_EXIT(std::exit(withNoRoomForThreads()), ::testing::ExitedWithCode(0), "");
#endif
}
