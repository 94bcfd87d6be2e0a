// The messages of Backup and Append: choosing the files, writing them, the
// command's own lines. Japanese texts are the program's own Shift-JIS bytes;
// the readable text stands in the comment above each. Lines without a Japanese
// text are the same in both languages.
#pragma once

#include <string_view>

#include "run/dialogue.h"

namespace tova::text {

// Choosing the files.

inline constexpr std::string_view totalFileSize = "Total file size : %lld ";
inline constexpr std::string_view aboutDisks = " [about %lld backup disks]";
// '%s'はパスが長すぎるのでバックアップしません。\n
inline constexpr Message pathTooLong{
    "'%s' is not backed up: its path is too long.\n",
    "'%s'\x82\xcd\x83\x70\x83\x58\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xe9\x82\xcc\x82\xc5\x83\x6f\x83"
    "\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// '%s'は2GB以上あるのでバックアップしません。\n
inline constexpr Message fileTooLarge{
    "'%s' is not backed up: it is 2 GB or larger.\n",
    "'%s'\x82\xcd""2GB\x88\xc8\x8f\xe3\x82\xa0\x82\xe9\x82\xcc\x82\xc5\x83\x6f\x83\x62\x83\x4e\x83\x41"
    "\x83\x62\x83\x76\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};

// Writing one file.

// '%s'が開けません。\n
inline constexpr Message cantOpenFile{
    "Can't open file '%s'.\n",
    "'%s'\x82\xaa\x8a\x4a\x82\xaf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// '%s'が読めません。\n
inline constexpr Message cantReadFile{
    "Can't read file '%s'.\n",
    "'%s'\x82\xaa\x93\xc7\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
inline constexpr std::string_view verboseName = ">%s\n";
// Warning : ディレクトリに記録されているサイズが実際と異なっています。   (no line feed)
inline constexpr Message sizeChanged{
    "Warning : File size in directory is different from real size.\n",
    "Warning : \x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67\x83\x8a\x82\xc9\x8b\x4c\x98\x5e\x82\xb3\x82\xea"
    "\x82\xc4\x82\xa2\x82\xe9\x83\x54\x83\x43\x83\x59\x82\xaa\x8e\xc0\x8d\xdb\x82\xc6\x88\xd9\x82\xc8"
    "\x82\xc1\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42"};
inline constexpr std::string_view packUndecided = "Error : pack_id = * ";
inline constexpr std::string_view packedSize = " size : %lld ---> %lld\n";

// The command.

inline constexpr std::string_view backupStart = "=== BACK UP ===";
inline constexpr std::string_view appendStart = "=== APPEND ===";
inline constexpr std::string_view setDateTime = "Back up date & time  %d/%02d/%02d %02d:%02d:%02d \n";
// '%s'が存在しません。\n
inline constexpr Message notExist{
    "Not exist '%s'.\n",
    "'%s'\x82\xaa\x91\xb6\x8d\xdd\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// ディレクトリ'%s'の取得にエラーがあります。\n
inline constexpr Message directoryFailed{
    "Something is wrong in getting directory '%s'.\n",
    "\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67\x83\x8a'%s'\x82\xcc\x8e\xe6\x93\xbe\x82\xc9\x83\x47\x83"
    "\x89\x81\x5b\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb7\x81\x42\n"};
// ディレクトリ'%s'はバックアップしません。\n
inline constexpr Message directoryLeftOut{
    "Directory '%s' is not backed up.\n",
    "\x83""f\x83""B\x83\x8c\x83N\x83g\x83\x8a'%s'\x82\xcd\x83o\x83""b\x83N\x83""A\x83""b\x83v\x82\xb5"
    "\x82\xdc\x82\xb9\x82\xf1\x81""B\n"};
// バックアップするものがありません。\n
inline constexpr Message nothingToBackUp{
    "Nothing to back up.\n",
    "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x82\xb7\x82\xe9\x82\xe0\x82\xcc\x82\xaa\x82\xa0\x82\xe8"
    "\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
inline constexpr std::string_view listProgress = "%s -> ";
inline constexpr std::string_view listDrive = " [%c:]";
inline constexpr std::string_view backupAborted = "Back up aborted.\n";
// A file Renew hands over that is no regular file on the disk.
inline constexpr std::string_view renewFileNotFound = "'%s' is not found.\n";
inline constexpr std::string_view backupTime = "Backup time : %3lld:%02lld:%02lld \n";

}  // namespace tova::text
