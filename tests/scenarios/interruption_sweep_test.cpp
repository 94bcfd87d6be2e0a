// Every writing command and Restore cut short by SIGINT, SIGTERM or SIGKILL
// at many points of its work, on a set of five disks: just after its Nth
// change to a file, so that each cut can be made again exactly. Afterwards:
// - SIGINT and SIGTERM end the command through its abort path (status 255)
//   and every volume keeps the set's stamp; after SIGKILL at most the one
//   being written has another;
// - with that one's stamp put back, every file the command never touched
//   restores as archived, and no file comes back wrong without a line;
// - an interrupted Restore leaves at each name the archived file or the old
//   copy that was there, never destroys an old copy, and a later Restore
//   gives back every file as archived (it skips none that differs).
//
// TOVA_INTERRUPTS=N cuts each command at N points per signal (default 2);
// TOVA_INTERRUPTS=all at every point.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/backup_set.h"
#include "support/run.h"
#include "support/sweep.h"
#include "support/trust.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// The stamp of the set the commands find (1995-06-15 12:34:56), long before
// any run, so that a volume written by a run never carries it by chance.
constexpr std::uint16_t setDate = (1995 - 1980) << 9 | 6 << 5 | 15, setTime = 12 << 11 | 34 << 5 | 56 / 2;

struct Config {
    const char* name;
    std::vector<std::string> options;  // of the Backup that made the set, and of B, A and N
    int capacity;                      // bytes a disk: the tree takes five
    bool editsToo;                     // D, U and R run on its set (the others' sets are alike)
};

const Config configs[] = {
    {"stored", {}, 7000, true},
    {"packed", {"-p"}, 5000, true},
    {"packed, staged", {"-p", "-tC:\\TMP"}, 5000, false},
};

const std::vector<std::string> deleted = {"D/A.TXT", "D/SUB/D.BIN"};  // D and U name these
const std::vector<std::string> renewed = {"D/C.TXT", "D/SUB/E.TXT"};  // N finds these newer
const std::vector<std::string> oldCopies = {"D/A.TXT", "D/C.TXT", "D/SUB/D.BIN"};  // R finds these

std::vector<TreeFile> appended() {
    const auto other = trustTree(7);
    return {{"NEW/H.TXT", other[2].bytes}, {"NEW/I.BIN", other[1].bytes}};
}

std::vector<TreeFile> newer(const std::vector<std::string>& paths, std::uint32_t seed) {
    std::vector<TreeFile> files;
    const auto other = trustTree(seed);
    for (const auto& f : other)
        if (std::find(paths.begin(), paths.end(), f.path) != paths.end()) files.push_back(f);
    return files;
}

// A run with C: at root/c and the pile at root/A.
SessionResult runIn(const Config& config, const fsys::path& root, const std::vector<std::string>& args,
                    bool traced = false, Cut cut = {}) {
    Run run;
    run.args = args;
    run.env = drives(root / "c", root / "A", config.capacity);
    return runSession(run, userAnswers(), traced, cut);
}

// A Restore of the pile at `stack` into an empty directory as C:.
SessionResult restoreInto(const Config& config, const fsys::path& target, const fsys::path& stack) {
    fsys::create_directories(target);
    Run run;
    run.args = {"R", "-fA"};
    run.env = drives(target, stack, config.capacity);
    return runSession(run, userAnswers());
}

// The set of one configuration, stamped as made in 1995, and the tree.
struct Base {
    std::unique_ptr<TempDir> dir;
    std::vector<std::vector<ParsedRecord>> records;  // by volume
    std::vector<Bytes> volumes;
};

void restamp(const fsys::path& stack) {
    for (const auto& v : volumesIn({stack})) setDosStamp(v.path, setDate, setTime);
}

Base makeBase(const Config& config) {
    Base base;
    base.dir = std::make_unique<TempDir>();
    const fsys::path root = base.dir->path();
    writeTree(root / "c", trustTree(1));
    fsys::create_directories(root / "c" / "TMP");
    std::vector<std::string> args{"B", "C:\\D", "-s", "-fA"};
    args.insert(args.end(), config.options.begin(), config.options.end());
    const SessionResult r = runIn(config, root, args);
    if (r.status != 0) throw std::runtime_error("the backup of the fixture failed:\n" + r.output);
    restamp(root / "A");
    for (const auto& v : volumesIn({root / "A"})) {
        base.volumes.push_back(v.bytes);
        base.records.push_back(parseVolume(v.bytes));
    }
    return base;
}

// The command in hand, and what it finds before it starts.
struct Prepared {
    char command = 0;
    const Config* config = nullptr;
    std::unique_ptr<TempDir> dir;  // c (C:) and A (the pile), copied for every run
    std::vector<std::string> args;
    Expectation expected;  // of the restore after it (all but R)
    int changes = 0;       // counted in a run to the end
};

Prepared prepare(char command, const Config& config, const Base& base) {
    Prepared p;
    p.command = command;
    p.config = &config;
    p.dir = std::make_unique<TempDir>();
    const fsys::path root = p.dir->path(), from = base.dir->path();
    copyTree(from / "c", root / "c");
    if (command != 'B') copyTree(from / "A", root / "A");
    const auto tree = trustTree(1);
    p.expected = expectTree(tree);
    auto withOptions = [&](std::vector<std::string> args) {
        args.insert(args.end(), config.options.begin(), config.options.end());
        return args;
    };
    switch (command) {
        case 'B':
            p.args = withOptions({"B", "C:\\D", "-s", "-fA"});
            break;
        case 'A':
            writeTree(root / "c", appended(), 10);
            p.args = withOptions({"A", "C:\\NEW", "-s", "-fA"});
            for (const auto& f : tree) p.expected.mustRestore.insert(f.path);
            for (const auto& f : appended()) {
                p.expected.accepted[f.path] = {f.bytes};
                p.expected.mayBeMissing.insert(f.path);
            }
            break;
        case 'U': {
            const SessionResult d = runIn(config, root, {"D", "A.TXT", "D.BIN", "-fA"});
            if (d.status != 0) throw std::runtime_error("the Delete before Undelete failed:\n" + d.output);
            restamp(root / "A");
            [[fallthrough]];
        }
        case 'D':
            p.args = {std::string(1, command), "A.TXT", "D.BIN", "-fA"};
            for (const auto& f : tree)
                if (std::find(deleted.begin(), deleted.end(), f.path) == deleted.end())
                    p.expected.mustRestore.insert(f.path);
            for (const auto& path : deleted) p.expected.mayBeMissing.insert(path);
            break;
        case 'N':
            writeTree(root / "c", newer(renewed, 33), 1);
            p.args = withOptions({"N", "-fA"});
            for (const auto& f : tree)
                if (std::find(renewed.begin(), renewed.end(), f.path) == renewed.end())
                    p.expected.mustRestore.insert(f.path);
            for (const auto& f : newer(renewed, 33)) {
                p.expected.accepted[f.path].push_back(f.bytes);
                p.expected.mayBeMissing.insert(f.path);
            }
            break;
        case 'R':
            fsys::remove_all(root / "c");
            writeTree(root / "c", newer(oldCopies, 55), 800);
            p.args = {"R", "-fA"};
            break;
    }
    // A run to the end: it works, and its changes are the points to cut at.
    TempDir round;
    copyTree(root, round.path());
    const SessionResult whole = runIn(config, round.path(), p.args, true);
    if (whole.traceFailed || whole.status != 0)
        throw std::runtime_error(std::string("the uncut run of ") + command + " failed:\n" + whole.output);
    p.changes = whole.changes;
    return p;
}

// The files of a cut Backup whose every record is on the pile as a Backup
// to the end writes it: those must restore.
void wholeFilesOfCutBackup(const Base& base, const fsys::path& stack, Expectation& e) {
    const auto volumes = volumesIn({stack});
    std::map<std::string, bool> whole;
    for (std::size_t m = 0; m < base.records.size(); ++m) {
        for (const auto& r : base.records[m]) {
            if (std::string_view("STIB").find(r.kind) == std::string_view::npos) continue;
            std::string path = r.name.substr(3);
            std::replace(path.begin(), path.end(), '\\', '/');
            const std::size_t end = r.offset + r.headerLength + static_cast<std::size_t>(r.dataLength);
            const Bytes& ref = base.volumes[m];
            const bool intact = m < volumes.size() && volumes[m].number == static_cast<int>(m) &&
                                volumes[m].bytes.size() >= end &&
                                std::equal(ref.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                           ref.begin() + static_cast<std::ptrdiff_t>(end),
                                           volumes[m].bytes.begin() + static_cast<std::ptrdiff_t>(r.offset));
            auto [it, fresh] = whole.emplace(path, intact);
            if (!fresh) it->second = it->second && intact;
        }
    }
    for (const auto& [path, isWhole] : whole) {
        if (isWhole) e.mustRestore.insert(path);
        else e.mayBeMissing.insert(path);
    }
}

const char* signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGKILL";
}

std::string relativeTo(std::string text, const fsys::path& root) {
    const std::string prefix = root.string() + "/";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix))
        text.erase(at, prefix.size());
    return text;
}

// The checks of the stamps after a cut: SIGINT and SIGTERM leave every
// volume with the set's stamp, SIGKILL at most one without; that one gets
// the stamp back, as a user would give it, before the restore.
void checkStamps(const Prepared& p, int sig, const fsys::path& stack, std::vector<Finding>& found) {
    const auto volumes = volumesIn({stack});
    DosStamp stamp{setDate, setTime};
    if (p.command == 'B') {
        if (volumes.size() < 2) return;  // a new set: only its closed volumes tell its stamp
        stamp = dosStampOf(volumes[0].path);
    }
    std::vector<const SetVolume*> other;
    for (const auto& v : volumes)
        if (dosStampOf(v.path) != stamp) other.push_back(&v);
    std::string list;
    for (const auto* v : other) list += " " + v->path.filename().string();
    if (sig != SIGKILL && !other.empty())
        found.push_back({"a volume lost the set's stamp", std::to_string(other.size()) + " of " +
                                                                 std::to_string(volumes.size()) + ":" + list});
    if (sig == SIGKILL && other.size() > 1)
        found.push_back({"more volumes than the one being written lost the set's stamp",
                         std::to_string(other.size()) + " of " + std::to_string(volumes.size()) + ":" + list});
    if (sig == SIGKILL)
        for (const auto* v : other) setDosStamp(v->path, stamp.date, stamp.time);
}

// After a cut Restore: each name holds the archived file, the old copy that
// was there, or (with no old copy) nothing; the set is as it was; and a
// later Restore gives back every file as archived.
void checkCutRestore(const Config& config, const fsys::path& root, const Tree& setBefore, std::vector<Finding>& found) {
    const auto tree = trustTree(1);
    const auto old = newer(oldCopies, 55);
    for (const auto& f : tree) {
        const fsys::path host = root / "c" / f.path;
        const auto copy = std::find_if(old.begin(), old.end(), [&](const TreeFile& o) { return o.path == f.path; });
        const bool hadCopy = copy != old.end();
        if (!fsys::is_regular_file(host)) {
            if (hadCopy) found.push_back({"a cut restore destroyed the old copy", dosName(f)});
            continue;
        }
        const std::string bytes = readFile(host);
        const bool archived = bytes == std::string(f.bytes.begin(), f.bytes.end());
        const bool oldCopy = hadCopy && bytes == std::string(copy->bytes.begin(), copy->bytes.end());
        if (!archived && !oldCopy)
            found.push_back({"a cut restore left a file at its name that is neither archived nor the old copy",
                             dosName(f) + " (" + std::to_string(bytes.size()) + " bytes)"});
    }
    if (snapshot(root / "A") != setBefore) found.push_back({"the cut restore changed the set it reads", ""});

    const SessionResult again = runIn(config, root, {"R", "-fA"});
    for (const auto& f : tree) {
        const fsys::path host = root / "c" / f.path;
        if (fsys::is_regular_file(host) && readFile(host) == std::string(f.bytes.begin(), f.bytes.end())) continue;
        const bool skipped = again.output.find("Skipped : " + dosName(f) + " , exist new or same file.") !=
                             std::string::npos;
        found.push_back({skipped ? "a later restore skipped a file that differs from the archived one"
                                 : "a later restore did not give back a file as archived",
                         dosName(f) + " (status " + std::to_string(again.status) + ")"});
    }
}

int pointsPerSignal(int changes) {
    const char* v = std::getenv("TOVA_INTERRUPTS");
    if (v && std::strcmp(v, "all") == 0) return changes;
    return std::max(1, v && *v ? std::atoi(v) : 2);
}

// The points of one signal, spread over the run and apart from the other
// signals' points: with K points a signal, the (3k + s + 1)-th of 3K + 1
// equal steps.
std::vector<int> pointsFor(int changes, int signalIndex) {
    const int k = pointsPerSignal(changes);
    std::vector<int> points;
    if (k >= changes) {
        for (int i = 1; i <= changes; ++i) points.push_back(i);
        return points;
    }
    for (int i = 0; i < k; ++i)
        points.push_back(1 + (changes - 1) * (3 * i + signalIndex + 1) / (3 * k + 1));
    return points;
}

}  // namespace

TEST(InterruptionSweep, NoCutLeavesAWrongFileAStampLostOrAnUntouchedFileUnrestorable) {
    if (!tracingWorks()) GTEST_SKIP() << "this host does not let a test trace its child's system calls";
    Tally tally;
    std::map<std::string, int> cuts;
    for (const Config& config : configs) {
        const Base base = makeBase(config);
        ASSERT_GE(base.volumes.size(), 5u) << config.name;
        for (char command : std::string("BADUNR")) {
            if (!config.editsToo && std::string("DUR").find(command) != std::string::npos) continue;
            const Prepared p = prepare(command, config, base);
            int signalIndex = 0;
            for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
                for (int point : pointsFor(p.changes, signalIndex)) {
                    TempDir round;
                    copyTree(p.dir->path(), round.path());
                    const Tree setBefore = snapshot(round / "A");
                    const SessionResult r = runIn(config, round.path(), p.args, true, {sig, point});
                    std::vector<Finding> found;
                    if (r.timedOut) found.push_back({"the cut run did not end", r.output});
                    if (r.traceFailed) found.push_back({"the run could not be traced", ""});
                    if (r.status == sanitizerStatus) found.push_back({"a sanitizer found a fault", r.output});
                    if (r.stalled) found.push_back({"asked for a key where no answer of a user fits", r.output});
                    if (!r.cut) found.push_back({"the run made fewer changes than the run to the end", ""});
                    // Cut after its last change, a command may also end as done.
                    if (sig != SIGKILL && r.cut && !r.timedOut && r.status != 255 &&
                        !(r.status == 0 && point == p.changes))
                        found.push_back({"not ended through the abort path with status 255",
                                         r.status >= 0 ? "status " + std::to_string(r.status)
                                                       : std::string("killed by signal ") + std::to_string(r.endSignal)});
                    if (command == 'R') {
                        checkCutRestore(config, round.path(), setBefore, found);
                    } else {
                        checkStamps(p, sig, round / "A", found);
                        Expectation expected = p.expected;
                        if (command == 'B') wholeFilesOfCutBackup(base, round / "A", expected);
                        const SessionResult back = restoreInto(config, round / "check", round / "A");
                        const auto restored = checkRestore(round / "check", expected, back);
                        found.insert(found.end(), restored.begin(), restored.end());
                    }
                    ++cuts[std::string(1, command) + " " + signalName(sig)];
                    tally.add(std::string(1, command) + " " + signalName(sig) + " after change " +
                                  std::to_string(point) + " of " + std::to_string(p.changes) + " (" +
                                  relativeTo(r.lastChange, round.path()) + "), " + config.name,
                              std::string(1, command) + " " + signalName(sig), found);
                }
                ++signalIndex;
            }
        }
    }
    std::string perCommand;
    for (const auto& [what, n] : cuts) perCommand += " " + what + " " + std::to_string(n) + ";";
    std::printf("[ cuts     ] %s\n[ cuts     ] runs:%s\n", tally.summary().c_str(), perCommand.c_str());
    EXPECT_EQ(tally.findings, 0) << tally.summary();
}
