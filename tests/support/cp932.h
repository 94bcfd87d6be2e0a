// The Shift-JIS (CP932) bytes of a UTF-8 text: what the program writes for a
// Japanese message, so that tests can state the expected text readably.
#pragma once

#include <string>

namespace tova::test {

std::string sjis(const std::string& utf8);

}  // namespace tova::test
