// The messages of Delete, Undelete and Renew. Japanese texts are the program's
// own Shift-JIS bytes; the readable text stands in the comment above each.
// Lines without a Japanese text are the same in both languages.
#pragma once

#include <string_view>

#include "run/dialogue.h"

namespace tova::text {

inline constexpr std::string_view deleteTitle = "=== DELETE ===\n";
inline constexpr std::string_view undeleteTitle = "=== UNDELETE ===\n";
inline constexpr std::string_view renewTitle = "=== RENEW ===\n";

// '%s'が見つかりません。\n
inline constexpr Message nameNotFound{
    "Not found '%s'.\n",
    "'%s'\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// '%s' は既に削除されています。\n
inline constexpr Message alreadyDeleted{
    "'%s' is already deleted.\n",
    "'%s' \x82\xcd\x8a\xf9\x82\xc9\x8d\xed\x8f\x9c\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42\n"};
// '%s' は削除されていません。\n
inline constexpr Message notDeleted{
    "'%s' is not deleted file.\n",
    "'%s' \x82\xcd\x8d\xed\x8f\x9c\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"};
// '%s' を消しますか？ y/n
inline constexpr Message confirmDeleteRecord{
    "Delete '%s' O.K. ? y/n ",
    "'%s' \x82\xf0\x8f\xc1\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48 y/n"};
// '%s'を復活しますか？ y/n
inline constexpr Message confirmUndeleteRecord{
    "Undelete '%s' O.K. ? y/n ",
    "'%s'\x82\xf0\x95\x9c\x8a\x88\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48 y/n"};
inline constexpr std::string_view confirmEcho = "%c\n";
// :'%s' を消しました。\n
inline constexpr Message deletedFile{
    ":Delete '%s'\n",
    ":'%s' \x82\xf0\x8f\xc1\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42\n"};
inline constexpr std::string_view undeletedFile = ":Undelete '%s'\n";
inline constexpr std::string_view renewListFull = "'Renew' command aborted.(Buffer full)\n";

}  // namespace tova::text
