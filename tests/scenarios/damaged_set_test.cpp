// Sets the program wrote, damaged the ways old floppies are damaged (a byte
// changed anywhere, a disk cut short, two disks swapped, a disk emptied or
// lost, a disk of another set in its place), then restored the way a user
// restores them: Y to "Ignore ?", any key at a disk change and to let the
// damaged-volume scan look, ESC where a disk cannot be found. Whatever the
// damage, a file that comes back at its name is the file that was saved or a
// line names it, status 0 means every file came back whole, and the restore
// leaves the set as it was.
//
// Rounds are seeded: TOVA_MUTATIONS=N runs N rounds (default: a short run),
// from TOVA_MUTATION_SEED (default 1); a failure names each round's seed, so
// TOVA_MUTATION_SEED=S TOVA_MUTATIONS=1 repeats one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/backup_set.h"
#include "support/run.h"
#include "support/sweep.h"
#include "support/trust.h"

using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

constexpr int capacity = 6000;  // bytes a disk: the tree takes five or so
constexpr std::string_view kinds = "STIBDZstib";

int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// One way of writing the set.
struct Config {
    const char* name;
    std::vector<std::string> options;
    int tempCapacity = 0;  // > 0: the temporary file on T:, a drive of that size
};

const Config configs[] = {
    {"stored", {}},
    {"packed", {"-p"}},
    {"stored, staged", {"-tC:\\TMP"}},
    {"packed, staged on a small drive", {"-p", "-tT:\\"}, 3000},
};

// A record of the set and where it lies: medium (0 = disk001) and its place
// among that volume's records.
struct Place {
    int medium = 0;
    std::size_t index = 0;
    bool operator<(const Place& o) const { return medium != o.medium ? medium < o.medium : index < o.index; }
};

std::string pathOf(const std::string& recordName) {
    std::string path = recordName.rfind("C:\\", 0) == 0 ? recordName.substr(3) : recordName;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string volumeName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "TOVAXXXX.%03d", number);
    return name;
}

fsys::path mediumDir(const fsys::path& stack, int medium) {
    char name[16];
    std::snprintf(name, sizeof name, "disk%03d", medium + 1);
    return stack / name;
}

// A set the program wrote: its pile of media and its records.
struct WrittenSet {
    std::unique_ptr<TempDir> dir;
    fsys::path stack;
    std::vector<std::vector<ParsedRecord>> records;  // by medium
    std::vector<Bytes> volumes;                      // by medium
    std::uint16_t date = 0, time = 0;
};

WrittenSet writeSet(const Config& config, std::uint32_t seed) {
    WrittenSet set;
    set.dir = std::make_unique<TempDir>();
    const fsys::path root = set.dir->path();
    writeTree(root / "c", trustTree(seed));
    fsys::create_directories(root / "c" / "TMP");
    set.stack = root / "A";
    Run run;
    run.args = {"B", "C:\\D", "-s", "-fA"};
    run.args.insert(run.args.end(), config.options.begin(), config.options.end());
    run.env = drives(root / "c", set.stack, capacity);
    if (config.tempCapacity > 0) {
        fsys::create_directories(root / "t");
        run.env["TOVA_DRIVE_T"] = "dir:" + (root / "t").string() + "," + std::to_string(config.tempCapacity);
    }
    const SessionResult r = runSession(run, userAnswers());
    if (r.status != 0) throw std::runtime_error(std::string("the backup of the fixture failed: ") + r.output);
    for (const auto& v : volumesIn({set.stack})) {
        if (v.number != static_cast<int>(set.volumes.size()))
            throw std::runtime_error("the fixture's volumes are not numbered 0, 1, ...");
        set.volumes.push_back(v.bytes);
        set.records.push_back(parseVolume(v.bytes));
    }
    const DosStamp stamp = dosStampOf(mediumDir(set.stack, 0) / volumeName(0));
    set.date = stamp.date;
    set.time = stamp.time;
    return set;
}

// The sets of every configuration, and of each the same tree with other
// bytes backed up at another time (the disks of another set).
struct Sets {
    std::vector<WrittenSet> own, other;
};

const Sets& sets() {
    static const Sets s = [] {
        Sets made;
        for (const Config& c : configs) {
            made.own.push_back(writeSet(c, 1));
            WrittenSet other = writeSet(c, 101);
            // Five minutes apart.
            other.time = static_cast<std::uint16_t>((other.time >> 5 & 63) >= 5 ? other.time - 5 * 32
                                                                                 : other.time + 5 * 32);
            for (std::size_t m = 0; m < other.volumes.size(); ++m)
                setDosStamp(mediumDir(other.stack, static_cast<int>(m)) / volumeName(static_cast<int>(m)), other.date,
                            other.time);
            made.other.push_back(std::move(other));
        }
        return made;
    }();
    return s;
}

// Restores the pile at `stack` into the empty directory `target` (as C:) and
// checks the promise; also that the pile is as it was before.
std::vector<Finding> restoreAndCheck(const fsys::path& stack, const fsys::path& target, const Expectation& expected,
                                     SessionResult* seen = nullptr) {
    fsys::create_directories(target);
    const Tree before = snapshot(stack);
    Run run;
    run.args = {"R", "-fA"};
    run.env = drives(target, stack, capacity);
    const SessionResult r = runSession(run, userAnswers());
    std::vector<Finding> found = checkRestore(target, expected, r);
    if (snapshot(stack) != before) found.push_back({"the restore changed the set it reads", stack.string()});
    if (seen) *seen = r;
    return found;
}

// The damage of one round: what it did, and what it took away from any
// reader (records gone or made to read as something else).
struct Damage {
    std::string what;
    std::string type;  // the class of damage, for the figures
    std::set<Place> lost;
    bool otherSet = false;  // files may come back as the other set has them
};

void lostFrom(Damage& d, const WrittenSet& set, int medium, std::size_t from) {
    for (std::size_t i = from; i < set.records[static_cast<std::size_t>(medium)].size(); ++i) d.lost.insert({medium, i});
}

void lostFromMedium(Damage& d, const WrittenSet& set, int medium) {
    for (int m = medium; m < static_cast<int>(set.records.size()); ++m) lostFrom(d, set, m, 0);
}

std::string recordText(const ParsedRecord& r) {
    std::string s = "'";
    s += r.kind;
    s += "'";
    if (!r.name.empty()) s += " " + r.name;
    return s;
}

// The field of a record header that byte `at` (from the record's start) is.
std::string fieldName(const ParsedRecord& r, std::size_t at) {
    const std::size_t fixed = r.packed ? 23 : 18;
    if (r.kind == 'Z') return at == 0 ? "kind" : "end text";
    if (at == 0) return "kind";
    if (at == 1) return "headerLength";
    if (at < 7) return "layoutMark";
    if (at < 11) return "dataLength";
    if (at == 11) return "attributes";
    if (at < 14) return "time";
    if (at < 16) return "date";
    if (at < 18) return "crc";
    if (r.packed && at == 18) return "method";
    if (r.packed && at < 23) return "originalSize";
    if (at + 1 < r.headerLength) return "name";
    if (at + 1 == r.headerLength && at >= fixed) return "name's NUL";
    return "data";
}

// Changes one byte; `aimAtHeaders` picks it within a record header.
Damage flipByte(const WrittenSet& set, const fsys::path& stack, std::mt19937& rng, bool aimAtHeaders) {
    Damage d;
    const int medium = static_cast<int>(rng() % set.volumes.size());
    const Bytes& volume = set.volumes[static_cast<std::size_t>(medium)];
    const auto& records = set.records[static_cast<std::size_t>(medium)];
    if (volume.empty()) return {"nothing (an empty volume)", "none", {}, false};
    std::size_t at = rng() % volume.size();
    if (aimAtHeaders) {
        const ParsedRecord& r = records[rng() % records.size()];
        const std::size_t header = r.kind == 'Z' ? 18 : std::max<std::size_t>(r.headerLength, 1);
        at = std::min(volume.size() - 1, r.offset + rng() % header);
    }
    std::size_t k = 0;
    while (k + 1 < records.size() && records[k + 1].offset <= at) ++k;
    const ParsedRecord& r = records[k];
    const std::size_t field = at - r.offset;
    const std::string fieldText = fieldName(r, field);
    const std::uint8_t old = volume[at];
    std::uint8_t now = static_cast<std::uint8_t>(old ^ (1 + rng() % 255));
    if (field == 0 && rng() % 2 == 0) {
        // Another kind letter: the record reads as one of another kind.
        do now = static_cast<std::uint8_t>(kinds[rng() % kinds.size()]);
        while (now == old);
    }
    Bytes damaged = volume;
    damaged[at] = now;
    const fsys::path file = mediumDir(stack, medium) / volumeName(medium);
    const DosStamp before = dosStampOf(file);
    writeFile(file, std::string(damaged.begin(), damaged.end()));
    setDosStamp(file, before.date, before.time);

    char text[200];
    std::snprintf(text, sizeof text, "volume %d byte %zu 0x%02X -> 0x%02X, the %s of %s", medium, at, old, now,
                  fieldText.c_str(), recordText(r).c_str());
    d.what = text;
    const bool fileRecord = std::string_view("STIB").find(r.kind) != std::string_view::npos;
    const bool isKind = kinds.find(static_cast<char>(now)) != std::string_view::npos;
    d.type = "byte of the " + (fileRecord ? fieldText : fieldText + " of " + (r.kind == 'Z' ? "the end" : "a filler")) +
             (field == 0 ? (isKind ? " into a kind letter" : " into no kind") : "");
    if (!fileRecord) {
        // A filler or the end record: an end put earlier hides what follows.
        if (field == 0 && now == 'Z' && r.kind == 'D') lostFromMedium(d, set, medium + 1);
        return d;
    }
    if (fieldText == "kind" && isKind) {
        if (now >= 'a' && now <= 'z') d.lost.insert({medium, k});  // reads as deleted
        if (now == 'D') lostFrom(d, set, medium, k);
        if (now == 'Z') {
            lostFrom(d, set, medium, k);
            lostFromMedium(d, set, medium + 1);
        }
    } else if (fieldText == "headerLength" || fieldText == "layoutMark") {
        lostFrom(d, set, medium, k);  // its name and the step to the next record
    } else if (fieldText == "dataLength") {
        lostFrom(d, set, medium, k + 1);  // records after it may be taken for its data
    } else if (fieldText == "name") {
        d.lost.insert({medium, k});
    } else if (fieldText == "name's NUL") {
        lostFrom(d, set, medium, k);
    }
    return d;
}

Damage truncate(const WrittenSet& set, const fsys::path& stack, std::mt19937& rng) {
    Damage d;
    const int medium = static_cast<int>(rng() % set.volumes.size());
    const Bytes& volume = set.volumes[static_cast<std::size_t>(medium)];
    const std::size_t cut = volume.empty() ? 0 : rng() % volume.size();
    const fsys::path file = mediumDir(stack, medium) / volumeName(medium);
    const DosStamp before = dosStampOf(file);
    fsys::resize_file(file, cut);
    setDosStamp(file, before.date, before.time);
    d.type = "volume cut";
    d.what = "volume " + std::to_string(medium) + " cut to " + std::to_string(cut) + " of " +
             std::to_string(volume.size()) + " bytes";
    const auto& records = set.records[static_cast<std::size_t>(medium)];
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].offset + std::max<std::size_t>(records[i].headerLength, 18) > cut) d.lost.insert({medium, i});
    return d;
}

Damage swapDisks(const WrittenSet& set, const fsys::path& stack, std::mt19937& rng) {
    Damage d;
    const int count = static_cast<int>(set.volumes.size());
    int i = static_cast<int>(rng() % count), j = static_cast<int>(rng() % (count - 1));
    if (j >= i) ++j;
    if (i > j) std::swap(i, j);
    const fsys::path a = mediumDir(stack, i), b = mediumDir(stack, j), t = stack / "swap";
    fsys::rename(a, t);
    fsys::rename(b, a);
    fsys::rename(t, b);
    d.type = "disks swapped";
    d.what = "disks " + std::to_string(i) + " and " + std::to_string(j) + " swapped";
    // With the last disk read early, its end record ends the restore there.
    if (j == count - 1)
        for (int m = i; m < j; ++m) lostFrom(d, set, m, 0);
    return d;
}

Damage emptyDisk(const WrittenSet& set, const fsys::path& stack, std::mt19937& rng) {
    Damage d;
    const int medium = static_cast<int>(rng() % set.volumes.size());
    const fsys::path file = mediumDir(stack, medium) / volumeName(medium);
    const DosStamp before = dosStampOf(file);
    fsys::resize_file(file, 0);
    setDosStamp(file, before.date, before.time);
    d.type = "volume emptied";
    d.what = "volume " + std::to_string(medium) + " emptied";
    lostFrom(d, set, medium, 0);
    return d;
}

Damage loseDisk(const WrittenSet& set, const fsys::path& stack, std::mt19937& rng) {
    Damage d;
    const int count = static_cast<int>(set.volumes.size());
    const int medium = static_cast<int>(rng() % count);
    fsys::remove_all(mediumDir(stack, medium));
    for (int m = medium + 1; m < count; ++m) fsys::rename(mediumDir(stack, m), mediumDir(stack, m - 1));
    d.type = "disk lost";
    d.what = "disk " + std::to_string(medium) + " lost (the later disks follow one earlier)";
    lostFrom(d, set, medium, 0);
    return d;
}

Damage otherSetsDisk(const WrittenSet& set, const WrittenSet& other, const fsys::path& stack, std::mt19937& rng) {
    Damage d;
    const int count = static_cast<int>(std::min(set.volumes.size(), other.volumes.size()));
    const int medium = static_cast<int>(rng() % count);
    fsys::remove_all(mediumDir(stack, medium));
    copyTree(mediumDir(other.stack, medium), mediumDir(stack, medium));
    d.type = "disk of another set";
    d.what = "disk " + std::to_string(medium) + " of another set (same names, other bytes) in its place";
    d.otherSet = true;
    lostFrom(d, set, medium, 0);
    if (kindsOf(other.records[static_cast<std::size_t>(medium)]).find('Z') != std::string::npos)
        lostFromMedium(d, set, medium + 1);
    return d;
}

// What a restore of the damaged set may leave: the archived bytes (or the
// other set's), and no file whose every record the damage took.
Expectation expectationAfter(const WrittenSet& set, const Damage& d) {
    Expectation e = expectTree(trustTree(1));
    if (d.otherSet)
        for (const auto& f : trustTree(101)) e.accepted[f.path].push_back(f.bytes);
    std::map<std::string, bool> allLost;
    for (std::size_t m = 0; m < set.records.size(); ++m) {
        for (std::size_t i = 0; i < set.records[m].size(); ++i) {
            const ParsedRecord& r = set.records[m][i];
            if (std::string_view("STIB").find(r.kind) == std::string_view::npos) continue;
            const bool lost = d.lost.count({static_cast<int>(m), i}) > 0;
            auto [it, fresh] = allLost.emplace(pathOf(r.name), lost);
            if (!fresh) it->second = it->second && lost;
        }
    }
    for (const auto& [path, lost] : allLost)
        if (lost) e.mayBeMissing.insert(path);
    return e;
}

}  // namespace

// Before any damage: each set restores whole, with status 0 and no warning.
TEST(DamagedSets, EverySetRestoresWholeWhenSound) {
    const Sets& s = sets();
    for (std::size_t c = 0; c < std::size(configs); ++c) {
        SCOPED_TRACE(configs[c].name);
        EXPECT_GE(s.own[c].volumes.size(), 4u);
        TempDir round;
        copyTree(s.own[c].stack, round / "A");
        SessionResult seen;
        const auto found = restoreAndCheck(round / "A", round / "target", expectTree(trustTree(1)), &seen);
        EXPECT_EQ(seen.status, 0) << seen.output;
        for (const auto& f : found) ADD_FAILURE() << f.kind << ": " << f.detail << "\n" << seen.output;
        EXPECT_EQ(seen.output.find("Warning"), std::string::npos) << seen.output;
    }
}

TEST(DamagedSets, EveryFileComesBackAsSavedOrNamedAndStatus0MeansWhole) {
    const Sets& s = sets();
    const int rounds = envNumber("TOVA_MUTATIONS", 96);
    const int firstSeed = envNumber("TOVA_MUTATION_SEED", 1);
    Tally tally;
    std::map<std::string, int> statuses;
    for (int n = 0; n < rounds; ++n) {
        const int seed = firstSeed + n;
        std::mt19937 rng(static_cast<std::uint32_t>(seed));
        const std::size_t c = rng() % std::size(configs);
        const WrittenSet& set = s.own[c];
        TempDir round;
        const fsys::path stack = round / "A";
        copyTree(set.stack, stack);
        Damage d;
        switch (rng() % 8) {
            case 0: case 1: d = flipByte(set, stack, rng, true); break;
            case 2: d = flipByte(set, stack, rng, false); break;
            case 3: d = truncate(set, stack, rng); break;
            case 4: d = swapDisks(set, stack, rng); break;
            case 5: d = emptyDisk(set, stack, rng); break;
            case 6: d = loseDisk(set, stack, rng); break;
            default: d = otherSetsDisk(set, s.other[c], stack, rng); break;
        }
        SessionResult seen;
        const auto found = restoreAndCheck(stack, round / "target", expectationAfter(set, d), &seen);
        ++statuses[std::to_string(seen.status)];
        // One round alone shows what the restore said.
        if (rounds == 1) std::printf("%s\n%s\n", d.what.c_str(), seen.output.c_str());
        tally.add("seed " + std::to_string(seed) + " (" + configs[c].name + "; " + d.what + ")", d.type, found);
    }
    std::string endings;
    for (const auto& [status, n] : statuses) endings += " " + std::to_string(n) + " x status " + status + ";";
    std::printf("[ damage   ] %s\n[ damage   ] endings:%s\n", tally.summary().c_str(), endings.c_str());
    EXPECT_EQ(tally.findings, 0) << tally.summary();
}
