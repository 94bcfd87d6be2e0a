// The packing method of a file, as its records carry it: what the packer
// chose for the file, or that it has not chosen yet.
#pragma once

#include <cstdint>

namespace tova {

enum PackMethod : std::uint8_t {
    Stored = ' ',
    Lzss = 'L',
    Undecided = '*',
};

}  // namespace tova
