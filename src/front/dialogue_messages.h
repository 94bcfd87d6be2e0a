// The messages of the console dialogue: the disk-error dialogue, the abort
// question and the lines about entries passed over. Japanese texts are the program's own Shift-JIS bytes; the readable
// text stands in the comment above each.
#pragma once

#include <string_view>

#include "front/dialogue.h"

namespace tova::text {

// ドライブ[%c:]の準備ができていません。
inline constexpr Message driveNotReady{
    "Drive not ready. [%c:] ",
    "\x83\x68\x83\x89\x83\x43\x83\x75[%c:]\x82\xcc\x8f\x80\x94\xf5\x82\xaa\x82\xc5\x82\xab\x82\xc4"
    "\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42"};
// セクターが見つかりません。[%c:]
inline constexpr Message sectorNotFound{
    "Sector not found. [%c:] ",
    "\x83\x5a\x83\x4e\x83\x5e\x81\x5b\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9"
    "\x82\xf1\x81\x42[%c:] "};
// エラーです。[%c:]
inline constexpr Message otherDiskError{
    "Error ? [%c:] ",
    "\x83\x47\x83\x89\x81\x5b\x82\xc5\x82\xb7\x81\x42[%c:] "};
// エラー ?
inline constexpr Message errorElsewhere{
    "Error ? ",
    "\x83\x47\x83\x89\x81\x5b ? "};
// English only.
inline constexpr std::string_view errorLocation = "  drv:%d err:%d";
// (中止=ESC / DOS起動=D / 再試行=その他)
inline constexpr Message diskErrorChoice{
    "(Exit = ESC / MSDOS = D / Retry = other)",
    "(\x92\x86\x8e\x7e=ESC / DOS\x8b\x4e\x93\xae=D / \x8d\xc4\x8e\x8e\x8d\x73=\x82\xbb\x82\xcc"
    "\x91\xbc)"};

inline constexpr std::string_view abortQuestion = "Abort ? y/n ";
// The Japanese abort question of the temporary-file copy and the file block
// writer: 中止します ? y/n
inline constexpr std::string_view abortQuestionWriting = "\x92\x86\x8e\x7e\x82\xb5\x82\xdc\x82\xb7 ? y/n ";
// ... and of Restore and Extract, with a full-width question mark: 中止します？ y/n
inline constexpr std::string_view abortQuestionRestoring =
    "\x92\x86\x8e\x7e\x82\xb5\x82\xdc\x82\xb7\x81\x48 y/n ";

// The line that names an entry a search passed over, by why (PassedOver).
inline constexpr Message passedOver[] = {
    // '%s'は通常のファイルでもディレクトリでもないので飛ばします。\n
    {"Passed over '%s': not a regular file or directory.\n",
     "'%s'\x82\xcd\x92\xca\x8f\xed\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5\x82\xe0\x83\x66"
     "\x83\x42\x83\x8c\x83\x4e\x83\x67\x83\x8a\x82\xc5\x82\xe0\x82\xc8\x82\xa2\x82\xcc\x82\xc5\x94"
     "\xf2\x82\xce\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    // '%s'はこの実行で書き込み中なので飛ばします。\n
    {"Passed over '%s': this run is writing it.\n",
     "'%s'\x82\xcd\x82\xb1\x82\xcc\x8e\xc0\x8d\x73\x82\xc5\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x92\x86"
     "\x82\xc8\x82\xcc\x82\xc5\x94\xf2\x82\xce\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    // '%s'は名前をDOSで表せないので飛ばします。\n
    {"Passed over '%s': the name has no DOS form.\n",
     "'%s'\x82\xcd\x96\xbc\x91\x4f\x82\xf0""DOS\x82\xc5\x95\x5c\x82\xb9\x82\xc8\x82\xa2\x82\xcc"
     "\x82\xc5\x94\xf2\x82\xce\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    // '%s'は名前にDOSで使えない文字があるので飛ばします。\n
    {"Passed over '%s': the name holds a character DOS does not allow.\n",
     "'%s'\x82\xcd\x96\xbc\x91\x4f\x82\xc9""DOS\x82\xc5\x8e\x67\x82\xa6\x82\xc8\x82\xa2\x95\xb6"
     "\x8e\x9a\x82\xaa\x82\xa0\x82\xe9\x82\xcc\x82\xc5\x94\xf2\x82\xce\x82\xb5\x82\xdc\x82\xb7\x81"
     "\x42\n"},
    // '%s'は大文字にすると同じ名前が他にあるので飛ばします。\n
    {"Passed over '%s': another name of the directory is the same in upper case.\n",
     "'%s'\x82\xcd\x91\xe5\x95\xb6\x8e\x9a\x82\xc9\x82\xb7\x82\xe9\x82\xc6\x93\xaf\x82\xb6\x96\xbc"
     "\x91\x4f\x82\xaa\x91\xbc\x82\xc9\x82\xa0\x82\xe9\x82\xcc\x82\xc5\x94\xf2\x82\xce\x82\xb5\x82"
     "\xdc\x82\xb7\x81\x42\n"},
};

}  // namespace tova::text
