/*
 * Finds the volume files below host directories and joins their records into whole files.
 * volumesIn collects and sorts the volumes; readSet parses each in turn and carries an unfinished
 * file from one volume to the next. Breaks of the format become lines in `problems` instead of
 * exceptions, so one pass can report several. dosStampOf stands apart and reads a host file's time
 * as DOS words.
 */
#include "support/backup_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace tova::test {

namespace fsys = std::filesystem;

namespace {

// TOVA, up to four more characters, a dot and three digits.
int volumeNumberOf(const std::string& name) {
    const std::size_t dot = name.find('.');
    // The prefix and the position of the dot allow four to eight characters before it, and exactly
    // three must follow. TOVA.001 has its dot at 4 and size 8 and gives 1; any other shape gives
    // -1, which collect skips.
    if (name.rfind("TOVA", 0) != 0 || dot == std::string::npos || dot > 8 || name.size() != dot + 4) return -1;
    int number = 0;
    for (std::size_t i = dot + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

void collect(const fsys::path& dir, std::vector<SetVolume>& volumes) {
    if (!fsys::is_directory(dir)) return;
    for (const auto& e : fsys::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const int number = volumeNumberOf(e.path().filename().string());
        if (number < 0) continue;
        volumes.push_back(SetVolume{e.path(), number, fileBytes(e.path())});
    }
}

}  // namespace

std::vector<SetVolume> volumesIn(const std::vector<fsys::path>& roots) {
    std::vector<SetVolume> volumes;
    for (const auto& root : roots) {
        collect(root, volumes);
        if (!fsys::is_directory(root)) continue;
        for (const auto& e : fsys::directory_iterator(root))
            if (e.is_directory() && e.path().filename().string().rfind("disk", 0) == 0) collect(e.path(), volumes);
    }
    // Directory iteration has no promised order, so the number decides. Volumes with equal numbers
    // stay in the order they were found, which follows the order of the roots.
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const SetVolume& a, const SetVolume& b) { return a.number < b.number; });
    return volumes;
}

SetContents readSet(const std::vector<SetVolume>& volumes) {
    SetContents set;
    // Points into set.files, which may move its elements on push_back. That is harmless only
    // because a push is followed at once by pointing `open` at the new element.
    ArchivedFile* open = nullptr;  // a file whose later pieces are still to come
    Bytes stream;                  // its data as the records hold it
    auto problem = [&](const std::string& line) { set.problems += line + "\n"; };
    auto finishFile = [&](ArchivedFile& f, const ParsedRecord& r) {
        f.last = r;
        // Only method 'L' in the packed layout is decoded; other data counts as stored. The CRC
        // and the original size are then checked against the unpacked bytes of the whole file,
        // using the fields of its last record.
        f.data = r.packed && r.method == 'L' ? unpackLzss(stream) : stream;
        if (crc16(f.data) != r.crc) problem(f.name + ": CRC differs");
        if (r.packed && r.originalSize != static_cast<std::int32_t>(f.data.size()))
            problem(f.name + ": original size " + std::to_string(r.originalSize) + ", unpacked " +
                    std::to_string(f.data.size()));
    };

    for (const SetVolume& v : volumes) {
        if (set.ended) {
            problem("a volume after the end record: " + std::to_string(v.number));
            break;
        }
        const auto records = parseVolume(v.bytes);
        set.kindsPerVolume.push_back(kindsOf(records));
        for (std::size_t i = 0; i < records.size(); ++i) {
            const ParsedRecord& r = records[i];
            if (r.kind == 'Z') {
                set.ended = true;
                break;
            }
            // 'D' ends this volume but not the set: `open` and `stream` survive, so a 'T' here can
            // be finished by the 'B' of the next volume.
            if (r.kind == 'D') break;
            // Deleted records are passed over, as the readers do.
            if (r.kind == 's' || r.kind == 't' || r.kind == 'i' || r.kind == 'b') continue;
            // A negative length counts as zero, which keeps the cast to size_t from turning it
            // into a huge number.
            if (r.data.size() != static_cast<std::size_t>(std::max(r.dataLength, 0)))
                problem(r.name + ": the volume ends inside the record");
            if (r.kind == 'S' || r.kind == 'T') {
                if (open) problem(open->name + ": its last piece never came");
                set.files.push_back({r.name, {}, std::string(1, r.kind), {}});
                open = &set.files.back();
                stream.assign(r.data.begin(), r.data.end());
                if (r.kind == 'S') {
                    finishFile(*open, r);
                    open = nullptr;
                }
            } else if (r.kind == 'I' || r.kind == 'B') {
                if (!open || open->name != r.name) {
                    problem(r.name + ": a continuing piece without its start");
                    continue;
                }
                if (i != 0) problem(r.name + ": a continuing piece that is not first in its volume");
                open->kinds += r.kind;
                stream.insert(stream.end(), r.data.begin(), r.data.end());
                if (r.kind == 'B') {
                    finishFile(*open, r);
                    open = nullptr;
                }
            } else {
                problem(std::string("not a record kind: ") + r.kind);
                break;
            }
        }
    }
    if (open) problem(open->name + ": its last piece never came");
    if (!set.ended) problem("no end record");
    return set;
}

DosStamp dosStampOf(const fsys::path& path) {
    struct stat st {};
    // A file that cannot be read gives the zero stamp. No real date equals it, since the month
    // field starts at 1.
    if (::stat(path.c_str(), &st) != 0) return {};
    std::tm t{};
    ::localtime_r(&st.st_mtime, &t);
    // For 1995-06-15 12:34:56 the date is 15 << 9 | 6 << 5 | 15 = 0x1ECF and the time 12 << 11 |
    // 34 << 5 | 28 = 0x645C. Seconds are halved, so odd ones round down.
    DosStamp s;
    s.date = static_cast<std::uint16_t>((t.tm_year + 1900 - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    s.time = static_cast<std::uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    return s;
}

}  // namespace tova::test
