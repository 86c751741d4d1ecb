// Deck ids, names and manifest paths: what may reach the disk.

#include <gtest/gtest.h>

#include "offline/paths.hpp"

namespace vuro::offline {
namespace {

TEST(OfflinePaths, SafeRelativePathRefusesAnythingThatCouldLeaveTheDeck) {
  const std::string long_path = std::string(511, 'a') + "bb";  // 513 bytes
  const char* refused[] = {
      "", "/a", "a\\b", "..\\x", "a//b", "a/", "./a", "a/../b", "..", "a/b.", "a/b ", "con", "Con.txt",
      "lpt9.js", "COM1", "aux.tar.gz", "x/NUL", "a?.js", "a*b", "a:b", "a<b", "a>b", "a|b", "a\"b",
      "a\tb", "a\x7f" "b", "a\xc2\x85" "b" /* U+0085 */,
      "\xc0\xae\xc0\xae/x" /* overlong dots */, "a\xff", "\xed\xa0\x80" /* surrogate */,
  };
  // Each entry is copied into a std::string, so entries with an embedded NUL cannot go in this
  // list and are checked separately below.
  for (const std::string path : refused) EXPECT_FALSE(safe_relative_path(path)) << path;
  EXPECT_FALSE(safe_relative_path(long_path));
  // The explicit length of 3 keeps the embedded NUL, which a plain C-string literal would end at.
  EXPECT_FALSE(safe_relative_path(std::string("a\0b", 3)));
  EXPECT_TRUE(safe_relative_path(std::string(512, 'a')));
}

TEST(OfflinePaths, SafeRelativePathAcceptsOrdinaryNamesAsJoinedSegments) {
  // Reserved device names are refused only as whole names: "com10", "console" and "lpt" begin like
  // one and still pass.
  for (const char* path : {"com10.js", ".well-known/x", "console.js", "assets/\xc3\xbc.png", "lpt.js", "a b/c d.txt",
                           ".hidden", "index.html"}) {
    EXPECT_TRUE(safe_relative_path(path)) << path;
  }
  auto joined = safe_relative_path("assets/img/logo.png");
  ASSERT_TRUE(joined);
  // The result is a filesystem path built segment by segment, not the raw string.
  EXPECT_EQ(*joined, std::filesystem::path("assets") / "img" / "logo.png");
  EXPECT_TRUE(joined->is_relative());
}

TEST(OfflinePaths, VuroIdIsDFollowedByTwelveBase32Characters) {
  EXPECT_TRUE(is_vuro_id("dabcdefghijk2"));
  EXPECT_TRUE(is_vuro_id("dzzzzzz777777"));
  // Refused here: upper case anywhere, the digits 1, 8 and 9, eleven or thirteen characters after
  // the "d", and anything with a separator.
  for (const char* id : {"Dabcdefghijk2", "dabcdefghijk1", "dabcdefghijk8", "dabcdefghijk9", "dAbcdefghijk2",
                         "dabcdefghijk", "dabcdefghijk22", "", "../x", "d/bcdefghijk2"}) {
    EXPECT_FALSE(is_vuro_id(id)) << id;
  }
}

TEST(OfflinePaths, HandlesAndSlugs) {
  EXPECT_TRUE(is_handle("studio"));
  // Handles allow at most 39 characters and slugs at most 64; one character more is refused.
  EXPECT_TRUE(is_handle(std::string(39, 'a')));
  EXPECT_FALSE(is_handle(std::string(40, 'a')));
  EXPECT_TRUE(is_slug(std::string(64, 'a')));
  EXPECT_FALSE(is_slug(std::string(65, 'a')));
  for (const char* bad : {"", "-a", "A", "a_b", "a.b", "a/b", "\xc3\xbc"}) {
    EXPECT_FALSE(is_handle(bad)) << bad;
    EXPECT_FALSE(is_slug(bad)) << bad;
  }
  EXPECT_TRUE(is_slug("launch-talk-2"));
}

TEST(OfflinePaths, Utf8IsStrict) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Strict means each of these byte sequences is refused outright rather than repaired.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xc3", "\x80", "\xff"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

TEST(OfflinePaths, FirstCharsCountsCharactersNotBytes) {
  // A limit counts whole characters, so two two-byte characters come back as four bytes; a limit
  // past the end returns the string unchanged.
  EXPECT_EQ(first_chars("\xc3\xbc\xc3\xbc\xc3\xbc", 2), "\xc3\xbc\xc3\xbc");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars(std::string(250, 'x'), 200).size(), 200u);
}

}  // namespace
}  // namespace vuro::offline
