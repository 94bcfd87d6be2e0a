// Renew: the selection pass of Delete's walk, then the files it listed
// appended to the set as new records where its end record stood.
#include "reading/renew.h"

#include <cstddef>
#include <string_view>

#include "archive/volumes.h"
#include "backup/append_files.h"
#include "reading/edit.h"
#include "reading/edit_messages.h"
#include "run/dialogue.h"

namespace tova {

namespace {

// The renew list lives in the work area, which the next command uses for
// its own ends: it is forgotten when Renew ends, however it ends.
struct RenewListForgotten {
    ~RenewListForgotten() { clearRenewList(); }
};

}  // namespace

int renewCommand() {
    RenewListForgotten forgotten;
    outText(text::renewTitle);
    if (deleteCommand() < 0) return -1;

    // The volume read last is taken once more, as the next one.
    volumeCursor.volumeNumber = static_cast<std::int16_t>(volumeCursor.volumeNumber - 1);
    std::size_t offset = 0;
    return appendFiles([&offset] { return nextRenewName(offset); });
}

}  // namespace tova
