#include "archive/record.h"

namespace tova {

BlockHeader blockHeader;
std::array<char, 256> filePath{};

}  // namespace tova
