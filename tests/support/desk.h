// A user's desk for whole-program scenarios: a tree C:\D of six files of 8000
// bytes below a fresh directory, the floppies of A: beside it, runs of the
// program over them, the set backed up and restored.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/backup_set.h"
#include "support/run.h"

namespace tova::test {

struct Desk {
    TempDir dir;
    std::map<std::string, std::string> files;  // F0 .. F5 by name

    Desk();

    // `tova ARGS` with `input` as answers, A: on the floppies (of 30000 bytes
    // unless `aCapacity` says otherwise: ",fd1440", "" for no bound) and C:
    // on `cRoot` below the desk.
    Run command(std::vector<std::string> args, std::string input, std::string aCapacity = ",30000",
                std::string cRoot = "c") const;

    // The set of C:\D on A:, its volumes dated three days back as an older
    // backup's are: a change made now can no longer share their stamp.
    std::vector<SetVolume> backUp();

    // Every file of the set restored into an empty C:, with no question
    // ("Confirm disk" above all); each of `expected` comes back as it was.
    void expectWholeRestore(const std::vector<std::string>& expected);
};

}  // namespace tova::test
