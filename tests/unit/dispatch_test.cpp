// Commands through the command channel: grant check, argument decoding, settings.

#include <future>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "support/folder_out_of_reach.hpp"
#include "os/files.hpp"
#include "ipc/channel.hpp"
#include "local_ai/request.hpp"
#include "offline/commands.hpp"
#include "support/command_call.hpp"
#include "support/test_server.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

struct Answer {
  int status = 0;
  std::string type, body;
};

// Calls a command as the invoke entry of a page's top frame in window `label`
// would. A refusal by the grant reads as 403, any other error as 400.
// Every call is answered: the bound is there only so that a lost answer fails the
// test rather than hang it, and is far above what parsing megabytes of arguments
// takes on a loaded machine under a sanitizer.
constexpr int kAnswerWaitMs = 10 * 60 * 1000;

Answer call(AppFixture& f, const std::string& command, const std::string& body, const std::string& label = "main",
            const std::string& page = "app://localhost/index.html", const std::string& origin = "app://localhost",
            const std::string& content_type = "application/json", bool main_frame = true) {
  desktop::CommandCall c = test::top_frame_call(command, {{"content-type", content_type}}, page, origin);
  c.label = label;
  c.main_frame = main_frame;
  auto response = f.desktop.call(std::move(c), body)->wait(f.desktop, kAnswerWaitMs);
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

// The answer is what is in effect: a change whose save failed is undone in memory,
// and the global shortcuts follow it back.
TEST(Dispatch, SettingsSetThatCannotSaveSaysSoAndUndoesTheChange) {
  AppFixture f;
  f.start();
  ASSERT_EQ(call(f, "settings_set", R"({"patch":{"localAiPorts":[9000]}})").status, 200);
  {
    // Nothing can be written in the data folder, root included.
    test::FolderOutOfReach away(f.dir);
    testing::internal::CaptureStderr();
    auto a = call(f, "settings_set", R"({"patch":{"shortcutsEnabled":true,"localAiPorts":[9001]}})");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Couldn't save your settings: Not a directory.");
    EXPECT_NE(err.find("[deck] could not save settings: "), std::string::npos);
  }
  f.desktop.drain();
  EXPECT_EQ(f.app->settings().current().localAiPorts, std::vector<uint16_t>{9000});
  EXPECT_FALSE(f.app->settings().current().shortcutsEnabled);
  EXPECT_TRUE(f.shortcuts->registered().empty()) << "the shortcuts of the undone change are still registered";
  auto view = nlohmann::json::parse(call(f, "settings_get", "{}").body);
  EXPECT_EQ(view["shortcutsEnabled"], false);
}

TEST(Dispatch, SettingsSetChangesAtOnceAndWritesOnTheTaskPool) {
  AppFixture f;
  f.start();
  // Both workers held: a write on the pool has to wait for them, one on the main thread would not.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i) {
    f.app->tasks().spawn([held, &holding] {
      ++holding;
      held.wait();
    });
  }
  while (holding.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto answer = f.command("settings_set", R"({"patch":{"localAiPorts":[9000]}})");
  f.desktop.drain();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json")) << "written on the main thread";
  EXPECT_EQ(f.app->settings().current().localAiPorts, std::vector<uint16_t>{9000});
  {
    std::lock_guard lock(answer->mu);
    EXPECT_EQ(answer->answers, 0) << "answered before the save";
  }
  release.set_value();
  auto a = answer->wait(f.desktop);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  auto saved = os::read_file(f.dir / "settings.json");
  ASSERT_TRUE(saved) << saved.message();
  EXPECT_NE(saved->find("9000"), std::string::npos) << *saved;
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
      {"arguments too large", "app://localhost", ipc::kMaxArgs + 1, 0,
       "error The arguments of settings_get are too large."},
      {"granted", "app://localhost", 2, 1, "json"},
  };
  for (const auto& c : cases) {
    int reads = 0;
    desktop::CommandCall call;
    call.label = "main";
    call.page_url = "app://localhost/index.html";
    call.frame_url = call.page_url;
    call.frame_origin = c.origin;
    call.main_frame = true;
    call.command = "settings_get";
    call.body_size = c.size;
    call.read_body = [&reads]() -> std::optional<os::Bytes> {
      ++reads;
      return os::Bytes(std::string("{}"));
    };
    auto noting = std::make_shared<test::RecordingReply>();
    ipc::serve_call(f.app->commands(), f.app->hosts(), f.app->tasks(), f.app->main_gate(), std::move(call), noting);
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(noting->kind() == "error" ? "error " + noting->text() : noting->kind(), c.answer) << c.name;
  }
}

// Every call's headers are JSON text from the page, read before the grant:
// bounded in size and depth before they are parsed.
TEST(Dispatch, CallHeadersAreReadOnlyAsBoundedNameValuePairs) {
  const std::string pad(desktop::kMaxHeaderText - 10, 'v');
  struct Case {
    std::string text;
    std::optional<os::Headers> headers;
  } cases[] = {
      {R"([["content-type","application/json"],["x-a","1"]])", os::Headers{{"content-type", "application/json"}, {"x-a", "1"}}},
      {"[]", os::Headers{}},
      {R"([["x",")" + pad + R"("]])", os::Headers{{"x", pad}}},  // exactly the bound
      {R"([["x",")" + pad + R"(v"]])", std::nullopt},
      {std::string(30'000'000, '[') + std::string(30'000'000, ']'), std::nullopt},
      {R"([[["x","1"]]])", std::nullopt},
      {R"([["x",1]])", std::nullopt},
      {R"([["x"]])", std::nullopt},
      {R"({"x":"1"})", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::parse_header_pairs(c.text), c.headers) << c.text.substr(0, 60);
}

// A manifest of 5,000 files with 512-byte paths and 100-character types, the
// largest a deck may list, as JSON arguments.
std::string largest_manifest_args() {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    std::string path = "index.html";
    if (i > 0) {
      path = std::to_string(i) + "/" + std::string(250, 'p') + "/";
      path.resize(512, 'q');
    }
    files.push_back({{"path", path}, {"size", 1}, {"sha256", std::string(64, 'a')}, {"type", std::string(100, 't')}});
  }
  return nlohmann::json{{"manifest",
                         {{"id", "dabcdefghijk2"}, {"handle", "studio"}, {"slug", "talk"}, {"version", 1}, {"files", files}}}}
      .dump();
}

// JSON arguments are bounded before the command sees them: by the row's size (a
// few KiB, but for a manifest and a model request) and by depth and values.
TEST(Dispatch, JsonArgumentsAreBoundedBeforeTheCommandRuns) {
  AppFixture f;
  f.start();
  auto padded = [](size_t size) {  // settings_set arguments of exactly size bytes, changing nothing
    const std::string head = R"({"patch":{"pad":")", tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string flat = R"({"manifest":[0)";
  for (int i = 0; i < 300'000; ++i) flat += ",0";
  flat += "]}";
  const std::string port9 = "Port 9 isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.";
  // The largest body a model request may have, every byte of it one JSON escapes.
  const std::string model_request = R"({"req":{"url":"http://localhost:9/v1/chat","method":"POST","headers":[],"body":)" +
                                    nlohmann::json(std::string(local_ai::MAX_AI_BODY_BYTES, '"')).dump() + "}}";
  struct Case {
    std::string command, body;
    int status;
    std::string answer;  // its start
  } cases[] = {
      {"settings_set", padded(ipc::kMaxArgs), 200, R"({"shortcutsEnabled":false,)"},
      {"settings_set", padded(ipc::kMaxArgs + 1), 400, "The arguments of settings_set are too large."},
      {"settings_get", nested(60'000'000 / 2), 400, "The arguments of settings_get are too large."},
      {"settings_get", nested(32), 200, R"({"shortcutsEnabled":false,)"},
      {"settings_get", nested(33), 400, "The arguments of settings_get are nested too deeply."},
      {"offline_begin", largest_manifest_args(), 200, "[]"},
      {"offline_begin", std::string(offline::kMaxManifestArgs + 1, ' '), 400,
       "The arguments of offline_begin are too large."},
      {"offline_begin", flat, 400, "The arguments of offline_begin are too large."},
      {"offline_begin", "[" + nested(40) + "]", 400, "The arguments of offline_begin are nested too deeply."},
      {"offline_begin", std::string(100'000, ' ') + "{", 400, "The arguments of offline_begin are not valid JSON."},
      {"local_ai_start", model_request, 400, port9},
  };
  for (const auto& c : cases) {
    auto a = call(f, c.command, c.body);
    EXPECT_EQ(a.status, c.status) << c.command << " " << c.body.size() << ": " << a.body.substr(0, 200);
    EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer) << c.command << " " << c.body.size();
  }
}

// Arguments too large to parse at once are parsed on the task pool: a small
// call's refusal comes while the channel has it, a large one's from elsewhere.
TEST(Dispatch, LargeArgumentsAreParsedOffTheMainThread) {
  AppFixture f;
  f.start();
  for (size_t size : {ipc::kInlineArgs, ipc::kInlineArgs + 1}) {
    desktop::CommandCall call = test::top_frame_call("offline_begin");
    std::string body = std::string(size - 1, ' ') + "{";
    call.body_size = body.size();
    call.read_body = [body]() -> std::optional<os::Bytes> { return os::Bytes(body); };
    auto noting = std::make_shared<test::RecordingReply>();
    ipc::serve_call(f.app->commands(), f.app->hosts(), f.app->tasks(), f.app->main_gate(), std::move(call), noting);
    (void)noting->wait(5s);
    EXPECT_EQ(noting->text(), "The arguments of offline_begin are not valid JSON.") << size;
    ASSERT_TRUE(noting->thread()) << size;
    EXPECT_EQ(*noting->thread() == std::this_thread::get_id(), size <= ipc::kInlineArgs) << size;
  }
}

// A raw body (a file to save) is read, and its sealed memfd mapped, where a
// large JSON body is parsed: off the main thread once it is larger than a few KiB.
TEST(Dispatch, LargeRawBodiesAreReadOffTheMainThread) {
  AppFixture f;
  f.start();
  struct Ignoring final : desktop::CommandResponder {
    void json(std::string) override {}
    void bytes(std::string) override {}
    void error(std::string) override {}
  };
  for (size_t size : {ipc::kInlineArgs, ipc::kInlineArgs + 1}) {
    struct ReadOn {
      std::mutex mu;
      std::optional<std::thread::id> thread;
      std::optional<std::thread::id> get() {
        std::lock_guard lock(mu);
        return thread;
      }
    };
    auto read_on = std::make_shared<ReadOn>();
    desktop::CommandCall call = test::top_frame_call("offline_put", {{"content-type", "application/octet-stream"}});
    call.body_size = size;
    call.read_body = [read_on, size]() -> std::optional<os::Bytes> {
      std::lock_guard lock(read_on->mu);
      read_on->thread = std::this_thread::get_id();
      return os::Bytes(std::string(size, 'b'));
    };
    ipc::serve_call(f.app->commands(), f.app->hosts(), f.app->tasks(), f.app->main_gate(), std::move(call),
                    std::make_shared<Ignoring>());
    for (int i = 0; i < 500 && !read_on->get(); ++i) std::this_thread::sleep_for(10ms);
    const auto on = read_on->get();
    ASSERT_TRUE(on) << size;
    EXPECT_EQ(*on == std::this_thread::get_id(), size <= ipc::kInlineArgs) << size;
  }
}

}  // namespace
}  // namespace vuro
