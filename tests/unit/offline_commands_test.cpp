// The six offline commands through their rows on a shell around the fake
// desktop: argument errors, a whole download, the "offline" event, presenting,
// and the task commands' work running off the main thread.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_changes.hpp"
#include "app_fixture.hpp"
#include "offline/commands.hpp"
#include "offline/server.hpp"
#include "os/sha256.hpp"
#include "offline/store.hpp"
#include "os/files.hpp"
#include "support/command_call.hpp"

namespace vuro::offline {
namespace {

// An answer as the test reads it.
struct Answered {
  std::string kind, text;
};

const std::string kId = "dabcdefghijk2";
const std::string kIndex = "<html><head></head><body>deck</body></html>";

nlohmann::json manifest_json() {
  return {{"id", kId},
          {"handle", "studio"},
          {"slug", "talk"},
          {"title", "Launch"},
          {"version", 3u},
          {"publishedAt", 1700000000000ull},
          {"files", {{{"path", "index.html"}, {"size", kIndex.size()}, {"sha256", os::sha256_hex(kIndex)},
                      {"type", "text/html"}}}}};
}

// The headers of the put of kIndex, manifest_json()'s one file.
os::Headers index_headers() {
  return {{"x-deck", kId}, {"x-version", "3"}, {"x-path", "index.html"}, {"x-sha256", os::sha256_hex(kIndex)}};
}

struct OfflineCommands : ::testing::Test {
  OfflineCommands() {
    StoreOptions options;
    options.preferred_port = 0;
    use_store(options);
  }

  void use_store(const StoreOptions& options) {
    store = std::make_shared<OfflineStore>(app.dir, options);
    table = std::make_unique<ipc::Table>(command_rows(services, store));
  }

  // The App's services, with the changes counted on their way to it.
  struct CountingServices final : Services {
    explicit CountingServices(app::App& app) : app(app), changes_(std::make_shared<test::RecordingChanges>(app.changes())) {}
    void open_vuro_window(const url::Url& url) override { app.open_vuro_window(url); }
    std::shared_ptr<os::ChangeSink> changes() const override { return changes_; }
    web::LocalPorts& local_ports() override { return app.local_ports(); }
    void key_windows(desktop::OriginKey key) override { app.key_windows(std::move(key)); }
    app::App& app;
    std::shared_ptr<test::RecordingChanges> changes_;
  };
  [[nodiscard]] size_t tray_refreshes() const { return services.changes_->count(os::Topic::offline); }

  // Starts the command's row as the channel does, the test's thread standing in
  // for the main thread: a task's work runs on the thread returned.
  std::thread call(const std::string& name, std::optional<nlohmann::json> payload, std::string body,
                   os::Headers headers, test::RecordingReply& reply) {
    return test::start_row(*table, ipc::Call{name, std::move(payload), os::Bytes(std::move(body)), std::move(headers)}, reply);
  }

  // Runs the command to its answer, then drains the main thread.
  Answered run(const std::string& name, std::optional<nlohmann::json> payload, std::string body = "",
               os::Headers headers = {}) {
    test::RecordingReply reply;
    if (std::thread work = call(name, std::move(payload), std::move(body), std::move(headers), reply);
        work.joinable()) {
      work.join();
    }
    app.desktop.drain();
    EXPECT_EQ(reply.answers(), 1);
    return {reply.kind(), reply.text()};
  }

  // Saves manifest_json()'s deck through offline_begin, offline_put and offline_commit.
  void save_deck() {
    ASSERT_EQ(run("offline_begin", nlohmann::json{{"manifest", manifest_json()}}).kind, "json");
    ASSERT_EQ(run("offline_put", std::nullopt, kIndex, index_headers()).text, "null");
    ASSERT_EQ(run("offline_commit", nlohmann::json{{"vuro", kId}, {"version", 3u}}).kind, "json");
  }

  // Begins manifest_json()'s deck with media/big.bin holding `big` too; the put headers of that file.
  os::Headers begin_with_big(const std::string& big) {
    nlohmann::json manifest = manifest_json();
    manifest["files"].push_back({{"path", "media/big.bin"}, {"size", big.size()}, {"sha256", os::sha256_hex(big)}});
    EXPECT_EQ(run("offline_begin", nlohmann::json{{"manifest", manifest}}).kind, "json");
    return {{"x-deck", kId}, {"x-version", "3"}, {"x-path", "media/big.bin"}, {"x-sha256", os::sha256_hex(big)}};
  }

  // Scripts evaluated in the main window that push "offline".
  std::vector<std::string> offline_events() {
    app.desktop.drain();
    std::vector<std::string> found;
    if (auto* main = app.desktop.window("main")) {
      for (const auto& s : main->scripts) {
        if (s.find("_emit(\"offline\"") != std::string::npos) found.push_back(s);
      }
    }
    return found;
  }

  test::AppFixture app;
  CountingServices services{*app.app};
  std::shared_ptr<OfflineStore> store;
  std::unique_ptr<ipc::Table> table;
};

TEST_F(OfflineCommands, ArgumentErrorsNameTheArgumentAndTouchNothing) {
  struct Case {
    std::string command;
    std::optional<nlohmann::json> payload;
    std::string sentence;
  };
  nlohmann::json no_handle = manifest_json();
  no_handle.erase("handle");
  nlohmann::json bad_size = manifest_json();
  bad_size["files"][0]["size"] = -1;
  const std::vector<Case> cases = {
      {"offline_commit", nlohmann::json::object(),
       "invalid args `vuro` for command `offline_commit`: command offline_commit missing required key vuro"},
      {"offline_commit", nlohmann::json{{"vuro", kId}, {"version", "3"}},
       "invalid args `version` for command `offline_commit`: invalid type: string \"3\", expected u32"},
      {"offline_commit", nlohmann::json{{"vuro", kId}, {"version", 3.5}},
       "invalid args `version` for command `offline_commit`: invalid type: floating point `3.5`, expected u32"},
      {"offline_begin", nlohmann::json::object(),
       "invalid args `manifest` for command `offline_begin`: command offline_begin missing required key manifest"},
      {"offline_begin", nlohmann::json{{"manifest", no_handle}},
       "invalid args `manifest` for command `offline_begin`: missing field `handle`"},
      {"offline_begin", nlohmann::json{{"manifest", bad_size}},
       "invalid args `manifest` for command `offline_begin`: invalid value: integer `-1`, expected u64"},
      {"offline_begin", nlohmann::json{{"manifest", "x"}},
       "invalid args `manifest` for command `offline_begin`: invalid type: string \"x\", expected struct Manifest"},
      {"offline_remove", std::nullopt,
       "invalid args `vuro` for command `offline_remove`: command offline_remove expected a value for key vuro but "
       "the IPC call used a bytes payload"},
      {"offline_present", nlohmann::json{{"vuro", kId}},
       "invalid args `view` for command `offline_present`: command offline_present missing required key view"},
      {"offline_put", nlohmann::json::object(), "Send the file as raw bytes."},
      {"offline_remove", nlohmann::json{{"vuro", "../x"}}, "Not a deck id."},
      {"offline_present", nlohmann::json{{"vuro", kId}, {"view", "vuro"}}, "That deck isn't saved on this computer."},
  };
  for (const Case& c : cases) {
    Answered r = run(c.command, c.payload);
    EXPECT_EQ(r.kind, "error") << c.sentence;
    EXPECT_EQ(r.text, c.sentence);
  }
  EXPECT_FALSE(std::filesystem::exists(app.dir / "offline"));
  EXPECT_EQ(run("offline_list", nlohmann::json::object()).text, "[]");
}

TEST_F(OfflineCommands, ADownloadThroughTheCommandsTellsThePages) {
  app.start();
  Answered begun = run("offline_begin", nlohmann::json{{"manifest", manifest_json()}});
  EXPECT_EQ(begun.kind, "json");
  EXPECT_EQ(begun.text, "[]");
  EXPECT_TRUE(offline_events().empty());

  Answered put = run("offline_put", std::nullopt, kIndex, index_headers());
  EXPECT_EQ(put.text, "null");

  Answered saved = run("offline_commit", nlohmann::json{{"vuro", kId}, {"version", 3u}});
  ASSERT_EQ(saved.kind, "json") << saved.text;
  auto summary = nlohmann::ordered_json::parse(saved.text);
  EXPECT_TRUE(saved.text.starts_with(
      R"({"id":"dabcdefghijk2","handle":"studio","slug":"talk","title":"Launch","version":3,"bytes":43,"files":1,"savedAt":)"))
      << saved.text;
  EXPECT_EQ(summary["publishedAt"], 1700000000000ull);
  EXPECT_EQ(tray_refreshes(), 1);

  const std::string list = run("offline_list", nlohmann::json::object()).text;
  EXPECT_EQ(list, "[" + saved.text + "]");
  auto events = offline_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "window.__vuroShell&&window.__vuroShell._emit(\"offline\"," + list + ")");

  EXPECT_EQ(run("offline_remove", nlohmann::json{{"vuro", kId}}).text, "null");
  events = offline_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "window.__vuroShell&&window.__vuroShell._emit(\"offline\",[])");
  EXPECT_EQ(tray_refreshes(), 2);
  // Removing an id that has no folder still reloads and tells the pages.
  EXPECT_EQ(run("offline_remove", nlohmann::json{{"vuro", "dzzzzzzzzzzzz"}}).text, "null");
  EXPECT_EQ(offline_events().size(), 3u);
}

TEST_F(OfflineCommands, ARemovalCutShortAfterMetaJsonStillTellsThePages) {
  StoreOptions options;
  options.preferred_port = 0;
  options.hooks.remove_tree = [](const std::filesystem::path&) { return EBUSY; };
  use_store(options);
  app.start();
  ASSERT_NO_FATAL_FAILURE(save_deck());
  ASSERT_EQ(offline_events().size(), 1u);

  testing::internal::CaptureStderr();
  Answered removed = run("offline_remove", nlohmann::json{{"vuro", kId}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(removed.kind, "error");
  EXPECT_EQ(removed.text, "Couldn't remove the deck: Device or resource busy.");
  EXPECT_NE(log.find("[deck] Couldn't remove " + (app.dir / "offline" / kId).string()), std::string::npos) << log;
  // meta.json is gone, so the deck is no longer saved: the lists must say so.
  auto events = offline_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "window.__vuroShell&&window.__vuroShell._emit(\"offline\",[])");
  EXPECT_EQ(tray_refreshes(), 2);

  // A removal refused before anything changed tells nobody.
  std::filesystem::create_directories(app.dir / "offline" / kId / "meta.json" / "x");
  EXPECT_EQ(run("offline_remove", nlohmann::json{{"vuro", kId}}).kind, "error");
  EXPECT_EQ(offline_events().size(), 2u);
}

TEST_F(OfflineCommands, PresentStartsOneServerAndShowsTheDeckWindow) {
  app.start();
  ASSERT_NO_FATAL_FAILURE(save_deck());

  testing::internal::CaptureStdout();
  Answered shown = run("offline_present", nlohmann::json{{"vuro", kId}, {"view", "vuro"}});
  Answered presenter = run("offline_present", nlohmann::json{{"vuro", kId}, {"view", "presenter"}});
  const std::string out = testing::internal::GetCapturedStdout();

  auto port = store->server_port();
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port) + "/@studio/talk/";
  // The addresses are plain: the secret never travels in one (pages may read them).
  EXPECT_EQ(shown.text, "\"" + base + "\"");
  EXPECT_EQ(presenter.text, "\"" + base + "presenter\"");
  EXPECT_EQ(out, "[deck] offline decks at http://127.0.0.1:" + std::to_string(*port) + "/\n");
  EXPECT_TRUE(app.app->local_ports().contains(*port));
  // The windows were given the key for the server's origin, once.
  ASSERT_EQ(app.desktop.origin_keys.size(), 1u);
  EXPECT_EQ(app.desktop.origin_keys[0].origin, "http://127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(app.desktop.origin_keys[0].header, kKeyHeader);
  EXPECT_EQ(app.desktop.origin_keys[0].value, run_secret());

  app.desktop.drain();
  auto* deck = app.desktop.window("vuro");
  ASSERT_NE(deck, nullptr);
  EXPECT_EQ(deck->history.front(), base);
  EXPECT_EQ(deck->url, base + "presenter");
}

// Holds the store's work at one step until released, so a test can act while it waits there.
struct StepLatch {
  void at(std::string_view step) {
    if (step != stop_at) return;
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    // Bounded, so a fault shows as a failed test rather than a hung one.
    changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::string stop_at;
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false, released = false;
};

TEST_F(OfflineCommands, TwoPutsOfOneFileFromTwoThreadsTakeTurns) {
  // Large enough that two unserialised writers of the same temporary file would overlap.
  const std::string big(8u << 20, 'x');
  const os::Headers headers = begin_with_big(big);
  test::RecordingReply first, second;
  std::thread a = call("offline_put", std::nullopt, big, headers, first);
  std::thread b = call("offline_put", std::nullopt, big, headers, second);
  a.join();
  b.join();
  EXPECT_EQ(first.text(), "null");
  EXPECT_EQ(second.text(), "null");
  ASSERT_EQ(run("offline_put", std::nullopt, kIndex, index_headers()).text, "null");
  ASSERT_EQ(run("offline_commit", nlohmann::json{{"vuro", kId}, {"version", 3u}}).kind, "json");
  auto stored = os::read_file(app.dir / "offline" / kId / "v3" / "files" / "media" / "big.bin", 16u << 20);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored == big);
}

// More than 128 MiB of puts at once: the window's body budget in front of the
// commands is what bounds them, and the puts take their turns, none refused.
TEST_F(OfflineCommands, ManyLargePutsAtOnceAllTakeTheirTurn) {
  const std::string big(25u << 20, 'b');
  const os::Headers headers = begin_with_big(big);
  std::vector<test::RecordingReply> replies(6);
  std::vector<std::string> bodies(replies.size(), big);  // made first: the puts start together
  std::vector<std::thread> puts;
  for (size_t i = 0; i < replies.size(); ++i) {
    puts.push_back(call("offline_put", std::nullopt, std::move(bodies[i]), headers, replies[i]));
  }
  for (auto& t : puts) {
    if (t.joinable()) t.join();
  }
  for (auto& reply : replies) EXPECT_EQ(reply.text(), "null");
}

TEST_F(OfflineCommands, ARemovalWaitsForThePutOfItsDeckThenTakesEverything) {
  StepLatch latch;
  latch.stop_at = "put-hashed";
  StoreOptions options;
  options.preferred_port = 0;
  options.hooks.on_step = [&latch](std::string_view step) { latch.at(step); };
  use_store(options);
  app.start();
  ASSERT_EQ(run("offline_begin", nlohmann::json{{"manifest", manifest_json()}}).kind, "json");

  test::RecordingReply put, removed;
  std::thread putting = call("offline_put", std::nullopt, kIndex, index_headers(), put);
  ASSERT_TRUE(latch.wait_reached());
  std::atomic<bool> remove_done = false;
  std::thread removing([&] {
    std::thread work = call("offline_remove", nlohmann::json{{"vuro", kId}}, "", {}, removed);
    work.join();
    remove_done = true;
  });
  // The put holds its deck: the removal has not touched the staged file while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(remove_done);
  EXPECT_TRUE(std::filesystem::exists(app.dir / "offline" / kId / "v3.partial" / "files" / ".index.html.part"));
  latch.release();
  putting.join();
  removing.join();
  EXPECT_EQ(put.text(), "null");
  EXPECT_EQ(removed.text(), "null");
  EXPECT_FALSE(std::filesystem::exists(app.dir / "offline" / kId));
  EXPECT_EQ(run("offline_list", nlohmann::json::object()).text, "[]");
}

TEST(OfflineQuit, QuittingNeitherWaitsForNorIsTouchedByARunningTask) {
  struct Case {
    std::string command, step;
  } cases[] = {{"offline_put", "put-written"}, {"offline_commit", "meta-written"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    desktop::FakeDesktop desktop;
    const test::TempDir temp{"vuro-quit"};
    const std::filesystem::path& dir = temp.path();
    StepLatch latch;
    latch.stop_at = c.step;
    app::AppOptions options;
    options.hosts = test::test_hosts();
    options.data_dir = dir;
    options.workers = 2;
    options.autostart = std::make_shared<test::MemoryAutostart>();
    options.offline.preferred_port = 0;
    options.offline.hooks.on_step = [&latch](std::string_view step) { latch.at(step); };
    auto app = std::make_unique<app::App>(desktop, std::move(options));
    app->register_builtin_schemes();
    ASSERT_TRUE(app->setup().ok());
    desktop.drain();

    auto send = [&](const std::string& name, std::string body, os::Headers headers) {
      return desktop.call(test::top_frame_call(name, std::move(headers)), std::move(body));
    };
    const os::Headers json = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(send("offline_begin", nlohmann::json{{"manifest", manifest_json()}}.dump(), json)->wait(desktop));
    auto put = send("offline_put", kIndex,
                    {{"Content-Type", "application/octet-stream"}, {"x-deck", kId}, {"x-version", "3"},
                     {"x-path", "index.html"}, {"x-sha256", os::sha256_hex(kIndex)}});
    std::shared_ptr<desktop::FakeResponse> running = put;
    if (c.command == "offline_commit") {
      ASSERT_EQ(put->wait(desktop)->body, "null");
      running = send("offline_commit", R"({"vuro":")" + kId + R"(","version":3})", json);
    }
    ASSERT_TRUE(latch.wait_reached());

    app.reset();  // returns while the task is held: quitting does not wait for it
    latch.release();
    auto answer = running->wait(desktop, 20000);
    ASSERT_TRUE(answer);  // the task finished with the store it holds
    EXPECT_EQ(answer->status, 200) << answer->body;
    // Nothing reached the main thread for the App that is gone (no "offline" event).
    EXPECT_EQ(desktop.drain(), 0);
  }
}

}  // namespace
}  // namespace vuro::offline
