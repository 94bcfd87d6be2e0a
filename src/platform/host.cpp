// The process's start: locale, drives, services, arguments, the entry.
#include "platform/host.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/drive_router.h"
#include "platform/fat_fs.h"
#include "platform/host_fs.h"
#include "platform/names.h"

// POSIX leaves the declaration of environ to the program; hostMain walks it up to its null entry.
extern char** environ;

namespace tova {

namespace {

// Doubles the buffer for as long as getcwd answers ERANGE. Any other failure, such as a directory
// that has been removed, gives "/", so the result is never empty. Returning through c_str() cuts
// off the unused zero bytes.
std::string workingDirectory() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) return buffer.c_str();
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
}

// The program's own file: /proc/self/exe where there is one, else argv[0]
// as the shell found it.
std::string ownPath(const char* argv0) {
    std::string buffer(PATH_MAX, '\0');
    // readlink writes no terminating zero, so its count alone marks the end of the path.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n > 0) return buffer.substr(0, static_cast<std::size_t>(n));
    std::string name = argv0 ? argv0 : "tova";
    if (name.find('/') == std::string::npos) {
        if (const char* path = std::getenv("PATH")) {
            std::string_view dirs = path;
            while (!dirs.empty()) {
                std::size_t colon = dirs.find(':');
                // An empty entry in PATH stands for the current directory: "/usr/bin::/bin" tries
                // "/usr/bin", then ".", then "/bin".
                std::string dir(dirs.substr(0, colon));
                dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
                std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
                if (::access(candidate.c_str(), X_OK) == 0) {
                    name = candidate;
                    break;
                }
            }
        }
    }
    // realpath allocates its result here, hence the free. When it fails the name stays as it was,
    // and dosProgramPath finds no drive for a relative one.
    if (char* real = ::realpath(name.c_str(), nullptr)) {
        name = real;
        std::free(real);
    }
    return name;
}

}  // namespace

std::unique_ptr<FileSystem> makeHostFileSystem(const DriveConfig& config) {
    if (fatfs::hasFatDrives(config)) return makeMixedFileSystem(config);
    return std::make_unique<hostfs::HostFileSystem>(config);
}

std::string dosProgramPath(const DriveConfig& config, std::string_view hostPath) {
    names::NameCodec codec(config.hostEncoding);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole path is the file name.
    std::string_view fileName = hostPath.substr(hostPath.rfind('/') + 1);
    int best = -1;
    std::size_t bestLength = 0;
    for (int i = 0; i < 26; ++i) {
        const auto& m = config.drives[static_cast<std::size_t>(i)];
        if (!m || m->kind == DriveKind::image || m->kind == DriveKind::images) continue;
        // The medium a stack drive starts every run with.
        std::string root = m->kind == DriveKind::dir ? m->path : m->path + "/disk001";
        // The character after the root must be a slash, or /home/ab would count as inside /home/a.
        bool inside = root == "/" ? !hostPath.empty() && hostPath[0] == '/'
                                  : hostPath.size() > root.size() &&
                                        hostPath.compare(0, root.size(), root) == 0 &&
                                        hostPath[root.size()] == '/';
        // Root "/" counts as length 0 so that the rest of the path keeps its leading slash, as it
        // does below other roots. With C: on / and D: on /home/u, /home/u/bin/tova picks D:
        // (length 7 beats 0) and leaves "/bin/tova". Of equal roots the lower letter wins.
        std::size_t length = root == "/" ? 0 : root.size();
        if (inside && (best < 0 || length > bestLength)) {
            best = i;
            bestLength = length;
        }
    }
    auto justTheName = [&] {
        std::string dos;
        if (!codec.toDos(fileName, dos)) dos = codec.display(fileName);
        return upperPath(dos);
    };
    if (best < 0) return justTheName();
    std::string dos(1, static_cast<char>('A' + best));
    dos += ':';
    std::string_view rest = hostPath.substr(bestLength);
    // The rest starts with a slash at every turn, so the next one is sought from index 1. Doubled
    // slashes give empty parts, which are skipped.
    while (!rest.empty()) {
        std::size_t slash = rest.find('/', 1);
        std::string_view part = rest.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (part.empty()) continue;
        std::string name;
        // One part without a DOS form gives up the whole path, drive letter included.
        if (!codec.toDos(part, name)) return justTheName();
        dos += '\\';
        dos += upperPath(name);
    }
    return dos;
}

bool threadsFromEnvironment(std::span<const char* const> environment, unsigned cores, unsigned& threads,
                            std::string& error) {
    constexpr std::string_view name = "TOVA_THREADS=";
    constexpr unsigned most = 64;
    // One writing thread keeps about eight packers busy; more cores add
    // memory (a file's buffers each), not speed.
    constexpr unsigned byDefault = 8;
    // Set before the search, so it stands when the variable is absent or empty: 0 cores give 1, 16
    // give 8.
    threads = std::clamp(cores, 1u, byDefault);
    for (const char* entry : environment) {
        std::string_view e(entry);
        if (!e.starts_with(name)) continue;
        std::string_view value = e.substr(name.size());
        if (value.empty()) continue;
        unsigned long n = 0;
        // Nine digits at most keep n below 2^32, so it fits even a 32-bit unsigned long. The loop
        // below also runs over bad text, but its result is then dropped.
        bool ok = value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos;
        for (char c : value) n = n * 10 + static_cast<unsigned long>(c - '0');
        if (!ok || n == 0) {
            error = "TOVA_THREADS=" + std::string(value) + ": not a number of threads (1 packs in the writing thread)";
            return false;
        }
        // No break here: a later entry of the same name overrides this one. 100 becomes 64.
        threads = static_cast<unsigned>(std::min<unsigned long>(n, most));
    }
    return true;
}

unsigned availableCores() {
#ifdef __linux__
    cpu_set_t set;
    // Counts the CPUs the process is allowed to use, which may be fewer than those online. If the
    // call fails, the online count below serves.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

int hostMain(int argc, char** argv, ProgramEntry entry) {
    // A C program starts in the "C" locale; this adopts the user's before any name or argument is
    // converted.
    std::setlocale(LC_ALL, "");
    std::vector<const char*> environment;
    for (char** e = environ; e && *e; ++e) environment.push_back(*e);
    DriveConfig config;
    std::vector<std::string> errors;
    if (!driveConfigFromEnvironment(environment, workingDirectory(), config, errors)) {
        // No console exists yet, so the lines go straight to descriptor 2. Nothing has been
        // installed in platform() either, so there is nothing to restore.
        for (auto& line : errors) {
            line += '\n';
            (void)!::write(2, line.data(), line.size());
        }
        return 255;
    }
    unsigned threads = 1;
    std::string threadsError;
    if (!threadsFromEnvironment(environment, availableCores(), threads, threadsError)) {
        threadsError += '\n';
        (void)!::write(2, threadsError.data(), threadsError.size());
        return 255;
    }

    auto fileSystem = makeHostFileSystem(config);
    ConsoleSetup consoleSetup;
    const char* progress = std::getenv("TOVA_PROGRESS");
    // Only the exact value "0" turns the progress line off; an empty value leaves it on.
    consoleSetup.progress = !(progress && std::string_view(progress) == "0");
    auto console = makeHostConsole(consoleSetup);
    auto clock = makeHostClock();
    auto memory = makeHostMemory();
    // platform() receives bare pointers to services owned by this function. The copy is put back
    // before they are destroyed, so no pointer to them outlives the call.
    Platform saved = platform();
    Platform& p = platform();
    p.fileSystem = fileSystem.get();
    p.console = console.get();
    p.clock = clock.get();
    p.memory = memory.get();
    p.packingThreads = threads;
    installSignalHandlers();

    std::vector<Argument> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 1);
    args.push_back({dosProgramPath(config, ownPath(argc > 0 ? argv[0] : nullptr)), true});
    for (int i = 1; i < argc; ++i) {
        Argument a;
        a.convertible = hostTextToDos(argv[i], a.text);
        // An argument that does not convert keeps its host bytes, and the false flag tells the
        // entry so.
        if (!a.convertible) a.text = argv[i];
        args.push_back(std::move(a));
    }
    int result = entry(args);
    platform() = saved;
    // Ended through the command's abort path, whatever it returned.
    if (runInterrupted()) result = 255;
    // An exit status holds one byte: -1 becomes 255 and 256 becomes 0.
    return result & 0xFF;
}

}  // namespace tova
