// The desktop sign-in and the program's links with the real program under Xvfb:
// a page signs in against a test deck host on loopback, a second start hands
// the browser's link over, and setup makes the program the links' handler.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/autostart.hpp"
#include "program_harness.hpp"
#include "support/test_server.hpp"

namespace vuro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test hosts on this run's own ports, which the program takes from its environment.
const uint16_t kDeckPort = host_ports().deck;
const uint16_t kDecksPort = host_ports().decks;
const std::string kDeckHost = host_ports().deck_origin();
const std::string kStartupLine = "[deck] Ombri Vuro 0.3.1 \xE2\x80\x94 host " + kDeckHost + "/";
const std::string kPoll = "poll-secret-7f3a";

TestResponse page(std::string body) {
  auto res = TestResponse::text(200, std::move(body), "text/html; charset=utf-8");
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

// The bodies a host received on POST /report, joined by "; ".
std::string reports(const TestServer& host) {
  std::string out;
  for (const auto& r : host.requests())
    if (r.method == "POST" && r.path == "/report") out += r.body + "; ";
  return out;
}

bool host_saw(const TestServer& host, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reports(host).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SignInProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
    ASSERT_TRUE(fs::exists(program_path())) << "no program at " << program_path();
  }

  std::unique_ptr<Program> start(const std::vector<std::string>& args = {}) {
    return Program::start(program_path(), args, user_.environment());
  }

  // xdg-mime as the test user would run it, outside any desktop session.
  std::optional<std::string> default_handler() {
    return command_output({"env", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION",
                           "HOME=" + (user_.root() / "home").string(), "XDG_DATA_HOME=" + (user_.root() / "data").string(),
                           "XDG_CONFIG_HOME=" + (user_.root() / "config").string(), "xdg-mime", "query", "default",
                           "x-scheme-handler/ombri-deck"});
  }

  // The handler xdg-mime names once the program's setup registered it; "(xdg-mime failed)" when it cannot tell.
  std::string registered_handler() {
    std::optional<std::string> handler;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((handler = default_handler()).value_or("") != "io.ombri.vuro-url-handler.desktop\n" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return handler.value_or("(xdg-mime failed)");
  }

  TempUser user_;
};

TEST_F(SignInProgramTest, SetupMakesTheProgramTheHandlerOfItsLinks) {
  ASSERT_TRUE(nothing_listens(kDeckPort)) << "something listens on 127.0.0.1:" << kDeckPort;
  auto program = start();
  ASSERT_TRUE(program->wait_for(kStartupLine, 30s)) << program->output();
  EXPECT_EQ(registered_handler(), "io.ombri.vuro-url-handler.desktop\n") << program->output();

  std::ifstream entry(user_.root() / "data" / "applications" / "io.ombri.vuro-url-handler.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find("\nExec=" + os::desktop_exec_quote(fs::canonical(program_path()).string()) + " %u\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(program->output().find("could not register"), std::string::npos) << program->output();
}

// In a window-manager session xdg-open knows no desktop and starts the handler
// entry's command itself; the link still reaches the running program.
TEST_F(SignInProgramTest, ALinkOpenedByXdgOpenWithoutAKnownDesktopReachesTheProgram) {
  gchar* found = g_find_program_in_path("xdg-open");
  if (found == nullptr) GTEST_SKIP() << "xdg-utils is not installed";
  const std::string xdg_open = found;
  g_free(found);
  ASSERT_TRUE(nothing_listens(kDeckPort)) << "something listens on 127.0.0.1:" << kDeckPort;
  TestServer decks(kDecksPort);
  decks.route("GET", "/@ada/intro/", page("<!doctype html><title>Intro</title>Intro"));

  auto program = start();
  ASSERT_EQ(registered_handler(), "io.ombri.vuro-url-handler.desktop\n") << program->output();
  std::vector<std::string> argv = {"env", "-i"};
  for (const auto& entry : user_.environment()) argv.push_back(entry);
  // X-Generic is xdg-open's own name for "no desktop it knows"; no system handler may answer instead.
  argv.insert(argv.end(), {"XDG_CURRENT_DESKTOP=X-Generic", "XDG_DATA_DIRS=" + (user_.root() / "none").string(),
                           xdg_open, "ombri-deck://open?path=%2F%40ada%2Fintro%2F"});
  EXPECT_EQ(run_command(argv), 0);
  EXPECT_TRUE(program->wait_for("[deck] page loaded in vuro: " + host_ports().decks_origin() + "/@ada/intro/", 30s))
      << program->output();
}

TEST_F(SignInProgramTest, ASecondStartsAuthLinkCompletesTheWaitingSignIn) {
  TestServer host(kDeckPort);
  host.route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  host.route("POST", "/report", TestResponse::text(204, ""));
  host.route("POST", "/api/v1/desktop/start",
             TestResponse::json(200, R"({"code":"ABCD-EF23","poll":")" + kPoll +
                                         R"(","verify_url":"https://elsewhere.test/","expires_in":600,"interval":10})"));
  host.route("GET", "/api/v1/desktop/poll", TestResponse::text(202, ""));
  host.route("GET", "/api/v1/desktop/complete",
             page("<!doctype html><script>fetch('/report', {method: 'POST', body: 'completed ' + location.search});"
                  "</script>Signed in"));
  // The dashboard asks for a sign-in as soon as it loads, and tells the host what it got.
  host.route("GET", "/app/",
             page("<!doctype html><script>\n"
                  "window.__vuroShell.signIn().then(\n"
                  "  r => fetch('/report', {method: 'POST', body: 'started ' + r.code + ' ' + r.verifyUrl}),\n"
                  "  e => fetch('/report', {method: 'POST', body: 'refused ' + e}));\n"
                  "</script>Dashboard"));

  auto program = start();
  ASSERT_TRUE(host_saw(host, "started ABCD-EF23 " + kDeckHost + "/app/desktop?code=ABCD-EF23", 40s))
      << reports(host) << "\n" << program->output();
  // The approval page went to the browser.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (user_.opened_links().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(user_.opened_links(), std::vector<std::string>{kDeckHost + "/app/desktop?code=ABCD-EF23"});

  // The browser's answer comes back as a second start of the program, in lower case.
  auto second = start({"ombri-deck://auth?code=abcd-ef23"});
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << second->output();
  EXPECT_EQ(*status, 0) << second->output();

  ASSERT_TRUE(host_saw(host, "completed ?code=ABCD-EF23&poll=" + kPoll, 30s)) << reports(host) << "\n"
                                                                               << program->output();
  EXPECT_TRUE(program->wait_for("[deck] page loaded in main: " + kDeckHost + "/api/v1/desktop/complete\n", 10s))
      << program->output();
  // The poll value is a secret of the sign-in: no log line shows it.
  EXPECT_EQ(program->output().find(kPoll), std::string::npos) << program->output();
}

}  // namespace
}  // namespace vuro::test
