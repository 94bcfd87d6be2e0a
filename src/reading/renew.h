// Renew (N): every live file that is newer on the disk than in the set is
// marked deleted, then appended anew, whole, at the set's end record.
#pragma once

namespace tova {

// The selection pass over every volume, then the append pass: positioned at
// the end record (or staged with -t), each listed file through the block
// writer, the end record, the final stamp. 0, or -1 on failure or abort
// (records marked by then stay marked; the open volume is still stamped).
int renewCommand();

}  // namespace tova
