/*
 * Runs whole backups and restores through the real program and compares the results with the
 * copies kept in `files`. The constructor writes the tree, backUp archives and ages it, and
 * expectWholeRestore reads the floppies back, so the calls belong in that order.
 */
#include "support/desk.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/codec_harness.h"

namespace tova::test {

namespace fsys = std::filesystem;

Desk::Desk() {
    for (int i = 0; i < 6; ++i) {
        // Seeds 1 to 6 give each file its own contents, so a mix-up of files shows in the
        // comparison.
        const auto bytes = tova::testing::randomBytes(8000, static_cast<std::uint32_t>(i + 1));
        const std::string name{'F', static_cast<char>('0' + i)};
        files[name] = std::string(bytes.begin(), bytes.end());
        writeFile(dir / "c" / "D" / name, files[name]);
    }
}

Run Desk::command(std::vector<std::string> args, std::string input, std::string aCapacity,
                  std::string cRoot) const {
    Run r;
    r.args = std::move(args);
    r.input = std::move(input);
    fsys::create_directories(dir / cRoot);
    // The capacity is appended to the stack path, so it must bring its own comma.
    r.env = {{"TOVA_DRIVE_A", "stack:" + (dir / "A").string() + aCapacity},
             {"TOVA_DRIVE_C", "dir:" + (dir / cRoot).string()}};
    return r;
}

std::vector<SetVolume> Desk::backUp() {
    const RunResult r = runTova(command({"B", "C:\\D", "-fA"}, std::string(10, 'x')));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto then = fsys::file_time_type::clock::now() - std::chrono::hours(72);
    auto volumes = volumesIn({dir / "A"});
    for (const auto& v : volumes) fsys::last_write_time(v.path, then);
    return volumesIn({dir / "A"});
}

void Desk::expectWholeRestore(const std::vector<std::string>& expected) {
    // C: is a separate directory here, so the source tree cannot pass for restored files.
    const RunResult r = runTova(command({"R", "-fA"}, std::string(10, 'x'), ",30000", "restored"));
    EXPECT_EQ(r.out.find("Confirm disk"), std::string::npos) << r.out << r.err;
    for (const auto& name : expected) {
        const fsys::path back = dir / "restored" / "D" / name;
        ASSERT_TRUE(fsys::exists(back)) << name << "\n" << r.out << r.err;
        EXPECT_TRUE(readFile(back) == files[name]) << name;
    }
}

}  // namespace tova::test
