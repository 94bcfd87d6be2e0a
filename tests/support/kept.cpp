/*
 * Recognises temporary names in messages, either to mask their digits so that texts compare equal
 * or to pull out the pairs of names that warnings give; text that lacks the expected form is
 * passed over without an error.
 */
#include "support/kept.h"

#include <algorithm>

namespace tova::test {

bool isTemporaryName(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    // The length test comes first so that the digit range stays inside the name: 4 + 4 + 4 = 12
    // characters, as in TOVA0012.$$$.
    return last.size() == 12 && last.starts_with("TOVA") && last.ends_with(".$$$") &&
           std::all_of(last.begin() + 4, last.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

std::string anyTemporary(std::string text) {
    for (std::size_t at = text.find("TOVA"); at != std::string::npos; at = text.find("TOVA", at + 4))
        if (text.size() - at >= 12 && isTemporaryName(std::string_view(text).substr(at, 12)))
            text.replace(at + 4, 4, "nnnn");
    return text;
}

std::vector<Kept> keptFiles(std::string_view err) {
    std::vector<Kept> kept;
    constexpr std::string_view begins = "Warning : '", middle = "' is incomplete, kept as '", ends = "'.\n";
    for (std::size_t at = err.find(begins); at != std::string_view::npos; at = err.find(begins, at + 1)) {
        const std::size_t name = at + begins.size();
        const std::size_t split = err.find(middle, name);
        const std::size_t line = err.find('\n', name);
        // The middle must come before the line's end, or it belongs to a later warning. On a last
        // line without a newline `line` is npos, so a split that was found passes.
        if (split == std::string_view::npos || split > line) continue;
        const std::size_t temporary = split + middle.size();
        const std::size_t end = err.find(ends, temporary);
        if (end == std::string_view::npos) continue;
        kept.push_back({std::string(err.substr(name, split - name)),
                        std::string(err.substr(temporary, end - temporary))});
    }
    return kept;
}

}  // namespace tova::test
