// One table of what a host error means, by where it happened: on a host
// file most errors are the file's own, on an image or device every error is a
// disk error and a refused write is the write protect of a floppy.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "platform/dos.h"
#include "platform/host_errors.h"

using namespace tova;

TEST(HostErrors, EachErrorReadsAsItsPlaceSays) {
    constexpr std::optional<std::uint16_t> ordinary;
    struct Row {
        int error;
        bool writing;
        std::optional<std::uint16_t> onHostFile, onMedium;
    };
    const Row rows[] = {
        {ENOENT, false, ordinary, dosError::generalFailure},
        {EACCES, true, ordinary, dosError::writeProtect},
        {EPERM, true, ordinary, dosError::writeProtect},
        {EROFS, true, dosError::writeProtect, dosError::writeProtect},
        {ENOSPC, true, ordinary, dosError::generalFailure},
        {EEXIST, false, ordinary, dosError::generalFailure},
        {EIO, false, dosError::readFault, dosError::readFault},
        {EIO, true, dosError::writeFault, dosError::writeFault},
        {ENXIO, false, dosError::notReady, dosError::notReady},
        {ENODEV, true, dosError::notReady, dosError::notReady},
        {EFAULT, false, dosError::generalFailure, dosError::generalFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "errno " << row.error << (row.writing ? " writing" : " reading"));
        EXPECT_EQ(dosErrorOf(row.error, ErrorPlace::hostFile, row.writing), row.onHostFile);
        EXPECT_EQ(dosErrorOf(row.error, ErrorPlace::medium, row.writing), row.onMedium);
    }
}
