// Which addresses are decks: the path rule, the two hosts and the loopback ports.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "web/vuro_url.hpp"

namespace vuro::web {
namespace {

// Parses a URL for the tables below; a parse failure is recorded as a non-fatal failure with the
// parser's message and the text, and a default Url comes back so the remaining checks still run.
url::Url U(const std::string& text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.message();
  return parsed.ok() ? *parsed : url::Url();
}

// The first URL fills vuro_host and the second decks_host, the order the two fields are read in
// elsewhere in this file.
Hosts production_hosts() { return Hosts{U("https://ombri.io"), U("https://decks.ombri.io")}; }

struct CanonicalCase {
  std::string path;      // appended to https://ombri.io
  std::optional<std::string> expected;  // canonical path, or none
};

// Names each parameterised case by its path in gtest output, so a failing row is easy to find in
// the long table.
void PrintTo(const CanonicalCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class VuroCanonical : public testing::TestWithParam<CanonicalCase> {};

TEST_P(VuroCanonical, ReducesTheDeckPath) {
  const auto& c = GetParam();
  auto canonical = canonical_vuro_url(U("https://ombri.io" + c.path));
  if (!c.expected) {
    // The streamed message is evaluated only when the check fails, that is, when a value is
    // present, so dereferencing here is sound.
    EXPECT_FALSE(canonical.has_value()) << canonical->href();
  } else {
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->href(), "https://ombri.io" + *c.expected);
  }
}

// A 64-character segment is the longest accepted; 65 is one over, for both the handle after "@"
// and the slug.
const std::string k64(64, 'a');
const std::string k65(65, 'a');

// A deck path is an optional "@handle" segment and then a slug; anything after the slug, the query
// and the fragment are dropped, and empty segments collapse. For example,
// "/@ada/intro/presenter?x=1#notes" reduces to "/@ada/intro/" and "//intro//" to "/intro/". Only
// lowercase letters, digits and inner hyphens are accepted, so uppercase, "_", ".", percent
// escapes, spaces and non-ASCII bytes give none. Names such as "app" or "api" are refused as a
// bare slug but accepted after a handle.
INSTANTIATE_TEST_SUITE_P(VuroUrl, VuroCanonical, testing::Values(
    CanonicalCase{"/@ada/intro", "/@ada/intro/"},
    CanonicalCase{"/@ada/intro/", "/@ada/intro/"},
    CanonicalCase{"/@ada//intro", "/@ada/intro/"},
    CanonicalCase{"/@ada/intro/presenter?x=1#notes", "/@ada/intro/"},
    CanonicalCase{"//intro//", "/intro/"},
    CanonicalCase{"/intro", "/intro/"},
    CanonicalCase{"/intro/anything", "/intro/"},
    CanonicalCase{"/@ada/app", "/@ada/app/"},
    CanonicalCase{"/a-1/", "/a-1/"},
    CanonicalCase{"/app", std::nullopt},
    CanonicalCase{"/api/health", std::nullopt},
    CanonicalCase{"/pricing", std::nullopt},
    CanonicalCase{"/s/abc", std::nullopt},
    CanonicalCase{"/download", std::nullopt},
    CanonicalCase{"/App", std::nullopt},
    CanonicalCase{"/@Ada/intro", std::nullopt},
    CanonicalCase{"/@-ada/intro", std::nullopt},
    CanonicalCase{"/@ada/-intro", std::nullopt},
    CanonicalCase{"/@ada", std::nullopt},
    CanonicalCase{"/@/intro", std::nullopt},
    CanonicalCase{"/", std::nullopt},
    CanonicalCase{"/in_tro", std::nullopt},
    CanonicalCase{"/in.tro/", std::nullopt},
    CanonicalCase{"/in%20tro", std::nullopt},
    CanonicalCase{"/in tro", std::nullopt},
    CanonicalCase{"/%61da", std::nullopt},
    CanonicalCase{"/d\xC3\xA9""ck", std::nullopt},
    CanonicalCase{"/" + k64, "/" + k64 + "/"},
    CanonicalCase{"/" + k65, std::nullopt},
    CanonicalCase{"/@" + k64 + "/" + k64, "/@" + k64 + "/" + k64 + "/"},
    CanonicalCase{"/@" + k65 + "/x", std::nullopt},
    CanonicalCase{"/@x/" + k65, std::nullopt}));

// Only the path is reduced: scheme, user info, host and port pass through unchanged, even off the
// deck hosts, while the query and fragment go. A URL with no such path, like mailto:, gives none.
TEST(VuroUrl, CanonicalKeepsSchemeUserinfoHostAndPort) {
  auto canonical = canonical_vuro_url(U("http://u:p@example.com:8443/@ada/intro/x?q#f"));
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(canonical->href(), "http://u:p@example.com:8443/@ada/intro/");
  EXPECT_FALSE(canonical_vuro_url(U("mailto:intro")).has_value());
}

// Three separate answers per URL: a deck anywhere, a deck on one of the two hosts, and the vuro
// host's origin regardless of path.
struct DeckCase {
  const char* url;
  bool deck;
  bool hosted;
  bool host_origin;
};

void PrintTo(const DeckCase& c, std::ostream* os) { *os << c.url; }

class VuroDeckTest : public testing::TestWithParam<DeckCase> {};

TEST_P(VuroDeckTest, JudgesByHostPathAndPort) {
  const auto& c = GetParam();
  const Hosts hosts = production_hosts();
  LocalPorts ports;
  // Only this loopback port is registered, so a neighbouring port must fail.
  ports.allow(47820);
  const url::Url u = U(c.url);
  EXPECT_EQ(is_vuro_url(u, hosts, ports), c.deck);
  EXPECT_EQ(is_hosted_vuro_url(u, hosts, ports), c.hosted);
  EXPECT_EQ(is_vuro_host_origin(u, hosts), c.host_origin);
}

INSTANTIATE_TEST_SUITE_P(VuroUrl, VuroDeckTest, testing::Values(
    DeckCase{"https://ombri.io/@ada/intro", true, true, true},
    DeckCase{"https://decks.ombri.io/intro/presenter", true, true, false},
    DeckCase{"https://OMBRI.io:443/intro", true, true, true},
    DeckCase{"https://decks.ombri.io:443/intro", true, true, false},
    DeckCase{"https://ombri.io:8443/intro", false, false, false},
    DeckCase{"https://decks.ombri.io:8443/intro", false, false, false},
    DeckCase{"http://ombri.io/intro", false, false, false},
    DeckCase{"https://other.io/@ada/intro", false, false, false},
    DeckCase{"https://x.ombri.io/@ada/intro", false, false, false},
    DeckCase{"https://ombri.io/app", false, false, true},
    DeckCase{"https://decks.ombri.io/app", false, false, false},
    DeckCase{"http://127.0.0.1:47820/", true, false, false},
    DeckCase{"http://127.0.0.1:47820/any/path?q=1#f", true, false, false},
    DeckCase{"http://0x7f.1:47820/", true, false, false},
    DeckCase{"https://127.0.0.1:47820/", false, false, false},
    DeckCase{"http://localhost:47820/", false, false, false},
    DeckCase{"http://[::1]:47820/", false, false, false},
    DeckCase{"http://127.0.0.1/intro", false, false, false},
    DeckCase{"http://127.0.0.1:80/intro", false, false, false},
    DeckCase{"http://127.0.0.1:47821/", false, false, false},
    DeckCase{"ws://127.0.0.1:47820/", false, false, false}));

TEST(VuroUrl, RemovedPortIsNoLongerADeck) {
  const Hosts hosts = production_hosts();
  LocalPorts ports;
  const url::Url u = U("http://127.0.0.1:5173/");
  EXPECT_FALSE(is_local_server_url(u, ports));
  // Allowing a port twice and removing it once leaves it gone, so allow does not count repeats.
  ports.allow(5173);
  ports.allow(5173);
  EXPECT_TRUE(is_local_server_url(u, ports));
  EXPECT_TRUE(is_vuro_url(u, hosts, ports));
  ports.remove(5173);
  EXPECT_FALSE(ports.contains(5173));
  EXPECT_FALSE(is_vuro_url(u, hosts, ports));
}

// The two hosts are given with and without a trailing slash; both must match alike.
TEST(VuroUrl, LoopbackDeckHostWorksLikeTheProductionOne) {
  // The test build's deck host is plain http on loopback.
  const Hosts hosts{U("http://127.0.0.1:47811"), U("http://127.0.0.1:47812/")};
  LocalPorts ports;
  EXPECT_TRUE(is_vuro_url(U("http://127.0.0.1:47811/@ada/intro"), hosts, ports));
  EXPECT_TRUE(is_hosted_vuro_url(U("http://127.0.0.1:47812/intro"), hosts, ports));
  // The host origin holds for any path on the vuro host, while the deck check rejects the same URL
  // because "app" is refused as a slug.
  EXPECT_TRUE(is_vuro_host_origin(U("http://127.0.0.1:47811/app/local"), hosts));
  EXPECT_FALSE(is_vuro_url(U("http://127.0.0.1:47811/app/local"), hosts, ports));
  EXPECT_FALSE(is_vuro_host_origin(U("http://127.0.0.1:47812/app"), hosts));
  // Port 47813 is neither host and not registered, so the same deck path is refused.
  EXPECT_FALSE(is_vuro_url(U("http://127.0.0.1:47813/intro"), hosts, ports));
  EXPECT_EQ(vuro_host_origin(hosts), "http://127.0.0.1:47811");
}

TEST(VuroUrl, HostOriginDropsEveryTrailingSlash) {
  EXPECT_EQ(vuro_host_origin(production_hosts()), "https://ombri.io");
  // Two trailing slashes on the host still give a bare origin.
  EXPECT_EQ(vuro_host_origin(Hosts{U("https://ombri.io//"), U("https://decks.ombri.io")}), "https://ombri.io");
}

TEST(VuroUrl, BuiltinHostsParse) {
  const Hosts hosts = builtin_hosts();
  // With the environment unset, the hosts are the build's compiled-in strings.
  EXPECT_EQ(hosts.vuro_host.href(), url::Url::parse(VURO_DECK_HOST)->href());
  EXPECT_EQ(hosts.decks_host.href(), url::Url::parse(VURO_DECKS_HOST)->href());
  EXPECT_FALSE(vuro_host_origin(hosts).ends_with('/'));
}

// A test build takes its hosts from the environment only as plain http on
// 127.0.0.1 with a port: nothing that reaches another machine or carries more
// than an origin.
TEST(TestHosts, OnlyLoopbackHttpOriginsAreTaken) {
  // test_host is checked only in a test build, so the rest depends on this.
  ASSERT_TRUE(is_test_build()) << "the unit tests are built against loopback hosts";
  // With or without a slash, the accepted origin comes back with exactly one trailing slash.
  for (const char* good : {"http://127.0.0.1:40001", "http://127.0.0.1:40001/"}) {
    auto host = test_host("VURO_DECK_HOST", good);
    ASSERT_TRUE(host.ok()) << good;
    EXPECT_EQ(host->href(), "http://127.0.0.1:40001/");
  }
  // Each entry breaks one condition: scheme, address, a name or IPv6 for loopback, a missing or
  // default port, a user, a path, a query, a fragment, a file URL, a missing scheme, or nothing at
  // all.
  for (const char* bad : {"https://127.0.0.1:40001", "http://127.0.0.2:40001", "http://localhost:40001",
                          "http://[::1]:40001", "http://127.0.0.1", "http://127.0.0.1:80", "http://ombri.io:40001",
                          "http://user@127.0.0.1:40001", "http://127.0.0.1:40001/app", "http://127.0.0.1:40001/?a",
                          "http://127.0.0.1:40001/#a", "file:///tmp", "127.0.0.1:40001", ""}) {
    auto host = test_host("VURO_DECKS_HOST", bad);
    ASSERT_FALSE(host.ok()) << bad;
    // Every refusal gives one fixed sentence that names the variable.
    EXPECT_EQ(host.message(), "VURO_DECKS_HOST must be a loopback address such as http://127.0.0.1:47811.");
  }
}

// The environment's hosts replace the build's; unset, the build's stand.
TEST(TestHosts, TheEnvironmentChoosesTheTestBuildsHosts) {
  ::setenv("VURO_DECK_HOST", "http://127.0.0.1:40001", 1);
  ::setenv("VURO_DECKS_HOST", "http://127.0.0.1:40002/", 1);
  // The environment is read at call time, so the variables are unset right after to keep them from
  // reaching later tests.
  const Hosts chosen = builtin_hosts();
  ::unsetenv("VURO_DECK_HOST");
  ::unsetenv("VURO_DECKS_HOST");
  EXPECT_EQ(chosen.vuro_host.href(), "http://127.0.0.1:40001/");
  EXPECT_EQ(chosen.decks_host.href(), "http://127.0.0.1:40002/");
  // Once the variables are unset, the build's hosts come back.
  EXPECT_EQ(builtin_hosts().vuro_host.href(), U(VURO_DECK_HOST).href());
  // The body runs in a child process, so its setenv cannot leak; a refused environment host ends
  // the program with code 1 and that sentence on stderr.
  EXPECT_EXIT(
      {
        ::setenv("VURO_DECK_HOST", "https://ombri.io", 1);
        (void)builtin_hosts();
      },
      ::testing::ExitedWithCode(1), "VURO_DECK_HOST must be a loopback address");
}

}  // namespace
}  // namespace vuro::web
