/*
 * Finds the volume files on the media, groups them into sets by name and stamp, and turns the
 * record headers of each set into a list of files with their pieces. buildIndex drives it:
 * findVolumes per medium, sorting and grouping, joinStrayVolumes, then readSet, which walks the
 * volumes in number order and feeds the records to an Assembler. The walk hands its volume to the
 * reading code through the global volumeCursor, and recordLost finds the current set through
 * walkedSet, so volumes must be walked one at a time. Damage becomes report lines and does not end
 * the indexing.
 */
#include "mount/index.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "archive/record.h"
#include "archive/volumes.h"
#include "archive/walk.h"
#include "mount/answers.h"
#include "mount/media.h"
#include "platform/dos.h"
#include "platform/names.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova::mount {

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

// The characters between TOVA and the dot of a volume name.
std::string setNameOf(std::string_view volume) {
    const std::size_t dot = volume.rfind('.');
    // The 4 skips the letters TOVA: in TOVA0A1B.003 the dot is at 8, so 8 - 4 = 4 characters are
    // taken, giving 0A1B. A name without a dot gives an empty set name.
    return std::string(volume.substr(4, dot == std::string_view::npos ? 0 : dot - 4));
}

// The volume files on the medium in the drive, as the reading commands take
// them (files of the DOS shape of a volume name only).
void findVolumes(int medium, std::vector<Volume>& found) {
    FileSystem& fs = fileSystem();
    FindData entry;
    std::string pattern = "A:\\TOVA*.*";
    for (int r = fs.findFirst(pattern, attr::all, entry); r == 0; r = fs.findNext(entry)) {
        // The search pattern is wider than a volume name, so isVolumeName decides; directories and
        // the disk's label can match the pattern too and are passed over.
        if ((entry.attributes & (attr::directory | attr::label)) != 0 || !isVolumeName(entry.name)) continue;
        Volume v;
        v.medium = medium;
        // The set name and the number are both taken from this converted name, so it must be set
        // first; grouping later compares set names byte for byte.
        v.name = upperPath(entry.name);
        v.setName = setNameOf(v.name);
        v.number = volumeNumberOf(v.name);
        v.date = entry.date;
        v.time = entry.time;
        found.push_back(std::move(v));
    }
}

// One record as the walk gave it.
struct Record {
    BlockHeader header;
    std::string name;
    std::uint32_t volume = 0;
    int volumeNumber = 0;
    std::int32_t start = 0;
    std::int32_t dataStart = 0;
    std::int32_t length = 0;  // the data there is: less than dataLength when the volume cuts it
    // Set when the volume ends inside the data. The walk of that volume stops there, so such a
    // record is the last one taken from it.
    bool cut = false;
};

// Joins the records of one set into files, as Restore joins them: a file
// begins at an 'S' or 'T', its later pieces must follow on the next volumes
// and carry its name; what breaks that leaves the file incomplete and the
// stray piece named.
class Assembler {
public:
    // The set is held by reference and must outlive the assembler, which appends to its files
    // directly.
    explicit Assembler(BackupSet& set) : set_(set) {}

    void startVolume(int number) {
        // The first volume counts as continuous. After volumes 0 and 1, volume 3 gives false (3 is
        // not 1 + 1), and that holds for the whole of volume 3, so a piece there cannot join a
        // file left open on volume 1.
        continuous_ = !started_ || number == lastNumber_ + 1;
        started_ = true;
        lastNumber_ = number;
    }

    void add(const Record& r) {
        const bool deleted = isDeletedKind(r.header.kind);
        // Live and deleted files each have their own slot, so a deleted record between two pieces
        // of a live file does not break that file off.
        std::optional<std::size_t>& inHand = deleted ? deletedInHand_ : liveInHand_;
        // The deleted mark was read from the kind as stored; after upperByte both sorts of record
        // are compared with the same constants.
        const std::uint8_t kind = upperByte(r.header.kind);
        if (kind == Single || kind == Top) {
            // A new beginning while a file of the same sort is still open means that file's last
            // piece will not be joined any more.
            if (inHand) leaveIncomplete(*inHand, "its last piece never came");
            ArchivedFile f;
            f.name = r.name;
            f.deleted = deleted;
            f.firstVolume = r.volumeNumber;
            f.recordStart = r.start;
            takeHeader(f, r.header);
            set_.files.push_back(std::move(f));
            // An index is kept rather than a pointer, because a later push_back may move the files
            // in memory.
            inHand = set_.files.size() - 1;
            addPiece(*inHand, r);
            // A cut first piece closes the file as well: addPiece has marked it incomplete, and a
            // later piece joined to it would sit after a hole in the data.
            if (kind == Single || r.cut) inHand.reset();
            return;
        }
        // A piece that goes on: only on the volume after the one before, and
        // only with the file it belongs to.
        const bool fits = continuous_ && inHand && set_.files[*inHand].name == r.name;
        if (!fits) {
            // A stray deleted piece gets no line of its own, though it still closes the deleted
            // file in hand below.
            if (!deleted)
                set_.report.push_back("Volume " + number(r.volumeNumber) + ", byte " + number(r.start) +
                                      ": a piece of " + reportText(r.name) +
                                      " without its beginning, passed over (Restore says \"Skipped\").");
            if (inHand) {
                leaveIncomplete(*inHand, continuous_ ? "a piece of another file came where its next piece should be"
                                                     : "the volume with its next piece is missing");
                inHand.reset();
            }
            return;
        }
        ArchivedFile& f = set_.files[*inHand];
        // Each joined piece overwrites attributes, stamp, CRC and announced size, so a whole file
        // ends up with those of its last record. The reader checks the file's bytes against that
        // CRC.
        takeHeader(f, r.header);
        addPiece(*inHand, r);
        if (kind == Bottom || r.cut) inHand.reset();
    }

    // The set's records have all come.
    void finish() {
        // Whatever is still in hand here began and never reached a Bottom piece or a cut.
        if (liveInHand_) leaveIncomplete(*liveInHand_, "its last piece never came");
        if (deletedInHand_) leaveIncomplete(*deletedInHand_, "its last piece never came");
        liveInHand_.reset();
        deletedInHand_.reset();
    }

private:
    void takeHeader(ArchivedFile& f, const BlockHeader& h) {
        f.attributes = h.attributes;
        f.date = h.date;
        f.time = h.time;
        f.crc = h.crc;
        // Only the packed layout carries an original size. Once one record has set it, a later
        // record of the other layout leaves it standing.
        if (fixedLengthOf(h) == packedFixedLength) {
            f.hasOriginalSize = true;
            f.originalSize = h.originalSize;
        }
    }

    void addPiece(std::size_t file, const Record& r) {
        ArchivedFile& f = set_.files[file];
        Piece p;
        p.volume = r.volume;
        p.dataStart = r.dataStart;
        p.length = r.length;
        // Decided per piece: a record in the packed layout may hold data under another method,
        // which is then read as stored.
        p.unpack = fixedLengthOf(r.header) == packedFixedLength && r.header.method == Lzss;
        f.packed = f.packed || p.unpack;
        f.storedBytes += p.length;
        // An empty piece is kept only as the file's first, so an empty file still has one piece
        // saying where it lies.
        if (p.length > 0 || f.pieces.empty()) f.pieces.push_back(p);
        // With dataLength 3000 and only 1000 bytes left in the volume, the piece keeps length 1000
        // and the file is served that far.
        if (r.cut)
            leaveIncomplete(file, "volume " + number(r.volumeNumber) + " ends inside its data (" + number(r.length) +
                                      " of " + number(r.header.dataLength) + " bytes there)");
    }

    void leaveIncomplete(std::size_t file, const std::string& why) {
        ArchivedFile& f = set_.files[file];
        // The first reason is the one kept; later trouble with the same file does not replace it.
        if (f.state == FileState::incomplete) return;
        f.state = FileState::incomplete;
        f.why = why;
    }

    BackupSet& set_;
    bool started_ = false;
    bool continuous_ = true;
    int lastNumber_ = 0;
    std::optional<std::size_t> liveInHand_, deletedInHand_;
};

// What the reading code said while it read, for the report.
void keepWhatWasSaid(BackupSet& set, const std::string& where) {
    // With another kind of console installed the cast gives null, and nothing is kept.
    auto* answering = dynamic_cast<AnsweringConsole*>(&console());
    if (!answering) return;
    const std::string said = answering->take();
    // One report line per line the reading code wrote; the bell says nothing here.
    std::size_t start = 0;
    while (start < said.size()) {
        std::size_t end = said.find('\n', start);
        // The last line may lack its newline: it then runs to the end of the text, and start
        // passes the size, which ends the loop.
        if (end == std::string::npos) end = said.size();
        std::string line = said.substr(start, end - start);
        std::erase(line, '\a');
        if (!line.empty()) set.asked.push_back(where + ": " + reportText(line));
        start = end + 1;
    }
}

// The set and volume being walked, for the records the scan passes over.
BackupSet* walkedSet = nullptr;
std::string walkedVolume;

// The callback is given no context, so the set and the volume's name come from the two variables
// above. Outside a walk walkedSet is null and the call does nothing.
void recordLost(std::string_view name, std::uint8_t kind) {
    if (!walkedSet) return;
    // Only printable ASCII goes into the report: 0x53 is shown as S, while 0x05 or 0x90 becomes a
    // question mark.
    const char letter = kind >= 0x20 && kind < 0x7F ? static_cast<char>(kind) : '?';
    walkedSet->report.push_back(walkedVolume + ": a record " +
                                (name.empty() ? std::string("whose name cannot be read")
                                              : "of " + reportText(name)) +
                                " (kind " + letter + ") was lost to the damage.");
}

// Only endRecord changes what readSet does next: after volumeEnded or failed it goes on to the
// following volume.
enum class Walked : std::uint8_t { volumeEnded, endRecord, failed };

// Walks one volume's headers, giving every file record to the assembler.
Walked walkVolume(BackupSet& set, std::uint32_t volumeIndex, const Volume& v, Assembler& assembler) {
    FileSystem& fs = fileSystem();
    const std::string where = "Volume " + number(v.number) + " (" + reportText(v.name) + ")";
    // The path names no medium, so the right one must be in the drive before the open.
    insertMedium(v.medium);
    const std::string path = "A:" + v.name;
    const DosHandle h = fs.open(path, OpenMode::read);
    if (h < 0) {
        set.report.push_back(where + " cannot be opened: " + fs.lastError() + ".");
        return Walked::failed;
    }
    // beginRecordWalk is passed only the walk, so the cursor must describe this volume before it
    // is called.
    volumeCursor.handle = h;
    volumeCursor.path = path;
    volumeCursor.volumeNumber = static_cast<std::int16_t>(v.number);
    volumeCursor.continuous = true;

    Walked result = Walked::volumeEnded;
    RecordWalk walk;
    walkedSet = &set;
    walkedVolume = where;
    if (beginRecordWalk(walk) < 0) {
        result = Walked::failed;
    } else {
        // As Restore walks: a packing method no finished record has is damage.
        walk.judgeMethods = true;
        walk.onLost = recordLost;
        BlockHeader header;
        std::array<char, 256> name{};
        // Where the next record should begin: byte 0, then the end of the record before. A walk
        // that finds its record elsewhere has skipped damage.
        std::int32_t expected = 0;
        for (;;) {
            const RecordStep step = nextRecord(walk, header, name);
            // Tested before the end cases below, so damage in front of the end record is reported
            // too. If byte 4096 was expected and the record starts at 5120, 1024 bytes were passed
            // over.
            if (step != RecordStep::failed && walk.start != expected)
                set.report.push_back(where + ": damage at byte " + number(expected) +
                                     "; the scan for the next record went on at byte " + number(walk.start) + " (" +
                                     number(walk.start - expected) + " bytes passed over, and what they held lost).");
            // Nothing more can be had from this volume, but the files already given to the
            // assembler stay in the set.
            if (step == RecordStep::failed) {
                set.report.push_back(where + ": from byte " + number(expected) +
                                     " on, no record could be read or found; the rest of the volume is lost.");
                result = Walked::failed;
                break;
            }
            if (step == RecordStep::endRecord) {
                result = Walked::endRecord;
                break;
            }
            if (step == RecordStep::volumeEnded) break;
            Record r;
            r.header = header;
            r.name = std::string(nameIn(name));
            r.volume = volumeIndex;
            r.volumeNumber = v.number;
            r.start = walk.start;
            r.dataStart = walk.dataStart;
            const bool whole = skipRecordData(walk, header);
            r.cut = !whole;
            // With a volume of 10000 bytes and data starting at 9000, a record of 3000 bytes has
            // 1000 there. The lower bound of 0 covers a header whose data would start beyond the
            // volume's end.
            r.length = whole ? header.dataLength : std::max(walk.volumeSize - walk.dataStart, 0);
            assembler.add(r);
            // The result stays volumeEnded, so the set goes on with its next volume.
            if (!whole) break;
            expected = walk.next;
        }
    }
    // Cleared before returning, so that a later call of recordLost cannot write into a set that is
    // no longer being walked.
    walkedSet = nullptr;
    keepWhatWasSaid(set, where);
    (void)fs.close(h);
    // The cursor is shared with the reading code and must not keep a handle that has just been
    // closed.
    volumeCursor.handle = noHandle;
    return result;
}

// Needs the set's volumes in number order without repeats, as buildIndex and joinStrayVolumes
// leave them; the gap check and the joining of pieces both rest on it.
void readSet(Index& index, BackupSet& set) {
    Assembler assembler(set);
    // -1 means no volume has been read yet, which keeps the gap check below from firing on the
    // first one.
    int previous = -1;
    for (std::size_t i = 0; i < set.volumes.size(); ++i) {
        const Volume& v = index.volumes[set.volumes[i]];
        if (set.ended) {
            set.report.push_back("Volume " + number(v.number) + " (" + reportText(v.name) +
                                 ") comes after the set's end record: not read, as Restore would not read it.");
            continue;
        }
        if (i == 0 && v.number > 0)
            set.report.push_back("The first volume here is " + number(v.number) + ": " +
                                 (v.number == 1 ? std::string("volume 0 is")
                                                : "volumes 0 to " + number(v.number - 1) + " are") +
                                 " not here, unless the set was begun at " + number(v.number) + ".");
        // After volume 2, volume 4 reports volume 3 as missing, and volume 6 reports volumes 3 to
        // 5.
        if (previous >= 0 && v.number > previous + 1)
            set.report.push_back(v.number == previous + 2
                                     ? "Volume " + number(previous + 1) + " is missing."
                                     : "Volumes " + number(previous + 1) + " to " + number(v.number - 1) +
                                           " are missing.");
        previous = v.number;
        assembler.startVolume(v.number);
        // A volume that failed does not stop the set: files that lie wholly on later volumes can
        // still be read.
        if (walkVolume(set, set.volumes[i], v, assembler) == Walked::endRecord) set.ended = true;
    }
    assembler.finish();
    if (!set.ended && !set.volumes.empty())
        set.report.push_back("The set goes on after volume " + number(previous) +
                             " (no end record was met): its later volumes are not here.");
}

// A volume copied without its date carries a stamp of its own, and alone it
// would make a set of one volume. One whose number the largest set of its
// name lacks is taken into that set, with a line that says so; a volume of a
// number that set has already stays a set of its own.
void joinStrayVolumes(Index& index) {
    std::map<std::string, std::size_t> largest;
    for (std::size_t s = 0; s < index.sets.size(); ++s) {
        auto [it, made] = largest.try_emplace(index.sets[s].setName, s);
        // Only a strictly larger set takes over, so among equals the one with the earlier stamp
        // stays, the sets being in stamp order.
        if (!made && index.sets[s].volumes.size() > index.sets[it->second].volumes.size()) it->second = s;
    }
    for (std::size_t s = 0; s < index.sets.size(); ++s) {
        BackupSet& stray = index.sets[s];
        const std::size_t into = largest[stray.setName];
        // Only sets of exactly one volume move. One that is itself the largest of its name stays,
        // as does one already emptied.
        if (into == s || stray.volumes.size() != 1) continue;
        BackupSet& set = index.sets[into];
        const Volume& v = index.volumes[stray.volumes.front()];
        // Checked against the set as it stands now, so of two strays with the same number only the
        // first is taken in.
        const bool numberFree = std::none_of(set.volumes.begin(), set.volumes.end(),
                                             [&](std::uint32_t w) { return index.volumes[w].number == v.number; });
        if (!numberFree) continue;
        set.report.push_back("Volume " + number(v.number) + " (" + reportText(v.name) + ") carries the stamp " +
                             stampName(v.date, v.time) + ", not the set's (copied without its date?): it is read "
                             "as the set's volume of its number.");
        set.volumes.push_back(stray.volumes.front());
        // Sorted again at once, because readSet walks the volumes in the order of this list.
        std::sort(set.volumes.begin(), set.volumes.end(), [&](std::uint32_t a, std::uint32_t b) {
            return index.volumes[a].number < index.volumes[b].number;
        });
        // The emptied set is only marked here. Erasing it inside the loop would shift the
        // positions that largest holds.
        stray.volumes.clear();
    }
    std::erase_if(index.sets, [](const BackupSet& s) { return s.volumes.empty(); });
}

}  // namespace

std::string reportText(std::string_view cp932) {
    // Built on the first call and used again for each later one.
    static names::Converter toUtf8("CP932", "UTF-8");
    std::string out;
    toUtf8.convertLossy(cp932, out, "?", names::Converter::Source::cp932);
    // Done after the conversion, so a control character in an archived name cannot break a report
    // line in two.
    names::maskControls(out);
    return out;
}

int buildIndex(int media, Index& index) {
    index = Index{};
    if (media <= 0) {
        index.mediaReport.push_back("The source holds no medium.");
        return -1;
    }
    // Media are visited in rising order, so insertMedium only has to go forward from one to the
    // next.
    for (int m = 1; m <= media; ++m) {
        insertMedium(m);
        const std::size_t before = index.volumes.size();
        findVolumes(m, index.volumes);
        // With a single medium the message for an empty index below says enough.
        if (media > 1 && index.volumes.size() == before)
            index.mediaReport.push_back("Medium " + number(m) + " holds no volume.");
    }
    if (index.volumes.empty()) {
        index.mediaReport.push_back("No volume file (TOVAxxxx.nnn) was found.");
        return -1;
    }

    // Sets by name and stamp; within a set, volumes by number, the first of
    // two copies of one number taken.
    std::map<std::tuple<std::uint16_t, std::uint16_t, std::string>, std::size_t> byIdentity;
    std::vector<std::uint32_t> order(index.volumes.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Copies of one volume compare equal, and the stable sort leaves them in the order found, so
    // the copy on the earlier medium comes first and is the one read.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Volume &x = index.volumes[a], &y = index.volumes[b];
        return std::tie(x.date, x.time, x.setName, x.number) < std::tie(y.date, y.time, y.setName, y.number);
    });
    for (std::uint32_t i : order) {
        const Volume& v = index.volumes[i];
        // sets.size() is the position the new set will have once it is pushed just below; an
        // identity already known keeps its old position.
        auto [it, made] = byIdentity.try_emplace({v.date, v.time, v.setName}, index.sets.size());
        if (made) {
            BackupSet set;
            set.setName = v.setName;
            set.date = v.date;
            set.time = v.time;
            index.sets.push_back(std::move(set));
        }
        BackupSet& set = index.sets[it->second];
        // Sorting has put equal numbers next to each other, so comparing with the last volume
        // taken is enough to find a copy.
        if (!set.volumes.empty() && index.volumes[set.volumes.back()].number == v.number) {
            set.report.push_back("Volume " + number(v.number) + " is here twice (medium " +
                                 number(index.volumes[set.volumes.back()].medium) + " and medium " +
                                 number(v.medium) + "): the first is read.");
            continue;
        }
        set.volumes.push_back(i);
    }
    // Comes before any reading, since a stray volume changes which pieces can be joined.
    joinStrayVolumes(index);
    for (BackupSet& set : index.sets) readSet(index, set);
    return 0;
}

std::string stampName(std::uint16_t date, std::uint16_t time) {
    const DosDate d = unpackDosDate(date);
    const DosTime t = unpackDosTime(time);
    char text[40];
    // Dots part the hours, minutes and seconds because a Windows folder name cannot hold a colon.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d.%02d.%02d", int{d.year}, int{d.month}, int{d.day},
                  int{t.hour}, int{t.minute}, int{t.second});
    return text;
}

}  // namespace tova::mount
