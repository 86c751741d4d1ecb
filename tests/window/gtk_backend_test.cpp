// The GTK/WebKit desktop itself, with pages served by a "test" scheme of the
// test's own: injected scripts, scheme requests, navigation policy, script
// dialogs, the main loop, window state and the menu bar. Needs a display
// (run under xvfb-run); without one every test that opens a window skips.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gtk/gtk_desktop.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "desktop/window_state.hpp"
#include "support/test_server.hpp"
#include "window_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vuro::Result;
using namespace vuro::desktop;
using namespace vuro::test;

namespace {

vuro::test::TestResponse redirect(const std::string& location) {
  vuro::test::TestResponse r;
  // A 302 whose only header is Location. TestServer routes return it on every matching request, so
  // the engine follows it as a server redirect; the navigation tests expect the new address to
  // come back as LoadEvent::Redirected and to pass through the navigation hook.
  r.status = 302;
  r.headers = {{"Location", location}};
  return r;
}

// Builds a MenuItem in one expression so that menu trees can be written inline. The menu test
// passes empty strings for the parts an item lacks: an empty id for the submenu header, and an
// empty id and label for the item that carries only a role.
MenuItem item(std::string id, std::string label, std::string accelerator = "", std::string role = "") {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  m.role = std::move(role);
  return m;
}

// A desktop with a "test" scheme and the sink scheme for pages' reports
// (collect_sink_reports): test://api/... goes to the test's own handler; other
// addresses serve the pages the test put in `pages`.
class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only DISPLAY is checked. GTEST_SKIP returns from SetUp with `desktop` still null; TearDown
    // then has no threads to join and resets a null pointer.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    // state_file is empty here unless a subclass set it before calling this SetUp, as
    // WindowStateTest does; it is passed to test_desktop_options unchanged.
    desktop = std::make_unique<GtkDesktop>(test_desktop_options(state_file));
    register_schemes();
  }

  // Kept apart from SetUp so that a test which rebuilds the desktop can register the same schemes
  // on the new one. The handler captures `this`, so `pages` and `api` are read at request time,
  // not at registration.
  void register_schemes() {
    desktop->register_scheme("test", [this](SchemeRequest req, std::shared_ptr<SchemeResponder> responder) {
      serve(std::move(req), std::move(responder));
    });
    collect_sink_reports(*desktop, reports);
  }

  void TearDown() override {
    // Joined before the desktop is reset, because the threads hold responders and call into
    // `desktop`; destroying it first would leave them running against a desktop that is gone.
    for (auto& t : threads) t.join();
    desktop.reset();
  }

  void serve(SchemeRequest req, std::shared_ptr<SchemeResponder> responder) {
    // Prefix test: rfind with position 0 matches only at the start. Every api request is recorded
    // before `api` runs, so a request the test leaves unanswered, or one that arrives while `api`
    // is unset, still shows up in api_requests.
    if (req.url.rfind("test://api/", 0) == 0) {
      api_requests.push_back(req);
      // With no `api` set, the responder is dropped unanswered.
      if (api) api(req, responder);
      return;
    }
    // Looked up by the exact URL, so a query string or fragment on a page address misses and gets
    // the 404.
    auto page = pages.find(req.url);
    if (page == pages.end()) {
      responder->respond({404, "text/plain", {}, "no such page"});
      return;
    }
    responder->respond({200, "text/html; charset=utf-8", {}, page->second});
  }

  // Every window gets the title "backend test <label>", which shown_or_hidden and toplevel_titled
  // match on to find its GTK toplevel. restore_state is off so no saved geometry leaks between
  // tests.
  WindowOptions window(std::string label, std::string url) {
    WindowOptions o;
    o.label = std::move(label);
    o.url = std::move(url);
    o.title = "backend test " + o.label;
    o.width = 640;
    o.height = 480;
    o.restore_state = false;
    // 64u << 20 is 67,108,864 bytes. The 26 MiB body in the POST test fits under it; tests that
    // need a smaller or zero bound overwrite this value after calling window().
    o.max_request_body = 64u << 20;
    o.on_navigation = [this](const std::string& url, const vuro::desktop::NavigationStarter&) {
      // Every URL the hook is asked about is recorded before the decision, so refused navigations
      // appear in `navigations` too.
      navigations.push_back(url);
      // True allows the navigation. With no `refuse` set, everything is allowed; otherwise a URL
      // is allowed only when refuse returns false for it.
      return refuse == nullptr || !refuse(url);
    };
    o.on_page_load = [this](const std::string& label, const std::string& url, LoadEvent event) {
      // Tests that set their own on_page_load replace this recorder, and `loads` then stays empty
      // for that window.
      loads.push_back({label, url, event});
    };
    return o;
  }

  bool has_report(const std::string& name) const { return reports.count(name) > 0; }
  // Pumps the main loop until the named report has arrived at least once, giving up after the
  // timeout (20 seconds unless given).
  bool wait_report(const std::string& name, std::chrono::milliseconds timeout = 20s) {
    return pump_until([&] { return has_report(name); }, timeout);
  }
  // True if any recorded load of this exact URL had this event, at any point in the test.
  bool saw_load(const std::string& url, LoadEvent event) const {
    for (const auto& l : loads) {
      if (l.url == url && l.event == event) return true;
    }
    return false;
  }
  bool navigated_to(const std::string& url) const {
    return std::find(navigations.begin(), navigations.end(), url) != navigations.end();
  }

  // One on_page_load call: the window label, the URL the engine gave, and the event.
  struct Load {
    std::string label, url;
    LoadEvent event;
  };

  // Empty in the base fixture; WindowStateTest points it into its temporary directory before the
  // desktop is built.
  fs::path state_file;
  std::unique_ptr<GtkDesktop> desktop;
  std::map<std::string, std::string> pages;
  JsonReports reports;
  std::vector<SchemeRequest> api_requests;
  std::function<void(const SchemeRequest&, std::shared_ptr<SchemeResponder>)> api;
  // When set, a URL for which this returns true is refused by the navigation hook.
  std::function<bool(const std::string&)> refuse;
  std::vector<std::string> navigations;
  std::vector<Load> loads;
  // Threads that tests start. Each is joined in TearDown, unless the test joins and clears it
  // itself.
  std::vector<std::thread> threads;
};

TEST_F(GtkBackendTest, PageScriptRunsFirstInTopFrameOnlyAndInvokeEntryInEveryFrame) {
  // The top page reports the marker page_script left. The frame reports the same marker together
  // with whether __vuroIpc exists in its window, so "missing,true" means the page script stayed
  // out of the frame while the invoke entry reached it.
  pages["test://a/top.html"] = R"(<!doctype html><script>
      fetch("sink://report/top?" + encodeURIComponent(JSON.stringify(String(window.__marker || "missing"))));
    </script><iframe src="test://b/frame.html"></iframe>)";
  pages["test://b/frame.html"] = R"(<!doctype html><script>
      fetch("sink://report/frame?" + encodeURIComponent(JSON.stringify((window.__marker || "missing") + "," + ("__vuroIpc" in window))));
    </script>)";
  auto o = window("main", "test://a/top.html");
  // The page script sees the invoke entry already in place.
  o.page_script = R"(window.__marker = ("__vuroIpc" in window) ? "after-invoke" : "before-invoke";)";
  ASSERT_TRUE(desktop->create_window(o).ok());

  ASSERT_TRUE(wait_report("top"));
  ASSERT_TRUE(wait_report("frame"));
  EXPECT_EQ(reports.latest_text("top"), "after-invoke");
  EXPECT_EQ(reports.latest_text("frame"), "missing,true");
  // The iframe's navigation is not the window's: the navigation hook never sees it.
  EXPECT_TRUE(navigated_to("test://a/top.html"));
  EXPECT_FALSE(navigated_to("test://b/frame.html"));
  // The Finished event can come after both reports, so it is waited for; Started precedes it and
  // is already recorded by then.
  EXPECT_TRUE(pump_until([&] { return saw_load("test://a/top.html", LoadEvent::Finished); }));
  EXPECT_TRUE(saw_load("test://a/top.html", LoadEvent::Started));
}

TEST_F(GtkBackendTest, SchemeRequestsCarryWhoAskedAndTheirBodies) {
  pages["test://a/post.html"] = R"JS(<!doctype html><title>post page</title><script>
    const report = (k, v) => fetch("sink://report/" + k + "?" + encodeURIComponent(JSON.stringify(String(v))));
    (async () => {
      const r = await fetch("test://api/echo", { method: "POST", body: "héllo body", headers: { "X-Test": "yes" } });
      await report("echo", r.status + " " + (await r.text()));
      const big = new Uint8Array(26 * 1024 * 1024);
      for (let i = 0; i < big.length; i++) big[i] = i % 251;
      await report("bytes", await (await fetch("test://api/bytes", { method: "POST", body: big })).text());
      const blob = new Blob(["blob-bytes"], { type: "application/x-test" });
      await report("blob", await (await fetch("test://api/blob", { method: "POST", body: blob })).text());
      const form = new FormData();
      form.append("name", "value");
      form.append("file", new Blob(["file-bytes"]), "f.txt");
      await report("form", await fetch("test://api/form", { method: "POST", body: form }).then((r) => r.text(), (e) => "error " + e));
      await fetch("test://api/drop").then(() => report("drop", "answered"), () => report("drop", "failed"));
      // A worker's body is the engine's own copy, which the desktop never reads.
      const code = "fetch('test://api/worker', {method: 'POST', body: new Blob(['w'])})" +
                   ".then(r => r.text()).then(t => postMessage(t), e => postMessage('error ' + e))";
      const worker = new Worker(URL.createObjectURL(new Blob([code])));
      worker.onmessage = (e) => report("worker", e.data);
    })();
  </script>)JS";
  api = [this](const SchemeRequest& req, std::shared_ptr<SchemeResponder> responder) {
    const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", "*"}};
    std::string answer;
    int status = 200;
    if (req.url == "test://api/echo") {
      // Answered from another thread, twice: the second answer is ignored.
      threads.emplace_back([responder, cors, body = req.body] {
        responder->respond({201, "text/plain", cors, "made:" + body});
        responder->respond({500, "text/plain", cors, "second answer"});
      });
      return;
    } else if (req.url == "test://api/bytes") {
      unsigned long sum = 0;
      // A rolling hash: sum = sum * 31 + byte, wrapping in unsigned long. For the body "ab" (97,
      // 98) it goes 0 → 97 → 97 * 31 + 98 = 3105. The test recomputes it over the same byte
      // pattern and compares size and sum as text.
      for (unsigned char c : req.body) sum = sum * 31 + c;
      answer = std::to_string(req.body.size()) + " " + std::to_string(sum);
    } else if (req.url == "test://api/blob") {
      // Header names are looked up in lower case. value_or("-") marks a body that came with no
      // content type.
      answer = req.header("content-type").value_or("-") + " " + req.body;
    } else if (req.url == "test://api/form") {
      // A multipart body passes only if its content type starts with the boundary prefix and it
      // holds both the field's value and the file's bytes.
      bool ok = req.header("content-type").value_or("").rfind("multipart/form-data; boundary=", 0) == 0 &&
                req.body.find("file-bytes") != std::string::npos && req.body.find("value") != std::string::npos;
      answer = ok ? "multipart ok" : "multipart broken: " + req.body;
    } else if (req.url == "test://api/drop") {
      return;  // the responder goes unanswered
    } else if (req.url == "test://api/worker") {
      answer = "worker body=[" + req.body + "]";
    } else {
      // Any other api path gets 404 with an empty body.
      status = 404;
    }
    responder->respond({status, "text/plain", cors, answer});
  };
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/post.html")).ok());

  ASSERT_TRUE(wait_report("echo"));
  // The status and text come from the thread's first answer; the 500 sent after it must not reach
  // the page.
  EXPECT_EQ(reports.latest_text("echo"), "201 made:héllo body");
  ASSERT_FALSE(api_requests.empty());
  // The page awaits the echo report before making any other api request, so the first recorded
  // request is the echo.
  const SchemeRequest& echo = api_requests.front();
  EXPECT_EQ(echo.label, "main");
  EXPECT_EQ(echo.page_url, "test://a/post.html");
  EXPECT_EQ(echo.method, "POST");
  EXPECT_EQ(echo.body, "héllo body");
  EXPECT_EQ(echo.header("origin"), "test://a");  // the calling frame's, as the page extension saw it
  EXPECT_EQ(echo.header("x-test"), "yes");
  // The page set no content type; this is the one fetch adds for a string body.
  EXPECT_EQ(echo.header("content-type"), "text/plain;charset=UTF-8");

  ASSERT_TRUE(wait_report("bytes"));
  unsigned long sum = 0;
  // Recomputes the page's body: 26 * 1024 * 1024 = 27,262,976 bytes, byte i being i % 251, hashed
  // exactly as the handler does.
  for (size_t i = 0; i < 26 * 1024 * 1024; ++i) sum = sum * 31 + static_cast<unsigned char>(i % 251);
  EXPECT_EQ(reports.latest_text("bytes"), std::to_string(26 * 1024 * 1024) + " " + std::to_string(sum));
  ASSERT_TRUE(wait_report("blob"));
  EXPECT_EQ(reports.latest_text("blob"), "application/x-test blob-bytes");
  ASSERT_TRUE(wait_report("form"));
  EXPECT_EQ(reports.latest_text("form"), "multipart ok");
  ASSERT_TRUE(wait_report("drop"));
  // The dropped responder was never answered, and the test expects the page's fetch to reject
  // rather than hang.
  EXPECT_EQ(reports.latest_text("drop"), "failed");
  ASSERT_TRUE(wait_report("worker"));
  EXPECT_EQ(reports.latest_text("worker"), "worker body=[]");

  // Script evaluation asked for from another thread reaches the page.
  threads.emplace_back([this] {
    desktop->evaluate("main", R"(fetch("sink://report/eval?" + encodeURIComponent(JSON.stringify(document.title))))");
  });
  ASSERT_TRUE(wait_report("eval"));
  EXPECT_EQ(reports.latest_text("eval"), "post page");
}

// Every frame sends its bodies through its own function, which names the frame's
// origin whatever headers the page sets; a body's size is judged before it is read.
TEST_F(GtkBackendTest, EveryFrameSendsItsBodiesAsItselfAndSizesAreJudgedFirst) {
  const std::string answer = R"JS(<script>
    const report = (k, v) => fetch("sink://report/" + k + "?" + encodeURIComponent(JSON.stringify(String(v))));
    const echo = (body) => fetch("test://api/echo", { method: "POST", body, headers: { Origin: "test://a" } })
      .then(async (r) => r.status + " " + (await r.text()), (e) => "error " + (e && e.message ? e.message : e));
  </script>)JS";
  // The top page sends a small body, then "x" repeated 2 << 20 = 2,097,152 times, which is above
  // the 1 << 20 = 1,048,576 byte bound set below and should come back as a 413.
  pages["test://a/top.html"] = "<!doctype html>" + answer + R"JS(<script>
    (async () => {
      await report("small", await echo("top body"));
      await report("large", await echo("x".repeat(2 << 20)));
    })();
  </script><iframe src="test://a/same.html"></iframe><iframe src="test://b/other.html"></iframe>)JS";
  pages["test://a/same.html"] = "<!doctype html>" + answer + R"JS(<script>
    echo("same-origin frame body").then((t) => report("same", t));
  </script>)JS";
  // The cross-origin frame also calls __vuroFrame directly with three bodies the desktop must
  // reject before reading: (64 << 20) + 1 bytes, a plain object, and a string holding a lone
  // surrogate. `said` turns each promise into "sent" or the rejection's text, and the three
  // results are joined with "|".
  pages["test://b/other.html"] = "<!doctype html>" + answer + R"JS(<script>
    (async () => {
      await report("other", await echo("cross-origin frame body"));
      const said = (p) => p.then(() => "sent", (e) => String(e));
      const call = (body) => new Promise((resolve, reject) =>
        window.__vuroFrame("request", "test://api/echo", "POST", "[]", body, resolve, reject));
      await report("direct", [await said(call(new Uint8Array((64 << 20) + 1))), await said(call({})),
                              await said(call("\ud800"))].join("|"));
    })();
  </script>)JS";
  // Echoes the origin header the desktop put on the request, "-" if none, followed by the body, so
  // each report shows which origin a body was sent as.
  api = [](const SchemeRequest& req, std::shared_ptr<SchemeResponder> responder) {
    responder->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}},
                        req.header("origin").value_or("-") + " body=[" + req.body + "]"});
  };
  auto o = window("main", "test://a/top.html");
  // 1,048,576 bytes: the top page's small body fits; the 2 MiB one does not.
  o.max_request_body = 1 << 20;
  ASSERT_TRUE(desktop->create_window(o).ok());

  // "large" is reported after "small" in the same async chain, so waiting for it covers both.
  ASSERT_TRUE(wait_report("large"));
  EXPECT_EQ(reports.latest_text("small"), "200 test://a body=[top body]");
  EXPECT_EQ(reports.latest_text("large"), "413 The request body is too large.");
  ASSERT_TRUE(wait_report("same"));
  EXPECT_EQ(reports.latest_text("same"), "200 test://a body=[same-origin frame body]");
  ASSERT_TRUE(wait_report("other"));
  EXPECT_EQ(reports.latest_text("other"), "200 test://b body=[cross-origin frame body]");
  ASSERT_TRUE(wait_report("direct"));
  EXPECT_EQ(reports.latest_text("direct"), "The request body is too large.|The request body must be text or bytes.|"
                               "The request body is not valid text.");
  // No body above the window's bound reached the handler, either whole or cut short.
  for (const auto& r : api_requests) EXPECT_LE(r.body.size(), 1u << 20);
}

// The page extension reads a document's origin once: each call still names the
// origin of the document it comes from, after a same-document history change, in
// a frame whose document document.open() replaced, and after a navigation to
// another origin in the same window.
TEST_F(GtkBackendTest, EachDocumentsCallsCarryItsOwnOrigin) {
  // Unlike the previous test, echo sets no Origin header here, so the origin on each request comes
  // only from the document that made the call.
  const std::string answer = R"JS(<script>
    const report = (k, v) => fetch("sink://report/" + k + "?" + encodeURIComponent(JSON.stringify(String(v))));
    const echo = (body) => fetch("test://api/echo", { method: "POST", body })
      .then(async (r) => r.status + " " + (await r.text()), (e) => "error " + (e && e.message ? e.message : e));
  </script>)JS";
  // After the first call the page changes its own URL with pushState, then adds an iframe. Once
  // the iframe has loaded, it replaces the iframe's document with document.open() and writes a
  // script that calls echo from the new document.
  pages["test://a/first.html"] = "<!doctype html>" + answer + R"JS(<body><script>
    (async () => {
      await report("first", await echo("first"));
      history.pushState(null, "", "/moved");
      await report("pushed", await echo("pushed"));
      const f = document.createElement("iframe");
      f.src = "test://a/blank.html";
      f.onload = () => {
        f.onload = null;
        const d = f.contentDocument;
        d.open();
        d.write('<script>echo("opened").then((t) => report("opened", t));<\/script>');
        d.close();
      };
      document.body.append(f);
    })();
  </script>)JS";
  // blank.html defines report and echo in the frame's window; the script written after d.open()
  // calls them from the replaced document.
  pages["test://a/blank.html"] = "<!doctype html>" + answer;
  pages["test://b/second.html"] = "<!doctype html>" + answer + R"JS(<script>
    echo("second").then((t) => report("second", t));
  </script>)JS";
  api = [](const SchemeRequest& req, std::shared_ptr<SchemeResponder> responder) {
    responder->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}},
                        req.header("origin").value_or("-") + " " + req.body});
  };
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/first.html")).ok());

  // "opened" is the last report of the chain, so first and pushed are already in.
  ASSERT_TRUE(wait_report("opened"));
  EXPECT_EQ(reports.latest_text("first"), "200 test://a first");
  EXPECT_EQ(reports.latest_text("pushed"), "200 test://a pushed");
  EXPECT_EQ(reports.latest_text("opened"), "200 test://a opened");
  desktop->navigate("main", "test://b/second.html");
  ASSERT_TRUE(wait_report("second"));
  EXPECT_EQ(reports.latest_text("second"), "200 test://b second");
}

// The bodies a window's unanswered requests hold are bounded: one past the
// bound waits, unread, until answering gives the room back, and is then served.
// Past 256 waiting the next is refused at once, for what it is, and every one
// that waited is served.
TEST_F(GtkBackendTest, UnansweredBodiesOfAWindowAreBoundedAndTheNextWaitsForRoom) {
  // The page starts three 60 << 20 = 62,914,560 byte bodies, then 255 of 65 << 10 = 66,560 bytes,
  // then one more. The third large one and the 255 small ones make 256 waiting, so the last send
  // is the one expected to be refused with a 429 without waiting.
  pages["test://a/hold.html"] = R"JS(<!doctype html><script>
    const report = (k, v) => fetch("sink://report/" + k + "?" + encodeURIComponent(JSON.stringify(String(v))));
    const send = (size) => fetch("test://api/hold", { method: "POST", body: new Uint8Array(size) })
      .then(async (r) => r.status + (r.ok ? "" : " " + (await r.text())), (e) => "error " + e);
    (async () => {
      const held = [send(60 << 20), send(60 << 20)];
      const third = send(60 << 20);
      const more = Array.from({ length: 255 }, () => send(65 << 10));
      const refused = send(65 << 10);
      await report("sent", 3);
      await report("refused", await refused);
      await report("held", (await Promise.all(held)).join(","));
      await report("third", await third);
      await report("more", [...new Set(await Promise.all(more))].join(","));
    })();
  </script>)JS";
  std::vector<std::shared_ptr<SchemeResponder>> held;
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", "*"}};
  int requests = 0;
  // The first two requests are held unanswered; every later one is answered at once. The assertion
  // checks that arrival order matches send order: three large bodies, then small ones.
  api = [&](const SchemeRequest& req, std::shared_ptr<SchemeResponder> responder) {
    EXPECT_EQ(req.body.size(), ++requests <= 3 ? 60u << 20 : 65u << 10);
    // push_back returns void, so this returns from the void lambda after holding the responder.
    if (requests <= 2) return held.push_back(std::move(responder));
    responder->respond({200, "text/plain", cors, "ok"});
  };
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/hold.html")).ok());

  ASSERT_TRUE(wait_report("sent"));
  ASSERT_TRUE(wait_report("refused"));
  EXPECT_EQ(reports.latest_text("refused"), "429 Too many large requests are waiting; try again shortly.");
  // Both held bodies were read. The 500 ms pump then gives a third body time to be taken, which
  // the window's bound should prevent.
  ASSERT_TRUE(pump_until([&] { return held.size() == 2; }));
  pump_for(500ms);
  EXPECT_EQ(requests, 2) << "a third body was taken past the window's bound";
  EXPECT_EQ(reports.count("third"), 0u);
  // Answering the held pair frees the room, after which the third and all 255 small requests
  // should be read and served.
  for (auto& responder : held) responder->respond({200, "text/plain", cors, "ok"});
  held.clear();
  ASSERT_TRUE(wait_report("more"));
  EXPECT_EQ(reports.latest_text("held"), "200,200");
  EXPECT_EQ(reports.latest_text("third"), "200");
  EXPECT_EQ(reports.latest_text("more"), "200");
  // Two held, the third, and 255 small ones; the refused request never reached the handler.
  EXPECT_EQ(requests, 3 + 255);
}

// A window that sends no bodies keeps the engine's copy, which is never read.
TEST_F(GtkBackendTest, AWindowWithoutBodiesSendsNone) {
  // With max_request_body at 0, the handler should see the POST with an empty body while the page
  // still gets its answer.
  pages["test://a/plain.html"] = R"JS(<!doctype html><script>
    fetch("test://api/echo", { method: "POST", body: "kept by the engine" }).then((r) => r.text()).then((t) =>
      fetch("sink://report/seen?" + encodeURIComponent(JSON.stringify(t))));
  </script>)JS";
  api = [](const SchemeRequest& req, std::shared_ptr<SchemeResponder> responder) {
    responder->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}}, "body=[" + req.body + "]"});
  };
  auto o = window("vuro", "test://a/plain.html");
  o.max_request_body = 0;
  ASSERT_TRUE(desktop->create_window(o).ok());
  ASSERT_TRUE(wait_report("seen"));
  EXPECT_EQ(reports.latest_text("seen"), "body=[]");
}

TEST_F(GtkBackendTest, AnswerAfterTheWindowHasGoneIsHarmless) {
  // The handler keeps the responder and never answers while the window is open.
  pages["test://a/slow.html"] = R"(<!doctype html><script>fetch("test://api/slow");</script>)";
  std::shared_ptr<SchemeResponder> pending;
  api = [&](const SchemeRequest&, std::shared_ptr<SchemeResponder> responder) { pending = responder; };
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/slow.html")).ok());
  ASSERT_TRUE(pump_until([&] { return pending != nullptr; }));

  // The window closes while its request is still unanswered.
  desktop->close("main");
  EXPECT_FALSE(desktop->has_window("main"));
  pump_for(300ms);
  // The responder is moved into the thread, so the test keeps no copy of it, and the answer comes
  // from off the main loop after the window is gone.
  threads.emplace_back([responder = std::move(pending)] { responder->respond({200, "text/plain", {}, "late"}); });
  threads.back().join();
  // Joined and cleared here, so TearDown has nothing left to join.
  threads.clear();
  // Gives anything the late answer posted to the main loop a chance to run; the test passes if
  // nothing fails along the way.
  pump_for(300ms);
  SUCCEED();
}

TEST_F(GtkBackendTest, RefusedNavigationsDoNotHappenAndRedirectsAreReported) {
  // A local HTTP server. /start and /bad each redirect, and the refused callback below refuses
  // only the second redirect's target.
  vuro::test::TestServer server;
  const std::string base = server.base_url();
  server.route("GET", "/start", redirect(base + "/final"));
  server.route("GET", "/final", vuro::test::TestResponse::text(200, "<p>final</p>", "text/html"));
  server.route("GET", "/bad", redirect(base + "/refused-final"));
  server.route("GET", "/refused-final",
               vuro::test::TestResponse::text(200, "<script>fetch('sink://report/refused-ran?1')</script>", "text/html"));

  // Timers: at 100 ms the page tries a mailto: address, at 400 ms a page whose address contains
  // "refused", and at 1200 ms it reports where it still is.
  pages["test://a/nav.html"] = R"(<!doctype html><script>
      setTimeout(() => { location.href = "mailto:someone@example.com"; }, 100);
      setTimeout(() => { location.href = "test://a/refused.html"; }, 400);
      setTimeout(() => { fetch("sink://report/still?" + encodeURIComponent(JSON.stringify(location.href))); }, 1200);
    </script>)";
  pages["test://a/refused.html"] = R"(<script>fetch("sink://report/refused-ran?1");</script>)";
  // True means refuse: any URL containing "refused", or any that starts with mailto:.
  refuse = [](const std::string& url) {
    return url.find("refused") != std::string::npos || url.rfind("mailto:", 0) == 0;
  };
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/nav.html")).ok());

  ASSERT_TRUE(wait_report("still"));
  EXPECT_EQ(reports.latest_text("still"), "test://a/nav.html");
  EXPECT_TRUE(navigated_to("mailto:someone@example.com"));
  EXPECT_TRUE(navigated_to("test://a/refused.html"));
  // The hook saw the refused address, but no load of it started and its script never ran.
  EXPECT_FALSE(saw_load("test://a/refused.html", LoadEvent::Started));
  EXPECT_FALSE(has_report("refused-ran"));
  EXPECT_EQ(desktop->url("main"), "test://a/nav.html");

  // A server redirect is reported with the new address, and judged like a navigation.
  desktop->navigate("main", base + "/start");
  // Waits for Finished on the redirect target. The Started event carries the requested address,
  // and the Redirected event the new one.
  ASSERT_TRUE(pump_until([&] { return saw_load(base + "/final", LoadEvent::Finished); }));
  EXPECT_TRUE(saw_load(base + "/start", LoadEvent::Started));
  EXPECT_TRUE(saw_load(base + "/final", LoadEvent::Redirected));
  EXPECT_TRUE(navigated_to(base + "/final"));

  desktop->navigate("main", base + "/bad");
  // Waits until the hook has judged the redirect target, then pumps 800 ms so that a load which
  // should not happen has time to show up.
  ASSERT_TRUE(pump_until([&] { return navigated_to(base + "/refused-final"); }));
  pump_for(800ms);
  EXPECT_TRUE(saw_load(base + "/bad", LoadEvent::Started));
  EXPECT_FALSE(saw_load(base + "/refused-final", LoadEvent::Redirected));
  EXPECT_FALSE(saw_load(base + "/refused-final", LoadEvent::Finished));
  EXPECT_FALSE(has_report("refused-ran"));
  // The refused redirect leaves the window on the page it had before, not on /bad.
  EXPECT_EQ(desktop->url("main"), base + "/final");
}

// Each kind of request a page makes to its own origin carries the origin key;
// nothing else does: not the same page's requests elsewhere (nor a redirect
// away), not another origin's page's requests to the keyed origin. The key
// reaches a web process that already ran (a message) and one that starts later.
TEST_F(GtkBackendTest, TheOriginKeyGoesOnlyToItsOriginFromItsOwnPages) {
  // Header name the origin key is sent in. `keyed` serves origin a, which gets the key; `other`
  // serves origin b, which does not.
  constexpr const char* kHeader = "Vuro-Test-Key";
  vuro::test::TestServer keyed, other;
  const std::string a = keyed.base_url(), b = other.base_url();
  // Every kind of load the page at a makes of a, and a few of b.
  const std::string page_a = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/style.css"></head><body>
<img src="/img.png"><img src=")" + a + R"(/to-b"><img src=")" + b + R"(/img.png">
<iframe src="/frame.html"></iframe><iframe src=")" + b + R"(/frame.html"></iframe>
<audio src="/sound.wav" preload="auto"></audio><video src="/clip.wav" preload="auto"></video>
<p style="font-family: kept">text</p>
<script>
  fetch("/fetch");
  fetch(")" + b + R"(/fetch", { mode: "no-cors" });
  const x = new XMLHttpRequest(); x.open("GET", "/xhr"); x.send();
  new Worker("/worker.js");
  document.querySelector("audio").load();
  document.querySelector("video").load();
</script></body></html>)";
  // b's page asks a for an image, a frame and a fetch, and asks b for /to-a, which redirects to a;
  // none of these may carry a's key.
  const std::string page_b = R"(<!doctype html><body><img src=")" + a + R"(/from-b.png">
<img src=")" + b + R"(/to-a"><iframe src=")" + a + R"(/from-b-frame.html"></iframe>
<script>fetch(")" + a + R"(/from-b-fetch", { mode: "no-cors" });</script></body>)";
  const std::string wav = silent_wav(500);
  // One handler factory for both servers. `origin` is captured by value so each server answers
  // with its own page; everything else is captured by reference. Paths without a rule get an empty
  // 200.
  auto serve = [&](const std::string& origin) {
    return [&, origin](const vuro::test::TestRequest& req) {
      using vuro::test::TestResponse;
      if (req.path == "/page.html") return TestResponse::text(200, origin == a ? page_a : page_b, "text/html");
      if (req.path == "/later.html") return TestResponse::text(200, "<img src=\"/later.png\">", "text/html");
      if (req.path == "/style.css") {
        return TestResponse::text(200, "@font-face { font-family: kept; src: url(/font.woff); }\n"
                                       "body { background: url(/bg.png); }", "text/css");
      }
      if (req.path == "/frame.html") return TestResponse::text(200, "<script>fetch('/frame-fetch')</script>", "text/html");
      if (req.path == "/worker.js") {
        return TestResponse::text(200, "importScripts('/imported.js'); fetch('/worker-fetch');", "text/javascript");
      }
      if (req.path == "/imported.js") return TestResponse::text(200, "", "text/javascript");
      if (req.path.ends_with(".wav")) return TestResponse::text(200, wav, "audio/wav");
      // Redirects from a to b, so a request the key was attached to lands on a server that must
      // not see the key.
      if (req.path == "/to-b") return redirect(b + "/redirected.png");
      if (req.path == "/to-a") return redirect(a + "/redirected-from-b.png");
      return TestResponse::text(200, "", "text/plain");
    };
  };
  keyed.fallback(serve(a));
  other.fallback(serve(b));
  // What each path was asked with: the key, "" without it.
  auto seen = [](const vuro::test::TestServer& server) {
    std::map<std::string, std::string> keys;
    for (const auto& req : server.requests()) keys[req.path] = req.header(kHeader).value_or("");
    return keys;
  };
  // Pumps until every listed path has been asked of the server at least once, whatever the key
  // was.
  auto wait_paths = [&](const vuro::test::TestServer& server, const std::vector<std::string>& paths) {
    return pump_until([&] {
      auto keys = seen(server);
      return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return keys.count(p) > 0; });
    });
  };

  pages["test://a/start.html"] = "<!doctype html><p>start</p>";
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/start.html")).ok());
  // A first page is loaded and finished before the key is given, so the key has to reach a web
  // process that is already running.
  ASSERT_TRUE(pump_until([&] { return saw_load("test://a/start.html", LoadEvent::Finished); }));
  desktop->set_origin_key({a, kHeader, "k1"});
  desktop->navigate("main", a + "/page.html");

  // Every path page_a makes of origin a, including those reached through the stylesheet, the
  // same-origin frame and the worker. /to-b is included because the request to a must carry the
  // key, even though its redirect target on b must not.
  const std::vector<std::string> own = {"/page.html", "/style.css", "/bg.png",      "/font.woff", "/img.png",
                                        "/frame.html", "/frame-fetch", "/fetch",    "/xhr",       "/worker.js",
                                        "/imported.js", "/worker-fetch", "/sound.wav", "/clip.wav", "/to-b"};
  ASSERT_TRUE(wait_paths(keyed, own)) << "asked of the keyed origin: " << testing::PrintToString(seen(keyed));
  // The same page's requests to b, including the redirected image, must have reached b; the final
  // loop checks that none of them carried the key.
  ASSERT_TRUE(wait_paths(other, {"/img.png", "/frame.html", "/frame-fetch", "/fetch", "/redirected.png"}));
  for (const auto& path : own) EXPECT_EQ(seen(keyed)[path], "k1") << path;

  // Another origin's page, in a window (and web process) of its own.
  ASSERT_TRUE(desktop->create_window(window("vuro", b + "/page.html")).ok());
  ASSERT_TRUE(wait_paths(keyed, {"/from-b.png", "/from-b-frame.html", "/from-b-fetch", "/redirected-from-b.png"}))
      << testing::PrintToString(seen(keyed));
  for (const auto& path : {"/from-b.png", "/from-b-frame.html", "/from-b-fetch", "/redirected-from-b.png"}) {
    EXPECT_EQ(seen(keyed)[path], "") << path;
  }
  // The keyed origin's page in a window built after the key was given.
  ASSERT_TRUE(desktop->create_window(window("share", a + "/later.html")).ok());
  ASSERT_TRUE(wait_paths(keyed, {"/later.html", "/later.png"}));
  EXPECT_EQ(seen(keyed)["/later.html"], "k1");
  EXPECT_EQ(seen(keyed)["/later.png"], "k1");
  // Across all three windows, no request to b carried the key.
  for (const auto& [path, key] : seen(other)) EXPECT_EQ(key, "") << path;
}

TEST_F(GtkBackendTest, ScriptDialogsShowNothingAndConfirmAnswersFalse) {
  // alert, confirm and prompt run one after another in the page; the report holds confirm's result
  // and prompt's result joined by a comma.
  pages["test://a/dialogs.html"] = R"(<!doctype html><script>
      alert("hello");
      const confirmed = confirm("Really?");
      const answer = prompt("Name?", "default");
      fetch("sink://report/dialogs?" + encodeURIComponent(JSON.stringify(confirmed + "," + answer)));
    </script>)";
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/dialogs.html")).ok());
  // Shorter than the default wait.
  ASSERT_TRUE(wait_report("dialogs", 10s));
  EXPECT_EQ(reports.latest_text("dialogs"), "false,null");
}

// The window titled title, shown or hidden (null when none).
GtkWindow* shown_or_hidden(const std::string& title) {
  // Scans every toplevel, mapped or not. When several windows share the title, the one latest in
  // GTK's list wins.
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WINDOW(l->data);
  }
  // Frees only the list; the windows themselves are not touched.
  g_list_free(all);
  return found;
}

// The web view inside a window the desktop built (null when none).
WebKitWebView* view_in(GtkWindow* window) {
  // Looks only at the direct children of the window's single child, which is cast to a container.
  // The captureless lambda converts to the plain callback GTK expects, and writes through the
  // pointer it is given.
  WebKitWebView* view = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))),
      [](GtkWidget* child, gpointer out) {
        if (WEBKIT_IS_WEB_VIEW(child)) *static_cast<WebKitWebView**>(out) = WEBKIT_WEB_VIEW(child);
      },
      &view);
  return view;
}

// A prepared window runs its web process hidden, on an empty page no hook hears
// of; create_window takes it, and it appears only once its first page commits,
// with no way back to the empty page.
TEST_F(GtkBackendTest, APreparedWindowAppearsOnlyWithItsFirstPage) {
  std::shared_ptr<SchemeResponder> held;
  api = [&](const SchemeRequest&, std::shared_ptr<SchemeResponder> r) { held = std::move(r); };
  // An empty URL. The hidden window is found by its title, because the desktop does not list it
  // under its label.
  desktop->prepare_window(window("vuro", ""));
  GtkWindow* prepared = shown_or_hidden("backend test vuro");
  ASSERT_NE(prepared, nullptr);
  GtkWidget* toplevel = GTK_WIDGET(prepared);
  WebKitWebView* view = view_in(prepared);
  ASSERT_NE(view, nullptr);
  // The prepared view has finished its empty page before create_window takes it.
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string(uri) == "about:blank" && !webkit_web_view_is_loading(view);
  }));
  EXPECT_FALSE(desktop->has_window("vuro"));
  EXPECT_TRUE(desktop->labels().empty());
  EXPECT_FALSE(gtk_widget_get_mapped(toplevel));
  EXPECT_TRUE(navigations.empty());
  EXPECT_TRUE(loads.empty());

  // The window for "vuro" must reuse the prepared toplevel rather than build a second one.
  ASSERT_TRUE(desktop->create_window(window("vuro", "test://api/deck")).ok());
  EXPECT_TRUE(desktop->has_window("vuro"));
  EXPECT_EQ(GTK_WIDGET(shown_or_hidden("backend test vuro")), toplevel) << "the prepared window was taken";
  ASSERT_TRUE(pump_until([&] { return held != nullptr; }));
  // A predicate that never holds, used as a bounded 300 ms pump.
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(gtk_widget_get_mapped(toplevel)) << "no blank window while its page is on the way";
  // The page reports history.length. "1" shows that the empty page left no history entry behind
  // the real one.
  held->respond({200, "text/html; charset=utf-8", {},
                 "<!doctype html><script>fetch('sink://report/history?' + history.length)</script>"});
  ASSERT_TRUE(wait_report("history"));
  EXPECT_EQ(reports.latest_text("history"), "1");
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(toplevel); }));
  EXPECT_FALSE(webkit_web_view_can_go_back(view));
  EXPECT_TRUE(saw_load("test://api/deck", LoadEvent::Started));

  // Prepared again only once the label has no window.
  desktop->prepare_window(window("vuro", ""));
  // The label still has a live window here, so the lookup by title is expected to find that
  // window.
  EXPECT_EQ(GTK_WIDGET(shown_or_hidden("backend test vuro")), toplevel);
}

// The web processes this test program runs (their ids), wherever they hang below it.
std::set<pid_t> own_web_processes() {
  // Reads the parent pid from /proc/<pid>/stat. The command name sits in parentheses and may
  // itself hold spaces or ')', so parsing starts after the last ')'; the +2 skips ") ". Example:
  // "1234 (a b) S 99 …" yields state 'S' and parent 99. An unreadable file gives 0, which ends the
  // walk.
  auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  std::set<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only numeric entries under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program;
    // cmdline holds NUL-separated arguments; the first is the program path, compared here by file
    // name only.
    std::getline(cmdline, program, '\0');
    if (fs::path(program).filename() != "WebKitWebProcess") continue;
    const pid_t pid = std::stoi(name);
    // Walks up at most 8 ancestors, stopping at pid 1 or at 0. The process counts as ours if any
    // ancestor is this test program.
    for (pid_t up = parent_of(pid), hops = 0; up > 1 && hops < 8; up = parent_of(up), ++hops) {
      if (up == self) found.insert(pid);
    }
  }
  return found;
}

// A keep_warm window, closed by the program or by the user, leaves a hidden one
// in the same web process for its label's next window; that window's page is a
// fresh one: no session storage, its own scripts alone, one history entry.
TEST_F(GtkBackendTest, AClosedWarmWindowLeavesAFreshOneInItsWebProcess) {
  vuro::test::TestServer server;
  // The page reports what it found in session storage, local storage and __tags, and its history
  // length, then sets both storage keys. A later page that finds "s" in session storage would show
  // that the storage was kept.
  server.route("GET", "/deck", vuro::test::TestResponse::text(200, R"(<!doctype html><script>
    const seen = { session: sessionStorage.getItem("k"), local: localStorage.getItem("k"),
                   tags: window.__tags || [], history: history.length };
    sessionStorage.setItem("k", "s");
    localStorage.setItem("k", "l");
    fetch("sink://report/deck?" + encodeURIComponent(JSON.stringify(seen)));
  </script>)", "text/html"));
  // Each window's page_script appends its own tag "t<n>", so the tags a page reports show which
  // page scripts ran in it.
  auto deck = [&](int n) {
    auto o = window("vuro", server.base_url() + "/deck");
    o.keep_warm = true;
    o.page_script = "window.__tags = (window.__tags || []).concat(['t" + std::to_string(n) + "']);";
    return o;
  };
  // n is the number of deck reports so far. The window is created with that tag and the report
  // awaited after that index; a failed creation or wait gives JSON null.
  auto next_report = [&]() -> nlohmann::json {
    const size_t after = reports.count("deck");
    if (!desktop->create_window(deck(static_cast<int>(after))).ok()) return nullptr;
    auto found = wait_for_report(reports, "deck", nullptr, after);
    return found ? *found : nullptr;
  };
  auto first = next_report();
  ASSERT_FALSE(first.is_null()) << reports.dump();
  // A fresh profile: nothing stored, one tag, one history entry.
  EXPECT_EQ(first, (nlohmann::json{{"session", nullptr}, {"local", nullptr}, {"tags", {"t0"}}, {"history", 1}}));

  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const Way ways[] = {
      {"close()", [&] { desktop->close("vuro"); }},
      {"the user", [&] { gtk_widget_destroy(GTK_WIDGET(shown_or_hidden("backend test vuro"))); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Web processes before the close; after reuse they must be a subset of these.
    const auto before = own_web_processes();
    ASSERT_FALSE(before.empty());
    GtkWidget* closing = GTK_WIDGET(shown_or_hidden("backend test vuro"));
    way.close();
    // Waits for a toplevel with the same title that is not the one being closed: the hidden window
    // kept for the label.
    ASSERT_TRUE(pump_until([&] {
      GtkWindow* kept = shown_or_hidden("backend test vuro");
      return kept && GTK_WIDGET(kept) != closing;
    }));
    GtkWidget* kept = GTK_WIDGET(shown_or_hidden("backend test vuro"));
    EXPECT_FALSE(desktop->has_window("vuro"));
    EXPECT_FALSE(gtk_widget_get_mapped(kept));
    // Its empty page loaded (and so the window may be taken).
    ASSERT_TRUE(pump_until([&] {
      WebKitWebView* view = view_in(GTK_WINDOW(kept));
      return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
    }));

    const size_t n = reports.count("deck");
    auto seen = next_report();
    ASSERT_FALSE(seen.is_null()) << reports.dump();
    EXPECT_EQ(GTK_WIDGET(shown_or_hidden("backend test vuro")), kept) << "the kept window was taken";
    // Local storage carries over ("l"), session storage does not, only this window's tag appears,
    // and history is one entry long.
    EXPECT_EQ(seen, (nlohmann::json{{"session", nullptr}, {"local", "l"}, {"tags", {"t" + std::to_string(n)}},
                                    {"history", 1}}));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(kept); }));
    const auto after = own_web_processes();
    // std::includes on sorted sets: every process present afterwards was already present before,
    // so no web process was started.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
        << "a web process started: before " << testing::PrintToString(before) << ", after "
        << testing::PrintToString(after);
  }

  // A kept window whose web process ended is not taken: a new one shows the page.
  desktop->close("vuro");
  GtkWindow* kept = nullptr;
  ASSERT_TRUE(pump_until([&] {
    kept = shown_or_hidden("backend test vuro");
    WebKitWebView* view = kept ? view_in(kept) : nullptr;
    return view && !desktop->has_window("vuro") && !webkit_web_view_is_loading(view) &&
           webkit_web_view_get_uri(view);
  }));
  // Ends the kept window's web process, so the next window for the label must not take it.
  webkit_web_view_terminate_web_process(view_in(kept));
  pump_for(300ms);
  auto seen = next_report();
  ASSERT_FALSE(seen.is_null()) << reports.dump();
  EXPECT_NE(shown_or_hidden("backend test vuro"), kept);
  // Only session storage is checked here; the page came through a newly built window.
  EXPECT_EQ(seen["session"], nullptr);
}

// The colour on screen in the middle of window's page, as 0xRRGGBB; none before it is drawn.
std::optional<unsigned> colour_at_centre(GtkWindow* window) {
  // Empty when there is no view, no GdkWindow, the view is unmapped, or the pixel cannot be read.
  WebKitWebView* view = view_in(window);
  GdkWindow* surface = view ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
  if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(view))) return std::nullopt;
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  // Reads one pixel at the centre of the view's allocation, in the coordinates of the view's
  // GdkWindow.
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(surface, a.x + a.width / 2, a.y + a.height / 2, 1, 1);
  if (!pixel) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pixel);
  // Packs the first three bytes as red, green, blue: rgb(200, 0, 0) gives 200 << 16 = 0xc80000.
  const unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  g_object_unref(pixel);
  return rgb;
}

// Our own pages draw without the compositor's layers and the window's other
// pages with the engine's policy, whichever way the window goes between them;
// each page is on screen after the switch.
TEST_F(GtkBackendTest, OwnPagesDrawWithoutCompositingAndOthersWithTheEnginesPolicy) {
  vuro::test::TestServer server;
  // A green page from the HTTP server (0x00a000 on screen) against the red test-scheme page
  // (0xc80000). 300vh keeps the centre of the view on the body's background.
  server.route("GET", "/web", vuro::test::TestResponse::text(200, R"(<!doctype html>
    <body style="margin:0;background:rgb(0,160,0);height:300vh"><script>fetch("sink://report/web")</script>)",
                                                              "text/html"));
  pages["test://a/own.html"] = R"(<!doctype html>
    <body style="margin:0;background:rgb(200,0,0);height:300vh"><script>fetch("sink://report/own")</script>)";
  ASSERT_TRUE(desktop->create_window(window("main", "test://a/own.html")).ok());
  GtkWindow* shown = shown_or_hidden("backend test main");
  ASSERT_NE(shown, nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view_in(shown));
  // A new settings object holds the engine's default policy, which the non-own pages are expected
  // to get.
  WebKitSettings* fresh = webkit_settings_new();
  const auto engine = webkit_settings_get_hardware_acceleration_policy(fresh);
  g_object_unref(fresh);
  // If the default were NEVER, the two kinds of page could not be told apart.
  ASSERT_NE(engine, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "the engine's own policy draws without layers";

  struct Step {
    std::string url, report;
    WebKitHardwareAccelerationPolicy policy;
    unsigned colour;
  };
  // Own, web, own, web: each direction of the switch is checked twice.
  const Step steps[] = {
      {"test://a/own.html", "own", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, 0xc80000},
      {server.base_url() + "/web", "web", engine, 0x00a000},
      {"test://a/own.html", "own", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, 0xc80000},
      {server.base_url() + "/web", "web", engine, 0x00a000},
  };
  bool first = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url);
    // Taken before navigating and handed to wait_for_report as the starting point, as next_report
    // does with its count.
    const size_t before = reports.size();
    // std::exchange returns the old flag and clears it, so the first step uses the page
    // create_window already loaded and every later step navigates.
    if (!std::exchange(first, false)) desktop->navigate("main", step.url);
    ASSERT_TRUE(wait_for_report(reports, step.report, nullptr, before)) << reports.dump();
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), step.policy);
    std::optional<unsigned> seen;
    // The assignment inside the predicate keeps the last pixel read, which the failure message
    // prints in hex.
    EXPECT_TRUE(pump_until([&] { return (seen = colour_at_centre(shown)) == step.colour; }, 10s))
        << std::hex << "on screen: " << (seen ? *seen : 0u);
  }
}

TEST_F(GtkBackendTest, RunEndsWhenTheLastWindowCloses) {
  pages["test://a/plain.html"] = "<!doctype html><p>plain</p>";
  // A safety net, removed once run ends so it never fires on a later test's desktop;
  // the test fails on the flags below.
  struct Net {
    GtkDesktop* desktop;
    bool fired = false;
  } net{desktop.get()};
  // A one-shot 30-second timer that sets `fired` and quits the loop; Net lives on the stack for
  // the whole of run().
  guint safety = g_timeout_add(30000, [](gpointer p) -> gboolean {
    auto* n = static_cast<Net*>(p);
    n->fired = true;
    n->desktop->quit();
    return G_SOURCE_REMOVE;
  }, &net);

  bool destroyed = false;
  bool listed_while_destroyed = true;
  // run() calls this setup, then runs the main loop until it ends; the status is what run returns.
  int status = desktop->run([&]() -> Result<void> {
    auto o = window("main", "test://a/plain.html");
    o.keep_warm = true;  // the loop ends with it: none is kept
    o.on_event = [&](const std::string& label, WindowEvent event) {
      if (event != WindowEvent::Destroyed) return;
      destroyed = true;
      // True here would mean the label was still listed while its window was being destroyed.
      listed_while_destroyed = desktop->has_window(label);
    };
    // Closed from inside the engine's own load callback.
    o.on_page_load = [&](const std::string& label, const std::string&, LoadEvent event) {
      if (event == LoadEvent::Finished) desktop->close(label);
    };
    return desktop->create_window(o);
  });
  // A source that already fired has been removed by returning G_SOURCE_REMOVE, so only an unfired
  // one is removed here.
  if (!net.fired) g_source_remove(safety);
  EXPECT_FALSE(net.fired) << "the loop did not end when its last window closed";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(listed_while_destroyed);
  EXPECT_TRUE(desktop->labels().empty());
  pump_for(200ms);
  // With keep_warm set, no hidden window may remain with this title once the loop has ended.
  EXPECT_EQ(shown_or_hidden("backend test main"), nullptr);
}

TEST_F(GtkBackendTest, FailedSetupEndsRunWithStatusOne) {
  // Setup failure is reported on stderr, which is captured here to check the text.
  testing::internal::CaptureStderr();
  int status = desktop->run([]() -> Result<void> { return vuro::fail("the app menu could not be built"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Failed to setup app: the app menu could not be built"), std::string::npos) << err;

  // quit() posted from another thread ends a loop that still has a window.
  pages["test://a/plain.html"] = "<!doctype html><p>plain</p>";
  status = desktop->run([&]() -> Result<void> {
    // quit() is posted from another thread onto the loop. The thread lands in `threads` and is
    // joined in TearDown.
    threads.emplace_back([this] { desktop->post([this] { desktop->quit(); }); });
    auto o = window("main", "test://a/plain.html");
    o.keep_warm = true;
    return desktop->create_window(o);
  });
  EXPECT_EQ(status, 0);
  // quit() ends the loop but leaves the window open.
  EXPECT_TRUE(desktop->has_window("main"));
  // Closed after quit, as the program does on its way out: none is kept.
  desktop->close("main");
  pump_for(200ms);
  EXPECT_EQ(shown_or_hidden("backend test main"), nullptr);
}

// Points the desktop's state file into a temporary directory, so geometry and website data persist
// only within one test.
class WindowStateTest : public GtkBackendTest {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  TempDir temp_dir_{"vuro-gtkstate"};
  void SetUp() override {
    // Fills in state_file before the base SetUp builds the desktop with it. A failed ASSERT here
    // returns before the base SetUp, leaving `desktop` null.
    dir = temp_dir_.path();
    ASSERT_FALSE(dir.empty());
    state_file = dir / ".window-state.json";
    GtkBackendTest::SetUp();
  }
  fs::path dir;
};

TEST_F(WindowStateTest, GeometryComesBackButNeverTheShareWindows) {
  pages["test://a/plain.html"] = "<!doctype html><p>plain</p>";
  // Like window(), but the window saves and restores its state.
  auto persisted = [&](std::string label) {
    auto o = window(std::move(label), "test://a/plain.html");
    o.restore_state = true;
    return o;
  };
  ASSERT_TRUE(desktop->create_window(persisted("main")).ok());
  ASSERT_TRUE(desktop->create_window(persisted("share")).ok());
  ASSERT_TRUE(pump_until([&] { return saw_load("test://a/plain.html", LoadEvent::Finished); }));
  // main's geometry is awaited until it reads back exactly, then a 200 ms pump follows before both
  // windows close.
  desktop->set_geometry("main", Geometry{60, 70, 900, 640});
  desktop->set_geometry("share", Geometry{10, 10, 300, 200});
  ASSERT_TRUE(pump_until([&] {
    auto g = desktop->geometry("main");
    return g && g->x == 60 && g->y == 70 && g->width == 900 && g->height == 640;
  }));
  pump_for(200ms);
  desktop->close("share");
  desktop->close("main");

  WindowStateStore saved(state_file);
  saved.load();
  auto main_state = saved.get("main");
  ASSERT_TRUE(main_state.has_value());
  // The stored record holds the geometry that was set, plus four flags whose expected values are
  // given as they stand.
  EXPECT_EQ(*main_state, (WindowState{60, 70, 900, 640, false, false, true, true}));
  // The "share" window left nothing in the state file.
  EXPECT_EQ(saved.get("share"), std::nullopt);

  // A new run opens the window where it was.
  desktop.reset();
  // A second desktop reads the same state file. Only the test scheme is registered, because this
  // part waits on geometry and not on reports.
  desktop = std::make_unique<GtkDesktop>(test_desktop_options(state_file));
  desktop->register_scheme("test", [this](SchemeRequest req, std::shared_ptr<SchemeResponder> responder) {
    serve(std::move(req), std::move(responder));
  });
  ASSERT_TRUE(desktop->create_window(persisted("main")).ok());
  EXPECT_TRUE(pump_until([&] {
    auto g = desktop->geometry("main");
    return g && g->x == 60 && g->y == 70 && g->width == 900 && g->height == 640;
  }));
}

TEST_F(WindowStateTest, WebsiteDataOutlivesTheDesktop) {
  pages["test://a/store.html"] = R"(<!doctype html><script>
      const before = localStorage.getItem("kept") || "none";
      localStorage.setItem("kept", "yes");
      fetch("sink://report/kept?" + encodeURIComponent(JSON.stringify(before)));
    </script>)";
  auto open_page = [&] {
    // Each desktop gets an empty state path and the same webdata directory, so only website data
    // is shared between the two. Assigning replaces the previous desktop, the first time the one
    // SetUp built.
    desktop = std::make_unique<GtkDesktop>(test_desktop_options(fs::path(), dir / "webdata"));
    register_schemes();
    // Cleared so latest_text reads this desktop's report, not the previous one.
    reports.clear();
    EXPECT_TRUE(desktop->create_window(window("main", "test://a/store.html")).ok());
    EXPECT_TRUE(wait_report("kept"));
    return reports.latest_text("kept");
  };
  EXPECT_EQ(open_page(), "none");
  desktop->close("main");
  // Pumps before the desktop is destroyed.
  pump_for(500ms);
  desktop.reset();
  EXPECT_EQ(open_page(), "yes");
}

TEST_F(GtkBackendTest, MenuAcceleratorsReportItemsAndItemsRelabel) {
  pages["test://a/plain.html"] = "<!doctype html><p>plain</p>";
  std::vector<std::string> chosen;
  // "_View" is a submenu header with no id. Its children are an item with an accelerator, a plain
  // item, a default-built MenuItem, and a copy role that carries only an accelerator.
  MenuItem view = item("", "_View");
  view.children = {item("reload-frame", "Reload the live page", "CmdOrCtrl+Shift+R"),
                   item("check", "Check for Updates…"), MenuItem{}, item("", "", "CmdOrCtrl+C", "copy")};
  desktop->set_menu({view},
      [&](const std::string& id) { chosen.push_back(id); });
  auto o = window("main", "test://a/plain.html");
  o.menu_bar = true;
  ASSERT_TRUE(desktop->create_window(o).ok());
  GtkWindow* win = nullptr;
  ASSERT_TRUE(pump_until([&] { return (win = toplevel_titled(o.title)) != nullptr; }));

  // Ctrl+Shift+R goes through the window's accel groups; the chosen id is checked right after, so
  // the callback has run by the time activation returns.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_EQ(chosen, std::vector<std::string>{"reload-frame"});
  // The copy item shows its keys but leaves them to the page.
  EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_c, GDK_CONTROL_MASK));

  // Relabels "check" and makes it insensitive; the walk below finds it by its new label.
  desktop->update_menu_item("check", "Downloading…", false);
  GtkWidget* found = nullptr;
  // Depth-first over the window's widgets. A menu item's submenu is not among its container
  // children, so it is walked explicitly; when several items match, the last one found wins.
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_MENU_ITEM(w)) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (label && std::string(label) == "Downloading…") found = w;
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) walk(sub);
    }
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* l = children; l; l = l->next) walk(GTK_WIDGET(l->data));
      g_list_free(children);
    }
  };
  walk(GTK_WIDGET(win));
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(found));

  // The size asked for is the page's: the menu bar comes on top of it.
  GtkWidget* page = nullptr;
  std::function<void(GtkWidget*)> find_view = [&](GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) page = w;
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* l = children; l; l = l->next) find_view(GTK_WIDGET(l->data));
      g_list_free(children);
    }
  };
  find_view(GTK_WIDGET(win));
  ASSERT_NE(page, nullptr);
  // The page's view must be allocated exactly the 640x480 the options asked for, so the window
  // grows by the menu bar's height.
  EXPECT_TRUE(pump_until([&] {
    return gtk_widget_get_allocated_width(page) == o.width && gtk_widget_get_allocated_height(page) == o.height;
  })) << gtk_widget_get_allocated_width(page) << "x" << gtk_widget_get_allocated_height(page);
}

// Run in a child process of this binary, with no display in its environment.
TEST(GtkDesktopWithoutDisplay, ChildRun) {
  // Does nothing in an ordinary run; it runs only in the child process
  // NoDisplayIsASentenceNotACrash starts with this variable set.
  if (std::getenv("VURO_TEST_NO_DISPLAY_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of NoDisplayIsASentenceNotACrash";
  GtkDesktop desktop(test_desktop_options());
  desktop.register_scheme("test", [](SchemeRequest, std::shared_ptr<SchemeResponder>) {});
  WindowOptions o;
  o.label = "main";
  // A window with only a label. Without a display, creation must fail with a message, and run()
  // must return 1.
  auto created = desktop.create_window(o);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.message(), "No display is available to show a window on.");
  EXPECT_EQ(desktop.run([]() -> Result<void> { return {}; }), 1);
}

TEST(GtkDesktopWithoutDisplay, NoDisplayIsASentenceNotACrash) {
  // Skipped in the child, so the child does not spawn itself again.
  if (std::getenv("VURO_TEST_NO_DISPLAY_CHILD") != nullptr) GTEST_SKIP();
  char self[4096];
  // readlink does not write a terminating NUL, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The child gets the marker variable plus this process's environment without DISPLAY or
  // WAYLAND_DISPLAY.
  std::vector<std::string> env_text = {"VURO_TEST_NO_DISPLAY_CHILD=1"};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0) env_text.emplace_back(entry);
  }
  std::vector<char*> env;
  // The pointers point into env_text's strings, which are not changed again before the spawn.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Only ChildRun runs in the child; its exit status tells whether its expectations held.
  std::string filter = "--gtest_filter=GtkDesktopWithoutDisplay.ChildRun";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal counts as a crash, not as an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GtkAccelerator, TranslatesTheMenusAcceleratorTexts) {
  struct Case {
    const char* text;
    const char* gtk;
  };
  // Menu accelerator texts and the GTK accelerator strings expected from them; "" means the text
  // is rejected. Names match regardless of case and surrounding spaces. Modifiers come out in a
  // fixed order whatever order they were given in, and punctuation and keypad keys take their GDK
  // key names.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+R", "<Control><Shift>r"},
      {"Ctrl+Alt+Left", "<Control><Alt>Left"},
      {"F11", "F11"},
      {"CmdOrCtrl+[", "<Control>bracketleft"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+0", "<Control>0"},
      {"ctrl+shift+h", "<Control><Shift>h"},
      {"Ctrl++", ""},                          // "+" only joins names, as in the global shortcuts
      {"Shift+F5+Ctrl", "<Control><Shift>F5"},  // names in any order
      {" Alt + num5 ", "<Alt>KP_5"},
      {"Cmd+Space", "<Super>space"},
      {"Ctrl+Hyper+X", ""},
      {"Ctrl+", ""},
      {"", ""},
      {"Ctrl+NoSuchKey", ""},
      {"F25", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gtk_accelerator(c.text), c.gtk) << c.text;
  }
}

}  // namespace
