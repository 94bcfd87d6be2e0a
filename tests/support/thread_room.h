#pragma once
// For tests of what a run does when the host will not start its threads:
// the address space of the process cut down to what it maps now and a
// little more, so that no thread's stack fits.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVA_SANITIZED 1
#endif
#endif

namespace tova::test {

// Call in a death test's child: 0 once no further thread can start, with
// `room` bytes left for the heap; else a code saying why nothing would be
// shown (2: the mapping unknown, 3: the limit refused, 4: a thread still starts).
int leaveNoRoomForThreads(std::size_t room);

}  // namespace tova::test
