# Writes OUT, the list of the program's message tables for the test of
# message pairs: every *_messages.h below SRC, included, and each Message it
# declares by name (an array as all its elements). Run at build time whenever
# a table changes, so the test reads every table there is without a list of
# its own to keep.
#   cmake -DSRC=<src> -DOUT=<file> -P message_tables.cmake
file(GLOB_RECURSE headers RELATIVE "${SRC}" "${SRC}/*_messages.h")
list(SORT headers)
set(includes "")
set(names "")
set(entries "")
foreach(header IN LISTS headers)
  string(APPEND includes "#include \"${header}\"\n")
  string(APPEND names "    \"${header}\",\n")
  file(STRINGS "${SRC}/${header}" declarations REGEX "constexpr Message [A-Za-z_0-9]+")
  foreach(line IN LISTS declarations)
    string(REGEX MATCH "constexpr Message ([A-Za-z_0-9]+)(\\[\\])?" found "${line}")
    set(name "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_2)
      set(messages "std::span<const Message>(text::${name}), true")
    else()
      set(messages "std::span<const Message>(&text::${name}, 1), false")
    endif()
    string(APPEND entries "    {\"${header}\", \"${name}\", ${messages}},\n")
  endforeach()
endforeach()

file(WRITE "${OUT}" "// Made from the message tables of src/ by tests/message_tables.cmake.
#pragma once

#include <span>
#include <string_view>

${includes}
namespace tova::test {

struct MessageTable {
    std::string_view header;  // below src/
    std::string_view name;
    std::span<const Message> messages;
    bool array;
};

inline constexpr std::string_view messageHeaders[] = {
${names}};

inline constexpr MessageTable messageTables[] = {
${entries}};

}  // namespace tova::test
")
