// The command-line parser on any words. The input is the arguments after the
// program's name, each ended by a zero byte; an argument that begins with byte
// 0x01 is one the host could not put in CP932 (the byte is dropped). The
// paths are made absolute against an in-memory disk with a current directory
// and a few directories, as Backup and Append do.
//
// A fault is a crash or sanitizer report, options outside their tables, or a
// second parse of the same words that gives other options.
#include <string>
#include <vector>

#include "front/command_line.h"
#include "harness.h"
#include "options_check.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tova;
    using namespace tova::fuzz;
    std::vector<Argument> args{{"C:\\TOVA.EXE", true}};
    std::string word;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0) {
            word += static_cast<char>(data[i]);
            continue;
        }
        if (i == size && word.empty()) break;
        const bool unconvertible = !word.empty() && word[0] == '\x01';
        args.push_back({unconvertible ? word.substr(1) : word, !unconvertible});
        word.clear();
        if (args.size() > 64) break;
    }

    testing::MemoryFileSystem fs;
    fs.directories["C:\\DOCS"] = attr::directory;
    fs.directories["C:\\DOCS\\SUB"] = attr::directory;
    fs.currentDirs[2] = "DOCS";
    fs.addFile("C:\\DOCS\\A.TXT", "a");
    testing::ScriptedConsole console;
    testing::ScopedPlatform scoped(&fs, &console);

    resetRunState();
    parseCommandLine(args);
    checkOptions(options);
    const Options first = options;
    resetRunState();
    parseCommandLine(args);
    if (!sameOptions(first, options)) fail("the same words parse to other options");
    resetRunState();
    return 0;
}
