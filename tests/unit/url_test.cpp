// The URL parser against a slice of the URL standard's own cases.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace vuro::url {
namespace {

struct HrefCase {
  const char* input;
  const char* base;      // nullptr: none
  const char* expected;  // nullptr: parse fails
};

void PrintTo(const HrefCase& c, std::ostream* os) {
  *os << '"' << c.input << "\" against " << (c.base ? c.base : "(no base)");
}

class UrlHref : public testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, SerialisesAsTheStandardSays) {
  const HrefCase& c = GetParam();
  std::optional<Url> base;
  if (c.base) {
    auto parsed_base = Url::parse(c.base);
    ASSERT_TRUE(parsed_base.ok()) << parsed_base.message();
    base = *parsed_base;
  }
  auto parsed = Url::parse(c.input, base ? &*base : nullptr);
  if (c.expected == nullptr) {
    EXPECT_FALSE(parsed.ok()) << "parsed as " << parsed->href();
    if (!parsed.ok()) {
      EXPECT_TRUE(parsed.message().starts_with("Invalid URL: ")) << parsed.message();
    }
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->href(), c.expected);
  // The serialisation is a fixed point: parsing it again changes nothing.
  auto again = Url::parse(parsed->href());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->href(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(UrlHosts, UrlHref, testing::Values(
    HrefCase{"HTTP://EXAMPLE.COM", nullptr, "http://example.com/"},
    HrefCase{"  http://example.com/a\tb\nc\r  ", nullptr, "http://example.com/abc"},
    HrefCase{"http://exa%41mple.com/", nullptr, "http://exaample.com/"},
    HrefCase{"http://ex ample.com/", nullptr, nullptr},
    HrefCase{"http://ex%20ample.com/", nullptr, nullptr},
    HrefCase{"http://a<b/", nullptr, nullptr},
    HrefCase{"http://%25/", nullptr, nullptr},
    HrefCase{"http://münchen.de/", nullptr, nullptr},        // no IDNA: refused
    HrefCase{"http://xn--mnchen-3ya.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    HrefCase{"http:///", nullptr, nullptr},
    HrefCase{"http://user@/", nullptr, nullptr},
    HrefCase{"http://us er:pa:ss@example.com/", nullptr, "http://us%20er:pa%3Ass@example.com/"},
    HrefCase{"http://a@b@example.com/", nullptr, "http://a%40b@example.com/"},
    HrefCase{"http://@example.com/", nullptr, "http://example.com/"},
    HrefCase{"http://:@example.com/", nullptr, "http://example.com/"},
    HrefCase{"http://user:@example.com/", nullptr, "http://user@example.com/"},
    HrefCase{"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    HrefCase{"http:example.com/", nullptr, "http://example.com/"},
    HrefCase{"https://///example.com", nullptr, "https://example.com/"},
    HrefCase{"http://::@c@d:2", nullptr, "http://:%3A%40c@d:2/"},
    HrefCase{"http://&a:foo(b]c@d:2/", nullptr, "http://&a:foo(b%5Dc@d:2/"},
    HrefCase{"h\tt\nt\rp://h\to\ns\rt:9\t0\n0\r/p\ta\nt\rh?q\tu\ne\rry#f\tr\na\rg", nullptr,
             "http://host:900/path?query#frag"},
    HrefCase{"http://%zz%66%a.com", nullptr, nullptr},
    HrefCase{"http:@:www.example.com", nullptr, nullptr},
    HrefCase{"sc://@/", nullptr, nullptr},
    HrefCase{"sc://:/", nullptr, nullptr}));

INSTANTIATE_TEST_SUITE_P(UrlIpv4, UrlHref, testing::Values(
    HrefCase{"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    HrefCase{"http://127.1/", nullptr, "http://127.0.0.1/"},
    HrefCase{"http://2130706433/", nullptr, "http://127.0.0.1/"},
    HrefCase{"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    HrefCase{"http://0x7F000001/", nullptr, "http://127.0.0.1/"},
    HrefCase{"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    HrefCase{"http://0x/", nullptr, "http://0.0.0.0/"},
    HrefCase{"http://%30x7f.1/", nullptr, "http://127.0.0.1/"},
    HrefCase{"http://4294967295/", nullptr, "http://255.255.255.255/"},
    HrefCase{"http://4294967296/", nullptr, nullptr},
    HrefCase{"http://256.0.0.1/", nullptr, nullptr},
    HrefCase{"http://1.2.3.256/", nullptr, nullptr},
    HrefCase{"http://1.2.3.4.5/", nullptr, nullptr},
    HrefCase{"http://1..2/", nullptr, nullptr},
    HrefCase{"http://foo.09/", nullptr, nullptr},
    HrefCase{"http://09.foo/", nullptr, "http://09.foo/"},
    HrefCase{"http://0x1g.example/", nullptr, "http://0x1g.example/"},
    HrefCase{"http://0Xc0.0250.01", nullptr, "http://192.168.0.1/"},
    HrefCase{"http://256", nullptr, "http://0.0.1.0/"},
    HrefCase{"http://foo.2.3.4", nullptr, nullptr}));

INSTANTIATE_TEST_SUITE_P(UrlIpv6, UrlHref, testing::Values(
    HrefCase{"http://[::1]/", nullptr, "http://[::1]/"},
    HrefCase{"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    HrefCase{"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    HrefCase{"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
    HrefCase{"http://[1:2:3:4:5:6:7:0]/", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
    HrefCase{"http://[::]/", nullptr, "http://[::]/"},
    HrefCase{"http://[ABCD::]/", nullptr, "http://[abcd::]/"},
    HrefCase{"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/"},
    HrefCase{"http://[::127.0.0.0.1]/", nullptr, nullptr},
    HrefCase{"http://[::01.2.3.4]/", nullptr, nullptr},
    HrefCase{"http://[1::2::3]/", nullptr, nullptr},
    HrefCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    HrefCase{"http://[1:2:3]/", nullptr, nullptr},
    HrefCase{"http://[::1/", nullptr, nullptr},
    HrefCase{"http://[::1]x/", nullptr, nullptr}));

INSTANTIATE_TEST_SUITE_P(UrlPorts, UrlHref, testing::Values(
    HrefCase{"http://example.com:80/", nullptr, "http://example.com/"},
    HrefCase{"https://example.com:443/x", nullptr, "https://example.com/x"},
    HrefCase{"https://example.com:0080/", nullptr, "https://example.com:80/"},
    HrefCase{"ws://x:80/", nullptr, "ws://x/"},
    HrefCase{"ftp://x:21/", nullptr, "ftp://x/"},
    HrefCase{"http://example.com:/", nullptr, "http://example.com/"},
    HrefCase{"http://example.com:65535/", nullptr, "http://example.com:65535/"},
    HrefCase{"http://example.com:65536/", nullptr, nullptr},
    HrefCase{"http://example.com:99999999999999999999/", nullptr, nullptr},
    HrefCase{"http://example.com:8a/", nullptr, nullptr},
    HrefCase{"http://example.com:-1/", nullptr, nullptr},
    HrefCase{"sc://x:80/", nullptr, "sc://x:80/"}));

INSTANTIATE_TEST_SUITE_P(UrlPaths, UrlHref, testing::Values(
    HrefCase{"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c"},
    HrefCase{"http://example.com/a/%2e/b/%2E%2e/c", nullptr, "http://example.com/a/c"},
    HrefCase{"http://example.com/a/.%2E/c", nullptr, "http://example.com/c"},
    HrefCase{"http://example.com/a/..", nullptr, "http://example.com/"},
    HrefCase{"http://example.com/a/b/..", nullptr, "http://example.com/a/"},
    HrefCase{"http://example.com/a/b/.", nullptr, "http://example.com/a/b/"},
    HrefCase{"http://example.com/../../x", nullptr, "http://example.com/x"},
    HrefCase{"http://example.com/a/%2e%2", nullptr, "http://example.com/a/%2e%2"},
    HrefCase{"http://example.com/a/...", nullptr, "http://example.com/a/..."},
    HrefCase{"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", nullptr, "http://example.com/%2e.bar"},
    HrefCase{"http://example.com////../..", nullptr, "http://example.com//"},
    HrefCase{"http://example.com/a\\..\\b", nullptr, "http://example.com/b"},
    HrefCase{"http://example.com//a//b", nullptr, "http://example.com//a//b"},
    HrefCase{"sc://x/a/../b", nullptr, "sc://x/b"},
    HrefCase{"sc://x/a\\..\\b", nullptr, "sc://x/a\\..\\b"},
    HrefCase{"file:///C:/x/../..", nullptr, "file:///C:/"},
    HrefCase{"file://localhost/etc/passwd", nullptr, "file:///etc/passwd"},
    HrefCase{"file:///a/../..", nullptr, "file:///"},
    HrefCase{"file://C|/x", nullptr, "file:///C:/x"},
    HrefCase{"non-spec:/.//p", nullptr, "non-spec:/.//p"},
    HrefCase{"non-spec:/..//p", nullptr, "non-spec:/.//p"},
    HrefCase{"sc://", nullptr, "sc://"}));

INSTANTIATE_TEST_SUITE_P(UrlEncoding, UrlHref, testing::Values(
    HrefCase{"http://example.com/a b<c>\"d`{}^?", nullptr, "http://example.com/a%20b%3Cc%3E%22d%60%7B%7D%5E?"},
    HrefCase{"http://example.com/ü", nullptr, "http://example.com/%C3%BC"},
    HrefCase{"http://example.com/%zz%41", nullptr, "http://example.com/%zz%41"},
    HrefCase{"http://example.com/?q=a b'c\"<>", nullptr, "http://example.com/?q=a%20b%27c%22%3C%3E"},
    HrefCase{"sc://x/?q=a b'c", nullptr, "sc://x/?q=a%20b'c"},
    HrefCase{"http://example.com/?a#b c`<\"#", nullptr, "http://example.com/?a#b%20c%60%3C%22#"},
    HrefCase{"http://example.com/\x01\x7f", nullptr, "http://example.com/%01%7F"},
    HrefCase{"http://example.com/\xff", nullptr, "http://example.com/%EF%BF%BD"},
    HrefCase{"sc://ñ/", nullptr, "sc://%C3%B1/"},
    HrefCase{"sc://a b/", nullptr, nullptr},
    HrefCase{"sc://a%20b/", nullptr, "sc://a%20b/"},
    HrefCase{"SC://LocalHost/X", nullptr, "sc://LocalHost/X"}));

INSTANTIATE_TEST_SUITE_P(UrlOpaque, UrlHref, testing::Values(
    HrefCase{"mailto:Someone@Example.com?subject=a b", nullptr, "mailto:Someone@Example.com?subject=a%20b"},
    HrefCase{"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    HrefCase{"JavaScript:alert('x y')", nullptr, "javascript:alert('x y')"},
    HrefCase{"about:blank", nullptr, "about:blank"},
    HrefCase{"data:text/html,<p>\x01</p>", nullptr, "data:text/html,<p>%01</p>"},
    HrefCase{"sc:a ?b", nullptr, "sc:a%20?b"},
    HrefCase{"blob:https://example.com:443/", nullptr, "blob:https://example.com:443/"},
    HrefCase{"sc:\\../", nullptr, "sc:\\../"},
    HrefCase{"sc:", nullptr, "sc:"}));

INSTANTIATE_TEST_SUITE_P(UrlRelative, UrlHref, testing::Values(
    HrefCase{"d", "http://example.com/a/b/c?q#f", "http://example.com/a/b/d"},
    HrefCase{"../d", "http://example.com/a/b/c?q#f", "http://example.com/a/d"},
    HrefCase{"../../../../d", "http://example.com/a/b/c", "http://example.com/d"},
    HrefCase{"/d", "http://example.com/a/b/c?q#f", "http://example.com/d"},
    HrefCase{"//other.org/x", "http://example.com/a/b/c", "http://other.org/x"},
    HrefCase{"\\\\other\\x", "http://example.com/a/b/c", "http://other/x"},
    HrefCase{"?x", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?x"},
    HrefCase{"#y", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?q#y"},
    HrefCase{"", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?q"},
    HrefCase{".", "http://example.com/a/b/c", "http://example.com/a/b/"},
    HrefCase{"http:d", "http://example.com/a/b/c", "http://example.com/a/b/d"},
    HrefCase{"https:x", "http://example.com/a/b/c", "https://x/"},
    HrefCase{"x", "sc://host/a/b", "sc://host/a/x"},
    HrefCase{"x", "app://localhost/index.html", "app://localhost/x"},
    HrefCase{"//h/p", "sc://host/a", "sc://h/p"},
    HrefCase{"#f", "about:blank", "about:blank#f"},
    HrefCase{"x", "mailto:a@b", nullptr},
    HrefCase{"http::@c:29", "http://example.org/foo/bar", "http://example.org/foo/:@c:29"},
    HrefCase{"file:..", "http://example.org/test", "file:///"},
    HrefCase{"//example.com", "file:///tmp/mock/path", "file://example.com/"},
    HrefCase{"test.html", "a://", "a:///test.html"},
    HrefCase{"x", "file:///C:/a/b", "file:///C:/a/x"},
    HrefCase{"/x", "file:///C:/a/b", "file:///C:/x"},
    HrefCase{"", nullptr, nullptr},
    HrefCase{"example.com/a", nullptr, nullptr},
    HrefCase{"1http://x/", nullptr, nullptr}));

TEST(UrlParts, AccessorsReturnTheSerialisedComponents) {
  auto u = Url::parse("HTTPS://User:Pw@Example.COM:8443/p/a%20th?q=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/p/a%20th");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->origin(), "https://example.com:8443");

  auto bare = Url::parse("http://x?#");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->href(), "http://x/?#");
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->fragment(), "");
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->port_or_default(), 80);

  auto mail = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->host(), std::nullopt);
  EXPECT_EQ(mail->path(), "a@b.c");
  EXPECT_EQ(mail->origin(), "null");
  EXPECT_EQ(mail->port_or_default(), std::nullopt);

  auto ours = Url::parse("odshell://localhost/share-open?x=1");
  ASSERT_TRUE(ours.ok());
  EXPECT_FALSE(ours->is_special());
  EXPECT_EQ(ours->host(), "localhost");
  EXPECT_EQ(ours->path(), "/share-open");
  EXPECT_EQ(ours->origin(), "null");

  EXPECT_EQ(Url::parse("ws://[::1]:9/")->origin(), "ws://[::1]:9");
  EXPECT_EQ(Url::parse("file:///x")->origin(), "null");
}

TEST(UrlParts, SettersReserialise) {
  auto u = Url::parse("https://example.com/a/b?q#f");
  ASSERT_TRUE(u.ok());
  u->set_path("/@ada/intro/");
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  EXPECT_EQ(u->href(), "https://example.com/@ada/intro/");
  u->set_query("next=%2Fapp");
  EXPECT_EQ(u->href(), "https://example.com/@ada/intro/?next=%2Fapp");
  EXPECT_EQ(*u, *Url::parse("https://example.com/@ada/intro/?next=%2Fapp"));
}

TEST(UrlOrigin, SameOriginComparesSchemeHostAndEffectivePort) {
  auto same = [](const char* a, const char* b) { return same_origin(*Url::parse(a), *Url::parse(b)); };
  EXPECT_TRUE(same("https://x.io/", "https://x.io:443/a?b"));
  EXPECT_TRUE(same("https://X.io/", "https://x.io/"));
  EXPECT_FALSE(same("https://x.io/", "https://x.io:444/"));
  EXPECT_FALSE(same("https://x.io/", "http://x.io/"));
  EXPECT_FALSE(same("https://x.io/", "https://y.x.io/"));
  EXPECT_TRUE(same("http://127.0.0.1:47811/", "http://0x7f.1:47811/app"));
  EXPECT_TRUE(same("app://localhost/a", "app://localhost/b"));
  EXPECT_FALSE(same("app://localhost/a", "app://localhost:1/a"));
  EXPECT_TRUE(same("mailto:a", "mailto:b"));  // both without host
}

TEST(UrlEncoding, FormAndPercentCoding) {
  EXPECT_EQ(form_urlencode("/app/local"), "%2Fapp%2Flocal");
  EXPECT_EQ(form_urlencode("a b*-._~!é"), "a+b*-._%7E%21%C3%A9");
  EXPECT_EQ(form_urldecode("a+b%2F%zz%2"), "a b/%zz%2");
  EXPECT_EQ(percent_decode("%41%2e%2E%"), "A..%");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode_utf8_lossy("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode_utf8_lossy("%C3%28"), "\xEF\xBF\xBD(");
  EXPECT_EQ(percent_decode_utf8_lossy("%E2%82"), "\xEF\xBF\xBD");      // truncated sequence: one U+FFFD
  EXPECT_EQ(percent_decode_utf8_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("ok\xF0\x9F\x98\x80"), "ok\xF0\x9F\x98\x80");
}

TEST(UrlEncoding, QueryParamFindsTheFirstPairFormDecoded) {
  auto u = *Url::parse("app://localhost/index.html?stay&next=%2Fapp%2Flocal&next=2&q=a+b%26c&e=");
  EXPECT_EQ(query_param(u, "next"), "/app/local");
  EXPECT_EQ(query_param(u, "q"), "a b&c");
  EXPECT_EQ(query_param(u, "stay"), "");
  EXPECT_EQ(query_param(u, "e"), "");
  EXPECT_EQ(query_param(u, "missing"), std::nullopt);
  EXPECT_EQ(query_param(*Url::parse("https://x/"), "next"), std::nullopt);
}

// Query text as received (the odshell bridge reads it unparsed).
TEST(UrlEncoding, QueryParamOnRawQueryText) {
  struct Case {
    std::optional<std::string> query;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "m", std::nullopt},
      {"", "m", std::nullopt},
      {"m=a&m=b", "m", "a"},           // the first one counts
      {"m", "m", ""},                  // no "=": empty value
      {"m=", "m", ""},
      {"&&m=1&", "m", "1"},            // empty pieces skipped
      {"a+b=c+d", "a b", "c d"},       // "+" in names and values
      {"%6D=x", "m", "x"},             // escapes in names
      {"M=x", "m", std::nullopt},      // case-sensitive
      {"m=a=b", "m", "a=b"},           // split at the first "="
      {"m=caf%C3%A9", "m", "caf\u00e9"},
      {"m=%FF", "m", "\uFFFD"},        // malformed UTF-8
      {"m=%zz%4", "m", "%zz%4"},       // not an escape
      {"m=%0A", "m", "\n"},
      {"t=1&m=2", "m", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query.value_or("<none>") << " " << c.name;
  }
}

}  // namespace
}  // namespace vuro::url
