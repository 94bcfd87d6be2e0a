// What a Restore says of the files it left incomplete: each stays under a
// temporary name of the form TOVAnnnn.$$$ beside where it belongs, and its
// warning line gives both names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tova::test {

// `text` with the digits of every temporary name written as nnnn, so that a
// whole message can be compared.
std::string anyTemporary(std::string text);

struct Kept {
    std::string file;       // the file's DOS path
    std::string temporary;  // where what came of it stays
};
// The files the English warning lines of `err` name as kept, in order.
std::vector<Kept> keptFiles(std::string_view err);

// Whether the last part of a path has the temporary form.
bool isTemporaryName(std::string_view path);

}  // namespace tova::test
