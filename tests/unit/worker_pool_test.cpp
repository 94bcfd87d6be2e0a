// The threads that share the items of a job: every item done once, its
// results seen by the caller, one job after another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/worker_pool.h"
#include "support/thread_room.h"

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

namespace {

// With no address space left for another thread's stack, a pool of 8 does
// two jobs: 0 when every item was done once.
int withNoRoomForThreads() {
    if (const int nothingShown = tova::test::leaveNoRoomForThreads(2u << 20)) return nothingShown;
    WorkerPool pool(8);
    return everyItemOnce(pool, 100, 1) && everyItemOnce(pool, 3, 2) ? 0 : 1;
}

}  // namespace

TEST(WorkerPool, ThreadsTheHostWillNotStartLeaveAPoolThatStillDoesTheWork) {
#if defined(TOVA_SANITIZED)
    GTEST_SKIP() << "a sanitizer's own reservations need more address space than the limit leaves";
#else
    // A child of its own: the threads of earlier tests leave stacks for new ones to take.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(withNoRoomForThreads()), ::testing::ExitedWithCode(0), "");
#endif
}
