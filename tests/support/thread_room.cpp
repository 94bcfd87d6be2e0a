/*
 * Caps the address space just above its present size, then starts a trial thread to prove that
 * none fits.
 */
#include "support/thread_room.h"

#include <sys/resource.h>

#include <cstdio>
#include <system_error>
#include <thread>

namespace tova::test {

int leaveNoRoomForThreads(std::size_t room) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) return 2;
    rlimit limit{};
    // The first field of statm counts pages: 1000 pages and a room of 65536 give 4161536 bytes.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    try {
        std::thread([] {}).join();
        return 4;
    } catch (const std::system_error&) {
    }
    return 0;
}

}  // namespace tova::test
