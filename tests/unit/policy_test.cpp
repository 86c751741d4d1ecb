// The navigation and page-load decisions, the window homes and the launcher's address.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/policy.hpp"
#include "url/url.hpp"
#include "web/launcher_url.hpp"

namespace vuro::shell {

void PrintTo(const Action& a, std::ostream* os) {
  static const char* kNames[] = {"OpenVuroWindow", "Remember", "RecordRecent", "MainTakes",
                                 "ShowMain",       "SendBack", "Log",          "OpenExternal"};
  *os << kNames[static_cast<int>(a.step)] << "{" << a.label << "|" << a.url << "|" << a.text << "|" << a.person << "}";
}

namespace {

using desktop::LoadEvent;

url::Url U(const std::string& text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.message();
  return parsed.ok() ? *parsed : url::Url();
}

Action OpenVuro(std::string u) { return {Step::OpenVuroWindow, "", std::move(u), ""}; }
Action Remember(std::string label, std::string u) { return {Step::Remember, std::move(label), std::move(u), ""}; }
Action Recent(std::string u) { return {Step::RecordRecent, "", std::move(u), ""}; }
Action MainTakes(std::string u) { return {Step::MainTakes, "", std::move(u), ""}; }
Action ShowMain() { return {Step::ShowMain, "", "", ""}; }
Action SendBack(std::string label) { return {Step::SendBack, std::move(label), "", ""}; }
Action Log(std::string text) { return {Step::Log, "", "", std::move(text)}; }
Action External(std::string u) { return {Step::OpenExternal, "", std::move(u), ""}; }

std::vector<Action> to_browser(const std::string& label, const std::string& origin, const std::string& href) {
  return {Log("the " + label + " window left for " + origin + " \u2014 handing that to the browser"),
          External(href), SendBack(label)};
}
std::vector<Action> main_takes(const std::string& label, const std::string& href) {
  return {MainTakes(href), ShowMain(), SendBack(label)};
}

// ---- navigation hooks ----

struct NavCase {
  std::string url;
  bool allow;
  std::vector<Action> actions;
};

void PrintTo(const NavCase& c, std::ostream* os) { *os << c.url; }

class PolicyNavigation : public testing::TestWithParam<NavCase> {};

TEST_P(PolicyNavigation, ScreensTheScheme) {
  const auto& c = GetParam();
  auto decision = navigation_policy(U(c.url));
  EXPECT_EQ(decision.allow, c.allow);
  EXPECT_EQ(decision.actions, c.actions);
}

INSTANTIATE_TEST_SUITE_P(Policy, PolicyNavigation, testing::Values(
    NavCase{"odshell://localhost/share-open", false, {Log("refused to navigate to odshell:\u2026")}},
    NavCase{"http://odshell.localhost/x", false, {Log("refused to navigate to http:\u2026")}},
    NavCase{"https://odshell.localhost/", false, {Log("refused to navigate to https:\u2026")}},
    NavCase{"ipc://localhost/settings_get", true, {}},
    NavCase{"app://localhost/index.html", true, {}},
    NavCase{"http://example.com/", true, {}},
    NavCase{"https://ombri.io/app", true, {}},
    NavCase{"https://odshell.localhost.example/", true, {}},
    NavCase{"about:blank", true, {}},
    NavCase{"MAILTO:Someone@Example.com?subject=Hi there", false,
            {External("mailto:Someone@Example.com?subject=Hi%20there")}},
    NavCase{"javascript:alert(document.cookie)", false, {Log("refused to navigate to javascript:\u2026")}},
    NavCase{"file:///etc/passwd", false, {Log("refused to navigate to file:\u2026")}},
    NavCase{"data:text/html,<p>x</p>", false, {Log("refused to navigate to data:\u2026")}},
    NavCase{"ombri-deck://open?x", false, {Log("refused to navigate to ombri-deck:\u2026")}}));

class PolicyFixture : public testing::Test {
 protected:
  PolicyFixture() { ports.allow(47820); }
  std::vector<Action> load(const std::string& label, const std::string& u, LoadEvent e = LoadEvent::Started) {
    return page_load_actions(label, U(u), e, hosts, ports);
  }
  web::Hosts hosts{U("https://ombri.io"), U("https://decks.ombri.io")};
  web::LocalPorts ports;
  const desktop::NavigationStarter person{.person = true};
};

TEST_F(PolicyFixture, MainWindowSendsDecksToTheDeckWindowAndStays) {
  auto deck = main_window_navigation(U("https://decks.ombri.io/@ada/intro?x#y"), hosts, ports, person);
  EXPECT_FALSE(deck.allow);
  EXPECT_EQ(deck.actions, std::vector<Action>{OpenVuro("https://decks.ombri.io/@ada/intro?x#y")});

  auto local = main_window_navigation(U("http://127.0.0.1:47820/"), hosts, ports, person);
  EXPECT_FALSE(local.allow);
  EXPECT_EQ(local.actions, std::vector<Action>{OpenVuro("http://127.0.0.1:47820/")});

  auto dashboard = main_window_navigation(U("https://ombri.io/app"), hosts, ports, person);
  EXPECT_TRUE(dashboard.allow);
  EXPECT_TRUE(dashboard.actions.empty());

  auto bridge = main_window_navigation(U("odshell://localhost/x"), hosts, ports, person);
  EXPECT_FALSE(bridge.allow);
  EXPECT_EQ(bridge.actions, std::vector<Action>{Log("refused to navigate to odshell:\u2026")});
}

// Before any frame of a window navigates (the engine cannot say which), only what
// the main window shows in no frame and not as its page is refused, with the top
// page's actions: a deck of the deck host a person asked for opens in the deck window.
TEST_F(PolicyFixture, NavigationsOfAnyFrameAreRefusedOnlyWhereNoFrameMayGo) {
  const std::string deck = "https://ombri.io/@ada/intro/";
  auto to_deck = any_frame_navigation("main", U(deck), hosts, ports, person, {});
  EXPECT_FALSE(to_deck.allow);
  EXPECT_EQ(to_deck.actions, std::vector<Action>{OpenVuro(deck)});
  auto near = any_frame_navigation("main", U("https://ombri.io/@H3/Deck/"), hosts, ports, person, {});
  EXPECT_FALSE(near.allow);
  EXPECT_EQ(near.actions, main_window_navigation(U("https://ombri.io/@H3/Deck/"), hosts, ports, person).actions);

  // A frame may hold these: judged when a top-level load starts, as before.
  for (const char* allowed : {"https://decks.ombri.io/@ada/intro/", "https://ombri.io/app/", "https://example.test/",
                              "http://127.0.0.1:47820/"}) {
    auto d = any_frame_navigation("main", U(allowed), hosts, ports, person, {});
    EXPECT_TRUE(d.allow) << allowed;
    EXPECT_TRUE(d.actions.empty()) << allowed;
  }
  for (const char* label : {"vuro", "share"}) {
    EXPECT_TRUE(any_frame_navigation(label, U(deck), hosts, ports, person, {}).allow);
  }
}

// Only a person, the program, or the dashboard (the top document by its own load,
// asking with a Referer of the deck host) sends the deck window a deck from the
// main window; a script's ask loads at most once a gap. Nothing else opens,
// replaces or raises it, whatever the page made its Referer or its address say.
TEST_F(PolicyFixture, OnlyAPersonOrTheDashboardSendsTheDeckWindowADeck) {
  using desktop::NavigationStarter;
  const std::string deck = "https://ombri.io/@ada/intro/";
  const std::string dashboard = "https://ombri.io/app/decks?x=1";
  struct Case {
    const char* what;
    NavigationStarter starter;
    std::optional<bool> person;  // how the deck window opens; none: refused
  } cases[] = {
      {"a person's click", {.person = true, .referrer = "https://evil.example/x"}, true},
      {"the program", {.program = true}, true},
      {"the dashboard's script", {.referrer = dashboard, .top_document = dashboard}, false},
      {"the dashboard towards another origin", {.referrer = "https://ombri.io/", .top_document = dashboard}, false},
      {"the dashboard that moved its address", {.referrer = "https://ombri.io/pricing", .top_document = dashboard},
       false},
      {"a frame of another origin", {.referrer = "https://decks.ombri.io/", .top_document = dashboard}, std::nullopt},
      {"a frame of another origin, full address", {.referrer = "https://evil.example/x", .top_document = dashboard},
       std::nullopt},
      {"no Referer", {.top_document = dashboard}, std::nullopt},
      {"a deck-host page not the dashboard", {.referrer = "https://ombri.io/pricing", .top_document = "https://ombri.io/pricing"},
       std::nullopt},
      {"such a page that moved its address to the dashboard's",
       {.referrer = "https://ombri.io/app/", .top_document = "https://ombri.io/Deck/"}, std::nullopt},
      {"such a page sending the bare origin", {.referrer = "https://ombri.io/", .top_document = "https://ombri.io/Deck/"},
       std::nullopt},
      {"a look-alike of the dashboard", {.referrer = "https://ombri.io/app/", .top_document = "https://ombri.io/%61pp/"},
       std::nullopt},
      {"no top document", {.referrer = "https://ombri.io/app/"}, std::nullopt},
      {"the deck host over another scheme", {.referrer = "http://ombri.io/app/", .top_document = dashboard},
       std::nullopt},
      {"not an address", {.referrer = "app", .top_document = dashboard}, std::nullopt},
  };
  const std::vector<Action> refused{Log("refused a deck of https://ombri.io that a page of the main window asked for: "
                                        "no click and not the dashboard's own")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(may_send_deck(c.starter, hosts), c.person.has_value());
    for (const auto& d : {main_window_navigation(U(deck), hosts, ports, c.starter),
                          any_frame_navigation("main", U(deck), hosts, ports, c.starter, {})}) {
      EXPECT_FALSE(d.allow);
      if (!c.person) {
        EXPECT_EQ(d.actions, refused);
        continue;
      }
      ASSERT_EQ(d.actions.size(), 1u);
      EXPECT_EQ(d.actions[0].step, Step::OpenVuroWindow);
      EXPECT_EQ(d.actions[0].person, *c.person);
    }
  }
  // A server's redirect was let through as its navigation was: the top page's is
  // judged as its load's redirect, a frame's is kept out of the frame.
  NavigationStarter redirect{.redirect = true, .referrer = "https://decks.ombri.io/"};
  EXPECT_TRUE(any_frame_navigation("main", U(deck), hosts, ports, redirect, {}).allow);
  EXPECT_EQ(main_window_navigation(U(deck), hosts, ports, redirect).actions, refused);
}

// A deck frames may hold (published, or of a loopback server) that no person asked
// for starts only when the deck host or the deck's own site asks, and not an
// origin whose asks already sent the top page away; such an ask that turns out
// to be the top page's, and that the page may not make, marks its origin.
TEST_F(PolicyFixture, DecksFramesMayHoldStartOnlyFromTheDeckHostOrTheirOwnSite) {
  using desktop::NavigationStarter;
  const std::string dashboard = "https://ombri.io/app/";
  const std::string published = "https://decks.ombri.io/@ada/intro/", loopback = "http://127.0.0.1:47820/deck/";
  struct Case {
    const char* what;
    std::string url;
    NavigationStarter starter;
    Distrusted distrusted;
    bool allow;
  } cases[] = {
      {"the dashboard", published, {.referrer = "https://ombri.io/", .top_document = dashboard}, {}, true},
      {"the deck's own site", published, {.referrer = "https://decks.ombri.io/@bob/x/"}, {}, true},
      {"a loopback deck's own server", loopback, {.referrer = "http://127.0.0.1:47820/deck/#2"}, {}, true},
      {"another loopback server", loopback, {.referrer = "http://127.0.0.1:47821/"}, {}, false},
      {"a third-party frame", published, {.referrer = "https://evil.example/", .top_document = dashboard}, {}, false},
      {"no Referer", published, {.top_document = dashboard}, {}, false},
      {"an opaque Referer", published, {.referrer = "null", .top_document = dashboard}, {}, false},
      {"the deck host's page that is not the dashboard, once it sent the top away", published,
       {.referrer = "https://ombri.io/", .top_document = "https://ombri.io/Deck/"}, {.page = {"https://ombri.io"}},
       false},
      {"a person, whoever asked", published, {.person = true, .referrer = "https://evil.example/"},
       {.session = {"https://evil.example"}}, true},
      {"the program", loopback, {.program = true}, {}, true},
      {"a server's redirect", published, {.redirect = true}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = any_frame_navigation("main", U(c.url), hosts, ports, c.starter, c.distrusted);
    EXPECT_EQ(d.allow, c.allow);
    if (c.allow) {
      EXPECT_TRUE(d.actions.empty());
    } else {
      ASSERT_EQ(d.actions.size(), 1u);
      EXPECT_EQ(d.actions[0].step, Step::Log);
      EXPECT_TRUE(d.actions[0].text.ends_with("asked for in the main window without a click")) << d.actions[0].text;
    }
  }
  EXPECT_TRUE(any_frame_navigation("vuro", U(published), hosts, ports, {}, {}).allow);
  // Published decks and loopback decks are judged as the top page's load starts, alike.
  EXPECT_EQ(main_window_navigation(U(published), hosts, ports, {}).actions,
            std::vector<Action>{Log("refused a deck of https://decks.ombri.io that a page of the main window asked "
                                    "for: no click and not the dashboard's own")});
}

// Once an ask without a click sent the top page away, its asker's asks without a
// click are refused at the decision, whatever they ask for and without a word
// (that was said once); a person's and the program's asks, and servers'
// redirects, still go. The asker is known by its Referer's origin; asks with none
// are all one asker.
TEST_F(PolicyFixture, AnAskerThatSentTheTopPageAwayIsRefusedFromThenOn) {
  using desktop::NavigationStarter;
  const std::string dashboard = "https://ombri.io/app/";
  const std::string published = "https://decks.ombri.io/@ada/intro/", loopback = "http://127.0.0.1:47820/deck/";
  // At the top page's load start (or its redirect): who is distrusted, and for how long.
  struct Mark {
    const char* what;
    std::string url;
    NavigationStarter starter;
    std::optional<Distrust> distrust;
  } marks[] = {
      {"a frame busting out to its own site", "https://evil.example/", {.referrer = "https://evil.example/f"},
       Distrust{"https://evil.example"}},
      {"a frame sending the top to a published deck", published,
       {.referrer = "https://decks.ombri.io/x", .top_document = dashboard}, Distrust{"https://decks.ombri.io"}},
      {"a frame's ask redirected to a deck", "https://ombri.io/@ada/intro/", {.referrer = "https://evil.example/"},
       Distrust{"https://evil.example"}},
      {"an ask without a Referer", "https://evil.example/", {.top_document = dashboard}, Distrust{""}},
      {"the deck host's page that is not the dashboard, to a deck", loopback,
       {.referrer = "https://ombri.io/", .top_document = "https://ombri.io/Deck/"}, Distrust{"https://ombri.io", true}},
      {"the dashboard to another site", "https://docs.example/", {.referrer = "https://ombri.io/app/",
                                                                   .top_document = dashboard}, std::nullopt},
      {"the dashboard to a published deck", published, {.referrer = "https://ombri.io/", .top_document = dashboard},
       std::nullopt},
      {"a frame sending the top to the dashboard", "https://ombri.io/app/x", {.referrer = "https://evil.example/"},
       std::nullopt},
      {"a person's click", "https://evil.example/", {.person = true, .referrer = "https://evil.example/"},
       std::nullopt},
      {"the program", "https://evil.example/", {.program = true}, std::nullopt},
      {"an about: page", "about:blank", {.referrer = "https://evil.example/"}, std::nullopt},
  };
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(distrust_asker(U(m.url), m.starter, hosts, ports), m.distrust);
  }

  // At the decision, for a distrusted asker.
  const Distrusted distrusted{.session = {"https://evil.example", ""}};
  struct Ask {
    const char* what;
    std::string url;
    NavigationStarter starter;
    bool allow;
  } asks[] = {
      {"its own site again", "https://evil.example/", {.referrer = "https://evil.example/f"}, false},
      {"the frame navigating itself", "https://evil.example/next", {.referrer = "https://evil.example/f"}, false},
      {"the dashboard", "https://ombri.io/app/", {.referrer = "https://evil.example/f"}, false},
      {"an ask without a Referer", "https://other.example/", {}, false},
      {"a person's click in it", "https://evil.example/", {.person = true, .referrer = "https://evil.example/"}, true},
      {"a server's redirect", "https://evil.example/", {.redirect = true}, true},
      {"the program", "https://ombri.io/app/", {.program = true}, true},
      {"another site's frame", "https://other.example/", {.referrer = "https://other.example/"}, true},
      {"the dashboard's own", "https://docs.example/", {.referrer = "https://ombri.io/app/"}, true},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.what);
    auto d = any_frame_navigation("main", U(a.url), hosts, ports, a.starter, distrusted);
    EXPECT_EQ(d.allow, a.allow);
    EXPECT_TRUE(d.actions.empty());
  }
  // The deck window's pages are judged as before.
  EXPECT_TRUE(any_frame_navigation("vuro", U("https://evil.example/"), hosts, ports, {.referrer = "https://evil.example/"},
                                   distrusted)
                  .allow);
}

// A frame's new window opens a deck in the deck window and anything else in the
// browser. A link clicked with the middle button, Ctrl or Shift goes where the
// page's plain click would take it out of its window: a deck of the page's own
// origin to the deck window, everything else to the browser, and so does every
// link whose page the engine does not say.
TEST_F(PolicyFixture, ALinkAskedForInANewWindowGoesWhereThePagesClickWouldTakeIt) {
  using desktop::NavigationStarter;
  const auto click_in = [](std::string page) {
    return NavigationStarter{.person = true, .new_window = true, .referrer = std::move(page)};
  };
  const std::string dashboard = "https://ombri.io/app/", published = "https://decks.ombri.io/@bob/x/";
  const auto Deck = NewWindowPlace::DeckWindow, Browser = NewWindowPlace::Browser;
  struct Case {
    const char* what;
    std::string link;
    NavigationStarter starter;
    NewWindowPlace place;
  } cases[] = {
      {"a frame's new window, a deck of another site", "https://ombri.io/@ada/x/",
       {.person = true, .referrer = "https://decks.ombri.io/"}, Deck},
      {"a frame's new window, a web page", "https://docs.example/", {.person = true}, Browser},
      {"the dashboard's deck", "https://ombri.io/@ada/intro/", click_in(dashboard), Deck},
      {"the dashboard's deck, its Referer the bare origin", "https://ombri.io/@ada/intro/",
       click_in("https://ombri.io/"), Deck},
      {"the dashboard's published deck", "https://decks.ombri.io/@ada/intro/", click_in(dashboard), Browser},
      {"the dashboard's other page", "https://ombri.io/app/settings", click_in(dashboard), Browser},
      {"the dashboard's link to another site", "https://docs.example/", click_in(dashboard), Browser},
      {"a published deck's deck", "https://decks.ombri.io/@ada/next/", click_in(published), Deck},
      {"a published deck's print page", "https://decks.ombri.io/@bob/x/?print-pdf", click_in(published), Browser},
      {"a published deck's link to the deck host's deck", "https://ombri.io/@ada/x/", click_in(published), Browser},
      {"a published deck's link to another site", "https://docs.example/", click_in(published), Browser},
      {"a loopback deck's own server", "http://127.0.0.1:47820/other/", click_in("http://127.0.0.1:47820/deck/"),
       Deck},
      {"a loopback deck's other server", "http://127.0.0.1:47820/deck/", click_in("http://127.0.0.1:47821/"),
       Browser},
      {"no Referer", "https://ombri.io/@ada/intro/", click_in(""), Browser},
      {"an opaque Referer", "https://ombri.io/@ada/intro/", click_in("null"), Browser},
      {"the deck host over another scheme", "https://ombri.io/@ada/intro/", click_in("http://ombri.io/app/"),
       Browser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(new_window_place(U(c.link), c.starter, hosts, ports), c.place);
  }
}

// A deck asked for again leaves the deck window alone only while it shows that
// deck and the last ask for it came less than a gap ago.
TEST(DeckAsks, OnlyARepeatWithinAGapLeavesTheDeckWindowAlone) {
  using namespace std::chrono_literals;
  const std::string deck = "https://ombri.io/@ada/intro/";
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* what;
    std::optional<std::string> shown;
    std::optional<DeckAsk> last;
    std::chrono::milliseconds after;
    bool repeat;
  } cases[] = {
      {"the same deck 100 ms later", deck, DeckAsk{deck, t0}, 100ms, true},
      {"the same deck a gap later", deck, DeckAsk{deck, t0}, 800ms, false},
      {"no ask before", deck, std::nullopt, 100ms, false},
      {"another deck asked before", deck, DeckAsk{"https://ombri.io/@ada/other/", t0}, 100ms, false},
      {"the window shows another deck", "https://ombri.io/@ada/other/", DeckAsk{deck, t0}, 100ms, false},
      {"no deck window", std::nullopt, DeckAsk{deck, t0}, 100ms, false},
  };
  for (const Case& c : cases) EXPECT_EQ(repeats_deck_ask(c.shown, deck, c.last, t0 + c.after), c.repeat) << c.what;
}

// A deck-host path of the deck form that fails the deck test only by letter
// case, percent-encoding or the handle and slug rules: the main window never
// keeps it, whether it navigates there or a load starts there (a frame may set
// top.location). Normalised it may name a deck, which opens in the deck window.
TEST_F(PolicyFixture, MainWindowKeepsNoNearDeckAddress) {
  enum class Goes { DeckWindow, Refused, Stays };
  const std::string host = "https://ombri.io";
  const struct {
    std::string path;
    Goes goes;
    std::string deck;  // DeckWindow: the address the deck window gets
  } cases[] = {
      {"/@H3/Deck/", Goes::DeckWindow, "/@h3/deck/"},
      {"/@h3/deck%2F/", Goes::DeckWindow, "/@h3/deck/"},
      {"/%40Ada/Intro/presenter?x=1#n", Goes::DeckWindow, "/@ada/intro/"},
      {"/@h3/d%C3%A9ck/", Goes::Refused, ""},
      {"/@h3/%2564eck/", Goes::Refused, ""},
      {"/@h3_x/deck/", Goes::Refused, ""},
      {"/@h3/" + std::string(65, 'd') + "/", Goes::Refused, ""},
      {"/@/deck", Goes::Refused, ""},
      {"/@-h3/deck", Goes::Refused, ""},
      // One segment: the host's own pages (a profile, say) stay.
      {"/@h3", Goes::Stays, ""},
      {"/@H3/", Goes::Stays, ""},
      {"/app/decks", Goes::Stays, ""},
  };
  const std::vector<Action> refused{
      Log("refused https://ombri.io/@\u2026 in the main window: it is no deck's address")};
  for (const auto& c : cases) {
    const std::string href = U(host + c.path).href();
    auto nav = main_window_navigation(U(href), hosts, ports, person);
    auto started = load("main", href);
    auto redirected = load("main", href, LoadEvent::Redirected);
    EXPECT_EQ(started, redirected) << c.path;
    switch (c.goes) {
      case Goes::DeckWindow:
        EXPECT_TRUE(is_vuro_url(U(host + c.deck), hosts, ports)) << c.path;
        EXPECT_FALSE(nav.allow) << c.path;
        EXPECT_EQ(nav.actions, std::vector<Action>{OpenVuro(host + c.deck)}) << c.path;
        EXPECT_EQ(started, (std::vector<Action>{OpenVuro(host + c.deck), SendBack("main")})) << c.path;
        break;
      case Goes::Refused:
        EXPECT_FALSE(nav.allow) << c.path;
        EXPECT_EQ(nav.actions, refused) << c.path;
        EXPECT_EQ(started, (std::vector<Action>{refused[0], SendBack("main")})) << c.path;
        break;
      case Goes::Stays:
        EXPECT_TRUE(nav.allow) << c.path;
        EXPECT_TRUE(nav.actions.empty()) << c.path;
        EXPECT_EQ(started, std::vector<Action>{Remember("main", href)}) << c.path;
        break;
    }
  }
  // Only the deck host's own pages are at stake: elsewhere the usual rules hold.
  EXPECT_EQ(load("main", "https://decks.ombri.io/@H3/Deck/"),
            to_browser("main", "https://decks.ombri.io", "https://decks.ombri.io/@H3/Deck/"));
  EXPECT_EQ(load("vuro", "https://ombri.io/@H3/Deck/"),
            to_browser("vuro", "https://ombri.io", "https://ombri.io/@H3/Deck/"));
}

// ---- page loads ----

struct LoadCase {
  std::string label;
  std::string url;
  LoadEvent event;
  std::vector<Action> actions;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.label << " " << c.url << " event " << static_cast<int>(c.event);
}

class PolicyPageLoad : public PolicyFixture, public testing::WithParamInterface<LoadCase> {};

TEST_P(PolicyPageLoad, JudgesThePageByWindowAndAddress) {
  const auto& c = GetParam();
  EXPECT_EQ(load(c.label, c.url, c.event), c.actions);
}

const std::string kDeck = "https://ombri.io/@ada/intro/presenter?x=1#n";
const auto S = LoadEvent::Started;
const auto R = LoadEvent::Redirected;

INSTANTIATE_TEST_SUITE_P(PolicyMain, PolicyPageLoad, testing::Values(
    LoadCase{"main", kDeck, S, {OpenVuro(kDeck), SendBack("main")}},
    LoadCase{"main", "http://127.0.0.1:47820/", S, {OpenVuro("http://127.0.0.1:47820/"), SendBack("main")}},
    LoadCase{"main", "https://ombri.io/app/settings?tab=1#x", S,
             {Remember("main", "https://ombri.io/app/settings?tab=1#x")}},
    LoadCase{"main", "https://ombri.io/api/desktop/complete", R,
             {Remember("main", "https://ombri.io/api/desktop/complete")}},
    LoadCase{"main", "app://localhost/index.html?next=%2Fapp", S,
             {Remember("main", "app://localhost/index.html?next=%2Fapp")}},
    LoadCase{"main", "https://decks.ombri.io/pricing", S,
             to_browser("main", "https://decks.ombri.io", "https://decks.ombri.io/pricing")},
    LoadCase{"main", "https://evil.example/phish", R,
             to_browser("main", "https://evil.example", "https://evil.example/phish")},
    LoadCase{"main", "https://ombri.io:8443/app", S,
             to_browser("main", "https://ombri.io:8443", "https://ombri.io:8443/app")},
    LoadCase{"main", "ipc://localhost/x", S, to_browser("main", "null", "ipc://localhost/x")},
    LoadCase{"main", "https://evil.example/", LoadEvent::Finished, {}},
    LoadCase{"main", "https://ombri.io/app/", LoadEvent::Unreachable, {}},
    LoadCase{"main", "about:blank", S, {}}));

INSTANTIATE_TEST_SUITE_P(PolicyDeck, PolicyPageLoad, testing::Values(
    LoadCase{"vuro", kDeck, S, {Remember("vuro", kDeck), Recent(kDeck)}},
    LoadCase{"vuro", kDeck, R, {Remember("vuro", kDeck), Recent(kDeck)}},
    LoadCase{"vuro", "http://127.0.0.1:47820/deck", S, {Remember("vuro", "http://127.0.0.1:47820/deck")}},
    LoadCase{"share", kDeck, S, {Remember("share", kDeck)}},
    LoadCase{"vuro", "app://localhost/index.html?next=%2Fapp%2Flocal", S,
             main_takes("vuro", "app://localhost/index.html?next=%2Fapp%2Flocal")},
    LoadCase{"share", "app://localhost/index.html", R, main_takes("share", "app://localhost/index.html")},
    LoadCase{"vuro", "https://ombri.io/app", S, main_takes("vuro", "https://ombri.io/app")},
    LoadCase{"share", "https://ombri.io/app/local?x#y", S, main_takes("share", "https://ombri.io/app/local?x#y")},
    LoadCase{"vuro", "https://ombri.io/%61pp/local", S, main_takes("vuro", "https://ombri.io/%61pp/local")},
    LoadCase{"vuro", "https://ombri.io/apps_beta", S,
             to_browser("vuro", "https://ombri.io", "https://ombri.io/apps_beta")},
    // "apps" is no reserved word: a deck slug, and decks are judged first.
    LoadCase{"vuro", "https://ombri.io/apps", S,
             {Remember("vuro", "https://ombri.io/apps"), Recent("https://ombri.io/apps")}},
    LoadCase{"vuro", "https://ombri.io/app/x..y", S,
             to_browser("vuro", "https://ombri.io", "https://ombri.io/app/x..y")},
    LoadCase{"vuro", "https://ombri.io/app/%2E%2Ex", S,
             to_browser("vuro", "https://ombri.io", "https://ombri.io/app/%2E%2Ex")},
    LoadCase{"vuro", "https://decks.ombri.io/app", S,
             to_browser("vuro", "https://decks.ombri.io", "https://decks.ombri.io/app")},
    LoadCase{"vuro", "https://ombri.io/pricing", S,
             to_browser("vuro", "https://ombri.io", "https://ombri.io/pricing")},
    LoadCase{"vuro", "https://other.io/@ada/intro", R,
             to_browser("vuro", "https://other.io", "https://other.io/@ada/intro")},
    LoadCase{"share", "http://127.0.0.1:9999/", S,
             to_browser("share", "http://127.0.0.1:9999", "http://127.0.0.1:9999/")},
    LoadCase{"vuro", "https://other.io/", LoadEvent::Finished, {}},
    LoadCase{"share", "about:srcdoc", S, {}}));

// The print window keeps no home: whatever sends it away closes it, so a print page
// that leaves is never loaded again (and never leaves again).
INSTANTIATE_TEST_SUITE_P(PolicyPrintWindow, PolicyPageLoad, testing::Values(
    LoadCase{"print", "http://127.0.0.1:47820/@ada/intro/?print-pdf", S, {}},
    LoadCase{"print", "https://other.io/away", S, to_browser("print", "https://other.io", "https://other.io/away")},
    LoadCase{"print", "https://other.io/away", R, to_browser("print", "https://other.io", "https://other.io/away")},
    LoadCase{"print", "https://ombri.io/app", S, main_takes("print", "https://ombri.io/app")}));

TEST_F(PolicyFixture, UnregisteringAPortTurnsItsPagesAway) {
  EXPECT_EQ(load("vuro", "http://127.0.0.1:47820/"), std::vector<Action>{Remember("vuro", "http://127.0.0.1:47820/")});
  ports.remove(47820);
  EXPECT_EQ(load("vuro", "http://127.0.0.1:47820/"),
            to_browser("vuro", "http://127.0.0.1:47820", "http://127.0.0.1:47820/"));
}

// ---- loads that got no answer ----

TEST_F(PolicyFixture, OnlyTheMainWindowLeavesAnUnansweredHostPageForTheLauncher) {
  const std::string launcher = "app://localhost/index.html?next=%2Fapp%2Fdecks%2F123";
  struct Case {
    std::string label, url;
    std::optional<std::string> before;  // the window's page before the load
    std::vector<Action> actions;
  };
  const std::vector<Case> cases = {
      {"main", "https://ombri.io/app/decks/123", "https://ombri.io/app/", {MainTakes(launcher)}},
      {"main", "https://ombri.io/app/decks/123?tab=2#x", std::nullopt, {MainTakes(launcher)}},
      // A link that arrived while the launcher showed its lists.
      {"main", "https://ombri.io/app/decks/123", "app://localhost/index.html", {MainTakes(launcher)}},
      {"main", "https://ombri.io/app/decks/123", "app://localhost/index.html?next=%2Fapp%2Fsettings",
       {MainTakes(launcher)}},
      // The launcher handed over to that page (by itself or by its button) and it did
      // not answer: the launcher stays, waiting for the page.
      {"main", "https://ombri.io/app/decks/123", launcher, {MainTakes(launcher + "&stay=unanswered")}},
      {"main", "https://ombri.io/app/decks/123", launcher + "&stay=unanswered",
       {MainTakes(launcher + "&stay=unanswered")}},
      {"main", "https://ombri.io/app/decks/123", launcher + "&stay=local", {MainTakes(launcher + "&stay=unanswered")}},
      // Without a next, or with one the launcher refuses, it hands over to /app/.
      {"main", "https://ombri.io/app/", "app://localhost/index.html",
       {MainTakes("app://localhost/index.html?next=%2Fapp%2F&stay=unanswered")}},
      {"main", "https://ombri.io/app/", "app://localhost/index.html?stay=local",
       {MainTakes("app://localhost/index.html?next=%2Fapp%2F&stay=unanswered")}},
      {"main", "https://ombri.io/app/", "app://localhost/index.html?next=%2Fapp%2Fdecks%3F1",
       {MainTakes("app://localhost/index.html?next=%2Fapp%2F&stay=unanswered")}},
      {"main", "https://ombri.io/APP/Decks", "app://localhost/index.html?next=%2FAPP%2FDecks",
       {MainTakes("app://localhost/index.html?next=%2FAPP%2FDecks&stay=unanswered")}},
      {"main", "https://ombri.io/apps", "app://localhost/index.html?next=%2Fapps",
       {MainTakes("app://localhost/index.html?next=%2Fapps")}},
      // Another page from the local view the user chose: that choice stays.
      {"main", "https://ombri.io/app/decks/123", "app://localhost/index.html?stay=local",
       {MainTakes(launcher + "&stay=local")}},
      {"main", "https://ombri.io/", std::nullopt, {MainTakes("app://localhost/index.html?next=%2F")}},
      {"main", "https://decks.ombri.io/@ada/intro/", std::nullopt, {}},
      {"main", "https://evil.example/app/", std::nullopt, {}},
      {"vuro", "https://ombri.io/app/", std::nullopt, {}},
      {"vuro", "https://decks.ombri.io/@ada/intro/", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url + " after " + c.before.value_or("nothing"));
    std::optional<url::Url> before;
    if (c.before) before = U(*c.before);
    EXPECT_EQ(unreachable_load_actions(c.label, U(c.url), before, hosts), c.actions);
  }
}

// ---- print pages ----

TEST(PolicyPrint, OnlyASavedDecksPrintPageAskedFromItsOwnOriginPrintsHere) {
  const std::string offline = "http://127.0.0.1:47820";
  const std::string deck = offline + "/@ada/intro/";
  struct Case {
    std::string page, link;
    std::optional<std::string> origin;
    bool here;
  };
  const Case cases[] = {
      {deck, deck + "?print-pdf", offline, true},
      {deck + "?projector", deck + "?print-pdf=1&x", offline, true},
      {deck, offline + "/@bea/other/?a=1&print-pdf", offline, true},  // another saved deck of the same server
      {deck, deck + "?print-pdf", std::nullopt, false},               // the offline server is not running
      {deck, deck, offline, false},                                   // no print page
      {deck, deck + "?print-pdfs", offline, false},
      {deck, deck + "#?print-pdf", offline, false},
      {"https://decks.ombri.io/@ada/intro/", "https://decks.ombri.io/@ada/intro/?print-pdf", offline, false},
      // A page elsewhere asking for a saved deck's print page: never printed for it.
      {"https://decks.ombri.io/@eve/x/", deck + "?print-pdf", offline, false},
      {"http://127.0.0.1:5173/", deck + "?print-pdf", offline, false},
      // Another loopback server (a deck folder's): the browser can load it.
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/?print-pdf", offline, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page + " asks " + c.link);
    EXPECT_EQ(prints_in_window(U(c.page), U(c.link), c.origin), c.here);
  }
}

// ---- window homes ----

TEST(PolicyWindowHome, KeepsTheLastAcceptedPagePerLabel) {
  WindowHome homes;
  EXPECT_FALSE(homes.get("main").has_value());
  homes.remember("main", U("app://localhost/index.html"));
  homes.remember("vuro", U("https://ombri.io/@ada/intro/"));
  homes.remember("main", U("https://ombri.io/app?x#y"));
  EXPECT_EQ(homes.get("main")->href(), "https://ombri.io/app?x#y");
  EXPECT_EQ(homes.get("vuro")->href(), "https://ombri.io/@ada/intro/");
  homes.forget("vuro");
  EXPECT_FALSE(homes.get("vuro").has_value());
  EXPECT_TRUE(homes.get("main").has_value());
}

// ---- the launcher's address ----

TEST(PolicyLauncherUrl, BuildsIndexWithAnOptionalNextPath) {
  EXPECT_EQ(web::launcher_url(std::nullopt).href(), "app://localhost/index.html");
  EXPECT_FALSE(web::launcher_url(std::nullopt).query().has_value());
  auto next = web::launcher_url("/app/local");
  EXPECT_EQ(next.href(), "app://localhost/index.html?next=%2Fapp%2Flocal");
  EXPECT_EQ(url::query_param(next, "next"), "/app/local");
  auto odd = web::launcher_url("/a b&c=d#e");
  EXPECT_EQ(odd.query(), "next=%2Fa+b%26c%3Dd%23e");
  EXPECT_EQ(url::query_param(odd, "next"), "/a b&c=d#e");
}

TEST(PolicyLauncherUrl, RecognisesOnlyTheBuiltInOrigin) {
  for (const char* yes : {"app://localhost/index.html", "app://localhost/launcher.js?x=1#f", "app://localhost"}) {
    EXPECT_TRUE(web::is_launcher_url(U(yes))) << yes;
  }
  for (const char* no : {"app://sub.localhost/index.html", "app://localhost.evil/", "app://LOCALHOST/",
                         "app:localhost/index.html", "http://localhost/index.html", "https://app.localhost/",
                         "odshell://localhost/", "ipc://localhost/index.html"}) {
    EXPECT_FALSE(web::is_launcher_url(U(no))) << no;
  }
}

}  // namespace
}  // namespace vuro::shell
