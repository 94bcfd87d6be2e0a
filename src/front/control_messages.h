// The control-file runner's own messages. Japanese texts are the program's
// own Shift-JIS bytes; the readable text stands in the comment above each.
#pragma once

#include "run/dialogue.h"

namespace tova::text {

// TOVAコントロールファイルが読めません。\n
inline constexpr Message cantReadControlFile{
    "Can't read TOVA Control file.\n",
    "TOVA\x83\x52\x83\x93\x83\x67\x83\x8d\x81\x5b\x83\x8b\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x93\xc7"
    "\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};

}  // namespace tova::text
