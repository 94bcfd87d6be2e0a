// The tree tova-mount shows: each set a folder named by its name and stamp
// (or its contents at the root when there is one set), below it the archived
// paths with the drive letter as the first folder, names as Restore gives
// them on the host, and a report of what was found wrong. A path archived
// more than once shows the copy that Restore would leave under its name and
// the others as NAME.~1~, NAME.~2~, ... in archive order: nothing is hidden.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mount/index.h"

namespace tova::mount {

enum class NodeKind : std::uint8_t { directory, file, report };

inline constexpr std::uint32_t noNode = 0xFFFFFFFF;

struct Node {
    NodeKind kind = NodeKind::directory;
    std::string name;             // in the host's encoding
    std::uint32_t parent = noNode;
    std::vector<std::uint32_t> children;  // directories: sorted by name
    std::int64_t mtime = 0;       // seconds
    std::uint32_t set = 0;        // files and reports: the set (index into Index::sets)
    std::uint32_t file = 0;       // files: index into the set's files
};

struct Tree {
    std::vector<Node> nodes;      // [0] is the root
    std::unordered_map<std::string, std::uint32_t> byPath;  // "/", "/C", "/C/DOC/A.TXT"
    // Per set: the report's lines known at mount time (UTF-8, each ending in "\n").
    std::vector<std::string> reports;
    // Per set: the file node of each of its files (noNode for one not shown).
    std::vector<std::vector<std::uint32_t>> fileNodes;

    std::string pathOf(std::uint32_t node) const;
};

inline constexpr std::string_view reportName = "TOVA-REPORT.TXT";
inline constexpr std::string_view deletedFolder = ".deleted";

struct TreeSettings {
    bool showDeleted = false;   // -o deleted
    std::string source;         // as the user gave it, for the report
};

// The tree of `index`. Names are converted with the host's encoding (the
// locale's), as Restore converts them when it creates a file.
Tree buildTree(const Index& index, const TreeSettings& settings);

}  // namespace tova::mount
