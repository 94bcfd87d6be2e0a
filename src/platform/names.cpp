/*
 * Handles names as CP932 characters, not bytes, because the second byte of a pair can equal a
 * backslash or a letter, and converts them to and from the host's encoding with iconv. The path
 * functions step through text by charLength. NameCodec holds a Converter for each direction and
 * accepts a host name only if it survives the round trip; display substitutes '?' where that
 * fails. Conversion changes the iconv handle and scratch_, so calls on one object must not
 * overlap.
 */
#include "platform/names.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

#include "platform/dos.h"

namespace tova::names {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Judges by the first byte alone. A continuation byte, 0xC0, 0xC1 and anything above 0xF4 count as
// 1, so a caller passing over bad input moves on by one byte.
std::size_t utf8SequenceLength(std::uint8_t c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// The length of the valid UTF-8 character at `i` (shortest form, no
// surrogate, at most U+10FFFF) with its code point, or 0.
std::size_t utf8CharacterAt(std::string_view s, std::size_t i, std::uint32_t& code) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    const std::size_t n = utf8SequenceLength(lead);
    if (n == 1) {
        code = lead;
        return lead < 0x80 ? 1 : 0;
    }
    if (i + n > s.size()) return 0;
    // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // E3 81 82 gives 3, then 0xC1, then 0x3042.
    code = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // `least` is indexed by length and refuses overlong forms: E0 80 80 decodes to 0, below the
    // 0x800 that three bytes must reach.
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

}  // namespace tova::names

namespace tova {

void upperPathInPlace(std::string& path) {
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t n = names::charLength(path, i);
        // Pairs are left alone: their second byte may lie in the range of a-z, and changing it
        // would make another character.
        if (n == 1) path[i] = static_cast<char>(upperByte(static_cast<std::uint8_t>(path[i])));
        i += n;
    }
}

std::string upperPath(std::string_view path) {
    std::string upper(path);
    upperPathInPlace(upper);
    return upper;
}

}  // namespace tova

namespace tova::names {

// The parts are views into `path`, whose storage must outlive them. `\A\` gives "", "A" and ""; an
// empty path gives one empty part.
std::vector<std::string_view> splitDosPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t n = charLength(path, i);
        if (n == 1 && isSeparator(path[i])) {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
        i += n;
    }
    parts.push_back(path.substr(start));
    return parts;
}

// Scans from the front, since a byte met from the end cannot be told from the second half of a
// pair.
std::size_t lastSeparator(std::string_view path) {
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t n = charLength(path, i);
        if (n == 1 && isSeparator(path[i])) last = i;
        i += n;
    }
    return last;
}

bool hasWildcard(std::string_view component) {
    // '*' and '?' lie below 0x40 and so are never second bytes.
    return component.find_first_of("*?") != std::string_view::npos;
}

// Greedy matching that goes back only to the latest star. For *B against ABAB, the star first
// takes A and B matches, but name is left over; the star then grows to ABA and the last B matches.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
    // Matched as text, this pattern would demand a dot and miss a name such as README.
    if (pattern == "*.*") return true;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0, n = 0, starP = none, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the place after the star and lets the star take nothing at first; a later
            // star replaces this one as the point of return.
            starP = ++p;
            starN = n;
            continue;
        }
        std::size_t nl = charLength(name, n);
        if (p < pattern.size()) {
            std::size_t pl = charLength(pattern, p);
            if (pattern[p] == '?') {
                ++p;
                n += nl;
                continue;
            }
            bool same = pl == nl && (pl == 2 ? pattern.substr(p, 2) == name.substr(n, 2)
                                             : upperByte(static_cast<std::uint8_t>(pattern[p])) ==
                                                   upperByte(static_cast<std::uint8_t>(name[n])));
            if (same) {
                p += pl;
                n += nl;
                continue;
            }
        }
        if (starP == none) return false;
        // The star takes one more whole character, so that a retry does not start on the second
        // byte of a pair.
        starN += charLength(name, starN);
        n = starN;
        p = starP;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up. Stars left over match nothing, so A* takes A; any other rest of the
    // pattern means no match.
    return p == pattern.size();
}

bool isAllowedDosName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t n = charLength(name, i);
        // Pairs are not tested against the list, as their second byte may be 0x5C or 0x7C without
        // being a backslash or a bar.
        if (n == 1) {
            auto c = static_cast<std::uint8_t>(name[i]);
            switch (c) {
            case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '/':
                return false;
            default:
                if (c < 0x20 || c == 0x7F) return false;
            }
            if (isLeadByte(c)) return false;  // a lead byte with nothing after it
        }
        i += n;
    }
    return true;
}

void maskControls(std::string& text) {
    for (auto& c : text)
        if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) c = '?';
}

std::string shownHostText(std::string_view host, std::string_view encoding) {
    std::string out;
    out.reserve(host.size());
    const std::string set = upperPath(encoding);
    if (set == "UTF-8" || set == "UTF8") {
        for (std::size_t i = 0; i < host.size();) {
            std::uint32_t code = 0;
            const std::size_t n = utf8CharacterAt(host, i, code);
            if (n == 0 || code < 0x20 || (code >= 0x7F && code < 0xA0))
                out += '?';
            else
                out.append(host.substr(i, n));
            // After a bad byte the scan resumes at the very next one, so a valid character behind
            // it is still shown.
            i += n == 0 ? 1 : n;
        }
    } else if (isShiftJis(encoding)) {
        for (std::size_t i = 0; i < host.size(); ++i) {
            const auto b = static_cast<std::uint8_t>(host[i]);
            if (isLeadByte(b) && i + 1 < host.size() && isTrailByte(static_cast<std::uint8_t>(host[i + 1]))) {
                // The i++ passes the first byte and the loop's own ++i the second.
                out.append(host.substr(i++, 2));
            } else if ((b >= 0x20 && b < 0x7F) || (b >= 0xA1 && b <= 0xDF)) {
                out += static_cast<char>(b);
            } else {
                out += '?';
            }
        }
    } else {
        Converter same(encoding, encoding);
        // Converting an encoding to itself leaves valid text as it is and exposes bytes iconv
        // refuses. If iconv does not know the encoding, the text is copied and only its controls
        // are masked.
        same.convertLossy(host, out, "?");
        maskControls(out);
    }
    return out;
}

// Reads the locale in force at the call, so setlocale must come first; until then the C locale's
// answer turns into UTF-8 here.
std::string localeCodeset() {
    std::string set = nl_langinfo(CODESET);
    if (set.empty() || set == "ANSI_X3.4-1968" || set == "ASCII" || set == "US-ASCII" ||
        set == "646")
        return "UTF-8";
    return set;
}

// Dropping '-' and '_' and ignoring case lets Shift_JIS, shift-jis and SJIS spellings meet in a
// short list.
bool isShiftJis(std::string_view codeset) {
    std::string s;
    for (char c : codeset)
        if (c != '-' && c != '_') s += static_cast<char>(upperByte(static_cast<std::uint8_t>(c)));
    return s == "SHIFTJIS" || s == "SJIS" || s == "CP932" || s == "WINDOWS31J" || s == "MS932" ||
           s == "IBM932" || s == "IBM943";
}

// iconv_open takes the target first, and needs the copies because a string_view may lack a
// terminating zero. Its failure value equals invalid().
Converter::Converter(std::string_view from, std::string_view to)
    : handle_(iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}

Converter::~Converter() {
    if (valid()) iconv_close(static_cast<iconv_t>(handle_));
}

bool Converter::convert(std::string_view in, std::string& out) {
    out.clear();
    if (!valid()) return false;
    auto cd = static_cast<iconv_t>(handle_);
    // Returns the handle to its initial state, which an earlier call that failed midway may not
    // have left.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char buffer[1024];
    while (srcLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        // E2BIG only means that the buffer is full: src has advanced and the loop goes on. On any
        // other error `out` keeps the part already converted.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
        // glibc counts characters converted "irreversibly" (to a substitute);
        // a name that changed on the way is not the same name.
        if (r != static_cast<std::size_t>(-1) && r > 0) return false;
    }
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    // Lets a stateful target encoding write its closing shift sequence.
    if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1)) return false;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    return true;
}

// Appends to `out` without clearing it, unlike convert. With no valid handle the input is copied
// unconverted.
void Converter::convertLossy(std::string_view in, std::string& out, std::string_view replacement,
                             Source source) {
    if (!valid()) {
        out.append(in);
        return;
    }
    auto cd = static_cast<iconv_t>(handle_);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char buffer[4096];
    while (srcLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ or EINVAL (a character cut at the end): replace and step on.
        auto c = static_cast<std::uint8_t>(src[0]);
        std::size_t skip = 1;
        if (source == Source::utf8) {
            skip = utf8SequenceLength(c);
        } else if (source == Source::cp932 && isLeadByte(c) && srcLeft >= 2) {
            auto t = static_cast<std::uint8_t>(src[1]);
            if (isTrailByte(t)) skip = 2;
        }
        // A character cut at the end may announce more than is left: a lone E3 asks for 3 with
        // srcLeft at 1. Unclamped, the unsigned srcLeft would wrap.
        if (skip > srcLeft) skip = srcLeft;
        out.append(replacement);
        src += skip;
        srcLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
}

namespace {

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
bool printableAscii(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

// Members are initialised in the order the class declares them; encoding_ must stay first, as the
// others read it.
NameCodec::NameCodec(std::string hostEncoding)
    : encoding_(hostEncoding.empty() ? localeCodeset() : std::move(hostEncoding)),
      identity_(upperPath(encoding_) == "CP932"),
      toDos_(encoding_, "CP932"),
      toHost_("CP932", encoding_) {
    // Most names are plain ASCII. Where each printable ASCII character is
    // itself in both encodings, both ways, such a name converts to itself
    // and iconv need not be asked.
    asciiSame_ = toDos_.valid() && toHost_.valid();
    std::string out;
    for (char c = 0x20; asciiSame_ && c <= 0x7E; ++c) {
        const std::string one(1, c);
        // One character that differs, such as 0x5C read as a yen sign, turns the shortcut off for
        // every name.
        asciiSame_ = toDos_.convert(one, out) && out == one && toHost_.convert(one, out) && out == one;
    }
}

bool NameCodec::toDos(std::string_view host, std::string& dos) {
    if (asciiSame_ && printableAscii(host)) {
        dos.assign(host);
        return true;
    }
    if (identity_) {
        dos.assign(host);
        // With nothing to convert, this run only tests validity; its output goes to scratch_ and
        // is not used.
        return toHost_.convert(host, scratch_);  // valid CP932 at all
    }
    if (!toDos_.convert(host, dos)) return false;
    // Several host characters may share one CP932 form; only the one that comes back unchanged is
    // accepted. On false, `dos` may still be filled.
    return toHost_.convert(dos, scratch_) && scratch_ == host;
}

bool NameCodec::toHost(std::string_view dos, std::string& host) {
    if (asciiSame_ && printableAscii(dos)) {
        host.assign(dos);
        return true;
    }
    if (identity_) {
        host.assign(dos);
        return toHost_.convert(dos, scratch_);
    }
    return toHost_.convert(dos, host);
}

std::string NameCodec::display(std::string_view host) {
    std::string out;
    if (identity_ || toDos(host, out)) {
        if (identity_) out.assign(host);
    } else if (upperPath(encoding_) == "UTF-8") {
        // Character by character: one that would come back as another (a wave
        // dash as a fullwidth tilde, a yen sign as a backslash) shows as '?',
        // as one with no form at all does, so a message never names a path
        // that is not there.
        out.clear();
        std::string one;
        for (std::size_t i = 0; i < host.size();) {
            const auto lead = static_cast<std::uint8_t>(host[i]);
            std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            // Cuts a character that runs past the end, so that i stops exactly at host.size().
            n = std::min(n, host.size() - i);
            if (toDos(host.substr(i, n), one))
                out += one;
            else
                out += '?';
            i += n;
        }
    } else {
        out.clear();
        toDos_.convertLossy(host, out, "?", Converter::Source::bytes);
    }
    // Comes last because control characters pass through all the branches above.
    maskControls(out);
    return out;
}

}  // namespace tova::names

namespace tova {

bool hostTextToDos(std::string_view host, std::string& dos) {
    // Made at the first use, after the entry has set the locale.
    static names::Converter converter(names::localeCodeset(), "CP932");
    return converter.convert(host, dos);
}

}  // namespace tova
