#pragma once
// A shell around the fake desktop, in a temporary data folder, with a recording
// opener and a monotonic clock that only the test moves.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/fake/fake_shortcuts.hpp"
#include "app/app.hpp"
#include "support/command_call.hpp"
#include "support/manual_timers.hpp"
#include "support/memory_autostart.hpp"
#include "support/temp_dir.hpp"

namespace vuro::test {

inline web::Hosts test_hosts() {
  return {*url::Url::parse("https://ombri.test/"), *url::Url::parse("https://decks.ombri.test/")};
}

struct AppFixture {
  // adjust changes the options before the App is built (dialogs, deck folder settings).
  explicit AppFixture(web::Hosts hosts = test_hosts(), const std::function<void(app::AppOptions&)>& adjust = {}) {
    app::AppOptions options;
    options.hosts = std::move(hosts);
    options.data_dir = dir;
    options.opener = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return {};
    };
    options.workers = 2;
    options.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    options.hand_off_timer = timers.timer();
    options.autostart = autostart;
    options.shortcuts = shortcuts;
    options.offline.preferred_port = 0;  // any free port: tests never take the real one
    if (adjust) adjust(options);
    app = std::make_unique<app::App>(desktop, std::move(options));
    app->register_builtin_schemes();
  }
  ~AppFixture() {
    app.reset();
  }
  // Runs setup and drains posted work.
  void start() {
    ASSERT_TRUE(app->setup().ok());
    desktop.drain();
  }

  // Calls a command as the invoke entry of a page's top frame in the main window
  // would, with a JSON body; the answer is 200 with the result or 400 with the sentence.
  std::shared_ptr<desktop::FakeResponse> command(const std::string& name, std::string json_body,
                                                 const std::string& page = "app://localhost/index.html",
                                                 const std::string& origin = "app://localhost") {
    return desktop.call(top_frame_call(name, {{"content-type", "application/json"}}, page, origin), std::move(json_body));
  }

  // The App's monotonic clock (the gates to the system), moved only by the test.
  std::atomic<int64_t> now_ms{1'000'000};
  // The gates' timers: a waiting hand-off launches when the test fires them.
  ManualTimers timers;
  TempDir temp_dir{"vuro-app"};
  std::filesystem::path dir = temp_dir.path();
  desktop::FakeDesktop desktop;
  std::shared_ptr<MemoryAutostart> autostart = std::make_shared<MemoryAutostart>();
  std::shared_ptr<desktop::FakeGlobalShortcuts> shortcuts = std::make_shared<desktop::FakeGlobalShortcuts>();
  std::vector<std::string> opened;
  std::unique_ptr<app::App> app;
};

}  // namespace vuro::test
