// DOS names on the host: Shift-JIS (CP932) character boundaries, the
// characters DOS forbids, wildcards, and the conversions between CP932 and the
// host's encoding. (Upper-casing a path and the tidying of its parts are in
// platform/dos.h, for the commands as well.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace tova::names {

using ::tova::isLeadByte;
using ::tova::isTrailByte;
using ::tova::takePathPart;

// Bytes taken by the character that starts at `i` (2 for a lead byte that has
// a byte after it, else 1).
inline std::size_t charLength(std::string_view s, std::size_t i) {
    return isLeadByte(static_cast<std::uint8_t>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

// The components of a DOS path (after any drive prefix), split at `\` and `/`
// that are characters of their own. Empty components are kept as they stand.
std::vector<std::string_view> splitDosPath(std::string_view path);

// Adds the components of `path` to `parts` as every drive resolves them:
// split as splitDosPath splits, empty and "." components dropped, ".." taking
// back the last of `parts` (never above the root). `parts` may begin with
// those of the current directory.
template <class Parts>
void resolvePath(std::string_view path, Parts& parts) {
    for (std::string_view part : splitDosPath(path)) takePathPart(part, parts);
}

// Position of the last separator that is a character of its own, or npos.
std::size_t lastSeparator(std::string_view path);

bool hasWildcard(std::string_view component);

// A search pattern split into its directory (any drive and the last
// separator with it) and its last component, which may hold wildcards.
inline void splitPattern(std::string_view pattern, std::string_view& directory, std::string_view& last) {
    const std::size_t prefix = pattern.size() >= 2 && pattern[1] == ':' ? 2 : 0;
    const std::size_t sep = lastSeparator(pattern.substr(prefix));
    const std::size_t lastStart = sep == std::string_view::npos ? prefix : prefix + sep + 1;
    directory = pattern.substr(0, lastStart);
    last = pattern.substr(lastStart);
}

// `*` any run of characters, `?` one character, `*.*` everything; single-byte
// letters compare without case, double-byte characters exactly.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// The attributes a program sets on an entry; the others (directory, label)
// are what the entry is.
inline constexpr std::uint8_t settableAttributes = attr::readOnly | attr::hidden | attr::system | attr::archive;

// True when a search with the attribute mask `mask` takes an entry with
// `attributes`: hidden, system and directory entries only when asked for.
inline bool maskTakes(std::uint8_t mask, std::uint8_t attributes) {
    return !((attributes & (attr::hidden | attr::system | attr::directory)) & ~mask);
}

// False when a CP932 name holds a character DOS forbids in a name
// (\ : * ? " < > |, a control character) or is "." / "..".
bool isAllowedDosName(std::string_view name);

// Control characters (below 0x20, and 0x7F) become '?', so that text from
// the outside cannot drive the terminal.
void maskControls(std::string& text);

// Host text (a host path) as it may be shown in `encoding`, the host's own:
// spelt as the host has it, with '?' for each control character (C0, DEL and,
// in UTF-8, C1) and each byte that is not valid in that encoding.
std::string shownHostText(std::string_view host, std::string_view encoding);

// The character set of the locale in force, as iconv names it. The C and
// POSIX locales say ASCII; file names there are taken as UTF-8.
std::string localeCodeset();
bool isShiftJis(std::string_view codeset);

// One direction of conversion, with iconv.
class Converter {
public:
    Converter(std::string_view from, std::string_view to);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return handle_ != invalid(); }
    // Strict: false when a character has no form in the target or the input is
    // not valid in the source.
    bool convert(std::string_view in, std::string& out);
    // How the source's characters are told apart when one must be passed over.
    enum class Source : std::uint8_t { bytes, utf8, cp932 };
    // Lossy: each character it cannot convert becomes `replacement` (a whole
    // character when it is valid but has no form in the target, a single byte
    // when it is invalid or cut); never stalls, keeps no state between calls.
    void convertLossy(std::string_view in, std::string& out, std::string_view replacement,
                      Source source = Source::bytes);

private:
    static void* invalid() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }
    void* handle_;
};

// Host names: conversion between the host encoding and CP932, with the rule
// that a name exists on the DOS side only when its CP932 form converts back to
// exactly the same host name.
class NameCodec {
public:
    explicit NameCodec(std::string hostEncoding = {});  // "" = the locale's

    // Host name -> CP932 (not upper-cased); false when it has no round-trip form.
    bool toDos(std::string_view host, std::string& dos);
    // CP932 -> host; false when the bytes are not valid CP932 or have no host form.
    bool toHost(std::string_view dos, std::string& host);
    // For messages: CP932 with '?' for what does not convert and for controls.
    std::string display(std::string_view host);
    const std::string& hostEncoding() const { return encoding_; }

private:
    std::string encoding_;
    bool identity_;
    Converter toDos_, toHost_;
    bool asciiSame_ = false;
    std::string scratch_;
};

}  // namespace tova::names
