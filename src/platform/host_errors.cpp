/*
 * Turns a host errno into a DOS critical-error code, or into nothing when the caller should handle
 * it as a plain failure of the file. The switch settles device and write-protect errors first;
 * what it leaves is looked up among the ordinary errors.
 */
#include "platform/host_errors.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/dos.h"

namespace tova {

namespace {

// Failures of a host file, not of the medium: the caller handles them itself.
bool isOrdinary(int error) {
    static const int ordinary[] = {ENOENT,  ENOTDIR, EEXIST,    EACCES, EPERM,  EISDIR,
                                   ENAMETOOLONG, ELOOP, EINVAL, ENOTEMPTY, EXDEV, EBUSY,
                                   ETXTBSY, EMFILE,  ENFILE,    ENOSPC, EDQUOT, EFBIG,
                                   EBADF,   ENOMEM,  EMLINK,    EOVERFLOW, ENOTSUP,
                                   EOPNOTSUPP, EAGAIN, EWOULDBLOCK,
#ifdef ENODATA
                                   ENODATA,
#endif
                                   ERANGE};
    return std::find(std::begin(ordinary), std::end(ordinary), error) != std::end(ordinary);
}

}  // namespace

std::optional<std::uint16_t> dosErrorOf(int error, ErrorPlace place, bool writing) {
    switch (error) {
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
        return dosError::notReady;
    case EROFS: return dosError::writeProtect;
    case EIO: return writing ? dosError::writeFault : dosError::readFault;
    case EACCES:
    case EPERM:
        // On a host file both codes break out instead and end as nullopt, being in the table.
        if (place == ErrorPlace::medium) return dosError::writeProtect;
        break;
    default: break;
    }
    // ENOSPC gives nullopt on a host file but generalFailure on a medium.
    if (place == ErrorPlace::hostFile && isOrdinary(error)) return std::nullopt;
    return dosError::generalFailure;
}

}  // namespace tova
