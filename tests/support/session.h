// A whole-program run answered the way a user answers: the program's prompts
// are read as they come (both streams in one pipe, in order) and each gets
// its key. The run can be cut by a signal at a fixed point of its work: just
// after its Nth change to a file (a write, a create, a rename, a delete, a
// stamp, an attribute), counted by tracing its system calls, so that a cut
// can be repeated exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run.h"

namespace tova::test {

// A prompt (the text the output ends with while the program waits) and the
// key that answers it.
using Answer = std::pair<std::string_view, char>;

// Y to "Ignore ?" after a disk that does not follow, any key to change disks
// and to let the damaged-volume scan look, ESC where a volume cannot be found
// (the pile has no more disks) or a disk error persists.
const std::vector<Answer>& userAnswers();

// The status a sanitized build ends with when its sanitizer finds a fault
// (set for the run; 1, the default, is a status of the program's own).
inline constexpr int sanitizerStatus = 86;

struct Cut {
    int signal = 0;  // 0: the run is not cut
    int after = 0;   // changes to files that the run makes before the signal
};

struct SessionResult {
    int status = -1;       // exit status; -1 when ended by a signal or not at all
    int endSignal = 0;     // the signal that ended it, if one did
    bool timedOut = false;
    bool stalled = false;  // waited at a prompt that no answer fits
    std::string output;    // both streams
    int changes = 0;       // changes to files it made (counted only when traced)
    bool cut = false;      // the signal was sent
    std::string lastChange;  // the call and file of the change before the cut
    bool traceFailed = false;
};

// Runs build/tova with `run.args` and `run.env` (a clean environment as
// runTova makes it; `run.input` is not used), answering prompts from
// `answers` until `keyLimit` keys were given (then standard input ends).
// With `traced`, every change to a file is counted; with a cut, the signal is
// sent right after the cut's change and the run left to end by itself.
SessionResult runSession(const Run& run, const std::vector<Answer>& answers, bool traced = false,
                         Cut cut = {}, int keyLimit = 200);

// Whether this host lets a test trace its child's system calls.
bool tracingWorks();

}  // namespace tova::test
