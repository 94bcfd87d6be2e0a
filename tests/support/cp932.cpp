/*
 * Converts through iconv and throws when the converter is lacking or a character has no CP932
 * form.
 */
#include "support/cp932.h"

#include <iconv.h>

#include <stdexcept>

namespace tova::test {

std::string sjis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932 conversion");
    // CP932 needs at most two bytes per character, so this room suffices; outLeft later tells how
    // much to trim.
    std::string out(utf8.size() * 2 + 8, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* dst = out.data();
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("no CP932 form: " + utf8);
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace tova::test
