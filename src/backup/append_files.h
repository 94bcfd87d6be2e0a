// The one way in from the reading side: files named one by one appended to
// the set where its end record stands. Renew hands over the files it marked.
#pragma once

#include <functional>
#include <string_view>

namespace tova {

// Walks from the volume after volumeCursor.volumeNumber to the set's end
// record (with -t that walk comes with the first copy), writes each file that
// `nextName` gives (an empty name after the last) whole as new records there,
// in the layout of options.pack, then the end record and the last volume's
// stamp. A name that is no regular file ends the command before its first
// byte; one that no record can hold has its line and is passed over. 0, or -1
// with "Back up aborted." where the command gave up (the open volume is still
// stamped and closed).
int appendFiles(const std::function<std::string_view()>& nextName);

}  // namespace tova
