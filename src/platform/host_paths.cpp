// Drives, DOS paths resolved to host paths, the per-directory name caches,
// disk errors and the room on a medium.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/drive_locks.h"
#include "platform/host_fs.h"

namespace tova::hostfs {

#if defined(__linux__)

namespace {
// Where the fields lie in each record that getdents64 fills its buffer with:
// inode (8 bytes), offset (8), record length (2), type (1), the name and its NUL.
constexpr std::size_t direntLengthAt = 16;
constexpr std::size_t direntNameAt = 19;
}  // namespace

DirStream::DirStream(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DirStream::~DirStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirStream::isOpen() const { return fd_ >= 0; }
int DirStream::fd() const { return fd_; }

const char* DirStream::next() {
    if (fd_ < 0) {
        errno = EBADF;
        return nullptr;
    }
    if (at_ >= filled_) {
        if (buffer_.empty()) buffer_.resize(32768);
        long n;
        do n = ::syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n == 0) errno = 0;
            return nullptr;
        }
        at_ = 0;
        filled_ = static_cast<std::size_t>(n);
    }
    const char* record = buffer_.data() + at_;
    unsigned short length = 0;
    std::memcpy(&length, record + direntLengthAt, sizeof length);
    at_ += length;
    return record + direntNameAt;
}

#else

DirStream::DirStream(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
}

DirStream::~DirStream() {
    if (dir_) ::closedir(dir_);
}

bool DirStream::isOpen() const { return dir_ != nullptr; }
int DirStream::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

const char* DirStream::next() {
    if (!dir_) {
        errno = EBADF;
        return nullptr;
    }
    errno = 0;
    const dirent* e = ::readdir(dir_);
    return e ? e->d_name : nullptr;
}

#endif

std::string Resolved::host() const { return join(parent, finalHost ? *finalHost : newHostName); }

std::string HostFileSystem::Drive::root() const {
    if (mapping.kind == DriveKind::dir) return mapping.path;
    char folder[24];
    std::snprintf(folder, sizeof folder, "disk%03d", medium);
    return join(mapping.path, folder);
}

HostFileSystem::HostFileSystem(const DriveConfig& config)
    : currentDrive_(config.currentDrive),
      workingDirectory_(config.workingDirectory),
      codec_(config.hostEncoding),
      locks_(std::make_shared<DriveLocks>(config)) {
    for (std::size_t i = 0; i < drives_.size(); ++i)
        if (config.drives[i]) drives_[i] = Drive{*config.drives[i], 1, {}, std::nullopt};
}

int HostFileSystem::lockDrive(int drive, bool exclusive) { return locks_->lock(drive, exclusive); }
void HostFileSystem::unlockDrive(int drive) { locks_->unlock(drive); }

HostFileSystem::~HostFileSystem() = default;

// ---------------------------------------------------------------------------
// Errors

Failed HostFileSystem::fail(int error, const char* message) {
    lastError_ = message ? message : std::strerror(error);
    if (error == ENOENT || error == ENOTDIR) recheckMedium();
    return {};
}

// An operation that took the drive's root as present finds nothing: the
// root is looked at after all, and when it has gone the failure is a drive
// that is not ready, as it would have been had the root been looked at first.
void HostFileSystem::recheckMedium() {
    const int drive = std::exchange(assumedRoot_, -1);
    Drive* d = driveFor(drive);
    if (!d || !d->rootSeen) return;
    d->rootSeen = false;
    std::string root;
    bool missing = false;
    const std::string keep = lastError_;
    if (checkMedium(*d, drive, root, missing) == 0) lastError_ = keep;
}

Failed HostFileSystem::hostFailure(int drive, int error, Access access) {
    lastError_ = std::strerror(error);
    if (error == ENOENT || error == ENOTDIR) recheckMedium();
    const std::optional<std::uint16_t> code = dosErrorOf(error, ErrorPlace::hostFile, access != Access::read);
    if (!code) return {};
    // A dialogue follows, and the user may change the medium.
    dropCaches(drive);
    raiseDiskError(drive, *code);
    return {};
}

void HostFileSystem::warn(const std::string& hostPath, PassedOver why, std::string_view detail) {
    if (!warned_.insert(hostPath).second) return;
    reportPassedOver(hostPath, true, why, detail);
}

// ---------------------------------------------------------------------------
// Drives and paths

HostFileSystem::Drive* HostFileSystem::driveFor(int drive) {
    if (drive < 0 || drive >= static_cast<int>(drives_.size())) return nullptr;
    auto& d = drives_[static_cast<std::size_t>(drive)];
    return d ? &*d : nullptr;
}

int HostFileSystem::parseDrive(std::string_view& path) {
    if (path.size() >= 2 && path[1] == ':') {
        char c = path[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') {
            path.remove_prefix(2);
            return c - 'A';
        }
        return -1;
    }
    return currentDrive_;
}

int HostFileSystem::checkMedium(Drive& d, int drive, std::string& root, bool& missing) {
    root = d.root();
    missing = false;
    if (d.rootSeen) {
        // Seen since the caches were last dropped; a failure to find
        // something below it looks again (recheckMedium).
        assumedRoot_ = drive;
        return 0;
    }
    struct stat st;
    if (::stat(root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            d.rootSeen = true;
            return 0;
        }
        errno = ENOTDIR;
    }
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
        if (d.mapping.kind == DriveKind::stack && e == ENOENT) {
            missing = true;  // a medium not made yet is an empty disk
            return 0;
        }
        lastError_ = "drive not ready (no directory " + codec_.display(root) + ")";
        dropCaches(drive);
        raiseDiskError(drive, dosError::notReady);
        return -1;
    }
    return hostFailure(drive, e, Access::read);
}

int HostFileSystem::makeMedium(Drive& d, int drive) {
    // PATH and PATH/diskNNN, as mkdir -p makes them.
    std::string root = d.root();
    for (std::size_t i = 1; i <= root.size(); ++i) {
        if (i != root.size() && root[i] != '/') continue;
        std::string part = root.substr(0, i);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return hostFailure(drive, errno, Access::write);
    }
    clearCaches(d);
    forgetAllKept();
    ++d.namesChanged;
    d.used.reset();
    d.rootSeen = true;
    return 0;
}

int HostFileSystem::currentDos(int drive, std::vector<std::string>& components) {
    components.clear();
    if (drive != 2) return 0;
    if (!cwdKnown_) {
        cwdKnown_ = true;
        Drive* d = driveFor(2);
        std::string root = d->root();
        std::string wd = workingDirectory_;
        std::string_view rel;
        if (root == "/")
            rel = wd;
        else if (wd.size() > root.size() && wd.compare(0, root.size(), root) == 0 &&
                 wd[root.size()] == '/')
            rel = std::string_view(wd).substr(root.size());
        std::vector<std::string> dos;
        std::string dir = root;
        bool ok = true;
        for (std::size_t i = 0; ok && i < rel.size();) {
            std::size_t j = rel.find('/', i);
            if (j == std::string_view::npos) j = rel.size();
            std::string host(rel.substr(i, j - i));
            i = j + 1;
            if (host.empty() || host == ".") continue;
            std::string name;
            if (!codec_.toDos(host, name)) {
                ok = false;
                break;
            }
            upperPathInPlace(name);
            // The DOS form must lead back to this very directory.
            bool failed = false;
            const std::string* found = lookup(*d, 2, dir, name, failed);
            if (!found || *found != host) ok = false;
            dos.push_back(std::move(name));
            dir = join(dir, host);
        }
        if (ok) cwdDos_ = std::move(dos);
    }
    if (!cwdDos_) return fail(ENOENT, "the working directory has no DOS name");
    components = *cwdDos_;
    return 0;
}

int HostFileSystem::resolve(std::string_view path, Resolved& out) {
    out = Resolved{};
    assumedRoot_ = -1;
    int drive = parseDrive(path);
    Drive* d = driveFor(drive);
    if (!d) return fail(ENODEV, "no such drive");
    out.drive = drive;
    if (checkMedium(*d, drive, out.root, out.mediumMissing) < 0) return -1;

    // The files of one directory come one after another: the directory part
    // as given, resolved last time, leads to the same host directory as long
    // as no name the drive's caches know has changed since.
    const std::size_t sep = names::lastSeparator(path);
    const std::string_view dirPart = sep == std::string_view::npos ? std::string_view{} : path.substr(0, sep + 1);
    const std::string_view lastPart = path.substr(dirPart.size());
    const bool memoable = !dirPart.empty() && !lastPart.empty() && lastPart != "." && lastPart != ".." &&
                          !out.mediumMissing;
    if (memoable) {
        for (LastDirectory& m : lastDirectories_) {
            if (m.drive != drive || m.namesChanged != d->namesChanged || m.dosPart != dirPart || m.root != out.root)
                continue;
            m.lastUse = ++directoryUses_;
            out.parent = m.hostDir;
            out.parentIsRoot = m.isRoot;
            out.finalDos = lastPart;
            return resolveFinal(*d, out);
        }
    }

    std::vector<std::string> comps;
    bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
    if (!absolute && currentDos(drive, comps) < 0) return -1;
    names::resolvePath(path, comps);
    out.parent = out.root;
    if (comps.empty()) return 0;  // the root itself

    std::string dir = out.root;
    bool failed = false;
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
        if (out.mediumMissing) return fail(ENOENT, "path not found");
        const std::string* host = lookup(*d, drive, dir, upperPath(comps[i]), failed);
        if (failed) return -1;
        if (!host) return fail(ENOENT, "path not found");
        dir = join(dir, *host);
    }
    out.parent = dir;
    out.parentIsRoot = comps.size() == 1;
    out.finalDos = comps.back();
    if (memoable) {
        LastDirectory& m = lastDirectories_[0].lastUse <= lastDirectories_[1].lastUse ? lastDirectories_[0]
                                                                                      : lastDirectories_[1];
        // What the directory held open was may be another by now.
        m.fd.reset();
        m.opens = 0;
        m.drive = drive;
        m.namesChanged = d->namesChanged;
        m.dosPart.assign(dirPart);
        m.root = out.root;
        m.hostDir = out.parent;
        m.isRoot = out.parentIsRoot;
        m.lastUse = ++directoryUses_;
    }
    return resolveFinal(*d, out);
}

int HostFileSystem::directoryOf(const Resolved& r) {
    if (r.mediumMissing) return AT_FDCWD;
    LastDirectory* found = lastDirectoryOf(r.drive, r.parent);
    if (!found || found->root != r.root) return AT_FDCWD;
    LastDirectory& m = *found;
    // The directory is opened for the second file opened in it: a walk
    // opens the files of one directory one after another.
    if (m.fd.get() < 0 && ++m.opens >= 2) m.fd = openDirectoryHandle(m.hostDir);
    return m.fd.get() >= 0 ? m.fd.get() : AT_FDCWD;
}

HostFileSystem::LastDirectory* HostFileSystem::lastDirectoryOf(int drive, const std::string& hostDir) {
    const Drive* d = driveFor(drive);
    if (!d) return nullptr;
    // Of two that lead there (two spellings of one path), the one held open.
    LastDirectory* found = nullptr;
    for (LastDirectory& m : lastDirectories_)
        if (m.drive == drive && m.namesChanged == d->namesChanged && m.hostDir == hostDir && (!found || m.fd.get() >= 0))
            found = &m;
    return found;
}

// The last component of a resolved path in its host directory.
int HostFileSystem::resolveFinal(Drive& d, Resolved& out) {
    std::string upper = upperPath(out.finalDos);
    if (!out.mediumMissing) {
        bool failed = false;
        const std::string* host = lookup(d, out.drive, out.parent, upper, failed);
        if (failed) return -1;
        if (host) out.finalHost = *host;
    }
    if (!codec_.toHost(upper, out.newHostName)) out.newHostName.clear();
    return 0;
}

// ---------------------------------------------------------------------------
// Listings and the name caches

int HostFileSystem::listDirectory(int drive, const std::string& hostDir, std::vector<Listed>& out) {
    DirStream stream(hostDir);
    if (!stream.isOpen()) {
        out.clear();
        return hostFailure(drive, errno, Access::read);
    }
    return listDirectory(drive, stream, out);
}

int HostFileSystem::listDirectory(int drive, DirStream& stream, std::vector<Listed>& out) {
    out.clear();
    for (;;) {
        const char* entry = stream.next();
        if (!entry) {
            if (errno != 0) return hostFailure(drive, errno, Access::read);
            break;
        }
        std::string_view name = entry;
        if (name == "." || name == "..") continue;
        out.push_back(Listed{std::string(name), {}, std::nullopt});
    }
    // Byte order of the host names decides which of two names that differ
    // only in case is the entry, the same way on every run.
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.host < b.host; });
    std::vector<std::uint32_t> named;
    named.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        Listed& l = out[i];
        if (!codec_.toDos(l.host, l.dos)) {
            l.dos.clear();
            l.reason = PassedOver::noDosName;
            continue;
        }
        upperPathInPlace(l.dos);
        if (!names::isAllowedDosName(l.dos)) {
            l.dos.clear();
            l.reason = PassedOver::forbiddenCharacter;
            continue;
        }
        named.push_back(static_cast<std::uint32_t>(i));
    }
    // Of the names that are one in upper case, the first in host order is
    // the entry (the sort keeps that order among equals).
    std::stable_sort(named.begin(), named.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return out[a].dos < out[b].dos; });
    for (std::size_t k = 1; k < named.size(); ++k) {
        if (out[named[k]].dos != out[named[k - 1]].dos) continue;
        // named[k - 1] keeps its DOS name until the whole run is marked.
        std::size_t end = k;
        while (end < named.size() && out[named[end]].dos == out[named[k - 1]].dos) ++end;
        for (std::size_t j = k; j < end; ++j) {
            out[named[j]].dos.clear();
            out[named[j]].reason = PassedOver::sameInUpperCase;
        }
        k = end;
    }
    return 0;
}

int HostFileSystem::heldDirectory(int drive, const std::string& hostDir) {
    const Drive* d = driveFor(drive);
    if (!d) return -1;
    if (const LastDirectory* m = lastDirectoryOf(drive, hostDir); m && m->fd.get() >= 0) return m->fd.get();
    const SearchedDirectory& s = searchedDirectory_;
    if (s.fd.get() >= 0 && s.drive == drive && s.namesChanged == d->namesChanged && s.hostDir == hostDir)
        return s.fd.get();
    return -1;
}

bool HostFileSystem::stampOf(int drive, const std::string& dir, timespec& stamp) {
    // A directory held open is looked at without walking its path again.
    struct stat st;
    const int held = heldDirectory(drive, dir);
    if ((held >= 0 ? ::fstat(held, &st) : ::stat(dir.c_str(), &st)) != 0) return false;
    stamp = modificationTime(st);
    return true;
}

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

HostFileSystem::DirCache* HostFileSystem::cacheFor(Drive& d, int drive, const std::string& hostDir) {
    if (auto it = d.caches.find(hostDir); it != d.caches.end()) {
        it->second.lastUse = ++cacheUses_;
        return &it->second;
    }
    DirCache cache;
    stampOf(drive, hostDir, cache.stamp);  // before the listing: a change during it shows later
    std::vector<Listed> listed;
    if (listDirectory(drive, hostDir, listed) < 0) return nullptr;
    takeNames(listed, listed.size(), cache);
    return storeCache(d, hostDir, std::move(cache));
}

void HostFileSystem::takeNames(std::vector<Listed>& listed, std::size_t named, DirCache& cache) {
    cache.hostByDos.reserve(named);
    for (auto& l : listed)
        if (!l.reason) cache.hostByDos.emplace(std::move(l.dos), std::move(l.host));
}

void HostFileSystem::clearCaches(Drive& d) {
    d.caches.clear();
    d.cachedNames = 0;
}

void HostFileSystem::eraseCache(Drive& d, const std::string& hostDir) {
    if (auto it = d.caches.find(hostDir); it != d.caches.end()) {
        d.cachedNames -= it->second.hostByDos.size();
        d.caches.erase(it);
    }
}

HostFileSystem::DirCache* HostFileSystem::storeCache(Drive& d, const std::string& hostDir, DirCache cache) {
    cache.lastUse = ++cacheUses_;
    DirCache& stored = d.caches[hostDir];
    d.cachedNames -= stored.hostByDos.size();
    d.cachedNames += cache.hostByDos.size();
    stored = std::move(cache);
    trimCaches(d, hostDir);  // never the one just stored
    return &stored;
}

void HostFileSystem::trimCaches(Drive& d, const std::string& hostDir) {
    // A walk needs the directory in hand and the few above it: the names of
    // the directories it left go first, so memory stays the same however
    // many files it meets. The directories of the last few lookups stay
    // whatever they hold, so that a large one is never read again and again.
    constexpr std::size_t namesKept = 4096;
    constexpr std::size_t directoriesKept = 256;
    constexpr std::uint64_t recentUses = 32;
    if (d.cachedNames <= namesKept && d.caches.size() <= directoriesKept) return;
    // The ones that may go, least used first, go until the drive is a
    // quarter below its bounds: one look at every cache however many go,
    // and room for the next directories without another look.
    auto within = [&] {
        return d.cachedNames <= namesKept / 4 * 3 && d.caches.size() <= directoriesKept / 4 * 3;
    };
    std::vector<decltype(d.caches)::iterator> mayGo;
    for (auto it = d.caches.begin(); it != d.caches.end(); ++it)
        if (it->first != hostDir && it->second.lastUse + recentUses <= cacheUses_) mayGo.push_back(it);
    std::sort(mayGo.begin(), mayGo.end(),
              [](const auto& a, const auto& b) { return a->second.lastUse < b->second.lastUse; });
    for (auto it : mayGo) {
        if (within()) return;
        d.cachedNames -= it->second.hostByDos.size();
        d.caches.erase(it);
    }
}

const std::string* HostFileSystem::lookup(Drive& d, int drive, const std::string& hostDir,
                                          const std::string& dos, bool& failed, const timespec* current) {
    failed = false;
    DirCache* cache = cacheFor(d, drive, hostDir);
    if (!cache) {
        failed = true;
        return nullptr;
    }
    if (auto it = cache->hostByDos.find(dos); it != cache->hostByDos.end()) return &it->second;
    timespec now;
    if (current)
        now = *current;
    else if (!stampOf(drive, hostDir, now))
        return nullptr;
    // The medium is there: a failure to find the name is no missing disk.
    if (assumedRoot_ == drive) assumedRoot_ = -1;
    if (sameTime(now, cache->stamp)) return nullptr;
    // Changed by someone else since it was read: read it again.
    eraseCache(d, hostDir);
    ++d.namesChanged;
    cache = cacheFor(d, drive, hostDir);
    if (!cache) {
        failed = true;
        return nullptr;
    }
    auto it = cache->hostByDos.find(dos);
    return it == cache->hostByDos.end() ? nullptr : &it->second;
}

void HostFileSystem::restamp(int drive, const std::string& hostDir) {
    forgetKept(hostDir);
    Drive* d = driveFor(drive);
    if (!d) return;
    if (auto it = d->caches.find(hostDir); it != d->caches.end()) stampOf(drive, hostDir, it->second.stamp);
}

void HostFileSystem::cacheInsert(int drive, const std::string& hostDir, const std::string& dos,
                                 const std::string& host) {
    forgetKept(hostDir);
    Drive* d = driveFor(drive);
    if (!d) return;
    if (auto it = d->caches.find(hostDir); it != d->caches.end()) {
        if (it->second.hostByDos.insert_or_assign(dos, host).second) ++d->cachedNames;
        stampOf(drive, hostDir, it->second.stamp);  // the change is this run's own
    }
}

void HostFileSystem::cacheErase(int drive, const std::string& hostDir, const std::string& dos, bool files) {
    forgetKept(hostDir);
    Drive* d = driveFor(drive);
    if (!d) return;
    if (auto it = d->caches.find(hostDir); it != d->caches.end()) {
        d->cachedNames -= it->second.hostByDos.erase(dos);
        if (!files) ++d->namesChanged;
        stampOf(drive, hostDir, it->second.stamp);
    }
}

void HostFileSystem::cacheRename(int drive, const std::string& hostDir, const std::string& gone,
                                 const std::string& dos, const std::string& host, bool files) {
    forgetKept(hostDir);
    Drive* d = driveFor(drive);
    if (!d) return;
    if (auto it = d->caches.find(hostDir); it != d->caches.end()) {
        d->cachedNames -= it->second.hostByDos.erase(gone);
        if (!dos.empty() && it->second.hostByDos.insert_or_assign(dos, host).second) ++d->cachedNames;
        if (!files) ++d->namesChanged;
        stampOf(drive, hostDir, it->second.stamp);
    }
}

void HostFileSystem::dropCaches(int drive) {
    // The medium may change: nothing stays open on it, nothing kept is given again.
    for (LastDirectory& m : lastDirectories_) m.fd.reset();
    searchedDirectory_.fd.reset();
    searchedDirectory_.hostDir.clear();
    forgetAllKept();
    if (Drive* d = driveFor(drive)) {
        clearCaches(*d);
        ++d->namesChanged;
        d->used.reset();
        d->rootSeen = false;
    }
}

void HostFileSystem::diskChanged(int drive) {
    for (std::size_t i = 0; i < drives_.size(); ++i) dropCaches(static_cast<int>(i));
    if (Drive* d = driveFor(drive); d && d->mapping.kind == DriveKind::stack) ++d->medium;
}

void HostFileSystem::firstDisksIn() {
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        dropCaches(static_cast<int>(i));
        if (drives_[i] && drives_[i]->mapping.kind == DriveKind::stack) drives_[i]->medium = 1;
    }
}

int HostFileSystem::currentDirectory(int drive, std::string& directory) {
    directory.clear();
    if (!driveFor(drive)) return fail(ENODEV, "no such drive");
    std::vector<std::string> comps;
    if (currentDos(drive, comps) < 0) return -1;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i) directory += '\\';
        directory += comps[i];
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Identities

int HostFileSystem::fileIdentity(std::string_view path, FileIdentity& identity) {
    Resolved r;
    if (resolve(path, r) < 0) return -1;
    if (!r.finalDos.empty() && !r.finalHost) return fail(ENOENT, "file not found");
    if (r.mediumMissing) return fail(ENOENT, "file not found");
    const std::string host = r.finalDos.empty() ? r.root : r.host();
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return hostFailure(r.drive, errno, Access::read);
    identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
    return 0;
}

void HostFileSystem::addMediumFiles(int drive, const std::string& root, std::vector<MediumFile>& out) {
    DirStream stream(root);
    if (!stream.isOpen()) return;
    std::vector<Listed> listed;
    if (listDirectory(drive, stream, listed) < 0) return;
    for (const Listed& l : listed) {
        // A link is the file it leads to, as a reader opens it.
        struct stat st;
        if (::fstatat(stream.fd(), l.host.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(MediumFile{l.dos.empty() ? l.host : l.dos,
                                 FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino), 0}});
    }
}

int HostFileSystem::mediaFiles(int drive, Media which, std::vector<MediumFile>& files) {
    assumedRoot_ = -1;
    files.clear();
    Drive* d = driveFor(drive);
    if (!d) return fail(ENODEV, "no such drive");
    if (d->mapping.kind != DriveKind::stack || which == Media::inDrive) {
        addMediumFiles(drive, d->root(), files);
        return 0;
    }
    // A stack's media are its folders disk001, disk002, ... made so far.
    DirStream stack(d->mapping.path);
    if (!stack.isOpen()) return 0;
    std::vector<std::string> media;
    while (const char* entry = stack.next()) {
        const std::string_view name = entry;
        if (name.size() > 4 && name.starts_with("disk") &&
            std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            media.emplace_back(name);
    }
    std::sort(media.begin(), media.end());
    for (const std::string& medium : media) addMediumFiles(drive, join(d->mapping.path, medium), files);
    return 0;
}

// ---------------------------------------------------------------------------
// Room on the medium

std::int64_t HostFileSystem::taken(const Drive& d, std::int64_t size) const {
    std::int64_t cluster = d.mapping.capacity ? d.mapping.capacity->cluster : 1;
    if (cluster <= 1 || size <= 0) return size < 0 ? 0 : size;
    return (size + cluster - 1) / cluster * cluster;
}

std::int64_t HostFileSystem::usedOn(Drive& d) {
    if (d.used) return *d.used;
    std::int64_t used = 0;
    bool clusters = d.mapping.capacity && d.mapping.capacity->cluster > 1;
    std::vector<std::string> pending{d.root()};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        DirStream stream(dir);
        if (!stream.isOpen()) continue;
        while (const char* entry = stream.next()) {
            std::string_view name = entry;
            if (name == "." || name == "..") continue;
            struct stat st;
            if (::fstatat(stream.fd(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                used += taken(d, st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                if (clusters) used += d.mapping.capacity->cluster;  // a subdirectory takes a cluster
                pending.push_back(join(dir, name));
            }
        }
    }
    d.used = used;
    return used;
}

int HostFileSystem::rootHasRoom(Drive& d, int, const Resolved& r) {
    if (!d.mapping.capacity || d.mapping.capacity->rootEntries == 0 || !r.parentIsRoot ||
        r.finalHost)
        return 0;
    std::uint32_t count = 0;
    DirStream stream(r.root);
    if (stream.isOpen()) {
        while (const char* entry = stream.next()) {
            std::string_view name = entry;
            if (name != "." && name != "..") ++count;
        }
    }
    if (count >= d.mapping.capacity->rootEntries) return fail(ENOSPC, "the root directory is full");
    return 0;
}

}  // namespace tova::hostfs
