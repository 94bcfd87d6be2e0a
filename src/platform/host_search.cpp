// Directory searches, and the DOS attributes and dates of host entries.
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/drive_locks.h"
#include "platform/host_fs.h"

namespace tova::hostfs {

namespace {


#if defined(__linux__) && !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464  // Linux 6.13; the C library may not know it yet
#endif

#if defined(__linux__)
// getxattr by path, or relative to the directory that a search has open
// (one path walk less per entry) where the kernel has getxattrat.
ssize_t getAttrOnce(const EntryAt& at, const char* name, void* buffer, std::size_t size) {
#if defined(SYS_getxattrat)
    // The lookers' threads call this too.
    static std::atomic<bool> relative{true};
    if (relative.load(std::memory_order_relaxed) && at.dirFd != AT_FDCWD) {
        struct {
            std::uint64_t value;
            std::uint32_t size;
            std::uint32_t flags;
        } args{reinterpret_cast<std::uintptr_t>(buffer), static_cast<std::uint32_t>(size), 0};
        long n = ::syscall(SYS_getxattrat, at.dirFd, at.name.c_str(), 0, name, &args, sizeof args);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
        // An older kernel, or a sandbox that refuses the call: by path, as before.
        if (errno == ENOSYS) relative.store(false, std::memory_order_relaxed);
    }
#endif
    return ::getxattr(at.path().c_str(), name, buffer, size);
}
#endif

// Extended attributes; a host without them reads as having none.
ssize_t getAttr(const EntryAt& at, const char* name, std::string& value) {
#if defined(__linux__)
    char buffer[256];
    ssize_t n = getAttrOnce(at, name, buffer, sizeof buffer);
    if (n >= 0) {
        value.assign(buffer, static_cast<std::size_t>(n));
        return n;
    }
    if (errno != ERANGE) return -1;
    ssize_t size = getAttrOnce(at, name, nullptr, 0);
    if (size < 0) return -1;
    value.resize(static_cast<std::size_t>(size));
    n = getAttrOnce(at, name, value.data(), value.size());
    if (n >= 0) value.resize(static_cast<std::size_t>(n));
    return n;
#else
    (void)at, (void)name, (void)value;
    errno = ENOTSUP;
    return -1;
#endif
}

int setAttr(const std::string& path, const char* name, const std::string& value) {
#if defined(__linux__)
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0);
#else
    (void)path, (void)name, (void)value;
    errno = ENOTSUP;
    return -1;
#endif
}

int removeAttr(const std::string& path, const char* name) {
#if defined(__linux__)
    return ::removexattr(path.c_str(), name);
#else
    (void)path, (void)name;
    errno = ENOTSUP;
    return -1;
#endif
}

void dosDateTime(std::time_t t, std::uint16_t& date, std::uint16_t& time) {
    std::tm tm{};
    if (!::localtime_r(&t, &tm) || tm.tm_year < 80) {
        date = (1 << 5) | 1;  // 1980-01-01 00:00:00
        time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

void littleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// Samba's form: "0x" and the attribute in lower-case hex, NUL (and one more
// to an even length), version 0xFFFF, level 0xFFFF, NULs to a multiple of 4,
// the attribute as a 32-bit word; all little-endian.
std::string encodeDosAttrib(std::uint8_t attributes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%x", attributes);
    std::string v = hex;
    v += '\0';
    if (v.size() % 2) v += '\0';
    littleEndian(v, 0xFFFF, 2);
    littleEndian(v, 0xFFFF, 2);
    while (v.size() % 4) v += '\0';
    littleEndian(v, attributes, 4);
    return v;
}

std::optional<std::uint8_t> decodeDosAttrib(std::string_view value) {
    if (value.size() < 4 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return std::nullopt;
    std::uint32_t v = 0;
    std::size_t i = 2;
    for (; i < value.size() && std::isxdigit(static_cast<unsigned char>(value[i])); ++i) {
        char c = value[i];
        int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = (v << 4) | static_cast<std::uint32_t>(digit);
        if (i > 10) return std::nullopt;
    }
    if (i == 2 || i >= value.size() || value[i] != '\0') return std::nullopt;
    return static_cast<std::uint8_t>(v & 0xFF);
}

std::string encodeCleanMark(const timespec& modified, long long size) {
    char clean[64];
    std::snprintf(clean, sizeof clean, "%lld.%09ld %lld", static_cast<long long>(modified.tv_sec),
                  static_cast<long>(modified.tv_nsec), size);
    return clean;
}

bool cleanMarkHolds(std::string value, const timespec& modified, long long size) {
    long long sec = 0, markedSize = 0;
    long nsec = 0;
    value.push_back('\0');
    return std::sscanf(value.c_str(), "%lld.%ld %lld", &sec, &nsec, &markedSize) == 3 &&
           sec == static_cast<long long>(modified.tv_sec) && nsec == static_cast<long>(modified.tv_nsec) &&
           markedSize == size;
}

std::uint8_t HostFileSystem::readAttributes(const EntryAt& at, const struct stat& st, bool isDirectory,
                                            const EntryLook* look) {
    std::string_view hostName = at.name;
    std::uint8_t a = isDirectory ? attr::directory : 0;
    if ((st.st_mode & 0222) == 0) a |= attr::readOnly;
    std::string value;
    std::optional<std::uint8_t> stored;
    if (look && look->attributeRead && look->attributeError != ERANGE) {
        if (look->attributeLength >= 0) {
            value.assign(look->attribute, static_cast<std::size_t>(look->attributeLength));
            stored = decodeDosAttrib(value);
        }
    } else if (getAttr(at, dosAttribName, value) >= 0) {
        stored = decodeDosAttrib(value);
    }
    if (!stored) {
        if (!isDirectory) a |= attr::archive;
        if (!hostName.empty() && hostName[0] == '.') a |= attr::hidden;
        return a;
    }
    a = static_cast<std::uint8_t>(a | (*stored & (attr::hidden | attr::system | attr::archive)));
    if (!isDirectory && !(*stored & attr::archive) && getAttr(at, cleanName, value) >= 0) {
        // Cleared by a backup: set again once the file is no longer what was read.
        if (!cleanMarkHolds(std::move(value), modificationTime(st), static_cast<long long>(st.st_size)))
            a |= attr::archive;
    }
    return a;
}

int HostFileSystem::setFileAttributes(std::string_view path, std::uint8_t attributes) {
    Resolved r;
    if (resolve(path, r) < 0) return -1;
    if (r.finalDos.empty()) return fail(EACCES, "the root has no attributes");
    if (!r.finalHost) return fail(ENOENT, "file not found");
    forgetKept(r.parent);
    std::string host = r.host();
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return hostFailure(r.drive, errno, Access::read);
    bool isDirectory = S_ISDIR(st.st_mode);
    if (!isDirectory && !S_ISREG(st.st_mode)) return fail(ENOENT, "file not found");

    std::uint8_t wanted = static_cast<std::uint8_t>(
        (attributes & names::settableAttributes) |
        (isDirectory ? attr::directory : 0));
    mode_t mode = st.st_mode & 07777;
    bool wasReadOnly = (mode & 0222) == 0;
    bool readOnly = (wanted & attr::readOnly) != 0;
    auto chmodTo = [&](mode_t m) {
        return ::chmod(host.c_str(), m) == 0 ? 0 : hostFailure(r.drive, errno, Access::write);
    };
    // Permission bits change only when the read-only bit itself changes.
    bool window = false;
    if (wasReadOnly && !readOnly) {
        mode |= S_IWUSR;
        if (chmodTo(mode) < 0) return -1;
    } else if (!(mode & S_IWUSR) && ::geteuid() != 0) {
        // Extended attributes need write permission: open a window for them.
        window = ::chmod(host.c_str(), mode | S_IWUSR) == 0;
    }
    int result = 0;
    const std::pair id{st.st_dev, st.st_ino};
    auto bare = std::find(bare_.begin(), bare_.end(), id);
    const bool asItReads = bare != bare_.end() && !isDirectory && !r.finalHost->starts_with('.') &&
                           (wanted & ~attr::readOnly) == attr::archive;
    if (asItReads) {
        // A file this run made, given the attributes it reads with already.
    } else {
        if (bare != bare_.end()) bare_.erase(bare);
        if (setAttr(host, dosAttribName, encodeDosAttrib(wanted)) != 0 && !noXattrs(errno))
            result = hostFailure(r.drive, errno, Access::write);
    }
    if (result == 0 && !isDirectory) {
        if (!(wanted & attr::archive)) {
            timespec m = modificationTime(st);
            long long size = st.st_size;
            for (auto it = readStats_.rbegin(); it != readStats_.rend(); ++it) {
                if (it->device == st.st_dev && it->inode == st.st_ino) {
                    m = it->mtime;
                    size = it->size;
                    break;
                }
            }
            if (setAttr(host, cleanName, encodeCleanMark(m, size)) != 0 && !noXattrs(errno))
                result = hostFailure(r.drive, errno, Access::write);
            std::erase(made_, std::pair{st.st_dev, st.st_ino});
        } else if (std::find(made_.begin(), made_.end(), std::pair{st.st_dev, st.st_ino}) != made_.end()) {
            // Made new by this run, and never marked clean since: there is
            // no mark to take away.
        } else if (removeAttr(host, cleanName) != 0 && !noXattrs(errno)) {
            result = hostFailure(r.drive, errno, Access::write);
        }
    }
    if (window && ::chmod(host.c_str(), mode) != 0 && result == 0)
        result = hostFailure(r.drive, errno, Access::write);
    if (result == 0 && !wasReadOnly && readOnly) result = chmodTo(mode & ~static_cast<mode_t>(0222));
    return result;
}

namespace {

// The "." or ".." entry a search outside the root gives first.
FindData dotEntry(const char* dot, std::uint16_t date, std::uint16_t time) {
    FindData found;
    found.name = dot;
    found.attributes = attr::directory;
    found.date = date;
    found.time = time;
    return found;
}

// A medium of a pile as the backends name them: disk001, disk002, ... for a
// stack; disk001.img, ... for an images drive.
bool isMediumName(std::string_view name, DriveKind kind) {
    if (!name.starts_with("disk")) return false;
    name.remove_prefix(4);
    if (kind == DriveKind::images) {
        if (!name.ends_with(".img")) return false;
        name.remove_suffix(4);
    }
    return name.size() >= 3 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the directory `id` is one of the media in the folder `folder`.
bool isMediumIn(const std::string& folder, DriveKind kind, const std::pair<dev_t, ino_t>& id) {
    DirStream stream(folder);
    if (!stream.isOpen()) return false;
    while (const char* entry = stream.next()) {
        if (!isMediumName(entry, kind)) continue;
        struct stat st;
        if (::fstatat(stream.fd(), entry, &st, 0) == 0 && st.st_dev == id.first && st.st_ino == id.second)
            return true;
    }
    return false;
}

}  // namespace

void HostFileSystem::warnMedia(const GuardedMedia& media) {
    const std::string letter(1, static_cast<char>('A' + media.drive));
    warn(media.hostPath,
         media.kind == DriveKind::dir     ? PassedOver::filesOfBackupDrive
         : media.kind == DriveKind::image ? PassedOver::diskOfBackupDrive
                                          : PassedOver::disksOfBackupDrive,
         letter);
}

const GuardedMedia* HostFileSystem::mediumHolding(const std::string& hostDir, const struct stat& dirStat) {
    const auto& guarded = locks_->guarded();
    auto folderWith = [&](const struct stat& st) -> int {
        for (std::size_t i = 0; i < guarded.size(); ++i)
            if (isFolderOfMedia(guarded[i].kind) && guarded[i].device == st.st_dev && guarded[i].inode == st.st_ino)
                return static_cast<int>(i);
        return -1;
    };
    if (std::none_of(guarded.begin(), guarded.end(), [](const GuardedMedia& m) { return isFolderOfMedia(m.kind); }))
        return nullptr;
    // A walk needs the directories above the one in hand; the memory for
    // the answers stays small however large the tree.
    constexpr std::size_t memoKept = 1024;
    if (mediaMemoGeneration_ != locks_->generation() || mediaMemo_.size() > memoKept) {
        mediaMemo_.clear();
        mediaMemoGeneration_ = locks_->generation();
    }
    // Up through the real parents ("..", not the path's own links) to the
    // first directory known, a medium of a pile, or the root: a walk down a
    // tree looks at one parent for each directory.
    std::vector<std::pair<dev_t, ino_t>> chain;
    std::string path = hostDir;
    struct stat st = dirStat;
    int found = -1;
    for (;;) {
        const std::pair id{st.st_dev, st.st_ino};
        if (auto it = mediaMemo_.find(id); it != mediaMemo_.end()) {
            found = it->second;
            break;
        }
        chain.push_back(id);
        path += path == "/" ? ".." : "/..";
        struct stat parent;
        if (::stat(path.c_str(), &parent) != 0 || (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino)) break;
        const int folder = folderWith(parent);
        if (folder >= 0 && isMediumIn(path, guarded[static_cast<std::size_t>(folder)].kind, id)) {
            found = folder;
            break;
        }
        st = parent;
    }
    for (const auto& id : chain) mediaMemo_[id] = found;
    return found >= 0 ? &guarded[static_cast<std::size_t>(found)] : nullptr;
}

HostFileSystem::MediaGuard HostFileSystem::mediaGuard(int drive, const std::string& hostDir,
                                                      const struct stat& dirStat) {
    MediaGuard g;
    const auto& guarded = locks_->guarded();
    // A search through a drive this run writes is its own business with its
    // volumes, wherever they lie.
    if (std::any_of(guarded.begin(), guarded.end(), [&](const GuardedMedia& m) { return m.drive == drive; }))
        return g;
    g.any = !guarded.empty();
    if (!g.any) return g;
    for (const auto& m : guarded) {
        if (m.device != dirStat.st_dev || m.inode != dirStat.st_ino) continue;
        if (m.kind == DriveKind::dir) g.files = &m;
        if (isFolderOfMedia(m.kind)) g.folder = &m;
    }
    g.all = mediumHolding(hostDir, dirStat);
    return g;
}

bool HostFileSystem::onGuardedMedia(const MediaGuard& guard, const std::string& name, const struct stat& st) {
    if (!guard.any) return false;
    const GuardedMedia* media = nullptr;
    if (guard.all) {
        media = guard.all;
    } else if (guard.files && S_ISREG(st.st_mode)) {
        media = guard.files;
    } else if (guard.folder && isMediumName(name, guard.folder->kind) &&
               (guard.folder->kind == DriveKind::stack ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
        media = guard.folder;
    } else if (S_ISREG(st.st_mode)) {
        for (const auto& m : locks_->guarded())
            if (m.kind == DriveKind::image && m.device == st.st_dev && m.inode == st.st_ino)
                media = &m;
    }
    if (!media) return false;
    warnMedia(*media);
    return true;
}

bool HostFileSystem::makeEntry(const EntryAt& at, const std::string& dos, FindData& entry, bool named,
                               const MediaGuard& guard, std::pair<dev_t, ino_t>* id, const EntryLook* look) {
    struct stat st;
    int statError = 0;
    if (look) {
        st = look->st;
        statError = look->statError;
    } else if (::fstatat(at.dirFd, at.at(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        statError = errno;
    }
    if (statError != 0) {
        // Gone since the listing is no loss; an entry of a directory that can
        // be listed but not searched is one.
        if (statError != ENOENT && statError != ENOTDIR) {
            ++passedOverFiles_;
            warn(at.path(), PassedOver::cannotBeExamined, std::strerror(statError));
        }
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link to a file is that file. A link to a directory is one only
        // when it is named (paths follow it, as the host has it); a wildcard
        // search passes it over, so a tree walk never loops through links.
        bool ok = ::fstatat(at.dirFd, at.at(), &st, 0) == 0 &&
                  (S_ISREG(st.st_mode) || (named && S_ISDIR(st.st_mode)));
        if (!ok) {
            warn(at.path(), PassedOver::notAnEntry);
            return false;
        }
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        warn(at.path(), PassedOver::notAnEntry);
        return false;
    }
    if (onGuardedMedia(guard, at.name, st)) return false;
    if (S_ISREG(st.st_mode) && isWrittenByRun(st.st_dev, st.st_ino)) {
        warn(at.path(), PassedOver::writtenByRun);
        return false;
    }
    bool isDirectory = S_ISDIR(st.st_mode);
    entry = FindData{};
    entry.name = dos;
    if (lookOnly_)
        entry.attributes = static_cast<std::uint8_t>((isDirectory ? attr::directory : 0) |
                                                     ((st.st_mode & 0222) == 0 ? attr::readOnly : 0));
    else
        entry.attributes = readAttributes(at, st, isDirectory, look);
    dosDateTime(st.st_mtime, entry.date, entry.time);
    entry.size = isDirectory ? 0 : static_cast<std::int64_t>(st.st_size);
    if (id) *id = {st.st_dev, st.st_ino};
    return true;
}

bool HostFileSystem::lookAhead(int dirFd, const std::string& hostDir, const std::vector<const std::string*>& names,
                               std::vector<EntryLook>& looks) {
    if (!lookersMade_) {
        lookersMade_ = true;
        if (platform().packingThreads > 1) lookers_ = std::make_unique<WorkerPool>(platform().packingThreads);
    }
    if (!lookers_ || dirFd == AT_FDCWD) return false;
    looks.resize(names.size());
    const bool attributes = !lookOnly_;
    lookers_->forEach(names.size(), [&](std::size_t i) {
        EntryLook& look = looks[i];
        const EntryAt at{dirFd, hostDir, *names[i]};
        look.statError = ::fstatat(dirFd, names[i]->c_str(), &look.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        // A link's attribute is its target's, looked at once the target is known.
        look.attributeRead = attributes && look.statError == 0 && (S_ISREG(look.st.st_mode) || S_ISDIR(look.st.st_mode));
        if (!look.attributeRead) return;
#if defined(__linux__)
        const ssize_t n = getAttrOnce(at, dosAttribName, look.attribute, sizeof look.attribute);
        look.attributeLength = n >= 0 ? static_cast<int>(n) : -1;
        look.attributeError = n >= 0 ? 0 : errno;
#else
        look.attributeLength = -1;
        look.attributeError = ENOTSUP;
#endif
    });
    return true;
}

void HostFileSystem::keepSearches(bool keep) {
    keeping_ = keep;
    forgetAllKept();
}

void HostFileSystem::forgetAllKept() {
    kept_.clear();
    keptBytes_ = 0;
    keptGeneration_ = locks_->generation();
}

void HostFileSystem::forgetKept(const std::string& hostDir) {
    // Forgotten already, with nothing kept since (a backup with -a clears
    // the bit of each file of a directory in turn).
    if (kept_.empty() || (forgotten_.dir == hostDir && forgotten_.kept == keptMade_)) return;
    forgotten_.dir = hostDir;
    forgotten_.kept = keptMade_;
    // By the directory itself too: another path may lead to it.
    struct stat st;
    const bool known = ::stat(hostDir.c_str(), &st) == 0;
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->first == hostDir || (known && it->second.directory == std::pair{st.st_dev, st.st_ino})) {
            keptBytes_ -= it->second.bytes;
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

void HostFileSystem::hostFileMade(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) forgetKept(slash == 0 ? std::string("/") : path.substr(0, slash));
}

void HostFileSystem::keepEntry(KeptSearch& k, const FindData& entry, const std::string& host,
                               const std::pair<dev_t, ino_t>& id) {
    KeptEntry e;
    e.namesAt = static_cast<std::uint32_t>(k.names.size());
    e.dosLength = static_cast<std::uint16_t>(entry.name.size());
    k.names += entry.name;
    if (host != entry.name) {
        e.hostLength = static_cast<std::uint16_t>(host.size());
        k.names += host;
    }
    e.attributes = entry.attributes;
    e.date = entry.date;
    e.time = entry.time;
    e.size = entry.size;
    e.device = id.first;
    e.inode = id.second;
    k.entries.push_back(e);
}

void HostFileSystem::keepSearch(KeptSearch k, const std::string& hostDir) {
    // In the order the search gives them.
    std::sort(k.entries.begin(), k.entries.end(),
              [&](const KeptEntry& a, const KeptEntry& b) { return k.dosName(a) < k.dosName(b); });
    k.names.shrink_to_fit();
    k.entries.shrink_to_fit();
    k.bytes = sizeof(KeptSearch) + hostDir.size() + k.names.size() + k.entries.size() * sizeof(KeptEntry) + 64;
    for (const auto& [dos, host] : k.otherNames) k.bytes += dos.size() + host.size() + 2 * sizeof(std::string);
    keptBytes_ += k.bytes;
    kept_[hostDir] = std::move(k);
    ++keptMade_;
}

int HostFileSystem::findKept(const KeptSearch& k, int drive, const std::string& hostDir, bool atRoot,
                             std::uint8_t mask, std::string_view last, FindData& entry) {
    assumedRoot_ = -1;
    // The files found are opened next: their names come with them.
    Drive& d = *driveFor(drive);
    if (d.caches.find(hostDir) == d.caches.end()) {
        DirCache names;
        names.stamp = k.stamp;
        names.hostByDos.reserve(k.entries.size() + k.otherNames.size());
        for (const KeptEntry& e : k.entries) names.hostByDos.emplace(k.dosName(e), k.hostName(e));
        for (const auto& [dos, host] : k.otherNames) names.hostByDos.emplace(dos, host);
        storeCache(d, hostDir, std::move(names));
    }
    auto search = std::make_shared<Search>();
    if (!atRoot && (mask & attr::directory)) {
        for (const char* dot : {".", ".."}) {
            if (!names::wildcardMatch(last, dot)) continue;
            const bool up = dot[1] == '.';
            search->entries.push_back(dotEntry(dot, up ? k.upDate : k.dotDate, up ? k.upTime : k.dotTime));
        }
    }
    for (const KeptEntry& e : k.entries) {
        if (!(e.attributes & attr::directory) && isWrittenByRun(e.device, e.inode)) {
            // A volume or the temporary file this run has come to write since.
            warn(join(hostDir, k.hostName(e)), PassedOver::writtenByRun);
            continue;
        }
        if (!names::maskTakes(mask, e.attributes)) continue;
        FindData found;
        found.name = k.dosName(e);
        found.attributes = e.attributes;
        found.date = e.date;
        found.time = e.time;
        found.size = e.size;
        search->entries.push_back(std::move(found));
    }
    // What the search passed over is passed over again.
    passedOverFiles_ += k.passedOver;
    if (search->entries.empty()) return fail(ENOENT, "no more files");
    entry = search->entries[0];
    entry.search = search;
    entry.next = 1;
    return 0;
}

int HostFileSystem::findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) {
    std::string_view dirPath, last;
    names::splitPattern(pattern, dirPath, last);
    if (last.empty()) return fail(ENOENT, "no file name");

    Resolved r;
    if (resolve(dirPath, r) < 0) return -1;
    bool atRoot = r.finalDos.empty();
    if (!atRoot && !r.finalHost) return fail(ENOENT, "path not found");
    if (r.mediumMissing) return fail(ENOENT, "no more files");  // an empty disk
    std::string hostDir = atRoot ? r.root : r.host();
    bool wild = names::hasWildcard(last);
    // Every entry of the directory: a search that may be kept, or given as kept.
    const bool everyEntry = last == "*.*" || last == "*";
    if (keeping_ && everyEntry) {
        if (keptGeneration_ != locks_->generation()) forgetAllKept();
        if (auto it = kept_.find(hostDir); it != kept_.end()) return findKept(it->second, r.drive, hostDir, atRoot, mask, last, entry);
    }
    // A wildcard search reads the directory: its entries are looked at
    // through the open directory. A single name is looked at by its path.
    std::optional<DirStream> stream;
    struct stat dirStat;
    bool dirLooked = true;
    if (wild) {
        stream.emplace(hostDir);
        if (!stream->isOpen()) {
            if (errno == ENOTDIR) return fail(ENOTDIR, "path not found");
            return hostFailure(r.drive, errno, Access::read);
        }
        if (::fstat(stream->fd(), &dirStat) != 0) return hostFailure(r.drive, errno, Access::read);
    } else if (last == "." || last == ".." || !locks_->guarded().empty()) {
        if (::stat(hostDir.c_str(), &dirStat) != 0) return hostFailure(r.drive, errno, Access::read);
        if (!S_ISDIR(dirStat.st_mode)) return fail(ENOTDIR, "path not found");
    } else {
        // A single name needs the directory looked at only when its names
        // do not hold it (the lookup looks then).
        dirStat = {};
        dirLooked = false;
    }
    if (dirLooked) assumedRoot_ = -1;  // the medium is there: its directory was just read

    auto search = std::make_shared<Search>();
    // What is kept of this search, while there is room for it: every entry
    // it takes whatever the mask, in its order.
    constexpr std::size_t keptRoom = std::size_t{2} << 20;
    std::optional<KeptSearch> keeping;
    if (keeping_ && everyEntry && wild && keptBytes_ < keptRoom) {
        keeping.emplace();
        keeping->directory = {dirStat.st_dev, dirStat.st_ino};
        keeping->stamp = modificationTime(dirStat);
        dosDateTime(dirStat.st_mtime, keeping->dotDate, keeping->dotTime);
        keeping->upDate = keeping->dotDate;
        keeping->upTime = keeping->dotTime;
    }
    const std::uint64_t passedBefore = passedOverFiles_;
    if (!atRoot && ((mask & attr::directory) || keeping)) {
        // As DOS does outside the root: "." and ".." first.
        for (const char* dot : {".", ".."}) {
            if (wild ? !names::wildcardMatch(last, dot) : last != dot) continue;
            const bool up = dot[1] == '.';
            struct stat st = dirStat;
            if (up) ::stat(r.parent.c_str(), &st);
            std::uint16_t date, time;
            dosDateTime(st.st_mtime, date, time);
            if (keeping && up) {
                keeping->upDate = date;
                keeping->upTime = time;
            }
            if (mask & attr::directory) search->entries.push_back(dotEntry(dot, date, time));
        }
    }
    std::size_t dots = search->entries.size();
    const MediaGuard guard = mediaGuard(r.drive, hostDir, dirStat);
    auto consider = [&](const std::string& dos, const std::string& host, const EntryLook* look) {
        FindData d;
        std::pair<dev_t, ino_t> id;
        if (!makeEntry(EntryAt{stream ? stream->fd() : AT_FDCWD, hostDir, host}, dos, d, !wild, guard, &id, look)) {
            if (keeping) keeping->otherNames.emplace_back(dos, host);
            return;
        }
        if (keeping) keepEntry(*keeping, d, host, id);
        if (!names::maskTakes(mask, d.attributes)) return;
        search->entries.push_back(std::move(d));
    };
    if (wild) {
        std::vector<Listed> listed;
        if (listDirectory(r.drive, *stream, listed) < 0) return -1;
        // A directory too large for the room left is read again by the walk.
        if (keeping && keptBytes_ + listed.size() * (sizeof(KeptEntry) + 24) > keptRoom) keeping.reset();
        // The listing is fresh: the names of the directory come from it too.
        // A cache that holds just these names already stays as it is.
        Drive& d = *driveFor(r.drive);
        auto known = d.caches.find(hostDir);
        bool same = known != d.caches.end();
        std::size_t named = 0;
        // The entries to look at, looked at ahead by the lookers a stretch at
        // a time (memory stays the same however large the directory).
        constexpr std::size_t lookStretch = 256;
        constexpr std::size_t fewestToLookAhead = 16;
        std::vector<std::uint32_t> taken;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (!listed[i].reason && names::wildcardMatch(last, listed[i].dos)) taken.push_back(static_cast<std::uint32_t>(i));
        std::vector<EntryLook> looks;
        std::vector<const std::string*> lookNames;
        std::size_t stretchStart = 0, stretchEnd = 0, nextTaken = 0;
        bool ahead = taken.size() >= fewestToLookAhead;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const auto& l = listed[i];
            if (l.reason) {
                if (names::wildcardMatch(last, upperPath(codec_.display(l.host)))) {
                    ++passedOverFiles_;
                    warn(join(hostDir, l.host), *l.reason);
                }
                continue;
            }
            ++named;
            if (same) {
                auto it = known->second.hostByDos.find(l.dos);
                same = it != known->second.hostByDos.end() && it->second == l.host;
            }
            if (nextTaken >= taken.size() || taken[nextTaken] != i) continue;
            const EntryLook* look = nullptr;
            if (ahead && nextTaken >= stretchEnd) {
                stretchStart = nextTaken;
                stretchEnd = std::min(taken.size(), nextTaken + lookStretch);
                lookNames.clear();
                for (std::size_t k = stretchStart; k < stretchEnd; ++k) lookNames.push_back(&listed[taken[k]].host);
                ahead = lookAhead(stream->fd(), hostDir, lookNames, looks);
            }
            if (ahead) look = &looks[nextTaken - stretchStart];
            ++nextTaken;
            consider(l.dos, l.host, look);
        }
        if (keeping) {
            keeping->passedOver = passedOverFiles_ - passedBefore;
            keepSearch(std::move(*keeping), hostDir);
        }
        if (same && named == known->second.hostByDos.size()) {
            known->second.stamp = modificationTime(dirStat);
            known->second.lastUse = ++cacheUses_;
        } else {
            DirCache fresh;
            fresh.stamp = modificationTime(dirStat);
            takeNames(listed, named, fresh);
            ++d.namesChanged;
            storeCache(d, hostDir, std::move(fresh));
        }
    } else if (last != "." && last != "..") {
        std::string upper = upperPath(last);
        bool failed = false;
        const timespec now = modificationTime(dirStat);
        const std::string* host = lookup(*driveFor(r.drive), r.drive, hostDir, upper, failed, dirLooked ? &now : nullptr);
        if (failed) return -1;
        if (host) {
            std::string name = *host;  // consider() may refill the cache
            const int dir = searchedDirectoryFd(r.drive, hostDir);
            FindData d;
            if (makeEntry(EntryAt{dir, hostDir, name}, upper, d, true, guard) &&
                names::maskTakes(mask, d.attributes))
                search->entries.push_back(std::move(d));
        }
    }
    std::sort(search->entries.begin() + static_cast<std::ptrdiff_t>(dots), search->entries.end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    if (search->entries.empty()) return fail(ENOENT, "no more files");
    entry = search->entries[0];
    entry.search = search;
    entry.next = 1;
    return 0;
}

int HostFileSystem::lookAt(std::string_view path, FindData& entry) {
    const std::size_t sep = names::lastSeparator(path);
    if (names::hasWildcard(sep == std::string_view::npos ? path : path.substr(sep + 1)))
        return FileSystem::lookAt(path, entry);
    lookOnly_ = true;
    const int found = findFirst(path, attr::all, entry);
    lookOnly_ = false;
    entry.search.reset();
    entry.next = 0;
    return found;
}

int HostFileSystem::searchedDirectoryFd(int drive, const std::string& hostDir) {
    SearchedDirectory& s = searchedDirectory_;
    const Drive* d = driveFor(drive);
    if (!d) return AT_FDCWD;
    if (s.drive != drive || s.namesChanged != d->namesChanged || s.hostDir != hostDir) {
        s.fd.reset();
        s.drive = drive;
        s.namesChanged = d->namesChanged;
        s.hostDir = hostDir;
        s.uses = 0;
    }
    if (s.fd.get() < 0 && ++s.uses >= 2) s.fd = openDirectoryHandle(hostDir);
    return s.fd.get() >= 0 ? s.fd.get() : AT_FDCWD;
}

int HostFileSystem::findNext(FindData& entry) {
    assumedRoot_ = -1;  // no path of this operation
    auto search = std::static_pointer_cast<const Search>(entry.search);
    if (!search || entry.next >= search->entries.size()) return fail(ENOENT, "no more files");
    auto keep = std::move(entry.search);
    std::size_t next = entry.next + 1;
    entry = search->entries[next - 1];
    entry.search = std::move(keep);
    entry.next = next;
    return 0;
}

}  // namespace tova::hostfs
