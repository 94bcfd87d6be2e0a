// What the fuzz targets share: the run state put back between inputs, a file
// system that keeps count of the handles the program leaves open, and the
// one way a target reports a fault it found (an abort that libFuzzer saves
// the input for).
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace tova::fuzz {

// Every run-wide record of the program as a fresh process has it.
void resetRunState();

// Prints the fault and aborts.
[[noreturn]] void fail(const char* what, std::string_view detail = {});

// The whole program in-process, as `TOVA.EXE ARGS...` run from C:\: its
// result, which must be 0, 1 or -1.
int runProgram(const std::vector<std::string>& args);

// Passes every call on and remembers which handles are open.
class HandleCount final : public FileSystem {
public:
    explicit HandleCount(FileSystem& inner) : inner_(inner) {}

    std::size_t open() const { return handles_.size(); }

    DosHandle create(std::string_view path, OpenMode mode, CreateMode how) override {
        return opened(inner_.create(path, mode, how));
    }
    DosHandle open(std::string_view path, OpenMode mode, bool text) override {
        return opened(inner_.open(path, mode, text));
    }
    std::int32_t read(DosHandle h, std::span<std::uint8_t> b) override { return inner_.read(h, b); }
    std::int32_t write(DosHandle h, std::span<const std::uint8_t> b) override { return inner_.write(h, b); }
    std::int32_t seek(DosHandle h, std::int32_t offset, Whence whence) override {
        return inner_.seek(h, offset, whence);
    }
    int close(DosHandle h) override {
        handles_.erase(h);
        return inner_.close(h);
    }
    int remove(std::string_view path) override { return inner_.remove(path); }
    int rename(std::string_view from, std::string_view to) override { return inner_.rename(from, to); }
    int replace(std::string_view from, std::string_view to) override { return inner_.replace(from, to); }
    int makeDirectory(std::string_view path) override { return inner_.makeDirectory(path); }
    int setFileDateTime(DosHandle h, std::uint16_t date, std::uint16_t time) override {
        return inner_.setFileDateTime(h, date, time);
    }
    int setFileAttributes(std::string_view path, std::uint8_t a) override {
        return inner_.setFileAttributes(path, a);
    }
    int setHandleAttributes(DosHandle h, std::uint8_t a) override { return inner_.setHandleAttributes(h, a); }
    int fileIdentity(std::string_view path, FileIdentity& identity) override {
        return inner_.fileIdentity(path, identity);
    }
    int mediaFiles(int drive, Media which, std::vector<MediumFile>& files) override {
        return inner_.mediaFiles(drive, which, files);
    }
    int findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) override {
        return inner_.findFirst(pattern, mask, entry);
    }
    int findNext(FindData& entry) override { return inner_.findNext(entry); }
    int currentDrive() override { return inner_.currentDrive(); }
    int currentDirectory(int drive, std::string& directory) override {
        return inner_.currentDirectory(drive, directory);
    }
    void diskChanged(int drive) override { inner_.diskChanged(drive); }
    std::string lastError() override { return inner_.lastError(); }

private:
    DosHandle opened(DosHandle h) {
        if (h >= 0) handles_.insert(h);
        return h;
    }

    FileSystem& inner_;
    std::set<DosHandle> handles_;
};

// Reads the input from the front: fixed-width little-endian fields, then the
// rest. Past the end every field reads as 0.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t byte() { return next_ < data_.size() ? data_[next_++] : 0; }
    std::uint16_t word() {
        std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    std::uint32_t dword() {
        std::uint32_t low = word();
        return low | std::uint32_t{word()} << 16;
    }
    std::span<const std::uint8_t> rest() const { return data_.subspan(std::min(next_, data_.size())); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t next_ = 0;
};

}  // namespace tova::fuzz
