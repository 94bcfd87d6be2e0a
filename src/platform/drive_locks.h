// Advisory locks on where the media of the backup drives are kept, so that
// two runs never write one set at once, and the media of the drives this run
// writes, which no search through another drive may offer as files to back
// up (internal to src/platform).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/host_fs.h"

namespace tova {

// What holds the media of a drive this run writes.
struct GuardedMedia {
    int drive = -1;
    DriveKind kind = DriveKind::dir;  // dir: the files directly in it; stack, images: all
                                      // below it; image: the file itself
    dev_t device = 0;
    ino_t inode = 0;
    std::string hostPath;
};

class DriveLocks {
public:
    explicit DriveLocks(const DriveConfig& config);

    // flock on the directory of a dir: drive, the folder of a stack or images
    // drive (made first for a writer, so that it can be held), the image file
    // or device. 0 when held, or when there is nothing there to lock or the
    // host cannot lock it; -1 when another run holds a lock that conflicts.
    // Two drives of this run on one place share its lock.
    int lock(int drive, bool exclusive);
    void unlock(int drive);

    // The media of the drives held exclusively now, and a count that changes
    // whenever that list does.
    const std::vector<GuardedMedia>& guarded() const { return guarded_; }
    std::uint64_t generation() const { return generation_; }

private:
    struct Held {
        hostfs::UniqueFd fd;
        dev_t device = 0;
        ino_t inode = 0;
        bool exclusive = false;
        int users = 0;
    };
    struct DriveHold {
        int held = -1;  // index into held_
        bool exclusive = false;
    };

    void rebuildGuarded();

    std::array<std::optional<DriveMapping>, 26> drives_;
    std::array<DriveHold, 26> holds_{};
    std::vector<std::optional<Held>> held_;
    std::vector<GuardedMedia> guarded_;
    std::uint64_t generation_ = 0;
};

}  // namespace tova
