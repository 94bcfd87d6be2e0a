#pragma once
// The host file services over a fresh temporary directory, with drives mapped
// by TOVA_DRIVE_* values and the services installed for the test's lifetime.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/testing/doubles.h"
#include "run/dialogue.h"
#include "support/run.h"

namespace tova::test {

// The disk errors the services raised, as the critical-error hook saw them.
struct DiskErrorHook {
    static inline std::vector<std::pair<std::uint16_t, std::uint16_t>> calls;
    static void record(std::uint16_t code, std::uint16_t ax) { calls.emplace_back(code, ax); }
};

class HostDriveServices {
public:
    // With `clock` the services tell that time instead of the host's.
    explicit HostDriveServices(Clock* clock = nullptr) : scoped_(nullptr, &console, clock) {
        DiskErrorHook::calls.clear();
        platform().criticalErrorHook = DiskErrorHook::record;
        platform().passOverHook = onPassedOver;  // the lines the user sees
        config.hostEncoding = "UTF-8";
        config.workingDirectory = dir.path().string();
        map('C', "dir:c");
        std::filesystem::create_directories(dir / "c");
    }
    ~HostDriveServices() { platform().fileSystem = nullptr; }
    HostDriveServices(const HostDriveServices&) = delete;
    HostDriveServices& operator=(const HostDriveServices&) = delete;

    // `value` as a TOVA_DRIVE_* value, relative to the temporary directory.
    void map(char letter, std::string_view value) {
        DriveMapping m;
        std::string error;
        ASSERT_TRUE(parseDriveValue(value, dir.path().string(), m, error)) << error;
        config.drives[static_cast<std::size_t>(letter - 'A')] = m;
        fileSystem.reset();
    }
    FileSystem& fs() {
        if (!fileSystem) {
            fileSystem = makeHostFileSystem(config);
            platform().fileSystem = fileSystem.get();
        }
        return *fileSystem;
    }
    // A new process: every pile starts at its first disk again.
    void restart() { fileSystem.reset(); }
    std::vector<std::string> names(std::string_view pattern, std::uint8_t mask = attr::all) {
        std::vector<std::string> found;
        FindData d;
        for (int r = fs().findFirst(pattern, mask, d); r == 0; r = fs().findNext(d)) found.push_back(d.name);
        return found;
    }

    TempDir dir;
    testing::ScriptedConsole console;
    DriveConfig config;
    std::unique_ptr<FileSystem> fileSystem;

private:
    testing::ScopedPlatform scoped_;
};

}  // namespace tova::test
