// Which files a source stands for: the directory part, the directory lists in
// the WorkArea and their bound, hidden directories, directories that cannot be
// read or whose paths grow too long, and the size estimate.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/sources.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"
#include "support/drive_rig.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

// Every file a source stands for, as "path" or "path (list)".
class Collect : public SourceVisitor {
public:
    void listBuilt(const DirNode& first) override { lists.push_back(first.name); }
    void listFailed() override { lists.push_back("failed"); }
    int file(std::string_view path, const FindData&, bool inList) override {
        files.push_back(std::string(path) + (inList ? " (list)" : ""));
        return 0;
    }
    std::vector<std::string> lists, files;
};

// A WorkArea of the test's own, with guard bytes after it.
class WorkArea {
public:
    explicit WorkArea(std::size_t size) : bytes_(size + guard, 0xA5), size_(size) {
        blocks.workArea = std::span(bytes_).first(size);
        blocks.workAreaSize = static_cast<std::uint32_t>(size);
    }
    ~WorkArea() { blocks.workArea = {}, blocks.workAreaSize = 0; }
    bool guardIntact() const {
        for (std::size_t i = size_; i < bytes_.size(); ++i)
            if (bytes_[i] != 0xA5) return false;
        return true;
    }

private:
    static constexpr std::size_t guard = 64;
    std::vector<std::uint8_t> bytes_;
    std::size_t size_;
};

std::vector<std::string> names(const DirNode* node) {
    std::vector<std::string> list;
    for (; node; node = node->next) list.push_back(node->name);
    return list;
}

void touch(const fsys::path& path, std::size_t size = 1) {
    fsys::create_directories(path.parent_path());
    writeFile(path, std::string(size, 'x'));
}

// A search that fails for every pattern under one directory, as one that
// cannot be read does.
class UnreadableDirectory : public tova::testing::FaultFileSystem {
public:
    UnreadableDirectory(FileSystem& inner, std::string prefix)
        : FaultFileSystem(inner), prefix_(std::move(prefix)) {}
    int findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) override {
        if (pattern.rfind(prefix_, 0) == 0) return -1;
        return FaultFileSystem::findFirst(pattern, mask, entry);
    }

private:
    std::string prefix_;
};

}  // namespace

TEST(Sources, DirectoryPartIsCutAfterTheLastBackslashOfItsOwn) {
    struct Case {
        const char* pattern;
        const char* part;
    } cases[] = {
        {"C:\\DATA\\*.TXT", "C:\\DATA\\"},
        {"C:\\*.*", "C:\\"},
        {"C:\\DATA\\SUB\\A.TXT", "C:\\DATA\\SUB\\"},
        {"C:\\\x95\x5c*.*", "C:\\"},                  // the second byte of 表 is no separator
        {"C:\\\x95\x5c\\*.*", "C:\\\x95\x5c\\"},
        {"C:*.TXT", "C:"},                            // a source whose normalisation failed
        {"*.TXT", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(directoryPart(c.pattern), c.part) << c.pattern;
}

TEST(Sources, ListsAreDepthFirstAndEachEntryOfTheSourceHasItsOwn) {
    DriveRig rig;
    WorkArea area(4096);
    const fsys::path data = rig.dir / "c" / "DATA";
    touch(data / "A" / "X" / "F1");
    touch(data / "A" / "F2");
    touch(data / "B" / "F3");
    touch(data / "TOP");
    fsys::create_directories(data / "A" / "Y");

    options.subdirectories = true;
    DirNode* first = nullptr;
    EXPECT_EQ(buildDirTree("C:\\DATA\\A", first), 3);
    EXPECT_EQ(names(first), (std::vector<std::string>{"C:\\DATA\\A", "C:\\DATA\\A\\X", "C:\\DATA\\A\\Y"}));

    Collect found;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", found), 0);
    EXPECT_EQ(found.lists, (std::vector<std::string>{"C:\\DATA\\A", "C:\\DATA\\B"}));
    EXPECT_EQ(found.files, (std::vector<std::string>{"C:\\DATA\\A\\F2 (list)", "C:\\DATA\\A\\X\\F1 (list)",
                                                     "C:\\DATA\\B\\F3 (list)", "C:\\DATA\\TOP"}));

    // Without -s a directory stands for nothing, and the list is its root alone.
    options.subdirectories = false;
    Collect flat;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", flat), 0);
    EXPECT_EQ(flat.files, (std::vector<std::string>{"C:\\DATA\\TOP"}));
    EXPECT_EQ(buildDirTree("C:\\DATA\\A", first), 1);
    Collect onlyDirectories;
    EXPECT_EQ(walkSource("C:\\DATA\\A*", onlyDirectories), 0);
    EXPECT_TRUE(onlyDirectories.files.empty());

    Collect none;
    EXPECT_EQ(walkSource("C:\\DATA\\*.XYZ", none), 1);
    EXPECT_EQ(walkSource("C:\\DATA\\TOP", none), 0);
    EXPECT_EQ(none.files, (std::vector<std::string>{"C:\\DATA\\TOP"}));
}

TEST(Sources, AHiddenDirectoryIsEnteredOnlyWhereTheSourceNamesIt) {
    // Names that begin with a dot read as hidden on this host.
    DriveRig rig;
    WorkArea area(4096);
    const fsys::path data = rig.dir / "c" / "DATA";
    touch(data / ".CONFIG" / "RC");
    touch(data / "SUB" / ".GIT" / "HEAD");
    touch(data / "SUB" / ".PROFILE");

    options.subdirectories = true;
    Collect found;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", found), 0);
    EXPECT_EQ(found.lists, (std::vector<std::string>{"C:\\DATA\\.CONFIG", "C:\\DATA\\SUB"}));
    // Hidden files are taken wherever they are; .GIT two levels down is not entered.
    EXPECT_EQ(found.files,
              (std::vector<std::string>{"C:\\DATA\\.CONFIG\\RC (list)", "C:\\DATA\\SUB\\.PROFILE (list)"}));
}

TEST(Sources, TheWorkAreaHoldsAListToItsLastByteAndTheListGoesOnBeyondItWhileMemoryAllows) {
    DriveRig rig;
    const fsys::path data = rig.dir / "c" / "D";
    for (const char* d : {"A", "B", "C"}) fsys::create_directories(data / d);
    options.subdirectories = true;

    // The root C:\D, then C:\D\A, C:\D\B and C:\D\C, each node aligned.
    auto taken = [](std::size_t used, std::size_t path) {
        used = (used + alignof(DirNode) - 1) / alignof(DirNode) * alignof(DirNode);
        return used + sizeof(DirNode) + path + 1;
    };
    std::size_t all = 0;
    for (std::size_t length : {4, 6, 6, 6}) all = taken(all, length);

    for (std::size_t size : {all, all - 1, std::size_t{40}}) {
        WorkArea area(size);
        DirNode* first = nullptr;
        EXPECT_EQ(buildDirTree("C:\\D", first), 4) << size;
        EXPECT_EQ(names(first), (std::vector<std::string>{"C:\\D", "C:\\D\\A", "C:\\D\\B", "C:\\D\\C"}));
        if (size == all) {
            EXPECT_EQ(workAreaUsed, all);
        }
        EXPECT_LE(workAreaUsed, size);
        EXPECT_TRUE(area.guardIntact()) << size;
    }

    // Only when memory runs out does the source stand for no file at all:
    // the caller's line names the source, the walk's the directory left out.
    WorkArea tiny(all - 1);
    touch(data / "A" / "F");
    tova::testing::BudgetMemory none(0);
    tova::testing::ScopedPlatform use(nullptr, nullptr, nullptr, &none);
    clearShortfall();
    Collect found;
    found.report = true;
    EXPECT_EQ(walkSource("C:\\*.*", found), 0);
    EXPECT_EQ(found.lists, (std::vector<std::string>{"failed"}));
    EXPECT_TRUE(found.files.empty());
    EXPECT_EQ(rig.console.err(), "Directory 'C:\\D' is not backed up.\n");
    EXPECT_TRUE(shortfallNoted());
    clearShortfall();
}

TEST(Sources, ADirectoryThatCannotBeReadIsPassedOverAloneWithALine) {
    DriveRig rig;
    WorkArea area(4096);
    const fsys::path data = rig.dir / "c" / "DATA";
    touch(data / "TREE" / "A" / "F1");
    touch(data / "TREE" / "LOCKED" / "INNER" / "F2");
    touch(data / "TREE" / "Z" / "F3");
    UnreadableDirectory locked(rig.fs(), "C:\\DATA\\TREE\\LOCKED\\");
    tova::testing::ScopedPlatform use(&locked, nullptr);
    options.subdirectories = true;

    clearShortfall();
    Collect quiet;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", quiet), 0);
    EXPECT_EQ(quiet.files, (std::vector<std::string>{"C:\\DATA\\TREE\\A\\F1 (list)", "C:\\DATA\\TREE\\Z\\F3 (list)"}));
    EXPECT_EQ(rig.console.err(), "");

    Collect reported;
    reported.report = true;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", reported), 0);
    EXPECT_EQ(reported.files, quiet.files);
    EXPECT_EQ(rig.console.err(), "Something is wrong in getting directory 'C:\\DATA\\TREE\\LOCKED'.\n");
    EXPECT_TRUE(shortfallNoted());  // a directory left out: the run ends with status 1
    clearShortfall();

    // The root of a list that cannot be read fails the list as a whole.
    UnreadableDirectory root(rig.fs(), "C:\\DATA\\TREE\\");
    tova::testing::ScopedPlatform useRoot(&root, nullptr);
    Collect failed;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", failed), 0);
    EXPECT_EQ(failed.lists, (std::vector<std::string>{"failed"}));
}

TEST(Sources, PathsThatWouldPassTheLimitAreNamedAndNotEntered) {
    DriveRig rig;
    WorkArea area(65536);
    const std::string deep(200, 'D'), deeper(60, 'E');
    const fsys::path data = rig.dir / "c" / "DATA";
    touch(data / deep / "OK");
    touch(data / deep / deeper / "LOST");
    touch(data / deep / std::string(60, 'F'));  // a file whose path passes the limit
    options.subdirectories = true;

    clearShortfall();
    Collect found;
    found.report = true;
    EXPECT_EQ(walkSource("C:\\DATA\\*.*", found), 0);
    EXPECT_TRUE(shortfallNoted());
    clearShortfall();
    const std::string dir = "C:\\DATA\\" + deep;
    EXPECT_EQ(found.files, (std::vector<std::string>{dir + "\\OK (list)"}));
    EXPECT_EQ(rig.console.err(), "'" + dir + "\\" + deeper + "' is not backed up: its path is too long.\n" +
                                     "'" + dir + "\\" + std::string(60, 'F') +
                                     "' is not backed up: its path is too long.\n");
}

TEST(Sources, TheEstimateCountsHeadersNamesAndSizesIn64Bits) {
    DriveRig rig;
    WorkArea area(4096);
    const fsys::path data = rig.dir / "c" / "DATA";
    touch(data / "A.TXT", 100);
    touch(data / "B.BIN", 900);
    touch(data / "SUB" / "C.TXT", 50);
    touch(data / "X.DAT", 2000 - 18 - 13);

    struct Case {
        std::vector<std::string> sources;
        bool pack, subdirectories;
        std::int32_t diskSize;  // -u; 0: none
        std::string line;
    } cases[] = {
        // 18 + 13 (the source as written) + 100.
        {{"C:\\DATA\\*.TXT"}, false, false, 0, "Total file size : 131 \n"},
        {{"C:\\DATA\\*.TXT"}, true, false, 0, "Total file size : 136 \n"},
        // A file of a list: 18 + "C:\DATA\SUB\C.TXT" + 1 + 50.
        {{"C:\\DATA\\S*"}, false, true, 0, "Total file size : 86 \n"},
        {{"C:\\DATA\\*.TXT", "C:\\DATA\\B.BIN"}, false, false, 1000, "Total file size : 1062  [about 2 backup disks]\n"},
        // An exact multiple of -u still adds a disk.
        {{"C:\\DATA\\X.DAT"}, false, false, 1000, "Total file size : 2000  [about 3 backup disks]\n"},
        {{"C:\\NOWHERE\\*.*"}, false, false, 1000, "Total file size : 0  [about 1 backup disks]\n"},
    };
    for (const Case& c : cases) {
        rig.console.clearOutput();
        options.sourceCount = 0;
        for (const auto& s : c.sources) options.sources[options.sourceCount++] = s;
        options.pack = c.pack;
        options.subdirectories = c.subdirectories;
        options.diskSizeGiven = c.diskSize > 0;
        options.diskSize = c.diskSize;
        estimateBackupSize();
        EXPECT_EQ(rig.console.out(), c.line) << c.sources[0];
    }

    // Sizes past 32 bits add up without wrapping (sparse files).
    fsys::resize_file(data / "B.BIN", 3'000'000'000);
    touch(data / "HUGE.BIN");
    fsys::resize_file(data / "HUGE.BIN", 5'000'000'000);
    rig.console.clearOutput();
    options.sourceCount = 1;
    options.sources[0] = "C:\\DATA\\*.BIN";
    options.pack = false;
    options.diskSizeGiven = true;
    options.diskSize = 1'000'000'000;
    estimateBackupSize();
    EXPECT_EQ(rig.console.out(), "Total file size : 8000000062  [about 9 backup disks]\n");
}
