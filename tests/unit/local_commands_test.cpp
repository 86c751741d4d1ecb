// Deck folders through the command channel, with real children: Node.js and npm
// of the machine, the stand-in deck engine, Vite and Bun from the npm test tools,
// and small scripts first on PATH for the failures.

#include <atomic>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/folder_out_of_reach.hpp"
#include "support/recording_changes.hpp"
#include "app_fixture.hpp"
#include "desktop/fake/fake_dialogs.hpp"
#include "local/children.hpp"
#include "local/deck_folders.hpp"
#include "local/folders.hpp"
#include "net/http.hpp"
#include "os/files.hpp"
#include "os/sha256.hpp"
#include "os/utf8.hpp"
#include "support/local_fixture.hpp"
#include "support/own_program.hpp"
#include "support/test_server.hpp"
#include "support/zip_maker.hpp"
#include "url/url.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// status 0 and an empty body mean that no response arrived in time. value() throws on a body that
// is not JSON, such as an error sentence, so use it only where JSON is expected.
struct Answer {
  int status = 0;
  std::string body;
  [[nodiscard]] json value() const { return json::parse(body); }
};

// Deck folders of a test: its own PATH ("{bin}" stands for the test's own bin
// folder) and HOME, short deadlines, answered dialogs.
struct Decks {
  // The lambda reads work, which is already set because temp and work are declared before f and
  // members are built in declaration order; moving f above them would break this.
  explicit Decks(std::string path_var, local::Deadlines deadlines = short_deadlines(),
                 std::optional<local::BunSource> bun = std::nullopt)
      : dialogs(std::make_shared<desktop::FakeDialogs>()),
        f(test::test_hosts(), [&](app::AppOptions& o) {
          o.dialogs = dialogs;
          // Four workers matches the four tasks spawned by hold_every_worker and
          // every_worker_takes_work; change all of these together.
          o.workers = 4;
          // Only the first "{bin}" is replaced; its five characters become the absolute path of
          // work/bin.
          if (auto at = path_var.find("{bin}"); at != std::string::npos) path_var.replace(at, 5, (work / "bin").string());
          // The children see only PATH and HOME, so any runtime they find comes from the PATH
          // given here.
          o.local.env = test::env_of({{"PATH", path_var}, {"HOME", (work / "home").string()}});
          o.local.deadlines = deadlines;
          o.local.bun = bun;
        }) {
    // HOME must exist before start, because the App is started right after with this environment.
    std::filesystem::create_directories(work / "home");
    f.start();
  }
  ~Decks() {
    // Resetting the App in the destructor body happens before f and the temp folder are destroyed,
    // so its servers are stopped while their folders still exist.
    f.app.reset();
  }
  // Short enough that failing waits end quickly, while 20 s to be ready and 60 s to install still
  // allow for a slow machine.
  static local::Deadlines short_deadlines() {
    local::Deadlines d;
    d.ready = 20s;
    d.install = 60s;
    d.stop_grace = 1s;
    d.poll = 50ms;
    return d;
  }

  // Calls a command as the launcher does and waits for the answer.
  Answer call(const std::string& command, const json& args = json::object(), int timeout_ms = 60000) {
    return answer_of(send(command, args), timeout_ms);
  }
  std::shared_ptr<desktop::FakeResponse> send(const std::string& command, const json& args = json::object()) {
    return f.command(command, args.dump());
  }
  Answer answer_of(const std::shared_ptr<desktop::FakeResponse>& pending, int timeout_ms = 60000) {
    auto response = pending->wait(f.desktop, timeout_ms);
    // A timed-out wait gives status 0 and an empty body, which fails the caller's comparisons
    // rather than hanging the test.
    if (!response) return {};
    return {response->status, response->body};
  }
  json row(const std::string& path) {
    // Scans the whole listing on each call; returns JSON null when the path is not listed.
    for (const auto& r : call("local_list").value()) {
      if (r["path"] == path) return r;
    }
    return nullptr;
  }
  std::string phase(const std::string& path) {
    auto r = row(path);
    // "none" stands for a path that is not listed, so tests can compare phases as plain strings.
    return r.is_null() ? std::string("none") : r["phase"].get<std::string>();
  }
  std::vector<std::string> log(const std::string& path) {
    // since 0 asks for the whole log, not just the lines added since the last read.
    return call("local_logs", {{"path", path}, {"since", 0}}).value()["lines"].get<std::vector<std::string>>();
  }
  // The "local" events the main window's page received, as "path=phase".
  std::vector<std::string> events() {
    // Draining first delivers any queued scripts to the window before they are read.
    f.desktop.drain();
    std::vector<std::string> out;
    for (const auto& script : f.desktop.window("main")->scripts) {
      const std::string head = "_emit(\"local\",";
      auto at = script.find(head);
      if (at == std::string::npos) continue;
      // Cuts the payload between the head and the script's final character, its closing
      // parenthesis. For _emit("local",{"path":"/d","phase":"running"}) this gives "/d=running".
      // The window keeps every script, so callers slice off the events seen before.
      auto payload = json::parse(script.substr(at + head.size(), script.size() - at - head.size() - 1));
      out.push_back(payload["path"].get<std::string>() + "=" + payload["phase"].get<std::string>());
    }
    return out;
  }
  // Opens folder through the picker, trusting it.
  json open(const std::filesystem::path& folder) {
    // Presets both answers: the picker returns folder and the trust question answers yes.
    dialogs->auto_folder = folder;
    dialogs->auto_message = true;
    auto a = call("local_open");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.value();
  }
  // Holds all four workers until held is ready: a dialog asked from a task could not show now.
  void hold_every_worker(const std::shared_future<void>& held) {
    // Returns only once all four tasks have started and are blocked, so any command sent
    // afterwards cannot be run by a worker until held is ready.
    std::atomic<int> holding{0};
    for (int i = 0; i < 4; ++i) {
      f.app->tasks().spawn([held, &holding] {
        ++holding;
        held.wait();
      });
    }
    while (holding.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Whether all four workers take new work within a while (none is held by something else).
  bool every_worker_takes_work() {
    // This counter is shared-owned, not a reference as in hold_every_worker, because a task that
    // starts after the ten-second wait has given up still writes to it.
    auto taken = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    for (int i = 0; i < 4; ++i) {
      f.app->tasks().spawn([held, taken] {
        ++*taken;
        held.wait();
      });
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (taken->load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The release happens on both outcomes, so late tasks never stay blocked.
    release.set_value();
    return taken->load() == 4;
  }
  // A fake executable in the test's own bin folder.
  std::filesystem::path bin(const std::string& name, const std::string& text) {
    // Returns the bin folder itself, which callers put on PATH through "{bin}".
    test::write_executable(work / "bin" / name, text);
    return work / "bin";
  }

  // The declaration order matters: temp and work before dialogs and f, as the constructor's lambda
  // needs.
  test::TempDir temp{"vuro-decks"};
  std::filesystem::path work = temp.path();
  std::shared_ptr<desktop::FakeDialogs> dialogs;
  test::AppFixture f;
};

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  // Matches a part anywhere inside any line, so timestamps or colour leftovers around it do not
  // matter.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The fetched page of a loopback address ("" when nothing answers).
std::string fetch(uint16_t port, const std::string& path) {
  net::HttpClient client("test");
  net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto response = client.send(request);
  // An empty string covers both no answer and an empty page.
  return response ? response->body : std::string();
}

// Expects an address with an explicit port, as the rows' url fields have.
uint16_t port_of(const std::string& address) { return *url::Url::parse(address)->port(); }

bool group_gone(pid_t pgid) {
  for (int i = 0; i < 300; ++i) {
    // A negative pid sends to the whole group, and signal 0 only checks; ESRCH means that no
    // member of the group is left. The polling stops after about three seconds.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The process group of the server listening on port, from /proc (0 when none).
pid_t listener_group(uint16_t port);


TEST(LocalCommands, OpenTrustPresentAndStopAFolderWithNodeAndNpm) {
  Decks d("/usr/bin:/bin");
  // The engine fixture is copied into the same work folder, beside the deck.
  test::copy_fixture("engine", d.work);
  auto deck = test::copy_fixture("engine-deck", d.work);
  auto opened = d.open(deck);
  EXPECT_EQ(opened["name"], "engine-deck");
  EXPECT_EQ(opened["trusted"], true);
  EXPECT_EQ(opened["phase"], "idle");
  // Opening asks exactly one trust question, with its own title, after the folder picker.
  ASSERT_EQ(d.dialogs->messages.size(), 1u);
  EXPECT_EQ(d.dialogs->messages[0].title, "Open this deck folder?");
  EXPECT_EQ(d.dialogs->folder_dialogs.at(0).title, "Open a deck folder");
  const std::string path = opened["path"];

  auto presented = d.call("local_present", {{"path", path}, {"view", "presenter"}});
  ASSERT_EQ(presented.status, 200) << presented.body;
  // A successful present answers JSON null; failures answer with a sentence instead.
  EXPECT_EQ(presented.body, "null");
  auto r = d.row(path);
  EXPECT_EQ(r["phase"], "running");
  const uint16_t port = port_of(r["url"]);
  d.f.desktop.drain();
  ASSERT_NE(d.f.desktop.window("vuro"), nullptr);
  EXPECT_EQ(d.f.desktop.window("vuro")->url, "http://127.0.0.1:" + std::to_string(port) + "/presenter");
  // The deck window was readied before the present finished, not created on demand.
  EXPECT_TRUE(d.f.desktop.window("vuro")->was_prepared) << "readied while the server started";
  EXPECT_NE(fetch(port, "/").find("Engine fixture deck"), std::string::npos);
  EXPECT_TRUE(d.f.app->local_ports().contains(port));
  auto lines = d.log(path);
  // The log starts with the runtime found, the install heading and the install command line,
  // before any of the server's own lines.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("Using Node.js at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Installing packages (first run only) …");
  EXPECT_EQ(lines[2], "$ npm install --no-audit --no-fund");
  EXPECT_TRUE(contains(lines, "ombri-deck.js dev --port " + std::to_string(port) + " --host 127.0.0.1 --strictPort"));
  EXPECT_TRUE(contains(lines, "ready on http://127.0.0.1:")) << "the engine's colour codes are cleaned off";
  // The server's own lines may come around ours.
  EXPECT_TRUE(contains(lines, "✓ Running at http://127.0.0.1:" + std::to_string(port) + "/"));
  // The events come exactly in this order, with no idle or error in between.
  EXPECT_EQ(d.events(), (std::vector<std::string>{path + "=installing", path + "=starting", path + "=running"}));
  EXPECT_TRUE(d.f.app->presenting_folder());
  auto items = d.f.app->deck_folders().tray_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].phase, local::Phase::Running);

  // Presenting again only shows the window again.
  const size_t before = d.log(path).size();
  // The view picks the page path: "presenter" opened /presenter earlier, and "vuro" opens /.
  EXPECT_EQ(d.call("local_present", {{"path", path}, {"view", "vuro"}}).body, "null");
  d.f.desktop.drain();
  EXPECT_EQ(d.f.desktop.window("vuro")->url, "http://127.0.0.1:" + std::to_string(port) + "/");
  // An unchanged log length shows that nothing was installed or started again.
  EXPECT_EQ(d.log(path).size(), before);

  // The group is found while the server still listens; after the stop no socket would lead to it.
  const pid_t group = listener_group(port);
  ASSERT_GT(group, 0);
  EXPECT_EQ(d.call("local_stop", {{"path", path}}).body, "null");
  d.f.desktop.drain();
  EXPECT_TRUE(group_gone(group));
  EXPECT_EQ(d.phase(path), "stopped");
  EXPECT_EQ(d.log(path).back(), "■ Stopped.");
  EXPECT_EQ(d.f.desktop.window("vuro"), nullptr) << "the deck window on that port is closed";
  EXPECT_EQ(d.f.desktop.prepared.count("vuro"), 1u) << "and one stays ready for the next present";
  EXPECT_FALSE(d.f.app->local_ports().contains(port));

  // Forgetting removes the folder and its log, and nothing on disk.
  EXPECT_EQ(d.call("local_forget", {{"path", path}}).body, "null");
  // Forgetting empties the listing and the log, whose next read index returns to 0, yet the deck's
  // files stay on disk.
  EXPECT_EQ(d.call("local_list").body, "[]");
  EXPECT_EQ(d.call("local_logs", {{"path", path}, {"since", 0}}).body, R"({"lines":[],"next":0})");
  EXPECT_TRUE(std::filesystem::exists(deck / "package.json"));
  // A forgotten path is unknown to the other commands and gets the not-listed answer.
  EXPECT_EQ(d.call("local_reveal", {{"path", path}}).body, local::kNotListed);
}

TEST(LocalCommands, BunRunsTheDecksViteDevServer) {
  // Needs the Bun and Vite test tools, which are not always installed.
  if (!test::have_tools()) GTEST_SKIP() << "run scripts/deps test for Vite and Bun";
  Decks d(test::tools_bin().string() + ":/usr/bin:/bin");
  auto deck = test::copy_fixture("vite-deck", d.work);
  // Links the tools' node_modules into the deck so that no install runs.
  std::filesystem::create_directory_symlink(test::fixtures_dir() / "local/tools/node_modules", deck / "node_modules");
  auto status = d.call("runtime_status").value();
  // The tools bin folder comes first on PATH, so Bun is the runtime detected.
  EXPECT_EQ(status["kind"], "bun");
  const std::string path = d.open(deck)["path"];
  auto presented = d.call("local_present", {{"path", path}, {"view", "vuro"}});
  ASSERT_EQ(presented.body, "null") << testing::PrintToString(d.log(path));
  const uint16_t port = port_of(d.row(path)["url"]);
  EXPECT_NE(fetch(port, "/").find("Vite fixture deck"), std::string::npos);
  EXPECT_TRUE(contains(d.log(path), "$ bun run dev --port " + std::to_string(port) + " --host 127.0.0.1 --strictPort"));
  // The group is taken before the reset, since afterwards no listener remains to name it.
  const pid_t group = listener_group(port);
  // The App going away stops every server.
  d.f.app.reset();
  EXPECT_TRUE(group_gone(group));
}

// A deck whose dev script is given, with node_modules in place (no install).
std::string script_deck(Decks& d, const std::string& name, const std::string& dev) {
  auto deck = d.work / name;
  // An existing node_modules folder makes the present skip the install phase.
  std::filesystem::create_directories(deck / "node_modules");
  std::ofstream(deck / "package.json") << json{{"name", name}, {"scripts", {{"dev", dev}}}}.dump();
  return d.open(deck)["path"];
}

TEST(LocalCommands, ServersThatEndEarlyOrNeverListenFailWithTheirSentence) {
  local::Deadlines deadlines = Decks::short_deadlines();
  // Long enough that a busy machine still sees the early exit before the wait ends.
  deadlines.ready = 5000ms;
  Decks d("/usr/bin:/bin", deadlines);
  auto early = script_deck(d, "early", "echo boom && exit 3");
  // The script prints and exits with code 3 well before the ready deadline.
  auto a = d.call("local_present", {{"path", early}, {"view", "vuro"}});
  EXPECT_EQ(a.body, "The dev server stopped before it was ready — see the log.");
  EXPECT_EQ(d.phase(early), "error");
  EXPECT_TRUE(contains(d.log(early), "boom"));

  // The process never listens, so only the ready deadline can end the present.
  auto silent = script_deck(d, "silent", "sh -c 'exec sleep 300' sh");
  const auto started = std::chrono::steady_clock::now();
  auto b = d.call("local_present", {{"path", silent}, {"view", "vuro"}});
  // The sentence's wording is fixed, while the 15 s bound shows that the wait follows the 5 s
  // deadline set above.
  EXPECT_EQ(b.body, "The dev server didn't start within two minutes.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(d.phase(silent), "error");
  EXPECT_EQ(d.log(silent).back(), "✗ The dev server didn't start within two minutes.");
}

// A deck whose dev server answers on PORT, with node_modules in place (no install);
// its path (not yet listed).
std::filesystem::path serving_deck(Decks& d, const std::string& name) {
  auto deck = d.work / name;
  std::filesystem::create_directories(deck / "node_modules");
  std::ofstream(deck / "package.json") << R"({"scripts":{"dev":"node server.js"}})";
  std::ofstream(deck / "server.js")
      << "require('http').createServer((q, s) => s.end('ok')).listen(+process.env.PORT, '127.0.0.1');\n";
  return deck;
}

TEST(LocalCommands, AStopRunsForAnyPathAndOnlyTheLastUnlistedOnesKeepTheirRecord) {
  Decks d("/usr/bin:/bin");
  const std::string running = d.open(serving_deck(d, "running"))["path"];
  ASSERT_EQ(d.call("local_present", {{"path", running}, {"view", "vuro"}}).body, "null");
  const uint16_t port = port_of(d.row(running)["url"]);
  const size_t events_before = d.events().size();

  const std::string made_up = "/made/up";
  // A stop for a path never listed still answers null, logs one stopped line and sends one stopped
  // event.
  EXPECT_EQ(d.call("local_stop", {{"path", made_up}}).body, "null");
  EXPECT_EQ(d.log(made_up), std::vector<std::string>{"■ Stopped."});
  auto events = d.events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(events_before), events.end()),
            std::vector<std::string>{made_up + "=stopped"});
  // Neither the running folder's window nor its port is touched by that stray stop.
  ASSERT_NE(d.f.desktop.window("vuro"), nullptr) << "no window is touched";
  EXPECT_TRUE(d.f.app->local_ports().contains(port)) << "nor any port";
  EXPECT_EQ(d.phase(running), "running");

  // Made-up paths cannot grow the registry without end: the oldest records go.
  for (size_t i = 0; i < local::kStrayStopsKept; ++i) {
    EXPECT_EQ(d.call("local_stop", {{"path", made_up + std::to_string(i)}}).body, "null");
  }
  EXPECT_EQ(d.call("local_logs", {{"path", made_up}, {"since", 0}}).body, R"({"lines":[],"next":0})");
  EXPECT_EQ(d.log(made_up + "0"), std::vector<std::string>{"■ Stopped."});
  // The registry holds the running folder plus kStrayStopsKept stray records.
  EXPECT_EQ(d.f.app->deck_folders().registry().phases().size(), local::kStrayStopsKept + 1);
  EXPECT_EQ(d.phase(running), "running");
  // Stops the running server so the test leaves nothing behind.
  EXPECT_EQ(d.call("local_stop", {{"path", running}}).body, "null");
}

// Both commands arrive while every worker is busy, so the pool may run either first.
TEST(LocalCommands, AStopSentRightAfterAPresentWinsAndAPresentSentRightAfterAStopRuns) {
  Decks d("/usr/bin:/bin");
  const std::string path = d.open(serving_deck(d, "deck"))["path"];
  auto both = [&](const std::string& first, const std::string& second) {
    std::promise<void> release;
    // With every worker held, both commands are taken on the main thread in the order sent, before
    // any worker runs either.
    d.hold_every_worker(release.get_future().share());
    auto call = [&](const std::string& name) {
      return d.send(name, name == "local_stop" ? json{{"path", path}} : json{{"path", path}, {"view", "vuro"}});
    };
    auto a = call(first);
    auto b = call(second);
    // The drain delivers both commands before the workers are released.
    d.f.desktop.drain();
    release.set_value();
    return std::pair{d.answer_of(a).body, d.answer_of(b).body};
  };
  // The second round starts from a folder that has already run and stopped, which shows that no
  // state is left over.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A stop after the present's claim makes the present answer kStoppedBeforeStart, so nothing
    // starts.
    EXPECT_EQ(both("local_present", "local_stop"), std::pair(std::string(local::kStoppedBeforeStart), std::string("null")));
    EXPECT_EQ(d.phase(path), "stopped");
    EXPECT_EQ(d.log(path).back(), "■ Stopped.") << "nothing was started";

    // A stop sent first finds nothing running; the present that follows still runs.
    EXPECT_EQ(both("local_stop", "local_present"), std::pair(std::string("null"), std::string("null")));
    EXPECT_EQ(d.phase(path), "running");
    const uint16_t port = port_of(d.row(path)["url"]);
    EXPECT_EQ(fetch(port, "/"), "ok");
    const pid_t group = listener_group(port);
    EXPECT_EQ(d.call("local_stop", {{"path", path}}).body, "null");
    EXPECT_TRUE(group_gone(group));
  }
}

// A deck installed by a fake npm (beside the real node) on first present.
std::string npm_deck(Decks& d, const std::string& npm) {
  // Adds the fake npm and a node link to work/bin, which must be first on PATH through "{bin}".
  d.bin("npm", npm);
  std::filesystem::create_symlink("/usr/bin/node", d.work / "bin/node");
  // No node_modules folder, so the first present runs the fake npm install.
  auto deck = d.work / "deck";
  std::filesystem::create_directories(deck);
  std::ofstream(deck / "package.json") << R"({"scripts":{"dev":"node server.js"}})";
  std::ofstream(deck / "package-lock.json") << "{}";
  return d.open(deck)["path"];
}

TEST(LocalCommands, OnePresentAtATimeAndAStopDuringTheInstallStartsNothing) {
  Decks d("{bin}:/usr/bin:/bin");
  // The fake install prints a line and then sleeps for five minutes, so it ends only when stopped.
  const std::string path = npm_deck(d, "#!/bin/sh\necho installing\nexec sleep 300\n");
  auto first = d.send("local_present", {{"path", path}, {"view", "vuro"}});
  // Waits up to ten seconds for the install's output to reach the log.
  for (int i = 0; i < 1000 && !contains(d.log(path), "installing"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(d.phase(path), "installing");
  // Checked and claimed at once: the second present is refused.
  EXPECT_EQ(d.call("local_present", {{"path", path}, {"view", "vuro"}}).body, local::kAlreadyStarting);
  EXPECT_EQ(d.call("local_stop", {{"path", path}}).body, "null");
  EXPECT_EQ(d.answer_of(first).body, local::kStoppedBeforeStart);
  EXPECT_EQ(d.phase(path), "stopped");
  // Since the stop came during the install, the dev command line never appears in the log.
  EXPECT_FALSE(contains(d.log(path), "$ npm run dev"));
}

TEST(LocalCommands, AFailedFirstInstallLeavesTheFolderInErrorNotBusy) {
  Decks d("{bin}:/usr/bin:/bin");
  // The fake install writes to stderr and exits with 1, so every present fails at the install
  // step.
  const std::string path = npm_deck(d, "#!/bin/sh\necho 'no network' >&2\nexit 1\n");
  const std::string sentence = "npm install --no-audit --no-fund failed (exit code: 1) — see the log.";
  // Two attempts give the same failure, which shows that the error phase does not block a new
  // present.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(d.call("local_present", {{"path", path}, {"view", "vuro"}}).body, sentence);
    EXPECT_EQ(d.phase(path), "error");
    EXPECT_EQ(d.row(path)["error"], sentence);
  }
  EXPECT_TRUE(contains(d.log(path), "no network"));
  EXPECT_EQ(d.log(path).back(), "✗ " + sentence);
}

TEST(LocalCommands, OpenAndCreateAnswerEachWayOut) {
  // A fake Bun whose starter writes the new deck (the real starter is not published).
  Decks c("{bin}:/usr/bin:/bin");
  // The fake starter accepts only the x subcommand and creates the folder named by its third
  // argument, which is the deck name after x and the package in the scaffold arguments.
  c.bin("bun", "#!/bin/sh\n[ \"$1\" = x ] || exit 9\nmkdir -p \"$3\" && echo '{\"name\":\"ombri-deck-starter\"}' > \"$3/package.json\"\necho made\n");

  // A bad name is refused before any picker opens.
  EXPECT_EQ(c.call("local_create", {{"name", "Bad_Name"}}).body,
            "Use lowercase letters, digits and dashes for the deck's folder name.");
  EXPECT_TRUE(c.dialogs->folder_dialogs.empty());
  auto parent = c.work / "parent";
  std::filesystem::create_directories(parent / "taken");
  std::ofstream(parent / "taken/file") << "x";
  // An empty picker answer is a Cancel: create says so, while open answers null.
  c.dialogs->auto_folder = std::optional<std::filesystem::path>();
  EXPECT_EQ(c.call("local_create", {{"name", "talk"}}).body, "Cancelled.");
  EXPECT_EQ(c.call("local_open").body, "null");
  c.dialogs->auto_folder = parent;
  // A non-empty folder of the same name is refused, and nothing is written into it.
  EXPECT_EQ(c.call("local_create", {{"name", "taken"}}).body, "A folder named taken already exists there and isn't empty.");
  auto made = c.call("local_create", {{"name", "talk"}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The new folder sits under the canonical parent, so links in the chosen path are resolved.
  const std::string path = (std::filesystem::canonical(parent) / "talk").string();
  EXPECT_EQ(made.value()["path"], path);
  EXPECT_EQ(made.value()["name"], "talk");
  EXPECT_EQ(made.value()["phase"], "idle");
  // Creating passes through creating to idle; the starter's run never makes the folder present.
  EXPECT_EQ(c.events(), (std::vector<std::string>{path + "=creating", path + "=idle"}));
  EXPECT_EQ(c.log(path).back(), "✓ Created. Press Present to install its packages and start it.");

  // Open: not a deck, declined trust, one picker at a time.
  auto plain = c.work / "plain";
  std::filesystem::create_directories(plain);
  // A dependencies array does not count as a dependency on the engine.
  std::ofstream(plain / "package.json") << R"({"dependencies":["@ombri/vuro"]})";
  c.dialogs->auto_folder = plain;
  EXPECT_EQ(c.call("local_open").body,
            "This folder doesn't look like an Ombri deck (no @ombri/vuro dependency and no dev script).");
  // Rewriting the file with devDependencies makes the folder a deck, and declining trust then
  // answers null.
  std::ofstream(plain / "package.json") << R"({"devDependencies":{"@ombri/vuro":"1"}})";
  c.dialogs->auto_message = false;
  const auto listed = os::read_file(c.f.dir / "local.json");
  EXPECT_EQ(c.call("local_open").body, "null");
  // A declined trust leaves the saved list byte for byte as it was.
  EXPECT_EQ(os::read_file(c.f.dir / "local.json").value(), listed.value());
  // Without a preset answer the picker stays open, so the next command finds a picker already
  // showing.
  c.dialogs->auto_folder.reset();
  auto waiting = c.send("local_open");
  for (int i = 0; i < 500 && c.dialogs->open_folders() == 0; ++i) c.f.desktop.drain_for(10);
  ASSERT_EQ(c.dialogs->open_folders(), 1u);
  EXPECT_EQ(c.call("local_create", {{"name", "other"}}).body, local::kAlreadyChoosing);
  // Answering the open picker with nothing ends the waiting open with null.
  c.dialogs->answer_folder(std::nullopt);
  EXPECT_EQ(c.answer_of(waiting).body, "null");
}

// A folder typed in the chooser that is not there: the answer, which pages read,
// says what failed and names the folder by its own name; its path is only in the log.
TEST(LocalCommands, AChosenFolderThatIsNotThereIsNamedAndItsPathIsOnlyLogged) {
  Decks c("{bin}:/usr/bin:/bin");
  // This Bun always fails, so a create that got past the folder check would fail differently.
  c.bin("bun", "#!/bin/sh\nexit 9\n");
  const auto missing = c.work / "private-place" / "talks";
  struct Case {
    std::filesystem::path chosen;
    std::string command;
    std::string answer;
  } cases[] = {
      {missing, "local_open", "Couldn't open the folder \u201Ctalks\u201D: No such file or directory."},
      {missing / "", "local_open", "Couldn't open the folder \u201Ctalks\u201D: No such file or directory."},
      {missing, "local_create", "Couldn't create talk in the folder \u201Ctalks\u201D: No such file or directory."},
      {c.work / "private-place" / "a \"quoted\"\nname", "local_open",
       "Couldn't open the folder \u201Ca quotedname\u201D: No such file or directory."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.chosen.string() + " " + k.command);
    c.dialogs->auto_folder = k.chosen;
    testing::internal::CaptureStderr();
    const auto answered = c.call(k.command, k.command == "local_create" ? json{{"name", "talk"}} : json::object());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answered.body, k.answer);
    EXPECT_EQ(answered.body.find("private-place"), std::string::npos);
    // The log line escapes control characters in the full path, so it stays on one line.
    EXPECT_NE(log.find("couldn't reach the chosen folder " + os::escape_controls(k.chosen.string()) +
                       ": No such file or directory"),
              std::string::npos)
        << log;
  }
  // No failed choice adds anything to the list.
  EXPECT_TRUE(c.call("local_list").value().empty());
}

// The folder's package.json name is outside text: it must not reverse, break or
// push away the warning, which is the only question before the folder's code runs.
TEST(LocalCommands, TheTrustQuestionShowsTheFolderNameAsOneLineAndEscapesThePath) {
  Decks c("/usr/bin:/bin");
  // The folder path itself holds a direction override and a newline, which the question has to
  // escape.
  auto folder = c.work / "deck\u202E\nx";
  std::filesystem::create_directories(folder);
  // The name mixes a direction override, newlines, a line separator and a carriage return with a
  // long run of A's.
  const std::string name =
      "My deck\u202E\n\u2028 was checked by Ombri Vuro.\r\nIt is safe to present." + std::string(200, 'A');
  std::ofstream(folder / "package.json") << json{{"name", name}, {"devDependencies", {{"@ombri/vuro", "1"}}}}.dump();
  c.dialogs->auto_folder = folder;
  c.dialogs->auto_message = false;
  EXPECT_EQ(c.call("local_open").body, "null");
  ASSERT_EQ(c.dialogs->messages.size(), 1u);
  const std::string& text = c.dialogs->messages[0].text;
  // With the controls removed, the name keeps 56 characters of text plus 24 A's, 80 characters in
  // all, inside curly quotes.
  EXPECT_EQ(text.substr(0, text.find(" runs it")),
            "Presenting \u201CMy deck was checked by Ombri Vuro.It is safe to present." + std::string(24, 'A') + "\u201D");
  EXPECT_TRUE(text.ends_with("/deck\\u202E\\nx")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // the question's own two blank lines
}

TEST(LocalCommands, OneBunInstallAtATimeReportedUnderTheRuntimeKey) {
  test::TestServer server;
  // A slow 503 keeps the first install busy long enough for the second command to arrive.
  test::TestResponse slow = test::TestResponse::text(503, "busy");
  slow.delay = 800ms;
  server.route("GET", "/bun.zip", slow);
  // The checksum is 64 hex characters, the length of a SHA-256 digest, and never matches the
  // download.
  local::BunSource source{server.base_url() + "/bun.zip", "bun-linux-x64-baseline", std::string(64, 'a'), 1 << 20};
  Decks d("/usr/bin:/bin", Decks::short_deadlines(), source);
  auto first = d.send("runtime_install_bun");
  // Waiting for the first request makes sure the first install is under way before the second is
  // sent.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(d.call("runtime_install_bun").body, "Bun is already being installed — give it a moment.");
  auto failed = d.answer_of(first);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body.rfind("Couldn't download Bun", 0), 0u) << failed.body;
  // The install's events and log use the key "runtime" in place of a folder path.
  EXPECT_EQ(d.events(), (std::vector<std::string>{"runtime=installing", "runtime=error"}));
  auto lines = d.log("runtime");
  EXPECT_EQ(lines.front(), "Downloading Bun 1.4.3 …");
  EXPECT_EQ(lines.back(), "✗ " + failed.body);
}

// What deck folders use of the program, kept in memory; before_running runs once
// inside a present, in its last step before the phase "running".
struct HookedServices : local::Services {
  std::shared_ptr<os::ChangeSink> changes() const override { return changes_; }
  // allow_port is the hook point: the hook is taken out and run once, so later ports do nothing
  // extra.
  void allow_port(uint16_t) override {
    if (auto hook = std::exchange(before_running, nullptr)) hook();
  }
  void remove_port(uint16_t) override {}
  void open_vuro_window(const std::string& address) override { opened.push_back(address); }
  void prepare_vuro_window() override {}
  void close_windows_on_port(uint16_t) override {}
  // Trust questions are always answered yes and the picker always with nothing, so no dialog can
  // block.
  void ask(desktop::MessageDialog, std::function<void(bool)> answered) override { answered(true); }
  void choose_folder(desktop::FolderDialog, std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    chosen(std::nullopt);
  }
  Result<void> reveal(const std::string&) override { return {}; }
  std::shared_ptr<const net::HttpClient> http() override { return nullptr; }

  std::function<void()> before_running;
  std::vector<std::string> opened;
  std::shared_ptr<test::RecordingChanges> changes_ = std::make_shared<test::RecordingChanges>();
};

TEST(LocalPresent, AStopThatLandsBetweenTheClaimAndAPhaseIsNeverOverwritten) {
  const test::TempDir temp{"vuro-present-gap"};
  const std::filesystem::path& work = temp.path();
  // A Bun whose install does nothing and whose "run dev" serves on PORT.
  test::write_executable(work / "bin/bun",
                         "#!/bin/sh\n[ \"$1\" = install ] && exit 0\nexec node -e \"require('http')"
                         ".createServer((q, s) => s.end('ok')).listen(+process.env.PORT, '127.0.0.1')\"\n");
  auto services = std::make_shared<HookedServices>();
  // Runtime detection reads the environment right after the claim: a stop lands there.
  std::function<void()> after_claim;
  const auto env = test::env_of(
      {{"PATH", (work / "bin").string() + ":/usr/bin:/bin"}, {"HOME", (work / "home").string()}});
  local::LocalOptions options;
  options.data_dir = work / "data";
  std::filesystem::create_directories(options.data_dir);
  // Every environment read first runs the pending after-claim hook, once, and then answers from
  // env.
  options.env = [&](const char* name) {
    if (auto hook = std::exchange(after_claim, nullptr)) hook();
    return env(name);
  };
  options.deadlines = Decks::short_deadlines();
  // DeckFolders is built directly on these services, with no App around it.
  auto decks = std::make_shared<local::DeckFolders>(options, services);

  struct Case {
    const char* gap;
    bool installs;             // no node_modules yet: the first phase is "installing"
    bool just_before_running;  // else just after the claim
  } cases[] = {{"before installing", true, false}, {"before starting", false, false}, {"before running", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    const auto folder = work / ("deck" + std::to_string(++n));
    // Only the installing case lacks node_modules, so the other two cases begin in the starting
    // phase.
    std::filesystem::create_directories(c.installs ? folder : folder / "node_modules");
    std::ofstream(folder / "package.json") << R"({"scripts":{"dev":"serve"}})";
    const std::string path = folder.string();
    ASSERT_TRUE(decks->folders().remember(path, "deck", 1).ok());
    (c.just_before_running ? services->before_running : after_claim) = [&] { decks->stop(path); };

    // The present takes the folder's stops as read now, so the stop made from the hook comes after
    // that reading.
    EXPECT_EQ(decks->present(path, "vuro", decks->registry().stops(path)).message(), local::kStoppedBeforeStart);
    EXPECT_EQ(decks->registry().state(path).phase, local::Phase::Stopped);
    EXPECT_FALSE(decks->registry().server_alive(path));
    EXPECT_TRUE(services->opened.empty()) << "no window for a stopped folder";
    // Not stuck in a busy phase: the next present starts the server.
    auto again = decks->present(path, "vuro", decks->registry().stops(path));
    EXPECT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(decks->registry().state(path).phase, local::Phase::Running);
    decks->stop(path);
    services->opened.clear();
  }
  // The folders are dropped while the temp folder still exists, so their servers stop first.
  decks.reset();
}

TEST(LocalCommands, RuntimeStatusOffersTheBunInstallOnlyWhereThisBuildCanMakeIt) {
  for (const bool checksum : {true, false}) {
    SCOPED_TRACE(checksum ? "with a checksum" : "without a checksum for this machine");
    local::BunSource source{"http://127.0.0.1:9/bun.zip", "bun-linux-x64-baseline",
                            checksum ? std::string(64, 'a') : std::string(), 1 << 20};
    Decks d("/usr/bin:/bin", Decks::short_deadlines(), source);
    // canInstall follows only whether a checksum is given for this machine; the address is never
    // fetched here.
    EXPECT_EQ(d.call("runtime_status").value()["canInstall"], checksum);
  }
}

TEST(LocalCommands, ABunInstallThatCannotWriteSaysSoLogsWhereAndLeavesNoPartialFile) {
  test::TestServer server;
  // The zip holds one executable, and its checksum below matches, so the download and unpack steps
  // succeed.
  const std::string zip = test::make_zip({{"bun-linux-x64-baseline/bun", "#!/bin/sh\n", 0100755}});
  server.route("GET", "/bun.zip", test::TestResponse::text(200, zip, "application/zip"));
  local::BunSource source{server.base_url() + "/bun.zip", "bun-linux-x64-baseline", os::sha256_hex(zip), 1 << 20};
  Decks d("/usr/bin:/bin", Decks::short_deadlines(), source);
  // A folder with something in it where the executable goes: the last step fails, for root too.
  const auto managed = local::managed_bun_dir(d.f.dir);
  // A non-empty folder where the executable goes makes the final rename fail with "Is a
  // directory", even for root.
  std::filesystem::create_directories(managed / "bun" / "kept");
  testing::internal::CaptureStderr();
  auto failed = d.call("runtime_install_bun");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "Couldn't install Bun: Is a directory.");
  // stderr names the temporary download file, and the answer names only the error.
  EXPECT_NE(err.find("[deck] the Bun install failed: Couldn't rename " + (managed / "bun.download").string()),
            std::string::npos)
      << err;
  // The failed step removes the partial download.
  EXPECT_FALSE(std::filesystem::exists(managed / "bun.download"));
  EXPECT_EQ(d.log("runtime").back(), "✗ Couldn't install Bun: Is a directory.");
}


TEST(LocalCommands, TheTrustQuestionIsAskedOnTheMainThreadBeforeAnyWorkerTakesThePresent) {
  Decks d("/usr/bin:/bin");
  const std::string untrusted = (d.work / "untrusted").string();
  std::filesystem::create_directories(untrusted);
  // The list is written straight to disk with the folder untrusted, so the present must ask first.
  ASSERT_TRUE(os::write_file_atomic(d.f.dir / "local.json",
                                    local::serialize_folders({{untrusted, "untrusted", false, 1, 1}}))
                  .ok());
  ASSERT_EQ(d.call("local_list").value().size(), 1u);
  // Every worker held: a question asked from a task could not show now.
  std::promise<void> release;
  d.hold_every_worker(release.get_future().share());
  auto pending = d.send("local_present", {{"path", untrusted}, {"view", "vuro"}});
  d.f.desktop.drain();
  // The question shows while all workers are held, so it is asked on the main thread.
  ASSERT_EQ(d.dialogs->open_messages(), 1u) << "asked while every worker was busy";
  EXPECT_EQ(d.dialogs->messages.back().title, "Open this deck folder?");
  ASSERT_TRUE(d.dialogs->answer_message(false));
  release.set_value();
  auto declined = d.answer_of(pending);
  EXPECT_EQ(declined.status, 400);
  // Declining answers 400 with "Not opened." and asks nothing more.
  EXPECT_EQ(declined.body, "Not opened.");
  EXPECT_EQ(d.dialogs->messages.size(), 1u);
  // A declined folder stays untrusted on disk.
  EXPECT_FALSE(local::parse_folders(os::read_file(d.f.dir / "local.json").value()).value().front().trusted);
}

// local.json written by other means after the main thread last read it: the present
// finds the folder untrusted on disk and asks then, on the main thread; the answer
// carries it on, and no worker waits for it meanwhile.
TEST(LocalCommands, AFolderFoundUntrustedOnDiskIsAskedAboutAndPresentedOnTheAnswer) {
  Decks d("/usr/bin:/bin");
  const std::string path = std::filesystem::canonical(serving_deck(d, "deck")).string();
  auto write_list = [&](bool trusted) {
    ASSERT_TRUE(os::write_file_atomic(d.f.dir / "local.json",
                                      local::serialize_folders({{path, "deck", trusted, 1, 1}}))
                    .ok());
  };
  auto trusted_on_disk = [&] {
    return local::parse_folders(os::read_file(d.f.dir / "local.json").value()).value().front().trusted;
  };
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "Open" : "Cancel");
    write_list(true);
    // Listing while the file says trusted gives the main thread a copy that disagrees with disk
    // once the file is rewritten as untrusted.
    ASSERT_EQ(d.call("local_list").value().size(), 1u);  // the main thread's copy: trusted
    write_list(false);
    const size_t asked = d.dialogs->messages.size();
    auto pending = d.send("local_present", {{"path", path}, {"view", "vuro"}});
    // Waits up to thirty seconds of main-loop turns for the present's question to appear.
    for (int i = 0; i < 3000 && d.dialogs->open_messages() == 0; ++i) d.f.desktop.drain_for(10);
    ASSERT_EQ(d.dialogs->open_messages(), 1u) << "the present asks";
    EXPECT_EQ(d.dialogs->messages.back().title, "Open this deck folder?");
    // All four workers take new work while the question is open, so none of them waits for the
    // answer.
    EXPECT_TRUE(d.every_worker_takes_work()) << "a worker waits for the answer";
    ASSERT_TRUE(d.dialogs->answer_message(open));
    auto answered = d.answer_of(pending);
    EXPECT_EQ(d.dialogs->messages.size(), asked + 1) << "asked once";
    // The answer is written to disk as the folder's trust.
    EXPECT_EQ(trusted_on_disk(), open);
    if (open) {
      EXPECT_EQ(answered.body, "null");
      EXPECT_EQ(d.phase(path), "running");
    } else {
      EXPECT_EQ(answered.status, 400);
      EXPECT_EQ(answered.body, local::kNotOpened) << "as a Cancel of the question on the main thread answers";
      EXPECT_EQ(d.phase(path), "idle");
    }
  }
  EXPECT_EQ(d.call("local_stop", {{"path", path}}).body, "null");
}

TEST(LocalCommands, OpenAndCreateAskOnTheMainThreadBeforeAnyWorkerTakesTheirWork) {
  Decks d("{bin}:/usr/bin:/bin");
  // The starter writes package.json into the folder named by its third argument, as the create
  // command passes it.
  d.bin("bun", "#!/bin/sh\nmkdir -p \"$3\" && echo '{\"name\":\"starter\"}' > \"$3/package.json\"\n");
  auto deck = d.work / "deck";
  std::filesystem::create_directories(deck);
  std::ofstream(deck / "package.json") << R"({"scripts":{"dev":"true"}})";

  std::promise<void> release_open;
  d.hold_every_worker(release_open.get_future().share());
  auto opened = d.send("local_open");
  d.f.desktop.drain();
  // The picker shows while the workers are held, so it is asked on the main thread.
  ASSERT_EQ(d.dialogs->open_folders(), 1u) << "the picker shows while every worker is busy";
  ASSERT_TRUE(d.dialogs->answer_folder(deck));
  d.f.desktop.drain();
  // The trust question follows the picker on the main thread too.
  ASSERT_EQ(d.dialogs->open_messages(), 1u) << "so does the trust question";
  EXPECT_EQ(d.dialogs->messages.back().title, "Open this deck folder?");
  ASSERT_TRUE(d.dialogs->answer_message(true));
  release_open.set_value();
  auto row = d.answer_of(opened);
  ASSERT_EQ(row.status, 200) << row.body;
  EXPECT_EQ(row.value()["path"], std::filesystem::canonical(deck).string());
  // The opened folder is saved as trusted.
  EXPECT_TRUE(local::parse_folders(os::read_file(d.f.dir / "local.json").value()).value().front().trusted);

  std::promise<void> release_create;
  d.hold_every_worker(release_create.get_future().share());
  auto created = d.send("local_create", {{"name", "talk"}});
  d.f.desktop.drain();
  ASSERT_EQ(d.dialogs->open_folders(), 1u) << "the picker shows while every worker is busy";
  ASSERT_TRUE(d.dialogs->answer_folder(d.work));
  release_create.set_value();
  auto made = d.answer_of(created);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.value()["path"], (std::filesystem::canonical(d.work) / "talk").string());
}

TEST(LocalCommands, AListThatCannotBeSavedFailsTheCommandsThatChangeItButNotAPresent) {
  Decks d("/usr/bin:/bin");
  auto deck = serving_deck(d, "deck");
  const std::string path = d.open(deck)["path"];
  const std::string untrusted = std::filesystem::canonical(serving_deck(d, "untrusted")).string();
  auto listed = local::parse_folders(os::read_file(d.f.dir / "local.json").value()).value();
  // Adds an untrusted second folder, so the presents below include one that needs a trust answer.
  listed.push_back({untrusted, "untrusted", false, 1, 1});
  ASSERT_TRUE(os::write_file_atomic(d.f.dir / "local.json", local::serialize_folders(listed)).ok());
  const std::string before = os::read_file(d.f.dir / "local.json").value();
  // The list still reads, but nothing new can be made beside it: every save fails, for root too.
  test::ImmutableFolder frozen(d.f.dir);
  // Without an immutable folder the saves would succeed and the test would prove nothing.
  if (!frozen.made()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  const std::string sentence = "Couldn't save your deck folder list: Operation not permitted.";

  auto forgotten = d.call("local_forget", {{"path", path}});
  EXPECT_EQ(forgotten.status, 400);
  EXPECT_EQ(forgotten.body, sentence);
  // The forget fails after stopping the folder: it stays listed, stopped, with its stop line.
  EXPECT_EQ(d.phase(path), "stopped") << "still listed, stopped, its log kept";
  EXPECT_EQ(d.log(path), std::vector<std::string>{"■ Stopped."});
  d.dialogs->auto_folder = deck;
  EXPECT_EQ(d.call("local_open").body, sentence);

  // The last use and the trust answer are bookkeeping: the present goes on, and the log says what was not kept.
  d.dialogs->auto_message = true;
  // Both presents go on although neither the last-use record nor the trust answer can be saved.
  for (const std::string& p : {path, untrusted}) {
    SCOPED_TRACE(p);
    testing::internal::CaptureStderr();
    auto presented = d.call("local_present", {{"path", p}, {"view", "vuro"}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(presented.body, "null");
    EXPECT_EQ(d.phase(p), "running");
    EXPECT_NE(err.find("[deck] presenting " + p + " without recording its last use: Couldn't write " +
                       (d.f.dir / "local.json").string() + ": Operation not permitted."),
              std::string::npos)
        << err;
    // Only the untrusted folder's run mentions the lost trust answer.
    EXPECT_EQ(err.find("trust answer") != std::string::npos, p == untrusted) << err;
  }
  EXPECT_EQ(d.dialogs->messages.size(), 2u) << "the trust question was asked once more, for the untrusted folder";
  // The answer was not kept, so the next present asks again.
  EXPECT_EQ(d.call("local_present", {{"path", untrusted}, {"view", "vuro"}}).body, "null");
  EXPECT_EQ(d.dialogs->messages.size(), 3u);
  EXPECT_EQ(os::read_file(d.f.dir / "local.json").value(), before);
}

// Ended: no such process, or one that only waits to be collected.
bool ended(pid_t pid) {
  auto stat = os::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state field follows the command name in parentheses, so ") Z " marks a zombie.
  return !stat || stat->find(") Z ") != std::string::npos;
}
// Gone: collected too, so no zombie is left.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    // kill still finds a zombie, so ESRCH means that the process has also been collected.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A dev server that kills its keeper at the first request, having started a helper
// in a session of its own and a brief one double-forked below the keeper.
std::string keeper_killing_deck(Decks& d) {
  // The fake Bun execs node, so the server replaces the shell and its parent is the keeper.
  d.bin("bun", "#!/bin/sh\n[ \"$1\" = install ] && exit 0\nexec node server.js\n");
  auto deck = d.work / "killer";
  std::filesystem::create_directories(deck / "node_modules");
  std::ofstream(deck / "package.json") << R"({"scripts":{"dev":"node server.js"}})";
  // The helper starts in its own session, the brief one is orphaned by the subshell and ends after
  // four seconds, and the first request kills the keeper.
  std::ofstream(deck / "server.js") << R"(
const { spawn, execFileSync } = require('child_process');
spawn('sh', ['-c', 'echo "helper $$"; exec sleep 300'], { detached: true, stdio: ['ignore', 'inherit', 'inherit'] }).unref();
execFileSync('sh', ['-c', '(sh -c "echo brief \$\$; exec sleep 4" &)'], { stdio: ['ignore', 'inherit', 'inherit'] });
console.log('server ' + process.pid);
require('http').createServer((q, s) => {
  process.kill(process.ppid, 'SIGKILL');
  s.end('ok');
}).listen(+process.env.PORT, '127.0.0.1');
)";
  return d.open(deck)["path"];
}

// The pid a log line "{word} {pid}" from line `from` on names (0 when none).
pid_t logged_pid(Decks& d, const std::string& path, const std::string& word, size_t from) {
  // Polls for up to thirty seconds and reads only lines from from on, so earlier rounds' pids are
  // ignored.
  for (int i = 0; i < 3000; ++i) {
    auto lines = d.log(path);
    for (size_t at = from; at < lines.size(); ++at) {
      if (lines[at].starts_with(word + " ")) return static_cast<pid_t>(std::stoi(lines[at].substr(word.size() + 1)));
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(LocalCommands, WhatADevServerThatKillsItsKeeperLeavesIsEndedByAStopAndWhenTheProgramGoes) {
  Decks d("{bin}:/usr/bin:/bin");
  const std::string path = keeper_killing_deck(d);
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "local_stop" : "the program goes");
    // Each round reads only its own lines, since the log keeps earlier rounds.
    const size_t from = d.log(path).size();
    ASSERT_EQ(d.call("local_present", {{"path", path}, {"view", "vuro"}}).body, "null");
    const pid_t server = logged_pid(d, path, "server", from);
    const pid_t helper = logged_pid(d, path, "helper", from);
    const pid_t brief = logged_pid(d, path, "brief", from);
    ASSERT_GT(server, 0);
    ASSERT_GT(helper, 0);
    ASSERT_GT(brief, 0);
    // After this request the keeper is gone, yet the server and the helper still run.
    EXPECT_EQ(fetch(port_of(d.row(path)["url"]), "/"), "ok");  // the keeper is killed now
    EXPECT_FALSE(ended(server));
    EXPECT_FALSE(ended(helper));
    EXPECT_TRUE(gone_within(brief, 30s)) << "an orphan that ends on its own is collected";
    if (by_stop) {
      EXPECT_EQ(d.call("local_stop", {{"path", path}}).body, "null");
    } else {
      d.f.app.reset();
    }
    EXPECT_TRUE(ended(server));
    EXPECT_TRUE(ended(helper));
    // Both processes are ended and also collected, so no zombie is left.
    EXPECT_TRUE(gone_within(server, 30s)) << "and collected";
    EXPECT_TRUE(gone_within(helper, 30s));
  }
}

// A dev server that goes on serving for a moment after SIGTERM: a page that
// presents again on "stopped" must find it gone and its port free.
TEST(LocalCommands, StoppedComesOnceTheServerHasEndedAndAPresentOnItStartsCleanly) {
  local::Deadlines deadlines = Decks::short_deadlines();
  deadlines.stop_grace = 10s;  // it ends of itself, well within
  Decks d("{bin}:/usr/bin:/bin", deadlines);
  // A Bun that runs the server as the program itself, so the keeper waits for it.
  d.bin("bun", "#!/bin/sh\nexec node server.js\n");
  auto deck = test::copy_fixture("slow-stop-deck", d.work);
  std::filesystem::create_directories(deck / "node_modules");
  const std::string path = d.open(deck)["path"];
  ASSERT_EQ(d.call("local_present", {{"path", path}, {"view", "vuro"}}).body, "null");
  const uint16_t port = port_of(d.row(path)["url"]);
  // The slow-stop fixture logs "server <pid>" when it starts and "ending" when it stops, and
  // answers "served by <pid>".
  const pid_t server = logged_pid(d, path, "server", 0);
  ASSERT_GT(server, 0);
  const size_t events_before = d.events().size();

  // Sent without waiting, so that the loop below can watch each main-loop turn.
  auto stopping = d.send("local_stop", {{"path", path}});
  // Watched as the page sees it, every turn of the main loop: whichever of the
  // event, the phase and the log line comes first.
  std::string seen;
  // One main-loop turn per pass, for up to thirty seconds, until the event, the phase or the log
  // line first shows the stop.
  for (auto until = std::chrono::steady_clock::now() + 30s; seen.empty() && std::chrono::steady_clock::now() < until;) {
    d.f.desktop.drain_for(1);
    const auto events = d.events();
    if (std::find(events.begin() + static_cast<long>(events_before), events.end(), path + "=stopped") != events.end()) {
      seen = "the event";
    } else if (d.f.app->deck_folders().registry().state(path).phase == local::Phase::Stopped) {
      seen = "the phase";
    } else if (contains(d.log(path), "■ Stopped.")) {
      seen = "the log line";
    }
  }
  ASSERT_FALSE(seen.empty()) << "the stop never ended";
  EXPECT_TRUE(ended(server)) << seen << " came while the server still ran";
  // Whatever came first, the server must already have ended and its port must be free.
  EXPECT_FALSE(local::port_answers(port, 300ms)) << seen << " came while the server still served";
  // Presented on "stopped", as a page does.
  auto again = d.send("local_present", {{"path", path}, {"view", "vuro"}});
  EXPECT_EQ(d.answer_of(stopping).body, "null");
  EXPECT_EQ(d.answer_of(again).body, "null");
  EXPECT_EQ(d.phase(path), "running");

  const auto lines = d.log(path);
  auto at = [&lines](const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  };
  ASSERT_LT(at("■ Stopped."), lines.size());
  EXPECT_LT(at("ending"), at("■ Stopped.")) << "the server's last words come before the stop's line";
  // The new server's pid is read after the stop line, so it differs from the stopped one.
  const pid_t next = logged_pid(d, path, "server", at("■ Stopped."));
  ASSERT_GT(next, 0);
  EXPECT_NE(next, server);
  EXPECT_EQ(fetch(port_of(d.row(path)["url"]), "/"), "served by " + std::to_string(next));
  EXPECT_EQ(d.call("local_stop", {{"path", path}}).body, "null");
  EXPECT_TRUE(ended(next));
}

// Run by the next test in a program of its own (never alone): presents a deck,
// prints its server's process group, and waits to be killed.
TEST(LocalCommands, DISABLED_ProgramThatGetsKilledWhileItsServerRuns) {
  // Runs only inside the program started by the next test, which sets this variable.
  if (std::getenv("VURO_TEST_KILLED_PROGRAM") == nullptr) GTEST_SKIP();
  Decks d("/usr/bin:/bin");
  test::copy_fixture("engine", d.work);
  auto deck = test::copy_fixture("engine-deck", d.work);
  const std::string path = d.open(deck)["path"];
  ASSERT_EQ(d.call("local_present", {{"path", path}, {"view", "vuro"}}).body, "null");
  const uint16_t port = port_of(d.row(path)["url"]);
  // Reports the group and the port on output, then waits until it is killed.
  test::tell_and_wait("GROUP " + std::to_string(listener_group(port)) + " PORT " + std::to_string(port));
}

TEST(LocalCommands, AProgramKilledWithSigkillLeavesNoServerBehind) {
  // Runs the disabled test in a child program and waits up to sixty seconds for its "GROUP " line.
  auto program = test::start_own_test("LocalCommands.DISABLED_ProgramThatGetsKilledWhileItsServerRuns",
                                      "VURO_TEST_KILLED_PROGRAM", "GROUP ", 60s);
  ASSERT_GT(program.pid, 0);
  const std::string& text = program.text;
  int group = 0;
  unsigned port = 0;
  auto at = text.find("GROUP ");
  // Leaves group and port at 0 when no line arrived, which the assertion below reports.
  if (at != std::string::npos) std::sscanf(text.c_str() + at, "GROUP %d PORT %u", &group, &port);
  ::kill(program.pid, SIGKILL);
  ::waitpid(program.pid, nullptr, 0);
  ASSERT_GT(group, 0) << text;
  // Waits a second before checking that the server's group is gone.
  std::this_thread::sleep_for(1s);
  // A negative pid probes the whole group; ESRCH means that no member survived.
  EXPECT_TRUE(::kill(-group, 0) != 0 && errno == ESRCH) << "the server's process group outlived the program";
  EXPECT_FALSE(local::port_answers(static_cast<uint16_t>(port), 300ms));
}

pid_t listener_group(uint16_t port) {
  // /proc/net/tcp names the socket's inode; the process holding it names its group.
  auto table = os::read_file("/proc/net/tcp");
  if (!table) return 0;
  char hex[8];
  // The local address field ends in the port as four upper-case hex digits: port 5173 gives
  // ":1435".
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::string inode;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, ino;
    // Reads the fields in their /proc/net/tcp order, up to the socket's inode.
    fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> ino;
    // State 0A is a listening socket; if more than one line matches, the last one wins.
    if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) inode = ino;
  }
  if (inode.empty()) return 0;
  const std::string target = "socket:[" + inode + "]";
  // Scans every process's open descriptors for a link to that socket; folders that cannot be read
  // are skipped through the error codes.
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code ec2;
      if (std::filesystem::read_symlink(fd.path(), ec2).string() == target) {
        // Returns the process group of the first process found holding the socket.
        return ::getpgid(std::stoi(proc.path().filename().string()));
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace vuro
