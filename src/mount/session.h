// One mount of a source: the run-wide records and host services the reading
// code needs (drives, the answering console, clock, memory blocks), the
// index read at mount time, the tree shown and the reader of its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mount/answers.h"
#include "mount/index.h"
#include "mount/reader.h"
#include "mount/tree.h"
#include "platform/dos.h"

namespace tova::mount {

struct MountSettings {
    std::string source;           // SOURCE as given
    bool showDeleted = false;     // -o deleted
    bool salvage = false;         // -o salvage
    bool verify = false;          // -o verify
    std::int64_t cacheBytes = 64 * 1024 * 1024;  // -o cache=SIZE
    std::string temporaryDirectory;  // for unpacked files that do not fit in memory; "" = the system's
};

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Installs the services, reads the source and builds the tree. 0, or -1
    // with `error` saying why nothing can be shown.
    int open(const MountSettings& settings, std::string& error);

    const Index& index() const { return index_; }
    const Tree& tree() const { return tree_; }
    Reader& reader() { return *reader_; }
    // One line per set for the terminal: what was found, and where the report is.
    std::string summary() const;

private:
    MountSettings settings_;
    std::unique_ptr<FileSystem> fileSystem_;
    std::unique_ptr<AnsweringConsole> console_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Memory> memory_;
    std::vector<std::uint8_t> copyBuffer_, packWindow_, packOutput_;
    Platform saved_{};
    bool installed_ = false;
    Index index_;
    Tree tree_;
    std::unique_ptr<Reader> reader_;
};

// A size with an optional K, M or G: bytes, or -1.
std::int64_t parseSize(std::string_view text);

}  // namespace tova::mount
