#include "platform/worker_pool.h"

#include <signal.h>

#include <system_error>

#include "platform/dos.h"

namespace tova {

namespace {

// A job comes soon after the last one as a rule (the next directory), and a
// wake from sleep takes tens of microseconds here: a worker looks for a while
// before it sleeps.
constexpr int spinsBeforeSleep = 4000;

// The caller's wait for the last items: a look that the host holds up (a
// slow network file system) gives the processor up instead of spinning on it.
void waitAWhile(int& spins) {
    if (++spins < spinsBeforeSleep) {
        spinPause();
    } else {
        spins = 0;
        std::this_thread::yield();
    }
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
    // A host that will start no more threads (a limit on processes or on
    // address space) leaves fewer workers; with none the caller does it all.
    // Thrown out of here, the workers would wait for ever on a destroyed
    // condition variable.
    try {
        for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        posted_.store(++generation_, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::work() {
    // SIGINT, SIGTERM and the rest go to the program's own thread, whose
    // console and abort path take them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::uint64_t seen = 0;
    for (;;) {
        for (int spins = 0; spins < spinsBeforeSleep && posted_.load(std::memory_order_acquire) == seen; ++spins)
            spinPause();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (stopping_) return;
        if (!open_) continue;  // over before this worker came
        inJob_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        takeItems();
        inJob_.fetch_sub(1, std::memory_order_release);
    }
}

void WorkerPool::takeItems() {
    for (;;) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        (*item_)(i);
        done_.fetch_add(1, std::memory_order_release);
    }
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& item) {
    if (workers_.empty() || count < 2) {
        for (std::size_t i = 0; i < count; ++i) item(i);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        item_ = &item;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        open_ = true;
        posted_.store(++generation_, std::memory_order_release);
    }
    wake_.notify_all();
    takeItems();
    int spins = 0;
    while (done_.load(std::memory_order_acquire) < count) waitAWhile(spins);
    // No worker joins from now on, and none is left inside when this returns:
    // the next job's values never meet this one's.
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    while (inJob_.load(std::memory_order_acquire) != 0) waitAWhile(spins);
}

}  // namespace tova
