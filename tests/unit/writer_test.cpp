// The file block writer: pieces cut where volumes fill (T I B, 'D' for a
// header that is cut or has no room for data), the packer's last flush, the
// size warning, files that cannot be read, outputs that fail, the abort key,
// names too long for a record and files too large for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/record.h"
#include "archive/volumes.h"
#include "backup/pack_ahead.h"
#include "backup/writer.h"
#include "pack/crc.h"
#include "run/blocks.h"
#include "run/options.h"
#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
using tova::testing::FsOp;
namespace fsys = std::filesystem;

namespace {

const std::uint16_t setDate = rigSetStamp.date;
const std::uint16_t setTime = rigSetStamp.time;
const std::uint16_t fileDate = fixtureStamp.date;
const std::uint16_t fileTime = fixtureStamp.time;

fsys::path dataDir(DriveRig& rig) { return rig.dir / "c" / "D"; }

void put(DriveRig& rig, const std::string& name, const Bytes& bytes) { putOnC(rig, "D/" + name, bytes); }

// `tova B C:\D -fA ARGS...` with keys for every disk change.
int backUp(DriveRig& rig, std::vector<std::string> more = {}) {
    rig.console.addKeys(std::string(40, 'x'));
    std::vector<std::string> args{"B", "C:\\D", "-fA"};
    args.insert(args.end(), more.begin(), more.end());
    return rig.run(args);
}

// A read of the file failed with a disk error and Retry was answered: the
// dialogue was shown and the set holds the file whole, read again from there.
void expectReadAgainWhole(DriveRig& rig, const std::vector<SetVolume>& volumes, const Bytes& data) {
    EXPECT_NE(rig.console.err().find("Retry"), std::string::npos) << rig.console.err();
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    EXPECT_EQ(set.files.at(0).data, data);
}

// Every case with the files packed in the writing thread and packed ahead by
// workers: the same volumes, lines and results.
class Writer : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { platform().packingThreads = GetParam(); }
    void TearDown() override { platform().packingThreads = 1; }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Threads, Writer, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return info.param == 1 ? std::string("InTheWritingThread") : "PackedAhead";
                         });

TEST_P(Writer, AFileOverThreeVolumesIsTopInnerBottomWithTheCrcSoFar) {
    DriveRig rig{{'A', "stack:A,1000"}};
    const Bytes big = patterned(2500);
    put(rig, "BIG", big);
    ASSERT_EQ(backUp(rig), 0) << rig.console.all();

    const auto volumes = volumesOf(rig);
    ASSERT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"T", "I", "BZ"}));
    // Header: 18 + "C:\D\BIG" + NUL = 27 bytes.
    const std::int32_t lengths[] = {973, 973, 554};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const ParsedRecord r = parseVolume(volumes[i].bytes)[0];
        EXPECT_EQ(r.name, "C:\\D\\BIG");
        EXPECT_EQ(r.headerLength, 27);
        EXPECT_EQ(r.dataLength, lengths[i]);
        offset += static_cast<std::size_t>(r.dataLength);
        EXPECT_EQ(r.crc, crc16(std::span(big).first(offset))) << "piece " << i;
        EXPECT_EQ(r.attributes, attr::archive);
        EXPECT_EQ(r.date, fileDate);
        EXPECT_EQ(r.time, fileTime);
    }
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    ASSERT_EQ(set.files.size(), 1u);
    EXPECT_EQ(set.files[0].data, big);
    expectStamped(volumes);
}

TEST_P(Writer, AHeaderThatDoesNotFitLeavesADeadRecordOfTheBytesItTook) {
    // Two files, C:\D\A and C:\D\B (headers of 25 bytes), on volumes of 1000
    // bytes: A leaves `room` bytes for B's header.
    struct Case {
        const char* what;
        std::size_t room;
        std::string firstVolume;
        std::uint8_t deadLength;
    } cases[] = {
        {"cut between the fixed part and the name", 20, "SD", 20},
        {"cut inside the fixed part", 10, "SD", 10},
        {"whole, with no room for a data byte", 25, "SD", 25},
        {"no byte of it", 0, "S", 0},
    };
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,1000"}};
        const Bytes a = patterned(1000 - 25 - c.room, 1), b = patterned(100, 2);
        put(rig, "A", a);
        put(rig, "B", b);
        ASSERT_EQ(backUp(rig), 0) << c.what << rig.console.all();

        const auto volumes = volumesOf(rig);
        ASSERT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{c.firstVolume, "SZ"})) << c.what;
        EXPECT_EQ(volumes[0].bytes.size(), 1000u) << c.what;
        if (c.deadLength > 0) {
            const ParsedRecord dead = parseVolume(volumes[0].bytes)[1];
            EXPECT_EQ(dead.offset, 1000u - c.room) << c.what;
            EXPECT_EQ(dead.headerLength, c.deadLength) << c.what;
        }
        const SetContents set = readSet(volumes);
        EXPECT_EQ(set.problems, "") << c.what;
        ASSERT_EQ(set.files.size(), 2u) << c.what;
        EXPECT_EQ(set.files[0].data, a);
        EXPECT_EQ(set.files[1].data, b);
        EXPECT_EQ(set.files[1].kinds, "S") << c.what;
    }
}

TEST_P(Writer, ALaterPieceWithNoRoomForDataGoesOnWithItsKindOnTheNextVolume) {
    DriveRig rig{{'A', "stack:A,1000"}};
    const Bytes big = patterned(1500);
    put(rig, "BIG", big);
    // The second disk has room for the header (27 bytes) and nothing more.
    rig.putFile(rig.medium('A', 2), "FILLER", patterned(973, 9), fileDate, fileTime);
    ASSERT_EQ(backUp(rig), 0) << rig.console.all();

    const auto volumes = volumesOf(rig);
    ASSERT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"T", "D", "BZ"}));
    const SetContents set = readSet(volumes);
    EXPECT_EQ(set.problems, "");
    ASSERT_EQ(set.files.size(), 1u);
    EXPECT_EQ(set.files[0].kinds, "TB");
    EXPECT_EQ(set.files[0].data, big);
    EXPECT_EQ(parseVolume(volumes[2].bytes)[0].dataLength, 1500 - 973);
}

TEST_P(Writer, AFileThatExactlyFillsTheVolumeStaysOneRecord) {
    DriveRig rig{{'A', "stack:A,1000"}};
    const Bytes a = patterned(1000 - 25);
    put(rig, "A", a);
    ASSERT_EQ(backUp(rig), 0) << rig.console.all();
    const auto volumes = volumesOf(rig);
    // The end record gets a volume of its own.
    EXPECT_EQ(kindsPerVolume(volumes), (std::vector<std::string>{"S", "Z"}));
    EXPECT_EQ(readSet(volumes).problems, "");
}

TEST_P(Writer, ThePackersLastFlushThatDoesNotFitCutsThePieceEvenWithoutData) {
    const Bytes text = tova::testing::textLike(10000);
    // Header in the packed layout: 23 + "C:\D\TXT" + NUL = 32 bytes.
    std::int32_t packed = 0;
    {
        DriveRig rig{{'A', "stack:A,100000"}};
        put(rig, "TXT", text);
        ASSERT_EQ(backUp(rig, {"-p"}), 0);
        const ParsedRecord r = parseVolume(volumesOf(rig)[0].bytes)[0];
        ASSERT_EQ(r.method, 'L');
        packed = r.dataLength;
        ASSERT_LT(packed, 10000 * 2 / 3);
    }
    struct Case {
        std::int32_t room;  // for data on the first volume
        std::int32_t firstPiece;
    } cases[] = {{packed - 1, packed - 1}, {0, 0}};
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,100000"}};
        put(rig, "TXT", text);
        rig.putFile(rig.medium('A', 1), "FILLER", patterned(static_cast<std::size_t>(100000 - 32 - c.room)),
                    fileDate, fileTime);
        ASSERT_EQ(backUp(rig, {"-p"}), 0) << rig.console.all();
        const auto volumes = volumesOf(rig);
        ASSERT_GE(volumes.size(), 2u);
        EXPECT_EQ(kindsPerVolume(volumes)[0], "T") << c.room;
        const ParsedRecord top = parseVolume(volumes[0].bytes)[0];
        EXPECT_EQ(top.dataLength, c.firstPiece);
        EXPECT_EQ(top.method, 'L');
        const SetContents set = readSet(volumes);
        EXPECT_EQ(set.problems, "") << c.room;
        ASSERT_EQ(set.files.size(), 1u);
        EXPECT_EQ(set.files[0].kinds, "TB");
        EXPECT_EQ(set.files[0].data, text);
        EXPECT_EQ(set.files[0].last.originalSize, 10000);
        EXPECT_EQ(set.files[0].last.dataLength, packed - c.firstPiece);
    }
}

TEST_P(Writer, VerboseNamesEveryFileAndWithPackingItsSizes) {
    DriveRig rig{{'A', "stack:A,100000"}};
    put(rig, "EMPTY", {});
    put(rig, "TXT", tova::testing::textLike(10000));
    put(rig, "UV", textBytes("ab"));
    ASSERT_EQ(backUp(rig, {"-p", "-v"}), 0) << rig.console.all();
    const auto records = parseVolume(volumesOf(rig)[0].bytes);
    ASSERT_EQ(kindsOf(records), "SSSZ");
    EXPECT_EQ(records[0].method, '*');  // an empty file leaves the packer undecided
    EXPECT_EQ(records[0].originalSize, 0);
    EXPECT_EQ(records[0].dataLength, 0);
    EXPECT_EQ(records[1].method, 'L');
    EXPECT_EQ(records[2].method, ' ');  // two bytes are stored
    const std::string out = rig.console.out();
    EXPECT_NE(out.find(">C:\\D\\EMPTY\n size : 0 ---> 0\n>C:\\D\\TXT\n size : 10000 ---> " +
                       std::to_string(records[1].dataLength) + "\n>C:\\D\\UV\n size : 2 ---> 2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("pack_id"), std::string::npos);
}

namespace {

// The writer alone on a first volume of A:, as a command drives it.
class DirectWriter {
public:
    explicit DirectWriter(DriveRig& rig, bool pack) : rig_(rig), copy_(copyBufferSize) {
        rig.useDrives("A");
        options.command = CommandKind::Backup;
        options.pack = pack;
        blocks.copyBuffer = copy_;
        volumeCursor.volumeNumber = 0;
        volumeCursor.setDate = setDate;
        volumeCursor.setTime = setTime;
        EXPECT_EQ(openNextOutputVolume(), 0);
        buildCrcTable();
        const std::string_view mark = pack ? packedMark : plainMark;
        std::copy(mark.begin(), mark.end(), blockHeader.layoutMark.begin());
        rig.console.clearOutput();
    }
    ~DirectWriter() { blocks.copyBuffer = {}; }

    // The file as a directory search found it, with `listedSize` as its size.
    int write(const std::string& path, std::int64_t listedSize) {
        std::copy(path.begin(), path.end(), filePath.begin());
        filePath[path.size()] = '\0';
        FindData entry;
        EXPECT_EQ(fileSystem().findFirst(path, attr::all, entry), 0) << path;
        entry.size = listedSize;
        EXPECT_EQ(prepareFileHeader(entry), 0);
        if (!options.pack || platform().packingThreads < 2) return writeFileRecords();
        // Read and packed ahead, written in its turn.
        PackAhead ahead(platform().packingThreads, [](AheadFile& file) {
            EXPECT_EQ(prepareFileHeader(file.entry()), 0);
            return writeFileRecords(file);
        });
        int result = ahead.add(path, entry, true);
        return result < 0 ? result : ahead.drain();
    }
    std::vector<ParsedRecord> finish() {
        EXPECT_EQ(writeEndRecord(), 0);
        EXPECT_EQ(closeOutputVolume(), 0);
        return parseVolume(volumesOf(rig_)[0].bytes);
    }

private:
    DriveRig& rig_;
    std::vector<std::uint8_t> copy_;
    tova::testing::CodecBlocks codec_;
};

}  // namespace

TEST_P(Writer, EachSmallStoredFileGoesToTheVolumeInOneWrite) {
    DriveRig rig{{'A', "stack:A,1000000"}};
    std::vector<Bytes> files;
    for (std::size_t size : {0u, 1u, 700u, 5000u, 32000u}) {
        files.push_back(patterned(size, static_cast<std::uint32_t>(size)));
        put(rig, "F" + std::to_string(100000 + size), files.back());  // in the order of their sizes
    }
    ASSERT_EQ(backUp(rig), 0) << rig.console.all();
    // A header, its data and its final values in one write; the end record in one more.
    EXPECT_EQ(rig.faults().count(FsOp::write, 0), static_cast<int>(files.size()) + 1);
    const SetContents set = readSet(volumesOf(rig));
    EXPECT_EQ(set.problems, "");
    ASSERT_EQ(set.files.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(set.files[i].data, files[i]) << i;
}

TEST_P(Writer, AFileWhoseSizeChangedIsArchivedAsReadWithAWarning) {
    struct Case {
        bool pack;
        std::size_t size;
        std::int64_t listed;
        std::string out;
    } cases[] = {
        {false, 3000, 5000, ""},
        {false, 70000, 40000, ""},
        {true, 3000, 5000, ""},
        {true, 70000, 32768, ""},  // packed, and grown past the chunk it was listed to end with
        {true, 0, 5, "Error : pack_id = * \n"},  // packed, and emptied since it was listed
    };
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,1000000"}};
        const Bytes data = tova::testing::textLike(c.size);
        put(rig, "F", data);
        DirectWriter writer(rig, c.pack);
        EXPECT_EQ(writer.write("C:\\D\\F", c.listed), 0);
        EXPECT_EQ(rig.console.err(), "Warning : File size in directory is different from real size.\n");
        EXPECT_EQ(rig.console.out(), c.out);
        const auto records = writer.finish();
        ASSERT_EQ(kindsOf(records), "SZ");
        if (c.pack) {
            EXPECT_EQ(records[0].originalSize, static_cast<std::int32_t>(c.size));
        }
        const Bytes back = records[0].method == 'L' ? unpackLzss(records[0].data) : records[0].data;
        EXPECT_EQ(back, data) << c.size;
        EXPECT_EQ(records[0].crc, crc16(data));
    }
}

TEST_P(Writer, AFileThatCannotBeReadEndsTheCommandAndLeavesNoRecordThatLies) {
    struct Case {
        std::optional<std::uint16_t> code;  // a disk error, answered with Retry
        int result;
        std::string err;
    } cases[] = {
        {std::nullopt, -1, "Can't read file 'C:\\D\\BIG'.\nBack up aborted.\n"},
        {dosError::readFault, 0, ""},
    };
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,1000000"}};
        const Bytes big = patterned(70000);
        put(rig, "BIG", big);
        rig.faults().failOn(FsOp::read, 2, 2, c.code);  // the second read of C:
        rig.console.addKeys("r");
        EXPECT_EQ(backUp(rig), c.result);
        const auto volumes = volumesOf(rig);
        ASSERT_EQ(volumes.size(), 1u);
        expectStamped(volumes);
        if (c.result == 0) {
            expectReadAgainWhole(rig, volumes, big);
            continue;
        }
        EXPECT_EQ(rig.console.err(), c.err);
        // The piece holds the first chunk and says so; as 'D' no reader takes it for the file.
        const auto records = parseVolume(volumes[0].bytes);
        ASSERT_EQ(kindsOf(records), "D");
        EXPECT_EQ(volumes[0].bytes.size(), 27u + 32768u);
        EXPECT_EQ(records[0].dataLength, 32768);
    }
}

// The read after a packed file's last full chunk fails: the file is read
// again from there after Retry, or ends the command with a 'D' record.
TEST_P(Writer, APackedFileWhoseEndCannotBeReadIsReadAgainOrGivenUp) {
    struct Case {
        std::optional<std::uint16_t> code;  // a disk error, answered with Retry
        int result;
    } cases[] = {{std::nullopt, -1}, {dosError::readFault, 0}};
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,1000000"}};
        const Bytes data = tova::testing::textLike(32768);  // one full chunk, as listed
        put(rig, "F", data);
        rig.faults().failOn(FsOp::read, 2, 2, c.code);  // the second read of C:
        rig.console.addKeys("r");
        EXPECT_EQ(backUp(rig, {"-p"}), c.result);
        const auto volumes = volumesOf(rig);
        ASSERT_EQ(volumes.size(), 1u);
        if (c.result == 0) {
            expectReadAgainWhole(rig, volumes, data);
            continue;
        }
        EXPECT_NE(rig.console.err().find("Can't read file 'C:\\D\\F'.\nBack up aborted.\n"), std::string::npos)
            << rig.console.err();
        const auto records = parseVolume(volumes[0].bytes);
        ASSERT_EQ(kindsOf(records), "D");
        EXPECT_EQ(records[0].dataLength, 0);
    }
}

TEST_P(Writer, AnOutputThatFailsEndsTheCommandOrIsWrittenAgainAfterRetry) {
    struct Case {
        bool pack;
        std::optional<std::uint16_t> code;
        int result;
    } cases[] = {
        {false, std::nullopt, -1},
        {false, dosError::writeFault, 0},
        {true, std::nullopt, -1},
        {true, dosError::writeFault, 0},
    };
    const Bytes data = tova::testing::textLike(200000);
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,1000000"}};
        put(rig, "BIG", data);
        // The first write of data, after the header: a chunk, or the packer's first block.
        rig.faults().failOn(FsOp::write, 0, 2, c.code);
        rig.console.addKeys("r");
        EXPECT_EQ(backUp(rig, c.pack ? std::vector<std::string>{"-p"} : std::vector<std::string>{}), c.result) << c.pack;
        const auto volumes = volumesOf(rig);
        ASSERT_EQ(volumes.size(), 1u);
        expectStamped(volumes);
        if (c.result == 0) {
            const SetContents set = readSet(volumes);
            EXPECT_EQ(set.problems, "") << c.pack;
            EXPECT_EQ(set.files.at(0).data, data);
            continue;
        }
        EXPECT_NE(rig.console.err().find("Can't write file 'A:TOVAXXXX.000'.\nBack up aborted.\n"),
                  std::string::npos)
            << rig.console.err();
        const auto records = parseVolume(volumes[0].bytes);
        ASSERT_EQ(kindsOf(records), "D");
        EXPECT_EQ(records[0].dataLength, 0);
    }
}

TEST_P(Writer, EscapeAsksWhetherToAbortBetweenChunks) {
    struct Case {
        std::string keys;
        bool pack;
        int result;
        std::string err;
    } cases[] = {
        {"\x1by", false, -1, "Abort ? y/n Y\nBack up aborted.\n"},
        {"\x1by", true, -1, "Abort ? y/n Y\nBack up aborted.\n"},
        {"\x1bqn", false, 0, "Abort ? y/n \nAbort ? y/n N\n"},
        {"q", false, 0, ""},  // any other key is dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pack ? "packed" : "stored");
        DriveRig rig{{'A', "stack:A,1000000"}};
        const Bytes big = tova::testing::textLike(70000);
        put(rig, "BIG", big);
        rig.console.keyboard = true;
        rig.console.addKeys(c.keys);
        std::vector<std::string> args{"B", "C:\\D", "-fA"};
        if (c.pack) args.push_back("-p");
        EXPECT_EQ(rig.run(args), c.result);
        EXPECT_EQ(rig.console.err(), c.err);
        const auto volumes = volumesOf(rig);
        expectStamped(volumes);
        if (c.result == 0) {
            EXPECT_EQ(readSet(volumes).files.at(0).data, big);
            continue;
        }
        // The record given up is a 'D' of the bytes it holds, never a header
        // that a reader would take for the file (its provisional length and
        // method are the last file's).
        const auto records = parseVolume(volumes[0].bytes);
        ASSERT_EQ(kindsOf(records), "D");
        const std::size_t header = c.pack ? 32 : 27;
        EXPECT_EQ(volumes[0].bytes.size(), header + static_cast<std::size_t>(records[0].dataLength));
        if (!c.pack) {
            EXPECT_EQ(records[0].dataLength, 32768);
        }
    }
}

TEST_P(Writer, NamesTooLongForARecordAndFilesOf2GBArePassedOverWithALine) {
    struct Case {
        bool pack;
        std::size_t longest;  // the longest name a record holds, less "C:\D\"
    } cases[] = {{false, 236 - 5}, {true, 231 - 5}};
    for (const Case& c : cases) {
        DriveRig rig{{'A', "stack:A,1000000"}};
        const std::string fits(c.longest, 'F'), tooLong(c.longest + 1, 'L');
        put(rig, fits, textBytes("fits"));
        put(rig, tooLong, textBytes("too long"));
        put(rig, "HUGE", textBytes("x"));
        fsys::resize_file(dataDir(rig) / "HUGE", 0x80000000);
        put(rig, "WRAPS", textBytes("x"));
        fsys::resize_file(dataDir(rig) / "WRAPS", 0x100000000 + 100);  // 100 in 32 bits
        put(rig, "Z", textBytes("last"));
        // The run completes, and its status says that files were not saved.
        EXPECT_EQ(backUp(rig, c.pack ? std::vector<std::string>{"-p"} : std::vector<std::string>{}), 1) << rig.console.all();
        EXPECT_EQ(rig.console.err(), "'C:\\D\\HUGE' is not backed up: it is 2 GB or larger.\n"
                                     "'C:\\D\\" + tooLong + "' is not backed up: its path is too long.\n"
                                     "'C:\\D\\WRAPS' is not backed up: it is 2 GB or larger.\n");
        const SetContents set = readSet(volumesOf(rig));
        EXPECT_EQ(set.problems, "");
        ASSERT_EQ(set.files.size(), 2u);
        EXPECT_EQ(set.files[0].name, "C:\\D\\" + fits);
        EXPECT_EQ(set.files[0].last.headerLength, 255);
        EXPECT_EQ(set.files[1].name, "C:\\D\\Z");
    }
}

TEST_P(Writer, TheWriterItselfRefusesANameTooLongForARecord) {
    DriveRig rig{{'A', "stack:A,1000000"}};
    DirectWriter writer(rig, false);
    const std::string path = "C:\\D\\" + std::string(232, 'N');
    std::copy(path.begin(), path.end(), filePath.begin());
    filePath[path.size()] = '\0';
    EXPECT_EQ(writeFileRecords(), 1);
    EXPECT_EQ(rig.console.err(), "'" + path + "' is not backed up: its path is too long.\n");
    EXPECT_EQ(kindsOf(writer.finish()), "Z");
}

TEST_P(Writer, DisksTooSmallForAHeaderAndAByteEndTheRunWithALine) {
    // The header of C:\D\BIG takes 27 bytes, 32 packed. Every disk of the
    // drive would cut it the same way, so the run ends at the first one.
    struct Case {
        const char* what;
        const char* capacity;
        std::vector<std::string> more;
        std::string kinds;  // of the one volume
    } cases[] = {
        {"a header cut", "10", {}, "D"},
        {"a header and not one byte", "27", {}, "D"},
        {"packed, a header and not one byte", "32", {"-p"}, "D"},
        {"staged, a header cut", "10", {"-tC:\\TMP"}, "D"},
        {"staged, a header and not one byte", "27", {"-tC:\\TMP"}, "D"},
        {"only the end record, on disks that take no byte", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig{{'A', *c.capacity ? std::string("stack:A,") + c.capacity : "stack:A"}};
        fsys::create_directories(rig.dir / "c" / "TMP");
        if (*c.capacity) {
            put(rig, "BIG", tova::testing::textLike(100));
        } else {
            fsys::create_directories(dataDir(rig));
            rig.faults().shortWritesAt(0, 0);
        }
        EXPECT_EQ(backUp(rig, c.more), -1);
        const std::string err = rig.console.err();
        EXPECT_NE(err.find("The disks in [A:] are too small: an empty one cannot hold a record header and "
                           "one byte of data.\n"),
                  std::string::npos)
            << err;
        // At most the one change of disk that shows an empty disk takes nothing.
        EXPECT_LE(occurrences(err, "Change backup disk"), *c.capacity ? 0u : 1u) << err;
        const auto volumes = volumesOf(rig);
        ASSERT_FALSE(volumes.empty());
        EXPECT_EQ(kindsOf(parseVolume(volumes.back().bytes)), c.kinds);
        expectStamped(volumes);
    }
}
