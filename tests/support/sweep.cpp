/*
 * Drives repeated runs without a user and compares the files they leave. The console picks each
 * key from the text the output ends with, and a swap object installs it in the platform for a
 * scope. Directory trees are read into maps or copied with their times, so that runs can start
 * alike and be compared by value.
 */
#include "support/sweep.h"


namespace tova::test {

namespace fsys = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

int AnsweringConsole::readKey() {
    // With a limit of 1000, the 1001st read gives ESC and sets `ended_`, which then holds until
    // `reset`.
    if (ended_ || ++keys > keyLimit) {
        ended_ = true;
        return 27;
    }
    const std::string& shown = all();
    if (endsWith(shown, diskErrorPrompt)) {
        ++dialogues;
        return dialogueKey;
    }
    if (endsWith(shown, notFoundPrompt)) return 27;
    return 'n';
}

// `dialogueKey` and `keyLimit` are settings and stay as they were.
void AnsweringConsole::reset() {
    clearOutput();
    dialogues = keys = 0;
    ended_ = false;
}

// The console must outlive the swap, and nested swaps must end in reverse order.
ConsoleSwap::ConsoleSwap(Console& console) : saved_(platform().console) { platform().console = &console; }
ConsoleSwap::~ConsoleSwap() { platform().console = saved_; }

Tree snapshot(const fsys::path& root) {
    Tree tree;
    // A missing root gives the same value as an empty one.
    if (!fsys::is_directory(root)) return tree;
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        tree[fsys::relative(e.path(), root).string()] = FileImage{fileBytes(e.path()), dosStampOf(e.path())};
    }
    return tree;
}

void copyTree(const fsys::path& from, const fsys::path& to) {
    fsys::remove_all(to);
    fsys::create_directories(to);
    for (const auto& e : fsys::recursive_directory_iterator(from)) {
        const fsys::path target = to / fsys::relative(e.path(), from);
        if (e.is_directory()) {
            fsys::create_directories(target);
        } else if (e.is_regular_file()) {
            fsys::copy_file(e.path(), target);
            // The copy gets a fresh time of its own, which `snapshot` would show as a difference.
            fsys::last_write_time(target, fsys::last_write_time(e.path()));
        }
    }
}

std::string differences(const fsys::path& root, const std::map<std::string, Bytes>& expected) {
    std::string lines;
    // Walks the expected names, so extra files under `root` go unreported.
    for (const auto& [name, bytes] : expected) {
        const fsys::path path = root / name;
        if (!fsys::is_regular_file(path)) {
            lines += name + ": missing\n";
        } else if (fileBytes(path) != bytes) {
            lines += name + ": differs\n";
        }
    }
    return lines;
}

}  // namespace tova::test
