// The messages of the console dialogue: the disk-error dialogue and the abort
// question. Japanese texts are the program's own Shift-JIS bytes; the readable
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

}  // namespace tova::text
