// tova-mount's view of a set, without FUSE: the index read from the headers,
// the tree it shows, and the bytes its reader serves, over sets built by hand
// in a temporary directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "archive/record.h"
#include "mount/session.h"
#include "support/archive_bytes.h"
#include "support/run.h"
#include "support/set_builder.h"

namespace tova::test {
namespace {

namespace fs = std::filesystem;

// Volume n as TOVAXXXX.00n in `dir`, all with one stamp.
void putVolumes(const fs::path& dir, const std::vector<Bytes>& volumes,
                fs::file_time_type stamp = fs::file_time_type::clock::now()) {
    // create_directories does nothing for a directory that exists, so a test may pass its TempDir
    // itself or a folder inside it that is still to be made.
    fs::create_directories(dir);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const fs::path p = dir / volumeFileName("XXXX", static_cast<int>(i));
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(volumes[i].data()), static_cast<std::streamsize>(volumes[i].size()));
        // The stream above is a temporary, closed at the end of its statement. The stamp must come
        // after that, because a later write would move the modification time, and the sets here
        // are told apart by it.
        fs::last_write_time(p, stamp);
    }
}

Bytes concat(std::vector<Bytes> parts) { return join(parts); }

// Works on its own copy of the record and returns it, so a call can wrap storedFile() in place.
// The date and time are in packed DOS form, as packDosDate and packDosTime give them.
RecordSpec dated(RecordSpec r, std::uint16_t date, std::uint16_t time) {
    r.date = date;
    r.time = time;
    return r;
}

// One mount of a set for one test: the constructor opens the session, and the helpers look up
// paths and read through it. The members' order matters: they are destroyed in reverse, so the
// session is gone before the directory its temporary files go to. A failed open does not throw;
// the test has to check `opened` and `error` before it uses the tree.
struct Mounted {
    explicit Mounted(const fs::path& source, mount::MountSettings settings = {}) {
        // The settings are a copy, so both paths can be filled in here, over whatever the caller
        // put there. Each mount gets a spill directory of its own, and several can be open on one
        // source.
        settings.source = source.string();
        settings.temporaryDirectory = spill.path().string();
        opened = session.open(settings, error);
    }
    // Paths start with `/` and have the drive letter as a folder, so C:\A\NOTE.TXT is looked up as
    // /C/A/NOTE.TXT. A path that is not in the tree gives noNode and no failure, which lets tests
    // ask for absence too.
    std::uint32_t node(const std::string& path) const {
        const auto& byPath = session.tree().byPath;
        auto it = byPath.find(path);
        return it == byPath.end() ? mount::noNode : it->second;
    }
    // The whole file in reads of `chunk` bytes; `failed` is the error of the
    // read that failed, if one did.
    Bytes readAll(std::uint32_t n, std::size_t chunk = 4096, int* failed = nullptr) {
        Bytes out;
        Bytes buffer(chunk);
        for (std::int64_t at = 0;;) {
            // A read returns the count of bytes, 0 at the end, or an errno value negated. The
            // offset moves on by what came, not by the buffer's size, so a short read leaves no
            // gap.
            const std::int64_t got = session.reader().read(n, at, buffer);
            if (got < 0) {
                // Written only on failure, so the caller must set it to 0 before the call. The
                // bytes read up to then are still returned.
                if (failed) *failed = static_cast<int>(-got);
                return out;
            }
            if (got == 0) return out;
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            at += got;
        }
    }
    std::string report() { return session.reader().report(0); }

    TempDir spill;
    mount::Session session;
    std::string error;
    int opened = -1;
};

// The stored file is cut into pieces of 30000, 25000 and 15000 bytes, the packed one into two,
// over four volumes. Volume 2 holds the end of the first file and the start of the second, so a
// read must find its piece both across volumes and inside one.
TEST(MountIndex, SplitFilesReadInPlaceAndUnpackedAtAnyOffset) {
    TempDir dir;
    const Bytes stored = patterned(70000, 3);
    Bytes text;
    // The line numbers repeat after 500, which gives the packer long matches. The loop stops at
    // the first line that reaches 90000 bytes, so the size is a little above that and is taken
    // from the vector below.
    for (int i = 0; text.size() < 90000; ++i) {
        const std::string line = "line " + std::to_string(i % 500) + " of a text that packs well\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const auto s = fileRecords("C:\\DATA\\STORED.BIN", stored, false, {30000, 25000});
    const auto p = fileRecords("C:\\DATA\\TEXT.TXT", text, true, {4000});
    ASSERT_EQ(s.size(), 3u);
    ASSERT_EQ(p.size(), 2u);
    putVolumes(dir.path(), {s[0], concat({s[1]}), concat({s[2], p[0]}), concat({p[1], endRecordBytes(true)})});

    // A small memory cache: the packed file goes to a temporary file.
    mount::MountSettings settings;
    // Far below the 90000 bytes and more of the unpacked text, so it cannot be held in the cache.
    settings.cacheBytes = 1024;
    Mounted m(dir.path(), settings);
    ASSERT_EQ(m.opened, 0) << m.error;
    const std::uint32_t a = m.node("/C/DATA/STORED.BIN");
    const std::uint32_t b = m.node("/C/DATA/TEXT.TXT");
    ASSERT_NE(a, mount::noNode);
    ASSERT_NE(b, mount::noNode);
    EXPECT_NE(m.node("/TOVA-REPORT.TXT"), mount::noNode);
    EXPECT_EQ(m.session.reader().runtime(a).size, 70000);
    EXPECT_EQ(m.session.reader().runtime(b).size, static_cast<std::int64_t>(text.size()));

    // A fixed seed gives the same offsets and lengths on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        for (auto [node, data] : {std::pair<std::uint32_t, const Bytes*>{a, &stored}, {b, &text}}) {
            // The offset is always inside the file and the length runs from 1 to 9000, so reads
            // cross piece borders and some pass the end.
            const std::int64_t at = random() % data->size();
            Bytes out(1 + random() % 9000);
            const std::int64_t got = m.session.reader().read(node, at, out);
            // A read near the end is cut to what is left: at 65000 of the 70000 stored bytes, a
            // request for 9000 must return 5000.
            const auto expect = std::min<std::int64_t>(std::ssize(out), std::ssize(*data) - at);
            ASSERT_EQ(got, expect) << "at " << at;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, data->begin() + at)) << "at " << at;
        }
    }
    // Read whole, in order, both check out.
    EXPECT_EQ(m.readAll(a), stored);
    EXPECT_EQ(m.readAll(b), text);
    EXPECT_EQ(m.session.reader().runtime(a).status(), "ok");
    EXPECT_EQ(m.session.reader().runtime(b).status(), "ok");
    EXPECT_NE(m.report().find("Nothing wrong was found"), std::string::npos) << m.report();
    // The temporary file that holds the unpacked file has no name left behind.
    EXPECT_TRUE(fs::is_empty(m.spill.path()));
}

// The newest copy takes the plain name: `second`, of February, wins although `third` comes after
// it in the set. The other copies are numbered in the order they were archived, so `first` is .~1~
// and `third` is .~2~. The file named A gives way to the folder A in the same manner.
TEST(MountIndex, ACopyArchivedTwiceShowsWhatRestoreLeavesAndNumbersTheRest) {
    TempDir dir;
    const std::uint16_t day1 = packDosDate(1995, 1, 1), day2 = packDosDate(1995, 2, 2);
    const std::uint16_t noon = packDosTime(12, 0, 0);
    const Bytes first = textBytes("first"), second = textBytes("second, newer"), third = textBytes("third, older");
    putVolumes(dir.path(),
               {concat({recordBytes(dated(storedFile("C:\\A\\NOTE.TXT", first), day1, noon)),
                        recordBytes(dated(storedFile("C:\\A\\NOTE.TXT", second), day2, noon)),
                        recordBytes(dated(storedFile("C:\\A\\NOTE.TXT", third), day1, noon)),
                        // A file where a folder has the name, and a deleted one.
                        recordBytes(storedFile("C:\\A", textBytes("a file named A"))),
                        recordBytes([] {
                            // The lambda is called on the spot, so that the record can be changed
                            // within the list. Kind 's' in place of 'S' is what marks the file as
                            // deleted.
                            RecordSpec r = storedFile("C:\\GONE.TXT", textBytes("deleted"));
                            r.kind = 's';
                            return r;
                        }()),
                        endRecordBytes()})});
    {
        // The block ends this mount before the same set is opened again with other settings.
        Mounted m(dir.path());
        ASSERT_EQ(m.opened, 0) << m.error;
        EXPECT_EQ(m.readAll(m.node("/C/A/NOTE.TXT")), second);
        EXPECT_EQ(m.readAll(m.node("/C/A/NOTE.TXT.~1~")), first);
        EXPECT_EQ(m.readAll(m.node("/C/A/NOTE.TXT.~2~")), third);
        EXPECT_EQ(m.readAll(m.node("/C/A.~1~")), textBytes("a file named A"));
        // Without showDeleted neither the file nor the .deleted folder itself is in the tree.
        EXPECT_EQ(m.node("/C/GONE.TXT"), mount::noNode);
        EXPECT_EQ(m.node("/.deleted"), mount::noNode);
        const std::string report = m.report();
        EXPECT_NE(report.find("C/A/NOTE.TXT.~1~: another copy of NOTE.TXT"), std::string::npos) << report;
        EXPECT_NE(report.find("C/A.~1~: a folder has its name A"), std::string::npos) << report;
        // Folders are as new as the newest file under them.
        EXPECT_EQ(m.session.tree().nodes[m.node("/C/A")].mtime, *hostTimeOfDos(day2, noon));
    }
    mount::MountSettings settings;
    settings.showDeleted = true;
    Mounted m(dir.path(), settings);
    ASSERT_EQ(m.opened, 0) << m.error;
    EXPECT_EQ(m.readAll(m.node("/.deleted/C/GONE.TXT")), textBytes("deleted"));
}

// One damaged set is mounted three times: with default settings, with verify and with salvage.
// SPLIT.BIN has pieces of 2000, 2000 and 1000 bytes, and the middle one goes with volume 1, so
// only the first can be served and the last has nothing to join.
TEST(MountIndex, AMissingVolumeAndDamageAreReportedAndBadFilesFailAtTheirEnd) {
    TempDir dir;
    const Bytes big = patterned(5000, 9), good = patterned(3000, 4), later = patterned(2000, 5);
    const auto split = fileRecords("C:\\SPLIT.BIN", big, false, {2000, 2000});
    RecordSpec wrong = storedFile("C:\\WRONG.BIN", patterned(1500, 6));
    // Flipping bits of the stored CRC leaves the data whole, so the salvage mount below can still
    // compare it with the pattern.
    wrong.crc ^= 0x1234;
    // Volume 1 is missing; volume 2 begins with garbage before its records.
    Bytes damaged = textBytes("garbage that begins no record");
    const Bytes rest = concat({recordBytes(storedFile("C:\\LATER.BIN", later)), endRecordBytes()});
    damaged.insert(damaged.end(), rest.begin(), rest.end());
    // A record whose packing method no finished record has is damage too.
    RecordSpec odd = storedFile("C:\\ODD.BIN", patterned(700, 8));
    odd.packed = true;
    odd.method = 'X';
    putVolumes(dir.path(), {concat({recordBytes(odd), recordBytes(storedFile("C:\\GOOD.BIN", good)), recordBytes(wrong), split[0]}),
                            split[1], concat({split[2], damaged})});
    // Removed after all three are written, so that the last volume keeps its number 2 and the gap
    // shows.
    fs::remove(dir / volumeFileName("XXXX", 1));

    Mounted m(dir.path());
    ASSERT_EQ(m.opened, 0) << m.error;
    const std::string report = m.report();
    EXPECT_NE(report.find("Volume 1 is missing."), std::string::npos) << report;
    EXPECT_NE(report.find("SPLIT.BIN without its beginning"), std::string::npos) << report;
    EXPECT_NE(report.find("C/SPLIT.BIN: incomplete: the volume with its next piece is missing."), std::string::npos)
        << report;
    // The damage begins right after the last piece of SPLIT.BIN, with which volume 2 starts, so
    // its offset is that piece's size.
    EXPECT_NE(report.find("Volume 2 (TOVAXXXX.002): damage at byte " + std::to_string(split[2].size())),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Backup disk may be broken."), std::string::npos) << report;
    EXPECT_NE(report.find("Volume 0 (TOVAXXXX.000): a record of C:\\ODD.BIN (kind S) was lost to the damage."),
              std::string::npos)
        << report;
    EXPECT_EQ(m.node("/C/ODD.BIN"), mount::noNode);

    EXPECT_EQ(m.readAll(m.node("/C/GOOD.BIN")), good);
    EXPECT_EQ(m.readAll(m.node("/C/LATER.BIN")), later);
    // The incomplete file serves what came, and its end fails.
    int failed = 0;
    const std::uint32_t splitNode = m.node("/C/SPLIT.BIN");
    // The size shown counts the first piece only. The 1000 bytes on volume 2 are not added, as
    // they do not follow on from it.
    EXPECT_EQ(m.session.reader().runtime(splitNode).size, 2000);
    const Bytes part = m.readAll(splitNode, 512, &failed);
    EXPECT_EQ(failed, EIO);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), big.begin()));
    // A CRC error is known once the file is read whole, and then reported.
    failed = 0;
    // The CRC covers the whole file, so before any read the status can only be "unchecked". With
    // reads of 1000 the 1500 bytes need a second one to reach the end, where the error shows.
    const std::uint32_t wrongNode = m.node("/C/WRONG.BIN");
    EXPECT_EQ(m.session.reader().runtime(wrongNode).status(), "unchecked");
    (void)m.readAll(wrongNode, 1000, &failed);
    EXPECT_EQ(failed, EIO);
    EXPECT_EQ(m.session.reader().runtime(wrongNode).status(), "crc-error");
    EXPECT_NE(m.report().find("C/WRONG.BIN: CRC error"), std::string::npos) << m.report();

    // With verify every CRC is known from the start.
    mount::MountSettings checkAll;
    checkAll.verify = true;
    // The first mount is still open, and what it has learnt about WRONG.BIN does not count here:
    // this session finds the error by itself, before any read.
    Mounted v(dir.path(), checkAll);
    ASSERT_EQ(v.opened, 0) << v.error;
    EXPECT_EQ(v.session.reader().runtime(v.node("/C/WRONG.BIN")).status(), "crc-error");
    EXPECT_EQ(v.session.reader().runtime(v.node("/C/GOOD.BIN")).status(), "ok");
    EXPECT_NE(v.report().find("C/WRONG.BIN: CRC error"), std::string::npos) << v.report();

    // Salvage serves them as far as they came.
    mount::MountSettings settings;
    settings.salvage = true;
    Mounted s(dir.path(), settings);
    ASSERT_EQ(s.opened, 0) << s.error;
    // One variable serves both reads below. As readAll sets it only on failure, the single check
    // at the end covers the two.
    failed = 0;
    EXPECT_EQ(s.readAll(s.node("/C/WRONG.BIN"), 1000, &failed), patterned(1500, 6));
    EXPECT_EQ(s.readAll(s.node("/C/SPLIT.BIN"), 512, &failed).size(), 2000u);
    EXPECT_EQ(failed, 0);
}

// The date helps to group volumes into sets but does not decide alone: a volume 30 hours off still
// joins the set it continues, with a remark in the report. Volumes of different names and stamps
// make separate sets.
TEST(MountIndex, SetsByStampAndVolumesCopiedWithoutTheirDate) {
    TempDir dir;
    const auto split = fileRecords("C:\\SPLIT.BIN", patterned(3000, 2), false, {1000});
    const auto t = fs::file_time_type::clock::now();
    putVolumes(dir / "copied", {split[0], concat({split[1], endRecordBytes()})}, t);
    // Volume 1 copied without its date.
    fs::last_write_time(dir / "copied" / volumeFileName("XXXX", 1), t - std::chrono::hours(30));
    {
        Mounted m(dir / "copied");
        ASSERT_EQ(m.opened, 0) << m.error;
        EXPECT_EQ(m.session.index().sets.size(), 1u);
        EXPECT_EQ(m.readAll(m.node("/C/SPLIT.BIN")), patterned(3000, 2));
        EXPECT_NE(m.report().find("not the set's (copied without its date?)"), std::string::npos) << m.report();
    }
    // Two sets: a folder each, named by name and stamp, each with its report.
    putVolumes(dir / "two", {concat({recordBytes(storedFile("C:\\ONE.TXT", textBytes("1"))), endRecordBytes()})}, t);
    fs::copy_file(dir / "two" / "TOVAXXXX.000", dir / "two" / "TOVAYYYY.000");
    // Set by hand, as a copied file need not keep the time of its source.
    fs::last_write_time(dir / "two" / "TOVAYYYY.000", t - std::chrono::hours(48));
    {
        Mounted m(dir / "two");
        ASSERT_EQ(m.opened, 0) << m.error;
        const auto& tree = m.session.tree();
        // Node 0 is the root. With two sets it holds just their folders, and the drive folders and
        // the report move one level down.
        ASSERT_EQ(tree.nodes[0].children.size(), 2u);
        std::vector<std::string> folders;
        for (std::uint32_t c : tree.nodes[0].children) folders.push_back(tree.nodes[c].name);
        EXPECT_EQ(folders[0].substr(0, 9), "TOVAXXXX ");
        EXPECT_EQ(folders[1].substr(0, 9), "TOVAYYYY ");
        for (const std::string& f : folders) {
            EXPECT_NE(m.node("/" + f + "/C/ONE.TXT"), mount::noNode) << f;
            EXPECT_NE(m.node("/" + f + "/TOVA-REPORT.TXT"), mount::noNode) << f;
        }
    }
    fs::create_directories(dir / "none");
    Mounted none(dir / "none");
    // `opened` starts at -1 as well, so the error text is what shows that open() ran and refused
    // the empty directory.
    EXPECT_EQ(none.opened, -1);
    EXPECT_NE(none.error.find("no backup set found"), std::string::npos) << none.error;
}

// Volume 1 is mounted alone, in a directory of its own, so neither end of the set can be seen. A
// file with its start here is listed as incomplete; one with only its end here gets no node and is
// named in the report.
TEST(MountIndex, OneDiskOfASetThatSpansDisksShowsWhatItHoldsAndSaysWhatIsNotThere) {
    TempDir dir;
    const auto first = fileRecords("C:\\FIRST.BIN", patterned(3000, 1), false, {1000});
    const auto last = fileRecords("C:\\LAST.BIN", patterned(3000, 2), false, {1000});
    // The floppy in the drive holds volume 1 of three: the end of one file,
    // one whole, the start of another.
    putVolumes(dir / "all", {first[0], concat({first[1], recordBytes(storedFile("C:\\MID.TXT", textBytes("mid"))), last[0]}),
                             concat({last[1], endRecordBytes()})});
    fs::create_directories(dir / "floppy");
    fs::copy_file(dir / "all" / "TOVAXXXX.001", dir / "floppy" / "TOVAXXXX.001", fs::copy_options::copy_symlinks);
    // The stamp is carried over by hand, so the copy looks as it would on the original disk.
    fs::last_write_time(dir / "floppy" / "TOVAXXXX.001", fs::last_write_time(dir / "all" / "TOVAXXXX.001"));

    Mounted m(dir / "floppy");
    ASSERT_EQ(m.opened, 0) << m.error;
    EXPECT_EQ(m.readAll(m.node("/C/MID.TXT")), textBytes("mid"));
    EXPECT_EQ(m.node("/C/FIRST.BIN"), mount::noNode);
    const std::string report = m.report();
    EXPECT_NE(report.find("The first volume here is 1: volume 0 is not here, unless the set was begun at 1."),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("a piece of C:\\FIRST.BIN without its beginning"), std::string::npos) << report;
    EXPECT_NE(report.find("The set goes on after volume 1 (no end record was met): its later volumes are not here."),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("C/LAST.BIN: incomplete: its last piece never came."), std::string::npos) << report;
}

// -o cache=SIZE: a size with one optional unit, and no size the program
// cannot hold (one whose bytes pass a 64-bit count is refused, not wrapped).
TEST(MountSettings, CacheSizesTakeOneUnitAndNeverWrap) {
    // A result of -1 means refused: nothing typed, a unit without a number, an unknown unit, or
    // more than one letter. Units count in powers of 1024, in either case. The last row would wrap
    // to 2^30 in 64 bits and pass for a plain 1G.
    const struct {
        const char* text;
        std::int64_t bytes;
    } cases[] = {
        {"5", 5},
        {"10k", 10 * 1024},
        {"64M", 64 * 1024 * 1024},
        {"2g", std::int64_t{2} << 30},
        {"", -1},
        {"K", -1},
        {"10X", -1},
        {"10KB", -1},
        {"17179869185G", -1},  // (2^34 + 1) GiB: 2^64 + 2^30 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(mount::parseSize(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tova::test
