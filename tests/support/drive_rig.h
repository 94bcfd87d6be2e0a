// Backup drives for in-process tests of the archive code: the host file
// system over a fresh temporary directory (under the fault layer), a scripted
// console, a fixed clock and the critical-error hook installed, and the run
// state of a command put back to its defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/testing/doubles.h"
#include "platform/testing/faults.h"
#include "support/archive_bytes.h"
#include "support/run.h"

namespace tova::test {

// One drive as a TOVA_DRIVE_* value, relative to the temporary directory:
// {'A', "stack:A,4000"}.
struct DriveSpec {
    char letter;
    std::string_view value;
};

class DriveRig {
public:
    // C: is dir:c besides the drives given.
    explicit DriveRig(std::initializer_list<DriveSpec> drives = {});
    ~DriveRig();
    DriveRig(const DriveRig&) = delete;
    DriveRig& operator=(const DriveRig&) = delete;

    // The backup drives of -f, in order ("A", "AB").
    void useDrives(std::string_view letters);

    // The whole program in-process, as `tova ARGS...` run from C:\ (keys from
    // `console`, output captured there): programMain's result, 0, -1, or 1
    // when it completed without something the user asked for.
    int run(std::initializer_list<std::string_view> args);
    int run(const std::vector<std::string>& args);

    FileSystem& fs();
    testing::FaultFileSystem& faults();
    // The drives as a new process finds them: every stack has its first
    // medium in the drive again, caches and fault rules are gone.
    void freshDrives();
    // Drive `letter` mapped anew (a stack of another capacity), as a new
    // process would find it.
    void remap(char letter, std::string_view value);

    // The host directory of medium n (1 = the first) of a drive mapped as
    // stack:<letter>.
    std::filesystem::path medium(char letter, int n) const;
    // A file with a DOS date and time in a host directory (made if missing),
    // written past the drives' capacities and caches.
    void putFile(const std::filesystem::path& hostDir, const std::string& name, const Bytes& bytes,
                 std::uint16_t date, std::uint16_t time);
    struct Stamp {
        std::uint16_t date = 0, time = 0;
        bool operator==(const Stamp&) const = default;
    };
    // The DOS date and time of a file in a host directory; none when it is not there.
    std::optional<Stamp> stampOf(const std::filesystem::path& hostDir, const std::string& name);

    TempDir dir;
    testing::ScriptedConsole console;
    testing::FixedClock clock;

private:
    void map(char letter, std::string_view value);

    DriveConfig config_;
    std::unique_ptr<FileSystem> host_;
    std::unique_ptr<testing::FaultFileSystem> faults_;
    testing::HeapMemory memory_;
    testing::ScopedPlatform scoped_;
    std::vector<std::uint8_t> staging_;
};

}  // namespace tova::test
