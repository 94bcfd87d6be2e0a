// The console tova-mount gives the reading code: nobody sits at it. Every
// question is answered as a user who wants nothing changed would answer it
// (ESC, and N at a yes/no question), except the damaged-volume dialogue,
// which is answered by looking for the next record, as a user recovering a
// set does. Everything the reading code writes, and each answer, is kept for
// the set's report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

namespace tova::mount {

class AnsweringConsole final : public Console {
public:
    int readKey() override;
    bool keyWaiting() override { return false; }
    bool inputEnded() override { return true; }
    void writeOut(std::string_view text) override { said_.append(text); }
    void writeErr(std::string_view text) override { said_.append(text); }
    void writeErrHost(std::string_view hostText) override { said_.append(hostText); }
    void progress(std::string_view, std::int64_t, std::int64_t) override {}
    int runShell() override { return -1; }

    // What was written and answered since the last call (CP932 text), taken.
    std::string take();

private:
    std::string said_;
};

}  // namespace tova::mount
