// The file services over host directories (internal to src/platform).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/host_errors.h"
#include "platform/names.h"
#include "platform/worker_pool.h"

namespace tova {
class DriveLocks;
struct GuardedMedia;
}

namespace tova::hostfs {

// The largest byte count a file the program writes may hold, and the end of
// every file it reads: positions stay within the format's 32-bit fields.
inline constexpr std::int64_t maxFileSize = 0x7FFFFFFF;

inline timespec modificationTime(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A directory held open only to reach its entries by name and to look at
// it, never to read it (with O_PATH, a directory that may only be
// searched will do).
inline UniqueFd openDirectoryHandle(const std::string& path) {
#if defined(O_PATH)
    return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#else
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

// The extended attributes the DOS attributes are kept in: Samba's, and the
// state a file was backed up in when a backup cleared its archive bit.
inline constexpr const char* dosAttribName = "user.DOSATTRIB";
inline constexpr const char* cleanName = "user.tova.clean";
// The failures that mean the host keeps no such attribute (there).
inline bool noXattrs(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP
#ifdef ENODATA
           || error == ENODATA
#endif
        ;
}

// The value of user.DOSATTRIB for an attribute byte, in Samba's form, and the
// attribute byte of any value that begins as Samba writes it.
std::string encodeDosAttrib(std::uint8_t attributes);
std::optional<std::uint8_t> decodeDosAttrib(std::string_view value);
// The value of user.tova.clean: the modification time and size of the file
// as the backup that cleared its bit read it; and whether a value names
// the file as it stands now.
std::string encodeCleanMark(const timespec& modified, long long size);
bool cleanMarkHolds(std::string value, const timespec& modified, long long size);

// mktime's result for a local date and time (tm_isdst -1) without looking
// at the time zone file again for every file.
std::time_t localToTime(std::tm tm);
// The host time of a DOS date and time word (local time), -1 when they are no date.
std::time_t dosToTime(std::uint16_t date, std::uint16_t time);

// The host path of `name` in the host directory `dir`.
inline std::string join(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (dir != "/") path += '/';
    path += name;
    return path;
}

// Where a DOS path leads on the host.
struct Resolved {
    int drive = -1;
    std::string root;                 // host root of the medium in the drive
    bool mediumMissing = false;       // a stack medium not made yet
    std::string parent;               // host directory that holds the final entry
    bool parentIsRoot = false;
    std::string finalDos;             // the last component as given ("" for the root)
    std::optional<std::string> finalHost;  // the existing entry it names
    std::string host() const;         // full host path of the final entry (existing or new)
    std::string newHostName;          // the host name a new entry gets
};

// A directory stream that is closed on every path out; its descriptor lets
// the entries be looked at without walking the directory's path again. On
// Linux the entries are read straight into a buffer of its own, with no
// system call beyond the open, the reads and the close.
class DirStream {
public:
    explicit DirStream(const std::string& path);
    ~DirStream();
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    bool isOpen() const;  // false: errno says why not
    int fd() const;
    // The next entry's name ("." and ".." among them), or nullptr at the end
    // (errno 0) or on a failure (errno set).
    const char* next();

private:
#if defined(__linux__)
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t at_ = 0, filled_ = 0;
#else
    DIR* dir_ = nullptr;
#endif
};

// An entry by the descriptor of its directory and its host name, where a
// search has the directory open; else AT_FDCWD and the full path. The full
// path, made only when it is needed, also names it in warnings.
struct EntryAt {
    EntryAt(int directoryFd, const std::string& directory, const std::string& hostName)
        : dirFd(directoryFd), dir(directory), name(hostName) {}
    int dirFd;
    const std::string& dir;   // the host directory
    const std::string& name;  // the host name within it
    const std::string& path() const {
        if (path_.empty()) path_ = join(dir, name);
        return path_;
    }
    const char* at() const { return dirFd == AT_FDCWD ? path().c_str() : name.c_str(); }

private:
    mutable std::string path_;
};

// One directory search in progress: a snapshot.
struct Search {
    std::vector<FindData> entries;
};

class HostFileSystem final : public FileSystem {
public:
    explicit HostFileSystem(const DriveConfig& config);
    ~HostFileSystem() override;

    DosHandle create(std::string_view path, OpenMode mode, CreateMode how) override;
    DosHandle open(std::string_view path, OpenMode mode, bool text) override;
    std::int32_t read(DosHandle handle, std::span<std::uint8_t> buffer) override;
    std::int32_t write(DosHandle handle, std::span<const std::uint8_t> buffer) override;
    std::int32_t seek(DosHandle handle, std::int32_t offset, Whence whence) override;
    int close(DosHandle handle) override;
    int remove(std::string_view path) override;
    int rename(std::string_view from, std::string_view to) override;
    int replace(std::string_view from, std::string_view to) override;
    int makeDirectory(std::string_view path) override;
    int setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) override;
    int setFileAttributes(std::string_view path, std::uint8_t attributes) override;
    int setHandleAttributes(DosHandle handle, std::uint8_t attributes) override;
    int fileIdentity(std::string_view path, FileIdentity& identity) override;
    int mediaFiles(int drive, Media which, std::vector<MediumFile>& files) override;
    int findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) override;
    int findNext(FindData& entry) override;
    int lookAt(std::string_view path, FindData& entry) override;
    int currentDrive() override { return currentDrive_; }
    int currentDirectory(int drive, std::string& directory) override;
    void diskChanged(int drive) override;
    void firstDisksIn() override;
    std::string lastError() override { return lastError_; }
    int lockDrive(int drive, bool exclusive) override;
    void unlockDrive(int drive) override;
    std::uint64_t passedOverFiles() override { return passedOverFiles_; }
    void keepSearches(bool keep) override;

    // The locks of every drive of the run, where another backend serves some
    // of them (the FAT media): their media are guarded as this one's are.
    void shareLocks(std::shared_ptr<DriveLocks> locks) { locks_ = std::move(locks); }

    // Host files that another backend of this run is writing (the floppy
    // images of image drives): passed over as sources like the run's own.
    void alsoWrittenByRun(std::function<bool(dev_t, ino_t)> test) { othersWriting_ = std::move(test); }
    // Another backend of this run made the host file `path`.
    void hostFileMade(const std::string& path);

private:
    enum class Access : std::uint8_t { read, write };

    struct DirCache {
        std::unordered_map<std::string, std::string> hostByDos;  // names only
        // The directory's modification time when the names were read (or
        // when this run last changed it): a name missing from the cache is
        // looked for again only when the directory changed since.
        timespec stamp{};
        std::uint64_t lastUse = 0;  // when the walk last needed it
    };

    struct Drive {
        DriveMapping mapping;
        int medium = 1;
        std::unordered_map<std::string, DirCache> caches;  // by host directory
        std::optional<std::int64_t> used;                  // bytes taken on the medium
        bool rootSeen = false;  // the root was there since the caches were last dropped
        // Counts the changes to names the caches already knew (a cache
        // dropped, read again or replaced, a name taken out).
        std::uint64_t namesChanged = 0;
        std::size_t cachedNames = 0;  // the names all the caches hold
        std::string root() const;
    };

    struct OpenFile {
        UniqueFd fd;
        int drive = -1;
        OpenMode mode = OpenMode::read;
        bool text = false;
        bool textEnded = false;
        std::int64_t position = 0;
        std::int64_t size = 0;
        dev_t device = 0;
        ino_t inode = 0;
        mode_t hostMode = 0;  // as the open found it
        std::optional<timespec> stamp;
        bool stampStands = false;  // applied, and no write through the handle since
        std::optional<std::uint8_t> attributes;  // set at the close, after the stamp
    };

    struct ReadStat {
        dev_t device;
        ino_t inode;
        timespec mtime;
        std::int64_t size;
    };

    // One host directory entry with its DOS name, or the reason it has none.
    struct Listed {
        std::string host;
        std::string dos;    // upper case CP932; empty when passed over
        std::optional<PassedOver> reason;
    };

    // -- errors
    Failed fail(int error, const char* message = nullptr);
    void recheckMedium();
    Failed hostFailure(int drive, int error, Access access);
    void warn(const std::string& hostPath, PassedOver why, std::string_view detail = {});

    // -- drives and names
    Drive* driveFor(int drive);
    int parseDrive(std::string_view& path);
    int checkMedium(Drive& d, int drive, std::string& root, bool& missing);
    int resolve(std::string_view path, Resolved& out);
    int resolveFinal(Drive& d, Resolved& out);
    DirCache* cacheFor(Drive& d, int drive, const std::string& hostDir);
    // The names of `listed` that have a DOS name (`named` of them) put in `cache`.
    static void takeNames(std::vector<Listed>& listed, std::size_t named, DirCache& cache);
    // `cache` becomes the names of `hostDir`, the one used last.
    DirCache* storeCache(Drive& d, const std::string& hostDir, DirCache cache);
    // Every cache of the drive, or the one of `hostDir`, taken out.
    static void clearCaches(Drive& d);
    static void eraseCache(Drive& d, const std::string& hostDir);
    // The host name of `dos` (upper case) in `hostDir`: nullptr when there is
    // none, with `failed` set when the directory could not be read. `current`
    // is the directory's modification time when the caller has just read it.
    const std::string* lookup(Drive& d, int drive, const std::string& hostDir,
                              const std::string& dos, bool& failed, const timespec* current = nullptr);
    void restamp(int drive, const std::string& hostDir);

    int listDirectory(int drive, const std::string& hostDir, std::vector<Listed>& out);
    int listDirectory(int drive, DirStream& stream, std::vector<Listed>& out);
    void cacheInsert(int drive, const std::string& hostDir, const std::string& dos,
                     const std::string& host);
    // `files`: every entry the change touched is a regular file, so no
    // path through the directory leads elsewhere now.
    void cacheErase(int drive, const std::string& hostDir, const std::string& dos, bool files = false);
    // A name of `hostDir` taken out and another (empty: none) put in, in one
    // step of the cache.
    void cacheRename(int drive, const std::string& hostDir, const std::string& gone, const std::string& dos,
                     const std::string& host, bool files = false);
    // The modification time of the host directory `dir`, through the
    // descriptor held for it when there is one.
    bool stampOf(int drive, const std::string& dir, timespec& stamp);
    // The descriptor held open for `hostDir` (the directory of a path
    // resolved lately, or of the single names looked at lately), or -1.
    int heldDirectory(int drive, const std::string& hostDir);
    void dropCaches(int drive);
    // A cache was made for `hostDir`: the least used others go while the
    // drive holds more names than it keeps. The drive's count of names is
    // kept in step by the functions above, so that a trim within bounds
    // looks at no cache.
    void trimCaches(Drive& d, const std::string& hostDir);
    std::uint64_t cacheUses_ = 0;
    int makeMedium(Drive& d, int drive);
    int currentDos(int drive, std::vector<std::string>& components);

    // -- capacity
    std::int64_t taken(const Drive& d, std::int64_t size) const;
    std::int64_t usedOn(Drive& d);
    int rootHasRoom(Drive& d, int drive, const Resolved& r);

    // -- entries
    // What a search through `drive` (not one this run writes) of one
    // directory passes over as the media of the drives this run writes.
    struct MediaGuard {
        bool any = false;                      // some drive's media are guarded
        const GuardedMedia* all = nullptr;     // the directory lies on a medium of a pile
        const GuardedMedia* files = nullptr;   // it is a dir: drive's directory: its files
        const GuardedMedia* folder = nullptr;  // it is the folder of a pile: its media
    };
    MediaGuard mediaGuard(int drive, const std::string& hostDir, const struct stat& dirStat);
    // The pile (stack or images drive) one of whose media holds the directory.
    const GuardedMedia* mediumHolding(const std::string& hostDir, const struct stat& dirStat);
    // True (with the drive's line) when the entry `name`, `st` is passed over as media.
    bool onGuardedMedia(const MediaGuard& guard, const std::string& name, const struct stat& st);
    void warnMedia(const GuardedMedia& media);
    // What the first looks at an entry found (its lstat, and the start of
    // its DOS attribute), taken ahead of the search by the lookers.
    struct EntryLook {
        struct stat st;
        int statError = 0;        // of the lstat; 0 when it succeeded
        bool attributeRead = false;  // the attribute was looked for
        int attributeLength = -1;    // its bytes in `attribute`, or -1 with attributeError
        int attributeError = 0;
        char attribute[64];
    };
    // The looks at the entries `names` of the directory open as `dirFd`,
    // into `looks`, on the lookers' threads; false (nothing looked at) when
    // the run has one thread.
    bool lookAhead(int dirFd, const std::string& hostDir, const std::vector<const std::string*>& names,
                   std::vector<EntryLook>& looks);
    std::unique_ptr<WorkerPool> lookers_;
    bool lookersMade_ = false;
    // `id`: where the identity of the entry goes; `look`: what was looked at ahead.
    bool makeEntry(const EntryAt& at, const std::string& dos, FindData& entry, bool named,
                   const MediaGuard& guard, std::pair<dev_t, ino_t>* id = nullptr,
                   const EntryLook* look = nullptr);
    std::uint8_t readAttributes(const EntryAt& at, const struct stat& st, bool isDirectory,
                                const EntryLook* look = nullptr);
    // `made`: the file was just made by an exclusive create (opened blocking).
    int finishOpen(int drive, UniqueFd fd, OpenMode mode, bool text, bool made);
    OpenFile* handleFor(DosHandle handle);
    // The date set with setFileDateTime put on the file; 0, or -1 with errno.
    static int applyStamp(const OpenFile& f);
    bool isWrittenByRun(dev_t device, ino_t inode) const;
    // The attributes set on a handle, given to its file through the handle.
    int applyAttributes(OpenFile& f);
    // The regular files of the host directory `root`, with their identities.
    void addMediumFiles(int drive, const std::string& root, std::vector<MediumFile>& out);

    std::array<std::optional<Drive>, 26> drives_;
    int currentDrive_ = 2;
    std::string workingDirectory_;
    std::optional<std::vector<std::string>> cwdDos_;  // C:'s current directory, once worked out
    bool cwdKnown_ = false;
    names::NameCodec codec_;
    std::vector<std::optional<OpenFile>> handles_;
    std::map<std::pair<dev_t, ino_t>, int> writing_;
    std::function<bool(dev_t, ino_t)> othersWriting_;
    std::deque<ReadStat> readStats_;
    // The files last made new by a create: no attribute of this program's
    // stands on them but those it set since.
    std::deque<std::pair<dev_t, ino_t>> made_;
    // Of those, the ones with no attributes stored on them yet: they read as
    // a plain file with the archive bit, and need nothing stored to stay so.
    std::deque<std::pair<dev_t, ino_t>> bare_;
    std::set<std::string> warned_;
    std::string lastError_;
    std::shared_ptr<DriveLocks> locks_;
    std::uint64_t passedOverFiles_ = 0;
    // Which folder of media (index into the guarded list, or -1) holds each
    // directory searched, for the list of that generation.
    std::map<std::pair<dev_t, ino_t>, int> mediaMemo_;
    std::uint64_t mediaMemoGeneration_ = 0;
    // The directory part of the path resolved last, and where it led; the
    // directory opened once its files are opened, so that each is opened by
    // its name there.
    // Two of them: a look at a file resolves its directory as a path of its
    // own, between the opens of the file's name.
    struct LastDirectory {
        int drive = -1;
        std::uint64_t namesChanged = 0;
        std::string dosPart, root, hostDir;
        bool isRoot = false;
        UniqueFd fd;
        int opens = 0;  // of files in it since it was resolved
        std::uint64_t lastUse = 0;
    };
    std::array<LastDirectory, 2> lastDirectories_;
    std::uint64_t directoryUses_ = 0;
    // The one of them that leads to `hostDir` as the drive's names stand, or nullptr.
    LastDirectory* lastDirectoryOf(int drive, const std::string& hostDir);
    // The descriptor to open `r`'s final entry relative to (with its name),
    // or AT_FDCWD (with its whole path).
    int directoryOf(const Resolved& r);
    // The directory that single names were last looked for in, opened for
    // the second of them in a row: its entries are looked at by their names.
    struct SearchedDirectory {
        int drive = -1;
        std::uint64_t namesChanged = 0;
        std::string hostDir;
        UniqueFd fd;
        int uses = 0;
    } searchedDirectory_;
    int searchedDirectoryFd(int drive, const std::string& hostDir);
    bool lookOnly_ = false;  // lookAt: no attribute but read-only and directory is read

    // -- searches kept while a backup walks its sources (keepSearches)
    struct KeptEntry {
        std::uint32_t namesAt = 0;       // its DOS name, then its host name, in KeptSearch::names
        std::uint16_t dosLength = 0, hostLength = 0;
        std::uint8_t attributes = 0;
        std::uint16_t date = 0, time = 0;
        std::int64_t size = 0;
        dev_t device = 0;  // a file the run comes to write since is passed over
        ino_t inode = 0;
    };
    struct KeptSearch {
        std::pair<dev_t, ino_t> directory;
        std::uint16_t dotDate = 0, dotTime = 0, upDate = 0, upTime = 0;  // of "." and ".."
        std::string names;
        std::vector<KeptEntry> entries;  // every entry the search took, in its order
        // The names of the entries it passed over (DOS, host), and when the
        // directory was read: the names cache of the directory comes back
        // from them too.
        std::vector<std::pair<std::string, std::string>> otherNames;
        timespec stamp{};
        std::uint64_t passedOver = 0;    // the files it passed over that may be the user's
        std::size_t bytes = 0;
        std::string_view dosName(const KeptEntry& e) const {
            return std::string_view(names).substr(e.namesAt, e.dosLength);
        }
        std::string_view hostName(const KeptEntry& e) const {
            return e.hostLength ? std::string_view(names).substr(e.namesAt + e.dosLength, e.hostLength) : dosName(e);
        }
    };
    bool keeping_ = false;
    std::unordered_map<std::string, KeptSearch> kept_;  // by host directory
    std::size_t keptBytes_ = 0;
    std::uint64_t keptGeneration_ = 0;  // of the locks they were made under
    std::uint64_t keptMade_ = 0;        // searches kept so far
    struct {
        std::string dir;
        std::uint64_t kept = 0;  // keptMade_ then
    } forgotten_;
    // The run changed an entry of `hostDir` (or of every directory): what
    // was kept of it is read again.
    void forgetKept(const std::string& hostDir);
    void forgetAllKept();
    int findKept(const KeptSearch& k, int drive, const std::string& hostDir, bool atRoot, std::uint8_t mask,
                 std::string_view last, FindData& entry);
    void keepEntry(KeptSearch& k, const FindData& entry, const std::string& host, const std::pair<dev_t, ino_t>& id);
    void keepSearch(KeptSearch k, const std::string& hostDir);
    // The drive whose root the operation in progress took as present
    // without looking; -1 when none.
    int assumedRoot_ = -1;
};

}  // namespace tova::hostfs
