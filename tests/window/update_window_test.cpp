// Updates on a real display: the GTK message dialogs and folder chooser, and
// the real program offered a mandatory update by an update server on loopback.
// It prompts, installs the signed program folder on the way out, and the new
// program starts.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/updates_wiring.hpp"
#include "desktop/gtk/gtk_dialogs.hpp"
#include "local/deck_folders.hpp"
#include "program_harness.hpp"
#include "program_x11.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "unit/updates_fixture.hpp"
#include "updates/dialogs.hpp"
#include "window_support.hpp"

namespace vuro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shown top-level window with that title, or nullptr.
GtkWindow* shown_window(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(window);
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(all);
  return found;
}

std::string button_label(GtkWindow* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  desktop::GtkDialogs dialogs;
};

TEST_F(GtkDialogsTest, AnUpdateDialogShowsWithoutAParentAndAnswersOnceOnTheMainThread) {
  struct Case {
    const char* what;
    updates::DialogRequest request;
    bool press_accept;  // else the window is closed, as a window manager's close button does
    std::vector<bool> answers;
  };
  const std::vector<Case> cases = {
      {"Restart now", updates::update_ready_dialog("9.0.0"), true, {true}},
      {"closed", updates::update_required_dialog("9.0.0"), false, {false}},
      {"OK", updates::up_to_date_dialog("0.3.1"), true, {true}},
  };
  const auto main_thread = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bool> answers;
    bool on_main = true;
    const desktop::MessageDialog shown = app::message_dialog(c.request);
    dialogs.show_message(shown, [&](bool accepted) {
      answers.push_back(accepted);
      on_main = on_main && std::this_thread::get_id() == main_thread;
    });
    GtkWindow* window = nullptr;
    ASSERT_TRUE(pump_until([&] { return (window = shown_window(shown.title)) != nullptr; }, 10s));
    EXPECT_EQ(gtk_window_get_transient_for(window), nullptr);
    EXPECT_EQ(button_label(window, GTK_RESPONSE_ACCEPT), shown.accept_label);
    EXPECT_EQ(button_label(window, GTK_RESPONSE_CANCEL), shown.cancel_label.value_or(""));
    gchar* text = nullptr;
    g_object_get(window, "text", &text, nullptr);
    EXPECT_EQ(std::string(text ? text : ""), shown.text);
    g_free(text);
    if (c.press_accept) {
      if (c.request.purpose == updates::DialogPurpose::update_ready) {
        const fs::path out = output_dir("GtkDialogs.UpdateReady");
        fs::create_directories(out);
        pump_for(300ms);
        EXPECT_TRUE(screenshot(out / "update-ready.png"));
      }
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT)));
    } else {
      gtk_window_close(window);
    }
    ASSERT_TRUE(pump_until([&] { return shown_window(shown.title) == nullptr; }, 10s)) << "the dialog stays up";
    pump_for(100ms);
    EXPECT_EQ(answers, c.answers);
    EXPECT_TRUE(on_main);
  }
}

// The trust question for a folder with the longest name a file system allows,
// and a package name without a space, stays within the screen with its buttons on it.
TEST_F(GtkDialogsTest, TheTrustQuestionForALongFolderNameFitsOnTheScreen) {
  const TempDir temp{"vuro-trust"};
  const fs::path folder = temp.path() / std::string(255, 'd');
  fs::create_directories(folder);
  std::ofstream(folder / "package.json") << R"({"name":")" << std::string(200, 'n') << R"("})";
  const desktop::MessageDialog question = local::trust_question(folder);
  bool answered = false;
  dialogs.show_message(question, [&](bool) { answered = true; });
  GtkWindow* window = nullptr;
  ASSERT_TRUE(pump_until([&] { return (window = shown_window(question.title)) != nullptr; }, 10s));
  pump_for(500ms);  // mapped and laid out
  const int screen_width = gdk_screen_get_width(gtk_window_get_screen(window));
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_LE(width, screen_width);
  GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
  GtkAllocation button{};
  gtk_widget_get_allocation(open, &button);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  EXPECT_GE(x, 0);
  EXPECT_LE(x + button.x + button.width, screen_width) << "Open is off the screen";
  const fs::path out = output_dir("GtkDialogs.TrustQuestion");
  fs::create_directories(out);
  EXPECT_TRUE(screenshot(out / "trust-question.png"));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return answered; }, 10s));
}

TEST_F(GtkDialogsTest, TheFolderChooserPicksFoldersAndMayOfferANewOne) {
  const TempDir temp{"vuro-chooser"};
  const std::filesystem::path& dir = temp.path();
  for (bool may_create : {true, false}) {
    SCOPED_TRACE(may_create ? "may create" : "existing only");
    std::vector<std::optional<fs::path>> answers;
    desktop::FolderDialog request{"Choose the deck folder", "Choose", may_create};
    dialogs.pick_folder(request, [&](std::optional<fs::path> chosen) { answers.push_back(std::move(chosen)); });
    GtkWindow* window = nullptr;
    ASSERT_TRUE(pump_until([&] { return (window = shown_window(request.title)) != nullptr; }, 10s));
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(window));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(window)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(window)) != FALSE, may_create);
    if (may_create) {
      ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(window), dir.c_str()));
      pump_for(300ms);
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_window_close(window);
    }
    ASSERT_TRUE(pump_until([&] { return !answers.empty(); }, 10s));
    pump_for(100ms);
    ASSERT_EQ(answers.size(), 1u);
    if (may_create) {
      EXPECT_EQ(answers[0], dir);
    } else {
      EXPECT_EQ(answers[0], std::nullopt);
    }
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real program installed in a program folder that updates itself, and the
// deck host on loopback offering a mandatory 9.0.0: the same program with a
// note of its own, signed with this test's key.
class UpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    out_ = output_dir(std::string(info->test_suite_name()) + "." + info->name());
    fs::create_directories(out_);

    // The program folder as a release ships it: the program, its page extension and the marker.
    fs::create_directories(folder / "web-extensions");
    const std::string program = read_bytes(program_path());
    ASSERT_FALSE(program.empty());
    const fs::path extension = fs::path(VURO_BUILD_EXTENSION_DIR) / "libvuro-frames.so";
    const std::string extension_bytes = read_bytes(extension);
    ASSERT_FALSE(extension_bytes.empty());
    fs::copy_file(program_path(), folder / "ombri-vuro");
    fs::copy_file(extension, folder / "web-extensions" / "libvuro-frames.so");
    std::ofstream(folder / "update-bundle") << "zip\n";

    const std::string bundle = make_zip({{"ombri-vuro", program, 0100755},
                                         {"web-extensions/libvuro-frames.so", extension_bytes, 0100755},
                                         {"update-bundle", "zip\n", 0100644},
                                         {"release.txt", "9.0.0\n", 0100644}});
    host = std::make_unique<TestServer>(host_ports().deck);
    const nlohmann::json manifest = {{"version", "9.0.0"},
                                     {"notes", "Fixes"},
                                     {"mandatory", true},
                                     {"url", host->base_url() + "/releases/ombri-vuro-9.0.0.zip"},
                                     {"signature", base64(key.sign(bundle, updates::release_comment("9.0.0", "linux",
                                                                                               updates::default_updater_config().arch)))}};
    host->route("GET", "/api/desktop/update/linux/" + updates::default_updater_config().arch + "/0.3.1",
                TestResponse::json(200, manifest.dump()));
    host->route("GET", "/releases/ombri-vuro-9.0.0.zip", TestResponse::text(200, bundle, "application/zip"));
  }

  // Starts the installed program with automatic checks on, the first a second
  // after start, trusting this test's key.
  std::unique_ptr<Program> start_checking() {
    std::vector<std::string> env;
    for (auto& entry : user.environment()) {
      if (entry.rfind("VURO_NO_UPDATES=", 0) != 0) env.push_back(entry);
    }
    env.push_back("VURO_UPDATE_PUBKEY=" + key.pubkey_base64());
    env.push_back("VURO_FIRST_UPDATE_CHECK_MS=1000");
    return Program::start(folder / "ombri-vuro", {}, env);
  }

  // Waits for the program's "Update required" dialog (the first automatic check runs a second after start).
  std::optional<TopWindow> wait_for_prompt(Program& program) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto dialog = shown_titled(program, "Update required")) return dialog;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  static std::optional<TopWindow> shown_titled(Program& program, const std::string& title) {
    for (const auto& w : shown_windows_of(program.pid()))
      if (w.title == title) return w;
    return std::nullopt;
  }

  void take_screenshot(const std::string& name) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(screenshot(out_ / name));
  }

  // The program ends with status 0, having installed 9.0.0 into its folder.
  void expect_installed_on_the_way_out(Program& running) {
    const auto status = running.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << running.output();
    EXPECT_EQ(*status, 0) << running.output();
    EXPECT_NE(running.stdout_text().find("[deck] installing 9.0.0 on the way out"), std::string::npos)
        << running.output();
    EXPECT_EQ(read_bytes(folder / "release.txt"), "9.0.0\n");
    EXPECT_EQ(read_bytes(folder / "update-bundle"), "zip\n");
    EXPECT_FALSE(read_bytes(folder / "web-extensions" / "libvuro-frames.so").empty());
    EXPECT_EQ(fs::status(folder / "ombri-vuro").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }

  TempUser user;
  const fs::path folder = user.root() / "opt" / "ombri-vuro";
  const TestKey key = TestKey::make();
  std::unique_ptr<TestServer> host;

 private:
  fs::path out_;
};

TEST_F(UpdateProgram, AMandatoryUpdatePromptsAndInstallsOnTheWayOutAndTheNewProgramStarts) {
  auto running = start_checking();
  ASSERT_TRUE(wait_for_prompt(*running)) << running->output();
  take_screenshot("update-required.png");
  EXPECT_EQ(read_bytes(folder / "release.txt"), "") << "nothing is installed before the program ends";

  // Quitting (its main window closed) installs the waiting update.
  const auto main_window = shown_titled(*running, "Ombri Vuro");
  ASSERT_TRUE(main_window) << running->output();
  ASSERT_TRUE(request_close(main_window->id));
  ASSERT_NO_FATAL_FAILURE(expect_installed_on_the_way_out(*running));

  // The new program starts (automatic checks off: there is nothing newer to find).
  auto updated = Program::start(folder / "ombri-vuro", {}, user.environment());
  EXPECT_TRUE(updated->wait_for("[deck] Ombri Vuro 0.3.1", 30s)) << updated->output();
  updated->stop();
}

// A logout or `kill` ends the program as Quit does, so the waiting update is
// installed rather than downloaded again at the next start.
TEST_F(UpdateProgram, ATermSignalInstallsTheWaitingUpdateOnTheWayOut) {
  auto running = start_checking();
  ASSERT_TRUE(wait_for_prompt(*running)) << running->output();
  ASSERT_EQ(::kill(running->pid(), SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(expect_installed_on_the_way_out(*running));
}

TEST_F(UpdateProgram, RestartNowInstallsAndTheProcessBecomesTheNewProgram) {
  if (g_find_program_in_path("xdotool") == nullptr) GTEST_SKIP() << "xdotool is not installed";
  auto running = start_checking();
  const auto dialog = wait_for_prompt(*running);
  ASSERT_TRUE(dialog) << running->output();
  ASSERT_TRUE(running->wait_for("[deck] Ombri Vuro 0.3.1", 1s)) << running->output();

  // "Restart now" is the right one of the two buttons along the dialog's foot.
  const auto geometry = command_output({"xdotool", "getwindowgeometry", std::to_string(dialog->id)});
  ASSERT_TRUE(geometry);
  int x = 0, y = 0, width = 0, height = 0;
  const auto at = geometry->find("Position: ");
  const auto size = geometry->find("Geometry: ");
  ASSERT_TRUE(at != std::string::npos && size != std::string::npos) << *geometry;
  ASSERT_EQ(std::sscanf(geometry->c_str() + at, "Position: %d,%d", &x, &y), 2) << *geometry;
  ASSERT_EQ(std::sscanf(geometry->c_str() + size, "Geometry: %dx%d", &width, &height), 2) << *geometry;
  ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x + width * 3 / 4), std::to_string(y + height - 12),
                         "click", "1"}),
            0);

  // The same process (its pid, its output) now runs the installed program.
  ASSERT_TRUE(running->wait_for("[deck] Ombri Vuro 0.3.1", 30s, 2)) << running->output();
  EXPECT_TRUE(running->running());
  EXPECT_EQ(read_bytes(folder / "release.txt"), "9.0.0\n");
  EXPECT_EQ(running->count("on the way out"), 0u) << "a restart installs once, not again at quit";
  for (int i = 0; i < 100 && !shown_titled(*running, "Ombri Vuro"); ++i) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(shown_titled(*running, "Ombri Vuro")) << "the restarted program shows its main window";
  take_screenshot("restarted.png");
  running->stop();
}

}  // namespace
}  // namespace vuro::test
