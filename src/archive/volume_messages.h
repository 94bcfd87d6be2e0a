// The messages of the output and input volumes. Japanese texts are the
// program's own Shift-JIS bytes; the readable text stands in the comment above
// each. Headings and lines without a Japanese text are the same in both
// languages.
#pragma once

#include <string_view>

#include "run/dialogue.h"

namespace tova::text {

// Writing and reading alike.

// [%c:]のディスクを交換して何かキーを押して下さい。
inline constexpr Message changeDisk{
    "Change backup disk in [%c:] and hit any key.",
    "[%c:]\x82\xcc\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xf0\x8c\xf0\x8a\xb7\x82\xb5\x82\xc4\x89\xbd"
    "\x82\xa9\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42"};

// Output volumes.

// [%c:]はすでにバックアップに使用したディスクです。(交換しましたか？)   (no line feed)
inline constexpr Message alreadyExists{
    "Already Exist Backup File in this disk [%c:]. (Not change disk ?)\n",
    "[%c:]\x82\xcd\x82\xb7\x82\xc5\x82\xc9\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x82\xc9"
    "\x8e\x67\x97\x70\x82\xb5\x82\xbd\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xc5\x82\xb7\x81\x42(\x8c"
    "\xf0\x8a\xb7\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x82\xa9\x81\x48)"};
// '%s'を消していいですか？ y/n
inline constexpr Message deleteOld{
    "Delete '%s' ? y/n",
    "'%s'\x82\xf0\x8f\xc1\x82\xb5\x82\xc4\x82\xa2\x82\xa2\x82\xc5\x82\xb7\x82\xa9\x81\x48 y/n"};
// The two conversions take an int and then a C string, in that order; a std::string or string_view
// passed for %s would be undefined behaviour. The view covers a whole literal, so data() ends in a
// null byte as a printf-style format needs. A view cut out of a longer text would lose that,
// because string_view itself promises no terminator.
inline constexpr std::string_view backupDiskNo = "Backup disk No. %d.  [%s]\n";
// バックアップディスクNo.%dは作成できません。(最大No.999)\n
inline constexpr Message volumeNumberTooHigh{
    "Can't make backup disk No. %d (the last is No. 999).\n",
    "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x66\x83\x42\x83\x58\x83\x4eNo.%d\x82\xcd"
    "\x8d\xec\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42(\x8d\xc5\x91\xe5No.999)\n"};
// '%s'の名前を変更できません。\n
inline constexpr Message cantMoveAside{
    "Can't move '%s' aside.\n",
    "'%s'\x82\xcc\x96\xbc\x91\x4f\x82\xf0\x95\xcf\x8d\x58\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1"
    "\x81\x42\n"};
// バックアップファイル'%s'が作成できません。\n
inline constexpr Message cantCreateVolume{
    "Can't create backup file '%s'.\n",
    "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x74\x83\x40\x83\x43\x83\x8b'%s'\x82\xaa"
    "\x8d\xec\x90\xac\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// [%c:]のディスクは小さすぎて、空でもレコードのヘッダとデータ1バイトが入りません。\n
inline constexpr Message diskTooSmall{
    "The disks in [%c:] are too small: an empty one cannot hold a record header and one byte of data.\n",
    "[%c:]\x82\xcc\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xcd\x8f\xac\x82\xb3\x82\xb7\x82\xac\x82\xc4\x81\x41\x8b"
    "\xf3\x82\xc5\x82\xe0\x83\x8c\x83\x52\x81\x5b\x83\x68\x82\xcc\x83\x77\x83\x62\x83\x5f\x82\xc6\x83\x66\x81"
    "\x5b\x83\x5e""1\x83\x6f\x83\x43\x83\x67\x82\xaa\x93\xfc\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// '%s'に書き込めません。\n
inline constexpr Message cantWrite{
    "Can't write file '%s'.\n",
    "'%s'\x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};

// Input volumes.

inline constexpr std::string_view listHeading = "File list in '%s' (backup disk No. %d).\n";
// The input headings, from listHeading to renewHeading, take the same arguments in the same order:
// the file name for %s, then the number for %d. One argument list therefore fits whichever heading
// is chosen, and a change to the conversions of one must be made in the others. With
// A:TOVAXXXX.012 and 12 this one gives "Restore from file 'A:TOVAXXXX.012' (backup disk No. 12)."
// and a line feed.
inline constexpr std::string_view restoreHeading = "Restore from file '%s' (backup disk No. %d).\n";
// As a plain string_view this is no Message and has no second text for msg() to choose from.
// Giving a heading a Japanese text means changing its type and the places that use it, not just
// adding a string here.
inline constexpr std::string_view extractHeading = "Extract from file '%s' (backup disk No. %d).\n";
// Append speaks of a search because its walk reads through the input volumes only to reach the
// set's end record; new records go in from there. The same volume then becomes the open output
// volume.
inline constexpr std::string_view appendHeading = "Search end_block in file '%s' (backup disk No. %d).\n";
// A volume for this command is opened for reading and writing, whereas List, Restore and Extract
// open theirs read-only.
inline constexpr std::string_view deleteHeading = "Delete block in file '%s' (backup disk No. %d).\n";
// Like its neighbours it ends in a line feed, so what is printed next starts on a line of its own;
// prompts such as changeDisk have none and leave the cursor behind the question.
inline constexpr std::string_view undeleteHeading = "Undelete block in file '%s' (backup disk No. %d).\n";
// Renew goes through input volumes and also writes: when staged records are copied and no output
// volume is open yet, it takes the same seekEndRecord path as Append. Its volumes thus get an
// input heading although the command adds to the set.
inline constexpr std::string_view renewHeading = "Renew in file '%s' (backup disk No. %d).\n";
inline constexpr std::string_view backupDateTime = "Backup date & time  %d/%02d/%02d %02d:%02d:%02d \n";

// 'TOVAXXXX.nnn'が見つかりません。(中止=ESC / 再試行=その他)   (no drive letter)
inline constexpr Message volumeNotFound{
    "Can't find file 'TOVAXXXX.nnn' in [%c:] (Exit = ESC Retry = other)",
    "'TOVAXXXX.nnn'\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42(\x92\x86"
    "\x8e\x7e=ESC / \x8d\xc4\x8e\x8e\x8d\x73=\x82\xbb\x82\xcc\x91\xbc)"};
// [%c:]のディスクを確認して下さい。(ディスクNoが連続でないか，異なるバックアップディスクです。)\n
// 無視して続けますか？y/n
inline constexpr Message confirmDisk{
    "Confirm disk in [%c:](Disk No. not continuous or different backup time.)\nIgnore ? y/n ",
    "[%c:]\x82\xcc\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xf0\x8a\x6d\x94\x46\x82\xb5\x82\xc4\x89\xba"
    "\x82\xb3\x82\xa2\x81\x42(\x83\x66\x83\x42\x83\x58\x83\x4eNo\x82\xaa\x98\x41\x91\xb1\x82\xc5\x82"
    "\xc8\x82\xa2\x82\xa9\x81\x43\x88\xd9\x82\xc8\x82\xe9\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83"
    "\x76\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xc5\x82\xb7\x81\x42)\n\x96\xb3\x8e\x8b\x82\xb5\x82\xc4"
    "\x91\xb1\x82\xaf\x82\xdc\x82\xb7\x82\xa9\x81\x48y/n"};
// バックアップファイル'%s'が開けません。\n
inline constexpr Message cantOpenVolume{
    "Can't open backup file '%s'.\n",
    "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x74\x83\x40\x83\x43\x83\x8b'%s'\x82\xaa"
    "\x8a\x4a\x82\xaf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// バックアップファイル'%s'が読めません。\n
inline constexpr Message cantReadVolume{
    "Can't read backup file '%s'.\n",
    "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x74\x83\x40\x83\x43\x83\x8b'%s'\x82\xaa"
    "\x93\xc7\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};

}  // namespace tova::text
