// Calls sent to the backend of the drive they name.
#include "platform/drive_router.h"

#include <optional>
#include <vector>

#include "platform/drive_locks.h"
#include "platform/fat_fs.h"
#include "platform/host_fs.h"

namespace tova {

namespace {

// wrap() adds this to a slot number and routed() takes it off again, so slot 0 is handle 5.
constexpr DosHandle firstHandle = 5;
// That makes 32762 slots, 0 to 32761, and 32766 the highest handle.
constexpr std::size_t maxHandles = 0x7FFF - firstHandle;

// Keeps a table of its own handles, each with the backend that opened the file and that backend's
// handle, since both backends may give out the same number. Calls with a path find their backend
// through by(), calls with a drive through of(), calls with a handle through routed(). Each of
// these notes the backend in last_, so that lastError() asks the right one.
class DriveRouter final : public FileSystem {
public:
    DriveRouter(std::unique_ptr<FileSystem> host, std::unique_ptr<FileSystem> media,
                const std::array<bool, 26>& onMedia, int currentDrive, std::shared_ptr<DriveLocks> locks)
        : host_(std::move(host)), media_(std::move(media)), onMedia_(onMedia),
          current_(currentDrive), last_(host_.get()), locks_(std::move(locks)) {}

    DosHandle create(std::string_view path, OpenMode mode, CreateMode how) override {
        FileSystem& fs = by(path);
        return wrap(fs, fs.create(path, mode, how));
    }
    DosHandle open(std::string_view path, OpenMode mode, bool text) override {
        FileSystem& fs = by(path);
        return wrap(fs, fs.open(path, mode, text));
    }
    std::int32_t read(DosHandle handle, std::span<std::uint8_t> buffer) override {
        Routed* r = routed(handle);
        return r ? r->fs->read(r->inner, buffer) : badHandle();
    }
    std::int32_t write(DosHandle handle, std::span<const std::uint8_t> buffer) override {
        Routed* r = routed(handle);
        return r ? r->fs->write(r->inner, buffer) : badHandle();
    }
    std::int32_t seek(DosHandle handle, std::int32_t offset, Whence whence) override {
        Routed* r = routed(handle);
        return r ? r->fs->seek(r->inner, offset, whence) : badHandle();
    }
    int close(DosHandle handle) override {
        Routed* r = routed(handle);
        if (!r) return badHandle();
        int result = r->fs->close(r->inner);
        // The slot goes free whatever the backend answered, and wrap() may give its number out
        // again.
        handles_[static_cast<std::size_t>(handle - firstHandle)].reset();
        return result;
    }
    int remove(std::string_view path) override { return by(path).remove(path); }
    int rename(std::string_view from, std::string_view to) override {
        // byBoth() compares backends, not drives. Two drives of one backend pass here, and that
        // backend has to tell them apart.
        FileSystem* fs = byBoth(from, to);
        return fs ? fs->rename(from, to) : failed("not the same drive");
    }
    int replace(std::string_view from, std::string_view to) override {
        FileSystem* fs = byBoth(from, to);
        return fs ? fs->replace(from, to) : failed("not the same drive");
    }
    int makeDirectory(std::string_view path) override { return by(path).makeDirectory(path); }
    int setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) override {
        Routed* r = routed(handle);
        return r ? r->fs->setFileDateTime(r->inner, date, time) : badHandle();
    }
    int setFileAttributes(std::string_view path, std::uint8_t attributes) override {
        return by(path).setFileAttributes(path, attributes);
    }
    int setHandleAttributes(DosHandle handle, std::uint8_t attributes) override {
        Routed* r = routed(handle);
        return r ? r->fs->setHandleAttributes(r->inner, attributes) : badHandle();
    }
    int fileIdentity(std::string_view path, FileIdentity& identity) override {
        return by(path).fileIdentity(path, identity);
    }
    int mediaFiles(int drive, Media which, std::vector<MediumFile>& files) override {
        return of(drive).mediaFiles(drive, which, files);
    }
    int findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) override {
        FileSystem& fs = by(pattern);
        int result = fs.findFirst(pattern, mask, entry);
        // The backend's own search state is put inside a Search with the backend beside it,
        // because findNext() gets no path to choose a backend by.
        if (result == 0) entry.search = std::make_shared<Search>(Search{&fs, std::move(entry.search)});
        return result;
    }
    int lookAt(std::string_view path, FindData& entry) override { return by(path).lookAt(path, entry); }
    int findNext(FindData& entry) override {
        auto search = std::static_pointer_cast<const Search>(entry.search);
        if (!search) return failed("no more files");
        last_ = search->fs;
        // The backend must see its own search state, so the router's is taken out for the call and
        // put back after it, on failure as well.
        auto keep = std::move(entry.search);
        entry.search = search->inner;
        int result = search->fs->findNext(entry);
        entry.search = std::move(keep);
        return result;
    }
    int currentDrive() override { return current_; }
    int currentDirectory(int drive, std::string& directory) override {
        return of(drive).currentDirectory(drive, directory);
    }
    // Both are told, not only the one that serves the drive: FatFileSystem marks all its drives
    // stale whichever one changed.
    void diskChanged(int drive) override {
        host_->diskChanged(drive);
        media_->diskChanged(drive);
    }
    void firstDisksIn() override {
        host_->firstDisksIn();
        media_->firstDisksIn();
    }
    bool namedImagePile(int drive) override { return of(drive).namedImagePile(drive); }
    // last_ is null after a failure of the router's own, and error_ holds the message then.
    std::string lastError() override { return last_ ? last_->lastError() : error_; }
    // The locks of both backends' drives are one set: a host search passes
    // over the images of the FAT drives this run writes too.
    int lockDrive(int drive, bool exclusive) override {
        return locks_ ? locks_->lock(drive, exclusive) : of(drive).lockDrive(drive, exclusive);
    }
    void unlockDrive(int drive) override {
        if (locks_)
            locks_->unlock(drive);
        else
            of(drive).unlockDrive(drive);
    }
    std::uint64_t passedOverFiles() override { return host_->passedOverFiles() + media_->passedOverFiles(); }
    void keepSearches(bool keep) override { host_->keepSearches(keep); }

private:
    struct Routed {
        FileSystem* fs;
        DosHandle inner;
    };
    // What entry.search points to between calls; `inner` is the backend's own state.
    struct Search {
        FileSystem* fs;
        std::shared_ptr<const void> inner;
    };

    // A number out of range, such as the -1 that by() passes for a bad letter, goes to the host
    // backend, which is left to answer it.
    FileSystem& of(int drive) {
        FileSystem& fs = drive >= 0 && drive < 26 && onMedia_[static_cast<std::size_t>(drive)] ? *media_ : *host_;
        last_ = &fs;
        return fs;
    }
    FileSystem& by(std::string_view path) {
        // A path without a drive is one on the current drive. "b:x" gives drive 1, and "1:x" gives
        // -1.
        int drive = current_;
        if (path.size() >= 2 && path[1] == ':') {
            char c = path[0];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            drive = c >= 'A' && c <= 'Z' ? c - 'A' : -1;
        }
        return of(drive);
    }
    // The backend of two paths, nullptr when they are served apart.
    FileSystem* byBoth(std::string_view from, std::string_view to) {
        FileSystem& fs = by(from);
        // of() hands out references to the two owned objects, so equal addresses mean the same
        // backend.
        return &by(to) == &fs ? &fs : nullptr;
    }
    // Turns a backend's handle into one of the router's. A negative one is passed on as it is,
    // with last_ still at the backend that failed.
    DosHandle wrap(FileSystem& fs, DosHandle inner) {
        if (inner < 0) return inner;
        std::size_t slot = 0;
        while (slot < handles_.size() && handles_[slot]) ++slot;
        // The backend has the file open by now. Without this close nobody could reach it again, as
        // the caller gets no handle.
        if (slot >= maxHandles) {
            (void)fs.close(inner);
            return failed("too many open files");
        }
        if (slot == handles_.size()) handles_.emplace_back();
        handles_[slot] = Routed{&fs, inner};
        return static_cast<DosHandle>(slot + firstHandle);
    }
    Routed* routed(DosHandle handle) {
        if (handle < firstHandle) return nullptr;
        std::size_t i = static_cast<std::size_t>(handle - firstHandle);
        if (i >= handles_.size() || !handles_[i]) return nullptr;
        last_ = handles_[i]->fs;
        // The pointer is into handles_ and is good only until wrap() makes the vector grow, so
        // callers use it at once.
        return &*handles_[i];
    }
    // A failure of the router's own: lastError() tells `error`.
    int failed(const char* error) {
        error_ = error;
        last_ = nullptr;
        return -1;
    }
    int badHandle() { return failed("invalid handle"); }

    std::unique_ptr<FileSystem> host_, media_;
    std::array<bool, 26> onMedia_;
    int current_;
    FileSystem* last_;
    std::string error_;
    std::vector<std::optional<Routed>> handles_;
    std::shared_ptr<DriveLocks> locks_;
};

}  // namespace

// With no shared locks, lockDrive() and unlockDrive() go to the backend of the drive.
std::unique_ptr<FileSystem> makeDriveRouter(std::unique_ptr<FileSystem> host,
                                            std::unique_ptr<FileSystem> media,
                                            const std::array<bool, 26>& onMedia, int currentDrive) {
    return std::make_unique<DriveRouter>(std::move(host), std::move(media), onMedia, currentDrive, nullptr);
}

std::unique_ptr<FileSystem> makeMixedFileSystem(const DriveConfig& config) {
    // The host backend gets a config without image and images drives; FatFileSystem gets the full
    // one and picks out just those.
    DriveConfig hostOnly = config;
    std::array<bool, 26> onMedia{};
    for (std::size_t i = 0; i < config.drives.size(); ++i) {
        const auto& m = config.drives[i];
        if (m && (m->kind == DriveKind::image || m->kind == DriveKind::images)) {
            onMedia[i] = true;
            hostOnly.drives[i].reset();
        }
    }
    auto host = std::make_unique<hostfs::HostFileSystem>(hostOnly);
    // The two callbacks below hold plain pointers to the other backend. They stay good because the
    // router takes ownership of both objects without moving them in memory.
    auto media = std::make_unique<fatfs::FatFileSystem>(config);
    // A backup of a host tree that holds the images being written never reads them.
    host->alsoWrittenByRun([images = media.get()](dev_t device, ino_t inode) {
        return images->isWriting(device, inode);
    });
    // A search kept while a backup walks its sources is read again where an image was made.
    media->onImageMade([host = host.get()](const std::string& path) { host->hostFileMade(path); });
    // Built from the full config and not from hostOnly, so that image drives can be locked too.
    // The host backend and the router share this one object.
    auto locks = std::make_shared<DriveLocks>(config);
    host->shareLocks(locks);
    return std::make_unique<DriveRouter>(std::move(host), std::move(media), onMedia, config.currentDrive,
                                         std::move(locks));
}

}  // namespace tova
