// The control-file reader and line parser on any file: every line read is
// parsed from fresh defaults, continuation lines joined, as the Control
// command does before it runs a line.
//
// A fault is a crash or sanitizer report, a read that does not end, a line
// longer than the line buffer or not terminated in it, options outside their
// tables, or a line that parses to other options a second time.
#include <cstring>
#include <string>

#include "front/command_line.h"
#include "front/control.h"
#include "harness.h"
#include "options_check.h"
#include "platform/testing/doubles.h"
#include "platform/testing/memory_fs.h"

namespace {

using namespace tova;
using namespace tova::fuzz;

int readChecked() {
    const int length = readControlLine();
    if (length < -1 || length > static_cast<int>(controlLineLimit)) fail("a line length past the buffer");
    if (length >= 0 && std::strlen(lineBuffer.data()) != static_cast<std::size_t>(length))
        fail("the line is not terminated at its length");
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::MemoryFileSystem fs;
    fs.directories["C:\\DOCS"] = attr::directory;
    fs.currentDirs[2] = "DOCS";
    fs.files["C:\\TOVA.CTL"].bytes.assign(data, data + size);
    testing::ScriptedConsole console;
    testing::ScopedPlatform scoped(&fs, &console);

    resetRunState();
    const DosHandle h = fs.open("C:\\TOVA.CTL", OpenMode::read, true);
    if (h < 0) fail("cannot open the control file");
    controlFile.handle = h;
    std::size_t lines = 0;
    while (readChecked() >= 0) {
        // Every line read takes at least one byte of the file.
        if (++lines > size + 1) fail("more lines than bytes");
        waitBeforeRun = false;
        echoLine = false;
        const std::string line(lineBuffer.data());
        resetDefaults();
        int parsed = parseControlLine();
        std::string joined = line;
        while (parsed == continuedLine && readChecked() >= 0) {
            if (++lines > size + 1) fail("more lines than bytes");
            joined += '\n';
            joined += lineBuffer.data();
            parsed = parseControlLine();
        }
        if (parsed != 0 && parsed != continuedLine) fail("a line parse result that is neither 0 nor continued");
        checkOptions(options);
        // A single line parsed again from the same defaults gives the same.
        if (joined == line && line.size() <= controlLineLimit) {
            const Options first = options;
            const bool wait = waitBeforeRun, echo = echoLine;
            std::memcpy(lineBuffer.data(), line.c_str(), line.size() + 1);
            waitBeforeRun = false;
            echoLine = false;
            resetDefaults();
            (void)parseControlLine();
            if (!sameOptions(first, options) || wait != waitBeforeRun || echo != echoLine)
                fail("the same line parses to other options", line);
        }
    }
    fs.close(h);
    controlFile = ControlFile{};
    resetRunState();
    return 0;
}
