// Shift-JIS (CP932) bytes in DOS text: which byte of a path is a character of
// its own and which the second byte of a double-byte character, so that a
// backslash or a case change never hits a second byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace tova {

// 0 single-byte character, 1 Shift-JIS lead byte, 2 second byte. A byte that
// no second byte can be (below 0x40, 0x7F, above 0xFC) is always 0.
int dbcsByteType(std::string_view text, std::size_t position);

// Calls visit(position, type) for every byte of `text`, with the type that
// dbcsByteType gives, in one pass instead of one backward count per byte.
template <class Visit>
void walkByteTypes(std::string_view text, Visit visit) {
    std::size_t leadRun = 0;  // lead bytes in a row just before the position
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        int type;
        if (!isTrailByte(b))
            type = 0;
        else if (leadRun % 2 == 1)
            type = 2;
        else
            type = isLeadByte(b) ? 1 : 0;
        visit(i, type);
        leadRun = isLeadByte(b) ? leadRun + 1 : 0;
    }
}

// upperByte (platform/dos.h) on a char.
inline constexpr char upperChar(char c) { return static_cast<char>(upperByte(static_cast<std::uint8_t>(c))); }

// The -x rules' way of upper-casing: byte by byte, the second byte of a
// double-byte character too, because rules are compared with archived names
// in that form. A path is upper-cased the other way, sparing the second bytes
// (upperPathInPlace, platform/dos.h).
void upperEveryByte(std::string& text);

// The parts of a path after its drive, as the command line and Restore take
// them: split at `\` and `/` that dbcsByteType calls single-byte characters,
// each part taken as every drive takes it (takePathPart, platform/dos.h).
std::vector<std::string_view> tidyPathParts(std::string_view path);

}  // namespace tova
