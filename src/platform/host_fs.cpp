// Handles and the operations that change a medium: create, open, read, write,
// seek, close, delete, rename, make directory.
#include "platform/text_mode.h"
#include "platform/host_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace tova::hostfs {

namespace {

constexpr DosHandle firstHandle = 5;  // 0 to 4 are DOS's own
constexpr std::size_t maxHandles = 0x7FFF - firstHandle;
// The files opened for reading whose state at the open is kept: a packed
// backup opens files ahead of their turn (up to 48), so the state of each one
// is still here when its archive bit is cleared.
constexpr std::size_t readStatsKept = 128;
constexpr std::size_t madeKept = 16;

bool noWriteBits(const struct stat& st) { return (st.st_mode & 0222) == 0; }

int openRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int openRetrying(const char* name, int dir, int flags, mode_t mode) {
    int fd;
    do fd = ::openat(dir, name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The handle blocks again once it is known to be a regular file. O_NONBLOCK
// is the only status flag that any open here sets, so no F_GETFL is needed.
// Linux reads and writes a regular file alike with or without the flag: one
// system call less for every file a backup reads.
void clearNonBlocking([[maybe_unused]] int fd) {
#if !defined(__linux__)
    ::fcntl(fd, F_SETFL, 0);
#endif
}

// Extended attributes through a descriptor; a host without them has none.
int setAttrOn(int fd, const char* name, const std::string& value) {
#if defined(__linux__)
    return ::fsetxattr(fd, name, value.data(), value.size(), 0);
#else
    (void)fd, (void)name, (void)value;
    errno = ENOTSUP;
    return -1;
#endif
}

int removeAttrOn(int fd, const char* name) {
#if defined(__linux__)
    return ::fremovexattr(fd, name);
#else
    (void)fd, (void)name;
    errno = ENOTSUP;
    return -1;
#endif
}

int renameNoReplace(const char* from, const char* to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    struct stat st;
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

}  // namespace

HostFileSystem::OpenFile* HostFileSystem::handleFor(DosHandle handle) {
    if (handle < firstHandle) return nullptr;
    std::size_t i = static_cast<std::size_t>(handle - firstHandle);
    if (i >= handles_.size() || !handles_[i]) return nullptr;
    return &*handles_[i];
}

bool HostFileSystem::isWrittenByRun(dev_t device, ino_t inode) const {
    return writing_.count({device, inode}) != 0 || (othersWriting_ && othersWriting_(device, inode));
}

int HostFileSystem::finishOpen(int drive, UniqueFd fd, OpenMode mode, bool text, bool made) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return hostFailure(drive, errno, Access::read);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR, "is a directory");
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
    // A file the open made itself was opened blocking: it can be nothing else.
    if (!made) clearNonBlocking(fd.get());
    std::size_t slot = 0;
    while (slot < handles_.size() && handles_[slot]) ++slot;
    if (slot >= maxHandles) return fail(EMFILE);
    if (slot == handles_.size()) handles_.emplace_back();
    OpenFile f;
    f.fd = std::move(fd);
    f.drive = drive;
    f.mode = mode;
    f.text = text;
    f.size = st.st_size;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.hostMode = st.st_mode;
    if (mode != OpenMode::read) ++writing_[{st.st_dev, st.st_ino}];
    if (made) {
        made_.push_back({st.st_dev, st.st_ino});
        if (made_.size() > madeKept) made_.pop_front();
        bare_.push_back({st.st_dev, st.st_ino});
        if (bare_.size() > madeKept) bare_.pop_front();
    }
    if (mode != OpenMode::write) {
        // What the file was when it was read: clearing its archive bit later
        // marks this state as backed up, not whatever it became since.
        readStats_.push_back({st.st_dev, st.st_ino, modificationTime(st), st.st_size});
        if (readStats_.size() > readStatsKept) readStats_.pop_front();
    }
    handles_[slot] = std::move(f);
    return static_cast<DosHandle>(slot + firstHandle);
}

DosHandle HostFileSystem::create(std::string_view path, OpenMode mode, CreateMode how) {
    Resolved r;
    if (resolve(path, r) < 0) return -1;
    Drive& d = *driveFor(r.drive);
    if (r.finalDos.empty()) return fail(EISDIR, "is a directory");
    if (!names::isAllowedDosName(r.finalDos)) return fail(EINVAL, "not a DOS file name");
    if (!r.finalHost && r.newHostName.empty()) return fail(EINVAL, "the name has no host form");
    if (r.mediumMissing && makeMedium(d, r.drive) < 0) return -1;
    if (rootHasRoom(d, r.drive, r) < 0) return -1;
    std::string host = r.host();
    const int access = mode == OpenMode::write ? O_WRONLY : O_RDWR;
    const mode_t permissions = how == CreateMode::exclusive ? 0600 : 0666;
    const bool mustBeNew = how != CreateMode::replace;

    if (!r.finalHost) {
        // A name the directory does not hold is made new: O_EXCL follows and
        // truncates nothing that stands there, and what it makes is a regular
        // file. A name someone took since the directory was read goes the
        // careful way below.
        const int dir = directoryOf(r);
        UniqueFd fd(openRetrying(dir == AT_FDCWD ? host.c_str() : r.newHostName.c_str(), dir,
                                 access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, permissions));
        if (fd.get() >= 0) {
            cacheInsert(r.drive, r.parent, upperPath(r.finalDos), r.newHostName);
            return static_cast<DosHandle>(finishOpen(r.drive, std::move(fd), mode, false, true));
        }
        if (errno != EEXIST) {
            if (errno == ELOOP) return fail(ELOOP, "a symbolic link stands in the way");
            return hostFailure(r.drive, errno, Access::write);
        }
    }

    std::int64_t freed = 0;
    struct stat st;
    if (::lstat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR, "is a directory");
        if (mustBeNew) return fail(EEXIST);
        if (S_ISLNK(st.st_mode)) {
            // The new file takes the link's place; nothing is written through it.
            if (::unlink(host.c_str()) != 0) return hostFailure(r.drive, errno, Access::write);
        } else if (!S_ISREG(st.st_mode)) {
            return fail(EINVAL, "not a regular file");
        } else if (noWriteBits(st)) {
            return fail(EACCES, "the file is read-only");
        } else if (st.st_nlink == 1) {
            freed = taken(d, st.st_size);
        }
    } else if (errno != ENOENT) {
        return hostFailure(r.drive, errno, Access::read);
    }

    int flags = access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                (mustBeNew ? O_EXCL : O_TRUNC);
    UniqueFd fd(openRetrying(host.c_str(), flags, permissions));
    if (fd.get() < 0) {
        if (errno == ELOOP) return fail(ELOOP, "a symbolic link stands in the way");
        return hostFailure(r.drive, errno, Access::write);
    }
    if (d.used) *d.used -= freed;
    if (!r.finalHost)
        cacheInsert(r.drive, r.parent, upperPath(r.finalDos), r.newHostName);
    else
        restamp(r.drive, r.parent);  // a link replaced: the directory changed
    return static_cast<DosHandle>(finishOpen(r.drive, std::move(fd), mode, false, false));
}

DosHandle HostFileSystem::open(std::string_view path, OpenMode mode, bool text) {
    Resolved r;
    if (resolve(path, r) < 0) return -1;
    if (r.finalDos.empty()) return fail(EISDIR, "is a directory");
    if (!r.finalHost) return fail(ENOENT, "file not found");
    // A link is read as the file it names, but never written through: what it
    // names may lie outside every drive.
    const bool writing = mode != OpenMode::read;
    if (!writing) {
        // Opened by its name in its directory, without blocking: the
        // descriptor itself tells a file from anything else, so a FIFO never
        // waits and nothing is looked at twice.
        const int dir = directoryOf(r);
        UniqueFd fd(openRetrying(dir == AT_FDCWD ? r.host().c_str() : r.finalHost->c_str(), dir,
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
        if (fd.get() < 0) return hostFailure(r.drive, errno, Access::read);
        return static_cast<DosHandle>(finishOpen(r.drive, std::move(fd), mode, text, false));
    }
    std::string host = r.host();
    struct stat st;
    if ((writing ? ::lstat(host.c_str(), &st) : ::stat(host.c_str(), &st)) != 0)
        return hostFailure(r.drive, errno, Access::read);
    if (S_ISLNK(st.st_mode)) return fail(ELOOP, "a symbolic link stands in the way");
    if (S_ISDIR(st.st_mode)) return fail(EISDIR, "is a directory");
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
    if (writing && noWriteBits(st)) return fail(EACCES, "the file is read-only");
    int flags = (mode == OpenMode::read ? O_RDONLY : mode == OpenMode::write ? O_WRONLY : O_RDWR) |
                (writing ? O_NOFOLLOW : 0) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(openRetrying(host.c_str(), flags, 0));
    if (fd.get() < 0) {
        if (writing && errno == ELOOP) return fail(ELOOP, "a symbolic link stands in the way");
        return hostFailure(r.drive, errno, writing ? Access::write : Access::read);
    }
    return static_cast<DosHandle>(finishOpen(r.drive, std::move(fd), mode, text, false));
}

std::int32_t HostFileSystem::read(DosHandle handle, std::span<std::uint8_t> buffer) {
    assumedRoot_ = -1;  // no path of this operation
    OpenFile* f = handleFor(handle);
    if (!f) return fail(EBADF, "invalid handle");
    if (f->mode == OpenMode::write) return fail(EBADF, "not open for reading");
    for (;;) {
        if (f->textEnded) return 0;
        // Byte 2^31 - 1 is the end of every file.
        std::int64_t room = maxFileSize - f->position;
        std::size_t want = static_cast<std::size_t>(
            std::clamp<std::int64_t>(room, 0, static_cast<std::int64_t>(buffer.size())));
        // Positioned reads and writes: the handle's position is the program's
        // own, so a seek never needs the kernel.
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(f->fd.get(), buffer.data() + got, want - got,
                                static_cast<off_t>(f->position) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return hostFailure(f->drive, errno, Access::read);
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            // Short at the end the file had: the next call reads on (and
            // finds what it may have grown by); no read just to see 0.
            if (f->position + static_cast<std::int64_t>(got) >= f->size) break;
        }
        f->position += static_cast<std::int64_t>(got);
        f->size = std::max(f->size, f->position);
        if (!f->text) return static_cast<std::int32_t>(got);
        std::size_t out = tova::keepText(buffer, got, f->textEnded);
        if (out > 0 || got == 0 || f->textEnded) return static_cast<std::int32_t>(out);
    }
}

std::int32_t HostFileSystem::write(DosHandle handle, std::span<const std::uint8_t> buffer) {
    assumedRoot_ = -1;  // no path of this operation
    OpenFile* f = handleFor(handle);
    if (!f) return fail(EBADF, "invalid handle");
    if (f->mode == OpenMode::read) return fail(EBADF, "not open for writing");
    Drive* d = driveFor(f->drive);
    std::int64_t limit = maxFileSize;
    if (d && d->mapping.capacity) {
        // Room left on the medium, in the units the medium allocates.
        std::int64_t room = d->mapping.capacity->bytes - usedOn(*d);
        std::int64_t cluster = d->mapping.capacity->cluster;
        std::int64_t allowed = taken(*d, f->size) + room;
        if (cluster > 1) allowed = allowed / cluster * cluster;
        limit = std::min(limit, std::max(allowed, f->size));
    }
    std::int64_t fits = std::clamp<std::int64_t>(limit - f->position, 0,
                                                 static_cast<std::int64_t>(buffer.size()));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(fits)) {
        ssize_t n = ::pwrite(f->fd.get(), buffer.data() + done, static_cast<std::size_t>(fits) - done,
                             static_cast<off_t>(f->position) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;  // full
        if (n < 0) return hostFailure(f->drive, errno, Access::write);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    std::int64_t oldSize = f->size;
    f->position += static_cast<std::int64_t>(done);
    f->size = std::max(f->size, f->position);
    if (d && d->used) *d->used += taken(*d, f->size) - taken(*d, oldSize);
    // The date the program set stays through the write: a run that ends
    // before the close leaves it there (the close reports a failure).
    if (done > 0 && f->stamp) f->stampStands = applyStamp(*f) == 0;
    return static_cast<std::int32_t>(done);
}

std::int32_t HostFileSystem::seek(DosHandle handle, std::int32_t offset, Whence whence) {
    assumedRoot_ = -1;  // no path of this operation
    OpenFile* f = handleFor(handle);
    if (!f) return fail(EBADF, "invalid handle");
    std::int64_t base = 0;
    if (whence == Whence::current) {
        base = f->position;
    } else if (whence == Whence::end) {
        struct stat st;
        if (::fstat(f->fd.get(), &st) != 0) return hostFailure(f->drive, errno, Access::read);
        f->size = st.st_size;
        base = std::min<std::int64_t>(st.st_size, maxFileSize);
    }
    std::int64_t target = base + offset;
    if (target < 0 || target > maxFileSize) return fail(EINVAL, "seek out of range");
    f->position = target;
    f->textEnded = false;
    return static_cast<std::int32_t>(target);
}

int HostFileSystem::close(DosHandle handle) {
    assumedRoot_ = -1;  // no path of this operation
    OpenFile* f = handleFor(handle);
    if (!f) return fail(EBADF, "invalid handle");
    int result = 0;
    // The date the program set holds whatever the handle wrote (it stands
    // already when it was put on after the last write).
    if (f->stamp && !f->stampStands && applyStamp(*f) != 0) result = hostFailure(f->drive, errno, Access::write);
    // After the date, so that a cleared archive bit records the file as it
    // now stands.
    if (f->attributes && result == 0) result = applyAttributes(*f);
    if (f->mode != OpenMode::read) {
        auto it = writing_.find({f->device, f->inode});
        if (it != writing_.end() && --it->second == 0) writing_.erase(it);
    }
    int drive = f->drive;
    int fd = f->fd.release();
    handles_[static_cast<std::size_t>(handle - firstHandle)].reset();
    if (::close(fd) != 0 && errno != EINTR && result == 0)
        result = hostFailure(drive, errno, Access::write);
    return result;
}

int HostFileSystem::setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) {
    assumedRoot_ = -1;  // no path of this operation
    OpenFile* f = handleFor(handle);
    if (!f) return fail(EBADF, "invalid handle");
    const std::time_t t = dosToTime(date, time);
    if (t == static_cast<std::time_t>(-1)) return fail(EINVAL, "not a date");
    f->stamp = timespec{t, 0};
    f->stampStands = applyStamp(*f) == 0;  // at once too; the close reports what fails
    return 0;
}

int HostFileSystem::setHandleAttributes(DosHandle handle, std::uint8_t attributes) {
    assumedRoot_ = -1;  // no path of this operation
    OpenFile* f = handleFor(handle);
    if (!f) return fail(EBADF, "invalid handle");
    f->attributes = attributes;
    return 0;
}

// As setFileAttributes does by path, but on the open file itself: a name
// that leads elsewhere by now is never looked at.
int HostFileSystem::applyAttributes(OpenFile& f) {
    const int fd = f.fd.get();
    const auto wanted = static_cast<std::uint8_t>(*f.attributes & names::settableAttributes);
    // The file as it stands now is needed only for the mark of a cleared
    // archive bit; otherwise what the open saw serves (only this handle has
    // written it since, and nothing of the program changed its permissions).
    struct stat st{};
    st.st_mode = f.hostMode;
    st.st_dev = f.device;
    st.st_ino = f.inode;
    if (!(wanted & attr::archive) && ::fstat(fd, &st) != 0) return hostFailure(f.drive, errno, Access::write);
    const mode_t mode = st.st_mode & 07777;
    const bool readOnly = (wanted & attr::readOnly) != 0;
    const std::pair id{st.st_dev, st.st_ino};
    // Extended attributes need write permission: a file read-only already
    // gets a window for them.
    const bool window = noWriteBits(st) && ::geteuid() != 0 && ::fchmod(fd, mode | S_IWUSR) == 0;
    int result = 0;
    std::erase(bare_, id);
    if (setAttrOn(fd, dosAttribName, encodeDosAttrib(wanted)) != 0 && !noXattrs(errno))
        result = hostFailure(f.drive, errno, Access::write);
    if (result == 0 && !(wanted & attr::archive)) {
        if (setAttrOn(fd, cleanName, encodeCleanMark(modificationTime(st), static_cast<long long>(st.st_size))) != 0 && !noXattrs(errno))
            result = hostFailure(f.drive, errno, Access::write);
        std::erase(made_, id);
    } else if (result == 0 && std::find(made_.begin(), made_.end(), id) == made_.end() &&
               removeAttrOn(fd, cleanName) != 0 && !noXattrs(errno)) {
        result = hostFailure(f.drive, errno, Access::write);
    }
    // Permission bits change only when the read-only bit itself changes.
    mode_t wantedMode = mode;
    if (readOnly) wantedMode &= ~static_cast<mode_t>(0222);
    else if (noWriteBits(st)) wantedMode |= S_IWUSR;
    if ((window || wantedMode != mode) && ::fchmod(fd, wantedMode) != 0 && result == 0)
        result = hostFailure(f.drive, errno, Access::write);
    return result;
}

int HostFileSystem::applyStamp(const OpenFile& f) {
    const timespec times[2] = {{0, UTIME_OMIT}, *f.stamp};
    return ::futimens(f.fd.get(), times);
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

long offsetAt(std::time_t t) {
    std::tm tm{};
    return ::localtime_r(&t, &tm) ? tm.tm_gmtoff : LONG_MIN;
}

}  // namespace

std::time_t dosToTime(std::uint16_t date, std::uint16_t time) {
    std::tm tm{};
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    tm.tm_isdst = -1;
    return localToTime(tm);
}

std::time_t localToTime(std::tm tm) {
    // glibc's mktime looks at the time zone file on every call. Where the
    // zone keeps one offset for two days either side, the local time is
    // there exactly once and that offset gives it; near a change of offset
    // (an hour skipped or repeated), and for fields out of their ranges,
    // mktime decides.
    const std::time_t asUtc = static_cast<std::time_t>(
        daysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    constexpr std::time_t twoDays = 2 * 86400;
    const long before = offsetAt(asUtc - twoDays);
    if (before != LONG_MIN && tm.tm_mon >= 0 && tm.tm_mon < 12 && before == offsetAt(asUtc + twoDays)) {
        const std::time_t t = asUtc - before;
        std::tm back{};
        if (::localtime_r(&t, &back) && back.tm_gmtoff == before && back.tm_year == tm.tm_year &&
            back.tm_mon == tm.tm_mon && back.tm_mday == tm.tm_mday && back.tm_hour == tm.tm_hour &&
            back.tm_min == tm.tm_min && back.tm_sec == tm.tm_sec)
            return t;
    }
    return std::mktime(&tm);
}

int HostFileSystem::remove(std::string_view path) {
    Resolved r;
    if (resolve(path, r) < 0) return -1;
    if (r.finalDos.empty() || !r.finalHost) return fail(ENOENT, "file not found");
    Drive& d = *driveFor(r.drive);
    std::string host = r.host();
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return hostFailure(r.drive, errno, Access::read);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR, "is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(ENOENT, "file not found");
    if (S_ISREG(st.st_mode) && noWriteBits(st)) return fail(EACCES, "the file is read-only");
    if (::unlink(host.c_str()) != 0) return hostFailure(r.drive, errno, Access::write);
    if (d.used && S_ISREG(st.st_mode) && st.st_nlink == 1) *d.used -= taken(d, st.st_size);
    cacheErase(r.drive, r.parent, upperPath(r.finalDos), S_ISREG(st.st_mode));
    return 0;
}

int HostFileSystem::rename(std::string_view from, std::string_view to) {
    Resolved rf, rt;
    if (resolve(from, rf) < 0) return -1;
    if (rf.finalDos.empty() || !rf.finalHost) return fail(ENOENT, "file not found");
    if (resolve(to, rt) < 0) return -1;
    if (rt.drive != rf.drive) return fail(EXDEV, "not the same drive");
    if (rt.finalDos.empty()) return fail(EEXIST);
    if (!names::isAllowedDosName(rt.finalDos)) return fail(EINVAL, "not a DOS file name");
    if (rt.newHostName.empty()) return fail(EINVAL, "the name has no host form");
    Drive& d = *driveFor(rf.drive);
    bool sameEntry = rt.finalHost && rt.parent == rf.parent && *rt.finalHost == *rf.finalHost;
    if (rt.finalHost && !sameEntry) return fail(EEXIST);
    if (sameEntry && rt.newHostName == *rf.finalHost) return 0;
    if (!sameEntry && rf.parent != rt.parent && rootHasRoom(d, rt.drive, rt) < 0) return -1;

    std::string src = rf.host();
    std::string dst = join(rt.parent, rt.newHostName);
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return hostFailure(rf.drive, errno, Access::read);
    int rc = sameEntry ? ::rename(src.c_str(), dst.c_str()) : renameNoReplace(src.c_str(), dst.c_str());
    if (rc != 0) return hostFailure(rf.drive, errno, Access::write);
    if (S_ISDIR(st.st_mode)) {
        clearCaches(d);  // every listing below it moved
        forgetAllKept();
        ++d.namesChanged;
    } else {
        cacheErase(rf.drive, rf.parent, upperPath(rf.finalDos));
        cacheInsert(rt.drive, rt.parent, upperPath(rt.finalDos), rt.newHostName);
    }
    return 0;
}

int HostFileSystem::replace(std::string_view from, std::string_view to) {
    Resolved rf, rt;
    if (resolve(from, rf) < 0) return -1;
    if (rf.finalDos.empty() || !rf.finalHost) return fail(ENOENT, "file not found");
    if (resolve(to, rt) < 0) return -1;
    if (rt.drive != rf.drive) return fail(EXDEV, "not the same drive");
    if (rt.finalDos.empty()) return fail(EISDIR, "is a directory");
    if (!names::isAllowedDosName(rt.finalDos)) return fail(EINVAL, "not a DOS file name");
    if (!rt.finalHost && rt.newHostName.empty()) return fail(EINVAL, "the name has no host form");
    Drive& d = *driveFor(rf.drive);
    // Within one directory held open, both names are taken in it: no walk
    // of its path for the looks and the move.
    const int dir = rf.parent == rt.parent ? directoryOf(rf) : AT_FDCWD;
    // The old file keeps its host spelling of the name.
    const std::string src = rf.host(), dst = rt.host();
    const char* srcName = dir == AT_FDCWD ? src.c_str() : rf.finalHost->c_str();
    const char* dstName = dir == AT_FDCWD ? dst.c_str() : (rt.finalHost ? *rt.finalHost : rt.newHostName).c_str();
    struct stat st;
    if (::fstatat(dir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return hostFailure(rf.drive, errno, Access::read);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
    if (rt.finalHost && dst == src) return 0;

    std::int64_t freed = 0;
    bool files = true;  // no link replaced
    if (rt.finalHost) {
        struct stat old;
        if (::fstatat(dir, dstName, &old, AT_SYMLINK_NOFOLLOW) != 0) return hostFailure(rt.drive, errno, Access::read);
        if (S_ISDIR(old.st_mode)) return fail(EISDIR, "is a directory");
        if (S_ISREG(old.st_mode)) {
            if (noWriteBits(old)) return fail(EACCES, "the file is read-only");
            if (old.st_nlink == 1) freed = taken(d, old.st_size);
        } else if (!S_ISLNK(old.st_mode)) {
            return fail(EINVAL, "not a regular file");
        } else {
            files = false;
        }
    } else if (rf.parent != rt.parent && rootHasRoom(d, rt.drive, rt) < 0) {
        return -1;
    }
    if (::renameat(dir, srcName, dir, dstName) != 0) return hostFailure(rf.drive, errno, Access::write);
    if (d.used) *d.used -= freed;
    const std::string added = rt.finalHost ? std::string() : upperPath(rt.finalDos);
    if (rf.parent == rt.parent) {
        cacheRename(rf.drive, rf.parent, upperPath(rf.finalDos), added, rt.newHostName, files);
    } else {
        cacheErase(rf.drive, rf.parent, upperPath(rf.finalDos), files);
        cacheRename(rt.drive, rt.parent, {}, added, rt.newHostName, files);
    }
    return 0;
}

int HostFileSystem::makeDirectory(std::string_view path) {
    Resolved r;
    if (resolve(path, r) < 0) return -1;
    if (r.finalDos.empty() || r.finalHost) return fail(EEXIST);
    if (!names::isAllowedDosName(r.finalDos)) return fail(EINVAL, "not a DOS file name");
    if (r.newHostName.empty()) return fail(EINVAL, "the name has no host form");
    Drive& d = *driveFor(r.drive);
    if (r.mediumMissing && makeMedium(d, r.drive) < 0) return -1;
    if (rootHasRoom(d, r.drive, r) < 0) return -1;
    std::int64_t cluster = d.mapping.capacity ? d.mapping.capacity->cluster : 1;
    if (cluster > 1 && usedOn(d) + cluster > d.mapping.capacity->bytes)
        return fail(ENOSPC, "the disk is full");
    std::string host = r.host();
    if (::mkdir(host.c_str(), 0777) != 0) return hostFailure(r.drive, errno, Access::write);
    if (cluster > 1 && d.used) *d.used += cluster;
    cacheInsert(r.drive, r.parent, upperPath(r.finalDos), r.newHostName);
    return 0;
}

}  // namespace tova::hostfs
