// The host backend behind dos.h: drives mapped from TOVA_DRIVE_*, the terminal,
// the host clock and heap. main() hands the program's entry to hostMain.
//
// Tests, fuzzers and in-process runs of the whole program build the same
// services from a DriveConfig of their own (drives on temporary directories,
// no environment variables) with the factories below.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace tova {

// The program's entry: args[0] is the program's own path as a DOS path (a
// control file is also looked for beside it); the others are the arguments.
using ProgramEntry = int (*)(std::span<const Argument> args);

// Sets up the host services (locale, drives from the environment, console,
// clock, memory, SIGINT and SIGTERM), converts the arguments and runs `entry`.
// Returns the process exit status: the low byte of the entry's result, 255
// when SIGINT or SIGTERM ended the run, or 255 when a TOVA_DRIVE_* variable
// cannot be read (reported once, naming the variable).
int hostMain(int argc, char** argv, ProgramEntry entry);

// ---------------------------------------------------------------------------
// Drives

enum class DriveKind : std::uint8_t {
    dir,    // the host directory is the drive's root; missing = no disk in the drive
    stack,  // media PATH/disk001, PATH/disk002, ...; the next one after each disk change
    image,  // a FAT floppy image file or a raw floppy device, read and written in place
    images, // FAT images PATH/disk001.img, PATH/disk002.img, ...; as a stack
};

// A drive whose PATH is a folder of media (a pile), not one medium.
inline bool isFolderOfMedia(DriveKind kind) { return kind == DriveKind::stack || kind == DriveKind::images; }

// How much a medium holds. A format capacity also rounds every file up to
// whole clusters and limits the root directory's entries.
struct DriveCapacity {
    std::int64_t bytes = 0;         // room for files on an empty medium
    std::uint32_t cluster = 1;      // allocation unit in bytes (1 = counted exactly)
    std::uint32_t rootEntries = 0;  // most entries in the root directory; 0 = no limit
};

struct DriveMapping {
    DriveKind kind = DriveKind::dir;
    std::string path;                       // absolute host path, no trailing '/' (but "/")
    // None: the host file system's own room. For image and images drives the
    // format of the floppies they make (its room on an empty disk).
    std::optional<DriveCapacity> capacity;
};

struct DriveConfig {
    std::array<std::optional<DriveMapping>, 26> drives;  // [0] is A:
    int currentDrive = 2;                                // C:
    // The host working directory: C:'s current directory is its path below
    // C:'s root (the root itself when it lies outside). Empty: the root.
    std::string workingDirectory;
    // The host's encoding of file names, as iconv names it; "" = the locale's.
    std::string hostEncoding;
};

// Parses one TOVA_DRIVE_* value, `[KIND:]PATH[,CAPACITY]` (image: and images:
// take a FORMAT, fd1440 when none is given). A relative PATH is taken below
// `workingDirectory`. False with `error` naming the problem.
bool parseDriveValue(std::string_view value, std::string_view workingDirectory,
                     DriveMapping& mapping, std::string& error);

// Parses a CAPACITY: bytes with an optional K or M, or fd360, fd720, fd1200,
// fd1440, fd2880.
std::optional<DriveCapacity> parseCapacity(std::string_view text);

// The defaults (C: = dir:/, A: and B: = stack:$XDG_DATA_HOME/tova/{A,B},fd1440)
// overlaid with every TOVA_DRIVE_<LETTER> of `environment` (NAME=VALUE
// strings, as in environ). Each variable that cannot be read adds one line to
// `errors` naming it; the result is then false.
bool driveConfigFromEnvironment(std::span<const char* const> environment,
                                std::string_view workingDirectory, DriveConfig& config,
                                std::vector<std::string>& errors);

// The threads a packed backup packs with: TOVA_THREADS of `environment` (a
// number from 1; more than 64 are taken as 64), else `cores` up to 8. False with
// `error` naming the variable when its value is no such number.
bool threadsFromEnvironment(std::span<const char* const> environment, unsigned cores, unsigned& threads,
                            std::string& error);
// The cores this process may run on.
unsigned availableCores();

// The file services over the mapped drives. Warnings about entries that are
// passed over go to the console installed in platform() at the time.
std::unique_ptr<FileSystem> makeHostFileSystem(const DriveConfig& config);

// The program's own path as a DOS path: on the drive whose root holds it (the
// deepest such root), upper case, in CP932; just the file name when no mapped
// drive holds it.
std::string dosProgramPath(const DriveConfig& config, std::string_view hostPath);

// ---------------------------------------------------------------------------
// A set seen from the host as a whole (tova-mount)

// The one drive that SOURCE stands for: `KIND:PATH` as a TOVA_DRIVE_* value
// takes it, or a bare path whose kind its contents tell: a regular file or a
// block device is an image, a directory that holds volume files is a dir:
// drive, else one with diskNNN folders is a stack and one with floppy images
// a pile (images:), else a dir: drive. False with `error` naming the problem
// (a path that is not there, a bad value).
bool driveForSource(std::string_view source, std::string_view workingDirectory, DriveMapping& mapping,
                    std::string& error);

// The media of a drive as they lie now: 1 for a dir: or image: drive; for a
// stack the number of its last diskNNN folder, for a pile that of its last
// image (a medium missing below it reads as an empty disk); 0 when there is
// none.
int mediaOnDrive(const DriveMapping& mapping);

// The modification time, in seconds of the host's calendar, that a restored
// file of this DOS date and time gets (local time); nullopt when the words
// are no date.
std::optional<std::int64_t> hostTimeOfDos(std::uint16_t date, std::uint16_t time);

// The value of user.DOSATTRIB for an attribute byte, in Samba's form.
std::string dosAttribValue(std::uint8_t attributes);

// The user and group this process runs as.
struct HostOwner {
    std::uint32_t user = 0;
    std::uint32_t group = 0;
};
HostOwner processOwner();

// ---------------------------------------------------------------------------
// Console, clock, memory

struct ConsoleSetup {
    int input = 0;          // keys: a terminal, or any other stream of bytes
    int output = 1;         // standard output (buffered; flushed before the error
    int error = 2;          //   stream is written and before every key read)
    std::string encoding;   // the output's encoding; "" = the locale's
    bool progress = true;   // a progress line when the error stream is a terminal
    int progressIntervalMs = 250;  // the least time between two drawings of it
};

std::unique_ptr<Console> makeHostConsole(const ConsoleSetup& setup = {});

// SIGINT and SIGTERM put a terminal that a key read left raw back and ask the
// run to end (Console::interrupted): the command ends through its own abort
// path, and the run with status 255. A second one, or an abort path that has
// not ended the run within a few seconds, ends it at once (status 255, with
// what standard output still had buffered written out).
void installSignalHandlers();
// Whether SIGINT or SIGTERM has asked the run to end.
bool runInterrupted();

std::unique_ptr<Clock> makeHostClock();

// The host heap, zeroed blocks, never throwing; with a budget in paragraphs a
// request past what is left is refused.
std::unique_ptr<Memory> makeHostMemory(std::optional<std::uint32_t> budgetParagraphs = {});

}  // namespace tova
