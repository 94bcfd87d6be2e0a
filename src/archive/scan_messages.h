// The messages of the damaged-volume dialogue. Japanese texts are the
// program's own Shift-JIS bytes; the readable text stands in the comment above
// each.
#pragma once

#include "run/dialogue.h"

namespace tova::text {

// バックアップディスクが壊れているみたいです。\n
inline constexpr Message diskMayBeBroken{
    "Backup disk may be broken.\n",
    "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xaa\x89\xf3\x82"
    "\xea\x82\xc4\x82\xa2\x82\xe9\x82\xdd\x82\xbd\x82\xa2\x82\xc5\x82\xb7\x81\x42\n"};
// 中止 = ESC / このdiskの残りから，ファイル救出を試みる = other   (no line feed)
inline constexpr Message rescueChoice{
    "Abort = ESC / Try to get some files in remains of this disk = other",
    "\x92\x86\x8e\x7e = ESC / \x82\xb1\x82\xcc" "disk\x82\xcc\x8e\x63\x82\xe8\x82\xa9\x82\xe7\x81\x43\x83"
    "\x74\x83\x40\x83\x43\x83\x8b\x8b\x7e\x8f\x6f\x82\xf0\x8e\x8e\x82\xdd\x82\xe9 = other"};
// 残念ですが見つかりません。\n
inline constexpr Message nothingFound{
    "Sorry,not found.\n",
    "\x8e\x63\x94\x4f\x82\xc5\x82\xb7\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81"
    "\x42\n"};

}  // namespace tova::text
