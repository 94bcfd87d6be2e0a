// The host file services over real temporary directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/host.h"
#include "platform/host_fs.h"
#include "platform/testing/doubles.h"
#include "support/host_drives.h"
#include "support/run.h"

using namespace tova;
using namespace tova::testing;
using tova::test::readFile;
using tova::test::TempDir;
using tova::test::writeFile;
namespace fs = std::filesystem;

namespace {

using Hook = tova::test::DiskErrorHook;

// Drives on a fresh temporary directory, with the services installed.
class HostDrives : public tova::test::HostDriveServices {
public:
    // Writes `total` bytes in chunks; the bytes stored.
    std::int64_t fill(DosHandle h, std::int64_t total) {
        // The buffer is built once and reused, since its content does not matter, only the count.
        // A total that is no multiple of 32768 ends in a smaller request: 40000 goes out as 32768
        // and then 7232.
        std::vector<std::uint8_t> chunk(32768, 'x');
        std::int64_t stored = 0;
        while (stored < total) {
            auto want = static_cast<std::size_t>(std::min<std::int64_t>(32768, total - stored));
            std::int32_t n = fs().write(h, std::span(chunk).first(want));
            if (n <= 0) break;
            stored += n;
            // A short write marks a medium that is full, so the loop ends with what was stored
            // instead of asking again. The return value may therefore be less than `total`, and
            // the capacity tests read the room off it.
            if (static_cast<std::size_t>(n) < want) break;
        }
        return stored;
    }
};

// The span borrows the characters and copies nothing, so the string has to outlive it. The callers
// pass literals, which last for the whole run.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reading goes on from the handle's present position and stops at the first result that is not
// positive. A read error thus ends the text just as the end of the file does, and a caller notices
// it only by the content it compares.
std::string readAll(FileSystem& fs, DosHandle h) {
    std::string out;
    std::uint8_t buffer[7];  // small, so that text mode is read across calls
    for (std::int32_t n; (n = fs.read(h, buffer)) > 0;) out.append(reinterpret_cast<char*>(buffer), n);
    return out;
}

// Support is found out by trying: whether a user attribute can be stored depends on the file
// system under the temporary directory, not on the platform alone. The probe file is removed
// again, so that it cannot show up in a listing.
bool userXattrs(const fs::path& dir) {
    fs::path probe = dir / "xattr-probe";
    writeFile(probe, "");
    bool ok = ::setxattr(probe.c_str(), "user.tova.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

}  // namespace

TEST(HostCapacity, FillsAtTheByteTheMediumHolds) {
    struct Case {
        const char* capacity;
        std::int64_t existing;  // a file already on the medium; -1 for none
        std::int64_t fits;      // bytes a new file then takes
    };
    // Plain sizes count bytes, so 100 bytes on a medium of 1000 leave 900. Floppy formats hand out
    // whole allocation units: one byte costs 512 on fd1440 and 1024 on fd360, and 1025 bytes on
    // fd2880 cost two units of 1024, which is 2048.
    const Case cases[] = {
        {"1000", -1, 1000},         {"1000", 100, 900},     {"1K", -1, 1024},
        {"2M", -1, 2097152},        {"fd1440", -1, 1457664}, {"fd1440", 1, 1457664 - 512},
        {"fd360", 1, 362496 - 1024}, {"fd2880", 1025, 2931712 - 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity + std::string(" with ") + std::to_string(c.existing));
        HostDrives h;
        // The directory is made only after the mapping, but before the first file service is
        // called. Without it the drive would count as one without a disk, and the create would
        // fail and reach the error hook.
        h.map('A', std::string("dir:a,") + c.capacity);
        fs::create_directories(h.dir / "a");
        if (c.existing >= 0) writeFile(h.dir / "a" / "OLD", std::string(static_cast<std::size_t>(c.existing), 'o'));
        DosHandle f = h.fs().create("A:\\TOVAXXXX.000", OpenMode::write, CreateMode::replace);
        ASSERT_GE(f, 0);
        // The request of 4 MiB (4194304 bytes) is larger than the largest capacity in the table,
        // 2931712, so filling has to end at the medium's limit and not at the requested total.
        EXPECT_EQ(h.fill(f, 4 << 20), c.fits);
        const std::uint8_t one[1] = {'y'};
        EXPECT_EQ(h.fs().write(f, one), 0);  // full: a short write, not an error
        // Rewriting bytes inside the file takes no more room.
        ASSERT_EQ(h.fs().seek(f, 0, Whence::set), 0);
        // The handle stands at offset 0 here, so the byte falls on one already counted. If room
        // were charged by bytes written instead of by growth, this write would give 0 on the full
        // medium.
        EXPECT_EQ(h.fs().write(f, one), 1);
        EXPECT_EQ(h.fs().close(f), 0);
        // The size on the host is checked as well as the returned counts, so a write that reported
        // more or less than it stored would show up here. The rewritten byte must not have
        // lengthened the file either.
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(h.dir / "a" / "TOVAXXXX.000")), c.fits);
        EXPECT_TRUE(Hook::calls.empty());
    }
}

TEST(HostCapacity, AFloppyRootHoldsItsEntriesAndNoMore) {
    HostDrives h;
    h.map('A', "dir:a,fd1440");
    fs::create_directories(h.dir / "a");
    ASSERT_EQ(h.fs().makeDirectory("A:\\SUB"), 0);
    // The subdirectory takes one root entry and F1 to F223 take the other 223, which makes 224 in
    // all. The next new name is then refused although nearly all of the data space is still free,
    // since these files are empty.
    for (int i = 1; i < 224; ++i) {
        DosHandle f = h.fs().create("A:\\F" + std::to_string(i), OpenMode::write, CreateMode::replace);
        ASSERT_GE(f, 0) << i;
        h.fs().close(f);
    }
    EXPECT_EQ(h.fs().create("A:\\ONE.MORE", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(h.fs().makeDirectory("A:\\DIR2"), -1);
    EXPECT_TRUE(Hook::calls.empty());  // a full root is no disk error
    // An existing entry can be created again, and a subdirectory has room.
    DosHandle again = h.fs().create("A:\\F1", OpenMode::write, CreateMode::replace);
    EXPECT_GE(again, 0);
    h.fs().close(again);
    // Only the root has a fixed number of entries. The same create that was refused in the root
    // has to pass one level down, so the limit must be tied to the directory and not to the number
    // of files on the drive.
    DosHandle sub = h.fs().create("A:\\SUB\\X", OpenMode::write, CreateMode::replace);
    EXPECT_GE(sub, 0);
    h.fs().close(sub);
}

TEST(HostCapacity, NoFileGrowsPastTheLastSignedPosition) {
    HostDrives h;
    DosHandle f = h.fs().create("C:\\BIG", OpenMode::readWrite, CreateMode::replace);
    ASSERT_GE(f, 0);
    // The seek goes far past the end of an empty file, which is allowed and gives the new
    // position. This reaches the limit of 2147483647 without writing two gigabytes: only the last
    // ten bytes are really written.
    ASSERT_EQ(h.fs().seek(f, 0x7FFFFFFF - 10, Whence::set), 0x7FFFFFFF - 10);
    std::uint8_t twenty[20] = {};
    // From position 2147483637 only ten of the twenty bytes fit below the limit, so the write is
    // cut to ten. The next one starts at the limit and stores nothing; neither counts as an error.
    EXPECT_EQ(h.fs().write(f, twenty), 10);
    EXPECT_EQ(h.fs().write(f, twenty), 0);
    EXPECT_EQ(h.fs().seek(f, 0, Whence::end), 0x7FFFFFFF);
    EXPECT_EQ(h.fs().read(f, twenty), 0);  // that byte is the end
    EXPECT_EQ(h.fs().close(f), 0);
    EXPECT_EQ(fs::file_size(h.dir / "c" / "BIG"), 0x7FFFFFFFu);
}

TEST(HostStack, MovesToTheNextMediumAfterAChangeAndMakesItAtTheFirstWrite) {
    HostDrives h;
    // A stack drive keeps each medium in a numbered directory of its own, disk001 and then
    // disk002, below the mapped directory. The relative name is taken from the temporary directory
    // of the test, as the host paths checked below show.
    h.map('A', "stack:floppies,fd1440");
    FindData d;
    // A medium not made yet is an empty disk, not a drive without a disk.
    EXPECT_EQ(h.fs().findFirst("A:\\*.*", attr::all, d), -1);
    EXPECT_TRUE(Hook::calls.empty());
    EXPECT_FALSE(fs::exists(h.dir / "floppies"));
    DosHandle f = h.fs().create("A:\\TOVAXXXX.000", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    EXPECT_TRUE(fs::exists(h.dir / "floppies" / "disk001" / "TOVAXXXX.000"));
    EXPECT_EQ(h.names("A:\\TOVA*.*"), std::vector<std::string>{"TOVAXXXX.000"});

    // Drives count from 0, so this announces a new disk in A:. From here on the same drive letter
    // leads to disk002, and the files of disk001 are out of reach through it.
    h.fs().diskChanged(0);
    EXPECT_EQ(h.fs().findFirst("A:\\*.*", attr::all, d), -1);
    // Searching the new medium must leave no trace on the host. Only the create that follows makes
    // the directory, so a change of disk without a write after it leaves no empty medium in the
    // pile.
    EXPECT_FALSE(fs::exists(h.dir / "floppies" / "disk002"));
    f = h.fs().create("A:\\TOVAXXXX.001", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    EXPECT_EQ(h.fill(f, 2 << 20), 1457664);  // a fresh floppy's room
    h.fs().close(f);
    EXPECT_TRUE(fs::exists(h.dir / "floppies" / "disk002" / "TOVAXXXX.001"));
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostSearch, MixedCaseTreeComesBackInUpperCaseWithDotsOutsideTheRoot) {
    HostDrives h;
    writeFile(h.dir / "c" / "ReadMe.txt", "12345");
    writeFile(h.dir / "c" / "sub" / "Data.BIN", "abc");
    writeFile(h.dir / "c" / "sub" / "a.txt", "");
    // The expected lists are in the order of the upper-case names, whatever order the host lists
    // them in. The root has no dot entries, while the subdirectory below starts with both.
    EXPECT_EQ(h.names("C:\\*.*"), (std::vector<std::string>{"README.TXT", "SUB"}));
    // A mask of 0 asks for ordinary files only, which drops SUB here and both dot entries together
    // with it in the subdirectory search further down. READMEs and the like stay, although their
    // archive bit is set.
    EXPECT_EQ(h.names("C:\\*.*", 0), (std::vector<std::string>{"README.TXT"}));
    EXPECT_EQ(h.names("C:\\sub\\*.*"), (std::vector<std::string>{".", "..", "A.TXT", "DATA.BIN"}));
    // Forward slashes, a lower-case drive letter and any mix of cases in directory and pattern
    // have to lead to the same entry as the usual DOS spelling does.
    EXPECT_EQ(h.names("c:/SUB/*.bin"), (std::vector<std::string>{"DATA.BIN"}));
    EXPECT_EQ(h.names("C:\\SUB\\*.*", 0), (std::vector<std::string>{"A.TXT", "DATA.BIN"}));

    FindData d;
    ASSERT_EQ(h.fs().findFirst("c:\\readme.TXT", 0, d), 0);
    EXPECT_EQ(d.name, "README.TXT");
    EXPECT_EQ(d.size, 5);
    // Nothing was stored on this file, so the archive bit is the default for a file without DOS
    // attributes of its own: a new file counts as not yet backed up.
    EXPECT_EQ(d.attributes, attr::archive);
    ASSERT_EQ(h.fs().findFirst("C:\\SUB", attr::directory, d), 0);
    EXPECT_EQ(d.attributes & attr::directory, attr::directory);

    DosHandle f = h.fs().open("C:\\sub\\DATA.bin", OpenMode::read);
    ASSERT_GE(f, 0);
    EXPECT_EQ(readAll(h.fs(), f), "abc");
    h.fs().close(f);
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostSearch, SearchesNestAndKeepTheirSnapshot) {
    HostDrives h;
    for (const char* n : {"A", "B", "C"}) writeFile(h.dir / "c" / "d" / n, n);
    FindData outer;
    // The outer search stays open while another entry is deleted and a second search runs over the
    // same directory. Each search keeps its place in its own FindData, so the inner one cannot
    // move the outer one on.
    ASSERT_EQ(h.fs().findFirst("C:\\D\\*.*", 0, outer), 0);
    EXPECT_EQ(outer.name, "A");
    EXPECT_EQ(h.fs().remove("C:\\D\\B"), 0);
    EXPECT_EQ(h.names("C:\\D\\*.*", 0), (std::vector<std::string>{"A", "C"}));
    std::vector<std::string> rest;
    while (h.fs().findNext(outer) == 0) rest.push_back(outer.name);
    // B is still reported although it was removed after the search began, while the fresh search
    // above no longer finds it. Whoever walks with findNext must therefore be ready for a name
    // that no longer opens.
    EXPECT_EQ(rest, (std::vector<std::string>{"B", "C"}));
}

TEST(HostNames, AJapaneseNameComesBackAsCp932AndOpensFromIt) {
    HostDrives h;
    writeFile(h.dir / "c" / "データ.txt", "naiyou");
    const std::string dosName = "\x83\x66\x81\x5B\x83\x5E.TXT";  // データ.TXT in CP932
    // Two of the second bytes, 5B and 5E, are the ASCII codes of '[' and '^'. The name has to be
    // handled as whole double-byte characters, with only the single-byte letters of the extension
    // put in upper case.
    EXPECT_EQ(h.names("C:\\*.*"), std::vector<std::string>{dosName});
    DosHandle f = h.fs().open("C:\\" + dosName, OpenMode::read);
    ASSERT_GE(f, 0);
    EXPECT_EQ(readAll(h.fs(), f), "naiyou");
    h.fs().close(f);

    // ソ ends in 0x5C: a character, not a separator. New names are upper case.
    const std::string so = "\x83\x5C" "a.txt";
    // The literal above is split in two because 'a' is a hexadecimal digit: written in one piece,
    // it would belong to the \x5C escape. If 5C were taken as a separator, the create would look
    // for a directory named by the lone byte 83.
    f = h.fs().create("C:\\" + so, OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    EXPECT_TRUE(fs::exists(h.dir / "c" / "ソA.TXT"));

    // Case folding never touches a second byte: ヂ (83 61) is not ア (83 41).
    writeFile(h.dir / "c" / "ア.txt", "a");
    // Byte 61 is also the ASCII letter 'a'. Folding it to 41 would turn the name into the one of
    // the file just written, and the open would succeed by mistake.
    EXPECT_EQ(h.fs().open("C:\\\x83\x61.TXT", OpenMode::read), -1);
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostNames, NamesWithoutADosFormArePassedOverWithOneWarning) {
    HostDrives h;
    writeFile(h.dir / "c" / "a*b.txt", "star");
    writeFile(h.dir / "c" / "〜memo.txt", "wave dash does not come back");
    writeFile(h.dir / "c" / "README", "first");
    writeFile(h.dir / "c" / "readme", "second");
    writeFile(h.dir / "c" / "ReadMe", "third");
    writeFile(h.dir / "c" / "ok.txt", "ok");
    // Of the three spellings of one name, README is kept: it comes first in byte order, since 'E'
    // sorts before 'e' and 'R' before 'r'. The choice does not depend on the order in which the
    // host lists the entries.
    EXPECT_EQ(h.names("C:\\*.*"), (std::vector<std::string>{"OK.TXT", "README"}));
    // Each may be a file the user chose: the program is told of each one.
    EXPECT_EQ(h.fs().passedOverFiles(), 4u);
    h.names("C:\\*.*");  // a second search warns no more, and tells again
    // The count adds up over searches: four files are passed over by each of the two, which makes
    // 8. The warnings are different, as the console text below holds each line once.
    EXPECT_EQ(h.fs().passedOverFiles(), 8u);
    std::string c = (h.dir / "c").string();
    // The lines come in byte order of the host names: 'R' (52), 'a' (61), 'r' (72), then the wave
    // dash, whose UTF-8 form starts with E3. The whole text is compared, so an extra, repeated or
    // reordered line fails the test.
    EXPECT_EQ(h.console.err(),
              "Passed over '" + c + "/ReadMe': another name of the directory is the same in upper case.\n"
              "Passed over '" + c + "/a*b.txt': the name holds a character DOS does not allow.\n"
              "Passed over '" + c + "/readme': another name of the directory is the same in upper case.\n"
              // The wave dash as the host spells it, not the fullwidth tilde it would become.
              "Passed over '" + c + "/〜memo.txt': the name has no DOS form.\n");
    // Resolution gives the very file the search reported.
    DosHandle f = h.fs().open("C:\\readme", OpenMode::read);
    ASSERT_GE(f, 0);
    EXPECT_EQ(readAll(h.fs(), f), "first");
    h.fs().close(f);
}

TEST(HostEntries, FifosAndLinksOtherThanToFilesArePassedOver) {
    HostDrives h;
    fs::path c = h.dir / "c";
    writeFile(c / "target.txt", "12345678");
    fs::create_directories(c / "sub");
    ASSERT_EQ(::mkfifo((c / "pipe").c_str(), 0644), 0);
    // The target is relative to the link's own directory, so this link points at itself and cannot
    // be resolved. The dangling link fails in another way, as its target does not exist; both have
    // to be passed over without an error.
    fs::create_symlink("loop", c / "loop");
    fs::create_symlink("sub", c / "dirlink");
    fs::create_symlink("missing", c / "dangling");
    fs::create_symlink("target.txt", c / "filelink");
    EXPECT_EQ(h.names("C:\\*.*"), (std::vector<std::string>{"FILELINK", "SUB", "TARGET.TXT"}));
    FindData d;
    ASSERT_EQ(h.fs().findFirst("C:\\FILELINK", 0, d), 0);
    // The size is that of the target's eight bytes. The link itself would give 10, the length of
    // the stored path target.txt, so this tells whether the link was followed.
    EXPECT_EQ(d.size, 8);
    // A link to a directory that is named (a source such as ~/docs) is that
    // directory; only a wildcard walk passes it over.
    writeFile(c / "sub" / "in.txt", "in");
    ASSERT_EQ(h.fs().findFirst("C:\\DIRLINK", attr::all, d), 0);
    EXPECT_EQ(d.attributes & attr::directory, attr::directory);
    EXPECT_EQ(h.names("C:\\DIRLINK\\*.*"), (std::vector<std::string>{".", "..", "IN.TXT"}));
    EXPECT_EQ(h.fs().findFirst("C:\\LOOP", attr::all, d), -1);
    // Position 0 makes this the first line of the console text, in keeping with the order of the
    // host names. For the other three it is enough that their line occurs somewhere.
    EXPECT_EQ(h.console.err().find("Passed over '" + (c / "dangling").string() +
                                   "': not a regular file or directory.\n"),
              0u);
    for (const char* w : {"dirlink", "loop", "pipe"})
        EXPECT_NE(h.console.err().find((c / w).string() + "': not a regular file or directory.\n"),
                  std::string::npos)
            << w;
    // Opening a FIFO, or creating over one, fails at once instead of waiting.
    EXPECT_EQ(h.fs().open("C:\\PIPE", OpenMode::read), -1);
    // The create in replace mode does not take the pipe away to make room for a file. Only a
    // regular file or a link gives way to a new file, so a special file of the user stays where it
    // is.
    EXPECT_EQ(h.fs().create("C:\\PIPE", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(h.fs().open("C:\\SUB", OpenMode::read), -1);
    EXPECT_TRUE(Hook::calls.empty());
    EXPECT_EQ(h.fs().passedOverFiles(), 0u);  // none of them is a file to back up
}

// While this run writes A: (a pile) and B: (a directory), a search through
// C: passes over their media, with one line a drive; A: and B: themselves,
// and what lies beside the disks, are searched as ever.
TEST(HostEntries, TheMediaOfTheDrivesTheRunWritesAreNoSources) {
    HostDrives h;
    const fs::path c = h.dir / "c";
    h.map('A', "stack:c/PILE");
    h.map('B', "dir:c/BK");
    writeFile(c / "PILE" / "disk001" / "TOVAXXXX.000", "v0");
    writeFile(c / "PILE" / "disk002" / "SUB" / "X", "x");
    writeFile(c / "PILE" / "NOTES.TXT", "notes");
    writeFile(c / "BK" / "TOVAXXXX.000", "old set");
    writeFile(c / "BK" / "SUB" / "KEEP.TXT", "keep");
    // The listing is taken before the drives are locked, as the picture of an ordinary directory.
    // The end of the test compares with it again to show that the media come back once no drive is
    // being written.
    const auto before = h.names("C:\\PILE\\*.*");
    EXPECT_EQ(before, (std::vector<std::string>{".", "..", "DISK001", "DISK002", "NOTES.TXT"}));

    // The second argument says that the run is going to write the drive. That, and not the mapping
    // alone, is what hides the media from a search through C:, so the lock has to come before the
    // walk over the sources.
    ASSERT_EQ(h.fs().lockDrive(0, true), 0);
    ASSERT_EQ(h.fs().lockDrive(1, true), 0);
    EXPECT_EQ(h.names("C:\\PILE\\*.*"), (std::vector<std::string>{".", "..", "NOTES.TXT"}));
    // A directory inside a medium can still be named, but nothing in it is reported except the dot
    // entries. The exclusion thus covers the whole tree of each disk directory and not just its
    // top level.
    EXPECT_EQ(h.names("C:\\PILE\\DISK002\\SUB\\*.*"), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(h.names("C:\\PILE\\DISK001\\TOVAXXXX.000").empty());
    // For a drive on a plain directory only the files lying directly in it count as the medium's.
    // SUB and KEEP.TXT stay visible, unlike what lies below a disk directory of the pile, since
    // they may be sources of the user.
    EXPECT_EQ(h.names("C:\\BK\\*.*"), (std::vector<std::string>{".", "..", "SUB"}));
    EXPECT_EQ(h.names("C:\\BK\\SUB\\*.*"), (std::vector<std::string>{".", "..", "KEEP.TXT"}));
    EXPECT_EQ(h.names("A:\\*.*"), std::vector<std::string>{"TOVAXXXX.000"});
    EXPECT_EQ(h.names("B:\\*.*"), (std::vector<std::string>{"SUB", "TOVAXXXX.000"}));
    // Several searches above ran into the same media, yet each drive is named once. The wording
    // differs by kind: a pile holds disks, a plain directory holds files.
    EXPECT_EQ(h.console.err(), "Passed over '" + (c / "PILE").string() + "': the disks of backup drive A: are there.\n"
                               "Passed over '" + (c / "BK").string() + "': the files of backup drive B: are there.\n");
    EXPECT_EQ(h.fs().passedOverFiles(), 0u);

    // Read, not written: the media are files like any.
    h.fs().unlockDrive(0);
    // The drive is locked again with the flag off, as for reading a backup back. Both disk
    // directories of the pile have to reappear, so the exclusion must not outlast the lock that
    // caused it.
    ASSERT_EQ(h.fs().lockDrive(0, false), 0);
    EXPECT_EQ(h.names("C:\\PILE\\*.*"), before);
}

TEST(HostEntries, FilesTheRunIsWritingAreNoSources) {
    HostDrives h;
    writeFile(h.dir / "c" / "a.txt", "a");
    DosHandle out = h.fs().create("C:\\TOVAXXXX.000", OpenMode::write, CreateMode::replace);
    ASSERT_GE(out, 0);
    // The open handle alone hides the file, even before a byte is written. After the close below
    // it is a file like any other, so a backup that searched its target directory at that point
    // would pick it up.
    EXPECT_EQ(h.names("C:\\*.*"), std::vector<std::string>{"A.TXT"});
    EXPECT_NE(h.console.err().find("TOVAXXXX.000': this run is writing it.\n"), std::string::npos);
    h.fs().close(out);
    EXPECT_EQ(h.names("C:\\*.*"), (std::vector<std::string>{"A.TXT", "TOVAXXXX.000"}));
}

TEST(HostPaths, DotDotStopsAtTheDrivesRoot) {
    HostDrives h;
    // Each step upwards from the root stays at the root, so both are without effect and X lands in
    // the directory of C:. Otherwise a DOS path could reach host files outside the mapped
    // directory, which the second check rules out.
    DosHandle f = h.fs().create("C:\\..\\..\\X", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    EXPECT_TRUE(fs::exists(h.dir / "c" / "X"));
    EXPECT_FALSE(fs::exists(h.dir / "X"));
    fs::create_directories(h.dir / "c" / "d");
    // Traced step by step: d, back to the root, held at the root, d again, the dot changes
    // nothing, and then Y. Forward slashes and the lower-case letter take the same way through the
    // path handling.
    f = h.fs().create("c:/d/../../d/./Y", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    EXPECT_TRUE(fs::exists(h.dir / "c" / "d" / "Y"));
}

TEST(HostPaths, CurrentDirectoryOfCIsTheWorkingDirectoryBelowItsRoot) {
    HostDrives h;
    writeFile(h.dir / "c" / "Work" / "Notes.txt", "n");
    h.config.workingDirectory = (h.dir / "c" / "Work").string();
    h.map('A', "stack:a");
    std::string cwd;
    // Drive 2 is C:. The answer is the part below the drive's root, in upper case, with neither
    // the drive letter nor a leading backslash: the host's c/Work becomes WORK, and a drive
    // standing at its root gives an empty string.
    ASSERT_EQ(h.fs().currentDirectory(2, cwd), 0);
    EXPECT_EQ(cwd, "WORK");
    EXPECT_EQ(h.fs().currentDrive(), 2);
    // A name without drive and directory is taken from the current directory of the current drive,
    // here C:\WORK, and found without regard to case as Notes.txt.
    DosHandle f = h.fs().open("notes.txt", OpenMode::read);
    EXPECT_GE(f, 0);
    h.fs().close(f);
    ASSERT_EQ(h.fs().currentDirectory(0, cwd), 0);
    EXPECT_EQ(cwd, "");
    // Index 25 stands for Z:, which is not mapped. An unknown drive is an ordinary failure, unlike
    // a mapped drive whose directory is missing, so the error hook must not be called.
    EXPECT_EQ(h.fs().currentDirectory(25, cwd), -1);  // no such drive
    EXPECT_EQ(h.fs().open("Z:\\X", OpenMode::read), -1);
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostPaths, FilesOfADirectoryLeadWhereItIsNow) {
    HostDrives h;
    writeFile(h.dir / "c" / "d" / "f.txt", "f");
    writeFile(h.dir / "c" / "d" / "g.txt", "g");
    // The helper closes what it opens, so no handle stays behind to influence the renames that
    // follow. It tells only whether the path leads to a file at that moment.
    auto opens = [&](const char* path) {
        DosHandle f = h.fs().open(path, OpenMode::read);
        if (f >= 0) h.fs().close(f);
        return f >= 0;
    };
    EXPECT_TRUE(opens("C:\\D\\F.TXT"));
    EXPECT_TRUE(opens("C:\\D\\G.TXT"));
    ASSERT_EQ(h.fs().rename("C:\\D", "C:\\E"), 0);
    // Both files were opened through the old path just before, so their places may be remembered.
    // Renaming the directory has to drop everything known below it, or this open would still
    // succeed.
    EXPECT_FALSE(opens("C:\\D\\G.TXT"));
    EXPECT_TRUE(opens("C:\\E\\G.TXT"));
    // The old name is another directory now.
    ASSERT_EQ(h.fs().makeDirectory("C:\\D"), 0);
    DosHandle made = h.fs().create("C:\\D\\NEW", OpenMode::write, CreateMode::replace);
    ASSERT_GE(made, 0);
    h.fs().close(made);
    EXPECT_TRUE(fs::exists(h.dir / "c" / "D" / "NEW"));
    EXPECT_TRUE(opens("C:\\D\\NEW"));
    // Moved behind the program's back: the next search of the parent sees it.
    fs::rename(h.dir / "c" / "E", h.dir / "c" / "x");
    // The host rename went past the services, and this search is what lets them notice it. The
    // order matters: only after the parent has been listed again do the checks below ask for the
    // old and the new path.
    EXPECT_EQ(h.names("C:\\*.*"), (std::vector<std::string>{"D", "X"}));
    EXPECT_FALSE(opens("C:\\E\\F.TXT"));
    EXPECT_TRUE(opens("C:\\X\\F.TXT"));
    // A drive's other medium is another tree.
    h.map('A', "stack:a");
    fs::create_directories(h.dir / "a" / "disk001" / "D");
    fs::create_directories(h.dir / "a" / "disk002" / "D");
    writeFile(h.dir / "a" / "disk001" / "D" / "ONE", "1");
    writeFile(h.dir / "a" / "disk002" / "D" / "TWO", "2");
    EXPECT_TRUE(opens("A:\\D\\ONE"));
    // The directory is called D on both media, and ONE was just opened in the first. What is known
    // about the paths of A: has to go with the change of disk, or names of disk001 would still be
    // found on disk002.
    h.fs().diskChanged(0);
    EXPECT_FALSE(opens("A:\\D\\ONE"));
    EXPECT_TRUE(opens("A:\\D\\TWO"));
}

TEST(HostCreate, ReplacesALinkInsteadOfWritingThroughIt) {
    HostDrives h;
    writeFile(h.dir / "outside", "keep me");
    // The target lies beside the directory of C:, where no DOS path leads. Writing through the
    // link would change a file outside the drive, so the create has to put a new regular file in
    // the link's place.
    fs::create_symlink(h.dir / "outside", h.dir / "c" / "victim.txt");
    DosHandle f = h.fs().create("C:\\VICTIM.TXT", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().write(f, bytes("new"));
    h.fs().close(f);
    EXPECT_EQ(readFile(h.dir / "outside"), "keep me");
    EXPECT_FALSE(fs::is_symlink(h.dir / "c" / "victim.txt"));
    EXPECT_EQ(readFile(h.dir / "c" / "victim.txt"), "new");

    // The temporary file's form: never over an existing name, mode 0600.
    EXPECT_EQ(h.fs().create("C:\\VICTIM.TXT", OpenMode::readWrite, CreateMode::exclusive), -1);
    fs::create_symlink(h.dir / "outside", h.dir / "c" / "TOVA_TMP.$$$");
    // Exclusive mode fails on any entry of that name, a link included, even though the link leads
    // to an existing file. Only after the link is gone does the same call succeed.
    EXPECT_EQ(h.fs().create("C:\\TOVA_TMP.$$$", OpenMode::readWrite, CreateMode::exclusive), -1);
    fs::remove(h.dir / "c" / "TOVA_TMP.$$$");
    f = h.fs().create("C:\\TOVA_TMP.$$$", OpenMode::readWrite, CreateMode::exclusive);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    // The mask keeps the permission bits of all three classes, so the comparison is exact: owner
    // read and write, and nothing for group or others. The temporary file is therefore closed to
    // other users from the start.
    EXPECT_EQ(fs::status(h.dir / "c" / "TOVA_TMP.$$$").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(h.dir / "outside"), "keep me");
}

TEST(HostCreate, ReadOnlyFilesAreNeitherReplacedNorDeleted) {
    HostDrives h;
    writeFile(h.dir / "c" / "ro.txt", "old");
    fs::permissions(h.dir / "c" / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(h.fs().create("C:\\RO.TXT", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(h.fs().open("C:\\RO.TXT", OpenMode::readWrite), -1);
    // On the host, deleting depends on the permissions of the directory and not on those of the
    // file, so a plain unlink would succeed here. The refusal comes from the DOS rule that a
    // read-only file is not deleted, which the services have to apply themselves.
    EXPECT_EQ(h.fs().remove("C:\\RO.TXT"), -1);
    EXPECT_EQ(readFile(h.dir / "c" / "ro.txt"), "old");
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostFiles, RenameAndRemoveKeepSearchesAndNamesInStep) {
    HostDrives h;
    writeFile(h.dir / "c" / "a.txt", "a");
    writeFile(h.dir / "c" / "b.txt", "b");
    // A POSIX rename silently replaces an existing target. DOS refuses it, so the services have to
    // make sure that the new name is free; without that, b.txt would be lost.
    EXPECT_EQ(h.fs().rename("C:\\A.TXT", "C:\\B.TXT"), -1);  // the name is taken
    EXPECT_EQ(h.fs().rename("C:\\A.TXT", "C:\\TOVAXXXX.A03"), 0);
    EXPECT_TRUE(fs::exists(h.dir / "c" / "TOVAXXXX.A03"));
    EXPECT_EQ(h.names("C:\\*.*"), (std::vector<std::string>{"B.TXT", "TOVAXXXX.A03"}));
    EXPECT_GE(h.fs().open("C:\\tovaxxxx.a03", OpenMode::read), 0);
    EXPECT_EQ(h.fs().remove("C:\\B.TXT"), 0);
    EXPECT_EQ(h.fs().open("C:\\B.TXT", OpenMode::read), -1);
    EXPECT_EQ(h.fs().makeDirectory("C:\\NEW"), 0);
    // The host's file system may well take NEW and new as two names. On a DOS drive they are one,
    // so the existing entry has to be found by its upper-case form before a directory is made.
    EXPECT_EQ(h.fs().makeDirectory("C:\\new"), -1);  // exists already
    EXPECT_EQ(h.fs().rename("C:\\TOVAXXXX.A03", "D:\\X"), -1);
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostFiles, TextModeDropsCarriageReturnsAndEndsAtCtrlZ) {
    HostDrives h;
    writeFile(h.dir / "c" / "ctl.txt", "%B -fA \\\r\n\r\r\r\r\r\r\r\r\rC:\\DATA\r\n\x1Ahidden");
    DosHandle f = h.fs().open("C:\\CTL.TXT", OpenMode::read, true);
    ASSERT_GE(f, 0);
    // Each carriage return goes, the lone ones as well as those before a line feed, and reading
    // stops before the byte 1A. As the helper reads seven bytes at a time, both rules have to hold
    // wherever a call happens to end.
    EXPECT_EQ(readAll(h.fs(), f), "%B -fA \\\nC:\\DATA\n");
    h.fs().close(f);
    f = h.fs().open("C:\\CTL.TXT", OpenMode::read);
    EXPECT_EQ(readAll(h.fs(), f), readFile(h.dir / "c" / "ctl.txt"));  // raw mode takes every byte
    h.fs().close(f);
}

TEST(HostDates, ADateSetOnAHandleHoldsAfterTheWritesBeforeClose) {
    HostDrives h;
    const std::uint16_t date = (15 << 9) | (6 << 5) | 15;      // 1995-06-15
    const std::uint16_t time = (12 << 11) | (34 << 5) | 28;    // 12:34:56
    DosHandle f = h.fs().create("C:\\STAMPED", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    // The date is set before the first write, and each host write would move the file's time on to
    // the present. The services therefore have to remember the date with the handle and put it
    // back after each write, not only at the close.
    ASSERT_EQ(h.fs().setFileDateTime(f, date, time), 0);
    h.fs().write(f, bytes("written after the date was set"));
    // The file carries it already: a run that ends before the close leaves it.
    auto expectStamp = [&] {
        // The stamp is read straight from the host and not through a search, so that it shows what
        // another program would see at this moment. The local time is used because DOS dates carry
        // no zone.
        struct stat st;
        ASSERT_EQ(::stat((h.dir / "c" / "STAMPED").c_str(), &st), 0);
        std::tm tm{};
        localtime_r(&st.st_mtime, &tm);
        EXPECT_EQ(tm.tm_year, 95);
        EXPECT_EQ(tm.tm_hour, 12);
        EXPECT_EQ(tm.tm_sec, 56);
    };
    expectStamp();
    h.fs().write(f, bytes(" and more"));
    expectStamp();
    ASSERT_EQ(h.fs().close(f), 0);
    FindData d;
    ASSERT_EQ(h.fs().findFirst("C:\\STAMPED", 0, d), 0);
    EXPECT_EQ(d.date, date);
    EXPECT_EQ(d.time, time);
    expectStamp();

    // Before 1980 reads as 1980-01-01 00:00:00; an odd second rounds down.
    writeFile(h.dir / "c" / "old", "");
    // The first entry leaves the access time alone. The second sets the modification time to 365
    // days after the start of 1970, which is the beginning of 1971 and too early for a DOS date,
    // whose years count from 1980.
    timespec times[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (h.dir / "c" / "old").c_str(), times, 0), 0);
    ASSERT_EQ(h.fs().findFirst("C:\\OLD", 0, d), 0);
    // Packed, the earliest date has year 0, month 1 and day 1, which gives 0 | 32 | 1 = 33. A
    // plain 0 would be no valid date, as its month and day would both be 0.
    EXPECT_EQ(d.date, (1 << 5) | 1);
    EXPECT_EQ(d.time, 0);
}

TEST(HostAttributes, SurviveARoundTripInSambasForm) {
    HostDrives h;
    if (!userXattrs(h.dir.path())) GTEST_SKIP() << "this file system keeps no user extended attributes";
    writeFile(h.dir / "c" / "f.txt", "x");
    fs::create_directories(h.dir / "c" / "d");
    ASSERT_EQ(h.fs().setFileAttributes("C:\\F.TXT", attr::hidden | attr::system | attr::archive), 0);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\D", attr::hidden), 0);
    FindData d;
    ASSERT_EQ(h.fs().findFirst("C:\\F.TXT", attr::all, d), 0);
    EXPECT_EQ(d.attributes, attr::hidden | attr::system | attr::archive);
    ASSERT_EQ(h.fs().findFirst("C:\\D", attr::all, d), 0);
    EXPECT_EQ(d.attributes, attr::hidden | attr::directory);
    // A search by the exact name follows the mask as well: the file exists, but hidden entries are
    // reported only when the mask asks for them.
    EXPECT_EQ(h.fs().findFirst("C:\\F.TXT", 0, d), -1);  // hidden needs the bit in the mask

    char raw[64];
    ssize_t n = ::getxattr((h.dir / "c" / "f.txt").c_str(), "user.DOSATTRIB", raw, sizeof raw);
    ASSERT_GT(n, 0);
    // The value starts as text: 0x20 archive, 0x04 system and 0x02 hidden make 0x26. After its
    // terminating zero come a filler zero, four FF bytes, two more filler zeros up to offset 12,
    // and the same number in four bytes, low byte first. The length is given because the string
    // holds zeros.
    const std::string expected("0x26\0\0\xFF\xFF\xFF\xFF\0\0\x26\0\0\0", 16);
    EXPECT_EQ(std::string(raw, static_cast<std::size_t>(n)), expected);
    // A shorter number changes the padding: the text and its zero fill exactly four bytes and the
    // FF bytes end at 8, so no filler is needed and the whole value is 12 bytes long.
    EXPECT_EQ(hostfs::encodeDosAttrib(0x2), std::string("0x2\0\xFF\xFF\xFF\xFF\x02\0\0\0", 12));
    // The bytes after the text differ from the form written here, and the result still is 0x10.
    // Decoding goes by the leading text, so values with another tail can be read too, while a
    // prefix without digits gives no value.
    EXPECT_EQ(hostfs::decodeDosAttrib(std::string("0x10\0\0\x05\0", 8)), 0x10);
    EXPECT_EQ(hostfs::decodeDosAttrib("0x"), std::nullopt);

    // Read-only is the write permission; it changes only when the bit does.
    ASSERT_EQ(h.fs().setFileAttributes("C:\\F.TXT", attr::readOnly | attr::archive), 0);
    EXPECT_EQ(fs::status(h.dir / "c" / "f.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    ASSERT_EQ(h.fs().findFirst("C:\\F.TXT", attr::all, d), 0);
    EXPECT_EQ(d.attributes, attr::readOnly | attr::archive);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\F.TXT", attr::archive), 0);
    EXPECT_NE(fs::status(h.dir / "c" / "f.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    writeFile(h.dir / "c" / "g.txt", "");
    // This is mode 0460: the owner cannot write, but the group can, so the file does not count as
    // read-only. Asking for plain attributes changes nothing about that bit, and all the
    // permissions have to stay as they are instead of the owner gaining write access.
    fs::permissions(h.dir / "c" / "g.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::group_write);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\G.TXT", 0), 0);
    EXPECT_EQ(fs::status(h.dir / "c" / "g.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::group_write);

    // Without DOSATTRIB: archive set, hidden for a dot name, never system.
    writeFile(h.dir / "c" / ".profile", "");
    ASSERT_EQ(h.fs().findFirst("C:\\.PROFILE", attr::all, d), 0);
    EXPECT_EQ(d.attributes, attr::hidden | attr::archive);
}

TEST(HostAttributes, TheArchiveBitComesBackWhenTheFileChanges) {
    HostDrives h;
    if (!userXattrs(h.dir.path())) GTEST_SKIP() << "this file system keeps no user extended attributes";
    writeFile(h.dir / "c" / "f.txt", "one");
    FindData d;
    ASSERT_EQ(h.fs().setFileAttributes("C:\\F.TXT", 0), 0);
    ASSERT_EQ(h.fs().findFirst("C:\\F.TXT", attr::all, d), 0);
    EXPECT_EQ(d.attributes, 0);
    // The rewrite goes straight to the host, so the services are not told. They have to notice by
    // comparing the file with what was recorded when the bit was cleared, since here both its size
    // and its content have changed.
    writeFile(h.dir / "c" / "f.txt", "two!");
    ASSERT_EQ(h.fs().findFirst("C:\\F.TXT", attr::all, d), 0);
    EXPECT_EQ(d.attributes, attr::archive);

    // A change made while the backup read the file still counts as a change:
    // the clear records the file as it was opened.
    DosHandle f = h.fs().open("C:\\F.TXT", OpenMode::read);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    {
        int fd = ::open((h.dir / "c" / "f.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "+", 1), 1);
        ::close(fd);
    }
    // Traced: the services open the file at four bytes, the append makes it five, and only then is
    // the bit cleared. As the mark describes the four-byte file, it does not match the present one
    // and the archive bit reads as set. Recording the state at this line instead would lose the
    // appended byte from the next backup.
    ASSERT_EQ(h.fs().setFileAttributes("C:\\F.TXT", 0), 0);
    ASSERT_EQ(h.fs().findFirst("C:\\F.TXT", attr::all, d), 0);
    EXPECT_EQ(d.attributes, attr::archive);
}

TEST(HostAttributes, ACleanMarkIsTakenAwayWhereverItStands) {
    HostDrives h;
    if (!userXattrs(h.dir.path())) GTEST_SKIP() << "this file system keeps no user extended attributes";
    auto marked = [&](const char* name) {
        // With no buffer and a size of 0 the call only asks for the length of the value. Any
        // result from 0 up means that the attribute is there; a missing one gives -1.
        return ::getxattr((h.dir / "c" / name).c_str(), "user.tova.clean", nullptr, 0) >= 0;
    };
    // A file made new by this run, marked clean and then changed back.
    DosHandle f = h.fs().create("C:\\NEW.TXT", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\NEW.TXT", 0), 0);
    EXPECT_TRUE(marked("NEW.TXT"));
    ASSERT_EQ(h.fs().setFileAttributes("C:\\NEW.TXT", attr::archive), 0);
    EXPECT_FALSE(marked("NEW.TXT"));
    // A file that was marked before it was replaced (the create keeps its
    // extended attributes).
    writeFile(h.dir / "c" / "old.txt", "old");
    ASSERT_EQ(h.fs().setFileAttributes("C:\\OLD.TXT", 0), 0);
    ASSERT_TRUE(marked("old.txt"));
    // The create empties the existing file and does not put a new one in its place, so the mark
    // set above is still on it. That the run made this file must not be taken as proof that it
    // carries no mark.
    f = h.fs().create("C:\\OLD.TXT", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    h.fs().close(f);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\OLD.TXT", attr::archive), 0);
    EXPECT_FALSE(marked("old.txt"));
}

TEST(HostSearch, EverySearchSeesTheFileAsItIsNow) {
    HostDrives h;
    writeFile(h.dir / "c" / "d" / "f.txt", "one");
    writeFile(h.dir / "c" / "d" / "g.txt", "g");
    FindData d;
    ASSERT_EQ(h.fs().findFirst("C:\\D\\F.TXT", 0, d), 0);
    // Both ways of searching, by name and by pattern, are used once before the change. Anything
    // either of them might keep about the file is then stale, which is what the loop below tests.
    ASSERT_EQ(h.fs().findFirst("C:\\D\\*.TXT", 0, d), 0);
    EXPECT_EQ(d.size, 3);
    // Changed behind the program's back, the directory itself untouched.
    writeFile(h.dir / "c" / "d" / "f.txt", "longer now");
    // Rewriting a file does not change the time of its directory, so the directory's time cannot
    // reveal the change. The date is set far into the past, so that neither the size nor the time
    // of the first search can pass for the new one.
    timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};  // 2001-09-09
    ASSERT_EQ(::utimensat(AT_FDCWD, (h.dir / "c" / "d" / "f.txt").c_str(), times, 0), 0);
    std::uint16_t date = 0, time = 0;
    {
        std::time_t t = 1000000000;
        std::tm tm{};
        ASSERT_TRUE(::localtime_r(&t, &tm));
        // The expected stamp is worked out in local time, so the test holds in any zone. The C
        // library counts years from 1900 and DOS from 1980, hence minus 80: 101 becomes 21 for
        // 2001. Months start at 0 there and at 1 in DOS, and seconds are kept in steps of two.
        date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
        time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    }
    for (const char* pattern : {"C:\\D\\*.TXT", "C:\\D\\F.TXT"}) {
        ASSERT_EQ(h.fs().findFirst(pattern, 0, d), 0) << pattern;
        EXPECT_EQ(d.name, "F.TXT");
        EXPECT_EQ(d.size, 10) << pattern;
        EXPECT_EQ(d.date, date) << pattern;
        EXPECT_EQ(d.time, time) << pattern;
    }
    // A name made behind the program's back in a directory it has read is
    // found, and one taken away is gone.
    writeFile(h.dir / "c" / "d" / "h.txt", "h");
    fs::remove(h.dir / "c" / "d" / "g.txt");
    EXPECT_EQ(h.names("C:\\D\\*.*", 0), (std::vector<std::string>{"F.TXT", "H.TXT"}));
    EXPECT_EQ(h.fs().findFirst("C:\\D\\G.TXT", 0, d), -1);
}

// A backup's walk finds what its estimate found in a directory, until the
// run itself changes an entry there, a disk may have changed, or the walk is
// over; the run's own files are passed over whenever it comes to write them.
TEST(HostSearch, KeptSearchesGiveWhatTheyFoundUntilTheRunChangesTheDirectory) {
    HostDrives h;
    const fs::path d = h.dir / "c" / "d";
    writeFile(d / "a.txt", "abc");
    writeFile(d / "b.txt", "b");
    writeFile(d / "bad?name", "no DOS form");
    auto sizes = [&](std::string_view pattern = "C:\\D\\*.*") {
        std::string found;
        FindData e;
        // The result is one string of names and sizes, such as "A.TXT=3 B.TXT=1 ", so that a
        // single comparison covers the order, the entries and whether their sizes are old or new.
        for (int r = h.fs().findFirst(pattern, 0, e); r == 0; r = h.fs().findNext(e))
            found += e.name + "=" + std::to_string(e.size) + " ";
        return found;
    };
    auto grow = [&](const char* name, std::size_t bytes) { writeFile(d / name, std::string(bytes, 'x')); };

    h.fs().keepSearches(true);
    EXPECT_EQ(sizes(), "A.TXT=3 B.TXT=1 ");
    EXPECT_EQ(h.fs().passedOverFiles(), 1u);
    grow("a.txt", 10);
    writeFile(d / "c.txt", "c");
    EXPECT_EQ(sizes(), "A.TXT=3 B.TXT=1 ") << "kept";
    EXPECT_EQ(h.fs().passedOverFiles(), 2u) << "what it passed over counts again";
    // The narrower pattern reads the directory anew and sees both the growth and the added file.
    // It does not refresh the kept result either: the first pass of the loop below still starts
    // from the old one.
    EXPECT_EQ(sizes("C:\\D\\*.TXT"), "A.TXT=10 B.TXT=1 C.TXT=1 ") << "only a search of every entry is kept";

    // The entries run in this order and depend on it: the second removes the file the first one
    // made, and the last one switches keeping off. The disk change is announced for A:, yet what
    // was kept for C: has to go as well.
    struct Change {
        const char* what;
        std::function<void()> make;
    } changes[] = {
        {"a file made there", [&] { h.fs().close(h.fs().create("C:\\D\\NEW", OpenMode::write, CreateMode::replace)); }},
        {"a file removed there", [&] { ASSERT_EQ(h.fs().remove("C:\\D\\NEW"), 0); }},
        {"attributes set there", [&] { ASSERT_EQ(h.fs().setFileAttributes("C:\\D\\B.TXT", attr::archive), 0); }},
        {"a disk change", [&] { h.fs().diskChanged(0); }},
        {"the end of the walk", [&] { h.fs().keepSearches(false); }},
    };
    std::size_t bytes = 20;
    // Each pass makes the file one byte longer than any size seen before: 21, 22 and so on. The
    // search before the change must still give the old size and the one after it the new size, so
    // a result that was kept too long cannot pass unnoticed.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string before = sizes();
        grow("a.txt", ++bytes);
        EXPECT_EQ(sizes(), before) << "still kept";
        c.make();
        EXPECT_NE(sizes().find("A.TXT=" + std::to_string(bytes) + " "), std::string::npos) << "read again";
    }
    grow("a.txt", 40);
    EXPECT_EQ(sizes().find("A.TXT=40 "), 0u) << "nothing is kept once the walk is over";

    // A file of the directory that the run comes to write after the search.
    h.fs().keepSearches(true);
    EXPECT_EQ(sizes(), "A.TXT=40 B.TXT=1 C.TXT=1 ");
    // Opening for reading and writing is enough to count as writing; no byte is written here. The
    // kept result still holds C.TXT, so the check for the run's own files has to be made when an
    // entry is handed out and not when the directory is read.
    const DosHandle out = h.fs().open("C:\\D\\C.TXT", OpenMode::readWrite);
    ASSERT_GE(out, 0);
    EXPECT_EQ(sizes(), "A.TXT=40 B.TXT=1 ");
    EXPECT_NE(h.console.err().find("c.txt': this run is writing it.\n"), std::string::npos) << h.console.err();
    h.fs().close(out);
    h.fs().keepSearches(false);
}

// A look at one name gives what a search for it gives, but for the
// attributes kept in extended attributes.
TEST(HostSearch, ALookAtANameFindsWhatASearchFinds) {
    HostDrives h;
    const fs::path c = h.dir / "c";
    writeFile(c / "d" / "file.txt", "12345");
    writeFile(c / "d" / "ro.txt", "r");
    fs::permissions(c / "d" / "ro.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\D\\FILE.TXT", attr::hidden | attr::archive), 0);
    fs::create_directories(c / "d" / "sub");
    ASSERT_EQ(::mkfifo((c / "d" / "pipe").c_str(), 0644), 0);
    for (const char* path : {"C:\\D\\FILE.TXT", "C:\\D\\RO.TXT", "C:\\D\\SUB", "C:\\D"}) {
        SCOPED_TRACE(path);
        FindData searched, looked;
        ASSERT_EQ(h.fs().findFirst(path, attr::all, searched), 0);
        ASSERT_EQ(h.fs().lookAt(path, looked), 0);
        EXPECT_EQ(looked.name, searched.name);
        EXPECT_EQ(looked.date, searched.date);
        EXPECT_EQ(looked.time, searched.time);
        EXPECT_EQ(looked.size, searched.size);
        // A look leaves out the attributes that are stored apart from the file: FILE.TXT is
        // searched as hidden and archive but looked at as 0. Only read-only, which comes from the
        // mode, and the directory bit remain comparable.
        EXPECT_EQ(looked.attributes, searched.attributes & (attr::readOnly | attr::directory));
        // A look starts no search, so there is nothing for findNext to go on with and nothing to
        // be released afterwards.
        EXPECT_FALSE(looked.search);
    }
    FindData e;
    // Names looked for one after another in a directory are looked at
    // through it, their attributes too.
    ASSERT_EQ(h.fs().findFirst("C:\\D\\FILE.TXT", attr::all, e), 0);
    EXPECT_EQ(e.attributes, attr::hidden | attr::archive);
    EXPECT_EQ(h.fs().lookAt("C:\\D\\PIPE", e), -1);
    EXPECT_EQ(h.fs().lookAt("C:\\D\\NONE.TXT", e), -1);
    EXPECT_EQ(h.fs().lookAt("C:\\NONE\\FILE.TXT", e), -1);
}

TEST(HostCreate, ANameTakenSinceTheDirectoryWasReadIsNeitherFollowedNorTruncated) {
    HostDrives h;
    writeFile(h.dir / "c" / "d" / "seen.txt", "");
    writeFile(h.dir / "outside.txt", "keep");
    EXPECT_EQ(h.names("C:\\D\\*.*", 0), (std::vector<std::string>{"SEEN.TXT"}));
    // After the listing: a link under the name the next create makes, and a
    // read-only file under another. The listing is not read again when the
    // directory's time did not move on.
    struct stat before;
    ASSERT_EQ(::stat((h.dir / "c" / "d").c_str(), &before), 0);
    fs::create_symlink(h.dir / "outside.txt", h.dir / "c" / "d" / "LINK.TXT");
    writeFile(h.dir / "c" / "d" / "RO.TXT", "read-only");
    fs::permissions(h.dir / "c" / "d" / "RO.TXT", fs::perms::owner_read);
    // Making the link and the file moved the directory's time on, which would give them away.
    // Putting the old time back makes the listing read above look current, so the creates below
    // start from the belief that both names are free.
    timespec times[2] = {{0, UTIME_OMIT}, hostfs::modificationTime(before)};
    ASSERT_EQ(::utimensat(AT_FDCWD, (h.dir / "c" / "d").c_str(), times, 0), 0);

    // The services take LINK.TXT for a new name, and only the host call can tell that something is
    // there. It has to refuse to follow or empty what it meets, after which the link is replaced
    // as in the case known beforehand.
    DosHandle f = h.fs().create("C:\\D\\LINK.TXT", OpenMode::write, CreateMode::replace);
    ASSERT_GE(f, 0);
    EXPECT_EQ(h.fs().write(f, bytes("new")), 3);
    h.fs().close(f);
    EXPECT_EQ(readFile(h.dir / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(h.dir / "c" / "d" / "LINK.TXT"));
    EXPECT_EQ(readFile(h.dir / "c" / "d" / "LINK.TXT"), "new");
    EXPECT_EQ(h.fs().create("C:\\D\\RO.TXT", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(readFile(h.dir / "c" / "d" / "RO.TXT"), "read-only");
    EXPECT_EQ(h.fs().create("C:\\D\\RO.TXT", OpenMode::write, CreateMode::exclusive), -1);
}

TEST(HostFiles, AReadAtTheEndFindsWhatTheFileGrewBy) {
    HostDrives h;
    writeFile(h.dir / "c" / "grows.txt", "abc");
    DosHandle f = h.fs().open("C:\\GROWS.TXT", OpenMode::read);
    ASSERT_GE(f, 0);
    std::uint8_t buffer[16];
    // The read asks for 16 bytes and gets the three there are, so the handle has reached the end.
    // That end must not be remembered as final, since the file grows right after this.
    EXPECT_EQ(h.fs().read(f, buffer), 3);
    {
        int fd = ::open((h.dir / "c" / "grows.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "defg", 4), 4);
        ::close(fd);
    }
    EXPECT_EQ(h.fs().read(f, buffer), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "defg");
    EXPECT_EQ(h.fs().read(f, buffer), 0);
    // Seeks move only the handle's own position.
    EXPECT_EQ(h.fs().seek(f, 1, Whence::set), 1);
    // The file now holds abcdefg. Reading two bytes from 1 leaves the position at 3, two before
    // the end is 5, and the last read gives the two bytes there, fg.
    EXPECT_EQ(h.fs().read(f, std::span(buffer).first(2)), 2);
    EXPECT_EQ(h.fs().seek(f, 0, Whence::current), 3);
    EXPECT_EQ(h.fs().seek(f, -2, Whence::end), 5);
    EXPECT_EQ(h.fs().read(f, buffer), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "fg");
    h.fs().close(f);
}

TEST(HostDates, LocalTimesConvertAsMktimeConvertsThem) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be good once setenv has
    // changed the variable. Whether it was set at all is kept in `saved`, so that an unset zone is
    // not restored as an empty one.
    const std::string keep = saved ? saved : "";
    // Zones with changes at 2:00, at midnight, by half an hour, and none.
    for (const char* zone : {"America/New_York", "America/Sao_Paulo", "Australia/Lord_Howe", "Europe/London",
                             "Asia/Tokyo", "UTC"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        int checked = 0;
        // Years of different rules (the US changed in 2007, Brazil dropped
        // summer time in 2019), every day of them.
        for (int year : {80, 95, 107, 118, 120, 137})
            for (int yday = 0; yday < 366; ++yday)
                for (int minutes : {0, 30, 60, 90, 120, 150, 180, 720, 1439}) {
                    // The first mktime only turns the day number into month and day: January 60
                    // becomes February 29 in 1980 and March 1 in 1995. The 366th day of an
                    // ordinary year becomes January 1 of the next.
                    std::tm tm{};
                    tm.tm_year = year;
                    tm.tm_mon = 0;
                    tm.tm_mday = yday + 1;  // mktime carries the day into the months
                    std::tm normal = tm;
                    normal.tm_isdst = -1;
                    (void)std::mktime(&normal);
                    // The fields are filled again from scratch, because mktime has also set the
                    // hour, the weekday and the summer time flag. The flag goes back to -1, so
                    // that both conversions have to find out by themselves whether summer time
                    // holds.
                    tm = std::tm{};
                    tm.tm_year = normal.tm_year;
                    tm.tm_mon = normal.tm_mon;
                    tm.tm_mday = normal.tm_mday;
                    tm.tm_hour = minutes / 60;
                    tm.tm_min = minutes % 60;
                    tm.tm_sec = 58;
                    tm.tm_isdst = -1;
                    // mktime writes the normalised fields back into its argument. It gets a copy,
                    // so that the values given to localToTime, and those named in a failure
                    // message, are the ones meant.
                    std::tm copy = tm;
                    ASSERT_EQ(hostfs::localToTime(tm), std::mktime(&copy))
                        << zone << " " << year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday << " " << minutes;
                    ++checked;
                }
        // Fields out of their ranges, as a damaged record may carry them.
        for (auto [mon, mday, hour, min, sec] :
             {std::array{12, 1, 0, 0, 0}, {14, 31, 31, 63, 62}, {-1, 0, 0, 0, 0}, {1, 30, 24, 60, 60}}) {
            // Values out of range carry over into the next larger field, as in mktime. With the
            // year 2000, month -1 and day 0 mean November 30, 1999, and February 30 at 24:60:60
            // means March 2 at 01:01:00.
            std::tm tm{};
            tm.tm_year = 100;
            tm.tm_mon = mon;
            tm.tm_mday = mday;
            tm.tm_hour = hour;
            tm.tm_min = min;
            tm.tm_sec = sec;
            tm.tm_isdst = -1;
            std::tm copy = tm;
            EXPECT_EQ(hostfs::localToTime(tm), std::mktime(&copy)) << zone << " " << mon << " " << mday;
        }
        // Six years of 366 days with nine times each make 19764 comparisons for a zone. The bound
        // guards against loops that were cut short by a later edit and would then pass without
        // testing much.
        EXPECT_GT(checked, 10000);
    }
    if (saved)
        ::setenv("TZ", keep.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(HostDiskErrors, AMissingDirectoryIsADriveWithoutADisk) {
    HostDrives h;
    h.map('D', "dir:not-mounted");
    FindData d;
    EXPECT_EQ(h.fs().findFirst("D:\\*.*", attr::all, d), -1);
    EXPECT_EQ(h.fs().create("D:\\TOVAXXXX.000", OpenMode::write, CreateMode::replace), -1);
    EXPECT_EQ(h.fs().open("D:\\X", OpenMode::read), -1);
    // Three accesses of different kinds, three calls of the hook: each failed access is reported
    // once. The pairs below carry the error code and a value whose 3 is the number of drive D:.
    ASSERT_EQ(Hook::calls.size(), 3u);
    for (auto [code, ax] : Hook::calls) {
        EXPECT_EQ(code, dosError::notReady);
        EXPECT_EQ(ax, 3);  // drive D:, a disk error
    }
    // The failed create must not make the directory itself. For a plain directory drive its
    // absence means that no medium is there, unlike a stack, whose next disk is made by the first
    // write.
    EXPECT_FALSE(fs::exists(h.dir / "not-mounted"));
    // Mounting the medium and retrying works.
    fs::create_directories(h.dir / "not-mounted");
    DosHandle f = h.fs().create("D:\\TOVAXXXX.000", OpenMode::write, CreateMode::replace);
    EXPECT_GE(f, 0);
    h.fs().close(f);
    EXPECT_EQ(Hook::calls.size(), 3u);
    // An ordinary failure raises nothing.
    EXPECT_EQ(h.fs().open("D:\\NOT.HERE", OpenMode::read), -1);
    EXPECT_EQ(Hook::calls.size(), 3u);
}

TEST(HostDiskErrors, AMediumTakenAwayInTheMiddleOfARunIsADriveWithoutADisk) {
    HostDrives h;
    h.map('D', "dir:mounted");
    FindData d;
    const std::vector<std::pair<const char*, std::function<int()>>> accesses = {
        {"open", [&] { return h.fs().open("D:\\SUB\\A.TXT", OpenMode::read); }},
        {"search", [&] { return h.fs().findFirst("D:\\SUB\\*.*", attr::all, d); }},
        {"find a name", [&] { return h.fs().findFirst("D:\\SUB\\A.TXT", attr::all, d); }},
        {"find a new name", [&] { return h.fs().findFirst("D:\\SUB\\NEW.TXT", attr::all, d); }},
        {"create", [&] { return h.fs().create("D:\\SUB\\B.TXT", OpenMode::write, CreateMode::replace); }},
        {"make a directory", [&] { return h.fs().makeDirectory("D:\\SUB\\NEW"); }},
        {"set attributes", [&] { return h.fs().setFileAttributes("D:\\SUB\\A.TXT", attr::archive); }},
        {"remove", [&] { return h.fs().remove("D:\\SUB\\A.TXT"); }},
    };
    // Each access gets a tree of its own, since the one before has removed everything. The root is
    // thus taken away and put back again and again under the same services, which have to find it
    // each time.
    for (const auto& [what, access] : accesses) {
        // The drive is used (so its root and names are known), then the
        // medium goes.
        fs::create_directories(h.dir / "mounted" / "sub");
        writeFile(h.dir / "mounted" / "sub" / "a.txt", "a");
        EXPECT_EQ(h.names("D:\\SUB\\*.*", 0), (std::vector<std::string>{"A.TXT"}));
        DosHandle f = h.fs().open("D:\\SUB\\A.TXT", OpenMode::read);
        ASSERT_GE(f, 0);
        h.fs().close(f);
        // The hook's record is emptied only after the preparations, so that the count below
        // belongs to the one access under test.
        Hook::calls.clear();
        fs::remove_all(h.dir / "mounted");

        EXPECT_EQ(access(), -1) << what;
        // Exactly one call is expected, although the file, its directory and the root are all
        // gone. A path that fails at several levels must not be reported once for each of them.
        ASSERT_EQ(Hook::calls.size(), 1u) << what;
        EXPECT_EQ(Hook::calls[0], (std::pair<std::uint16_t, std::uint16_t>{dosError::notReady, 3})) << what;
        EXPECT_FALSE(fs::exists(h.dir / "mounted")) << what;
    }
    // Put back, it is found again; what it lacks is an ordinary failure.
    Hook::calls.clear();
    fs::create_directories(h.dir / "mounted");
    // The root exists again but is empty, so both SUB and the file are missing on a medium that is
    // there. The failure is told from a missing disk by looking at the root, and the names
    // remembered from before must not count.
    EXPECT_EQ(h.fs().open("D:\\SUB\\A.TXT", OpenMode::read), -1);
    EXPECT_EQ(h.fs().open("D:\\A.TXT", OpenMode::read), -1);
    DosHandle f = h.fs().create("D:\\B.TXT", OpenMode::write, CreateMode::replace);
    EXPECT_GE(f, 0);
    h.fs().close(f);
    EXPECT_TRUE(Hook::calls.empty());
}

TEST(HostAttributes, AFileMadeByTheRunStoresOnlyWhatItDoesNotReadWith) {
    HostDrives h;
    if (!userXattrs(h.dir.path())) GTEST_SKIP() << "this file system keeps no user extended attributes";
    auto stored = [&](const char* name) {
        return ::getxattr((h.dir / "c" / name).c_str(), "user.DOSATTRIB", nullptr, 0) >= 0;
    };
    auto attributes = [&](const char* pattern) {
        FindData d;
        EXPECT_EQ(h.fs().findFirst(pattern, attr::all, d), 0);
        return d.attributes;
    };
    auto make = [&](const char* name) {
        DosHandle f = h.fs().create(name, OpenMode::write, CreateMode::replace);
        ASSERT_GE(f, 0);
        h.fs().close(f);
    };
    // A plain restored file: the archive bit it reads with needs nothing stored.
    make("C:\\NEW.TXT");
    ASSERT_EQ(h.fs().setFileAttributes("C:\\NEW.TXT", attr::archive), 0);
    // A file without stored attributes reads as archive anyway, so writing the same value would
    // only cost a call to the host. The check looks at the raw attribute, as a search gives the
    // same answer either way.
    EXPECT_FALSE(stored("NEW.TXT"));
    EXPECT_EQ(attributes("C:\\NEW.TXT"), attr::archive);
    // Hidden, then plain again: the hidden bit stored on it must not stay.
    ASSERT_EQ(h.fs().setFileAttributes("C:\\NEW.TXT", attr::hidden | attr::archive), 0);
    EXPECT_EQ(attributes("C:\\NEW.TXT"), attr::hidden | attr::archive);
    ASSERT_EQ(h.fs().setFileAttributes("C:\\NEW.TXT", attr::archive), 0);
    EXPECT_EQ(attributes("C:\\NEW.TXT"), attr::archive);
    // Read-only is the file's mode, not a stored attribute.
    make("C:\\RO.TXT");
    ASSERT_EQ(h.fs().setFileAttributes("C:\\RO.TXT", attr::readOnly | attr::archive), 0);
    EXPECT_EQ(attributes("C:\\RO.TXT"), attr::readOnly | attr::archive);
    // A file replaced by the create keeps what was stored on it before.
    writeFile(h.dir / "c" / "old.txt", "old");
    ASSERT_EQ(h.fs().setFileAttributes("C:\\OLD.TXT", attr::system | attr::archive), 0);
    make("C:\\OLD.TXT");
    // The create kept the system bit stored on the old file. If the services skipped the storing
    // because the run had made the file, the file would still read as system; they have to tell a
    // new file from an emptied one.
    ASSERT_EQ(h.fs().setFileAttributes("C:\\OLD.TXT", attr::archive), 0);
    EXPECT_EQ(attributes("C:\\OLD.TXT"), attr::archive);
}

// A directory large enough that its entries are looked at by several threads
// at once gives every entry, attribute, date, size and warning line exactly
// as a search by the one thread does.
TEST(HostSearch, ALargeDirectoryFindsTheSameWithLookerThreadsAsWithOne) {
    HostDrives h;
    const fs::path c = h.dir / "c";
    const bool xattrs = userXattrs(h.dir.path());
    auto name = [](const char* stem, int i) {
        char n[32];
        std::snprintf(n, sizeof n, "%s%03d", stem, i);
        return std::string(n);
    };
    for (int i = 0; i < 300; ++i) {
        // Each of the twelve kinds comes up 25 times among the 300 entries. The mix puts links,
        // pipes, directories and files next to each other, so that threads working side by side
        // meet different cases.
        const int kind = i % 12;
        const std::string file = name("f", i) + ".txt";
        const std::string dos = "C:\\" + name("F", i) + ".TXT";
        switch (kind) {
        case 6:
            fs::create_directories(c / name("d", i));
            if (xattrs) {
                ASSERT_EQ(h.fs().setFileAttributes("C:\\" + name("D", i), attr::hidden), 0);
            }
            break;
        // Seven back from kind 7 is kind 0, a plain file that exists by now, so this link counts
        // as a file. In the next case two back is kind 6, a directory, so that link is passed
        // over.
        case 7: fs::create_symlink(name("f", i - 7) + ".txt", c / name("l", i)); break;
        case 8: fs::create_symlink(name("d", i - 2), c / name("l", i)); break;
        case 9: fs::create_symlink("missing", c / name("l", i)); break;
        case 10: ASSERT_EQ(::mkfifo((c / name("p", i)).c_str(), 0644), 0); break;
        case 5: writeFile(c / ("." + name("h", i)), "dot"); break;
        default:
            // The size equals the entry's number, so sizes differ from file to file and a result
            // attached to the wrong entry would be noticed.
            writeFile(c / file, std::string(static_cast<std::size_t>(i), 'x'));
            if (kind == 4) fs::permissions(c / file, fs::perms::owner_read | fs::perms::group_read);
            if (!xattrs) break;
            if (kind == 1) {
                ASSERT_EQ(h.fs().setFileAttributes(dos, attr::hidden | attr::system | attr::archive), 0);
            }
            // Both kinds have their archive bit cleared, but kind 3 is rewritten straight
            // afterwards. Kind 2 must therefore read as 0 and kind 3 as archive, which needs the
            // recorded state compared with each file's present one.
            if (kind == 2 || kind == 3) {
                ASSERT_EQ(h.fs().setFileAttributes(dos, 0), 0);
            }
            if (kind == 3) writeFile(c / file, "changed since its bit was cleared");
            if (kind == 11) {
                // Longer than a look ahead holds: read again in full.
                std::string value("0x6\0", 4);
                // The text 0x6 stands for hidden and system, and the zeros only make the value 100
                // bytes long. A reader that gave up on a value too long for its buffer would
                // report the default archive bit instead.
                value.resize(100, '\0');
                ASSERT_EQ(::setxattr((c / file).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
            }
        }
    }
    struct Found {
        std::string name;
        std::uint8_t attributes;
        std::uint16_t date, time;
        std::int64_t size;
        bool operator==(const Found&) const = default;
    };
    auto search = [&](unsigned threads) {
        platform().packingThreads = threads;
        // The services start afresh for each run with the thread count just set. Warnings are
        // given only once by the same services, so without the restart the second search would
        // have an empty console text to compare.
        h.restart();
        h.console.clearOutput();
        std::vector<Found> found;
        FindData d;
        for (int r = h.fs().findFirst("C:\\*.*", attr::all, d); r == 0; r = h.fs().findNext(d))
            found.push_back({d.name, d.attributes, d.date, d.time, d.size});
        return std::pair(found, h.console.err());
    };
    const auto byOne = search(1);
    const auto byFour = search(4);
    const std::vector<Found>& one = byOne.first;
    const std::vector<Found>& four = byFour.first;
    const std::string& oneErr = byOne.second;
    const std::string& fourErr = byFour.second;
    // The setting belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early and pass four threads on to the tests after it.
    platform().packingThreads = 1;
    // Three of the twelve kinds are passed over, 25 entries each, which leaves 225. A wrong count
    // stops the test here, before the two lists are compared.
    ASSERT_EQ(one.size(), 300u - 3 * 25) << "links to directories, dangling links and FIFOs are passed over";
    EXPECT_TRUE(one == four);
    EXPECT_EQ(oneErr, fourErr);
    EXPECT_NE(oneErr.find("not a regular file or directory"), std::string::npos);
    // The skip stands after the comparisons on purpose: they hold on any file system, while the
    // values checked below need stored attributes.
    if (!xattrs) GTEST_SKIP() << "this file system keeps no user extended attributes; the entries compared without them";
    auto attributesOf = [&](const std::string& n) {
        for (const Found& f : four)
            if (f.name == n) return int{f.attributes};
        // Attributes fit in eight bits without a sign, so -1 cannot be mistaken for one. An entry
        // that is missing altogether fails the comparison instead of passing as 0.
        return -1;
    };
    EXPECT_EQ(attributesOf("F001.TXT"), attr::hidden | attr::system | attr::archive);
    EXPECT_EQ(attributesOf("F002.TXT"), 0);
    EXPECT_EQ(attributesOf("F003.TXT"), attr::archive);
    EXPECT_EQ(attributesOf("F004.TXT"), attr::readOnly | attr::archive);
    EXPECT_EQ(attributesOf(".H005"), attr::hidden | attr::archive);
    EXPECT_EQ(attributesOf("D006"), attr::hidden | attr::directory);
    // L007 is the link to f000.txt, which has nothing stored on it, so the link reads with the
    // default archive bit like the file it leads to.
    EXPECT_EQ(attributesOf("L007"), attr::archive);
    EXPECT_EQ(attributesOf("F011.TXT"), attr::hidden | attr::system);
}
