#include "platform/testing/memory_fs.h"

#include <algorithm>

#include "front/options.h"

namespace tova::testing {

namespace {

std::string upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(upperByte(static_cast<std::uint8_t>(c)));
    return r;
}

int driveOf(const std::string& fullPath) { return fullPath[0] - 'A'; }

std::string parentOf(const std::string& fullPath) {
    auto slash = fullPath.rfind('\\');
    return fullPath.substr(0, slash == 2 ? 3 : slash);
}

struct Search {
    std::vector<FindData> entries;
};

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    if (pattern == "*.*") return true;
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == '?' || upperByte(static_cast<std::uint8_t>(pattern[p])) ==
                                      upperByte(static_cast<std::uint8_t>(name[n])))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string MemoryFileSystem::full(std::string_view path) const {
    std::string p = upper(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    std::string drivePart;
    if (p.size() >= 2 && p[1] == ':') {
        drivePart = p.substr(0, 2);
        p = p.substr(2);
    } else {
        drivePart = std::string(1, static_cast<char>('A' + drive)) + ":";
    }
    if (p.empty() || p[0] != '\\') {
        auto it = currentDirs.find(drivePart[0] - 'A');
        std::string cwd = it == currentDirs.end() ? "" : it->second;
        p = "\\" + cwd + (cwd.empty() || p.empty() ? "" : "\\") + p;
    }
    return drivePart + p;
}

bool MemoryFileSystem::driveExists(int d) const {
    return drives.empty() || std::find(drives.begin(), drives.end(), d) != drives.end();
}

void MemoryFileSystem::addFile(std::string path, std::string content, std::uint8_t attributes) {
    std::string p = full(path);
    File f;
    f.bytes.assign(content.begin(), content.end());
    f.attributes = attributes;
    files[p] = std::move(f);
    for (std::string dir = parentOf(p); dir.size() > 3; dir = parentOf(dir))
        directories.emplace(dir, attr::directory);
}

std::string MemoryFileSystem::content(const std::string& path) const {
    auto it = files.find(full(path));
    return it == files.end() ? std::string() : std::string(it->second.bytes.begin(), it->second.bytes.end());
}

std::int64_t MemoryFileSystem::used(int d) const {
    std::int64_t sum = 0;
    for (const auto& [path, f] : files)
        if (driveOf(path) == d) sum += static_cast<std::int64_t>(f.bytes.size());
    return sum;
}

DosHandle MemoryFileSystem::create(std::string_view path, OpenMode mode, CreateMode how) {
    std::string p = full(path);
    if (!driveExists(driveOf(p)) || directories.count(p)) return -1;
    std::string parent = parentOf(p);
    if (parent.size() > 3 && !directories.count(parent)) return -1;
    if (how == CreateMode::exclusive && files.count(p)) return -1;
    files[p] = File{};
    DosHandle h = nextHandle_++;
    open_[h] = Open{p, mode, false, 0, {}};
    return h;
}

DosHandle MemoryFileSystem::open(std::string_view path, OpenMode mode, bool text) {
    std::string p = full(path);
    if (!driveExists(driveOf(p)) || !files.count(p)) return -1;
    DosHandle h = nextHandle_++;
    open_[h] = Open{p, mode, text, 0, {}};
    return h;
}

std::int32_t MemoryFileSystem::read(DosHandle handle, std::span<std::uint8_t> buffer) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.mode == OpenMode::write) return -1;
    auto& bytes = files[it->second.path].bytes;
    std::int32_t n = 0;
    while (static_cast<std::size_t>(n) < buffer.size() &&
           it->second.position < static_cast<std::int64_t>(bytes.size())) {
        std::uint8_t c = bytes[static_cast<std::size_t>(it->second.position)];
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
    auto& bytes = files[it->second.path].bytes;
    std::int64_t pos = it->second.position;
    std::int64_t size = static_cast<std::int64_t>(bytes.size());
    std::int64_t want = static_cast<std::int64_t>(buffer.size());
    std::int64_t fits = want;
    if (auto cap = capacity.find(driveOf(it->second.path)); cap != capacity.end()) {
        std::int64_t growth = std::max<std::int64_t>(0, pos + want - size);
        std::int64_t room = cap->second - used(driveOf(it->second.path));
        if (growth > room) fits = std::max<std::int64_t>(0, want - (growth - std::max<std::int64_t>(0, room)));
    }
    if (pos + fits > size) bytes.resize(static_cast<std::size_t>(pos + fits));
    std::copy_n(buffer.begin(), fits, bytes.begin() + pos);
    it->second.position += fits;
    return static_cast<std::int32_t>(fits);
}

std::int32_t MemoryFileSystem::seek(DosHandle handle, std::int32_t offset, Whence whence) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    std::int64_t base = whence == Whence::set ? 0
                        : whence == Whence::current
                            ? it->second.position
                            : static_cast<std::int64_t>(files[it->second.path].bytes.size());
    std::int64_t pos = base + offset;
    if (pos < 0 || pos > 0x7FFFFFFF) return -1;
    it->second.position = pos;
    return static_cast<std::int32_t>(pos);
}

int MemoryFileSystem::close(DosHandle handle) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    if (it->second.stamp) {
        auto& f = files[it->second.path];
        f.date = it->second.stamp->first;
        f.time = it->second.stamp->second;
    }
    open_.erase(it);
    return 0;
}

int MemoryFileSystem::remove(std::string_view path) { return files.erase(full(path)) ? 0 : -1; }

int MemoryFileSystem::rename(std::string_view from, std::string_view to) {
    std::string f = full(from), t = full(to);
    auto it = files.find(f);
    if (it == files.end() || files.count(t) || directories.count(t)) return -1;
    files[t] = std::move(it->second);
    files.erase(f);
    return 0;
}

int MemoryFileSystem::makeDirectory(std::string_view path) {
    std::string p = full(path);
    if (p.size() <= 3 || files.count(p) || directories.count(p)) return -1;
    std::string parent = parentOf(p);
    if (parent.size() > 3 && !directories.count(parent)) return -1;
    directories[p] = attr::directory;
    return 0;
}

int MemoryFileSystem::setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    it->second.stamp = std::make_pair(date, time);
    return 0;
}

int MemoryFileSystem::setFileAttributes(std::string_view path, std::uint8_t attributes) {
    auto it = files.find(full(path));
    if (it == files.end()) return -1;
    it->second.attributes = attributes;
    return 0;
}

int MemoryFileSystem::findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) {
    std::string p = full(pattern);
    if (!driveExists(driveOf(p))) return -1;
    std::string dir = parentOf(p);
    std::string namePattern = p.substr(p.rfind('\\') + 1);
    auto search = std::make_shared<Search>();
    auto consider = [&](const std::string& path, std::uint8_t attributes, const File* f) {
        if (parentOf(path) != dir || path.size() <= dir.size()) return;
        std::string name = path.substr(path.rfind('\\') + 1);
        if (!wildcardMatch(namePattern, name)) return;
        if ((attributes & (attr::hidden | attr::system | attr::directory)) & ~mask) return;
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
    std::sort(search->entries.begin(), search->entries.end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    // Every directory but the root begins with . and .., as on DOS.
    if (dir.size() > 3 && (mask & attr::directory) && wildcardMatch(namePattern, ".")) {
        std::vector<FindData> withDots(2);
        withDots[0].name.assign(1, '.');
        withDots[1].name.assign(2, '.');
        withDots[0].attributes = withDots[1].attributes = attr::directory;
        withDots.insert(withDots.end(), search->entries.begin(), search->entries.end());
        search->entries = std::move(withDots);
    }
    if (search->entries.empty()) return -1;
    entry = search->entries[0];
    entry.search = search;
    entry.next = 1;
    return 0;
}

int MemoryFileSystem::findNext(FindData& entry) {
    auto search = std::static_pointer_cast<const Search>(entry.search);
    if (!search || entry.next >= search->entries.size()) return -1;
    std::size_t next = entry.next + 1;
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
