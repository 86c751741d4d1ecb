// A deck folder on this computer in real windows: the launcher opens a fixture
// folder (the test answers the picker and the trust question), presents it, the
// deck window shows the page the development server serves, and Stop closes it.
// The launcher's row follows the phases.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/fake/fake_dialogs.hpp"
#include "support/local_fixture.hpp"
#include "support/test_server.hpp"
#include "window_support.hpp"

namespace vuro::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Fixture for a shell on a real desktop whose data folder holds copies of the "engine" and
// "engine-deck" fixtures. Fake dialogs stand in for the folder picker and the message box, and a
// "sink" scheme collects what pages report into `reports`. `launcher_rows` and `press` drive the
// launcher page in the "main" window.
class LocalWindow : public ShellOnDesktop {
 protected:
  LocalWindow() : ShellOnDesktop("vuro-localwin", 500ms) {}

  void SetUp() override {
    ShellOnDesktop::SetUp();
    // The base fixture may skip when there is no display or fail fatally; in either case the rest
    // of the setup has no desktop to build on.
    if (IsSkipped() || HasFatalFailure()) return;
    work_home = TempDir("vuro-localwin-decks");
    work = work_home.path();
    copy_fixture("engine", work);
    // Only the deck's path is kept, because it is what the folder picker is answered with later.
    deck = copy_fixture("engine-deck", work);
    // No deck host answers: the launcher stays and lists the folders.
    std::string gone;
    {
      // The server is destroyed at the end of this block, so `gone` is a loopback address where
      // nothing listens any more.
      TestServer host;
      gone = host.base_url();
    }
    make_desktop();
    ASSERT_NE(gdk_display_get_default(), nullptr);
    app::AppOptions options = app_options(gone, gone);
    // A preferred port of 0 lets any free port be chosen.
    options.offline.preferred_port = 0;
    options.dialogs = dialogs;
    // The local step runs with only PATH and HOME set, and HOME lives inside the temporary folder,
    // so its environment is known in advance.
    options.local.env = env_of({{"PATH", "/usr/bin:/bin"}, {"HOME", (work / "home").string()}});
    make_app(std::move(options));
    desktop->register_scheme("sink", [this](desktop::SchemeRequest req, std::shared_ptr<desktop::SchemeResponder> r) {
      if (auto report = page_report(req.url, "sink://report/")) {
        reports.add(report->name, json::parse(report->value.value_or("null"), nullptr, false));
      }
      r->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}}, "ok"});
    });
  }

  // Evaluates script in the window every second until it reports `name`.
  std::optional<json> evaluate_until(const std::string& label, const std::string& script, const std::string& name,
                                     const JsonReports::Test& test = nullptr) {
    // Only reports arriving after this call count, so an earlier report with the same name is
    // never returned.
    const size_t after = reports.size();
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // While the window does not exist yet, a round only waits; each round waits up to 1s, which
      // is why the script is resent about once a second until kPageWait runs out.
      if (desktop->has_window(label)) desktop->evaluate(label, script);
      if (auto got = wait_for_report(reports, name, test, after, 1s)) return got;
    }
    return std::nullopt;
  }

  // The launcher's folder rows: title, sub line and buttons.
  std::optional<json> launcher_rows(const JsonReports::Test& test) {
    // The script reports nothing while the list is missing or the offline section is hidden, so
    // `evaluate_until` keeps resending it. Each row reports its title and button texts.
    return evaluate_until("main", R"JS((() => {
      const list = document.getElementById("local-list");
      if (!list || document.getElementById("offline").hidden) return;
      const rows = [...list.children].map((li) => ({
        title: li.querySelector(".title").textContent,
        buttons: [...li.querySelectorAll("button")].map((b) => b.textContent),
      }));
      fetch("sink://report/rows?" + encodeURIComponent(JSON.stringify(rows)));
    })())JS",
                          "rows", test);
  }

  void press(const std::string& label) {
    // The label goes in through `json::dump`, which makes it a quoted, escaped JS string literal.
    // Nothing is reported back, so callers check the effect with `launcher_rows`.
    desktop->evaluate("main", R"JS((() => {
      const b = [...document.querySelectorAll("#local-list button")].find((x) => x.textContent === )JS" +
                                  json(label).dump() + R"JS();
      if (b) b.click();
    })())JS");
  }

  TempDir work_home;
  std::filesystem::path work;
  std::filesystem::path deck;
  // The same dialogs object goes into the app options, so the test can see and answer the app's
  // dialogs.
  std::shared_ptr<desktop::FakeDialogs> dialogs = std::make_shared<desktop::FakeDialogs>();
  JsonReports reports;
};

// True only when there is exactly one row and its title matches.
bool row_titled(const json& rows, const std::string& title) {
  return rows.is_array() && rows.size() == 1 && rows[0]["title"] == title;
}

TEST_F(LocalWindow, AFolderOpenedFromTheLauncherIsPresentedFromItsDevServerAndStopped) {
  ASSERT_TRUE(app->setup().ok());
  // The launcher must first list zero folders, which proves it stayed on its offline page.
  ASSERT_TRUE(launcher_rows([](const json& rows) { return rows.is_array() && rows.empty(); }))
      << "the launcher never listed the (empty) folders; main shows " << desktop->url("main").value_or("(none)");

  // Open folder…: the picker and the trust question are answered here.
  desktop->evaluate("main", R"JS(document.getElementById("open-folder").click())JS");
  // Waits until the picker is actually open before answering it, and the same for the trust
  // question.
  ASSERT_TRUE(pump_until([&] { return dialogs->open_folders() == 1; }));
  EXPECT_EQ(dialogs->folder_dialogs.at(0).title, "Open a deck folder");
  ASSERT_TRUE(dialogs->answer_folder(deck));
  ASSERT_TRUE(pump_until([&] { return dialogs->open_messages() == 1; }));
  EXPECT_EQ(dialogs->messages.at(0).title, "Open this deck folder?");
  ASSERT_TRUE(dialogs->answer_message(true));
  auto listed = launcher_rows([](const json& rows) { return row_titled(rows, "engine-deck"); });
  ASSERT_TRUE(listed) << reports.dump();
  EXPECT_EQ((*listed)[0]["buttons"], json::parse(R"(["Present","Presenter view"])"));

  // Present: npm installs the deck, its engine serves it, the deck window shows it.
  press("Present");
  // While the folder runs, the title element's text reads "engine-deckrunning", and a Stop button
  // joins the row.
  auto running = launcher_rows([](const json& rows) { return row_titled(rows, "engine-deckrunning"); });
  ASSERT_TRUE(running) << "the launcher never showed the running phase\n" << reports.dump();
  EXPECT_EQ((*running)[0]["buttons"], json::parse(R"(["Present","Presenter view","Stop"])"));
  ASSERT_TRUE(pump_until([&] { return desktop->has_window("vuro"); }));
  const std::string address = desktop->url("vuro").value_or("");
  // `rfind` from position 0 checks that the address starts with the loopback prefix.
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  auto page = evaluate_until("vuro", R"JS(fetch("sink://report/deck?" + encodeURIComponent(JSON.stringify({
      href: location.href, heading: (document.getElementById("deck") || {}).textContent || "" }))))JS",
                             "deck", [](const json& v) { return v["heading"] == "Engine fixture deck"; });
  ASSERT_TRUE(page) << "the deck window never showed the dev server's page: " << address << "\n" << reports.dump();
  EXPECT_EQ((*page)["href"], address);
  // The screenshot is taken only when ImageMagick's `import` is on the path, and a failed capture
  // is only left unlogged.
  if (on_path("import")) {
    const auto shot = screenshot_dir() / "deck-folder-presented.png";
    pump_for(1000ms);
    if (run_program({"import", "-window", "root", shot.string()})) std::cerr << "[ local ] screenshot: " << shot << "\n";
  }

  // Stop closes the deck window; the launcher shows the folder stopped.
  press("Stop");
  ASSERT_TRUE(pump_until([&] { return !desktop->has_window("vuro"); })) << "the deck window stayed open";
  auto stopped = launcher_rows([](const json& rows) { return row_titled(rows, "engine-deck"); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[0]["buttons"], json::parse(R"(["Present","Presenter view"])"));
  // The app's own record of the folder must agree with the launcher row.
  EXPECT_EQ(app->deck_folders().tray_items().at(0).phase, local::Phase::Stopped);
}

}  // namespace
}  // namespace vuro::test
