// The files a source stands for, the directory lists in the WorkArea, and the
// size estimate.
#include "backup/sources.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "backup/backup_messages.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova {

std::uint32_t workAreaUsed = 0;

namespace {

bool hasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// "." and ".." stand for no directory. Other names that begin with a dot are
// ordinary (hidden) directories on this host, not entries to drop.
bool isDotEntry(std::string_view name) { return name == "." || name == ".."; }

bool isFileEntry(const FindData& entry) { return (entry.attributes & (attr::directory | attr::label)) == 0; }

bool isDirectoryToDescend(const FindData& entry) {
    return options.subdirectories && (entry.attributes & attr::directory) && !isDotEntry(entry.name);
}

// A backslash unless the path already ends with one of its own.
void appendSeparator(std::string& path) {
    if (path.empty() || path.back() != '\\' || dbcsByteType(path, path.size() - 1) == 2) path += '\\';
}

// A path the program would not form: passed over, its subtree not entered.
bool tooLong(const std::string& path, bool report) {
    if (path.size() <= pathLimit) return false;
    if (report) {
        errf(msg(text::pathTooLong).data(), path.c_str());
        noteShortfall();
    }
    return true;
}

// A directory whose files cannot be searched: they are lost to the backup.
void searchFailed(const char* directory, bool report) {
    if (!report) return;
    errf(msg(text::directoryFailed).data(), directory);
    noteShortfall();
}

DirNode* lastOf(DirNode* node) {
    while (node->next) node = node->next;
    return node;
}

// Nodes that the WorkArea has no room for go into blocks of the host's memory
// after it: the DOS limit of 64 KB is not this host's, and a tree is left out
// only when memory itself runs out.
constexpr std::uint32_t overflowParagraphs = 4096;
std::vector<MemoryBlock> overflow;
bool beyondWorkArea = false;    // the WorkArea is full: nodes go into the blocks
std::size_t overflowBlock = 0;  // the block nodes go into now (== size(): a new one)
std::size_t overflowUsed = 0;   // bytes taken of it

// Where the next node goes: `need` bytes aligned for a DirNode in `area` past
// `used`, or none.
std::uint8_t* placeIn(std::span<std::uint8_t> area, std::size_t& used, std::size_t need) {
    const auto base = reinterpret_cast<std::uintptr_t>(area.data());
    const std::size_t misalign = (base + used) % alignof(DirNode);
    const std::size_t start = used + (misalign ? alignof(DirNode) - misalign : 0);
    if (start > area.size() || area.size() - start < need) return nullptr;
    used = start + need;
    return area.data() + start;
}

std::uint8_t* placeBeyondWorkArea(std::size_t need) {
    for (;;) {
        if (overflowBlock < overflow.size()) {
            if (std::uint8_t* at = placeIn(overflow[overflowBlock].bytes(), overflowUsed, need)) return at;
            ++overflowBlock;
            overflowUsed = 0;
            continue;
        }
        const auto least = static_cast<std::uint32_t>((need + 15) / 16);
        MemoryBlock block = memory().allocate(std::max(overflowParagraphs, least));
        // Short of memory: a block for this one node, while there is one.
        if (!block) block = memory().allocate(least);
        if (!block) return nullptr;
        overflow.push_back(std::move(block));
    }
}

// How far the list has come, so that a directory passed over gives its nodes back.
struct ListMark {
    std::uint32_t workArea;
    bool beyond;
    std::size_t block, used;
};
ListMark listMark() { return {workAreaUsed, beyondWorkArea, overflowBlock, overflowUsed}; }
void backTo(const ListMark& mark) {
    workAreaUsed = mark.workArea;
    beyondWorkArea = mark.beyond;
    overflowBlock = mark.block;
    overflowUsed = mark.used;
}

}  // namespace

std::string_view directoryPart(std::string_view pattern) {
    for (std::size_t i = pattern.size(); i > 0; --i)
        if (pattern[i - 1] == '\\' && dbcsByteType(pattern, i - 1) != 2) return pattern.substr(0, i);
    if (pattern.size() >= 2 && pattern[1] == ':') return pattern.substr(0, 2);
    return {};
}

DirNode* addDirNode(std::string_view path) {
    const std::span<std::uint8_t> area = blocks.workArea.first(std::min<std::size_t>(blocks.workArea.size(), blocks.workAreaSize));
    const std::size_t need = sizeof(DirNode) + path.size() + 1;
    std::uint8_t* at = nullptr;
    if (!beyondWorkArea) {
        std::size_t used = workAreaUsed;
        at = placeIn(area, used, need);
        if (at)
            workAreaUsed = static_cast<std::uint32_t>(used);
        else
            beyondWorkArea = true;
    }
    if (!at) at = placeBeyondWorkArea(need);
    if (!at) return nullptr;

    char* name = reinterpret_cast<char*>(at + sizeof(DirNode));
    std::memcpy(name, path.data(), path.size());
    name[path.size()] = '\0';
    return std::construct_at(reinterpret_cast<DirNode*>(at), DirNode{name, nullptr});
}

int buildDirTree(std::string_view rootPath, DirNode*& first, bool report) {
    workAreaUsed = 0;
    overflow.clear();
    beyondWorkArea = false;
    overflowBlock = 0;
    overflowUsed = 0;
    first = addDirNode(rootPath);
    if (!first) return -1;
    if (options.subdirectories && scanSubdirectories(first, report) < 0) return -1;
    int count = 0;
    for (const DirNode* node = first; node; node = node->next) ++count;
    return count;
}

namespace {

constexpr int noRoom = -1;
constexpr int cannotSearch = -2;
constexpr int interrupted = -3;

int scan(DirNode* parent, bool report) {
    FileSystem& fs = fileSystem();
    std::string path(parent->name);
    appendSeparator(path);
    const std::size_t base = path.size();
    FindData entry;
    // The directory mask finds no hidden or system entry: such a directory is
    // entered only when a source names it.
    if (fs.findFirst(path + "*.*", attr::directory, entry) != 0) return cannotSearch;
    DirNode* last = parent;
    do {
        if (isDotEntry(entry.name) || !(entry.attributes & attr::directory)) continue;
        if (interruptRequested()) return interrupted;
        path.resize(base);
        path += entry.name;
        if (tooLong(path, report)) continue;
        const ListMark before = listMark();
        DirNode* node = addDirNode(path);
        if (!node) return noRoom;
        node->next = last->next;
        last->next = node;
        const int scanned = scan(node, report);
        if (scanned == noRoom || scanned == interrupted) return scanned;
        if (scanned == cannotSearch) {
            // Every directory but a drive's root finds its "." entry, so this
            // one cannot be read: it alone is passed over, not the whole tree
            // it lies in.
            searchFailed(node->name, report);
            last->next = nullptr;
            backTo(before);
            continue;
        }
        last = lastOf(node);
    } while (fs.findNext(entry) == 0);
    return 0;
}

}  // namespace

int scanSubdirectories(DirNode* parent, bool report) { return scan(parent, report) < 0 ? -1 : 0; }

namespace {

// A reported walk during which the searches passed over a file the user may
// have chosen (each with its line) has not saved all that was asked for.
class PassOversNoted {
public:
    explicit PassOversNoted(bool report) : report_(report), before_(fileSystem().passedOverFiles()) {}
    ~PassOversNoted() {
        if (report_ && fileSystem().passedOverFiles() != before_) noteShortfall();
    }
    PassOversNoted(const PassOversNoted&) = delete;
    PassOversNoted& operator=(const PassOversNoted&) = delete;

private:
    bool report_;
    std::uint64_t before_;
};

// A directory left out whole: the caller's line names the source; this one
// names the directory.
void leftOut(std::string_view directory, bool report) {
    if (!report) return;
    errf(msg(text::directoryLeftOut).data(), std::string(directory).c_str());
    noteShortfall();
}

}  // namespace

int walkSource(std::string_view source, SourceVisitor& visitor) {
    FileSystem& fs = fileSystem();
    PassOversNoted passOvers(visitor.report);
    FindData entry;
    if (fs.findFirst(source, attr::all, entry) != 0) return 1;
    const bool wildcard = hasWildcard(source);
    const std::string_view directory = directoryPart(source);
    do {
        if (isDirectoryToDescend(entry)) {
            std::string root(directory);
            root += entry.name;
            if (tooLong(root, visitor.report)) continue;
            DirNode* first = nullptr;
            if (buildDirTree(root, first, visitor.report) < 0) {
                if (interruptRequested()) return -1;
                visitor.listFailed();
                leftOut(root, visitor.report);
                continue;
            }
            visitor.listBuilt(*first);
            for (const DirNode* node = first; node; node = node->next) {
                std::string path(node->name);
                appendSeparator(path);
                const std::size_t base = path.size();
                FindData found;
                if (fs.findFirst(path + "*.*", attr::all, found) != 0) {
                    // It could be searched while the list was built: its
                    // files are lost to this backup, not absent.
                    searchFailed(node->name, visitor.report);
                    continue;
                }
                do {
                    if (!isFileEntry(found)) continue;
                    path.resize(base);
                    path += found.name;
                    if (tooLong(path, visitor.report)) continue;
                    // An empty file is no copy with a key check of its own.
                    if (interruptRequested()) return -1;
                    if (visitor.file(path, found, true) < 0) return -1;
                } while (fs.findNext(found) == 0);
            }
        } else if (isFileEntry(entry)) {
            std::string path = wildcard ? std::string(directory) + entry.name : std::string(source);
            if (tooLong(path, visitor.report)) continue;
            if (interruptRequested()) return -1;
            if (visitor.file(path, entry, false) < 0) return -1;
        }
    } while (fs.findNext(entry) == 0);
    return 0;
}

namespace {

class Estimate : public SourceVisitor {
public:
    explicit Estimate(std::string_view source) : source_(source) {}
    int file(std::string_view path, const FindData& entry, bool inList) override {
        const std::int64_t fixed = options.pack ? 23 : 18;
        // A file matched by the source counts the source as written, with its
        // wildcards and without a terminator.
        const std::size_t name = inList ? path.size() + 1 : source_.size();
        total += fixed + static_cast<std::int64_t>(name) + entry.size;
        return 0;
    }
    std::int64_t total = 0;

private:
    std::string_view source_;
};

}  // namespace

int estimateBackupSize() {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < options.sourceCount; ++i) {
        Estimate estimate(options.sources[i]);
        // Broken off (SIGINT, SIGTERM): no total of part of the sources.
        if (walkSource(options.sources[i], estimate) < 0) return -1;
        total += estimate.total;
    }
    outf(text::totalFileSize.data(), static_cast<long long>(total));
    if (options.diskSizeGiven && options.diskSize > 0)
        outf(text::aboutDisks.data(), static_cast<long long>(total / options.diskSize + 1));
    outText("\n");
    // With -a the total counts files that are not taken: the bytes done alone tell.
    progressBegin(options.archiveOnly ? 0 : total);
    return 0;
}

}  // namespace tova
