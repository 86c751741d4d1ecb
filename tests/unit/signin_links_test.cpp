// The program's own links: which ones are ours and where each may lead, the
// hand-over of later links, the App's handling of them, and registering the scheme.

#include "signin/deep_link.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "support/command_call.hpp"
#include "ipc/call.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "signin/registration.hpp"
#include "signin/signin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
using signin::LinkAction;
using Kind = LinkAction::Kind;

web::Hosts hosts() { return test::test_hosts(); }

// "" when the link is refused, "auth CODE", or "open TARGET".
std::string decided(const std::string& link) {
  auto parsed = url::Url::parse(link);
  if (!parsed) return "no URL";
  auto action = signin::decide_link(*parsed, hosts());
  switch (action.kind) {
    case Kind::Refuse: return "";
    case Kind::Auth: return "auth " + action.code;
    case Kind::Open: return "open " + action.target->href();
  }
  return "?";
}

TEST(DeepLinks, AuthLinksCarryAWellFormedCode) {
  struct Case {
    std::string link, expected;
  } cases[] = {
      {"ombri-deck://auth?code=ABCD-EF23", "auth ABCD-EF23"},
      {"ombri-deck://auth?code=%20abcd-ef23+", "auth ABCD-EF23"},  // blanks around, lower case
      {"ombri-deck://auth?code=%C2%A0abcd-EF23%0A", "auth ABCD-EF23"},
      {"ombri-deck://auth?code=abcd%C2%A0ef23", ""},
      {"ombri-deck://auth?other=1&code=wxyz-2345&code=AAAA-2222", "auth WXYZ-2345"},
      {"ombri-deck://auth?code=ABCD-EF21", ""},
      {"ombri-deck://auth?code=ABCD-EFIO", ""},
      {"ombri-deck://auth?code=ABCDEF23", ""},
      {"ombri-deck://auth?code=ABCD-EF234", ""},
      {"ombri-deck://auth?Code=ABCD-EF23", ""},
      {"ombri-deck://auth", ""},
      {"ombri-deck:auth?code=ABCD-EF23", ""},      // no host
      {"ombri-other://auth?code=ABCD-EF23", ""},   // not our scheme
      {"https://auth/?code=ABCD-EF23", ""},
      {"ombri-deck://login?code=ABCD-EF23", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decided(c.link), c.expected) << c.link;
}

TEST(DeepLinks, OpenLinksLeadOnlyToDashboardPagesAndPublishedDecks) {
  const std::string q512(512, 'q');
  struct Case {
    std::string link, expected;
  } cases[] = {
      // Dashboard pages: exactly /app or below /app/, on the deck host.
      {"ombri-deck://open?path=/app/settings", "open https://ombri.test/app/settings"},
      {"ombri-deck://open?path=%2Fapp%2Fsettings", "open https://ombri.test/app/settings"},
      {"ombri-deck://open?path=/app", "open https://ombri.test/app"},
      {"ombri-deck://open?path=%2Fapp%2Fx%3Ftab%3D1%23top", "open https://ombri.test/app/x?tab=1#top"},
      {"ombri-deck://open?path=/", ""},
      {"ombri-deck://open?path=/apps", ""},
      {"ombri-deck://open?path=/application", ""},
      {"ombri-deck://open?path=app/x", ""},
      {"ombri-deck://open?path=", ""},
      {"ombri-deck://open", ""},
      // Ways up, out or sideways, written plainly or as escapes.
      {"ombri-deck://open?path=/app/../admin", ""},
      {"ombri-deck://open?path=/app/%252e%252e/admin", ""},
      {"ombri-deck://open?path=/app//x", ""},
      {"ombri-deck://open?path=/app/%252F%252Fx", ""},
      {"ombri-deck://open?path=/app%5Cx", ""},
      {"ombri-deck://open?path=/app%255Cx", ""},
      {"ombri-deck://open?path=//evil.test/app/", ""},
      {"ombri-deck://open?path=/%252Fevil.test/app/", ""},
      {"ombri-deck://open?path=/app/%09/x", ""},  // a tab the URL parser would drop
      {"ombri-deck://open?path=/app/%25ff", ""},   // not UTF-8 once decoded
      // Published decks: handle and slug of a-z, 0-9 and "-".
      {"ombri-deck://open?path=/@ada/intro/", "open https://decks.ombri.test/@ada/intro/"},
      {"ombri-deck://open?path=/@ada-2/intro-9/notes", "open https://decks.ombri.test/@ada-2/intro-9/notes"},
      {"ombri-deck://open?path=/@Ada/intro/", ""},
      {"ombri-deck://open?path=/@ada/in_tro/", ""},
      {"ombri-deck://open?path=/@ada/in.tro/", ""},
      {"ombri-deck://open?path=/@ada/", ""},
      {"ombri-deck://open?path=/@ada", ""},
      {"ombri-deck://open?path=/@/intro/", ""},
      // Whole addresses: kept on their own host, or a deck re-rooted on the published-decks host.
      {"ombri-deck://open?url=https%3A%2F%2Fombri.test%2Fapp%2Fsettings%3Fx%3D1",
       "open https://ombri.test/app/settings?x=1"},
      {"ombri-deck://open?url=https%3A%2F%2Fombri.test%2F%40ada%2Fintro%2F%3Fs%3D2%235",
       "open https://decks.ombri.test/@ada/intro/?s=2#5"},
      {"ombri-deck://open?url=https%3A%2F%2Fdecks.ombri.test%2F%40ada%2Fintro%2F",
       "open https://decks.ombri.test/@ada/intro/"},
      {"ombri-deck://open?url=https%3A%2F%2Fdecks.ombri.test%2Fapp%2Fsettings", ""},
      {"ombri-deck://open?url=https%3A%2F%2Fevil.test%2Fapp%2Fx", ""},
      {"ombri-deck://open?url=https%3A%2F%2Fevil.test%2F%40ada%2Fintro%2F", ""},
      {"ombri-deck://open?url=http%3A%2F%2Fombri.test%2Fapp", ""},
      {"ombri-deck://open?url=https%3A%2F%2Fombri.test%3A8443%2Fapp", ""},
      {"ombri-deck://open?url=https%3A%2F%2Fada%40ombri.test%2Fapp", ""},
      {"ombri-deck://open?url=https%3A%2F%2F%3Apw%40ombri.test%2Fapp", ""},
      {"ombri-deck://open?url=%2Fapp&path=/app", ""},  // a bad url is not saved by a good path
      {"ombri-deck://open?url=https%3A%2F%2Fombri.test%2Fapp%3F" + q512, "open https://ombri.test/app?" + q512},
      {"ombri-deck://open?url=https%3A%2F%2Fombri.test%2Fapp%3F" + q512 + "q", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decided(c.link), c.expected) << c.link;
}

TEST(DeepLinks, ALinkMayBe2048CharactersLong) {
  const std::string head = "ombri-deck://open?path=/app/";
  const std::string exact = head + std::string(2048 - head.size(), 'a');
  ASSERT_EQ(url::Url::parse(exact)->href().size(), 2048u);
  EXPECT_EQ(decided(exact).rfind("open https://ombri.test/app/aaa", 0), 0u);
  EXPECT_EQ(decided(exact + "a"), "");
  EXPECT_EQ(signin::refusal_line(*url::Url::parse(exact + "a")),
            "ignored a deep link that is not one of ours: ombri-deck://open");
}

TEST(DeepLinks, OnlyOneLinkArgumentAndWholePayloadsAreHandedOver) {
  const std::string link = "ombri-deck://auth?code=ABCD-EF23";
  EXPECT_EQ(signin::links_in_args({"vuro", link}), std::vector<std::string>{link});
  EXPECT_TRUE(signin::links_in_args({"vuro"}).empty());
  EXPECT_TRUE(signin::links_in_args({"vuro", link, link}).empty());
  EXPECT_TRUE(signin::links_in_args({"vuro", "https://ombri.test/app"}).empty());
  EXPECT_TRUE(signin::links_in_args({"vuro", "--help"}).empty());

  auto good = signin::parse_link_payload(signin::link_payload({link, "ombri-deck://open?path=/app"}));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 2u);
  for (const char* bad : {R"({"url":"ombri-deck://open"})", R"(["ombri-deck://open", 3])",
                          R"(["ombri-deck://open", "no url here"])", "not json", R"("ombri-deck://open")"}) {
    EXPECT_FALSE(signin::parse_link_payload(bad).has_value()) << bad;
  }
}

// ---- through the App ----

// The sentence of an error answer, the text of a JSON one; "" for any other.
std::string error_of(const test::RecordingReply& r) { return r.kind() == "error" ? r.text() : ""; }
std::string json_of(const test::RecordingReply& r) { return r.kind() == "json" ? r.text() : ""; }

// Runs the command's row to its answer.
std::unique_ptr<test::RecordingReply> run(app::App& app, const std::string& name) {
  auto reply = std::make_unique<test::RecordingReply>();
  if (std::thread work = test::start_row(app.commands(), ipc::Call{name, nlohmann::json::object(), {}, {}}, *reply);
      work.joinable()) {
    work.join();
  }
  return reply;
}

class AppLinks : public ::testing::Test {
 protected:
  AppLinks() : f(web::Hosts{*url::Url::parse(host.base_url() + "/"), *url::Url::parse("https://decks.ombri.test/")}) {
    host.route("POST", "/api/v1/desktop/start",
               test::TestResponse::json(200, R"({"code":"ABCD-EF23","poll":"p1","verify_url":"v","expires_in":600,)"
                                             R"("interval":10})"));
    host.route("GET", "/api/v1/desktop/poll", test::TestResponse::text(202, ""));
    f.start();
  }
  std::vector<std::string> main_pages() { return f.desktop.window("main")->history; }
  std::string scripts() {
    std::string all;
    for (const auto& s : f.desktop.window("main")->scripts) all += s + "\n";
    return all;
  }

  test::TestServer host;
  test::AppFixture f;
};

TEST_F(AppLinks, ALaterStartsAuthLinkCompletesTheWaitingSignIn) {
  auto started = run(*f.app, "desktop_sign_in");
  ASSERT_EQ(error_of(*started), "");
  EXPECT_EQ(json_of(*started).rfind(R"({"code":"ABCD-EF23","verifyUrl":")", 0), 0u) << json_of(*started);
  f.desktop.drain();
  EXPECT_EQ(f.opened, std::vector<std::string>{host.base_url() + "/app/desktop?code=ABCD-EF23"});

  f.app->on_second_instance({"ombri-vuro", "ombri-deck://auth?code=abcd-ef23"}, "/");
  f.desktop.drain();
  EXPECT_EQ(main_pages().back(), host.base_url() + "/api/v1/desktop/complete?code=ABCD-EF23&poll=p1");
  EXPECT_NE(scripts().find(R"({"state":"approved"})"), std::string::npos) << scripts();
  EXPECT_EQ(error_of(*run(*f.app, "desktop_sign_in_reopen")), "There is no sign-in in progress.");

  // The same link again finds nothing waiting and leaves the window where it is.
  const size_t pages = main_pages().size();
  f.app->on_second_instance({"ombri-vuro", "ombri-deck://auth?code=ABCD-EF23"}, "/");
  f.desktop.drain();
  EXPECT_EQ(main_pages().size(), pages);
}

TEST_F(AppLinks, CancelAndReopenAnswerAtOnce) {
  EXPECT_EQ(error_of(*run(*f.app, "desktop_sign_in_reopen")), "There is no sign-in in progress.");
  ASSERT_EQ(error_of(*run(*f.app, "desktop_sign_in")), "");
  f.desktop.drain();
  f.now_ms += 1000;  // past the gate's gap since the approval page was opened
  EXPECT_EQ(json_of(*run(*f.app, "desktop_sign_in_reopen")), "null");
  EXPECT_EQ(json_of(*run(*f.app, "desktop_sign_in_cancel")), "null");
  f.desktop.drain();
  EXPECT_EQ(f.opened.size(), 2u);
  EXPECT_NE(scripts().find(R"({"state":"idle"})"), std::string::npos);
  EXPECT_EQ(error_of(*run(*f.app, "desktop_sign_in_reopen")), "There is no sign-in in progress.");
}

// Pages may ask for the browser in many ways, all at once and in loops: each gate
// starts it once per gap. Every window's frames, the deck window's page, anything
// no frame is proven for and where a page goes share one gate, and never replace
// or hold up what the main window's top document asks for or the sign-in's page.
TEST_F(AppLinks, EveryWayToTheBrowserButTheUsersOwnSharesOneGate) {
  testing::internal::CaptureStderr();
  const auto external = [&](const std::string& label, bool top, const std::string& link) {
    desktop::SchemeRequest request;
    request.label = label;
    request.top_document = top;
    request.method = top ? "POST" : "GET";
    request.url = "odshell://localhost/external?url=" + url::form_urlencode(link);
    auto answer = f.desktop.request("odshell", request)->wait(f.desktop);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"ok":true})");
  };
  // A deck window leaving for a foreign page, and its external links in a loop.
  const std::string deck = "https://decks.ombri.test/@ada/intro/";
  f.app->open_vuro_window(*url::Url::parse(deck));
  f.desktop.drain();
  f.desktop.load("vuro", deck);
  f.desktop.load("vuro", "https://evil.test/from-the-deck");
  for (int i = 0; i < 50; ++i) external("vuro", false, "https://evil.test/external" + std::to_string(i));
  // In the main window a frame's links in a loop, and a frame setting top.location in a loop.
  for (int i = 0; i < 50; ++i) external("main", false, "https://evil.test/frame" + std::to_string(i));
  for (int i = 0; i < 300; ++i) f.desktop.load("main", "https://evil.test/" + std::to_string(i));
  f.desktop.drain();
  // The user's own sign-in opens its approval page at once, and so does a link the
  // dashboard's own page hands on.
  ASSERT_EQ(error_of(*run(*f.app, "desktop_sign_in")), "");
  f.desktop.drain();
  const std::string approval = host.base_url() + "/app/desktop?code=ABCD-EF23";
  external("main", true, "https://docs.ombri.test/");
  EXPECT_EQ(f.opened,
            (std::vector<std::string>{"https://evil.test/from-the-deck", approval, "https://docs.ombri.test/"}));
  EXPECT_EQ(f.timers.fire_all().size(), 1u);  // one gate with a link waiting
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::string>(f.opened.begin() + 3, f.opened.end()),
            (std::vector<std::string>{"https://evil.test/299"}));
}

// A double-clicked "Sign in": the page the user gets to approve is the second
// attempt's, the one the program waits on.
TEST_F(AppLinks, TheLastOfTwoQuickSignInsOpensItsApprovalPage) {
  std::atomic<int> starts{0};
  host.route("POST", "/api/v1/desktop/start", [&](const test::TestRequest&) {
    const char* code = ++starts == 1 ? "AAAA-2222" : "BBBB-3333";
    return test::TestResponse::json(200, std::string(R"({"code":")") + code +
                                             R"(","poll":"p1","verify_url":"v","expires_in":600,"interval":10})");
  });
  ASSERT_EQ(error_of(*run(*f.app, "desktop_sign_in")), "");
  f.desktop.drain();
  f.now_ms += 100;
  ASSERT_EQ(error_of(*run(*f.app, "desktop_sign_in")), "");
  f.desktop.drain();
  EXPECT_EQ(f.timers.fire_all(), std::vector<std::chrono::milliseconds>{700ms});
  EXPECT_EQ(f.opened, (std::vector<std::string>{host.base_url() + "/app/desktop?code=AAAA-2222",
                                                host.base_url() + "/app/desktop?code=BBBB-3333"}));
}

TEST_F(AppLinks, OpenLinksGoToTheMainWindowOrTheDeckWindow) {
  f.app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/settings"}, "/");
  f.desktop.drain();
  EXPECT_EQ(main_pages().back(), host.base_url() + "/app/settings");
  EXPECT_FALSE(f.desktop.has_window("vuro"));

  f.app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/@ada/intro/"}, "/");
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.has_window("vuro"));
  EXPECT_EQ(f.desktop.url("vuro"), "https://decks.ombri.test/@ada/intro/");

  // Two arguments are no link.
  const size_t pages = main_pages().size();
  f.app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/x", "more"}, "/");
  f.desktop.drain();
  EXPECT_EQ(main_pages().size(), pages);
}

// ---- registering the scheme ----

TEST(SchemeRegistration, WritesAHiddenHandlerEntryAndMakesItTheDefault) {
  const test::TempDir temp{"vuro-apps"};
  const std::filesystem::path& dir = temp.path();
  std::vector<std::vector<std::string>> ran;
  signin::Registration registration{dir / "applications", "/opt/Ombri Vuro/ombri-vuro",
                                    [&](const std::vector<std::string>& argv) -> Result<int> {
                                      ran.push_back(argv);
                                      return 0;
                                    }};
  ASSERT_TRUE(signin::register_scheme(registration).ok());
  auto entry = os::read_file(dir / "applications" / "io.ombri.vuro-url-handler.desktop");
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->find("\nExec=\"/opt/Ombri Vuro/ombri-vuro\" %u\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/ombri-deck;\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nNoDisplay=true\n"), std::string::npos) << *entry;
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                     {"xdg-mime", "default", "io.ombri.vuro-url-handler.desktop", "x-scheme-handler/ombri-deck"}}));

  // xdg-mime failing, or a path no entry can hold, is an error with its reason.
  registration.run = [](const std::vector<std::string>&) -> Result<int> { return 4; };
  EXPECT_EQ(signin::register_scheme(registration).message(), "xdg-mime ended with status 4");
  registration.executable = "/opt/odd\nname";
  EXPECT_FALSE(signin::register_scheme(registration).ok());
}

// Whether a program of that name is on PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The entry as the desktop's own launchers read it: xdg-open in its generic mode
// (window-manager sessions, no known desktop) splits the Exec line by hand and
// keeps any quotes, and GLib's launcher parses it by the entry format's rules.
// Both must start the program with the link.
TEST(SchemeRegistration, TheDesktopsLaunchersHandTheLinkToTheProgram) {
  if (!on_path("xdg-open") || !on_path("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
  const test::TempDir temp{"vuro-xdg"};
  const std::filesystem::path& dir = temp.path();
  const std::filesystem::path got = dir / "got";
  // A program that notes the arguments it was started with.
  auto program = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto exe = folder / "ombri-vuro";
    EXPECT_TRUE(os::write_file_atomic(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + got.string() + ".new' && mv '" +
                                               got.string() + ".new' '" + got.string() + "'\n")
                    .ok());
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    return exe;
  };
  // A user of their own, in a session no desktop is detected in.
  const char* path = std::getenv("PATH");
  const std::vector<std::string> session = {
      "env", "-i", "PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + (dir / "home").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_DATA_DIRS=" + (dir / "none").string(), "XDG_CONFIG_DIRS=" + (dir / "none").string(),
      "XDG_CURRENT_DESKTOP=X-Generic", "DISPLAY=:0"};
  auto in_session = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> all = session;
    all.insert(all.end(), argv.begin(), argv.end());
    return os::run_and_wait(all);
  };
  // The link as the program received it; waits a little, as a launcher may not wait for it.
  auto received = [&] {
    for (int i = 0; i < 100 && !std::filesystem::exists(got); ++i) std::this_thread::sleep_for(50ms);
    auto text = os::read_file(got);
    std::filesystem::remove(got);
    return text ? *text : std::string("(nothing)");
  };
  const std::string link = "ombri-deck://open?path=%2Fapp%2Fsettings";

  signin::Registration registration{dir / "data" / "applications", program(dir / "opt" / "ombri-vuro"), in_session};
  ASSERT_TRUE(signin::register_scheme(registration).ok());
  auto opened = in_session({"xdg-open", link});
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(*opened, 0);
  EXPECT_EQ(received(), link + "\n");

  // A folder whose name needs quotes (the '%' aside: GLib's launcher refuses it unexpanded).
  if (on_path("gio")) {
    auto entry = signin::handler_entry(program(dir / "Ombri Vuro $HOME `x` \"q\" \\ 'a' (1) #2 ~ & ; * ?"));
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(os::write_file_atomic(dir / "odd.desktop", *entry).ok());
    auto launched = in_session({"gio", "launch", (dir / "odd.desktop").string(), link});
    ASSERT_TRUE(launched.ok()) << launched.message();
    EXPECT_EQ(*launched, 0) << *entry;
    EXPECT_EQ(received(), link + "\n") << *entry;
  }
}

}  // namespace
}  // namespace vuro
