/*
 * Keeps a DOS-like file system in containers keyed by full path. Paths from callers go through
 * full() first, so that a file has one key and the helpers can rely on the form A:\DIR\NAME. An
 * open handle holds that path and a position, not a pointer to the file: read(), write() and
 * seek() look the file up each time, and rename() and replace() must therefore correct the paths
 * in open_. A date or attributes set on a handle wait there until close(). Searches walk a
 * snapshot taken by findFirst().
 */
#include "platform/testing/memory_fs.h"

#include <algorithm>

#include "platform/names.h"

namespace tova::testing {

namespace {

// The largest offset that seek() can return in its std::int32_t.
constexpr std::int64_t maxFileSize = 0x7FFFFFFF;

int driveOf(const std::string& fullPath) { return fullPath[0] - 'A'; }

// Never splits at the second byte of a double-byte character.
std::string parentOf(const std::string& fullPath) {
    auto slash = names::lastSeparator(fullPath);
    return fullPath.substr(0, slash == 2 ? 3 : slash);
}

std::string nameOf(const std::string& fullPath) {
    return fullPath.substr(names::lastSeparator(fullPath) + 1);
}

struct Search {
    // Filled once by findFirst(), so files created or removed later do not change a search already
    // begun.
    std::vector<FindData> entries;
};

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    return names::wildcardMatch(pattern, name);
}

std::string MemoryFileSystem::full(std::string_view path) const {
    std::string p = upperPath(path);
    std::string drivePart;
    std::string_view rest = p;
    if (p.size() >= 2 && p[1] == ':') {
        drivePart = p.substr(0, 2);
        rest.remove_prefix(2);
    } else {
        drivePart = std::string(1, static_cast<char>('A' + drive)) + ":";
    }
    std::vector<std::string> parts;
    // A path without a leading separator starts at the current directory of its own drive, not of
    // the default drive: with A: at SUB, A:X becomes A:\SUB\X. A drive with no entry is at its
    // root.
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
        auto it = currentDirs.find(drivePart[0] - 'A');
        if (it != currentDirs.end())
            for (auto part : names::splitDosPath(it->second))
                if (!part.empty()) parts.emplace_back(part);
    }
    names::resolvePath(rest, parts);
    std::string full = drivePart + "\\";
    for (std::size_t i = 0; i < parts.size(); ++i) full += (i ? "\\" : "") + parts[i];
    return full;
}

DosHandle MemoryFileSystem::newHandle(Open open) {
    // The lowest free number from 5 up is taken, so the number of a closed handle comes back into
    // use.
    DosHandle h = 5;
    while (open_.count(h)) ++h;
    open_[h] = std::move(open);
    return h;
}

MemoryFileSystem::File* MemoryFileSystem::fileOf(const Open& open) {
    // Null once the file has been removed. If another file has since been created under the same
    // path, the handle reaches that one.
    auto it = files.find(open.path);
    return it == files.end() ? nullptr : &it->second;
}

bool MemoryFileSystem::driveExists(int d) const {
    // An empty list means that every drive exists.
    return drives.empty() || std::find(drives.begin(), drives.end(), d) != drives.end();
}

void MemoryFileSystem::addFile(std::string path, std::string content, std::uint8_t attributes) {
    std::string p = full(path);
    File f;
    f.bytes.assign(content.begin(), content.end());
    f.attributes = attributes;
    // Setting up a file this way skips the checks of create(): name, drive, read-only and
    // capacity. It also gives a new identity when the path was already there.
    f.id = ++lastId_;
    files[p] = std::move(f);
    // Adds the missing parents up to the root; emplace() leaves a directory that is already there
    // with its attributes.
    for (std::string dir = parentOf(p); dir.size() > 3; dir = parentOf(dir))
        directories.emplace(dir, attr::directory);
}

std::string MemoryFileSystem::content(const std::string& path) const {
    auto it = files.find(full(path));
    // A missing file and an empty one look the same to the caller.
    return it == files.end() ? std::string() : std::string(it->second.bytes.begin(), it->second.bytes.end());
}

std::int64_t MemoryFileSystem::used(int d) const {
    // Only file contents take room: directories cost nothing and sizes are not rounded up.
    std::int64_t sum = 0;
    for (const auto& [path, f] : files)
        if (driveOf(path) == d) sum += static_cast<std::int64_t>(f.bytes.size());
    return sum;
}

DosHandle MemoryFileSystem::create(std::string_view path, OpenMode mode, CreateMode how) {
    std::string p = full(path);
    if (!driveExists(driveOf(p)) || p.size() <= 3 || directories.count(p)) return -1;
    if (!names::isAllowedDosName(nameOf(p))) return -1;
    std::string parent = parentOf(p);
    // The root has no entry in directories, so only deeper parents are looked up.
    if (parent.size() > 3 && !directories.count(parent)) return -1;
    std::uint64_t id = ++lastId_;
    if (auto it = files.find(p); it != files.end()) {
        if (how != CreateMode::replace || (it->second.attributes & attr::readOnly)) return -1;
        // Content, attributes and date start afresh below, but the identity must survive.
        id = it->second.id;  // emptied, still the same file
    }
    files[p] = File{};
    files[p].id = id;
    return newHandle(Open{p, mode, false, 0, {}, {}});
}

DosHandle MemoryFileSystem::open(std::string_view path, OpenMode mode, bool text) {
    std::string p = full(path);
    auto it = files.find(p);
    if (!driveExists(driveOf(p)) || it == files.end()) return -1;
    // A read-only file opens for reading alone. The check is made here and not in write(), so a
    // handle opened earlier can go on writing.
    if (mode != OpenMode::read && (it->second.attributes & attr::readOnly)) return -1;
    return newHandle(Open{p, mode, text, 0, {}, {}});
}

std::int32_t MemoryFileSystem::read(DosHandle handle, std::span<std::uint8_t> buffer) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.mode == OpenMode::write) return -1;
    File* f = fileOf(it->second);
    if (!f) return -1;  // deleted while open
    auto& bytes = f->bytes;
    // The position counts stored bytes, while n counts those handed over. In text mode, a 4-byte
    // read of A B CR LF C D gives A B LF C and leaves the position at 5.
    std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), maxFileSize);
    std::int32_t n = 0;
    while (static_cast<std::size_t>(n) < buffer.size() && it->second.position < end) {
        std::uint8_t c = bytes[static_cast<std::size_t>(it->second.position)];
        // The position stays on this byte, so later text reads return 0 as at the end of the file.
        if (it->second.text && c == 0x1A) break;
        ++it->second.position;
        if (it->second.text && c == '\r') continue;
        buffer[static_cast<std::size_t>(n++)] = c;
    }
    return n;
}

std::int32_t MemoryFileSystem::write(DosHandle handle, std::span<const std::uint8_t> buffer) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.mode == OpenMode::read) return -1;
    File* f = fileOf(it->second);
    if (!f) return -1;
    auto& bytes = f->bytes;
    std::int64_t pos = it->second.position;
    std::int64_t size = static_cast<std::int64_t>(bytes.size());
    // No file grows past byte 2^31 - 1, and the drive holds only so much.
    std::int64_t limit = maxFileSize;
    // The file may grow by the room left on the drive: with a capacity of 100, 90 used and this
    // file at 40, the limit is 50, so 30 bytes at position 40 are cut to 10. max() keeps the
    // existing bytes open to overwriting even when the drive is overfull.
    if (auto cap = capacity.find(driveOf(it->second.path)); cap != capacity.end())
        limit = std::min(limit, std::max(size, size + cap->second - used(driveOf(it->second.path))));
    std::int64_t fits = std::clamp<std::int64_t>(limit - pos, 0, static_cast<std::int64_t>(buffer.size()));
    // After a seek past the end this also fills the gap with zero bytes, so that the copy starts
    // inside the vector.
    if (pos + fits > size) bytes.resize(static_cast<std::size_t>(pos + fits));
    std::copy_n(buffer.begin(), fits, bytes.begin() + pos);
    it->second.position += fits;
    return static_cast<std::int32_t>(fits);
}

std::int32_t MemoryFileSystem::seek(DosHandle handle, std::int32_t offset, Whence whence) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    File* f = fileOf(it->second);
    if (!f) return -1;
    std::int64_t base = whence == Whence::set       ? 0
                        : whence == Whence::current ? it->second.position
                                                    : static_cast<std::int64_t>(f->bytes.size());
    // Summed in 64 bits, so the range check sees the true value. A position past the end is
    // accepted and the file keeps its size until a write; a refused seek leaves the position
    // alone.
    std::int64_t pos = base + offset;
    if (pos < 0 || pos > maxFileSize) return -1;
    it->second.position = pos;
    return static_cast<std::int32_t>(pos);
}

int MemoryFileSystem::close(DosHandle handle) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    // What was set on the handle reaches the file only now. If the file has been removed there is
    // nothing to change, and the close still succeeds.
    if (File* f = fileOf(it->second); f && it->second.stamp) {
        f->date = it->second.stamp->first;
        f->time = it->second.stamp->second;
    }
    if (File* f = fileOf(it->second); f && it->second.attributes)
        f->attributes = *it->second.attributes & names::settableAttributes;
    open_.erase(it);
    return 0;
}

int MemoryFileSystem::remove(std::string_view path) {
    auto it = files.find(full(path));
    // Open handles do not prevent removal; their next read, write or seek finds no file and fails.
    if (it == files.end() || (it->second.attributes & attr::readOnly)) return -1;
    files.erase(it);
    return 0;
}

int MemoryFileSystem::rename(std::string_view from, std::string_view to) {
    std::string f = full(from), t = full(to);
    auto it = files.find(f);
    // Directories are not in files, so they cannot be renamed. Renaming a file to its own name
    // fails too, because the target exists.
    if (it == files.end() || files.count(t) || directories.count(t) || driveOf(f) != driveOf(t))
        return -1;
    std::string parent = parentOf(t);
    if (!names::isAllowedDosName(nameOf(t)) || (parent.size() > 3 && !directories.count(parent)))
        return -1;
    files[t] = std::move(it->second);
    files.erase(f);
    // Handles find their file by path, so those open on it must follow it to the new name.
    for (auto& [h, o] : open_)
        if (o.path == f) o.path = t;
    return 0;
}

int MemoryFileSystem::replace(std::string_view from, std::string_view to) {
    std::string f = full(from), t = full(to);
    auto old = files.find(t);
    if (old == files.end()) return rename(from, to);
    // Must come before the move, which would otherwise be followed by erasing the only entry.
    if (f == t) return files.count(f) ? 0 : -1;
    auto it = files.find(f);
    if (it == files.end() || (old->second.attributes & attr::readOnly)) return -1;
    // The whole file moves over, with its date, attributes and identity; those of the old target
    // are gone. Handles open on the target keep their path and now reach the new content.
    old->second = std::move(it->second);
    files.erase(it);
    for (auto& [h, o] : open_)
        if (o.path == f) o.path = t;
    return 0;
}

int MemoryFileSystem::makeDirectory(std::string_view path) {
    std::string p = full(path);
    if (p.size() <= 3 || files.count(p) || directories.count(p)) return -1;
    if (!names::isAllowedDosName(nameOf(p))) return -1;
    std::string parent = parentOf(p);
    // Makes one level only: the parent must already exist.
    if (parent.size() > 3 && !directories.count(parent)) return -1;
    directories[p] = attr::directory;
    return 0;
}

int MemoryFileSystem::setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    // Kept on the handle for close(); until then a search still shows the old date.
    it->second.stamp = std::make_pair(date, time);
    return 0;
}

int MemoryFileSystem::setFileAttributes(std::string_view path, std::uint8_t attributes) {
    std::string p = full(path);
    constexpr std::uint8_t kept = names::settableAttributes;
    if (auto it = files.find(p); it != files.end()) {
        it->second.attributes = attributes & kept;
        return 0;
    }
    if (auto it = directories.find(p); it != directories.end()) {
        // The directory bit is put back, because findFirst() reports these attributes and tests
        // them against the mask.
        it->second = static_cast<std::uint8_t>((attributes & kept) | attr::directory);
        return 0;
    }
    return -1;
}

int MemoryFileSystem::setHandleAttributes(DosHandle handle, std::uint8_t attributes) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    it->second.attributes = attributes;
    return 0;
}

int MemoryFileSystem::fileIdentity(std::string_view path, FileIdentity& identity) {
    auto it = files.find(full(path));
    if (it == files.end()) return -1;
    // The id stays with a file through rename() and through being emptied by create(), so two
    // paths can be compared over time.
    identity = FileIdentity{0, it->second.id, 0};
    return 0;
}

int MemoryFileSystem::mediaFiles(int d, Media, std::vector<MediumFile>& out) {
    out.clear();
    if (!driveExists(d)) return -1;
    // A parent of 3 characters is the root, so files in subdirectories are left out.
    for (const auto& [path, f] : files)
        if (driveOf(path) == d && parentOf(path).size() == 3) out.push_back(MediumFile{nameOf(path), {0, f.id, 0}});
    return 0;
}

int MemoryFileSystem::findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) {
    // The last component keeps its wildcards; full() would fold "." in it.
    std::string_view last = pattern.substr(names::lastSeparator(pattern) + 1);
    // Without a separator the drive prefix is still part of the last component: A:*.TXT splits
    // into A: and *.TXT, and full() then turns A: into that drive's current directory. The pointer
    // comparison limits this to the start of the pattern.
    if (last.size() >= 2 && last[1] == ':' && last.data() == pattern.data()) last.remove_prefix(2);
    std::string dir = full(pattern.substr(0, pattern.size() - last.size()));
    if (!driveExists(driveOf(dir))) return -1;
    std::string namePattern = upperPath(last);
    auto search = std::make_shared<Search>();
    auto consider = [&](const std::string& path, std::uint8_t attributes, const File* f) {
        // Takes direct children only. The size test leaves out the directory itself, since the
        // root counts as its own parent.
        if (parentOf(path) != dir || path.size() <= dir.size()) return;
        std::string name = nameOf(path);
        if (!wildcardMatch(namePattern, name)) return;
        if (!names::maskTakes(mask, attributes)) return;
        FindData d;
        d.name = name;
        d.attributes = attributes;
        if (f) {
            d.size = static_cast<std::int64_t>(f->bytes.size());
            d.date = f->date;
            d.time = f->time;
        }
        search->entries.push_back(std::move(d));
    };
    for (const auto& [path, a] : directories) consider(path, a, nullptr);
    for (const auto& [path, f] : files) consider(path, f.attributes, &f);
    // Files and directories are sorted together by name, so results do not depend on the order in
    // which they were collected.
    std::sort(search->entries.begin(), search->entries.end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    // Every directory but the root begins with . and .., as on DOS.
    if (dir.size() > 3 && (mask & attr::directory)) {
        // Added after the sort so that they stay in front, and only if the pattern matches them.
        std::vector<FindData> withDots;
        for (const char* dot : {".", ".."}) {
            if (!wildcardMatch(namePattern, dot)) continue;
            FindData d;
            d.name = dot;
            d.attributes = attr::directory;
            withDots.push_back(std::move(d));
        }
        withDots.insert(withDots.end(), search->entries.begin(), search->entries.end());
        search->entries = std::move(withDots);
    }
    if (search->entries.empty()) return -1;
    entry = search->entries[0];
    entry.search = search;
    // The place in the list lives in the caller's entry, not in the shared snapshot, so copies of
    // an entry advance independently.
    entry.next = 1;
    return 0;
}

int MemoryFileSystem::findNext(FindData& entry) {
    auto search = std::static_pointer_cast<const Search>(entry.search);
    if (!search || entry.next >= search->entries.size()) return -1;
    std::size_t next = entry.next + 1;
    // The stored entries carry no search of their own, so the assignment below would lose both the
    // snapshot and the place; they are saved first and put back. At the end of the list the entry
    // is left untouched.
    auto keep = entry.search;
    entry = search->entries[entry.next];
    entry.search = keep;
    entry.next = next;
    return 0;
}

int MemoryFileSystem::currentDirectory(int d, std::string& directory) {
    if (!driveExists(d)) return -1;
    auto it = currentDirs.find(d);
    directory = it == currentDirs.end() ? "" : it->second;
    return 0;
}

}  // namespace tova::testing
