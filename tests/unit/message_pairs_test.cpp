// Every message of the program's tables in both languages: the English and the
// Japanese text take the same printf conversions in the same order (a text
// that took its arguments otherwise would print garbage, or worse, under -j),
// and the Japanese bytes are the Shift-JIS of the readable text that stands in
// the comment above the message. The tables come from the list the build makes
// of every *_messages.h below src/; the test reads those headers' text too, so
// that a table or a message the list missed fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "message_tables.h"
#include "support/cp932.h"

using namespace tova;
using namespace tova::test;
namespace fsys = std::filesystem;

namespace {

bool leadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// The printf conversions of a DOS text in order, as written ("%s", "%02d",
// "%lld", "%%"); a '%' that begins none is "%?". Double-byte characters are
// stepped over whole.
std::vector<std::string> conversions(std::string_view text) {
    auto in = [&](std::size_t j, const char* set) { return j < text.size() && text[j] && std::strchr(set, text[j]); };
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (leadByte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        if (text[i] != '%') continue;
        std::size_t j = i + 1;
        while (in(j, "-+ #0")) ++j;
        while (in(j, "0123456789*")) ++j;
        if (in(j, ".")) {
            ++j;
            while (in(j, "0123456789*")) ++j;
        }
        while (in(j, "hlLjzt")) ++j;
        if (in(j, "diouxXeEfFgGaAcspn%")) {
            found.emplace_back(text.substr(i, j - i + 1));
            i = j;
        } else {
            found.emplace_back("%?");
        }
    }
    return found;
}

std::string shown(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& c : list) s += (s.empty() ? "" : " ") + c;
    return "[" + s + "]";
}

// One message as its header's text declares it: its name (with the index in
// an array) and the readable Japanese text of the comment above it.
struct Declared {
    std::string name;
    std::string readable;
};

// A header's text, read for its messages. `unread` gets every line that
// speaks of a Message in a shape this reader does not know.
struct HeaderText {
    std::vector<Declared> messages;
    std::vector<std::string> unread;
};

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : line.substr(first);
}

// The readable text of the comment lines right above line `at`: those with
// Japanese in them (the others are notes), without the note in parentheses
// that may follow three blanks, and with "\n" standing for a line feed.
std::string readableAbove(const std::vector<std::string>& lines, std::size_t at) {
    std::size_t first = at;
    while (first > 0 && trimmed(lines[first - 1]).starts_with("//")) --first;
    std::string text;
    static const std::regex note(R"( {3,}\(.*\)$)");
    for (std::size_t k = first; k < at; ++k) {
        std::string c = trimmed(lines[k]).substr(2);
        if (c.starts_with(" ")) c.erase(0, 1);
        const bool japanese = std::any_of(c.begin(), c.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
        if (!japanese) continue;
        c = std::regex_replace(c, note, "");
        while (c.ends_with(' ')) c.pop_back();
        for (std::size_t p; (p = c.find("\\n")) != std::string::npos;) c.replace(p, 2, "\n");
        text += c;
    }
    return text;
}

HeaderText readHeader(const fsys::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    static const std::regex single(R"(^inline constexpr Message (\w+)\{$)");
    static const std::regex array(R"(^inline constexpr Message (\w+)\[\] = \{$)");
    static const std::regex mention(R"(\bMessage\b)");
    HeaderText h;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = trimmed(lines[i]);
        std::smatch m;
        if (std::regex_match(line, m, single)) {
            h.messages.push_back({m[1], readableAbove(lines, i)});
        } else if (std::regex_match(line, m, array)) {
            const std::string name = m[1];
            int index = 0;
            for (++i; i < lines.size() && trimmed(lines[i]) != "};"; ++i)
                if (trimmed(lines[i]).starts_with("{\""))
                    h.messages.push_back({name + "[" + std::to_string(index++) + "]", readableAbove(lines, i)});
        } else if (!line.starts_with("//") && std::regex_search(line, mention)) {
            h.unread.push_back(std::to_string(i + 1) + ": " + line);
        }
    }
    return h;
}

// Every message of the built list, by header, named as readHeader names them.
struct Listed {
    std::string name;
    const Message* message;
};
std::map<std::string, std::vector<Listed>> listedByHeader() {
    std::map<std::string, std::vector<Listed>> out;
    for (std::string_view header : messageHeaders) out[std::string(header)];
    for (const MessageTable& t : messageTables) {
        auto& list = out[std::string(t.header)];
        for (std::size_t i = 0; i < t.messages.size(); ++i)
            list.push_back({std::string(t.name) + (t.array ? "[" + std::to_string(i) + "]" : ""), &t.messages[i]});
    }
    return out;
}

std::string withoutTrailingBlanks(std::string_view text) {
    while (text.ends_with(' ')) text.remove_suffix(1);
    return std::string(text);
}

const fsys::path sourceRoot = fsys::path(TOVA_SOURCE_DIR) / "src";

}  // namespace

TEST(MessagePairs, EveryTableBelowSrcAndEveryMessageInItIsChecked) {
    std::set<std::string> onDisk;
    for (const auto& e : fsys::recursive_directory_iterator(sourceRoot))
        if (e.is_regular_file() && e.path().filename().string().ends_with("_messages.h"))
            onDisk.insert(e.path().lexically_relative(sourceRoot).generic_string());
    const auto listed = listedByHeader();
    std::set<std::string> inList;
    for (const auto& [header, messages] : listed) inList.insert(header);
    ASSERT_FALSE(onDisk.empty()) << sourceRoot;
    EXPECT_EQ(inList, onDisk) << "the build's list of message tables is not the tables below src/";

    for (const std::string& header : onDisk) {
        SCOPED_TRACE(header);
        const HeaderText text = readHeader(sourceRoot / header);
        EXPECT_EQ(text.unread, std::vector<std::string>{}) << "lines with a Message this test cannot read";
        std::vector<std::string> declared, built;
        for (const Declared& d : text.messages) declared.push_back(d.name);
        if (auto it = listed.find(header); it != listed.end())
            for (const Listed& l : it->second) built.push_back(l.name);
        EXPECT_EQ(built, declared);
    }
}

// Japanese texts that leave the English text's last arguments unused, as the
// program's own texts have them. printf takes arguments in order and ignores
// those left over, so what such a text takes must still begin the English list.
const std::map<std::string, std::vector<std::string>> takesFewer = {
    {"volumeNotFound", {}},  // names no drive: the letter is passed and not shown
};

TEST(MessagePairs, EnglishAndJapaneseTakeTheSameConversionsInTheSameOrder) {
    int pairs = 0;
    std::set<std::string> fewerSeen;
    for (const auto& [header, messages] : listedByHeader()) {
        for (const Listed& l : messages) {
            if (l.message->japanese.empty()) continue;  // English only
            ++pairs;
            const auto english = conversions(l.message->english), japanese = conversions(l.message->japanese);
            if (auto it = takesFewer.find(l.name); it != takesFewer.end()) {
                fewerSeen.insert(l.name);
                EXPECT_EQ(shown(japanese), shown(it->second)) << header << ": " << l.name;
                EXPECT_TRUE(std::equal(japanese.begin(), japanese.end(), english.begin()) &&
                            japanese.size() < english.size())
                    << header << ": " << l.name << " " << shown(english);
                continue;
            }
            EXPECT_EQ(shown(english), shown(japanese)) << header << ": " << l.name;
        }
    }
    EXPECT_GT(pairs, 0);
    for (const auto& [name, japanese] : takesFewer) EXPECT_TRUE(fewerSeen.count(name)) << name << " is no message";
}

TEST(MessagePairs, JapaneseTextsAreTheShiftJisOfTheReadableTextAboveThem) {
    const auto listed = listedByHeader();
    for (const auto& [header, messages] : listed) {
        const HeaderText text = readHeader(sourceRoot / header);
        if (text.messages.size() != messages.size()) continue;  // the test above names the difference
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Message& m = *messages[i].message;
            if (m.japanese.empty()) continue;
            SCOPED_TRACE(header + ": " + messages[i].name);
            const std::string& readable = text.messages[i].readable;
            ASSERT_FALSE(readable.empty()) << "no readable text above the message";
            // A comment keeps no blank at the end of a line: nor does the
            // comparison.
            EXPECT_EQ(withoutTrailingBlanks(m.japanese), sjis(readable)) << readable;
        }
    }
}
