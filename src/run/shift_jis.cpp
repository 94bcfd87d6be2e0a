#include "run/shift_jis.h"

namespace tova {

int dbcsByteType(std::string_view text, std::size_t position) {
    if (position >= text.size()) return 0;
    auto b = static_cast<std::uint8_t>(text[position]);
    if (b < 0x40 || b == 0x7F || b > 0xFC) return 0;
    if (position == 0) return isLeadByte(b) ? 1 : 0;
    std::size_t leads = 0;
    for (std::size_t i = position; i > 0 && isLeadByte(static_cast<std::uint8_t>(text[i - 1])); --i) ++leads;
    if (leads % 2 == 1) return 2;
    return isLeadByte(b) ? 1 : 0;
}

void upperEveryByte(std::string& text) {
    for (char& c : text) c = upperChar(c);
}

void upperPath(std::string& path) {
    walkByteTypes(path, [&](std::size_t i, int type) {
        if (type == 0) path[i] = upperChar(path[i]);
    });
}

std::vector<std::string_view> tidyPathParts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == ".") return;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            return;
        }
        parts.push_back(part);
    };
    walkByteTypes(path, [&](std::size_t i, int type) {
        if (type == 0 && (path[i] == '\\' || path[i] == '/')) {
            take(i);
            start = i + 1;
        }
    });
    take(path.size());
    return parts;
}

}  // namespace tova
