#include "front/entry.h"

#include <algorithm>
#include <new>
#include <vector>

#include "backup/backup.h"
#include "front/command_line.h"
#include "front/control.h"
#include "front/entry_messages.h"
#include "reading/edit.h"
#include "reading/list.h"
#include "reading/renew.h"
#include "reading/restore.h"
#include "run/blocks.h"
#include "run/dialogue.h"

namespace tova {

namespace {

constexpr std::uint32_t heapReserveSize = 8192;
constexpr std::uint32_t workAreaMostParagraphs = 4096;
constexpr std::uint32_t workAreaLeastParagraphs = 256;

std::uint32_t paragraphsFor(std::uint32_t bytes) { return (bytes + 15) / 16; }

// The blocks of the run. `blocks` only points into them, and forgets them
// when the run ends.
struct ReservedBlocks {
    MemoryBlock copyBuffer, stagingBuffer, packWindow, packOutput, workArea;
    ~ReservedBlocks() { blocks = {}; }
};

void reserve(MemoryBlock& block, std::uint32_t paragraphs) {
    block = memory().allocate(paragraphs);
    if (!block) options.errorFlags |= ErrNoMemory;
}

void reserveWorkArea(MemoryBlock& block) {
    for (std::uint32_t paragraphs = workAreaMostParagraphs; paragraphs >= workAreaLeastParagraphs;
         paragraphs /= 2) {
        block = memory().allocate(paragraphs);
        if (block) return;
    }
    options.errorFlags |= ErrNoMemory;
}

bool writesTheSet(CommandKind command) {
    switch (command) {
    case CommandKind::Backup:
    case CommandKind::Append:
    case CommandKind::Delete:
    case CommandKind::Undelete:
    case CommandKind::Renew: return true;
    default: return false;
    }
}

bool readsTheSet(CommandKind command) {
    return command == CommandKind::Restore || command == CommandKind::Extract || command == CommandKind::List;
}

// The backup drives of one command, locked from before its first change to
// its end: one writer at a time, and no reader while one writes.
class HeldDrives {
public:
    HeldDrives() = default;
    HeldDrives(const HeldDrives&) = delete;
    HeldDrives& operator=(const HeldDrives&) = delete;
    ~HeldDrives() {
        for (int drive : held_) fileSystem().unlockDrive(drive);
    }
    // 0, or -1 after the line that names a drive another run holds.
    int take(bool exclusive) {
        for (std::size_t i = 0; i < options.driveCount && i < options.drives.size(); ++i) {
            const int drive = options.drives[i];
            if (std::find(held_.begin(), held_.end(), drive) != held_.end()) continue;
            if (fileSystem().lockDrive(drive, exclusive) < 0) {
                errf(msg(text::driveInUse).data(), 'A' + drive);
                return -1;
            }
            held_.push_back(drive);
        }
        return 0;
    }

private:
    std::vector<int> held_;
};

bool needsPackBuffers() {
    switch (options.command) {
    case CommandKind::Restore:
    case CommandKind::Extract:
    case CommandKind::Control: return true;
    default: return options.pack;
    }
}

// A set is written only onto piles whose disks this program names; a pile
// of images named by another tool is read in the order of their names, and a
// command that would write it stops before anything changes, so that a set
// never spans two namings.
int refuseNamedPiles() {
    for (std::uint16_t i = 0; i < options.driveCount && i < options.drives.size(); ++i) {
        const int drive = options.drives[i];
        if (drive >= 0 && fileSystem().namedImagePile(drive)) {
            errf(msg(text::errNamedPile).data(), 'A' + drive);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int programMain(std::span<const Argument> args) {
    // What every tool of the host answers, as a whole argument in the
    // command's place: a dash there is no command letter anyway.
    const std::string_view first = args.size() > 1 ? std::string_view(args[1].text) : std::string_view();
    if (first == "--version") {
        outText("tova " TOVA_VERSION "\n");
        return 0;
    }
    outText(text::title);
    outText("\n");
    if (first == "--help") {
        printUsage();
        return 0;
    }
    platform().criticalErrorHook = onCriticalError;
    platform().passOverHook = onPassedOver;
    resetDefaults();
    startBackupRun();
    clearShortfall();
    startRestoreRun();
    parseCommandLine(args);
    if (options.command == CommandKind::Help) {
        printUsage();
        return 0;
    }

    // Held while the blocks are taken so that the drivers find this much of
    // the heap free for their strings afterwards.
    std::vector<std::uint8_t> heapReserve;
    try {
        heapReserve.resize(heapReserveSize);
    } catch (const std::bad_alloc&) {
        options.errorFlags |= ErrNoMemory;
    }
    ReservedBlocks reserved;
    reserve(reserved.copyBuffer, paragraphsFor(copyBufferSize));
    // Every control-file line may ask for the temporary file.
    if (options.useTempFile || options.command == CommandKind::Control)
        reserve(reserved.stagingBuffer, paragraphsFor(stagingBufferSize));
    if (needsPackBuffers()) {
        reserve(reserved.packWindow, paragraphsFor(packWindowSize));
        // One byte beyond the buffer takes the flag byte the packer may leave
        // there after a short write; it never reaches an archive.
        reserve(reserved.packOutput, paragraphsFor(packOutputSize + 1));
    }
    reserveWorkArea(reserved.workArea);

    if (options.errorFlags != 0) {
        bell();
        printErrorSummary();
        printUsage();
        return -1;
    }

    blocks.copyBuffer = reserved.copyBuffer.bytes().first(copyBufferSize);
    if (reserved.stagingBuffer) blocks.stagingBuffer = reserved.stagingBuffer.bytes().first(stagingBufferSize);
    if (reserved.packWindow) blocks.packWindow = reserved.packWindow.bytes().first(packWindowSize);
    if (reserved.packOutput) blocks.packOutput = reserved.packOutput.bytes().first(packOutputSize + 1);
    blocks.workArea = reserved.workArea.bytes();
    blocks.workAreaSize = reserved.workArea.size;
    std::vector<std::uint8_t>().swap(heapReserve);

    std::string programPath = args.empty() ? std::string() : args[0].text;
    int result = runCommand(options.command, programPath);
    // A run broken off is no complete one, even where the command got to its end.
    if (interruptRequested()) return -1;
    if (result == 0) {
        outText(msg(text::complete));
        outText("\n");
        if (shortfallNoted()) return 1;
    }
    return result;
}

int runCommand(CommandKind command, const std::string& programPath) {
    progressBegin(0);
    HeldDrives drives;
    const bool writes = writesTheSet(command);
    if ((writes || readsTheSet(command)) && drives.take(writes) < 0) return -1;
    if (writes && refuseNamedPiles() < 0) return -1;
    switch (command) {
    case CommandKind::Backup: return backupCommand();
    case CommandKind::Append: return backupCommand();
    case CommandKind::Restore: return restoreCommand();
    case CommandKind::Extract: return restoreCommand();
    case CommandKind::List: return listCommand();
    case CommandKind::Delete: return deleteCommand();
    case CommandKind::Undelete: return deleteCommand();
    case CommandKind::Control: return runControlFile(programPath);
    case CommandKind::Renew: return renewCommand();
    case CommandKind::Help: return 0;
    case CommandKind::None: break;
    }
    return -1;
}

void printErrorSummary() {
    struct Line {
        ErrorFlags bit;
        const Message& text;
    };
    static constexpr Line lines[] = {
        {ErrCommand, text::errCommand},   {ErrBadArgument, text::errBadArgument},
        {ErrNoMemory, text::errNoMemory}, {ErrNoDrive, text::errNoDrive},
        {ErrTooManyPaths, text::errTooManyPaths},
    };
    for (const Line& line : lines)
        if (options.errorFlags & line.bit) errText(msg(line.text));
}

void printUsage() { outText(text::usage); }

}  // namespace tova
