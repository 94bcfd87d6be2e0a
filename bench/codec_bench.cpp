// Speed of the packer, the unpacker and the CRC-16 on a reproducible corpus of
// four kinds (English-like text, source code, a structured binary, random
// bytes; 4 MiB each), beside zlib's deflate at levels 1 and 6 and inflate on
// the same bytes. Each kind is one file, driven as the block writer and the
// restore side drive the codecs: chunks of 32768 bytes, blocks of PackOutput,
// reads bounded by 32767 and 32750. Ends with a table of MB/s and ratios.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "archive/record.h"
#include "pack/crc.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "platform/testing/doubles.h"
#include "run/blocks.h"

using namespace tova;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Has to stay a multiple of 8, because randomData copies whole 8-byte words with no handling of a
// shorter tail. At 4194304 it also holds exactly 131072 of the 32-byte binary records.
constexpr std::size_t kindSize = 4u << 20;

// ---------------------------------------------------------------------------
// The corpus

Bytes englishText(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const char* syllables[] = {"the", "an", "re", "in", "er", "on", "at", "en", "nd", "ti", "es", "or",
                                      "te", "of", "ed", "is", "it", "al", "ar", "st", "to", "nt", "ng", "se",
                                      "ha", "as", "ou", "io", "le", "ve", "co", "me", "de", "hi", "ri", "ro",
                                      "ic", "ne", "ea", "ra", "ce", "li", "ch", "ll", "be", "ma", "si", "om"};
    // The common words come first so that they get the lowest ranks and so the largest weights.
    // The made-up words behind them may repeat, and nothing here needs them distinct.
    std::vector<std::string> words = {"the", "of", "and", "to", "a", "in", "is", "it", "that", "was", "for", "on"};
    while (words.size() < 3000) {
        std::string w;
        const int n = 1 + static_cast<int>(rng() % 4);
        // One to four syllables, so between 2 and 12 letters ("the" is the one syllable of three).
        for (int i = 0; i < n; ++i) w += syllables[rng() % (sizeof syllables / sizeof *syllables)];
        words.push_back(w);
    }
    // Zipf-like: the k-th word is picked about 1/k as often.
    std::vector<double> weights(words.size());
    // Rank 1 weighs 1 and rank 12 weighs 1/12. The 3000 weights add up to about 8.6, so the first
    // word makes up roughly 12% of the text.
    for (std::size_t k = 0; k < words.size(); ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    Bytes out;
    out.reserve(kindSize + 64);
    bool capital = true;
    int lineLength = 0;
    while (out.size() < kindSize) {
        std::string w = words[pick(rng)];
        // The arithmetic needs a lower-case first letter, which every syllable and listed word
        // has. `w` is a copy, so the word list itself stays in lower case.
        if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        capital = false;
        const int r = static_cast<int>(rng() % 100);
        // Values 0 to 5 give a comma and 6 to 11 a full stop, 6% each, so a sentence averages
        // about 17 words.
        if (r < 6) w += ",";
        else if (r < 12) { w += "."; capital = true; }
        out.insert(out.end(), w.begin(), w.end());
        // Counts the word and the separator after it. The break follows the word that takes the
        // count past 72, and about one sentence in six that ends at a line break also ends its
        // paragraph.
        lineLength += static_cast<int>(w.size()) + 1;
        if (lineLength > 72) {
            out.push_back('\n');
            lineLength = 0;
            if (capital && rng() % 6 == 0) out.push_back('\n');
        } else {
            out.push_back(' ');
        }
    }
    // The last word can run past the target by a few bytes. The cut gives every kind the same
    // size, and the 64 spare bytes reserved above cover the overshoot.
    out.resize(kindSize);
    return out;
}

Bytes sourceCode(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const char* types[] = {"int", "unsigned", "long", "char *", "struct node *", "size_t", "void"};
    static const char* names[] = {"count", "index", "buffer", "length", "node", "next", "value", "result",
                                  "offset", "table", "entry", "handle", "status", "flags", "left", "right"};
    auto name = [&] {
        std::string n = names[rng() % 16];
        // One name in three is a pair such as "node_count", so the vocabulary is larger than the
        // 16 words while its parts still repeat.
        if (rng() % 3 == 0) n += std::string("_") + names[rng() % 16];
        return n;
    };
    Bytes out;
    out.reserve(kindSize + 4096);
    auto put = [&](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
    while (out.size() < kindSize) {
        put("/* " + name() + ": keeps the " + name() + " of every " + name() + " */\n");
        // The return type is drawn from all seven types but the parameters from the first six,
        // which keeps "void" out of the parameter list.
        put(std::string("static ") + types[rng() % 7] + " " + name() + "(" + types[rng() % 6] + " " + name() +
            ", " + types[rng() % 6] + " " + name() + ")\n{\n");
        const int lines = 3 + static_cast<int>(rng() % 12);
        for (int i = 0; i < lines; ++i) {
            // Indents of 4, 8 or 12 are drawn for each line alone and do not follow the braces.
            // The text only has to repeat itself like source code; it is never compiled.
            const int indent = 4 * (1 + static_cast<int>(rng() % 3));
            put(std::string(static_cast<std::size_t>(indent), ' '));
            switch (rng() % 5) {
                case 0: put("if (" + name() + " == " + std::to_string(rng() % 256) + ") {\n"); break;
                case 1: put(name() + " = " + name() + "->" + name() + ";\n"); break;
                case 2: put("for (" + name() + " = 0; " + name() + " < " + name() + "; ++" + name() + ")\n"); break;
                case 3: put("return " + name() + " + " + std::to_string(rng() % 100) + ";\n"); break;
                default: put(name() + "(" + name() + ", &" + name() + ");\n"); break;
            }
        }
        put("}\n\n");
    }
    out.resize(kindSize);
    return out;
}

Bytes structuredBinary(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const char* labels[] = {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL"};
    Bytes out;
    out.reserve(kindSize + 64);
    std::uint32_t id = 1000, stamp = 800000000;
    float level = 20.0f;
    // Writes the low byte first whatever the host's byte order, so the integer fields have one
    // layout everywhere: 1000 becomes E8 03 00 00.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    while (out.size() < kindSize) {
        // 32-byte records: id, time stamp, a measured value, a kind, a label.
        put32(id++);
        // Steps of 1 to 30 keep the stamps rising, so neighbouring records mostly share their
        // upper bytes.
        stamp += 1 + static_cast<std::uint32_t>(rng() % 30);
        put32(stamp);
        // The draw becomes an int before 10 is taken off, since unsigned arithmetic would wrap
        // below zero. The value therefore drifts by -0.10 to +0.10 a record.
        level += static_cast<float>(static_cast<int>(rng() % 21) - 10) * 0.01f;
        std::uint32_t bits;
        std::memcpy(&bits, &level, 4);
        put32(bits);
        put32(static_cast<std::uint32_t>(rng() % 4));
        const char* label = labels[rng() % 8];
        // Zero-filled before the label is copied in. The longest labels have 7 letters, so each
        // field ends in at least 9 zero bytes, a run that any packer can use.
        std::uint8_t field[16] = {};
        std::memcpy(field, label, std::strlen(label));
        out.insert(out.end(), field, field + 16);
    }
    out.resize(kindSize);
    return out;
}

Bytes randomData(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(kindSize);
    for (std::size_t i = 0; i < kindSize; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// corpus() fills in the name and the data; the other fields stay empty or zero until prepare() has
// run.
struct Kind {
    const char* name;
    Bytes data;
    Bytes packed;  // our stream (or the stored bytes), as the volumes hold it
    std::uint8_t method = 0;
    std::size_t deflate1 = 0, deflate6 = 0;  // zlib's sizes
    Bytes zlib1;                             // level 1, for inflate
};

// Built on the first call and never resized afterwards. main() hands pointers to these elements to
// the benchmarks, so adding a kind later could leave those pointers dangling.
std::vector<Kind>& corpus() {
    static std::vector<Kind> kinds = [] {
        std::vector<Kind> k(4);
        k[0].name = "text";
        k[0].data = englishText(1);
        k[1].name = "source";
        k[1].data = sourceCode(2);
        k[2].name = "binary";
        k[2].data = structuredBinary(3);
        k[3].name = "random";
        k[3].data = randomData(4);
        return k;
    }();
    return kinds;
}

// ---------------------------------------------------------------------------
// A file system with one volume in memory: writes append, reads take from it.

class MemoryVolume : public FileSystem {
public:
    Bytes bytes;
    // Must not exceed bytes.size(), or the subtraction in read() would wrap. Code that assigns
    // `bytes` directly relies on unpackFile() setting this to 0 before the first read.
    std::size_t position = 0;
    static constexpr DosHandle handle = 5;

    void restart() {
        bytes.clear();
        position = 0;
    }
    // Near the end it returns fewer bytes than asked for, and 0 at the end itself, never an error.
    std::int32_t read(DosHandle, std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min(buffer.size(), bytes.size() - position);
        std::memcpy(buffer.data(), bytes.data() + position, n);
        position += n;
        return static_cast<std::int32_t>(n);
    }
    // Appends wherever the position stands and then moves it to the end, so a seek back followed
    // by a write does not overwrite anything.
    std::int32_t write(DosHandle, std::span<const std::uint8_t> buffer) override {
        bytes.insert(bytes.end(), buffer.begin(), buffer.end());
        position = bytes.size();
        return static_cast<std::int32_t>(buffer.size());
    }
    std::int32_t seek(DosHandle, std::int32_t offset, Whence whence) override {
        const std::int64_t base = whence == Whence::set ? 0 : whence == Whence::current
                                                                  ? static_cast<std::int64_t>(position)
                                                                  : static_cast<std::int64_t>(bytes.size());
        // A target outside the volume is pulled to its nearest end: -10 from position 4 gives 0,
        // and a seek past the last byte gives the size.
        position = static_cast<std::size_t>(std::clamp<std::int64_t>(base + offset, 0, static_cast<std::int64_t>(bytes.size())));
        return static_cast<std::int32_t>(position);
    }
    // The volume counts as open from the start under its fixed handle, so creating, opening and
    // searching simply report failure.
    DosHandle create(std::string_view, OpenMode, CreateMode) override { return -1; }
    DosHandle open(std::string_view, OpenMode, bool) override { return -1; }
    int close(DosHandle) override { return 0; }
    int remove(std::string_view) override { return -1; }
    int rename(std::string_view, std::string_view) override { return -1; }
    int replace(std::string_view, std::string_view) override { return -1; }
    int makeDirectory(std::string_view) override { return -1; }
    int setFileDateTime(DosHandle, std::uint16_t, std::uint16_t) override { return -1; }
    int setFileAttributes(std::string_view, std::uint8_t) override { return -1; }
    int setHandleAttributes(DosHandle, std::uint8_t) override { return -1; }
    int fileIdentity(std::string_view, FileIdentity&) override { return -1; }
    int mediaFiles(int, Media, std::vector<MediumFile>&) override { return -1; }
    int findFirst(std::string_view, std::uint8_t, FindData&) override { return -1; }
    int findNext(FindData&) override { return -1; }
    int currentDrive() override { return 0; }
    int currentDirectory(int, std::string&) override { return -1; }
    void diskChanged(int) override {}
    std::string lastError() override { return {}; }
};

// Shared by all the benchmarks, like the buffers below and runningCrc. Each run therefore has to
// set up the contents and the position it needs.
MemoryVolume volume;
Bytes windowBlock(packWindowSize), outputBlock(packOutputSize + 1), copyBuffer(copyBufferSize);

void installBlocks() {
    // Static, so that it lives until the program ends; the benchmarks use the volume long after
    // this function has returned.
    static tova::testing::ScopedPlatform installed(&volume, nullptr);
    blocks.packWindow = windowBlock;
    blocks.packOutput = outputBlock;
    blocks.copyBuffer = copyBuffer;
    buildCrcTable();
}

// One file through the packer, as the block writer does it; the volume never fills.
std::uint8_t packFile(const Bytes& data) {
    volume.restart();
    // Clearing a vector keeps its capacity, so later runs over a kind of the same size do not
    // measure reallocation. The extra eighth (524288 bytes for 4 MiB) leaves room for output
    // longer than its input.
    volume.bytes.reserve(data.size() + data.size() / 8 + 64);
    static PackerState packer;
    packer.window = blocks.packWindow;
    packer.output = blocks.packOutput;
    runningCrc = 0;
    // The static packer still holds the method of the previous file, so the choice has to be
    // opened again before each one.
    packer.currentMethod = Undecided;
    resetPacker(packer);
    for (std::size_t at = 0; at < data.size(); at += copyBufferSize) {
        // The data goes through the copy buffer as it would after a file read, so this memcpy is
        // part of the measured packing time.
        std::memcpy(copyBuffer.data(), data.data() + at, std::min<std::size_t>(copyBufferSize, data.size() - at));
        std::span<const std::uint8_t> chunk(copyBuffer.data(), std::min<std::size_t>(copyBufferSize, data.size() - at));
        // packBuffer() may take only part of the chunk, and the method can change to Stored
        // between two passes. The method is therefore tested again for each remainder.
        while (!chunk.empty()) {
            std::size_t consumed;
            if (packer.currentMethod == Stored) {
                consumed = static_cast<std::size_t>(writeWithCrc(MemoryVolume::handle, chunk));
            } else {
                std::uint16_t taken = 0;
                packBuffer(packer, MemoryVolume::handle, chunk, taken);
                consumed = taken;
                // Only the bytes taken are counted, since the rest comes round again in the next
                // pass. In both branches the CRC covers the file's original bytes, which is what
                // lets prepare() compare it with the one from unpacking.
                crcUpdate(chunk.first(taken));
            }
            chunk = chunk.subspan(consumed);
        }
    }
    if (packer.currentMethod == Lzss) flushPacker(packer, MemoryVolume::handle);
    return packer.currentMethod;
}

// One record read back as the restore side does it, into `out`.
void unpackFile(const Kind& k, Bytes& out) {
    // The caller puts the packed bytes into the volume and gives `out` the full original size;
    // neither is checked here.
    volume.position = 0;
    runningCrc = 0;
    UnpackerState unpacker{blocks.packWindow, blocks.packOutput};
    std::int32_t remainingData = static_cast<std::int32_t>(volume.bytes.size());
    std::int32_t remainingOriginal = static_cast<std::int32_t>(k.data.size());
    std::size_t at = 0;
    // The packed bytes decide when the loop ends, not the original ones, so packed data left after
    // the last original byte is still read.
    while (remainingData > 0) {
        std::int32_t produced, consumed;
        if (k.method == Lzss) {
            // If every call filled its 32750 bytes, 4194304 would take 128 calls and a last one
            // bounded by 2304. With nothing left to produce the bound goes back to 32750 instead
            // of 0.
            const std::uint16_t most = remainingOriginal > 0 && remainingOriginal <= 32750
                                           ? static_cast<std::uint16_t>(remainingOriginal) : 32750;
            // Goes in as the most packed bytes the call may read and comes back as the number it
            // used, which is why `consumed` is taken from it afterwards.
            std::uint16_t limit = static_cast<std::uint16_t>(std::min(remainingData, 32767));
            produced = unpackBuffer(unpacker, MemoryVolume::handle, copyBuffer, most, limit);
            consumed = limit;
        } else {
            produced = consumed = readWithCrc(MemoryVolume::handle, std::span(copyBuffer).first(
                                                  static_cast<std::size_t>(std::min(remainingData, 32768))));
        }
        std::memcpy(out.data() + at, copyBuffer.data(), static_cast<std::size_t>(produced));
        at += static_cast<std::size_t>(produced);
        remainingOriginal -= produced;
        remainingData -= consumed;
    }
}

void prepare() {
    // Every benchmark calls this before its timed loop, and the library may enter one benchmark
    // function several times. The flag keeps the packing and checking to a single pass.
    static bool done = false;
    if (done) return;
    done = true;
    installBlocks();
    for (Kind& k : corpus()) {
        k.method = packFile(k.data);
        k.packed = volume.bytes;
        // Saved before unpackFile() runs, because that sets runningCrc back to 0 and computes its
        // own.
        const std::uint16_t crc = runningCrc;
        Bytes back(k.data.size());
        volume.bytes = k.packed;
        unpackFile(k, back);
        // Stops the whole program, so no speeds are printed for a codec that loses data.
        if (back != k.data || runningCrc != crc) {
            std::fprintf(stderr, "codec_bench: %s does not come back as it went in\n", k.name);
            std::exit(1);
        }
        uLongf n = compressBound(k.data.size());
        Bytes z(n);
        compress2(z.data(), &n, k.data.data(), k.data.size(), 6);
        k.deflate6 = n;
        // compress2() takes the buffer's capacity in `n` and leaves the compressed size there, so
        // the capacity has to be restored before the second call.
        n = compressBound(k.data.size());
        z.assign(n, 0);
        compress2(z.data(), &n, k.data.data(), k.data.size(), 1);
        // Cut to the real length, because inflateBench() passes the whole vector to uncompress().
        z.resize(n);
        k.deflate1 = n;
        k.zlib1 = std::move(z);
    }
}

// ---------------------------------------------------------------------------
// The benchmarks

void setBytes(benchmark::State& state, const Kind& k) {
    // Counts file bytes, not packed ones, in both directions, so our figures and zlib's can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k.data.size()));
}

void packBench(benchmark::State& state, Kind* k) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(packFile(k->data));
    setBytes(state, *k);
}

void unpackBench(benchmark::State& state, Kind* k) {
    prepare();
    // An earlier benchmark may have left another kind in the volume. One load serves all
    // iterations, since unpackFile() only rewinds and reads.
    volume.bytes = k->packed;
    Bytes out(k->data.size());
    for (auto _ : state) {
        unpackFile(*k, out);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, *k);
}

void crcBench(benchmark::State& state, Kind* k) {
    prepare();
    for (auto _ : state) {
        // Starts every pass from the same value. The whole 4 MiB goes through in one call here,
        // where packFile() feeds the CRC piece by piece.
        runningCrc = 0;
        benchmark::DoNotOptimize(crcUpdate(k->data));
    }
    setBytes(state, *k);
}

void deflateBench(benchmark::State& state, Kind* k, int level) {
    prepare();
    Bytes z(compressBound(k->data.size()));
    for (auto _ : state) {
        // Reset on each pass, because compress2() overwrites it with the compressed size and the
        // next call would see too small a buffer.
        uLongf n = z.size();
        compress2(z.data(), &n, k->data.data(), k->data.size(), level);
        benchmark::DoNotOptimize(z.data());
    }
    setBytes(state, *k);
}

void inflateBench(benchmark::State& state, Kind* k) {
    prepare();
    Bytes out(k->data.size());
    for (auto _ : state) {
        uLongf n = out.size();
        // Always the level 1 stream that prepare() kept, so the unpacking comparison has no level
        // 6 counterpart.
        uncompress(out.data(), &n, k->zlib1.data(), k->zlib1.size());
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, *k);
}

// Seconds per iteration of every benchmark, by name.
class Collector : public benchmark::ConsoleReporter {
public:
    // With repetitions, the median of them.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.iterations <= 0) continue;
            // The accumulated time is the sum over all iterations: 1.5 s over 100 iterations gives
            // 0.015 s.
            const double perIteration = r.real_accumulated_time / static_cast<double>(r.iterations);
            // function_name is the registered name, such as "pack/text", without the suffixes of
            // the printed one, and printSummary() looks it up in that form. Once a median is in,
            // single runs no longer replace it; without one, the last run counts.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                seconds[r.run_name.function_name] = perIteration;
            else if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name))
                seconds[r.run_name.function_name] = perIteration;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians.insert(r.run_name.function_name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::set<std::string> medians;
};

// Megabytes of 10^6 bytes: 4194304 bytes in 0.1 s are 41.9 MB/s. A time of 0 stands for a
// benchmark that did not run and gives 0 rather than a division by zero.
double megabytesPerSecond(double bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

void printSummary(const Collector& c) {
    auto secs = [&](const std::string& what, const Kind& k) {
        auto it = c.seconds.find(what + "/" + k.name);
        return it == c.seconds.end() ? 0.0 : it->second;
    };
    std::printf("\n%-8s %9s %9s %9s %7s | %9s %9s %7s | %9s | %7s %7s %7s\n", "kind", "pack", "deflate1", "deflate6",
                "p/d1", "unpack", "inflate", "u/i", "crc16", "ours%", "zlib1%", "zlib6%");
    std::printf("%-8s %9s %9s %9s %7s | %9s %9s %7s | %9s | %7s %7s %7s\n", "", "MB/s", "MB/s", "MB/s", "", "MB/s",
                "MB/s", "", "MB/s", "size", "size", "size");
    double total = 0, t[6] = {};
    std::size_t sizes[3] = {};
    // Takes its numbers by position: `s` holds pack, deflate 1, deflate 6, unpack, inflate and
    // CRC, and `sz` our size, then level 1 and level 6. The arrays built in the loop below must
    // keep that order.
    auto row = [&](const char* name, double bytes, const double* s, const std::size_t* sz) {
        const double pack = megabytesPerSecond(bytes, s[0]), d1 = megabytesPerSecond(bytes, s[1]),
                     d6 = megabytesPerSecond(bytes, s[2]), un = megabytesPerSecond(bytes, s[3]),
                     in = megabytesPerSecond(bytes, s[4]), crc = megabytesPerSecond(bytes, s[5]);
        std::printf("%-8s %9.1f %9.1f %9.1f %7.2f | %9.1f %9.1f %7.2f | %9.1f | %6.1f%% %6.1f%% %6.1f%%\n", name, pack,
                    d1, d6, d1 > 0 ? pack / d1 : 0, un, in, in > 0 ? un / in : 0, crc, 100.0 * static_cast<double>(sz[0]) / bytes,
                    100.0 * static_cast<double>(sz[1]) / bytes, 100.0 * static_cast<double>(sz[2]) / bytes);
    };
    for (const Kind& k : corpus()) {
        const double s[6] = {secs("pack", k), secs("deflate1", k), secs("deflate6", k),
                             secs("unpack", k), secs("inflate", k), secs("crc16", k)};
        const std::size_t sz[3] = {k.packed.size(), k.deflate1, k.deflate6};
        row(k.name, static_cast<double>(k.data.size()), s, sz);
        total += static_cast<double>(k.data.size());
        // Times are added up, not speeds, so the last row is total bytes over total time. Two
        // kinds of equal size at 100 and 300 MB/s give 150, not 200.
        for (int i = 0; i < 6; ++i) t[i] += s[i];
        for (int i = 0; i < 3; ++i) sizes[i] += sz[i];
    }
    row("overall", total, t, sizes);
    std::printf("\np/d1: packing speed over deflate -1; u/i: unpacking over inflate (MB/s of file bytes).\n"
                "A kind the packer stores ('random') is written and read back unpacked, as the program does.\n");
}

}  // namespace

int main(int argc, char** argv) {
    for (Kind& k : corpus()) {
        const std::string n = k.name;
        // UseRealTime makes the library steer and report by wall-clock time, the same time the
        // Collector reads.
        benchmark::RegisterBenchmark(("pack/" + n).c_str(), packBench, &k)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("deflate1/" + n).c_str(), deflateBench, &k, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("deflate6/" + n).c_str(), deflateBench, &k, 6)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("unpack/" + n).c_str(), unpackBench, &k)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("inflate/" + n).c_str(), inflateBench, &k)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("crc16/" + n).c_str(), crcBench, &k)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    // The collector fills up while the benchmarks run, so the summary can only come after this
    // call.
    benchmark::RunSpecifiedBenchmarks(&collector);
    printSummary(collector);
    benchmark::Shutdown();
    return 0;
}
