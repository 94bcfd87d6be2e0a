// The program's one door to the machine it runs on: every DOS service that the
// commands use (files, directory search, drives, attributes, dates, keys, the two
// console streams, the shell, memory blocks, the clock, the critical-error hook).
//
// Everything outside src/platform/ talks to the host only through this header.
// Paths, names and console text are DOS text: Shift-JIS (CP932) bytes. The host
// backend converts at its edge; nothing else converts.
//
// Results follow the DOS conventions of the rest of the program: 0 for success
// and -1 for failure, counts or handles otherwise. A failure that is a disk error
// (drive not ready, read fault, write fault, general failure, write protect) calls
// the critical-error hook before the service returns -1, exactly as DOS calls
// INT 24h in the middle of a failing call; an ordinary failure (no such file, the
// name exists already, access denied) leaves the hook alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

// ---------------------------------------------------------------------------
// Files

using DosHandle = std::int16_t;
inline constexpr DosHandle noHandle = -1;

// The DOS attribute byte.
namespace attr {
inline constexpr std::uint8_t readOnly = 0x01;
inline constexpr std::uint8_t hidden = 0x02;
inline constexpr std::uint8_t system = 0x04;
inline constexpr std::uint8_t label = 0x08;
inline constexpr std::uint8_t directory = 0x10;
inline constexpr std::uint8_t archive = 0x20;
inline constexpr std::uint8_t all = 0xFF;
}  // namespace attr

enum class OpenMode : std::uint8_t { read, write, readWrite };

// How a file is created.
enum class CreateMode : std::uint8_t {
    // Create or truncate; an existing symbolic link of that name is replaced by
    // the new file, never written through. Mode 0666 less the umask.
    replace,
    // The temporary file: the name must not exist and is never a link
    // (O_CREAT|O_EXCL|O_NOFOLLOW), mode 0600.
    exclusive,
    // A new file of the user's: the name must not exist and is never a
    // link, mode 0666 less the umask.
    fresh,
};

enum class Whence : std::uint8_t { set = 0, current = 1, end = 2 };

// One entry of a directory search, with the search that goes on from it.
struct FindData {
    std::string name;              // CP932, upper case as a FAT file system stores it
    std::uint8_t attributes = 0;   // the DOS attribute byte
    std::uint16_t time = 0;        // DOS time word (even seconds)
    std::uint16_t date = 0;        // DOS date word
    std::int64_t size = 0;         // bytes; a file of 2 GiB or more shows its real size
                                   // here so that callers can refuse it

    // The search in progress; owned by the file system that made it.
    std::shared_ptr<const void> search;
    std::size_t next = 0;
};

// Which host file a name leads to: its device and inode, and for a file
// inside a FAT medium the place of its entry there (0 for a host file), so
// that two names of one file are known as one whatever they spell.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t entry = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file of a drive's media: an entry of a medium's root directory (its DOS
// name, or the host's name where it has none), or, with an empty name, the
// host file that a FAT medium is kept in.
struct MediumFile {
    std::string name;
    FileIdentity identity;
};

enum class Media : std::uint8_t {
    all,      // every medium the drive has now: each of a stack's media made so far
    inDrive,  // the medium in the drive
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Create `path` (see CreateMode) and open it with `mode`; a handle or -1.
    virtual DosHandle create(std::string_view path, OpenMode mode,
                             CreateMode how = CreateMode::replace) = 0;
    // Open an existing regular file. In text mode reads drop carriage returns
    // and a Ctrl-Z ends the file.
    virtual DosHandle open(std::string_view path, OpenMode mode, bool text = false) = 0;
    // A count (0 at the end of the file) or -1.
    virtual std::int32_t read(DosHandle handle, std::span<std::uint8_t> buffer) = 0;
    // The count stored, short when the medium is full (not an error), or -1.
    virtual std::int32_t write(DosHandle handle, std::span<const std::uint8_t> buffer) = 0;
    // The new position, or -1. Positions never pass 2^31 - 1.
    virtual std::int32_t seek(DosHandle handle, std::int32_t offset, Whence whence) = 0;
    // Applies a date and time set with setFileDateTime, then closes.
    virtual int close(DosHandle handle) = 0;

    virtual int remove(std::string_view path) = 0;
    virtual int rename(std::string_view from, std::string_view to) = 0;
    // A rename that takes the place of a file of the new name, in one step:
    // whoever looks finds the old file or the new one, never neither. A
    // symbolic link there is replaced itself, never followed; a directory, a
    // read-only file or anything but a regular file there is refused
    // (an ordinary failure), as DOS refuses to delete it.
    virtual int replace(std::string_view from, std::string_view to) = 0;
    virtual int makeDirectory(std::string_view path) = 0;

    // DOS 57h/01h: the date and time the file carries from now on: at once,
    // again after every later write through the handle, and at the close, so
    // that whatever ends the run between two writes leaves the file with it.
    virtual int setFileDateTime(DosHandle handle, std::uint16_t date, std::uint16_t time) = 0;
    // DOS 43h/01h.
    virtual int setFileAttributes(std::string_view path, std::uint8_t attributes) = 0;
    // The attribute byte that the file open on `handle` gets when the handle
    // is closed, after its date and time: the file that was written gets
    // them, never whatever has its name by then, and a read-only file still
    // takes every write of the handle before the close.
    virtual int setHandleAttributes(DosHandle handle, std::uint8_t attributes) = 0;

    // The host file that `path` names, symbolic links followed. 0, or -1 when
    // there is none.
    virtual int fileIdentity(std::string_view path, FileIdentity& identity) = 0;
    // The files in the root directories of the media of `drive`, and the host
    // files its FAT media are kept in, into `files` (replaced). A medium not
    // there or not made yet has none. 0, or -1 when `drive` is no drive.
    virtual int mediaFiles(int drive, Media which, std::vector<MediumFile>& files) = 0;

    // DOS 4Eh/4Fh. `pattern` is a path whose last component may hold * and ?.
    // An entry is found when its hidden, system and directory bits are all in
    // `mask`. 0 with `entry` filled, or -1 when nothing (more) is found.
    virtual int findFirst(std::string_view pattern, std::uint8_t mask, FindData& entry) = 0;
    virtual int findNext(FindData& entry) = 0;
    // The one entry that `path` (no wildcards) names, as findFirst over all
    // attribute bits finds it, for a caller that wants its date, time or
    // size: of its attribute byte only the read-only and directory bits are
    // looked at (hidden, system and archive may read as clear). No search
    // goes on from it.
    virtual int lookAt(std::string_view path, FindData& entry) {
        const int found = findFirst(path, attr::all, entry);
        entry.search.reset();
        return found;
    }

    // 0 for A:, 1 for B:, ...
    virtual int currentDrive() = 0;
    // The current directory of `drive` without drive and leading backslash
    // ("" at the root); 0, or -1 when the drive does not exist.
    virtual int currentDirectory(int drive, std::string& directory) = 0;

    // The program asked for a disk change on `drive` and the user answered with
    // a key other than ESC: a stack drive now holds its next medium, and every
    // drive forgets what it cached about the disk.
    virtual void diskChanged(int drive) = 0;
    // A command of a control file begins: the user has put the first disk of
    // the set in each drive, as at the start of a run (a stack drive holds its
    // first medium again), and every drive forgets what it cached.
    virtual void firstDisksIn() {}
    // A pile of floppy images whose files carry names of their own (dumps
    // made by imaging tools) instead of disk001.img, disk002.img, ...: its
    // disks are those images in the order of their names, and it is only
    // read, so that a set never spans two namings.
    virtual bool namedImagePile(int /*drive*/) { return false; }

    // The host's words for the last failure of this file system (for messages
    // that name the problem); empty when there are none.
    virtual std::string lastError() = 0;

    // An advisory lock on what holds the media of `drive` (a dir: drive's
    // directory, a stack's or an images drive's folder, an image file or
    // device), held until unlockDrive: exclusive for a command that writes
    // the set there, shared for one that only reads it. 0 when it is held, or
    // when there is nothing to lock or the host cannot lock there; -1 when
    // another run holds a lock that this one conflicts with.
    //
    // While this run holds a drive exclusively, a search through any other
    // drive passes over every file on that drive's media (one line says so),
    // so that a backup never takes in a set: the files directly in a dir:
    // drive's directory, and all of a stack's or images drive's folder, or
    // the image file.
    virtual int lockDrive(int drive, bool exclusive) {
        (void)drive, (void)exclusive;
        return 0;
    }
    virtual void unlockDrive(int drive) { (void)drive; }

    // How many times the searches so far passed over an entry that may be a
    // file the user chose (a name with no DOS form, one that holds a character
    // DOS does not allow or that another name of its directory equals in upper
    // case, an entry that cannot be examined), each with its warning line.
    // Entries that are no files to back up (the run's own files, the media of
    // its backup drives, FIFOs, sockets, devices, links to directories) do
    // not count.
    virtual std::uint64_t passedOverFiles() { return 0; }

    // A backup's size estimate and its walk over the same sources: while on,
    // a search for every entry of a directory ("*.*") that an earlier search
    // of this stretch made there may give what that one found instead of
    // reading the directory again (its dates, sizes and attributes as they
    // were then; the run's own files are still passed over). That ends for a
    // directory where the run itself creates, deletes, renames or sets the
    // attributes of an entry, and for all of them at every disk change,
    // retry and disk-error dialogue, and when it is turned off.
    virtual void keepSearches(bool keep) { (void)keep; }
};

// ---------------------------------------------------------------------------
// Console

class Console {
public:
    virtual ~Console() = default;

    // One key, without echo and without waiting for Enter. ESC is 27. A key that
    // is no character (arrow, function key) is 0. Once the input has ended every
    // read gives ESC and inputEnded() is true.
    virtual int readKey() = 0;
    // SIGINT or SIGTERM asked the run to end. From then on every key read
    // gives ESC at once and inputEnded() is true, so that prompts, dialogues
    // and waits give up and the command ends through its own abort path.
    virtual bool interrupted() { return false; }
    // DOS 0Bh: is a key waiting? Only ever true for a keyboard; piped answers
    // are kept for the prompts.
    virtual bool keyWaiting() = 0;
    virtual bool inputEnded() = 0;

    // DOS text to standard output and to the error stream, in program order.
    virtual void writeOut(std::string_view text) = 0;
    virtual void writeErr(std::string_view text) = 0;
    // A host path within a line of the error stream, shown as the host spells
    // it (in the host's encoding, not as DOS text): control characters and
    // bytes that are not valid in that encoding show as '?', so that a name
    // cannot drive the terminal.
    virtual void writeErrHost(std::string_view hostText) = 0;
    // Long work's progress: `done` bytes of `total` (0 when the total is not
    // known), with `item` (DOS text: the file or the volume in hand). Cheap
    // to call often: only at a terminal's error stream, and a few times a
    // second at most, does it show as one line, which any other output
    // erases first; into a pipe or a file it shows nothing.
    virtual void progress(std::string_view item, std::int64_t done, std::int64_t total) = 0;

    // The command shell (COMSPEC, else SHELL, else /bin/sh) with the program's
    // terminal, waited for. 0 when it ran, -1 when it could not be started or
    // when there is no terminal to give it.
    virtual int runShell() = 0;
};

// ---------------------------------------------------------------------------
// Clock

struct LocalTime {
    std::uint16_t year = 1980;
    std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime now() = 0;             // local date and time of day
    virtual std::int64_t seconds() = 0;      // calendar time in whole seconds
    virtual void sleepMilliseconds(int milliseconds) = 0;
};

// ---------------------------------------------------------------------------
// Memory blocks, counted in 16-byte paragraphs as DOS does.

struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

struct MemoryBlock {
    std::unique_ptr<std::uint8_t, FreeDeleter> data;
    std::uint32_t size = 0;  // bytes
    explicit operator bool() const noexcept { return data != nullptr; }
    std::span<std::uint8_t> bytes() const noexcept { return {data.get(), size}; }
};

class Memory {
public:
    virtual ~Memory() = default;
    // Never throws: an empty block when the request is refused. The block's
    // bytes are zeroed.
    virtual MemoryBlock allocate(std::uint32_t paragraphs) = 0;
};

// ---------------------------------------------------------------------------
// The installed services.

// The critical-error hook, as DOS calls INT 24h: the DOS error code, and an AX
// value whose bit 15 is set when the error is not a disk error and whose low
// byte is the drive (0 for A:).
using CriticalErrorHook = void (*)(std::uint16_t code, std::uint16_t ax);

// Why a directory search passed an entry over.
enum class PassedOver : std::uint8_t {
    notAnEntry,          // a FIFO, socket, device, dangling link, link to a directory
    writtenByRun,        // a volume or the temporary file that this run is writing
    noDosName,           // the host name has no CP932 form that converts back to it
    forbiddenCharacter,  // the name holds a character DOS does not allow
    sameInUpperCase,     // another name of the directory is the same in upper case
    // The media of a backup drive (detail: its letter): the directory of a
    // dir: drive, the image of an image: drive, the folder of a pile.
    filesOfBackupDrive,
    diskOfBackupDrive,
    disksOfBackupDrive,
    cannotBeExamined,    // listed but not examined (detail: the host's words)
};

// The program's line about an entry passed over, in its language: `path` is
// a host path (host encoding, for Console::writeErrHost) when `hostPath` is
// set, else a DOS path; `detail` is host text, empty where `why` has none.
using PassOverHook = void (*)(std::string_view path, bool hostPath, PassedOver why, std::string_view detail);

struct Platform {
    FileSystem* fileSystem = nullptr;
    Console* console = nullptr;
    Clock* clock = nullptr;
    Memory* memory = nullptr;
    CriticalErrorHook criticalErrorHook = nullptr;
    PassOverHook passOverHook = nullptr;
    // The threads a packed backup packs with (TOVA_THREADS, else the machine's
    // cores); 1 packs in the writing thread itself. Only the program's own
    // flow calls the services above: they are never called from those threads.
    unsigned packingThreads = 1;
};

Platform& platform();
inline FileSystem& fileSystem() { return *platform().fileSystem; }

// The processor's hint inside a loop that waits for another thread by looking
// again and again (a short spin before a sleep).
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
inline Console& console() { return *platform().console; }
inline Clock& systemClock() { return *platform().clock; }
inline Memory& memory() { return *platform().memory; }

// DOS critical-error codes that backends report.
namespace dosError {
inline constexpr std::uint16_t writeProtect = 0;
inline constexpr std::uint16_t notReady = 2;
inline constexpr std::uint16_t sectorNotFound = 8;
inline constexpr std::uint16_t writeFault = 10;
inline constexpr std::uint16_t readFault = 11;
inline constexpr std::uint16_t generalFailure = 12;
}  // namespace dosError

// Called by a file system before it returns a disk error on `drive`.
void raiseDiskError(int drive, std::uint16_t code);
// Called by a file system for each entry that a search passes over.
void reportPassedOver(std::string_view path, bool hostPath, PassedOver why, std::string_view detail = {});

// ---------------------------------------------------------------------------
// DOS text

// A Shift-JIS (CP932) lead byte: the first byte of a double-byte character.
inline constexpr bool isLeadByte(std::uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
// A byte that can be the second byte of a double-byte character (0x40 to
// 0xFC but 0x7F); below 0x40 a byte is always a character of its own.
inline constexpr bool isTrailByte(std::uint8_t c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

// a-z to A-Z, on one byte; never the locale's toupper.
inline constexpr std::uint8_t upperByte(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// A path or name in upper case as a FAT file system stores it: a-z on
// characters of their own only, the second byte of a double-byte character
// never touched. (A -x rule is upper-cased another way: run/shift_jis.h.)
void upperPathInPlace(std::string& path);
std::string upperPath(std::string_view path);

// One part of a path taken into `parts` as every drive resolves it: an empty
// part and "." name nothing, ".." takes back the part before it (never above
// the root), any other part is added.
template <class Parts>
void takePathPart(std::string_view part, Parts& parts) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        return;
    }
    parts.emplace_back(part);
}

// ---------------------------------------------------------------------------
// Text from the host

// One command-line argument, converted from the locale's encoding to CP932.
struct Argument {
    std::string text;
    bool convertible = true;  // false: the argument has no CP932 form
};

// Converts text in the locale's encoding (a control-file line) to CP932; false
// when it is not valid in that encoding (the caller then takes the bytes as
// they stand: a file written on DOS).
bool hostTextToDos(std::string_view host, std::string& dos);

}  // namespace tova
