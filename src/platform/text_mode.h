#pragma once
// Reading a file in text mode, as DOS does: carriage returns are dropped and
// Ctrl-Z ends the file.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tova {

// Keeps the text of the `got` bytes read at the front of `buffer`, sets
// `ended` at a Ctrl-Z, and returns how many bytes are kept.
inline std::size_t keepText(std::span<std::uint8_t> buffer, std::size_t got, bool& ended) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < got; ++i) {
        std::uint8_t c = buffer[i];
        if (c == 0x1A) {
            ended = true;
            break;
        }
        if (c != '\r') buffer[out++] = c;
    }
    return out;
}

}  // namespace tova
