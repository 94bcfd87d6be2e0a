// A file system that fails on purpose: it decorates another one and fails the
// Nth operation of a kind on a drive, with a DOS disk-error code raised through
// the critical-error hook as the host backend does, or as an ordinary failure;
// or it makes writes on a drive come up short at a given byte of each file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/dos.h"

namespace tova::testing {

enum class FsOp : std::uint8_t {
    find,            // findFirst and findNext
    create,
    open,
    read,
    write,
    seek,
    close,           // the handle is closed all the same
    remove,
    rename,
    replace,
    makeDirectory,
    setDateTime,
    setAttributes,   // by path and on a handle
    identify,        // fileIdentity and mediaFiles
};

class FaultFileSystem : public FileSystem {
public:
    explicit FaultFileSystem(FileSystem& inner) : inner_(inner) {}

    // The `nth` operation of `op` on `drive` from now on (1 = the next one)
    // fails, and so do the `times - 1` after it (times < 0: every one after).
    // With a code the failure is a disk error raised through the hook; without
    // one it is an ordinary failure.
    void failOn(FsOp op, int drive, int nth, std::optional<std::uint16_t> code, int times = 1);
    // A write on `drive` that would take a file past `byte` stores what fits
    // below it (0 once the file is there): each file holds that many bytes.
    void shortWritesAt(int drive, std::int64_t byte);
    void clear();

    // Operations of a kind on a drive since the start (failed ones included).
    int count(FsOp op, int drive) const;
    int injected() const { return injected_; }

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
    int currentDrive() override { return inner_.currentDrive(); }
    int currentDirectory(int drive, std::string& directory) override {
        return inner_.currentDirectory(drive, directory);
    }
    void diskChanged(int drive) override { inner_.diskChanged(drive); }
    void firstDisksIn() override { inner_.firstDisksIn(); }
    bool namedImagePile(int drive) override { return inner_.namedImagePile(drive); }
    std::string lastError() override;
    int lockDrive(int drive, bool exclusive) override { return inner_.lockDrive(drive, exclusive); }
    void unlockDrive(int drive) override { inner_.unlockDrive(drive); }
    std::uint64_t passedOverFiles() override { return inner_.passedOverFiles(); }
    void keepSearches(bool keep) override { inner_.keepSearches(keep); }

private:
    struct Rule {
        FsOp op;
        int drive;
        int countdown;  // operations to let pass before failing
        int times;
        std::optional<std::uint16_t> code;
    };
    struct Handle {
        int drive;
        std::int64_t position;
    };

    int driveOf(std::string_view path);
    // True when this operation is to fail (the failure is then reported).
    bool strike(FsOp op, int drive);
    int driveOfHandle(DosHandle handle) const;

    FileSystem& inner_;
    std::vector<Rule> rules_;
    std::map<int, std::int64_t> shortAt_;
    std::map<DosHandle, Handle> handles_;
    std::map<const void*, int> searches_;
    std::map<std::pair<int, int>, int> counts_;
    int injected_ = 0;
    bool lastInjected_ = false;
};

}  // namespace tova::testing
