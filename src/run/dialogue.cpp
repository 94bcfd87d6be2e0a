/*
 * Carries the program's talk with the user: formatted text goes out through the console, and keys
 * come in through takeKey, which counts them. Disk errors take two steps: onCriticalError records
 * the error in diskError while the DOS call fails, and diskErrorDialogue later shows it and asks
 * whether to retry. Progress and the shortfall mark are kept in file-wide state, so callers need
 * pass nothing along. Prompts check for ended input after reading a key, so that a question cannot
 * repeat for ever.
 */
#include "run/dialogue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "platform/dos.h"
#include "run/dialogue_messages.h"
#include "run/options.h"
#include "run/shift_jis.h"

namespace tova {

DiskErrorState diskError;

namespace {

// Stays set across commands until clearShortfall, so one shortfall marks the whole run.
bool shortfall = false;

// There is one progress record for the program; ProgressPhase saves and restores it for work
// nested inside other work.
struct Progress {
    std::int64_t total = 0, done = 0;
    std::string item;
} progressNow;

int upperKey(int key) { return upperByte(static_cast<std::uint8_t>(key)); }

// Formats into a small buffer first and turns to the heap only for longer text. A result of 255
// bytes fits beside its NUL; one of 256 is formatted again. A format error gives an empty string.
std::string vformat(const char* format, std::va_list args) {
    char small[256];
    std::va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        // One byte more than the text, for the NUL that vsnprintf writes; the resize after it
        // takes that byte off again.
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

void write(Stream stream, std::string_view text) {
    if (stream == Stream::out)
        outText(text);
    else
        errText(text);
}

}  // namespace

std::string_view msg(std::string_view english, std::string_view japanese) {
    return options.japanese && !japanese.empty() ? japanese : english;
}

void outText(std::string_view text) { console().writeOut(text); }
void errText(std::string_view text) { console().writeErr(text); }

std::string textf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void outf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    outText(vformat(format, args));
    va_end(args);
}

void errf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    errText(vformat(format, args));
    va_end(args);
}

void bell() { outText("\a"); }

void progressBegin(std::int64_t total, std::string_view item) {
    progressNow.total = std::max<std::int64_t>(total, 0);
    progressNow.done = 0;
    progressNow.item.assign(item);
}

void progressItem(std::string_view item) { progressNow.item.assign(item); }

void progressAdvance(std::int64_t bytes) {
    progressNow.done += bytes;
    console().progress(progressNow.item, progressNow.done, progressNow.total);
}

// The members copy the outer progress before progressBegin overwrites it. The destructor puts it
// back unchanged, so bytes done inside the phase do not count towards the outer work.
ProgressPhase::ProgressPhase(std::int64_t total)
    : total_(progressNow.total), done_(progressNow.done), item_(progressNow.item) {
    progressBegin(total);
}

ProgressPhase::~ProgressPhase() {
    progressNow.total = total_;
    progressNow.done = done_;
    progressNow.item = std::move(item_);
}

void noteShortfall() { shortfall = true; }
bool shortfallNoted() { return shortfall; }
void clearShortfall() { shortfall = false; }

std::string displayName(std::string_view name) {
    std::string shown;
    appendDisplayName(shown, name);
    return shown;
}

void appendDisplayName(std::string& out, std::string_view name) {
    const std::size_t at = out.size();
    out.append(name);
    // Starts at the old end, so line feeds or other controls already in `out` are kept. Bytes from
    // 0x80 up pass, and no Shift-JIS second byte lies in the replaced ranges, so double-byte
    // characters stay whole.
    for (std::size_t i = at; i < out.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(out[i]);
        if (b < 0x20 || b == 0x7F) out[i] = '?';
    }
}

// Runs inside the failing DOS call: it only records what happened.
void onCriticalError(std::uint16_t code, std::uint16_t ax) {
    diskError.pending = true;
    // Bit 15 of ax marks an error that is not a disk's: the drive becomes -1 and the earlier code
    // stays. Otherwise the low byte is the drive, so 0x0001 is B:.
    if (ax & 0x8000) {
        diskError.drive = -1;
    } else {
        diskError.drive = static_cast<std::int16_t>(ax & 0xFF);
        diskError.code = code;
    }
}

static_assert(std::size(text::passedOver) == static_cast<std::size_t>(PassedOver::cannotBeExamined) + 1,
              "one line for each reason");

void onPassedOver(std::string_view path, bool hostPath, PassedOver why, std::string_view detail) {
    std::string_view line = msg(text::passedOver[static_cast<std::size_t>(why)]);
    // The path where the first %s stands, the detail where a second one does.
    for (int field = 0;; ++field) {
        // When no %s is left, `at` is npos, so substr gives the whole remainder and the loop ends
        // after writing it.
        const std::size_t at = line.find("%s");
        errText(line.substr(0, at));
        if (at == std::string_view::npos) break;
        line.remove_prefix(at + 2);
        // Host text is shown as the host spells it, not as DOS text.
        if (field > 0)
            console().writeErrHost(detail);
        else if (hostPath)
            console().writeErrHost(path);
        else
            errText(displayName(path));
    }
}

int diskErrorDialogue(int drive) {
    diskError.pending = false;
    bell();
    // An error recorded for another drive than the caller's is shown with its raw drive and code,
    // since the messages for the caller's drive would mislead.
    if (diskError.drive == drive) {
        const Message& line = diskError.code == dosError::notReady         ? text::driveNotReady
                              : diskError.code == dosError::sectorNotFound ? text::sectorNotFound
                                                                           : text::otherDiskError;
        errf(msg(line).data(), 'A' + drive);
        diskError.drive = -1;
    } else {
        errText(msg(text::errorElsewhere));
        errf(text::errorLocation.data(), int{diskError.drive}, int{diskError.code});
    }
    errText(msg(text::diskErrorChoice));
    int key = takeKey();
    errText("\n");
    // ESC returns before the code is cleared; only a retry resets it to 0.
    if (key == escKey) return -1;
    // A shell that cannot start (no terminal, no COMSPEC) makes D a plain retry.
    if (upperKey(key) == 'D') (void)console().runShell();
    diskError.code = 0;
    return 0;
}

namespace {
std::uint64_t keysTaken = 0;
}  // namespace

int takeKey() {
    ++keysTaken;
    return console().readKey();
}

std::uint64_t keysRead() { return keysTaken; }

bool interruptRequested() { return console().interrupted(); }

int checkAbortKey(std::string_view japaneseQuestion) {
    // The interrupt is tested before the keyboard, so a signal ends the copy even when no key
    // waits.
    if (interruptRequested()) return -1;
    if (!console().keyWaiting()) return 0;
    // A waiting key other than ESC is taken and dropped, and the copy goes on.
    if (takeKey() != escKey || console().inputEnded()) return 0;
    for (;;) {
        errText(msg(text::abortQuestion, japaneseQuestion));
        int key = takeKey();
        // Input that has ended answers N: the copy goes on rather than asking for ever.
        if (console().inputEnded()) key = 'N';
        switch (upperKey(key)) {
        case 'Y':
            errText("Y\n");
            return -1;
        case 'N':
            errText("N\n");
            return 0;
        default:
            errText("\n");
        }
    }
}

void reportAborted() {
    std::string_view line;
    switch (options.command) {
    case CommandKind::List: line = "List aborted.\n"; break;
    case CommandKind::Restore: line = "Restore aborted.\n"; break;
    case CommandKind::Extract: line = "Extract aborted.\n"; break;
    case CommandKind::Append: line = "Append aborted.\n"; break;
    case CommandKind::Delete: line = "Delete aborted.\n"; break;
    case CommandKind::Undelete: line = "Undelete aborted.\n"; break;
    case CommandKind::Renew: line = "Renew aborted.\n"; break;
    // Commands without a line here, such as Backup, print nothing.
    default: return;
    }
    errText(line);
}

int waitForKey(std::string_view prompt) {
    errText(prompt);
    int key = takeKey();
    errText("\n");
    return key == escKey ? -1 : 0;
}

// The input-ended test follows the read, because only the read can show that the input is over.
// Both cases of a letter count, as upperKey folds them before the echo; any other key asks again.
bool askYesNo(std::string_view question, Stream stream, bool ring, const char* echoFormat) {
    for (;;) {
        if (ring) bell();
        write(stream, question);
        int key = upperKey(takeKey());
        // Input that has ended answers N: keep the file, do not ignore, change nothing.
        if (console().inputEnded()) key = 'N';
        // A control key (ESC, an arrow or function key) echoes as '?': sent
        // to the terminal as it is, it would begin a control sequence of its
        // own and swallow the question that comes next.
        errf(echoFormat, key < 0x20 || key == 0x7F ? '?' : key);
        if (key == 'Y') return true;
        if (key == 'N') return false;
    }
}

}  // namespace tova
