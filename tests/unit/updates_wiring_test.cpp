// The updates inside the program, on the fake desktop: the three commands
// through the command table, the "update" event and the app menu's item, the
// dialogs shown and answered, installs refused while presenting, the restart,
// and the install at quit.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updates_wiring.hpp"
#include "app_fixture.hpp"
#include "support/command_call.hpp"
#include "desktop/fake/fake_dialogs.hpp"
#include "updates_fixture.hpp"
#include "updates/dialogs.hpp"
#include "web/config.hpp"
#include "web/events.hpp"

namespace vuro::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The options callback reads server, key, installer and dialogs. Declaring them before shell
// guarantees they exist whenever the callback runs, and that shell is destroyed first.
struct UpdatesInTheApp : ::testing::Test {
  UpdatesInTheApp()
      : shell(test::test_hosts(), [this](AppOptions& options) {
          updates::UpdatesOptions u;
          u.version = std::string(web::kVersion);
          u.updater = updates::default_updater_config();
          // The placeholders become the target, architecture and running version, which is why
          // offer routes "/update/linux/<arch>/<version>".
          u.updater.endpoint_template = server.base_url() + "/update/{{target}}/{{arch}}/{{current_version}}";
          u.updater.pubkey = key.pubkey_base64();
          // Automatic checks are off, so only the commands and the menu item in each test start a
          // check.
          u.automatic = false;
          options.updates = u;
          options.installer = installer;
          options.dialogs = dialogs;
          // Records the program to restart instead of starting it, and counts the calls so a test
          // can wait on them.
          options.restart = [this](const std::filesystem::path& program) {
            restarted = program;
            restarts.fetch_add(1);
          };
        }) {
    shell.start();
  }

  // The endpoint offers 9.0.0, with extra keys in its answer.
  void offer(json extra = json::object()) {
    const std::string bundle = test::program_zip("9.0.0");
    json manifest = {{"version", "9.0.0"},
                     {"url", server.base_url() + "/bundle.zip"},
                     {"signature", test::base64(key.sign(bundle, updates::release_comment("9.0.0", "linux",
                                                                                   updates::default_updater_config().arch)))}};
    // Extra keys are merged into the manifest, adding fields such as mandatory.
    manifest.update(extra);
    server.route("GET", "/update/linux/" + updates::default_updater_config().arch + "/" + std::string(web::kVersion),
                 test::TestResponse::json(200, manifest.dump()));
    server.route("GET", "/bundle.zip", test::TestResponse::text(200, bundle, "application/zip"));
  }

  // Runs the pending main-thread work until pred holds; false after 10 s.
  template <class Pred>
  bool until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      shell.desktop.drain_for(10);
    }
    // A final drain runs main-thread work queued just before pred became true, such as the menu
    // update that follows an answer.
    shell.desktop.drain();
    return true;
  }

  // Calls a command through the table as the channel does, the test's thread
  // standing in for the main thread: a task's work runs on a thread of its own.
  std::unique_ptr<test::RecordingReply> command(const std::string& name) {
    auto reply = start_command(name);
    EXPECT_TRUE(until([&] { return reply->answers() > 0; })) << name;
    EXPECT_EQ(reply->answers(), 1) << name;
    return reply;
  }
  std::unique_ptr<test::RecordingReply> start_command(const std::string& name) {
    auto reply = std::make_unique<test::RecordingReply>();
    // The command's worker thread, when there is one, is detached, so the caller can wait for the
    // answer by draining the main thread.
    std::thread work = test::start_row(shell.app->commands(), ipc::Call{name, json::object(), {}, {}}, *reply);
    if (work.joinable()) work.detach();
    return reply;
  }

  json status() { return json::parse(command("update_status")->text()); }

  // The "update" events the main window's page received, as their payloads.
  std::vector<json> events() {
    std::vector<json> out;
    const std::string head = web::emit_script("update", "");
    for (const auto& script : shell.desktop.window(desktop::kMainLabel)->scripts) {
      // The script for an empty payload is taken as the prefix followed by one closing character.
      // A script counts as an "update" event when it starts with that prefix, and its payload is
      // what lies between the prefix and its last character.
      if (script.rfind(head.substr(0, head.size() - 1), 0) == 0) {
        out.push_back(json::parse(script.substr(head.size() - 1, script.size() - head.size())));
      }
    }
    return out;
  }

  const desktop::MenuItem& update_item() {
    // The update item is the second child of the first menu.
    return shell.desktop.menu.front().children.at(1);
  }

  void open_deck_window() {
    // Opening a window with the deck label on a deck address is what the app treats as presenting.
    auto w = shell.app->window_options(std::string(desktop::kVuroLabel), "https://decks.ombri.test/@ada/intro/");
    ASSERT_TRUE(shell.desktop.create_window(std::move(w)).ok());
  }

  test::TestServer server;
  test::TestKey key = test::TestKey::make();
  std::shared_ptr<test::FakeInstaller> installer = std::make_shared<test::FakeInstaller>();
  std::shared_ptr<desktop::FakeDialogs> dialogs = std::make_shared<desktop::FakeDialogs>();
  std::filesystem::path restarted;
  std::atomic<int> restarts{0};
  test::AppFixture shell;
};

TEST_F(UpdatesInTheApp, CommandsAnswerTheStatusCheckAndPushEveryChangeToThePageAndTheMenu) {
  EXPECT_EQ(update_item().label, "Check for Updates\u2026");
  EXPECT_TRUE(update_item().enabled);
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_EQ(status()["current"], web::kVersion);

  // A 204 after a 300 ms delay means no update, and keeps the check running long enough to see the
  // item disabled.
  auto slow = test::TestResponse::text(204, "");
  slow.delay = 300ms;
  server.route("GET", "/update/linux/" + updates::default_updater_config().arch + "/" + std::string(web::kVersion),
               slow);
  auto up_to_date = start_command("update_check");
  EXPECT_TRUE(until([&] { return !update_item().enabled; })) << "the item is greyed while a check runs";
  EXPECT_EQ(update_item().label, "Check for Updates\u2026");
  ASSERT_TRUE(until([&] { return up_to_date->answers() == 1 && update_item().enabled; }));
  EXPECT_EQ(up_to_date->kind(), "json");
  EXPECT_EQ(json::parse(up_to_date->text())["state"], "upToDate");
  EXPECT_TRUE(dialogs->messages.empty()) << "a page's check shows no dialog";

  // Only a check that found nothing has finished: the next one is not refused as busy.
  offer();
  auto ready = command("update_check");
  EXPECT_EQ(json::parse(ready->text())["state"], "ready");
  EXPECT_EQ(json::parse(ready->text())["version"], "9.0.0");
  ASSERT_TRUE(until([&] { return update_item().label == "Restart to Update (9.0.0)"; }));
  EXPECT_TRUE(update_item().enabled);

  const auto pushed = events();
  ASSERT_GE(pushed.size(), 4u);
  EXPECT_EQ(pushed.front()["state"], "checking");
  // The last pushed event equals the check's own answer, so the page and the command agree on the
  // final state.
  EXPECT_EQ(pushed.back(), json::parse(ready->text()));
  EXPECT_TRUE(dialogs->messages.empty()) << "a ready, optional update only waits";
}

TEST_F(UpdatesInTheApp, TheMenuItemChecksWithADialogWhoseRestartNowInstallsAndRestarts) {
  offer();
  // The menu item checks, and on finding an update opens the ready dialog itself.
  shell.desktop.menu_handler("update");
  ASSERT_TRUE(until([&] { return dialogs->open_messages() == 1; }));
  ASSERT_EQ(dialogs->messages.size(), 1u);
  EXPECT_EQ(dialogs->messages[0], message_dialog(updates::update_ready_dialog("9.0.0")));
  EXPECT_EQ(dialogs->messages[0].title, "Update ready");
  EXPECT_EQ(dialogs->messages[0].cancel_label, "Later");

  // "Later": nothing happens; the item now installs instead of checking.
  ASSERT_TRUE(dialogs->answer_message(false));
  shell.desktop.drain_for(100);
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_TRUE(installer->installed.empty());

  // After "Later" the item installs and restarts at once, with no new dialog.
  shell.desktop.menu_handler("update");
  ASSERT_TRUE(until([&] { return restarts.load() == 1; }));
  EXPECT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(restarted, installer->program());
  EXPECT_EQ(dialogs->messages.size(), 1u);
}

TEST_F(UpdatesInTheApp, AMandatoryUpdatePromptsAndRestartNowInstalls) {
  offer({{"mandatory", true}});
  // A mandatory update opens its warning dialog without any menu click.
  EXPECT_EQ(json::parse(command("update_check")->text())["mandatory"], true);
  ASSERT_TRUE(until([&] { return dialogs->open_messages() == 1; }));
  EXPECT_EQ(dialogs->messages[0].title, "Update required");
  EXPECT_EQ(dialogs->messages[0].kind, desktop::MessageKind::warning);
  EXPECT_EQ(dialogs->messages[0].accept_label, "Restart now");
  ASSERT_TRUE(dialogs->answer_message(true));
  ASSERT_TRUE(until([&] { return restarts.load() == 1; }));
  EXPECT_EQ(installer->installed.size(), 1u);
}

TEST_F(UpdatesInTheApp, ApplyIsRefusedWhilePresentingAndInstallsOnceTheDeckCloses) {
  // Applying before any check is refused with a plain message.
  EXPECT_EQ(command("update_apply")->text(), "No update has been downloaded yet.");

  offer();
  ASSERT_EQ(json::parse(command("update_check")->text())["state"], "ready");
  open_deck_window();
  auto refused = command("update_apply");
  EXPECT_EQ(refused->kind(), "error");
  EXPECT_EQ(refused->text(), "You're presenting. The update will wait until you finish.");
  // The refusal marks the held update as deferred, which the status reports.
  EXPECT_EQ(status()["deferred"], true);
  EXPECT_TRUE(installer->installed.empty());
  EXPECT_EQ(restarts.load(), 0);

  // From the menu the same refusal shows in a dialog.
  shell.desktop.menu_handler("update");
  ASSERT_TRUE(until([&] { return dialogs->messages.size() == 1; }));
  EXPECT_EQ(dialogs->messages[0].text, "You're presenting. The update will wait until you finish.");
  // With no cancel label the dialog only acknowledges and offers no choice.
  EXPECT_FALSE(dialogs->messages[0].cancel_label);

  shell.desktop.user_close(desktop::kVuroLabel);
  // Closing the deck window lifts the refusal. The apply installs and restarts before its answer
  // arrives, since both counts are checked right after.
  auto installed = command("update_apply");
  EXPECT_EQ(installed->kind(), "json");
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(installer->installed.size(), 1u);
}

TEST_F(UpdatesInTheApp, QuittingInstallsAHeldUpdateEvenWhilePresentingAndNothingElse) {
  // With nothing held, quitting installs nothing.
  shell.app->on_exit();
  EXPECT_TRUE(installer->installed.empty());

  offer();
  ASSERT_EQ(json::parse(command("update_check")->text())["state"], "ready");
  open_deck_window();
  // A held update installs at quit even while presenting, but nothing is restarted. A second quit
  // doesn't install it again.
  shell.app->on_exit();
  EXPECT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(restarts.load(), 0) << "quitting installs without starting anything";
  shell.app->on_exit();
  EXPECT_EQ(installer->installed.size(), 1u) << "an update installs once";
}

TEST(BuiltinUpdates, VuroNoUpdatesWithAnyValueTurnsTheAutomaticChecksOff) {
  struct Case {
    const char* value;  // nullptr: not set
    bool automatic;
  };
  // Saves the variable and restores it after the loop, so later tests see the environment as it
  // was.
  const char* before = std::getenv("VURO_NO_UPDATES");
  const std::string saved = before ? before : "";
  // Any value, even an empty string or "0", turns automatic checks off; only an unset variable
  // leaves them on.
  for (const Case& c : {Case{nullptr, true}, Case{"", false}, Case{"0", false}, Case{"1", false}}) {
    if (c.value) {
      ::setenv("VURO_NO_UPDATES", c.value, 1);
    } else {
      ::unsetenv("VURO_NO_UPDATES");
    }
    const auto options = builtin_updates_options();
    EXPECT_EQ(options.automatic, c.automatic) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(options.version, web::kVersion);
  }
  if (before) {
    ::setenv("VURO_NO_UPDATES", saved.c_str(), 1);
  } else {
    ::unsetenv("VURO_NO_UPDATES");
  }
}

// A test build asks the deck host the environment chose for updates, and may
// have its first automatic check come sooner; a value it cannot read leaves the usual wait.
TEST(BuiltinUpdates, ATestBuildTakesItsUpdateHostAndFirstCheckFromTheEnvironment) {
  ::setenv("VURO_DECK_HOST", "http://127.0.0.1:40001", 1);
  // The variable is read when the options are built, so unsetting it right after doesn't change
  // moved.
  const auto moved = builtin_updates_options();
  ::unsetenv("VURO_DECK_HOST");
  EXPECT_EQ(moved.updater.endpoint_template.rfind("http://127.0.0.1:40001/api/desktop/update/", 0), 0u)
      << moved.updater.endpoint_template;
  // Only whole milliseconds from 0 to 15,000 are taken. 15,001, a negative value, a unit suffix or
  // an empty value keep kFirstCheck.
  struct Case {
    const char* value;  // nullptr: not set
    std::chrono::milliseconds first_check;
  } cases[] = {{nullptr, updates::kFirstCheck}, {"250", 250ms}, {"0", 0ms}, {"15000", 15000ms},
               {"15001", updates::kFirstCheck}, {"-1", updates::kFirstCheck}, {"1s", updates::kFirstCheck},
               {"", updates::kFirstCheck}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VURO_FIRST_UPDATE_CHECK_MS", c.value, 1);
    } else {
      ::unsetenv("VURO_FIRST_UPDATE_CHECK_MS");
    }
    EXPECT_EQ(builtin_updates_options().first_check, c.first_check) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VURO_FIRST_UPDATE_CHECK_MS");
}

}  // namespace
}  // namespace vuro::app
