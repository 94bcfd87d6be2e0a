// A set whose last volume is damaged before its end record can still be
// appended to and renewed: the walk to the end record holds the damaged-volume
// dialogue and goes on from the record its scan finds, as the other walks do,
// also when it runs inside a staging copy that the writer started in the
// middle of a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/backup_rig.h"
#include "support/codec_harness.h"
#include "support/set_builder.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

Bytes stored(const std::string& name, const Bytes& data) { return recordBytes(storedFile(name, data)); }

const Bytes garbage = textBytes("\x01garbage where a record should begin");
constexpr std::string_view dialogue =
    "Backup disk may be broken.\nAbort = ESC / Try to get some files in remains of this disk = other\n";

int run(DriveRig& rig, const std::vector<std::string>& args, const std::string& keys) {
    rig.console.clearOutput();
    rig.console.addKeys(keys);
    rig.freshDrives();
    return rig.run(args);
}

}  // namespace

TEST(DamagedEnd, RenewGoesOnPastTheDamageToTheEndRecordOfTheLastVolume) {
    DriveRig rig{{'A', "stack:A"}};
    const Bytes head = join({stored("C:\\C.TXT", textBytes("c")), garbage});
    const Bytes last = join({head, stored("C:\\D.TXT", textBytes("d")), endRecordBytes()});
    putSet(rig, {stored("C:\\A.TXT", textBytes("a")), last});
    rig.putFile(rig.dir / "c", "C.TXT", textBytes("new c"), static_cast<std::uint16_t>(fileDate + 1), fileTime);
    rig.putFile(rig.dir / "c", "D.TXT", textBytes("new d"), static_cast<std::uint16_t>(fileDate + 1), fileTime);

    // The change to the second disk, the dialogue of the selection pass, the
    // dialogue of the walk to the end record.
    ASSERT_EQ(run(rig, {"N", "-fA"}, "xxx"), 0) << rig.console.all();
    EXPECT_EQ(rig.console.err(), "Change backup disk in [A:] and hit any key.\n" + std::string(dialogue) +
                                     std::string(dialogue));
    const auto volumes = volumesOf(rig);
    ASSERT_EQ(volumes.size(), 2u);
    const auto records = parseVolume(std::span(volumes[1].bytes).subspan(head.size()));
    ASSERT_EQ(kindsOf(records), "sSSZ");
    EXPECT_EQ(records[1].data, textBytes("new c"));
    EXPECT_EQ(records[2].data, textBytes("new d"));
    EXPECT_EQ(volumes[1].bytes[0], 's') << "C's old copy is deleted in place";
    expectStamped(volumes);
}

TEST(DamagedEnd, AppendGoesOnPastTheDamageStraightAndThroughTheTemporaryFile) {
    struct Case {
        const char* what;
        std::vector<std::string> more;
        const char* tempDrive;
    } cases[] = {
        {"straight", {}, "dir:t"},
        {"staged", {"-tT:\\"}, "dir:t"},
        // The temporary disk fills inside the new file's data: the walk comes
        // with that copy, while the rest of the chunk waits in the copy buffer.
        {"staged, the temporary disk filling", {"-tT:\\"}, "dir:t,3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveRig rig{{'A', "stack:A"}, {'T', c.tempDrive}};
        fsys::create_directories(rig.dir / "t");
        const Bytes a = textBytes("a"), b = patterned(5000, 1), added = tova::testing::randomBytes(10000, 2);
        putSet(rig, {join({stored("C:\\A.TXT", a), garbage, stored("C:\\B.BIN", b), endRecordBytes()})});
        putOnC(rig, "E/NEW.BIN", added);

        std::vector<std::string> args{"A", "C:\\E", "-fA"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        ASSERT_EQ(run(rig, args, "x"), 0) << rig.console.all();
        EXPECT_EQ(occurrences(rig.console.err(), dialogue), 1u) << rig.console.err();
        expectStamped(volumesOf(rig));

        // Everything the set holds comes back, the damage passed over again
        // (and, as what it held cannot be told, the status says so).
        ASSERT_EQ(run(rig, {"R", "-fA", "-xC:\\E=C:\\R"}, "x"), 1) << rig.console.all();
        EXPECT_EQ(readFile(rig.dir / "c" / "A.TXT"), "a");
        EXPECT_EQ(fsys::file_size(rig.dir / "c" / "B.BIN"), b.size());
        ASSERT_TRUE(fsys::exists(rig.dir / "c" / "R" / "NEW.BIN"));
        const std::string restored = readFile(rig.dir / "c" / "R" / "NEW.BIN");
        EXPECT_TRUE(Bytes(restored.begin(), restored.end()) == added);
        EXPECT_EQ(rig.console.err().find("CRC"), std::string::npos) << rig.console.err();
    }
}

TEST(DamagedEnd, EscAtTheDialogueOfTheWalkEndsTheAppendAndChangesNothing) {
    DriveRig rig{{'A', "stack:A"}};
    const Bytes volume = join({stored("C:\\A.TXT", textBytes("a")), garbage, endRecordBytes()});
    putSet(rig, {volume});
    putOnC(rig, "E/NEW.BIN", patterned(100, 3));
    EXPECT_EQ(run(rig, {"A", "C:\\E", "-fA"}, "\x1b"), -1);
    // The dialogue ends the command with no further line.
    EXPECT_EQ(rig.console.err(), dialogue);
    const auto volumes = volumesOf(rig);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_TRUE(volumes[0].bytes == volume);
}
