/*
 * Takes flock locks on the places where drive media are kept and counts, for each place, how many
 * drives of this run use it. lock() opens the place, looks for it by device and inode among the
 * locks already held, and joins that lock or takes a new one. unlock() lowers the count and closes
 * the descriptor at zero. When an exclusive hold comes or goes, rebuildGuarded() makes the list of
 * guarded media anew and raises its generation.
 */
#include "platform/drive_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <filesystem>

namespace tova {

DriveLocks::DriveLocks(const DriveConfig& config) : drives_(config.drives) {}

int DriveLocks::lock(int drive, bool exclusive) {
    if (drive < 0 || drive >= 26 || !drives_[static_cast<std::size_t>(drive)]) return 0;
    const DriveMapping& m = *drives_[static_cast<std::size_t>(drive)];
    DriveHold& hold = holds_[static_cast<std::size_t>(drive)];
    // A drive has one hold at a time, so an earlier one is given back first.
    if (hold.held >= 0) unlock(drive);
    if (exclusive && isFolderOfMedia(m.kind)) {
        // The folder of a pile that has no disk yet: made now, so that a
        // second writer finds it held.
        std::error_code ignored;
        std::filesystem::create_directories(m.path, ignored);
    }
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (m.kind == DriveKind::image ? 0 : O_DIRECTORY);
    hostfs::UniqueFd fd(::open(m.path.c_str(), flags));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return 0;  // no medium there to guard yet

    int index = -1;
    for (std::size_t i = 0; i < held_.size(); ++i)
        if (held_[i] && held_[i]->device == st.st_dev && held_[i]->inode == st.st_ino) index = static_cast<int>(i);
    // A flock belongs to the open file, so locking a second open of the same place could conflict
    // with this run's own lock. The first descriptor is used instead, and `fd` closes on return.
    if (index >= 0) {
        Held& h = *held_[static_cast<std::size_t>(index)];
        if (exclusive && !h.exclusive) {
            if (::flock(h.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return -1;
            h.exclusive = true;
        }
    } else {
        if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) return -1;
        // Freed slots are reused and none is erased, as holds_ refers to them by index.
        std::size_t slot = 0;
        while (slot < held_.size() && held_[slot]) ++slot;
        if (slot == held_.size()) held_.emplace_back();
        held_[slot] = Held{std::move(fd), st.st_dev, st.st_ino, exclusive, 0};
        index = static_cast<int>(slot);
    }
    ++held_[static_cast<std::size_t>(index)]->users;
    hold = {index, exclusive};
    if (exclusive) rebuildGuarded();
    return 0;
}

void DriveLocks::unlock(int drive) {
    if (drive < 0 || drive >= 26) return;
    DriveHold& hold = holds_[static_cast<std::size_t>(drive)];
    if (hold.held < 0) return;
    std::optional<Held>& h = held_[static_cast<std::size_t>(hold.held)];
    if (--h->users == 0) h.reset();  // the close lets the lock go
    const bool wasExclusive = hold.exclusive;
    hold = {};
    if (wasExclusive) rebuildGuarded();
}

void DriveLocks::rebuildGuarded() {
    guarded_.clear();
    for (int d = 0; d < 26; ++d) {
        const DriveHold& hold = holds_[static_cast<std::size_t>(d)];
        if (hold.held < 0 || !hold.exclusive) continue;
        const Held& h = *held_[static_cast<std::size_t>(hold.held)];
        guarded_.push_back({d, drives_[static_cast<std::size_t>(d)]->kind, h.device, h.inode,
                            drives_[static_cast<std::size_t>(d)]->path});
    }
    ++generation_;
}

}  // namespace tova
