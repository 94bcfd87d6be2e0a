// Console dialogue: the two streams, the language, the bell, keys, yes/no
// questions, the abort key and the disk-error dialogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

namespace tova {

struct DiskErrorState {
    bool pending = false;
    std::int16_t drive = -1;
    std::uint16_t code = 0;
};

extern DiskErrorState diskError;

// Installed as the platform's critical-error hook by the entry.
void onCriticalError(std::uint16_t code, std::uint16_t ax);

// Installed as the platform's pass-over hook by the entry: the line that
// names an entry a search passed over, in the language of the moment.
void onPassedOver(std::string_view path, bool hostPath, PassedOver why, std::string_view detail);

// 0: the caller retries its operation; -1: it gives up.
int diskErrorDialogue(int drive);

// Called between blocks of a copy. 0 goes on, -1 aborts. After SIGINT or
// SIGTERM the answer is -1 at once, as if ESC and Y had been typed.
int checkAbortKey(std::string_view japaneseQuestion);

// SIGINT or SIGTERM asked the run to end: a long loop gives up at its next
// safe point through the command's own abort path (its abort line, the open
// volume closed and stamped), and the run ends with status 255.
bool interruptRequested();

// The "... aborted." line of the running command (English only).
void reportAborted();

enum class Stream : std::uint8_t { out, err };

// A key of the user's, read for a dialogue or a prompt: every key the
// program reads goes through here, so that keysRead() tells whether the run
// waited on the user (who may have changed the disks meanwhile) between two
// points.
int takeKey();
std::uint64_t keysRead();
// The key that ends a prompt or a dialogue.
inline constexpr int escKey = 27;

// Prompt (already in the chosen language) to the error stream, one key, "\n".
// 0 goes on, -1 for ESC.
int waitForKey(std::string_view prompt);

// Asks until the key is Y or N, echoing every key with `echoFormat` (a printf
// format with one %c, such as " %c\n") on the error stream; rings the bell
// before each asking when `bell` is set. True for Y. When the input has ended
// the answer is N.
bool askYesNo(std::string_view question, Stream stream, bool bell, const char* echoFormat);

// The message in the language of the moment: `japanese` when -j is in force.
// A message without a Japanese text (an empty one) stays English.
std::string_view msg(std::string_view english, std::string_view japanese);

// One message in both languages; the Japanese text is Shift-JIS bytes.
struct Message {
    std::string_view english;
    std::string_view japanese;
};
inline std::string_view msg(const Message& m) { return msg(m.english, m.japanese); }

// Console text.
void outText(std::string_view text);
void errText(std::string_view text);
void outf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void errf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void bell();  // BEL to standard output
// printf into a string, for a prompt that askYesNo or waitForKey shows.
std::string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The progress of long work, which the console shows at a terminal: a piece
// of work of `total` bytes (0 when that is not known) begins, with `item` in
// hand; the item changes (the next file); bytes are done.
void progressBegin(std::int64_t total, std::string_view item = {});
void progressItem(std::string_view item);
void progressAdvance(std::int64_t bytes);

// A piece of work inside another (the copy of the temporary file inside a
// backup): its own progress while it lasts, then the other's again.
class ProgressPhase {
public:
    explicit ProgressPhase(std::int64_t total);
    ~ProgressPhase();
    ProgressPhase(const ProgressPhase&) = delete;
    ProgressPhase& operator=(const ProgressPhase&) = delete;

private:
    std::int64_t total_, done_;
    std::string item_;
};

// Something the user asked for was not saved, or not restored as archived (a
// CRC error, an incomplete file, a skipped piece, a file passed over, a source
// that does not exist...): the command still ends "Complete.", but the run
// ends with exit status 1, so that a script can tell. The entry clears the
// mark at the start of a run; a control file's lines add to it.
void noteShortfall();
bool shortfallNoted();
void clearShortfall();

// A name read from an archive, made safe to show: control characters (below
// 0x20, and 0x7F) become '?'.
std::string displayName(std::string_view name);
// The same, added to the end of `out`.
void appendDisplayName(std::string& out, std::string_view name);

}  // namespace tova
