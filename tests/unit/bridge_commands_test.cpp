// The bridge's commands as pure decisions: which window may send what, the
// refusal words and their order, parameter decoding, titles, log lines, slide
// ratios, the same-deck test and the relay's budget per window.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "bridge/commands.hpp"
#include "url/url.hpp"

namespace vuro::bridge {
namespace {

// The refusal word, or "" when the command would run.
std::string verdict(std::string_view label, std::string_view path, std::optional<std::string> query,
                    std::string_view body = "") {
  auto parsed = parse_command({label, true}, path, query, body);
  return parsed ? std::string() : parsed.message();
}

// ---- the command x window table ----

struct Route {
  std::string path;
  std::optional<std::string> query;
  std::string body;
  std::set<std::string> windows;  // labels that may send it
};

TEST(BridgeRouting, EachCommandRunsOnlyFromItsWindows) {
  const std::set<std::string> any = {"main", "vuro", "share", "", "Vuro", "SHARE", "other"};
  const std::vector<Route> routes = {
      {"/share-open", "url=https%3A%2F%2Fdecks.ombri.test%2F%40a%2Fb%2F", "", {"vuro"}},
      {"/share-open", std::nullopt, "", {"vuro"}},
      {"/share-close", std::nullopt, "", {"vuro", "share"}},
      {"/share-state", std::nullopt, "", any},
      {"/share-drag", std::nullopt, "", {"share"}},
      {"/share-fill", std::nullopt, "", {"share"}},
      {"/share-fit", "ratio=1.6", "", {"share"}},
      {"/title", "t=Deck", "", {"main", "vuro"}},
      {"/title", std::nullopt, "", {"main", "vuro"}},
      {"/home", "view=local", "", any},
      {"/home", std::nullopt, "", any},
      {"/external", "url=https%3A%2F%2Fexample.com%2F", "", any},
      {"/log", "m=hello", "", any},
      {"/log", std::nullopt, "", any},
      {"/bc", std::nullopt, R"({"name":"deck","data":"{}"})", {"vuro", "share"}},
  };
  for (const auto& route : routes) {
    for (const auto& label : any) {
      const std::string expected = route.windows.count(label) ? "" : "not from this window";
      EXPECT_EQ(verdict(label, route.path, route.query, route.body), expected)
          << route.path << "?" << route.query.value_or("") << " from '" << label << "'";
    }
  }
}

// Only a window's top document sets its title; every other command is the
// window's, whichever of its documents asks.
TEST(BridgeRouting, OnlyTheTopDocumentSetsTheTitle) {
  for (const char* label : {"main", "vuro"}) {
    EXPECT_TRUE(parse_command({label, true}, "/title", "t=Deck", "")) << label;
    auto framed = parse_command({label, false}, "/title", "t=Deck", "");
    ASSERT_FALSE(framed) << label;
    EXPECT_EQ(framed.message(), "not from the top page");
  }
  // The window's own check comes first.
  EXPECT_EQ(parse_command({"share", false}, "/title", "t=Deck", "").message(), "not from this window");
  EXPECT_TRUE(parse_command({"vuro", false}, "/share-open", std::nullopt, ""));
  EXPECT_TRUE(parse_command({"share", false}, "/bc", std::nullopt, R"({"name":"a","data":"b"})"));
  EXPECT_TRUE(parse_command({"main", false}, "/log", "m=x", ""));
}

TEST(BridgeRouting, CommandNamesMatchByteForByte) {
  for (const char* path : {"", "/", "/SHARE-STATE", "/share-state/", "/share%2Dstate", "/share-state/x",
                           "/Share-State", "/bogus", "share-statex", "/ share-state"}) {
    EXPECT_EQ(verdict("vuro", path, std::nullopt), "unknown command") << path;
  }
  // Leading slashes are not part of the name.
  for (const char* path : {"/share-state", "//share-state", "///share-state", "share-state"}) {
    EXPECT_EQ(verdict("vuro", path, std::nullopt), "") << path;
  }
}

TEST(BridgeRouting, ChecksRunInOrderWindowFirst) {
  const std::string huge(BC_BODY_MAX + 1, 'x');
  const std::string long_name(201, 'n');
  struct Case {
    std::string label, path;
    std::optional<std::string> query;
    std::string body, word;
  };
  const std::vector<Case> cases = {
      // window before anything else
      {"main", "/bc", std::nullopt, huge, "not from this window"},
      {"main", "/share-fit", "ratio=abc", "", "not from this window"},
      {"vuro", "/share-fit", std::nullopt, "", "not from this window"},
      // bc: size, JSON, name, data, name length
      {"vuro", "/bc", std::nullopt, huge, "too large"},
      {"share", "/bc", std::nullopt, "", "bad body"},
      {"share", "/bc", std::nullopt, "nope", "bad body"},
      {"vuro", "/bc", std::nullopt, "[1,2]", "no name"},
      {"vuro", "/bc", std::nullopt, "42", "no name"},
      {"vuro", "/bc", std::nullopt, R"({"data":"x"})", "no name"},
      {"vuro", "/bc", std::nullopt, R"({"name":7,"data":"x"})", "no name"},
      {"vuro", "/bc", std::nullopt, R"({"name":"a"})", "no data"},
      {"vuro", "/bc", std::nullopt, R"({"name":"a","data":{}})", "no data"},
      {"vuro", "/bc", std::nullopt, R"({"name":")" + long_name + R"(","data":{}})", "no data"},
      {"vuro", "/bc", std::nullopt, R"({"name":")" + long_name + R"(","data":"x"})", "bad name"},
      // bc reads the body only: a query changes nothing
      {"vuro", "/bc", "name=a&data=b", "", "bad body"},
      // parameters
      {"share", "/share-fit", std::nullopt, "", "bad ratio"},
      {"share", "/share-fit", "ratio=", "", "bad ratio"},
      {"share", "/share-fit", "ratio=abc", "", "bad ratio"},
      {"share", "/share-fit", "ratio=+1.5", "", "bad ratio"},  // "+" decodes to a space
      {"share", "/share-fit", "ratio=0x10", "", "bad ratio"},
      {"share", "/share-fit", "Ratio=1.5", "", "bad ratio"},
      {"vuro", "/external", std::nullopt, "", "no url"},
      {"vuro", "/external", "URL=https%3A%2F%2Fa.test%2F", "", "no url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.label, c.path, c.query, c.body), c.word)
        << c.path << " from " << c.label << " body " << c.body.substr(0, 40);
  }
}

TEST(BridgeRouting, ParametersReachTheCommand) {
  auto external = parse_command({"main", true}, "/external", "url=", "");
  ASSERT_TRUE(external);
  EXPECT_EQ(std::get<command::External>(*external).url, "");  // empty counts as present

  auto fit = parse_command({"share", true}, "/share-fit", "ratio=%2B1.5e0", "");
  ASSERT_TRUE(fit);
  EXPECT_DOUBLE_EQ(std::get<command::ShareFit>(*fit).ratio, 1.5);

  auto title = parse_command({"vuro", true}, "/title", "t=%20%20My+Deck%01", "");
  ASSERT_TRUE(title);
  EXPECT_EQ(std::get<command::Title>(*title).title, "My Deck");

  auto open = parse_command({"vuro", true}, "/share-open", std::nullopt, "");
  ASSERT_TRUE(open);
  EXPECT_FALSE(std::get<command::ShareOpen>(*open).url);

  auto home = parse_command({"main", true}, "/home", "view=local", "");
  ASSERT_TRUE(home);
  EXPECT_EQ(std::get<command::Home>(*home).view, "local");
}

TEST(BridgeRouting, BcLimitsAreInclusive) {
  // A body of exactly BC_BODY_MAX bytes is read; one byte more is "too large".
  const std::string head = R"({"name":"n","data":")", tail = R"("})";
  std::string body = head + std::string(BC_BODY_MAX - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), BC_BODY_MAX);
  auto parsed = parse_command({"vuro", true}, "/bc", std::nullopt, body);
  ASSERT_TRUE(parsed) << parsed.message();
  EXPECT_EQ(std::get<command::Bc>(*parsed).data.size(), BC_BODY_MAX - head.size() - tail.size());
  body.insert(head.size(), 1, 'a');
  EXPECT_EQ(verdict("vuro", "/bc", std::nullopt, body), "too large");

  // A name of 200 bytes passes (counted in bytes: 100 two-byte characters are 200).
  std::string name(100, ' ');
  name.clear();
  for (int i = 0; i < 100; ++i) name += "\u00e9";
  ASSERT_EQ(name.size(), 200u);
  auto ok = parse_command({"share", true}, "/bc", std::nullopt, R"({"name":")" + name + R"(","data":"1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<command::Bc>(*ok).name, name);
  EXPECT_EQ(verdict("share", "/bc", std::nullopt, R"({"name":")" + name + R"(x","data":"1"})"), "bad name");
}

// ---- transport pieces ----

TEST(BridgeTransport, RequestUrisSplitAsReceived) {
  struct Case {
    std::string uri, path;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"odshell://localhost/share-open?url=x", "/share-open", "url=x"},
      {"odshell://localhost", "/", std::nullopt},
      {"odshell://localhost/", "/", std::nullopt},
      {"odshell://localhost/?", "/", ""},
      {"odshell://localhost/log?", "/log", ""},
      {"odshell://localhost//log?m=a?b", "//log", "m=a?b"},
      {"odshell://localhost/share%2Dstate", "/share%2Dstate", std::nullopt},
      {"odshell://localhost/log?m=1#frag", "/log", "m=1"},
  };
  for (const auto& c : cases) {
    auto t = split_request_uri(c.uri);
    EXPECT_EQ(t.path, c.path) << c.uri;
    EXPECT_EQ(t.query, c.query) << c.uri;
  }
}

TEST(BridgeTransport, AnswersAreCompactWithSortedKeys) {
  EXPECT_EQ(answer_json(true), R"({"ok":true})");
  EXPECT_EQ(answer_json(false), R"({"ok":false})");
  EXPECT_EQ(answer_json(false, "not from this window"), R"({"error":"not from this window","ok":false})");
  EXPECT_EQ(answer_json(true, std::nullopt, false), R"({"ok":true,"shareOpen":false})");
}

// ---- titles and log lines ----

TEST(BridgeTitle, CleanedLikeATitleBar) {
  const std::string x100(100, 'x');
  std::string emoji90;
  for (int i = 0; i < 90; ++i) emoji90 += "\U0001F600";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "Ombri Vuro"},
      {"   ", "Ombri Vuro"},
      {"\x01\x02\x7f", "Ombri Vuro"},
      {"Intro to Vuro", "Intro to Vuro"},
      {"  Intro\t", "Intro"},
      {"\u00a0Intro\u3000", "Intro"},
      {"Ba\x01" "d\x7f" "\u0085 Deck", "Bad Deck"},  // C0, DEL, C1 dropped
      {"My Share Window deck", "Ombri Vuro"},
      {"SHARE-window", "Ombri Vuro"},
      {"share_window", "share_window"},
      {"sharewindow", "sharewindow"},
      {x100, std::string(80, 'x')},
      {std::string(30, ' ') + x100, std::string(50, 'x')},  // leading spaces count against 80
      {"\x01\x02" + x100, std::string(80, 'x')},           // controls do not
      {emoji90, emoji90.substr(0, 80 * 4)},
      {"caf\xff", "caf\uFFFD"},
      // Blank and default-ignorable characters and piles of marks, as in every shown name.
      {"\u3164\u2800\u00AD\U000E0041", "Ombri Vuro"},
      {"De\u00ADck\u115F" + std::string("e") + "\u0301\u0301\u0301\u0301\u0301\u0301", "Decke\u0301\u0301\u0301\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

TEST(BridgeLog, ControlCharactersCannotStartALine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"hello", "[deck page] hello"},
      {"", "[deck page] "},
      {"x\n[deck] forged line", "[deck page] x\\n[deck] forged line"},
      {"a\r\nb\tc", "[deck page] a\\r\\nb\\tc"},
      {"\x1b[2J", "[deck page] \\u001B[2J"},
      {"\u009b31m", "[deck page] \\u009B31m"},
      {"\x7f", "[deck page] \\u007F"},
      {"caf\u00e9 \u2713 \\n", "[deck page] caf\u00e9 \u2713 \\n"},
      {std::string("a\0b", 3), "[deck page] a\\u0000b"},
      // A direction override would make the rest of the line read backwards; the
      // Unicode separators end a line in some terminals and viewers.
      {"ok \u202egnp.exe", "[deck page] ok \\u202Egnp.exe"},
      {"\u2066x\u2069 \u200f\u061c", "[deck page] \\u2066x\\u2069 \\u200F\\u061C"},
      {"x\u2028[deck] forged\u2029", "[deck page] x\\u2028[deck] forged\\u2029"},
      {"\u2027\u202f\u2070", "[deck page] \u2027\u202f\u2070"},  // neighbours stay
  };
  for (const auto& c : cases) EXPECT_EQ(page_log_line(c.in), c.out);

  std::string long_message;
  for (int i = 0; i < 5000; ++i) long_message += "\u00e9";
  EXPECT_EQ(cut_log_message(long_message).size(), 8000u);  // 4000 characters of two bytes
  EXPECT_EQ(cut_log_message("short"), "short");
}

// ---- slide ratios and the fit arithmetic ----

TEST(BridgeFit, RatiosParseAsDecimalText) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"1.6", 1.6},    {"+1.6", 1.6},  {"-2", -2.0},   {"1.", 1.0},     {".5", 0.5},
      {"1e1", 10.0},   {"1E+1", 10.0}, {"5e-1", 0.5},  {"0", 0.0},      {"1e400", HUGE_VAL},
      {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
      {"", std::nullopt},    {" 1.6", std::nullopt}, {"1.6 ", std::nullopt}, {"0x10", std::nullopt},
      {".", std::nullopt},   {"e5", std::nullopt},   {"1e", std::nullopt},    {"1,6", std::nullopt},
      {"--1", std::nullopt}, {"16/9", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ratio(c.text), c.value) << "'" << c.text << "'";
  }
  auto nan = parse_ratio("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(BridgeFit, RatiosPrintInPlainDecimal) {
  EXPECT_EQ(format_ratio(0.1), "0.1");
  EXPECT_EQ(format_ratio(1.6), "1.6");
  EXPECT_EQ(format_ratio(20.0), "20");
  EXPECT_EQ(format_ratio(1e-7), "0.0000001");
  EXPECT_EQ(format_ratio(1e21), "1000000000000000000000");
  EXPECT_EQ(format_ratio(HUGE_VAL), "inf");
  EXPECT_EQ(format_ratio(-HUGE_VAL), "-inf");
  EXPECT_EQ(format_ratio(std::nan("")), "NaN");
}

TEST(BridgeFit, HeightFollowsTheSlide) {
  struct Case {
    uint32_t w, h;
    double ratio;
    std::optional<uint32_t> wanted;
  };
  const std::vector<Case> cases = {
      {1280, 720, 1.7778, std::nullopt},         // 720 already
      {1280, 720, 1.6, 800u},
      {1280, 720, 10.0, 128u},                   // the upper limit is allowed
      {1280, 720, 0.1, std::nullopt},            // the lower one is not
      {1280, 720, 10.0001, std::nullopt},
      {1280, 720, HUGE_VAL, std::nullopt},
      {0, 720, 1.6, std::nullopt},               // no width, nothing to fit
      {1280, 720, 1280.0 / 722, std::nullopt},   // 2 pixels: too small a change
      {1280, 720, 1280.0 / 723, 723u},           // 3 pixels: made
      {1280, 723, 1280.0 / 720, 720u},           // and downwards
      {3, 10, 2.0, 2u},                          // 1.5 rounds away from zero
      {1, 5, 10.0, 1u},                          // at least 1
      {4294967295u, 1, 0.11, 4294967295u},       // at most 2^32 - 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_height(c.w, c.h, c.ratio), c.wanted) << c.w << "x" << c.h << " @ " << c.ratio;
  }
}

// ---- the same deck ----

web::Hosts hosts() {
  return {*url::Url::parse("https://ombri.test/"), *url::Url::parse("https://decks.ombri.test/")};
}

TEST(BridgeSameVuro, DeckKeys) {
  struct Case {
    std::string url, key;
  };
  const std::vector<Case> cases = {
      {"https://x.test/@ana/intro/", "/@ana/intro/"},
      {"https://x.test/@ana/intro/presenter/?a#b", "/@ana/intro/"},
      {"https://x.test/@ana/intro", "/@ana/intro/"},
      {"https://x.test/@ana", "/@ana//"},
      {"https://x.test/@ana/", "/@ana//"},
      {"https://x.test/@A%20b/In%74ro/", "/@A%20b/In%74ro/"},  // escapes as they stand
      {"https://x.test/intro/", "/"},
      {"https://x.test/", "/"},
      {"mailto:a@b.test", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(vuro_key(*url::Url::parse(c.url)), c.key) << c.url;
}

TEST(BridgeSameVuro, SameOriginAndSameDeck) {
  web::LocalPorts ports;
  ports.allow(47820);
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      // hosted decks: canonical deck URLs
      {"https://decks.ombri.test/@ana/intro/", "https://decks.ombri.test/@ana/intro/?projector", true},
      {"https://decks.ombri.test/@ana/intro/", "https://decks.ombri.test/@ana/intro/presenter#3", true},
      {"https://decks.ombri.test/@ana/intro/", "https://decks.ombri.test:443/@ana/intro/", true},
      {"https://decks.ombri.test/@ana/intro/", "https://decks.ombri.test/@ana/other/", false},
      {"https://decks.ombri.test/@ana/intro/", "https://decks.ombri.test/@bob/intro/", false},
      {"https://decks.ombri.test/@ana/intro/", "https://ombri.test/@ana/intro/", false},
      {"https://decks.ombri.test/@ana/intro/", "http://decks.ombri.test/@ana/intro/", false},
      {"https://decks.ombri.test/@ana/intro/", "https://decks.ombri.test/app/", false},
      {"https://ombri.test/intro/", "https://ombri.test/intro/?projector=1", true},
      {"https://ombri.test/intro/", "https://ombri.test/outro/", false},
      // loopback servers: the deck key
      {"http://127.0.0.1:47820/@ana/intro/", "http://127.0.0.1:47820/@ana/intro/presenter/?projector", true},
      {"http://127.0.0.1:47820/@ana/intro/", "http://127.0.0.1:47820/@ana/other/", false},
      {"http://127.0.0.1:47820/", "http://127.0.0.1:47820/index.html?projector", true},
      {"http://127.0.0.1:47820/@ana/intro/", "http://127.0.0.1:47821/@ana/intro/", false},
      {"http://127.0.0.1:47820/@ana/intro/", "http://localhost:47820/@ana/intro/", false},
      // not a deck URL: the deck key too
      {"https://example.test/@ana/intro/x", "https://example.test/@ana/intro/", true},
      {"https://example.test/a", "https://example.test/b", true},
      {"https://example.test/@ana/a", "https://example.test/@ana/b", false},
      // opaque origins are never the same as anything, themselves included
      {"about:blank", "about:blank", false},
      {"data:text/html,x", "data:text/html,x", false},
      {"file:///tmp/deck/index.html", "file:///tmp/deck/index.html", false},
      {"odshell://localhost/x", "odshell://localhost/x", false},
      {"https://decks.ombri.test/@ana/intro/", "about:blank", false},
      {"about:blank", "https://decks.ombri.test/@ana/intro/", false},
      // a blob: URL carries the origin it wraps
      {"blob:https://example.test/5a1c", "https://example.test/", true},
      {"blob:null/5a1c", "blob:null/5a1c", false},
  };
  const auto h = hosts();
  for (const auto& c : cases) {
    auto a = url::Url::parse(c.a), b = url::Url::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_vuro(*a, *b, h, ports), c.same) << c.a << " vs " << c.b;
  }
}

TEST(BridgeHome, StayLocalIsAppended) {
  auto plain = *url::Url::parse("app://localhost/index.html");
  append_stay_local(plain);
  EXPECT_EQ(plain.href(), "app://localhost/index.html?stay=local");
  auto with = *url::Url::parse("app://localhost/index.html?next=%2Fapp");
  append_stay_local(with);
  EXPECT_EQ(with.href(), "app://localhost/index.html?next=%2Fapp&stay=local");
}

// ---- the relay's budget ----

TEST(BridgeRelay, EachWindowRelaysWithinItsOwnBudget) {
  using namespace std::chrono;
  std::atomic<int64_t> now_ms{0};
  RelayBudget budget([&] { return steady_clock::time_point(milliseconds(now_ms.load())); });
  struct Step {
    int64_t at;
    const char* label;
    std::size_t bytes;
    bool taken;
  };
  const std::size_t largest = BC_BODY_MAX;
  std::vector<Step> steps;
  for (int i = 0; i < 4; ++i) steps.push_back({0, "share", largest, true});  // the whole burst at once
  steps.insert(steps.end(), {
      {0, "share", largest, false},
      {0, "share", 10, false},              // even a small body costs BC_MIN_CHARGE
      {0, "vuro", largest, true},           // the other window keeps its own budget
      {3, "share", 10, false},              // 3 ms refill 3 KiB: still less than the least charge
      {4, "share", 10, true},               // 4 ms refill 4 KiB: one small body
      {4, "share", 10, false},              // a refused body took nothing, and it holds nothing more
      {250, "share", largest, false},       // 246 ms more refill about 246 KiB: not yet a largest body
      {260, "share", largest, true},        // 256 KiB after 256 ms
      {60'000, "share", largest, true},     // a quiet minute fills it to the burst, no further
  });
  for (int i = 0; i < 3; ++i) steps.push_back({60'000, "share", largest, true});
  steps.push_back({60'000, "share", largest, false});
  for (const auto& s : steps) {
    now_ms = s.at;
    EXPECT_EQ(budget.try_take(s.label, s.bytes), s.taken) << s.label << " at " << s.at << " ms, " << s.bytes;
  }
}

}  // namespace
}  // namespace vuro::bridge
