// An in-memory DOS file system for unit tests that need a few files, handles
// and full disks without the host: paths are kept as upper-case DOS text
// (`.` and `..` folded, `..` held at the root, second bytes never touched).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace tova::testing {

class MemoryFileSystem : public FileSystem {
public:
    struct File {
        std::vector<std::uint8_t> bytes;
        std::uint8_t attributes = attr::archive;
        std::uint16_t date = 0, time = 0;
        std::uint64_t id = 0;  // its identity, kept through renames
    };

    // Files and directories, by full upper-case path ("C:\DIR\NAME.EXT").
    std::map<std::string, File> files;
    std::map<std::string, std::uint8_t> directories;  // path -> attributes
    int drive = 2;                                    // current drive, C:
    std::map<int, std::string> currentDirs;           // drive -> "DIR\SUB"
    // Bytes the files of a drive may hold in all; writes past it come up short.
    std::map<int, std::int64_t> capacity;
    // Drives that exist; empty means every drive does.
    std::vector<int> drives;

    void addFile(std::string path, std::string content, std::uint8_t attributes = attr::archive);
    std::string content(const std::string& path) const;
    std::int64_t used(int drive) const;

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
    int currentDrive() override { return drive; }
    int currentDirectory(int drive, std::string& directory) override;
    void diskChanged(int changed) override { changes.push_back(changed); }
    std::string lastError() override { return {}; }

    std::vector<int> changes;  // every diskChanged notice

private:
    struct Open {
        std::string path;
        OpenMode mode;
        bool text;
        std::int64_t position = 0;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> stamp;
        std::optional<std::uint8_t> attributes;
    };
    std::map<DosHandle, Open> open_;
    std::uint64_t lastId_ = 0;

    DosHandle newHandle(Open open);  // the lowest free handle, as DOS gives them
    File* fileOf(const Open& open);

    std::string full(std::string_view path) const;
    bool driveExists(int d) const;
};

// DOS wildcard match of one name against a pattern (* and ?, without case).
bool wildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace tova::testing
