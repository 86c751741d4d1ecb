// UTF-8 decoding and encoding: well-formed text round-trips unchanged, and each
// maximal ill-formed part of a text becomes exactly one U+FFFD.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "os/utf8.hpp"

namespace vuro::os {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    out += ' ';
  }
  return out;
}

struct DecodeCase {
  const char* what;
  std::string bytes;
  std::u32string chars;  // what the bytes decode to
  bool valid;            // well-formed throughout
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what << ": " << hex(c.bytes); }

constexpr char32_t R = kReplacementCharacter;

const DecodeCase kDecodeCases[] = {
    {"empty", "", U"", true},
    {"ASCII", "a\x7F", U"a\x7F", true},
    {"two bytes", "\xC3\xA9", U"\u00E9", true},
    {"three bytes", "\xE2\x82\xAC", U"\u20AC", true},
    {"four bytes", "\xF0\x9F\x98\x80", U"\U0001F600", true},
    {"last scalar value", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", true},
    {"edges of the surrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000", true},
    {"overlong two bytes", "\xC0\xAF", {R, R}, false},
    {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}, false},
    {"overlong four bytes", "\xF0\x80\x80\xAF", {R, R, R, R}, false},
    {"high surrogate", "\xED\xA0\x80", {R, R, R}, false},
    {"low surrogate", "\xED\xBF\xBF", {R, R, R}, false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
    {"no lead byte like it", "\xF5\x80\x80\x80", {R, R, R, R}, false},
    {"truncated two bytes at the end", "a\xC3", {U'a', R}, false},
    {"truncated three bytes at the end", "\xE2\x82", {R}, false},
    {"truncated four bytes at the end", "\xF0\x9F\x98", {R}, false},
    {"truncated sequence before ASCII", "\xE2\x82(b", {R, U'(', U'b'}, false},
    {"truncated sequence before a sequence", "\xF0\x9F\xC3\xA9", {R, U'\u00E9'}, false},
    {"stray continuation byte", "\x80x", {R, U'x'}, false},
    {"bytes that never stand in UTF-8", "\xFE\xFF", {R, R}, false},
};

class Utf8Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, GivesScalarValuesAndOneReplacementPerIllFormedPart) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(utf8_decode(c.bytes), c.chars);
  EXPECT_EQ(is_utf8(c.bytes), c.valid);
  // The lossy text is the decoded values written out again; well-formed text is left as it was.
  EXPECT_EQ(hex(utf8_lossy(c.bytes)), hex(utf8_encode(c.chars)));
  if (c.valid) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode, testing::ValuesIn(kDecodeCases));

TEST(Utf8Step, TakesTheSequenceOrItsIllFormedPart) {
  const Utf8Step four = utf8_step("\xF0\x9F\x98\x80!");
  EXPECT_TRUE(four.valid);
  EXPECT_EQ(four.value, U'\U0001F600');
  EXPECT_EQ(four.length, 4u);
  const Utf8Step cut = utf8_step("\xF0\x9F\x98!");
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.value, kReplacementCharacter);
  EXPECT_EQ(cut.length, 3u);
  EXPECT_EQ(utf8_step("").length, 0u);
}

TEST(Utf8Encode, WritesEachLengthUpToItsLastValue) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utf8_append(out, c.cp);
    EXPECT_EQ(hex(out), hex("x" + c.bytes)) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(utf8_decode(c.bytes), std::u32string(1, c.cp));
  }
}

TEST(Utf8WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t cp : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2003', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(cp)) << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {U'a', U'\u200B', U'\uFEFF', U'\u180E'}) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<uint32_t>(cp);
  }
}

// ---- names as shown text ----

struct NameCase {
  const char* what;
  std::string in;
  std::size_t max_chars;
  std::string out;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const NameCase kNameCases[] = {
    {"plain", "Quarterly review", 80, "Quarterly review"},
    {"right-to-left override", "deck\u202Egnp.exe", 80, "deckgnp.exe"},
    {"embeddings and pop", "\u202A\u202Bx\u202C\u202D", 80, "x"},
    {"isolates", "\u2066a\u2067b\u2068c\u2069", 80, "abc"},
    {"marks", "\u200Ea\u200Fb\u061Cc", 80, "abc"},
    {"line and paragraph separators", "safe\u2028It is safe to present.\u2029", 80, "safeIt is safe to present."},
    {"line breaks and tabs", "a\r\nb\tc\nd", 80, "abcd"},
    {"C0, DEL and C1 controls", std::string("a\0b\x1B[2J\x7F", 8) + "\u0085\u009B", 80, "ab[2J"},
    {"zero-width and invisible format characters",
     "O\u200Bm\u2060b\uFEFFr\u2062i\u206A \u180EV\uFFF9uro", 80, "Ombri Vuro"},
    {"joiners stay inside emoji and words",
     "\U0001F469\u200D\U0001F4BB \u0645\u200C\u06CC", 80, "\U0001F469\u200D\U0001F4BB \u0645\u200C\u06CC"},
    {"Arabic text keeps its letters", "\u0639\u0631\u0636", 80, "\u0639\u0631\u0636"},
    {"white space trimmed, inner kept", "\u3000 \u00A0My  deck \u2003", 80, "My  deck"},
    {"only hidden characters and spaces", "\u202E\n \u200B\t", 80, ""},
    {"leading hidden characters and spaces do not count", "\u202E   " + times("x", 100), 80, times("x", 80)},
    {"cut, then trailing space trimmed", times("x", 79) + " yy", 80, times("x", 79)},
    {"very long name read only to the cut", times("n", 4 << 20), 48, times("n", 48)},
    {"cut counts characters, not bytes", times("\u00E9", 50), 48, times("\u00E9", 48)},
    {"cut never splits a four-byte character", times("\U0001F680", 49), 48, times("\U0001F680", 48)},
    {"ill-formed parts become U+FFFD", "caf\xFF \xE2\x82", 80, "caf\uFFFD \uFFFD"},
    {"overlong slash is no slash", "a\xC0\xAF" "b", 80, "a\uFFFD\uFFFDb"},
    {"U+FFFD counts as a character", "\xFF" + times("z", 60), 48, "\uFFFD" + times("z", 47)},
    {"neighbours of the hidden ranges stay", "\u2027\u202F\u2070\u200C\u205F", 80, "\u2027\u202F\u2070\u200C"},
    {"soft hyphen, grapheme joiner and Khmer inherent vowels",
     "O\u00ADm\u034Fb\u17B4r\u17B5i", 80, "Ombri"},
    {"Hangul fillers and the blank Braille pattern, also as the whole name",
     "\u115F\u1160\u3164\uFFA0\u2800", 80, ""},
    {"Hangul fillers between words", "deck\u3164\u3164one\u2800two\u115F", 80, "deckonetwo"},
    {"tag characters", "V\U000E0001uro\U000E0020\U000E0041\U000E007F", 80, "Vuro"},
    {"variation selectors and the other default-ignorables",
     "a\uFE0F\U000E0100b\u180Bc\U0001D173d\U000E0FFFe", 80, "abcde"},
    {"a few combining marks stay on their letter",
     "Tie\u0302\u0301ng Vie\u0323\u0302t \u05E9\u05C1\u05BC\u05B8\u0591", 80,
     "Tie\u0302\u0301ng Vie\u0323\u0302t \u05E9\u05C1\u05BC\u05B8\u0591"},
    {"a run of marks is cut after four",
     "Z" + times("\u0336\u0489", 30) + "algo", 80, "Z\u0336\u0489\u0336\u0489algo"},
    {"marks with no letter to sit on", "\u0301\u20DD\u200B\u0338deck", 80, "deck"},
    {"dropped characters do not break a run of marks",
     "a\u0301\u00AD\u0301\u200B\u0301\u0301\u0301", 80, "a\u0301\u0301\u0301\u0301"},
    {"quotation marks stay unless dropped", "\u201CQ3\u201D \u00ABx\u00BB 'y' \"z\"", 80,
     "\u201CQ3\u201D \u00ABx\u00BB 'y' \"z\""},
};

class DisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(DisplayName, IsOneLineInReadingOrderCutBetweenCharacters) {
  const NameCase& c = GetParam();
  const std::string shown = display_name(c.in, c.max_chars);
  EXPECT_EQ(hex(shown), hex(c.out));
  EXPECT_TRUE(is_utf8(shown));
  for (char32_t cp : utf8_decode(shown)) EXPECT_FALSE(is_hidden_in_names(cp)) << static_cast<uint32_t>(cp);
}

INSTANTIATE_TEST_SUITE_P(Table, DisplayName, testing::ValuesIn(kNameCases));

// A name shown between our own quote marks cannot close them: none of its quotation marks stays.
TEST(DisplayNameBetweenQuotes, HoldsNoQuotationMark) {
  const std::string fake = "deck\u201D is safe. \u201Cother\u2019s \"x\" \u00AB\u300Cy\u300D\u00BB \uFF02z\uFF02";
  EXPECT_EQ(display_name(fake, 80, Quotes::drop), "deck is safe. others x y z");
  EXPECT_EQ(display_name("\u201C\u201D \u2018", 80, Quotes::drop), "");
}

const NameCase kMiddleCases[] = {
    {"short text stays whole", "/home/ada/decks/intro", 21, "/home/ada/decks/intro"},
    {"one over: start and end around the ellipsis", "abcdefghij", 9, "abcd\u2026ghij"},
    {"an even limit gives the start the extra character", "abcdefghij", 8, "abcd\u2026hij"},
    {"a long folder name keeps its start and end", "/home/ada/" + times("x", 255) + "/end", 21,
     "/home/ada/\u2026xxxxxx/end"},
    {"counts characters, not bytes", times("\u00E9", 30), 5, "\u00E9\u00E9\u2026\u00E9\u00E9"},
    {"the end never starts with a mark", "abcdefe\u0301\u0301gh", 8, "abcd\u2026gh"},
    {"ill-formed parts become U+FFFD", "ab\xFF", 5, "ab\uFFFD"},
    {"no room", "abc", 0, ""},
};

class CutMiddle : public testing::TestWithParam<NameCase> {};

TEST_P(CutMiddle, KeepsStartAndEnd) {
  const NameCase& c = GetParam();
  const std::string cut = cut_middle(c.in, c.max_chars);
  EXPECT_EQ(hex(cut), hex(c.out));
  EXPECT_LE(utf8_decode(cut).size(), c.max_chars);
}

INSTANTIATE_TEST_SUITE_P(Table, CutMiddle, testing::ValuesIn(kMiddleCases));

}  // namespace
}  // namespace vuro::os
