// What a failure on the host means to the program (internal to src/platform):
// the DOS critical-error code of a host error where it happened, and the -1
// that a failing service gives back.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

namespace tova {

// Where a host error happened. On a host file (a dir: drive) an error that
// belongs to the file (no such file, access denied, the name exists, the disk
// is full) is an ordinary failure; on a medium kept in an image or a device
// every error is a disk error, and a refusal to write there (EACCES, EPERM,
// EROFS) is the write protect of a floppy.
enum class ErrorPlace : std::uint8_t { hostFile, medium };

// The DOS critical-error code (dosError) of host error `error` met while
// reading or writing at `place`, or none for an ordinary failure.
std::optional<std::uint16_t> dosErrorOf(int error, ErrorPlace place, bool writing);

// What a failing service returns: -1 in the service's own result type (a
// handle, a count, a position or a plain result), so that one failure helper
// serves them all without narrowing.
struct Failed {
    template <std::signed_integral T>
    constexpr operator T() const noexcept {
        return T{-1};
    }
};

}  // namespace tova
