#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"
#include "ipc/grants.hpp"
#include "web/vuro_url.hpp"

using vuro::ipc::CallOrigin;
using vuro::ipc::check_grant;
using vuro::web::Hosts;

namespace {

Hosts hosts_for(const std::string& deck_host) {
  return Hosts{*vuro::url::Url::parse(deck_host), *vuro::url::Url::parse("https://decks.ombri.io")};
}

enum class Allowed { All, AllButLauncherState, None };

// A top frame's call as the page extension vouches for it: the document was
// loaded at the page's address (OfTheDeckHostsPagesOnlyTheDashboardsAreGranted
// parts the two).
struct TopCall {
  std::string frame_origin, page_url;
  bool main_frame = false;
  [[nodiscard]] CallOrigin origin() const { return {frame_origin, page_url, main_frame, page_url}; }
};

struct GrantCase {
  const char* name;
  const char* deck_host;
  const char* label;
  TopCall call;
  Allowed allowed;
};

const GrantCase kCases[] = {
    // The main window's built-in pages.
    {"launcher", "https://ombri.io", "main",
     {"app://localhost", "app://localhost/index.html?next=%2Fapp", true}, Allowed::All},
    {"launcher frame without an origin", "https://ombri.io", "main",
     {"", "app://localhost/index.html", true}, Allowed::None},
    {"launcher frame inside the dashboard", "https://ombri.io", "main",
     {"app://localhost", "https://ombri.io/app", true}, Allowed::None},
    {"launcher on another port", "https://ombri.io", "main",
     {"app://localhost:8080", "app://localhost:8080/index.html", true}, Allowed::None},
    {"http localhost is not built in", "https://ombri.io", "main",
     {"http://localhost", "http://localhost/index.html", true}, Allowed::None},
    // The deck host's dashboard.
    {"dashboard", "https://ombri.io", "main",
     {"https://ombri.io", "https://ombri.io/app/decks?tab=1#top", true}, Allowed::AllButLauncherState},
    {"dashboard with explicit default port", "https://ombri.io", "main",
     {"https://ombri.io", "https://ombri.io:443/app", true}, Allowed::AllButLauncherState},
    {"dashboard frame without an origin", "https://ombri.io", "main",
     {"", "https://ombri.io/app/settings", true}, Allowed::None},
    {"test deck host over http", "http://127.0.0.1:47811", "main",
     {"http://127.0.0.1:47811", "http://127.0.0.1:47811/app", true}, Allowed::AllButLauncherState},
    {"test deck host, other port", "http://127.0.0.1:47811", "main",
     {"http://127.0.0.1:47812", "http://127.0.0.1:47812/app", true}, Allowed::None},
    {"test deck host, look-alike address", "http://127.0.0.1:47811", "main",
     {"http://127.0.0.10:47811", "http://127.0.0.10:47811/app", true}, Allowed::None},
    // Frames of the main window's pages, whatever their origin: only the top frame
    // calls commands (its address can be rewritten; the extension's fact cannot).
    {"deck of the deck host framed by the dashboard", "https://ombri.io", "main",
     {"https://ombri.io", "https://ombri.io/app", false}, Allowed::None},
    {"launcher framed by the launcher", "https://ombri.io", "main",
     {"app://localhost", "app://localhost/index.html", false}, Allowed::None},
    // Frames and pages of other origins in the main window.
    {"cross-origin iframe inside the dashboard", "https://ombri.io", "main",
     {"https://evil.example", "https://ombri.io/app", true}, Allowed::None},
    {"dashboard frame inside a foreign page", "https://ombri.io", "main",
     {"https://ombri.io", "https://evil.example/", true}, Allowed::None},
    {"opaque origin", "https://ombri.io", "main",
     {"null", "https://ombri.io/app", true}, Allowed::None},
    {"opaque origin on an opaque page", "https://ombri.io", "main",
     {"null", "null", true}, Allowed::None},
    {"origin with a path", "https://ombri.io", "main",
     {"https://ombri.io/app", "https://ombri.io/app", true}, Allowed::None},
    {"deck host over http when configured https", "https://ombri.io", "main",
     {"http://ombri.io", "http://ombri.io/app", true}, Allowed::None},
    {"look-alike host, deck host as prefix", "https://ombri.io", "main",
     {"https://ombri.io.evil.example", "https://ombri.io.evil.example/app", true}, Allowed::None},
    {"look-alike host, longer name", "https://ombri.io", "main",
     {"https://ombri.iox", "https://ombri.iox/app", true}, Allowed::None},
    {"subdomain of the deck host", "https://ombri.io", "main",
     {"https://www.ombri.io", "https://www.ombri.io/app", true}, Allowed::None},
    {"published-decks host", "https://ombri.io", "main",
     {"https://decks.ombri.io", "https://decks.ombri.io/@a/deck/", true}, Allowed::None},
    // Other windows, whatever their page.
    {"deck window on the deck host", "https://ombri.io", "vuro",
     {"https://ombri.io", "https://ombri.io/@ann/talk/", true}, Allowed::None},
    {"deck window on the launcher origin", "https://ombri.io", "vuro",
     {"app://localhost", "app://localhost/index.html", true}, Allowed::None},
    {"share window", "https://ombri.io", "share",
     {"https://ombri.io", "https://ombri.io/@ann/talk/", true}, Allowed::None},
    {"unknown label", "https://ombri.io", "",
     {"app://localhost", "app://localhost/index.html", true}, Allowed::None},
    {"label in another case", "https://ombri.io", "Main",
     {"app://localhost", "app://localhost/index.html", true}, Allowed::None},
};

}  // namespace

TEST(Grants, EveryCommandForEveryWindowAndOrigin) {
  vuro::test::AppFixture f;
  const vuro::ipc::Table& table = f.app->commands();
  for (const GrantCase& c : kCases) {
    const Hosts hosts = hosts_for(c.deck_host);
    for (const auto& perm : table.rows()) {
      const bool want = c.allowed == Allowed::All ||
                        (c.allowed == Allowed::AllButLauncherState && perm.name != "launcher_state");
      vuro::Result<void> got = check_grant(table, perm.name, c.label, c.call.origin(), hosts);
      EXPECT_EQ(got.ok(), want) << c.name << ": " << perm.name;
      if (!got.ok()) {
        EXPECT_EQ(got.message(), "Command " + std::string(perm.name) + " not allowed by ACL") << c.name;
      }
    }
  }
}

// Of the deck host's pages only the dashboard's call commands: the address its
// document was loaded at (as the page extension recorded it, not the view's
// current address, which history.replaceState moves) is "/app" or under "/app/"
// as written, in that letter case, with no ".." once decoded. Decks and every
// address that merely decodes or folds to one, the host's other pages and
// look-alikes of "/app" get nothing.
TEST(Grants, OfTheDeckHostsPagesOnlyTheDashboardsAreGranted) {
  vuro::test::AppFixture f;
  const vuro::ipc::Table& table = f.app->commands();
  const Hosts hosts = hosts_for("https://ombri.io");
  const std::string host = "https://ombri.io";
  const struct {
    const char* document;  // the calling document's path as read when it was made
    const char* loaded;    // the path the top document's own load committed at
    bool granted;
  } cases[] = {
      {"/app", "/app", true},
      {"/app/", "/app/", true},
      {"/app/decks/12?tab=1#top", "/app/decks/12?tab=1#top", true},
      {"/app/%40h3/deck/", "/app/%40h3/deck/", true},
      // A document a javascript: address made, which reads the address the page
      // before it rewrote and commits no load of its own.
      {"/app/settings", "/app/", true},  // made by the dashboard
      {"/app/", "/Deck/", false},        // made by another page that had moved to "/app/"
      {"/app/", "/@h3/deck/", false},
      {"/@h3/deck/", "/app/", false},  // the dashboard had moved to a deck's address
      // Decks and near-decks of every spelling, and the host's other pages.
      {"/Deck/", "/Deck/", false},
      {"/DECK/", "/DECK/", false},
      {"/d%2565ck/", "/d%2565ck/", false},
      {"/deck%2F", "/deck%2F", false},
      {"/deck%252F", "/deck%252F", false},
      {"/%2540h3/deck/", "/%2540h3/deck/", false},
      {"/%2540H3/Deck/", "/%2540H3/Deck/", false},
      {"/@h3%252Fdeck/", "/@h3%252Fdeck/", false},
      {"/%EF%BC%A0h3/deck/", "/%EF%BC%A0h3/deck/", false},
      {"/@h3", "/@h3", false},
      {"/pricing", "/pricing", false},
      {"/", "/", false},
      // Look-alikes of the dashboard's path.
      {"/%61pp/", "/%61pp/", false},
      {"/APP/", "/APP/", false},
      {"/App", "/App", false},
      {"/apps", "/apps", false},
      {"/app%2F", "/app%2F", false},
      {"/app/..%2FDeck/", "/app/..%2FDeck/", false},
      {"/app/%2e%2e%2fDeck/", "/app/%2e%2e%2fDeck/", false},
  };
  for (const auto& c : cases) {
    const CallOrigin origin{host, host + c.loaded, true, host + c.document};
    for (const auto& perm : table.rows()) {
      const bool want = c.granted && perm.name != "launcher_state";
      vuro::Result<void> got = check_grant(table, perm.name, "main", origin, hosts);
      EXPECT_EQ(got.ok(), want) << c.document << " made in " << c.loaded << ": " << perm.name;
    }
  }
  // The document's address must be vouched for, and of the calling frame's origin.
  for (const std::string& document : {std::string(), std::string("https://evil.example/app/"),
                                      std::string("app://localhost/index.html"), std::string("not an address")}) {
    const CallOrigin origin{host, host + "/app/", true, document};
    EXPECT_FALSE(check_grant(table, "settings_get", "main", origin, hosts).ok()) << document;
  }
  const CallOrigin launcher_in_dashboard{"app://localhost", "app://localhost/index.html", true, host + "/app/"};
  EXPECT_FALSE(check_grant(table, "settings_get", "main", launcher_in_dashboard, hosts).ok());
}

// A service worker answers every address in its scope, and any page of the
// deck host may register one for the whole origin: a document a worker controls
// is the dashboard's only when the worker's script is at a dashboard address.
// No worker leaves the document to its load; a worker the engine could not name
// ("?", or anything that is no address) vouches for nothing, nor does any worker
// for a built-in page.
TEST(Grants, ADocumentAWorkerControlsIsTheDashboardsOnlyByTheDashboardsOwnWorker) {
  vuro::test::AppFixture f;
  const vuro::ipc::Table& table = f.app->commands();
  const Hosts hosts = hosts_for("https://ombri.io");
  const std::string host = "https://ombri.io";
  const struct {
    const char* worker;
    bool granted;
  } cases[] = {
      {"", true},
      {"https://ombri.io/app/sw.js", true},
      {"https://ombri.io/app/workers/offline.js?v=3", true},
      {"https://ombri.io/sw.js", false},
      {"https://ombri.io/Deck/sw.js", false},
      {"https://ombri.io/apps/sw.js", false},
      {"https://ombri.io/%61pp/sw.js", false},
      {"https://ombri.io/app/..%2Fsw.js", false},
      {"https://ombri.io/app/%2e%2e/sw.js", false},
      {"https://evil.example/app/sw.js", false},
      {"http://ombri.io/app/sw.js", false},
      {"https://user@ombri.io/app/sw.js", false},
      {"?", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vuro::ipc::worker_vouches(c.worker, hosts), c.granted) << c.worker;
    const CallOrigin origin{host, host + "/app/", true, host + "/app/", c.worker};
    EXPECT_EQ(check_grant(table, "settings_set", "main", origin, hosts).ok(), c.granted) << c.worker;
  }
  const std::string launcher = "app://localhost/index.html";
  EXPECT_TRUE(check_grant(table, "launcher_state", "main", {"app://localhost", launcher, true, launcher, ""}, hosts).ok());
  for (const char* worker : {"?", "https://ombri.io/app/sw.js", "app://localhost/sw.js"}) {
    const CallOrigin origin{"app://localhost", launcher, true, launcher, worker};
    EXPECT_FALSE(check_grant(table, "launcher_state", "main", origin, hosts).ok()) << worker;
  }
}

TEST(Grants, NamesOutsideTheCommandsAreRefusedEvenForTheLauncher) {
  vuro::test::AppFixture f;
  const Hosts hosts = hosts_for("https://ombri.io");
  const CallOrigin launcher{"app://localhost", "app://localhost/index.html", true, "app://localhost/index.html"};
  for (const char* name : {"Settings_get", "settings_get ", "settings-get", "plugin:window|close", "", "dispatch"}) {
    vuro::Result<void> got = check_grant(f.app->commands(), name, "main", launcher, hosts);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.message(), "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(Grants, TheTableHoldsEveryCommandWithItsCapabilities) {
  vuro::test::AppFixture f;
  int deck_host = 0;
  for (const auto& row : f.app->commands().rows()) deck_host += row.callers == vuro::ipc::Callers::BuiltInAndDeckHost;
  EXPECT_EQ(f.app->commands().rows().size(), 28u);
  EXPECT_EQ(deck_host, 27);
  const vuro::ipc::Row* state = f.app->commands().find("launcher_state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->callers, vuro::ipc::Callers::BuiltIn);
}

// Through the command channel itself: only the frame's origin as the page
// extension vouches for it counts. A call it cannot vouch for ("null": a
// replaced document, a sandboxed frame) is refused whatever its headers say,
// and the command never runs.
TEST(Grants, CallsWithoutAVouchedOriginNeverRun) {
  vuro::test::AppFixture f(vuro::test::test_hosts());
  f.start();
  const std::string patch = R"({"patch":{"shortcutsEnabled":true}})";
  auto post = [&](const std::string& page, const std::string& origin, vuro::os::Headers headers) {
    auto answer = f.desktop.call(vuro::test::top_frame_call("settings_set", std::move(headers), page, origin), patch);
    return answer->wait(f.desktop, 15000);
  };
  const std::string dashboard = "https://ombri.test/app/";
  const struct {
    const char* name;
    std::string page, origin;
    vuro::os::Headers headers;
  } refused[] = {
      {"sandboxed frame in the dashboard", dashboard, "null", {{"Referer", dashboard}}},
      {"origin header given by the page", dashboard, "null", {{"Origin", "https://ombri.test"}}},
      {"launcher, nothing vouched", "app://localhost/index.html", "", {{"Origin", "app://localhost"}}},
  };
  for (const auto& c : refused) {
    auto answer = post(c.page, c.origin, c.headers);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400) << c.name;
    EXPECT_EQ(answer->body, "Command settings_set not allowed by ACL") << c.name;
    EXPECT_EQ(nlohmann::json::parse(f.app->settings_view_json())["shortcutsEnabled"], false) << c.name;
  }
  // The same call from the dashboard's own frame runs.
  auto granted = post(dashboard, "https://ombri.test", {});
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 200) << granted->body;
  EXPECT_EQ(nlohmann::json::parse(f.app->settings_view_json())["shortcutsEnabled"], true);
}
