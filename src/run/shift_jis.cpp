/*
 * Tells Shift-JIS double-byte characters from single bytes, so that a second byte equal to 0x5C is
 * not taken for a backslash when a path is split.
 */
#include "run/shift_jis.h"

namespace tova {

int dbcsByteType(std::string_view text, std::size_t position) {
    if (position >= text.size()) return 0;
    auto b = static_cast<std::uint8_t>(text[position]);
    if (!isTrailByte(b)) return 0;
    if (position == 0) return isLeadByte(b) ? 1 : 0;
    std::size_t leads = 0;
    // Counts the unbroken run of lead bytes just before the position; an odd run means its last
    // one pairs with this byte. For 0x5C after 0x83 the count is 1 and the result 2; after 0x83
    // 0x83 it is 2, so the 0x5C stands alone and gives 0.
    for (std::size_t i = position; i > 0 && isLeadByte(static_cast<std::uint8_t>(text[i - 1])); --i) ++leads;
    if (leads % 2 == 1) return 2;
    return isLeadByte(b) ? 1 : 0;
}

void upperEveryByte(std::string& text) {
    for (char& c : text) c = upperChar(c);
}

std::vector<std::string_view> tidyPathParts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    walkByteTypes(path, [&](std::size_t i, int type) {
        if (type == 0 && (path[i] == '\\' || path[i] == '/')) {
            takePathPart(path.substr(start, i - start), parts);
            start = i + 1;
        }
    });
    takePathPart(path.substr(start), parts);
    return parts;
}

}  // namespace tova
