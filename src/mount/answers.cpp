/*
 * Answers the reading code's questions with nobody present: readKey picks the key from the end of
 * the text collected so far, and take hands that text over and leaves it empty.
 */
#include "mount/answers.h"

#include <utility>

#include "archive/scan_messages.h"
#include "run/dialogue.h"

namespace tova::mount {

namespace {

constexpr int escKey = 27;

}  // namespace

int AnsweringConsole::readKey() {
    // Only the tail is compared, so the question must be the last thing written. The note appended
    // below ends that match: a second key read with nothing written in between gets ESC.
    if (said_.ends_with(msg(text::rescueChoice))) {
        said_.append(" [tova-mount answered: look for the next record]");
        return 'S';
    }
    said_.append(" [tova-mount answered ESC, N to a yes/no question]");
    return escKey;
}

std::string AnsweringConsole::take() { return std::exchange(said_, std::string()); }

}  // namespace tova::mount
