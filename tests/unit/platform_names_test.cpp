// DOS names: double-byte characters, upper-casing, wildcards, conversions.
#include <gtest/gtest.h>

#include "platform/names.h"

using namespace tova::names;

TEST(DosNames, UpperCasingAndSplittingSpareSecondBytes) {
    // ヂ is 83 61: its second byte is an 'a' that must stay.
    EXPECT_EQ(tova::upperPath("abc\x83\x61z.txt"), "ABC\x83\x61Z.TXT");
    // ソ and 表 end in 0x5C: characters, not separators.
    auto parts = splitDosPath("\\\x83\x5C\\\x95\x5C/x");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1], "\x83\x5C");
    EXPECT_EQ(parts[2], "\x95\x5C");
    EXPECT_EQ(lastSeparator("A\\\x83\x5C"), 1u);
}

TEST(DosNames, WildcardsMatchCharactersWithoutCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "ANYTHING", true},        {"*.*", ".", true},
        {"*.TXT", "a.txt", true},         {"*.TXT", "A.TXT.BAK", false},
        {"TOVA*.*", "TOVAXXXX.000", true}, {"TOVA*.*", "XTOVA.000", false},
        {"A?C", "ABC", true},             {"A?C", "A\x83\x61" "C", true},
        {"A?C", "AC", false},             {"\x83\x61*", "\x83\x41.TXT", false},
        {"\x83\x61*", "\x83\x61.TXT", true}, {"*", "", true},
        {"?", "", false},                 {"A*B*C", "AXXBYYC", true},
        {"A*B*C", "AXXBYY", false},       {"*X", "XXX", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(DosNames, ForbiddenCharactersAreTestedOnCharacters) {
    for (const char* ok : {"\x83\x5C.TXT", "\x83\x7C", "A B", "README"})
        EXPECT_TRUE(isAllowedDosName(ok)) << ok;
    for (const char* bad : {"A*B", "A\\B", "A:B", "A\"B", "A<B", "A|B", "A\x01", "A\x7F", ".", "..", "", "A\x83"})
        EXPECT_FALSE(isAllowedDosName(bad)) << bad;
}

TEST(DosNames, AHostNameExistsOnlyWhenItComesBackUnchanged) {
    NameCodec codec("UTF-8");
    std::string dos, host;
    EXPECT_TRUE(codec.toDos("データ", dos));
    EXPECT_EQ(dos, "\x83\x66\x81\x5B\x83\x5E");
    EXPECT_TRUE(codec.toHost(dos, host));
    EXPECT_EQ(host, "データ");
    EXPECT_TRUE(codec.toDos("～", dos));    // FULLWIDTH TILDE: 81 60 and back
    EXPECT_FALSE(codec.toDos("〜", dos));   // WAVE DASH: 81 60 comes back as ～
    EXPECT_FALSE(codec.toDos("¥", dos));    // YEN SIGN would become a backslash
    EXPECT_FALSE(codec.toDos("😀", dos));
    EXPECT_FALSE(codec.toDos("\xff", dos));  // not UTF-8 at all
    EXPECT_FALSE(codec.toHost("\x83", host));
    // In messages, what would not come back unchanged is a mark, not another
    // character: the wave dash is no fullwidth tilde, the yen sign no backslash.
    EXPECT_EQ(codec.display("a😀\x1b[2J〜¥～"), "a?" "?[2J??\x81\x60");
    EXPECT_EQ(codec.display("データ"), "\x83\x66\x81\x5B\x83\x5E");
}

// Plain ASCII names skip iconv where ASCII is itself in the host encoding;
// they must come out exactly as iconv gives them, in every host encoding.
TEST(DosNames, AsciiNamesConvertAsIconvConvertsThem) {
    for (const char* encoding : {"UTF-8", "EUC-JP", "CP932", "IBM037"}) {
        NameCodec codec(encoding);
        Converter toDos(encoding, "CP932"), toHost("CP932", encoding);
        ASSERT_TRUE(toDos.valid()) << encoding;
        for (std::string name : {std::string("README.TXT"), std::string("a b~c\\d"), std::string("{x}[y]`z'")}) {
            std::string viaCodec, viaIconv;
            const bool expected = toDos.convert(name, viaIconv);
            std::string back;
            const bool roundTrip = expected && toHost.convert(viaIconv, back) && back == name;
            EXPECT_EQ(codec.toDos(name, viaCodec), roundTrip) << encoding << " " << name;
            if (roundTrip) {
                EXPECT_EQ(viaCodec, viaIconv) << encoding << " " << name;
            }
            std::string hostCodec, hostIconv;
            const bool toHostOk = toHost.convert(name, hostIconv);
            EXPECT_EQ(codec.toHost(name, hostCodec), toHostOk) << encoding << " " << name;
            if (toHostOk) {
                EXPECT_EQ(hostCodec, hostIconv) << encoding << " " << name;
            }
        }
    }
    // EBCDIC has no ASCII: "A" there is the byte 0xC1.
    NameCodec ebcdic("IBM037");
    std::string dos;
    ASSERT_TRUE(ebcdic.toDos("\xC1", dos));
    EXPECT_EQ(dos, "A");
}

TEST(DosNames, HostTextIsShownAsTheHostSpellsItWithoutControls) {
    struct Case {
        const char* encoding;
        std::string host;
        std::string shown;
    } cases[] = {
        // Characters that have no DOS form, or would come back as others.
        {"UTF-8", "/home/u/jos\xc3\xa9.txt", "/home/u/jos\xc3\xa9.txt"},
        {"UTF-8", "\xe3\x80\x9cmemo.txt", "\xe3\x80\x9cmemo.txt"},
        {"UTF-8", "price\xc2\xa5" "100.txt", "price\xc2\xa5" "100.txt"},
        // Nothing that can drive a terminal: C0, DEL, C1 (CSI), and bytes
        // that are no UTF-8 (a lone lead, a stray continuation, an overlong
        // form, a surrogate, a character cut at the end).
        {"UTF-8", "a\x1b[31mb\x7f\tc", "a?[31mb??c"},
        {"UTF-8", "x\xc2\x9b" "2Jy", "x?2Jy"},
        {"UTF-8", "\xff\x80\xc0\xaf.txt", "????.txt"},
        {"UTF-8", "\xed\xa0\x80z\xe3\x81", "???z??"},
        {"SHIFT_JIS", "\x83\x5c\xb1\x1b\x83", "\x83\x5c\xb1??"},
        {"ISO-8859-1", "caf\xe9\x07", "caf\xe9?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.host));
        EXPECT_EQ(shownHostText(c.host, c.encoding), c.shown);
    }
}
