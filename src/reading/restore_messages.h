// The messages of Restore and Extract. Japanese texts are the program's own
// Shift-JIS bytes; the readable text stands in the comment above each. Lines
// without a Japanese text are the same in both languages.
#pragma once

#include <string_view>

#include "run/dialogue.h"

namespace tova::text {

inline constexpr std::string_view restoreTitle = "=== RESTORE ===\n";
inline constexpr std::string_view extractTitle = "=== EXTRACT ===\n";
inline constexpr std::string_view sourceDrive = "[%c:] ";
inline constexpr std::string_view toHardDisk = " -> Hard Disk\n";

// '%s'は削除されています。   (no line feed)
inline constexpr Message isDeleted{
    "'%s' is deleted.\n",
    "'%s'\x82\xcd\x8d\xed\x8f\x9c\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42"};
inline constexpr std::string_view archivedName = ">%s\n";
inline constexpr std::string_view renamedPath = "=%s\n";
// /x option の指定を%sに対して実行できません。\n
inline constexpr Message cantRename{
    "Can't do /x option to %s\n",
    "/x option \x82\xcc\x8e\x77\x92\xe8\x82\xf0%s\x82\xc9\x91\xce\x82\xb5\x82\xc4\x8e\xc0\x8d\x73\x82\xc5"
    "\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// Skipped : %s , 同じファイルか最新のファイルが存在してます。\n
inline constexpr Message skippedNewer{
    "Skipped : %s , exist new or same file.\n",
    "Skipped : %s , \x93\xaf\x82\xb6\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xa9\x8d\xc5\x90\x56\x82\xcc\x83"
    "\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x91\xb6\x8d\xdd\x82\xb5\x82\xc4\x82\xdc\x82\xb7\x81\x42\n"};
// %s を作れません。\n
inline constexpr Message cantCreate{
    "Can't creat : %s\n",
    "%s \x82\xf0\x8d\xec\x82\xea\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// %s に書き込めません。\n
inline constexpr Message cantWriteRestored{
    "Can't write : %s\n",
    "%s \x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// 中止します。\n   (Extract says the same)
inline constexpr Message restoreAborted{
    "Restore aborted.\n",
    "\x92\x86\x8e\x7e\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"};
inline constexpr std::string_view skippedPiece = "Skipped : %s\n";
inline constexpr std::string_view crcError = "Warning : CRC error in '%s'.\n";
inline constexpr std::string_view crcValues = "header = %04X  read = %04X\n";
// 警告 : バックアップディスクが'%s'の途中で終わっています。\n
inline constexpr Message endsInsideFile{
    "Warning : backup disk ends inside '%s'.\n",
    "\x8c\x78\x8d\x90 : \x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x66\x83\x42\x83\x58\x83\x4e"
    "\x82\xaa'%s'\x82\xcc\x93\x72\x92\x86\x82\xc5\x8f\x49\x82\xed\x82\xc1\x82\xc4\x82\xa2\x82\xdc\x82\xb7"
    "\x81\x42\n"};
// 警告 : '%s'は不完全です。'%s'として残してあります。\n
// (the file, and the temporary name it stays under)
inline constexpr Message incompleteFile{
    "Warning : '%s' is incomplete, kept as '%s'.\n",
    "\x8c\x78\x8d\x90 : '%s'\x82\xcd\x95\x73\x8a\xae\x91\x53\x82\xc5\x82\xb7\x81\x42'%s'"
    "\x82\xc6\x82\xb5\x82\xc4\x8e\x63\x82\xb5\x82\xc4\x82\xa0\x82\xe8\x82\xdc\x82\xb7\x81\x42\n"};
// 警告 : '%s'のサイズが違います。(記録 %ld / 復元 %lld)\n
inline constexpr Message sizeError{
    "Warning : size error in '%s' (archived %ld, restored %lld).\n",
    "\x8c\x78\x8d\x90 : '%s'\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xaa\x88\xe1\x82\xa2\x82\xdc\x82\xb7\x81\x42"
    "(\x8b\x4c\x98\x5e %ld / \x95\x9c\x8c\xb3 %lld)\n"};
inline constexpr std::string_view notFound = "Not found '%s'.\n";

}  // namespace tova::text
