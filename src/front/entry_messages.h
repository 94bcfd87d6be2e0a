// The entry's messages: the title, the error summary, the closing line and the
// usage text. Japanese texts are the program's own Shift-JIS bytes; the readable
// text stands in the comment above each.
#pragma once

#include <string_view>

#include "run/dialogue.h"

namespace tova::text {

// Holds the entry's console texts as compile-time constants. A Message pairs the English text with
// the Japanese one and reaches the console through msg(), while the title and the usage text are
// single strings written as they stand. The err texts for options.errorFlags are printed one per
// set bit, after parsing and the memory reservations. driveInUse and errNamedPile are formats for
// errf and take one character, 'A' + drive, so drive 1 shows as B; both languages must keep that
// single %c. Literals split as in "\x83""C" must stay split, because a hex escape swallows every
// hex digit that follows it.
inline constexpr std::string_view title = "TOVA.EXE  Version 1.00  Floppy disk backup utility";

// Error : コマンドが間違っています。\n
inline constexpr Message errCommand{
    "Error : Command error.\n",
    "Error : \x83\x52\x83\x7d\x83\x93\x83\x68\x82\xaa\x8a\xd4\x88\xe1\x82\xc1\x82\xc4\x82\xa2"
    "\x82\xdc\x82\xb7\x81\x42\n"};
// Error: パスまたはオプションが不正です。\n   (no blank before the colon)
inline constexpr Message errBadArgument{
    "Error : Illegal path or unknown option.\n",
    "Error: \x83\x70\x83\x58\x82\xdc\x82\xbd\x82\xcd\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93"
    "\x82\xaa\x95\x73\x90\xb3\x82\xc5\x82\xb7\x81\x42\n"};
// Error : メモリ不足です。\n
inline constexpr Message errNoMemory{
    "Error : Out of memory.\n",
    "Error : \x83\x81\x83\x82\x83\x8a\x95\x73\x91\xab\x82\xc5\x82\xb7\x81\x42\n"};
// Error : バックアップするドライブを/F optionで指定して下さい。\n
inline constexpr Message errNoDrive{
    "Error : No backup drive (Use /F option).\n",
    "Error : \x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x82\xb7\x82\xe9\x83\x68\x83\x89"
    "\x83\x43\x83\x75\x82\xf0/F option\x82\xc5\x8e\x77\x92\xe8\x82\xb5\x82\xc4\x89\xba\x82\xb3"
    "\x82\xa2\x81\x42\n"};
// Error : パスの指定が多すぎます。   (no line feed)
inline constexpr Message errTooManyPaths{
    "Error : Too many pathes.\n",
    "Error : \x83\x70\x83\x58\x82\xcc\x8e\x77\x92\xe8\x82\xaa\x91\xbd\x82\xb7\x82\xac\x82\xdc"
    "\x82\xb7\x81\x42"};

// ドライブ[%c:]は他のtovaが使用中です。\n
inline constexpr Message driveInUse{
    "Drive [%c:] is in use by another run of tova.\n",
    "\x83h\x83\x89\x83""C\x83u[%c:]\x82\xcd\x91\xbc\x82\xcctova\x82\xaa\x8eg\x97p\x92\x86\x82\xc5\x82\xb7\x81""B\n"};
// Error : [%c:]のイメージの名前がdisk001.img, disk002.img, ...ではないので、読み出しのみできます。\n
inline constexpr Message errNamedPile{
    "Error : The images of [%c:] are not named disk001.img, disk002.img, ...; a set is only read from them.\n",
    "Error : [%c:]\x82\xcc\x83\x43\x83\x81\x81\x5b\x83\x57\x82\xcc\x96\xbc\x91\x4f\x82\xaa"
    "disk001.img, disk002.img, ...\x82\xc5\x82\xcd\x82\xc8\x82\xa2\x82\xcc\x82\xc5\x81\x41"
    "\x93\xc7\x82\xdd\x8f\x6f\x82\xb5\x82\xcc\x82\xdd\x82\xc5\x82\xab\x82\xdc\x82\xb7\x81\x42\n"};

// 終了しました。
inline constexpr Message complete{
    "Complete.",
    "\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42"};

// The same in both languages.
inline constexpr std::string_view usage =
    "======================================================================\n"
    "Usage : tova command  [dir|file]  [options]\n"
    "-----------------------------< Command >------------------------------\n"
    " B : Backup   A : Append   R : Restore  E : Extract  L : List   \n"
    " D : Delete   U : Undelete C : Control  N : reNew    ? : Help   \n"
    "-----------------------------< syntax >-------------------------------\n"
    " [COM]  [dir|file]     [options]    [COM]  [dir|file]     [options]   \n"
    "   B     dir,file..    f,d,n,s,0      L     ----------    f,c         \n"
    "   A     dir,file..    f,d,n,s,0      D     file..        f,d,0       \n"
    "   R     ----------    f,d,x,o,0      U     file..        f,d,0       \n"
    "   E     file..        f,d,x,o,0      C     file..                    \n"
    "   N     ----------    f,d,0       \n"
    "-----------------------------< options >------------------------------\n"
    " -fD     : set floppy disk drive    -v      : verbose mode            \n"
    " -s      : subdirectory (back up)   -xA=B   : replace A to B (restore)\n"
    " -nXXXX  : Back up file name        -o      : Overwrite (restore)     \n"
    " -0      : base of disk No.         -d      : Delete old backup file  \n"
    " -cNN    : Columns of screen        -a      : check Archive bit of attr\n"
    " -tPATH  : Use temporary file      \n"
    "======================================================================\n";

}  // namespace tova::text
