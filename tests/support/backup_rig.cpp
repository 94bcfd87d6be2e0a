/*
 * Puts fixture files with one fixed stamp below the rig's c directory, then turns what a run left
 * on the stack drives into values a test can compare. Volumes are read straight from the host
 * files, so faults set up in the rig do not touch these checks. Each check works on the list that
 * volumesOf returns.
 */
#include "support/backup_rig.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tova::test {

void putOnC(DriveRig& rig, const std::string& path, const Bytes& bytes) {
    const std::filesystem::path relative(path);
    rig.putFile(rig.dir / "c" / relative.parent_path(), relative.filename().string(), bytes, fixtureStamp.date,
                fixtureStamp.time);
}

std::vector<SetVolume> volumesOf(DriveRig& rig, std::string_view letters) {
    std::vector<std::filesystem::path> roots;
    for (char c : letters) roots.push_back(rig.dir / std::string(1, c));
    return volumesIn(roots);
}

std::vector<std::string> kindsPerVolume(const std::vector<SetVolume>& volumes) {
    std::vector<std::string> kinds;
    for (const auto& v : volumes) kinds.push_back(kindsOf(parseVolume(v.bytes)));
    return kinds;
}

void expectStamped(const std::vector<SetVolume>& volumes, DosStamp stamp) {
    for (const auto& v : volumes) EXPECT_EQ(dosStampOf(v.path), stamp) << v.path;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // The search resumes one character after a hit, so overlapping hits count: "aa" occurs twice
    // in "aaa".
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace tova::test
