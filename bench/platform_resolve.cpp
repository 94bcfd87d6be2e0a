// Resolving and opening every file of a large directory through the host file
// system: the per-directory name cache keeps the cost per file flat, so a
// directory of 20000 files costs ten times one of 2000, not a hundred.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/host.h"

namespace {

// One directory of `count` files with mixed-case names, made once per size.
const std::string& directoryOf(int count) {
    static std::map<int, std::string> made;
    static struct Cleanup {
        ~Cleanup() {
            for (auto& [n, dir] : made) std::filesystem::remove_all(dir);
        }
    } cleanup;
    auto& dir = made[count];
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tova-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/File%05d.dat", i);
            std::ofstream(dir + name) << "x";
        }
    }
    return dir;
}

std::unique_ptr<tova::FileSystem> fileSystemOn(const std::string& dir) {
    tova::DriveConfig config;
    config.hostEncoding = "UTF-8";
    config.drives[2] = tova::DriveMapping{tova::DriveKind::dir, dir, std::nullopt};
    return tova::makeHostFileSystem(config);
}

void perFile(benchmark::State& state, int files) {
    state.SetItemsProcessed(state.iterations() * files);
    state.counters["per_file"] =
        benchmark::Counter(static_cast<double>(state.iterations() * files),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each file by its DOS name (upper case; the host names are mixed case), as
// Restore and Renew reach them. A fresh file system each time: the cache is
// built within the measurement.
void OpenEachByName(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    const std::string& dir = directoryOf(files);
    for (auto _ : state) {
        auto fs = fileSystemOn(dir);
        for (int i = 0; i < files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "C:\\FILE%05d.DAT", i);
            tova::DosHandle h = fs->open(name, tova::OpenMode::read, false);
            if (h < 0) state.SkipWithError("open failed");
            fs->close(h);
        }
    }
    perFile(state, files);
}

// A search over the directory, then each entry it found opened, as Backup does.
void SearchThenOpen(benchmark::State& state) {
    int files = static_cast<int>(state.range(0));
    const std::string& dir = directoryOf(files);
    for (auto _ : state) {
        auto fs = fileSystemOn(dir);
        tova::FindData entry;
        int opened = 0;
        for (int r = fs->findFirst("C:\\*.*", tova::attr::all, entry); r == 0; r = fs->findNext(entry)) {
            tova::DosHandle h = fs->open("C:\\" + entry.name, tova::OpenMode::read, false);
            if (h < 0) state.SkipWithError("open failed");
            fs->close(h);
            ++opened;
        }
        if (opened != files) state.SkipWithError("the search missed files");
    }
    perFile(state, files);
}

}  // namespace

BENCHMARK(OpenEachByName)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchThenOpen)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
