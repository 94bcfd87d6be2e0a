#include "front/entry.h"

namespace tova {

MemoryBlocks blocks;

int programMain(std::span<const Argument>) {
    console().writeOut("TOVA.EXE  version 1.00  backup to floppy disks\n");
    return 0;
}

}  // namespace tova
