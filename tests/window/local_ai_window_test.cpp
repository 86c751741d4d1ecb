// The local AI proxy in a real window: the dashboard page on the deck host
// streams a chunked answer from a model server on loopback through the page
// script's localAi.fetch, checks every byte in order, then aborts a second
// answer halfway, which cancels its request in the shell; a page that goes
// takes its open requests with it. The model server's
// port reaches the shell through the settings' extra ports. Pages report to
// a "sink" scheme of the test's own. Needs a display (run under xvfb-run).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "support/proc_sockets.hpp"
#include "support/test_server.hpp"
#include "url/url.hpp"
#include "window_support.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace vuro::test;

namespace {

constexpr int kChunks = 120;
constexpr int kChunkBytes = 3000;
// Byte i of the streamed answer: every value, in an order a shuffle would break.
char answer_byte(size_t i) { return static_cast<char>((i * 31 + i / 7) & 0xFF); }

std::string dashboard_page(uint16_t model_port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(model_port);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>dashboard</title></head><body><script>\n"
         "const BASE = " + json(base).dump() + ";\nconst TOTAL = " + std::to_string(kChunks * kChunkBytes) + ";\n" +
         R"JS(
  const report = (name, value) =>
    fetch("sink://report/" + name + "?" + encodeURIComponent(JSON.stringify(value === undefined ? null : value)))
      .catch(() => {});
  const ai = window.__vuroShell.localAi;
  (async () => {
    try {
      const res = await ai.fetch(BASE + "/v1/stream", {
        method: "post", headers: { "Content-Type": "application/json", "X-Api-Key": "k" }, body: "{\"stream\":true}",
      });
      const reader = res.body.getReader();
      let at = 0, same = true, pieces = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        pieces++;
        for (let k = 0; k < value.length; k++, at++) {
          if (same && value[k] !== ((at * 31 + Math.floor(at / 7)) & 255)) same = false;
        }
      }
      report("streamed", { status: res.status, type: res.headers.get("content-type"), length: at, same, pieces });
    } catch (e) {
      report("streamed", { error: String(e) });
    }
    try {
      const ac = new AbortController();
      const res = await ai.fetch(BASE + "/v1/slow", { signal: ac.signal });
      const reader = res.body.getReader();
      const first = await reader.read();
      ac.abort();
      let failure = null;
      try {
        await reader.read();
      } catch (e) {
        failure = e.name;
      }
      const after = new Uint8Array(await window.__vuroIpc.invoke("local_ai_read", { id: 2 }));
      report("aborted", {
        first: new TextDecoder().decode(first.value), failure,
        after: after[0] + ":" + new TextDecoder().decode(after.subarray(1)),
      });
    } catch (e) {
      report("aborted", { error: String(e) });
    }
  })();
</script></body></html>)JS";
}

std::string leaving_page(uint16_t model_port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(model_port) + "/v1/slow";
  return "<!doctype html><title>leaving</title><script>\nconst URL_ = " + json(url).dump() + ";\n" +
         R"JS(
  (async () => {
    const head = await window.__vuroIpc.invoke("local_ai_start", { req: { url: URL_, method: "GET", headers: [], body: null } });
    const first = new Uint8Array(await window.__vuroIpc.invoke("local_ai_read", { id: head.id }));
    await fetch("sink://report/opened?" + encodeURIComponent(JSON.stringify({ id: head.id, first: first.length })));
    location.href = "/app/next?id=" + head.id;
  })().catch((e) => fetch("sink://report/opened?" + encodeURIComponent(JSON.stringify({ error: String(e) }))));
</script>)JS";
}

std::string next_page() {
  return R"JS(<!doctype html><title>next</title><script>
  (async () => {
    const id = Number(new URLSearchParams(location.search).get("id"));
    const answer = new Uint8Array(await window.__vuroIpc.invoke("local_ai_read", { id }));
    const text = answer[0] + ":" + new TextDecoder().decode(answer.subarray(1));
    await fetch("sink://report/after?" + encodeURIComponent(JSON.stringify(text)));
  })();
</script>)JS";
}

// A dashboard page that gives up on many fetches of a model server that never
// answers, 0 to 2 ms after each begins (some at once), then opens eight requests
// at once, which fit only when every start it gave up on has ended.
std::string aborting_page(uint16_t model_port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(model_port);
  return "<!doctype html><title>aborting</title><script>\nconst BASE = " + json(base).dump() + ";\n" +
         R"JS(
  const ai = window.__vuroShell.localAi;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  (async () => {
    let aborted = 0;
    const other = [];
    for (let i = 0; i < 40; i++) {
      const ac = new AbortController();
      const pending = ai.fetch(BASE + "/v1/never", { signal: ac.signal });
      if (i % 4 === 0) ac.abort();
      else setTimeout(() => ac.abort(), i % 3);
      try {
        await pending;
        other.push("answered");
      } catch (e) {
        if (e.name === "AbortError") aborted++;
        else other.push(String(e));
      }
    }
    // A start whose cancel is still on its way may hold a place for a moment.
    const deadline = Date.now() + 10000;
    const later = new AbortController();
    const opened = await Promise.all(Array.from({ length: 8 }, async () => {
      for (;;) {
        try {
          return (await ai.fetch(BASE + "/v1/slow", { signal: later.signal })).status;
        } catch (e) {
          if (!String(e).includes("Too many") || Date.now() > deadline) return String(e);
          await pause(100);
        }
      }
    }));
    later.abort();
    await fetch("sink://report/aborting?" + encodeURIComponent(JSON.stringify({ aborted, other, opened })));
  })().catch((e) => fetch("sink://report/aborting?" + encodeURIComponent(JSON.stringify({ error: String(e) }))));
</script>)JS";
}

// A dashboard page that keeps four fetches of a model server that never answers
// open until the test lets go (its "/app/let-go" answers "go"), then aborts them.
std::string holding_page(uint16_t model_port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(model_port);
  return "<!doctype html><title>holding</title><script>\nconst BASE = " + json(base).dump() + ";\n" +
         R"JS(
  const report = (name, value) => fetch("sink://report/" + name + "?" + encodeURIComponent(JSON.stringify(value)));
  const ai = window.__vuroShell.localAi;
  (async () => {
    const controllers = [], ends = [];
    for (let i = 0; i < 4; i++) {
      const ac = new AbortController();
      controllers.push(ac);
      ends.push(ai.fetch(BASE + "/v1/held", { signal: ac.signal }).then(() => "answered", (e) => e.name));
    }
    await report("holding", 4);
    while ((await (await fetch("/app/let-go", { cache: "no-store" })).text()) !== "go") {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    controllers.forEach((ac) => ac.abort());
    await report("let-go", await Promise.all(ends));
  })().catch((e) => report("holding", String(e)));
</script>)JS";
}

class LocalAiWindow : public ShellOnDesktop {
 protected:
  LocalAiWindow() : ShellOnDesktop("vuro-localaiwin", 500ms) {}

  void SetUp() override {
    ShellOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    model = std::make_unique<TestServer>();
    vuro_host = std::make_unique<TestServer>();
    decks = std::make_unique<TestServer>();

    TestResponse stream;
    stream.headers = {{"Content-Type", "application/x-ndjson"}};
    for (int c = 0; c < kChunks; ++c) {
      std::string piece(kChunkBytes, '\0');
      for (int k = 0; k < kChunkBytes; ++k) piece[k] = answer_byte(size_t(c) * kChunkBytes + k);
      stream.chunks.emplace_back(c % 10 == 0 ? 5ms : 0ms, std::move(piece));
    }
    model->route("POST", "/v1/stream", stream);
    TestResponse slow;
    slow.chunks = {{0ms, "first"}, {60s, "never"}};
    model->route("GET", "/v1/slow", slow);

    // A dashboard page that opens a request and goes on to another page, which
    // asks after that request: it ended with the page that opened it.
    vuro_host->route("GET", "/app/leaving", TestResponse::text(200, leaving_page(model->port()), "text/html"));
    vuro_host->route("GET", "/app/next", TestResponse::text(200, next_page(), "text/html"));
    model->route("GET", "/v1/never", TestResponse::hanging());
    vuro_host->route("GET", "/app/aborting", TestResponse::text(200, aborting_page(model->port()), "text/html"));
    model->route("GET", "/v1/held", TestResponse::hanging());
    vuro_host->route("GET", "/app/holding", TestResponse::text(200, holding_page(model->port()), "text/html"));
    vuro_host->route("GET", "/app/let-go", [this](const vuro::test::TestRequest&) {
      return TestResponse::text(200, let_go ? "go" : "wait");
    });
    // A deck that asks for one more file once its page runs: by then its web process is up.
    decks->route("GET", "/@ada/intro/", TestResponse::text(200, R"(<!doctype html><title>intro</title>
<script>fetch("/@ada/intro/shown").catch(() => {});</script>)", "text/html"));

    vuro_host->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
    vuro_host->route("GET", "/app/", TestResponse::text(200, dashboard_page(model->port()), "text/html; charset=utf-8"));

    std::ofstream(data_dir / "settings.json") << R"({"localAiPorts":[)" << model->port() << "]}";
    make_desktop();
    auto options = app_options(vuro_host->base_url(), decks->base_url());
    if (workers != 0) options.workers = workers;
    make_app(std::move(options));
    collect_sink_reports(*desktop, reports);
  }

  void TearDown() override {
    ShellOnDesktop::TearDown();
    decks.reset();
    vuro_host.reset();
    model.reset();
  }

  std::unique_ptr<TestServer> model, vuro_host, decks;
  JsonReports reports;
  std::atomic<bool> let_go{false};
  unsigned workers = 0;  // the task pool's, when not the tests' usual two
};

// With the program's own task pool: a start waits for its answer's head on a
// worker, so every one of several waiting at once needs one.
class LocalAiWindowFullPool : public LocalAiWindow {
 protected:
  LocalAiWindowFullPool() { workers = vuro::app::AppOptions{}.workers; }
};

TEST_F(LocalAiWindow, TheDashboardStreamsAModelAnswerThroughTheShellAndAbortsAnother) {
  ASSERT_TRUE(app->setup().ok());
  auto streamed = wait_for_report(reports, "streamed");
  ASSERT_TRUE(streamed) << "the dashboard never reported; main shows " << desktop->url("main").value_or("(none)")
                        << "\nreports:\n" << reports.dump();
  ASSERT_FALSE(streamed->contains("error")) << streamed->dump();
  EXPECT_EQ((*streamed)["status"], 200);
  EXPECT_EQ((*streamed)["type"], "application/x-ndjson");
  EXPECT_EQ((*streamed)["length"], kChunks * kChunkBytes);
  EXPECT_EQ((*streamed)["same"], true);
  EXPECT_GE((*streamed)["pieces"].get<int>(), 2) << "the answer came in one piece: nothing streamed";
  // The model server saw the page's request with only the headers that pass.
  auto sent = model->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, "{\"stream\":true}");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("x-api-key"));
  EXPECT_EQ(sent[0].header("user-agent"), "OmbriVuro/0.3.1");

  auto aborted = wait_for_report(reports, "aborted");
  ASSERT_TRUE(aborted) << reports.dump();
  EXPECT_EQ(*aborted, json::parse(R"({"first":"first","failure":"AbortError","after":"2:This request is no longer open."})"));
}

TEST_F(LocalAiWindow, APageThatGoesEndsTheRequestsItOpened) {
  ASSERT_TRUE(app->setup().ok());
  // The launcher hands over to the dashboard first; once it is done, the main window goes on.
  ASSERT_TRUE(wait_for_report(reports, "aborted")) << reports.dump();
  desktop->navigate("main", vuro_host->base_url() + "/app/leaving");
  auto opened = wait_for_report(reports, "opened");
  ASSERT_TRUE(opened) << "the page never reported; reports:\n" << reports.dump();
  ASSERT_FALSE(opened->contains("error")) << opened->dump();
  auto after = wait_for_report(reports, "after");
  ASSERT_TRUE(after) << "the next page never reported; reports:\n" << reports.dump();
  EXPECT_EQ(after->get<std::string>(), "2:This request is no longer open.");
}

// The page's own aborts, however soon after the fetch, end every start: none is
// left waiting on the model server holding one of the eight places.
TEST_F(LocalAiWindow, FetchesAbortedAsTheyBeginLeaveNoStartWaiting) {
  ASSERT_TRUE(app->setup().ok());
  ASSERT_TRUE(wait_for_report(reports, "aborted")) << reports.dump();
  desktop->navigate("main", vuro_host->base_url() + "/app/aborting");
  auto result = wait_for_report(reports, "aborting", nullptr, 0, 60s);
  ASSERT_TRUE(result) << "the page never reported; reports:\n" << reports.dump();
  EXPECT_EQ(*result, json::parse(R"({"aborted":40,"other":[],"opened":[200,200,200,200,200,200,200,200]})"));
}

// No process the program starts gets its connections: a deck window whose web
// process starts while four model requests are open holds none of them, so when
// the page aborts them they close at the model server at once.
TEST_F(LocalAiWindowFullPool, AWebProcessStartedDuringRequestsHoldsNoneOfTheirConnections) {
  ASSERT_TRUE(app->setup().ok());
  ASSERT_TRUE(wait_for_report(reports, "aborted")) << reports.dump();
  // The dashboard's aborted answer stays open at the server until its next chunk is due, a minute on.
  const size_t open_before = model->open_connections();
  desktop->navigate("main", vuro_host->base_url() + "/app/holding");
  auto holding = wait_for_report(reports, "holding");
  ASSERT_TRUE(holding) << "the page never reported; reports:\n" << reports.dump();
  ASSERT_EQ(*holding, 4) << holding->dump();
  auto held = [&] {
    size_t n = 0;
    for (const auto& r : model->requests()) n += r.path == "/v1/held" ? 1 : 0;
    return n;
  };
  // The program's side of each connection to the model server, found by its socket.
  std::set<unsigned long> connections;
  ASSERT_TRUE(pump_until([&] { return held() == 4 && (connections = tcp_inodes_to(model->port())).size() == 4; }, 10s))
      << held() << " held requests, " << connections.size() << " connections";

  auto shown = [&] {
    for (const auto& r : decks->requests()) {
      if (r.path == "/@ada/intro/shown") return true;
    }
    return false;
  };
  app->open_vuro_window(*vuro::url::Url::parse(decks->base_url() + "/@ada/intro/"));
  ASSERT_TRUE(pump_until(shown)) << "the deck page never ran";

  size_t web_processes = 0;
  for (const ChildProcess& child : descendants_of(::getpid())) {
    const auto fds = socket_fds_of(child.pid, connections);
    if (child.comm.rfind("WebKitWebProces", 0) == 0) {
      ++web_processes;
      ASSERT_TRUE(fds) << "the descriptors of web process " << child.pid << " cannot be read";
    }
    if (!fds) continue;
    std::string listed;
    for (int fd : *fds) listed += " " + std::to_string(fd);
    EXPECT_TRUE(fds->empty()) << child.comm << " (" << child.pid << ") holds the program's model connections as"
                              << listed;
  }
  EXPECT_GE(web_processes, 1u);

  let_go = true;
  auto ends = wait_for_report(reports, "let-go");
  ASSERT_TRUE(ends) << reports.dump();
  EXPECT_EQ(*ends, json::parse(R"(["AbortError","AbortError","AbortError","AbortError"])"));
  // The program drops them at once; a copy elsewhere would keep them open.
  EXPECT_TRUE(pump_until([&] { return model->open_connections() <= open_before; }, 1s))
      << model->open_connections() - open_before << " of the four still open at the model server";
}

}  // namespace
