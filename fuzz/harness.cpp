/*
 * Gives the fuzz targets a known starting state, a way to run the program inside their own
 * process, and a single exit for faults. Because the program keeps its state in globals that
 * outlive an input, a target resets them before each run, or one input's leftovers would change
 * the next one's result.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "front/command_line.h"
#include "front/control.h"
#include "front/entry.h"
#include "pack/packer.h"
#include "reading/restore.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace tova::fuzz {

void resetRunState() {
    resetDefaults();
    options.tempDir.clear();
    options.diskSize = 0;
    // Overwriting the cursor forgets its volume handle without closing it, so files must be closed
    // before the reset.
    volumeCursor = VolumeCursor{};
    stagingFile = StagingFile{};
    blockHeader = BlockHeader{};
    filePath = {};
    diskError = DiskErrorState{};
    blocks = MemoryBlocks{};
    restoreOutput = noHandle;
    controlFile = ControlFile{};
    platform().criticalErrorHook = onCriticalError;
}

void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "\n*** fuzz target found a fault: %s", what);
    // The precision bounds the print, since a string_view need not end in a null.
    if (!detail.empty()) std::fprintf(stderr, ": %.*s", static_cast<int>(detail.size()), detail.data());
    std::fprintf(stderr, "\n");
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

int runProgram(const std::vector<std::string>& args) {
    // The program's own path takes the first place, so even an empty args gives programMain one
    // entry.
    std::vector<Argument> argv{{"C:\\TOVA.EXE", true}};
    for (const auto& a : args) argv.push_back({a, true});
    const int result = programMain(argv);
    // 1: the command completed with something not saved or not restored as
    // archived, which a line names.
    if (result != 0 && result != 1 && result != -1)
        fail("the program's result is neither 0, 1 nor -1", std::to_string(result));
    return result;
}

}  // namespace tova::fuzz
