// Helpers for the tests that run the whole program many times over one rig:
// a console that answers every prompt the way a patient user does, and the
// files of a host directory as a value, to compare one run with another.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/testing/doubles.h"
#include "support/archive_bytes.h"
#include "support/backup_set.h"

namespace tova::test {

// The end of the disk-error dialogue's line, where it waits for its key.
inline constexpr std::string_view diskErrorPrompt = "(Exit = ESC / MSDOS = D / Retry = other)";
// The end of the prompt for a volume that is not on the disk.
inline constexpr std::string_view notFoundPrompt = "(Exit = ESC Retry = other)";

// Answers the disk-error dialogue with `dialogueKey` (a retry unless it is
// ESC), the prompt for a missing volume with ESC (the set has no more), and
// every other prompt with N: go on at a disk change, keep an old volume, do
// not ignore a mismatch. Gives ESC for good once `keyLimit` keys were read, so
// a run that would ask for ever ends.
class AnsweringConsole : public testing::ScriptedConsole {
public:
    int dialogueKey = 'n';
    int keyLimit = 1000;
    int dialogues = 0;  // disk-error dialogues answered
    int keys = 0;

    int readKey() override;
    bool inputEnded() override { return ended_; }
    void reset();

private:
    bool ended_ = false;
};

// Puts `console` in place of the installed one for its lifetime.
class ConsoleSwap {
public:
    explicit ConsoleSwap(Console& console);
    ~ConsoleSwap();
    ConsoleSwap(const ConsoleSwap&) = delete;
    ConsoleSwap& operator=(const ConsoleSwap&) = delete;

private:
    Console* saved_;
};

// A regular file as a run leaves it: its bytes and its DOS date and time.
struct FileImage {
    Bytes bytes;
    DosStamp stamp;
    bool operator==(const FileImage&) const = default;
};
// Every regular file below a host directory, by its path relative to it.
using Tree = std::map<std::string, FileImage>;
Tree snapshot(const std::filesystem::path& root);
// `to` made a copy of `from` (files with their modification times); `to` is
// emptied first.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);
// Every file below `root` whose bytes differ from `expected` (relative path to
// bytes), and every expected file that is missing, one line each.
std::string differences(const std::filesystem::path& root, const std::map<std::string, Bytes>& expected);

}  // namespace tova::test
