// One FileSystem over two backends (internal to src/platform): the drives
// that are FAT media go to one, every other drive to the other, each call by
// the drive its path names. Handles and searches are the router's own.
#pragma once

#include <array>
#include <memory>

#include "platform/host.h"

namespace tova {

std::unique_ptr<FileSystem> makeDriveRouter(std::unique_ptr<FileSystem> host,
                                            std::unique_ptr<FileSystem> media,
                                            const std::array<bool, 26>& onMedia, int currentDrive);

// The host backend for directory and stack drives with the FAT backend for
// image and images drives beside it.
std::unique_ptr<FileSystem> makeMixedFileSystem(const DriveConfig& config);

}  // namespace tova
