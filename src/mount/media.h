// Which medium of the source drive is in the drive. A stack or a pile of
// images holds its media one after another; a volume on the fifth is read
// after the drive has been told of four disk changes since its first.
#pragma once

namespace tova::mount {

// Puts `medium` (1 for the first) of the source drive in the drive.
void insertMedium(int medium);
// The drive has been set up anew: its first medium is in it.
void firstMediumIn();

}  // namespace tova::mount
