#include "run/blocks.h"

namespace tova {

MemoryBlocks blocks;

}  // namespace tova
