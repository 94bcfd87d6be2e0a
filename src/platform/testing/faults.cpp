/*
 * Wraps a file system so that chosen operations fail while the others go through. An operation
 * that can be failed first works out its drive, from the path, the handle or the search, and asks
 * strike(), which counts it and applies the rules. A struck operation returns -1 without reaching
 * the inner system, except in close(). Handles and searches are noted when they are opened here,
 * because later calls on them carry no path; the noted position also serves the short writes.
 */
#include "platform/testing/faults.h"

#include <algorithm>

namespace tova::testing {

void FaultFileSystem::failOn(FsOp op, int drive, int nth, std::optional<std::uint16_t> code,
                             int times) {
    // nth becomes the number of matching operations to let through: 3 lets two pass, 1 lets none.
    rules_.push_back(Rule{op, drive, std::max(0, nth - 1), times, code});
}

void FaultFileSystem::shortWritesAt(int drive, std::int64_t byte) { shortAt_[drive] = byte; }

void FaultFileSystem::clear() {
    // Counts, noted handles and injected_ stay, so count() still covers the whole run.
    rules_.clear();
    shortAt_.clear();
}

int FaultFileSystem::count(FsOp op, int drive) const {
    auto it = counts_.find({static_cast<int>(op), drive});
    return it == counts_.end() ? 0 : it->second;
}

std::string FaultFileSystem::lastError() {
    // lastInjected_ describes the latest operation that went through strike(), so the injected
    // text lasts only until the next one.
    return lastInjected_ ? "injected fault" : inner_.lastError();
}

int FaultFileSystem::driveOf(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') {
        char c = path[0];
        if (c >= 'a' && c <= 'z') return c - 'a';
        if (c >= 'A' && c <= 'Z') return c - 'A';
    }
    return inner_.currentDrive();
}

int FaultFileSystem::driveOfHandle(DosHandle handle) const {
    auto it = handles_.find(handle);
    // A handle not opened through this layer is counted under drive -1, so rules for real drives
    // pass it by.
    return it == handles_.end() ? -1 : it->second.drive;
}

bool FaultFileSystem::strike(FsOp op, int drive) {
    ++counts_[{static_cast<int>(op), drive}];
    lastInjected_ = false;
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->op != op || it->drive != drive) continue;
        // A rule still counting down does not end the loop, so several rules can count the same
        // operation; rules after the one that strikes do not see it. With nth 3 and times 2, calls
        // 1 and 2 pass, 3 and 4 fail, and 5 passes.
        if (it->countdown > 0) {
            --it->countdown;
            continue;
        }
        // Copied first, because erase() below destroys the rule that holds it.
        std::optional<std::uint16_t> code = it->code;
        if (it->times > 0 && --it->times == 0) rules_.erase(it);
        ++injected_;
        lastInjected_ = true;
        if (code) raiseDiskError(drive, *code);
        return true;
    }
    return false;
}

DosHandle FaultFileSystem::create(std::string_view path, OpenMode mode, CreateMode how) {
    int drive = driveOf(path);
    if (strike(FsOp::create, drive)) return -1;
    DosHandle h = inner_.create(path, mode, how);
    if (h >= 0) handles_[h] = Handle{drive, 0};
    return h;
}

DosHandle FaultFileSystem::open(std::string_view path, OpenMode mode, bool text) {
    int drive = driveOf(path);
    if (strike(FsOp::open, drive)) return -1;
    DosHandle h = inner_.open(path, mode, text);
    if (h >= 0) handles_[h] = Handle{drive, 0};
    return h;
}

std::int32_t FaultFileSystem::read(DosHandle handle, std::span<std::uint8_t> buffer) {
    if (strike(FsOp::read, driveOfHandle(handle))) return -1;
    std::int32_t n = inner_.read(handle, buffer);
    if (auto it = handles_.find(handle); it != handles_.end() && n > 0) it->second.position += n;
    return n;
}

std::int32_t FaultFileSystem::write(DosHandle handle, std::span<const std::uint8_t> buffer) {
    int drive = driveOfHandle(handle);
    if (strike(FsOp::write, drive)) return -1;
    auto it = handles_.find(handle);
    if (it != handles_.end()) {
        if (auto limit = shortAt_.find(drive); limit != shortAt_.end()) {
            // With the limit at 100 and the handle at 90, a write of 30 bytes is cut to 10 and the
            // next one to 0. The caller sees a short count, not -1, and injected() does not rise.
            std::int64_t room = std::max<std::int64_t>(0, limit->second - it->second.position);
            if (room < static_cast<std::int64_t>(buffer.size()))
                buffer = buffer.first(static_cast<std::size_t>(room));
        }
    }
    std::int32_t n = inner_.write(handle, buffer);
    if (it != handles_.end() && n > 0) it->second.position += n;
    return n;
}

std::int32_t FaultFileSystem::seek(DosHandle handle, std::int32_t offset, Whence whence) {
    if (strike(FsOp::seek, driveOfHandle(handle))) return -1;
    std::int32_t p = inner_.seek(handle, offset, whence);
    // The inner result is the absolute position, so whence needs no handling here.
    if (auto it = handles_.find(handle); it != handles_.end() && p >= 0) it->second.position = p;
    return p;
}

int FaultFileSystem::close(DosHandle handle) {
    bool fails = strike(FsOp::close, driveOfHandle(handle));
    // The drive had to be looked up before this entry goes. It goes even on an injected failure,
    // because the inner close() still runs and the handle number may be given out again.
    handles_.erase(handle);
    int r = inner_.close(handle);
    return fails ? -1 : r;
}

int FaultFileSystem::remove(std::string_view path) {
    if (strike(FsOp::remove, driveOf(path))) return -1;
    return inner_.remove(path);
}

int FaultFileSystem::rename(std::string_view from, std::string_view to) {
    // The source's drive decides; a rule on the target's drive does not act here.
    if (strike(FsOp::rename, driveOf(from))) return -1;
    return inner_.rename(from, to);
}

int FaultFileSystem::replace(std::string_view from, std::string_view to) {
    if (strike(FsOp::replace, driveOf(from))) return -1;
    return inner_.replace(from, to);
}

int FaultFileSystem::makeDirectory(std::string_view path) {
    if (strike(FsOp::makeDirectory, driveOf(path))) return -1;
    return inner_.makeDirectory(path);
}

int FaultFileSystem::setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) {
    if (strike(FsOp::setDateTime, driveOfHandle(handle))) return -1;
    return inner_.setFileDateTime(handle, date, time);
}

int FaultFileSystem::setFileAttributes(std::string_view path, std::uint8_t attributes) {
    if (strike(FsOp::setAttributes, driveOf(path))) return -1;
    return inner_.setFileAttributes(path, attributes);
}

int FaultFileSystem::setHandleAttributes(DosHandle handle, std::uint8_t attributes) {
    if (strike(FsOp::setAttributes, driveOfHandle(handle))) return -1;
    return inner_.setHandleAttributes(handle, attributes);
}

int FaultFileSystem::fileIdentity(std::string_view path, FileIdentity& identity) {
    if (strike(FsOp::identify, driveOf(path))) return -1;
    return inner_.fileIdentity(path, identity);
}

int FaultFileSystem::mediaFiles(int drive, Media which, std::vector<MediumFile>& files) {
    if (strike(FsOp::identify, drive)) return -1;
    return inner_.mediaFiles(drive, which, files);
}

int FaultFileSystem::findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) {
    int drive = driveOf(pattern);
    if (strike(FsOp::find, drive)) return -1;
    int r = inner_.findFirst(pattern, mask, entry);
    // The address of the search object lets findNext() find the drive again. Assignment also
    // overwrites what an abandoned search left under an address that is used again.
    if (r == 0) searches_[entry.search.get()] = drive;
    return r;
}

int FaultFileSystem::lookAt(std::string_view path, FindData& entry) {
    if (strike(FsOp::find, driveOf(path))) return -1;
    return inner_.lookAt(path, entry);
}

int FaultFileSystem::findNext(FindData& entry) {
    auto it = searches_.find(entry.search.get());
    int drive = it == searches_.end() ? inner_.currentDrive() : it->second;
    // Failing before the inner call leaves the entry where it was, so the caller can go on with
    // the same search.
    if (strike(FsOp::find, drive)) return -1;
    int r = inner_.findNext(entry);
    if (r != 0 && it != searches_.end()) searches_.erase(it);
    return r;
}

}  // namespace tova::testing
