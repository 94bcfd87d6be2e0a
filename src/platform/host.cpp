#include "platform/host.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tova {

namespace {

class StdoutConsole : public Console {
public:
    int readKey() override { return 27; }
    bool keyWaiting() override { return false; }
    bool inputEnded() override { return true; }
    void writeOut(std::string_view text) override { (void)!::write(1, text.data(), text.size()); }
    void writeErr(std::string_view text) override { (void)!::write(2, text.data(), text.size()); }
    int runShell() override { return -1; }
};

class HeapBlocks : public Memory {
public:
    MemoryBlock allocate(std::uint32_t paragraphs) override {
        MemoryBlock block;
        std::size_t bytes = std::size_t{paragraphs} * 16;
        block.data.reset(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
        if (block.data) block.size = static_cast<std::uint32_t>(bytes);
        return block;
    }
};

}  // namespace

int hostMain(int argc, char** argv, ProgramEntry entry) {
    static StdoutConsole stdoutConsole;
    platform().console = &stdoutConsole;
    static HeapBlocks heapBlocks;
    platform().memory = &heapBlocks;
    std::vector<Argument> args;
    for (int i = 0; i < argc; ++i) args.push_back({argv[i], true});
    return entry(args) & 0xFF;
}

}  // namespace tova
