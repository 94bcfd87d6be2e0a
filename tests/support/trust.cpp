/*
 * Makes a file tree from a seed, writes it to disk and judges what a later restore left of it. The
 * judgement compares the files on disk, the exit status and the names in the output with an
 * expectation, and returns findings; an empty list means that none of its checks failed. A tally
 * adds up findings over many runs and prints them by kind and by class. Tree paths use '/', while
 * the output is searched for their DOS form.
 */
#include "support/trust.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/host_fs.h"
#include "support/codec_harness.h"

namespace tova::test {

namespace fsys = std::filesystem;

namespace {

// The cast matters where char is signed: bytes from 0x80 up would compare as negative and not
// count as part of a name.
bool continuesName(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '\\' || c == '_' || c == '-' || c == '$' || c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// "D/SUB/E.TXT" becomes "C:\D\SUB\E.TXT".
std::string dosName(std::string_view path) {
    std::string name = "C:\\";
    for (char c : path) name += c == '/' ? '\\' : c;
    return name;
}

std::string dosName(const TreeFile& file) { return dosName(file.path); }

// The paths are the same for every seed. Each file with contents takes its own offset, 0 to 6, so
// no two share a seed within one tree.
std::vector<TreeFile> trustTree(std::uint32_t seed) {
    using namespace tova::testing;
    return {
        {"D/A.TXT", textLike(150, seed)},
        {"D/B.BIN", randomBytes(2500, seed + 1)},
        {"D/C.TXT", textLike(9000, seed + 2)},
        {"D/EMPTY.TXT", {}},
        {"D/G.TXT", textLike(700, seed + 3)},
        {"D/SUB/D.BIN", randomBytes(13000, seed + 4)},
        {"D/SUB/E.TXT", textLike(3000, seed + 5)},
        {"D/SUB/DEEP/F.DAT", records(4000, seed + 6)},
    };
}

void writeTree(const fsys::path& root, const std::vector<TreeFile>& files, int daysAgo) {
    const auto when = fsys::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo);
    for (const auto& f : files) {
        const fsys::path path = root / f.path;
        fsys::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
        // Closed before the check, so that a failed flush shows in the stream's state too. The
        // time is set last, as writing would change it.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
        fsys::last_write_time(path, when);
    }
}

// A longer name does not count: "C:\D\A.TXT" is not found in "C:\D\A.TXT.BAK", because '.'
// continues a name. The search then moves on to the next occurrence.
bool namedByALine(std::string_view output, std::string_view name) {
    for (std::size_t at = output.find(name); at != std::string_view::npos; at = output.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if (end == output.size() || !continuesName(output[end])) return true;
    }
    return false;
}

// Each file gets its own bytes as the single accepted content. `mustRestore` and `mayBeMissing`
// stay empty for the caller to fill.
Expectation expectTree(const std::vector<TreeFile>& files) {
    Expectation e;
    for (const auto& f : files) e.accepted[f.path] = {f.bytes};
    return e;
}

// Each list in `accepted` needs at least one entry, since `front()` is read for comparison and for
// messages. A run that timed out or ended with another status gives one finding and its files are
// not looked at; a stalled run is reported and its files are still checked.
std::vector<Finding> checkRestore(const fsys::path& root, const Expectation& expected, const SessionResult& run) {
    std::vector<Finding> found;
    if (run.timedOut) {
        found.push_back({"the run did not end", "no output, call or exit for a long time; last output: ..." +
                                                    run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0)});
        return found;
    }
    // An end by a signal leaves the status at -1 and so lands here.
    if (run.status != 0 && run.status != 1 && run.status != 255) {
        found.push_back({run.status == sanitizerStatus ? "a sanitizer found a fault" : "ended neither with 0, 1 nor 255",
                         "status " + std::to_string(run.status) + ", signal " + std::to_string(run.endSignal) +
                             "; last output: ..." + run.output.substr(run.output.size() > 2000 ? run.output.size() - 2000 : 0)});
        return found;
    }
    if (run.stalled)
        found.push_back({"asked for a key where no answer of a user fits",
                         "last output: ..." + run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0)});
    // Status 255 counts as not completed: a missing file is then no finding, though a wrong one
    // that no line names still is.
    const bool completed = run.status == 0 || run.status == 1;
    for (const auto& [path, accepted] : expected.accepted) {
        const std::string name = dosName(path);
        const bool named = namedByALine(run.output, name);
        const fsys::path host = root / path;
        // Held to the first accepted content alone, and neither a line naming the file nor any
        // status excuses a difference.
        if (expected.mustRestore.count(path)) {
            if (!fsys::is_regular_file(host))
                found.push_back({"a file the command never touched does not restore",
                                 name + " is missing (status " + std::to_string(run.status) + ")"});
            else if (fileBytes(host) != accepted.front())
                found.push_back({"a file the command never touched does not restore",
                                 name + " differs (status " + std::to_string(run.status) + ")"});
            continue;
        }
        if (!fsys::is_regular_file(host)) {
            if (expected.mayBeMissing.count(path)) continue;
            // Status 0 is a finding even if a line names the file; with status 1 such a line is
            // enough.
            if (run.status == 0)
                found.push_back({"status 0 although a file is missing", name});
            else if (completed && !named)
                found.push_back({"a file is missing and no line names it", name + " (status 1)"});
            continue;
        }
        const Bytes bytes = fileBytes(host);
        bool fits = false;
        // Several contents may be accepted for one path, and matching one of them is enough.
        for (const auto& a : accepted) fits = fits || a == bytes;
        if (fits) continue;
        const std::string how = " (" + std::to_string(bytes.size()) + " bytes, archived " +
                                std::to_string(accepted.front().size()) + "; status " + std::to_string(run.status) +
                                ")";
        // A wrong file passes only if a line names it and the status is not 0.
        if (!named)
            found.push_back({"a wrong file at its name and no line names it", name + how});
        else if (run.status == 0)
            found.push_back({"status 0 although a line says a file is not restored as archived", name + how});
    }
    return found;
}

void Tally::add(const std::string& where, const std::string& runClass, const std::vector<Finding>& found,
                std::size_t keep) {
    // Runs without findings count too. `keep` limits the stored examples, while the counts go on
    // past it.
    ++runs;
    for (const auto& f : found) {
        ++findings;
        ++byKind[f.kind];
        ++byClass[runClass + ": " + f.kind];
        if (examples.size() < keep) examples.push_back(where + ": " + f.kind + ": " + f.detail);
    }
}

std::string Tally::summary() const {
    std::ostringstream s;
    s << runs << " runs, " << findings << " findings";
    for (const auto& [kind, n] : byKind) s << "\n  " << n << " x " << kind;
    if (!byClass.empty()) s << "\nby class:";
    for (const auto& [kind, n] : byClass) s << "\n  " << n << " x " << kind;
    if (!examples.empty()) s << "\nfirst findings:";
    for (const auto& e : examples) s << "\n  " << e;
    return s.str();
}

void setDosStamp(const fsys::path& path, std::uint16_t date, std::uint16_t time) {
    // UTIME_OMIT leaves the access time alone; the modification time is set to a whole second.
    const timespec times[2] = {{0, UTIME_OMIT}, {tova::hostfs::dosToTime(date, time), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot stamp " + path.string());
}

// A stack at /s with capacity 360 gives "stack:/s,360".
std::map<std::string, std::string> drives(const fsys::path& c, const fsys::path& stack, int capacity) {
    return {{"TOVA_DRIVE_C", "dir:" + c.string()},
            {"TOVA_DRIVE_A", "stack:" + stack.string() + "," + std::to_string(capacity)},
            {"TOVA_THREADS", "1"}};
}

}  // namespace tova::test
