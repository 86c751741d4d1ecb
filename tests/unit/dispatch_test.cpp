// Commands through the command channel: grant check, argument decoding, settings.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "ipc/channel.hpp"
#include "support/test_server.hpp"

namespace vuro {
namespace {

using test::AppFixture;

struct Answer {
  int status = 0;
  std::string type, body;
};

// Calls a command as the invoke entry of a page's top frame in window `label`
// would. A refusal by the grant reads as 403, any other error as 400.
Answer call(AppFixture& f, const std::string& command, const std::string& body, const std::string& label = "main",
            const std::string& page = "app://localhost/index.html", const std::string& origin = "app://localhost",
            const std::string& content_type = "application/json", bool main_frame = true) {
  desktop::CommandCall c;
  c.label = label;
  c.page_url = page;
  c.frame_origin = origin;
  c.main_frame = main_frame;
  c.command = command;
  c.headers = {{"content-type", content_type}};
  c.raw = content_type == "application/octet-stream";
  auto response = f.desktop.call(std::move(c), body)->wait(f.desktop, 15000);
  if (!response) return {};
  const bool refused = response->status == 400 && response->body.ends_with(" not allowed by ACL");
  return {refused ? 403 : response->status, response->content_type, response->body};
}

TEST(Dispatch, CommandNamesMatchWholeAndCaseSensitively) {
  AppFixture f;
  for (const char* name : {"local_list", "offline_put", "settings_get", "runtime_install_bun", "desktop_sign_in_reopen",
                           "local_ai_cancel"}) {
    EXPECT_NE(f.app->commands().find(name), nullptr) << name;
  }
  for (const char* name : {"", "Settings_get", "settings_get ", "settings", "local_ai_readx", "a_sixteen_chars_"}) {
    EXPECT_EQ(f.app->commands().find(name), nullptr) << name;
  }
}

TEST(Dispatch, GrantIsCheckedFromTheAskingViewAndOrigin) {
  AppFixture f;
  f.start();
  struct Case {
    std::string command, label, page, origin;
    bool main_frame, allowed;
  } cases[] = {
      {"settings_get", "main", "app://localhost/index.html", "app://localhost", true, true},
      {"settings_get", "main", "https://ombri.test/app/", "https://ombri.test", true, true},
      {"launcher_state", "main", "https://ombri.test/app/", "https://ombri.test", true, false},
      // A cross-origin iframe.
      {"settings_get", "main", "https://ombri.test/app/", "https://decks.ombri.test", false, false},
      {"settings_get", "vuro", "https://decks.ombri.test/@a/b/", "https://decks.ombri.test", true, false},
      {"settings_get", "vuro", "https://ombri.test/app/", "https://ombri.test", true, false},
      {"settings_get", "main", "https://ombri.test/app/", "null", true, false},
      // Frames of the deck host's or the launcher's own origin inside the main
      // window's page: a deck framed by the dashboard, a frame that navigated
      // itself to the deck host, the launcher framing itself.
      {"settings_set", "main", "https://ombri.test/app/", "https://ombri.test", false, false},
      {"update_apply", "main", "https://ombri.test/app/decks", "https://ombri.test", false, false},
      {"local_logs", "main", "https://ombri.test/app/", "https://ombri.test", false, false},
      {"settings_get", "main", "app://localhost/index.html", "app://localhost", false, false},
  };
  for (const auto& c : cases) {
    auto a = call(f, c.command, "{}", c.label, c.page, c.origin, "application/json", c.main_frame);
    if (c.allowed) {
      EXPECT_EQ(a.status, 200) << c.command << " " << c.label << " " << c.origin << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 403) << c.command << " " << c.label << " " << c.origin;
      EXPECT_EQ(a.body, "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(Dispatch, SettingsGetAnswersTheViewWithDefaults) {
  AppFixture f;
  f.start();
  auto a = call(f, "settings_get", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"shortcutsEnabled":false,"shortcuts":{"next":"Ctrl+Alt+Right","prev":"Ctrl+Alt+Left","blackout":"Ctrl+Alt+B"},)"
            R"("launchAtLogin":false,"localAiPorts":[11434,1234,8080],"version":"0.3.1","platform":"linux"})");
}

TEST(Dispatch, SettingsSetRefusesBadArgumentsWithTheirSentences) {
  AppFixture f;
  f.start();
  struct Case {
    std::string body, content_type, starts_with;
  } cases[] = {
      {"{}", "application/json", "invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
      {R"({"patch":null})", "application/json", "invalid args `patch` for command `settings_set`: invalid type: null"},
      {R"({"patch":"x"})", "application/json", "invalid args `patch` for command `settings_set`: invalid type: string"},
      {R"({"patch":{"localAiPorts":[70000]}})", "application/json", "invalid args `patch` for command `settings_set`:"},
      {"\x01\x02", "application/octet-stream",
       "invalid args `patch` for command `settings_set`: command settings_set expected a value for key patch but the "
       "IPC call used a bytes payload"},
      {"{not json", "application/json", "The arguments of settings_set are not valid JSON."},
      {std::string("{\"patch\":{}}\0garbage", 20), "application/json",
       "The arguments of settings_set are not valid JSON."},
  };
  for (const auto& c : cases) {
    auto a = call(f, "settings_set", c.body, "main", "app://localhost/index.html", "app://localhost", c.content_type);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body.rfind(c.starts_with, 0), 0u) << c.body << " -> " << a.body;
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
}

TEST(Dispatch, SettingsSetRefusesATakenShortcutBeforeChangingAnything) {
  AppFixture f;
  f.start();
  auto a = call(f, "settings_set",
                R"({"patch":{"launchAtLogin":true,"shortcuts":{"next":"Ctrl+Alt+N","prev":"Ctrl+Shift+S","blackout":"Ctrl+Alt+B"}}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "previous: \u201cCtrl+Shift+S\u201d \u2014 that key belongs to every app (copy, paste, quit, switch\u2026)");
  EXPECT_FALSE(f.autostart->on);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
}

TEST(Dispatch, AFailedLaunchAtLoginTellsThePageTheReasonAndLogsThePath) {
  AppFixture f;
  f.start();
  f.autostart->fail_with = "Permission denied.";
  f.autostart->fail_detail = "Couldn't create /home/ada/.config/autostart: Permission denied.";
  testing::internal::CaptureStderr();
  auto a = call(f, "settings_set", R"({"patch":{"launchAtLogin":true}})");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Couldn't change launch at login: Permission denied.");
  EXPECT_NE(log.find("couldn't change launch at login: Couldn't create /home/ada/.config/autostart: Permission denied."),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
}

TEST(Dispatch, ARefusedShortcutIsEchoedWithItsControlsEscaped) {
  AppFixture f;
  f.start();
  auto a = call(f, "settings_set", R"({"patch":{"shortcuts":{"next":"Ctrl+\u0000\u202e","prev":"Ctrl+Alt+P","blackout":"Ctrl+Alt+B"}}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "next: \u201cCtrl+\\u0000\\u202E\u201d \u2014 not a key combination");
  EXPECT_EQ(a.body.find('\0'), std::string::npos);
}

TEST(Dispatch, SettingsSetStoresFilteredPortsAndRegistersShortcuts) {
  AppFixture f;
  f.start();
  auto a = call(f, "settings_set",
                R"({"patch":{"shortcutsEnabled":true,"launchAtLogin":true,"localAiPorts":[0,8080,9000,9000,1,2,3,4,5,6,7,8]}})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto view = nlohmann::json::parse(a.body);
  EXPECT_EQ(view["localAiPorts"], nlohmann::json({11434, 1234, 8080, 9000, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(view["launchAtLogin"], true);
  EXPECT_EQ(f.app->settings().current().localAiPorts, (std::vector<uint16_t>{9000, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(f.shortcuts->registered().size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "settings.json"));
}

TEST(Dispatch, SettingsSetThatCannotSaveSaysSoAndKeepsTheChange) {
  AppFixture f;
  f.start();
  // A folder where settings.json.tmp should go makes every save fail.
  std::filesystem::create_directories(f.dir / "settings.json.tmp" / "x");
  testing::internal::CaptureStderr();
  auto a = call(f, "settings_set", R"({"patch":{"localAiPorts":[9000]}})");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.rfind("Couldn't save your settings: ", 0), 0u) << a.body;
  EXPECT_NE(err.find("[deck] could not save settings: "), std::string::npos);
  EXPECT_EQ(f.app->settings().current().localAiPorts, std::vector<uint16_t>{9000});
}

TEST(Dispatch, LauncherStateAsksTheDeckHostsHealth) {
  test::TestServer host;
  host.route("GET", "/api/health", test::TestResponse::text(404, "no"));
  auto base = *url::Url::parse(host.base_url());
  AppFixture f(web::Hosts{base, *url::Url::parse("https://decks.ombri.test/")});
  f.start();
  auto a = call(f, "launcher_state", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"vuroHost":")" + host.base_url() + R"(","online":true,"version":"0.3.1"})");
}

// The grant and the body's size are judged before the body is read: a refused
// call or one too large never reads it, a granted one reads it once.
TEST(Dispatch, TheBodyIsReadOnlyForAGrantedCallOfAllowedSize) {
  AppFixture f;
  f.start();
  struct Case {
    const char* name;
    std::string origin;
    size_t size;
    int reads;
    std::string answer;
  } cases[] = {
      {"refused origin", "https://evil.test", 2, 0, "error Command settings_get not allowed by ACL"},
      {"too large", "app://localhost", ipc::kMaxCommandBody + 1, 0, "error The request body is too large."},
      {"granted", "app://localhost", 2, 1, "json"},
  };
  struct Noting final : desktop::CommandResponder {
    std::string said;
    void json(std::string) override { said = "json"; }
    void bytes(std::string) override { said = "bytes"; }
    void error(std::string sentence) override { said = "error " + sentence; }
  };
  for (const auto& c : cases) {
    int reads = 0;
    desktop::CommandCall call;
    call.label = "main";
    call.page_url = "app://localhost/index.html";
    call.frame_origin = c.origin;
    call.main_frame = true;
    call.command = "settings_get";
    call.body_size = c.size;
    call.read_body = [&reads]() -> std::optional<std::string> {
      ++reads;
      return std::string("{}");
    };
    auto noting = std::make_shared<Noting>();
    ipc::serve_call(f.app->commands(), f.app->hosts(), f.app->tasks(), std::move(call), noting);
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(noting->said, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace vuro
