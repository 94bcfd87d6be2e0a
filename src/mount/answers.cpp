#include "mount/answers.h"

#include <utility>

#include "archive/scan_messages.h"
#include "run/dialogue.h"

namespace tova::mount {

namespace {

constexpr int escKey = 27;

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

int AnsweringConsole::readKey() {
    if (endsWith(said_, msg(text::rescueChoice))) {
        said_.append(" [tova-mount answered: look for the next record]");
        return 'S';
    }
    said_.append(" [tova-mount answered ESC, N to a yes/no question]");
    return escKey;
}

std::string AnsweringConsole::take() { return std::exchange(said_, std::string()); }

}  // namespace tova::mount
