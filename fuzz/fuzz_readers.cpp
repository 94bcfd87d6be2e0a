// The readers over a set of one or two volumes: List, Restore (or Extract)
// into an empty C:, then Delete and Undelete walks, with the damaged-volume
// scan wherever a record cannot begin. Every prompt gets Y until the keys run
// out, and then gives up as piped input does, so every run ends.
//
// The input:
//   byte 0     flags: 0x01 -j; 0x02 the second volume carries another stamp
//              than the first; 0x04 -v; 0x08 two drives (-fAB, the second
//              volume on B:); 0x10 -q; 0x20 Extract the names below instead of
//              Restore; 0x40 the names are file names alone, not whole paths;
//              0x80 rename rules (-x) and a narrow screen (-c40)
//   bytes 1-4  the first volume's length, little-endian; what follows it is
//              the second volume. A length that reaches the end of the input
//              (0xFFFFFFFF, say) makes a set of one volume.
//   the rest   the volumes' bytes: TOVAXXXX.000 and TOVAXXXX.001.
// The names for Extract, Delete and Undelete are those of the first (up to
// three) records of the first volume.
//
// A fault is a crash or sanitizer report, a run that does not end (libFuzzer's
// -timeout), a result other than 0, 1 or -1, a handle left open, any file,
// directory or link that appears outside the mapped drives' roots, and a
// volume changed in any byte but a kind letter that Delete or Undelete flips,
// or left without the set's stamp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/host.h"
#include "platform/testing/doubles.h"

namespace tova::fuzz {
namespace {

namespace fsys = std::filesystem;

constexpr std::uint8_t japanese = 0x01, otherStamp = 0x02, verbose = 0x04, twoDrives = 0x08, crcEach = 0x10,
                       extract = 0x20, bareNames = 0x40, renaming = 0x80;
constexpr std::size_t keyCount = 40;
constexpr int maxNames = 3;

// scratch/outer/box holds the drives' roots: box/c is C:, box/A and box/B hold
// the media of the stack drives A: and B:. The two levels above the roots are
// watched too, so that a path that climbs out of a drive is seen.
struct Tree {
    fsys::path scratch, outer, box, c, a, b;
};

const Tree& tree() {
    static const Tree t = [] {
        std::string base;
        if (const char* dir = std::getenv("TOVA_FUZZ_TMP")) base = dir;
        else if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";  // memory is much faster
        else base = fsys::temp_directory_path().string();
        std::string pattern = base + "/tova-fuzz-readers-XXXXXX";
        if (!::mkdtemp(pattern.data())) fail("cannot make the scratch directory", pattern);
        Tree r;
        r.scratch = pattern;
        r.outer = r.scratch / "outer";
        r.box = r.outer / "box";
        r.c = r.box / "c";
        r.a = r.box / "A";
        r.b = r.box / "B";
        fsys::create_directories(r.c);
        std::atexit([] { std::error_code ec; fsys::remove_all(tree().scratch, ec); });
        return r;
    }();
    return t;
}

void emptyDirectory(const fsys::path& dir) {
    std::error_code ec;
    fsys::remove_all(dir, ec);
    fsys::create_directories(dir);
}

void putVolume(const fsys::path& medium, const std::string& name, std::span<const std::uint8_t> bytes,
               std::time_t stamp) {
    fsys::create_directories(medium);
    const fsys::path path = medium / name;
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot stamp a volume", path.string());
}

bool isMedium(const fsys::path& p) {
    const std::string n = p.filename().string();
    return n.size() == 7 && n.rfind("disk", 0) == 0 && n.find_first_not_of("0123456789", 4) == std::string::npos;
}

// Every entry of the scratch tree lies within a drive's root: box/c, or a
// medium directory of a stack drive. Nothing is a link.
void checkTree() {
    const Tree& t = tree();
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(t.scratch, ec); it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) fail("cannot walk the scratch tree", ec.message());
        const fsys::path& p = it->path();
        if (it->is_symlink()) fail("a link was made", p.string());
        if (p == t.outer || p == t.box) continue;
        const fsys::path rel = p.lexically_relative(t.box);
        auto part = rel.begin();
        const std::string root = part == rel.end() ? "" : part->string();
        bool within = false;
        if (root == "c") {
            within = true;
        } else if (root == "A" || root == "B") {
            const std::size_t depth = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
            within = depth == 1 || (isMedium(*std::next(part)) && (depth > 2 || it->is_directory()));
        }
        if (!within) fail("a file was made outside the drives' roots", p.string());
    }
}

// The names of the first records of a volume, read as the format lays them
// out; a byte that is no record kind ends the look.
std::vector<std::string> namesIn(std::span<const std::uint8_t> v, bool bare) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (names.size() < maxNames && at + 18 <= v.size()) {
        const char kind = static_cast<char>(v[at]);
        if (std::string_view("STIBstib").find(kind) == std::string_view::npos) break;
        const std::size_t headerLength = v[at + 1];
        const bool packed = std::string_view(reinterpret_cast<const char*>(&v[at + 2]), 5) == "-tv1-";
        const std::size_t fixed = packed ? 23 : 18;
        if (headerLength <= fixed || at + headerLength > v.size()) break;
        std::string name(reinterpret_cast<const char*>(&v[at + fixed]), headerLength - fixed);
        name = name.substr(0, name.find('\0'));
        if (bare && name.rfind('\\') != std::string::npos) name = name.substr(name.rfind('\\') + 1);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        const std::uint32_t dataLength = v[at + 7] | v[at + 8] << 8 | v[at + 9] << 16 | std::uint32_t{v[at + 10]} << 24;
        if (dataLength > v.size() - at - headerLength) break;
        at += headerLength + dataLength;
    }
    return names;
}

// A volume as it lies on its medium: bytes and stamp.
struct VolumeFile {
    fsys::path path;
    std::vector<std::uint8_t> bytes;
    std::time_t stamp = 0;
};

VolumeFile readVolume(const fsys::path& path) {
    VolumeFile v{path, {}, 0};
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("a volume is gone", path.string());
    v.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("a volume is gone", path.string());
    v.stamp = st.st_mtime;
    return v;
}

bool isLiveKind(std::uint8_t b) { return b == 'S' || b == 'T' || b == 'I' || b == 'B'; }

// The readers never change a volume; Delete and Undelete change nothing but
// kind letters between upper and lower case, and leave every volume with one
// of the set's stamps, so that it is still found as a volume of the set.
void checkVolumes(const std::vector<VolumeFile>& before, bool editing, const std::vector<std::time_t>& stamps) {
    for (const VolumeFile& old : before) {
        const VolumeFile now = readVolume(old.path);
        if (now.bytes.size() != old.bytes.size()) fail("a volume changed its length", old.path.string());
        for (std::size_t i = 0; i < now.bytes.size(); ++i) {
            const std::uint8_t a = old.bytes[i], b = now.bytes[i];
            if (a == b) continue;
            const bool flipped = editing && (a ^ b) == 0x20 && (isLiveKind(a) || isLiveKind(b));
            if (!flipped) fail("a volume byte changed that is no kind letter", std::to_string(i));
        }
        if (std::find(stamps.begin(), stamps.end(), now.stamp) == stamps.end())
            fail("a volume lost the set's stamp", old.path.string());
    }
}

void runOnce(const DriveConfig& config, const std::vector<std::string>& args, const std::vector<fsys::path>& volumes,
             const std::vector<std::time_t>& stamps) {
    std::vector<VolumeFile> before;
    for (const fsys::path& v : volumes) before.push_back(readVolume(v));
    resetRunState();
    testing::ScriptedConsole console(std::string(keyCount, 'Y'));
    testing::FixedClock clock;
    testing::HeapMemory memory;
    std::unique_ptr<FileSystem> host;
    {
        // Warnings of the host layer go to the console installed at the time.
        testing::ScopedPlatform quiet(nullptr, &console);
        host = makeHostFileSystem(config);
    }
    HandleCount handles(*host);
    {
        testing::ScopedPlatform scoped(&handles, &console, &clock, &memory);
        runProgram(args);
        // TOVA_FUZZ_SHOW=1 shows what each run printed, for a saved input.
        static const bool show = std::getenv("TOVA_FUZZ_SHOW") != nullptr;
        if (show) std::fprintf(stderr, "--- tova %s\n%s\n", args[0].c_str(), console.all().c_str());
        if (handles.open() != 0) fail("a handle was left open", args[0]);
    }
    resetRunState();
    checkTree();
    checkVolumes(before, args[0] == "D" || args[0] == "U", stamps);
}

}  // namespace
}  // namespace tova::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tova;
    using namespace tova::fuzz;
    const Tree& t = tree();
    InputReader in({data, size});
    const std::uint8_t flags = in.byte();
    const std::uint32_t firstLength = in.dword();
    const std::span<const std::uint8_t> volumes = in.rest();
    const std::size_t cut = std::min<std::size_t>(firstLength, volumes.size());
    const auto first = volumes.first(cut);
    const auto second = volumes.subspan(cut);

    emptyDirectory(t.c);
    emptyDirectory(t.a);
    emptyDirectory(t.b);
    constexpr std::time_t setTime = 800'000'000;  // 1995, an even second
    std::vector<fsys::path> volumeFiles{t.a / "disk001" / "TOVAXXXX.000"};
    const std::vector<std::time_t> stamps{setTime, (flags & otherStamp) ? setTime + 3600 : setTime};
    putVolume(t.a / "disk001", "TOVAXXXX.000", first, setTime);
    if (!second.empty()) {
        const fsys::path medium = (flags & twoDrives) ? t.b / "disk001" : t.a / "disk002";
        putVolume(medium, "TOVAXXXX.001", second, stamps[1]);
        volumeFiles.push_back(medium / "TOVAXXXX.001");
    }

    DriveConfig config;
    config.hostEncoding = "UTF-8";
    config.workingDirectory = t.c.string();
    config.drives[2] = DriveMapping{DriveKind::dir, t.c.string(), std::nullopt};
    config.drives[0] = DriveMapping{DriveKind::stack, t.a.string(), std::nullopt};
    config.drives[1] = DriveMapping{DriveKind::stack, t.b.string(), std::nullopt};

    std::vector<std::string> common{(flags & twoDrives) ? "-fAB" : "-fA"};
    if (flags & japanese) common.push_back("-j");
    if (flags & verbose) common.push_back("-v");
    if (flags & crcEach) common.push_back("-q");
    if (flags & renaming) {
        common.push_back("-xC:\\SRC\\=C:\\RESTORED\\");
        common.push_back("-x\\SUB=");
        common.push_back("-c40");
    }
    const std::vector<std::string> names = namesIn(first, flags & bareNames);
    auto command = [&](const char* letter, bool withNames) {
        std::vector<std::string> args{letter};
        if (withNames) args.insert(args.end(), names.begin(), names.end());
        args.insert(args.end(), common.begin(), common.end());
        return args;
    };

    runOnce(config, command("L", false), volumeFiles, stamps);
    emptyDirectory(t.c);
    if ((flags & extract) && !names.empty()) runOnce(config, command("E", true), volumeFiles, stamps);
    else runOnce(config, command("R", false), volumeFiles, stamps);
    if (!names.empty()) {
        runOnce(config, command("D", true), volumeFiles, stamps);
        runOnce(config, command("U", true), volumeFiles, stamps);
    }
    return 0;
}
