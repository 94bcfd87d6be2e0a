// Helpers for whole Backup and Append runs in a DriveRig: fixture files below
// C:, the volumes of a set on the rig's stack drives, and the stamp that the
// rig's clock gives a set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/backup_set.h"
#include "support/drive_rig.h"

namespace tova::test {

// What a Backup takes from the rig's clock (1995-06-15 12:34:56).
inline constexpr DosStamp rigSetStamp{(1995 - 1980) << 9 | 6 << 5 | 15, 12 << 11 | 34 << 5 | 56 / 2};
// The date and time of every fixture file (2001-02-03 04:05:06).
inline constexpr DosStamp fixtureStamp{(2001 - 1980) << 9 | 2 << 5 | 3, 4 << 11 | 5 << 5 | 6 / 2};

// A file below C: ("D/SUB/NAME", components separated by '/').
void putOnC(DriveRig& rig, const std::string& path, const Bytes& bytes);

// The volumes of the set on the stack drives with these letters, in order.
std::vector<SetVolume> volumesOf(DriveRig& rig, std::string_view letters = "A");
std::vector<std::string> kindsPerVolume(const std::vector<SetVolume>& volumes);
void expectStamped(const std::vector<SetVolume>& volumes, DosStamp stamp = rigSetStamp);

std::size_t occurrences(std::string_view text, std::string_view what);

}  // namespace tova::test
