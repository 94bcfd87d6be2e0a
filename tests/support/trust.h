// What the trust tests share: a tree of files of varied sizes and kinds to
// back up, and the check of the one promise a backup tool lives on, made on
// what a Restore left on the disk: a file it gives back is the file that was
// saved, or a line names it and the exit status says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/archive_bytes.h"
#include "support/session.h"

namespace tova::test {

struct TreeFile {
    std::string path;  // below the root of C:, e.g. "D/SUB/E.TXT"
    Bytes bytes;
};

// The name Restore gives the file in its lines: "C:\D\SUB\E.TXT".
std::string dosName(const TreeFile& file);
std::string dosName(std::string_view path);

// Eight files below D: (empty, small, a few KB, one over two volumes of 6000
// bytes; text, random and structured bytes), all names upper case. Another
// seed gives other bytes of the same sizes.
std::vector<TreeFile> trustTree(std::uint32_t seed = 1);

// The files written below `root`, all with the same modification time
// (`daysAgo` days before now), so that sets of them differ only in bytes.
void writeTree(const std::filesystem::path& root, const std::vector<TreeFile>& files, int daysAgo = 400);

// Whether a line of `output` names `name`: the name and then a character
// that cannot continue a name.
bool namedByALine(std::string_view output, std::string_view name);

// What a Restore may leave at each file's name.
struct Expectation {
    // Bytes accepted at the name; the first is the archived file.
    std::map<std::string, std::vector<Bytes>> accepted;  // by path below C:
    // Files that may be absent without a line: a loss no reader can see
    // (a record that reads as deleted, a name damaged beyond recognition, a
    // record gone with the part of the disk that held it), or a file the
    // command in hand was asked to change.
    std::set<std::string> mayBeMissing;
    // Files that must come back as archived whatever the status: those the
    // command before the restore was never asked to touch.
    std::set<std::string> mustRestore;
};

Expectation expectTree(const std::vector<TreeFile>& files);

// One promise broken, in words that say which.
struct Finding {
    std::string kind;    // a short label, for the figures
    std::string detail;  // the file and what was wrong with it
};

// The check of a Restore into `root` that ended as `run` says:
// - it ended by itself with 0, 1 or 255 (else: crash, or hung);
// - with status 0, every file is there and is the archived one;
// - whatever the status, a file at its name that is not one it may be is
//   named by a line;
// - with status 0 or 1 (the command completed), a file that is not there is
//   named by a line unless it may be missing;
// - a file that must restore is there and is the archived one.
std::vector<Finding> checkRestore(const std::filesystem::path& root, const Expectation& expected,
                                  const SessionResult& run);

// Counts of findings by kind, and by kind within each class of runs (the
// damage, the command and signal), and a few findings in full, for a
// message.
struct Tally {
    int runs = 0;
    int findings = 0;
    std::map<std::string, int> byKind, byClass;
    std::vector<std::string> examples;

    void add(const std::string& where, const std::string& runClass, const std::vector<Finding>& found,
             std::size_t keep = 40);
    std::string summary() const;
};

// Sets a file's DOS stamp (its modification time in local time).
void setDosStamp(const std::filesystem::path& path, std::uint16_t date, std::uint16_t time);

// The TOVA_DRIVE_* variables of a run: C: the directory `c`, A: a stack of
// `capacity` bytes a disk at `stack`; one thread packs (the traced calls are
// those of one thread).
std::map<std::string, std::string> drives(const std::filesystem::path& c, const std::filesystem::path& stack,
                                          int capacity);

}  // namespace tova::test
