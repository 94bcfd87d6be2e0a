// The copy of a full temporary file onto 1.44 MB floppies (a stack drive):
// every byte goes through the 8 KB staging buffer once, and only the headers
// of cut records are rewritten, so the cost per byte stays flat whatever the
// size of the backup.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/record.h"
#include "archive/staging.h"
#include "archive/volumes.h"
#include "front/command_line.h"
#include "platform/host.h"
#include "platform/testing/doubles.h"
#include "run/blocks.h"
#include "run/dialogue.h"
#include "run/options.h"

namespace {

namespace fsys = std::filesystem;
using namespace tova;

// One record of `size` data bytes, named after its number.
std::vector<std::uint8_t> record(int number, std::size_t size) {
    BlockHeader h;
    h.kind = Single;
    const std::string name = "C:\\DATA\\FILE" + std::to_string(number) + ".DAT";
    // Counts the fixed part, the name and its closing zero. The field is one byte, so the sum has
    // to stay below 256; "C:\DATA\FILE0.DAT" adds 18.
    h.headerLength = static_cast<std::uint8_t>(plainFixedLength + name.size() + 1);
    h.layoutMark = {'-', 't', 'v', '0', '-'};
    h.dataLength = static_cast<std::int32_t>(size);
    std::array<std::uint8_t, packedFixedLength> fixed{};
    encodeFixedPart(h, fixed);
    // The array has room for the longer packed layout, but only the plain part goes into the
    // record, matching the layout mark and the header length set above.
    std::vector<std::uint8_t> bytes(fixed.begin(), fixed.begin() + plainFixedLength);
    for (char c : name) bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + number));
    return bytes;
}

void CopyOntoFloppies(benchmark::State& state) {
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    std::string pattern = (fsys::temp_directory_path() / "tova-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fsys::path dir = pattern;
    fsys::create_directories(dir / "c" / "TMP");

    DriveConfig config;
    config.hostEncoding = "UTF-8";
    config.drives[2] = DriveMapping{DriveKind::dir, (dir / "c").string(), std::nullopt};
    config.drives[0] = DriveMapping{DriveKind::stack, (dir / "a").string(), parseCapacity("fd1440")};
    std::vector<std::uint8_t> staging(stagingBufferSize);
    std::vector<std::uint8_t> contents;
    // Adds whole records until the size is reached, so the file ends a little over it: 4 MiB takes
    // 28 records of 150000 data bytes.
    for (int i = 0; contents.size() < megabytes << 20; ++i) {
        auto r = record(i, 150000);
        contents.insert(contents.end(), r.begin(), r.end());
    }

    for (auto _ : state) {
        state.PauseTiming();
        // Clears the floppies of the previous iteration, so each copy starts on an empty stack.
        // All this setup runs with the clock paused.
        fsys::remove_all(dir / "a");
        auto fs = makeHostFileSystem(config);
        testing::ScriptedConsole console(std::string(1000, 'x'));
        // Declared after the file system and the console it points to, so it is destroyed before
        // them.
        testing::ScopedPlatform scoped(fs.get(), &console);
        // Comes before the assignments below, which it would otherwise undo. The options, the
        // cursor and the blocks are globals that carry over from one iteration to the next, so
        // they are set again each time.
        resetDefaults();
        options.command = CommandKind::Backup;
        options.drives = {0, -1};
        options.driveCount = 1;
        options.useTempFile = true;
        options.tempDir = "C:\\TMP";
        blocks.stagingBuffer = staging;
        blockHeader.layoutMark = {'-', 't', 'v', '0', '-'};
        volumeCursor.volumeNumber = 0;
        volumeCursor.driveIndex = 0;
        volumeCursor.setDate = packDosDate(1995, 6, 15);
        volumeCursor.setTime = packDosTime(12, 34, 56);
        // The temporary file has to exist before its handle is used, and the short circuit keeps
        // the write from running when creating it failed.
        if (createTempFile() < 0 || fs->write(stagingFile.handle, contents) != static_cast<std::int32_t>(contents.size()))
            state.SkipWithError("cannot fill the temporary file");
        volumeCursor.handle = stagingFile.handle;
        state.ResumeTiming();

        // The order matters: the staged records go out first, then the end record behind them,
        // then the volume is closed. A failure skips the remaining steps.
        if (finishStaging() < 0 || writeEndRecord() < 0 || closeOutputVolume() < 0)
            state.SkipWithError("the copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * contents.size()));
    // `blocks` is global and outlives the local staging buffer, so it is cleared before that
    // buffer goes away.
    blocks = MemoryBlocks{};
    fsys::remove_all(dir);
}

}  // namespace

// The arguments are MiB of records. With a flat cost per byte, 64 takes about sixteen times as
// long as 4 at the same bytes per second.
BENCHMARK(CopyOntoFloppies)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
