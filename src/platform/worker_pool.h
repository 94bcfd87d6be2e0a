// A few threads that take the items of one job between them, the calling
// thread among them: for host calls that the kernel answers side by side
// (the looks at the entries of a large directory).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tova {

class WorkerPool {
public:
    // `threads` in all, the caller's one counted: threads - 1 are started,
    // or as many of them as the host will start.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // item(i) for every i below count, on any of the threads; returns once
    // all are done. `item` must touch nothing but what item i owns.
    void forEach(std::size_t count, const std::function<void(std::size_t)>& item);

private:
    void work();
    void takeItems();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;  // under mutex_: a job was handed out
    bool stopping_ = false;         // under mutex_
    bool open_ = false;             // under mutex_: workers may still join the job
    std::atomic<std::uint64_t> posted_{0};  // generation_ as the spinning workers see it
    // The job in hand.
    const std::function<void(std::size_t)>* item_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<unsigned> inJob_{0};  // workers still inside the job
};

}  // namespace tova
