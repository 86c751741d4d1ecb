// The local AI proxy: the request checks, the header filters, the frame stream
// and the proxy against test model servers on loopback, and the three commands
// through the command channel with the model server's port from the settings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "local_ai/proxy.hpp"
#include "local_ai/request.hpp"
#include "local_ai/stream.hpp"
#include "support/eventually.hpp"
#include "support/test_server.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
using local_ai::Frame;
using local_ai::FrameKind;
using local_ai::Proxy;
using local_ai::ProxyOptions;
using local_ai::Request;
using local_ai::Stream;
using test::TestResponse;
using test::TestServer;
using test::eventually;

const std::vector<uint16_t> kBuiltin = {11434, 1234, 8080};
const std::string kNotOpen = std::string(1, '\x02') + "This request is no longer open.";
const std::string kEnd(1, '\x01');

Request get(std::string url, std::string method = "GET", std::optional<std::string> body = std::nullopt) {
  return {std::move(url), std::move(method), {}, std::move(body)};
}

std::string data(std::string_view bytes) { return std::string(1, '\0') + std::string(bytes); }
std::string error_frame(std::string_view sentence) { return std::string(1, '\x02') + std::string(sentence); }

// Descriptors the process holds open, each as its number and what it names (a
// socket's name holds its inode): a descriptor closed and another opened under
// its number differ.
std::set<std::pair<std::string, std::string>> open_descriptors() {
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::set<std::pair<std::string, std::string>> open;
  for (const auto& entry : std::filesystem::directory_iterator(listing)) {
    std::error_code gone;  // closed while listed
    const auto names = std::filesystem::read_symlink(entry.path(), gone);
    // The listing's own descriptor is not the test's.
    if (!gone && names != listing) open.emplace(entry.path().filename(), names);
  }
  return open;
}

// Those open now that were not open at `before`, as "number -> name" text.
std::string opened_since(const std::set<std::pair<std::string, std::string>>& before) {
  std::string out;
  for (const auto& descriptor : open_descriptors()) {
    if (!before.count(descriptor)) out += descriptor.first + " -> " + descriptor.second + "; ";
  }
  return out;
}

TEST(LocalAiChecks, RequestsAreCheckedInOrderAndTheCheckedUrlIsWhatGoesOut) {
  const std::string port80 =
      "Port 80 isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.";
  const std::string loopback = "The app reaches model servers on this computer only (localhost, 127.0.0.1, ::1).";
  struct Case {
    Request request;
    std::string want;  // the URL sent, or the sentence
  } cases[] = {
      {get("http://localhost:11434/api/tags"), "http://localhost:11434/api/tags"},
      {get("HTTP://LOCALHOST:11434/api/tags"), "http://localhost:11434/api/tags"},
      {get("http://127.1.2.3:1234/v1/models?x=1#frag"), "http://127.1.2.3:1234/v1/models?x=1"},
      {get("http://[::1]:8080/api/v0/models"), "http://[::1]:8080/api/v0/models"},
      {get("http://0x7f.1:11434/api/tags"), "http://127.0.0.1:11434/api/tags"},
      {get("http://2130706433:11434/api/tags"), "http://127.0.0.1:11434/api/tags"},
      {get("http://localhost:11434/v1/a/../b"), "http://localhost:11434/v1/b"},
      {get("/api/tags"), "Not a URL."},
      {get("http://[::1"), "Not a URL."},
      {get("ftp://localhost:11434/api/tags"), "Only http and https model servers."},
      {get("http://me@localhost:11434/api/tags"), "No credentials in the URL."},
      {get("http://:secret@localhost:11434/api/tags"), "No credentials in the URL."},
      {get("http://192.168.1.5:11434/api/tags"), loopback},
      {get("http://0.0.0.0:11434/api/tags"), loopback},
      {get("http://localhost.:11434/api/tags"), loopback},
      {get("http://[::ffff:127.0.0.1]:11434/api/tags"), loopback},
      {get("http://[::2]:11434/api/tags"), loopback},
      {get("http://localhost.evil.test:11434/api/tags"), loopback},
      {get("http://localhost/api/tags"), port80},
      {get("http://localhost:80/api/tags"), port80},
      {get("https://localhost:443/api/tags"),
       "Port 443 isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again."},
      {get("http://localhost:11434/v1"), "/v1 isn't a model server's path."},
      {get("http://localhost:11434/v1/../api/pull"), "/api/pull isn't a model server's path."},
      {get("http://localhost:11434/api/generate"), "/api/generate isn't a model server's path."},
      {get("http://localhost:11434/API/tags"), "/API/tags isn't a model server's path."},
      // A server that decodes its path before resolving it would read these as other paths.
      {get("http://127.0.0.1:11434/v1/..%2fadmin"), "/v1/..%2fadmin isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/..%2Fapi/pull"), "/v1/..%2Fapi/pull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/..%5capi%5Cpull"), "/v1/..%5capi%5Cpull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/%2e%2e%2fadmin"), "/v1/%2e%2e%2fadmin isn't a model server's path."},
      // Only letters, digits and - . _ ~ / : @ pass: no escape at all (a server may
      // decode twice, or read overlong or look-alike slashes) and no ";" (a server
      // may cut the path there before it routes it).
      {get("http://127.0.0.1:11434/v1/..%252fadmin"), "/v1/..%252fadmin isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/%252e%252e%252fapi/pull"), "/v1/%252e%252e%252fapi/pull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/..;/api/pull"), "/v1/..;/api/pull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/..%3b/api/pull"), "/v1/..%3b/api/pull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/%c0%ae%c0%ae%c0%afadmin"), "/v1/%c0%ae%c0%ae%c0%afadmin isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/..%e2%88%95admin"), "/v1/..%e2%88%95admin isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/..\u2215admin"), "/v1/..%E2%88%95admin isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/chat completions"), "/v1/chat%20completions isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/a,b!c"), "/v1/a,b!c isn't a model server's path."},
      {get("http://127.0.0.1:11434/api/v0/models/a=b"), "/api/v0/models/a=b isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/models/library~llama-3.1_8B:q4@main"),
       "http://127.0.0.1:11434/v1/models/library~llama-3.1_8B:q4@main"},
      // The query is the server's parameters, not its route: it goes out as parsed.
      {get("http://127.0.0.1:11434/v1/models?owner=a%20b;c&x=%2f"), "http://127.0.0.1:11434/v1/models?owner=a%20b;c&x=%2f"},
      // Dot segments, plain or encoded, are resolved by the parser: none reaches the server.
      {get("http://127.0.0.1:11434/v1/%2e%2e/api/pull"), "/api/pull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/.%2e/api/pull"), "/api/pull isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/./models"), "http://127.0.0.1:11434/v1/models"},
      {get("http://127.0.0.1:11434/v1/x/../models"), "http://127.0.0.1:11434/v1/models"},
      {get("http://127.0.0.1:11434/v1/.."), "/ isn't a model server's path."},
      {get("http://127.0.0.1:11434/v1/models/.."), "http://127.0.0.1:11434/v1/"},
      {get("http://localhost:11434/api/tags", "get"), "Only GET and POST."},
      {get("http://localhost:11434/api/tags", "PUT"), "Only GET and POST."},
      {get("garbage", "PUT"), "Not a URL."},
      {get("http://localhost:11434/v1/chat", "GET", std::string(8 << 20, 'a')), "http://localhost:11434/v1/chat"},
      {get("http://localhost:11434/v1/chat", "POST", std::string((8 << 20) + 1, 'a')), "The request is too large."},
      // Five million two-byte characters: ten million bytes.
      {get("http://localhost:11434/v1/chat", "POST", [] {
         std::string s;
         for (int i = 0; i < 5'000'000; ++i) s += "\u00e9";
         return s;
       }()),
       "The request is too large."},
  };
  for (const auto& c : cases) {
    auto checked = local_ai::check_model_request(c.request, kBuiltin);
    EXPECT_EQ(checked ? checked->href() : checked.message(), c.want) << c.request.url << " " << c.request.method;
  }
  // An added port is allowed like the built-in ones.
  EXPECT_TRUE(local_ai::check_model_request(get("http://localhost:9000/v1/x"), {11434, 9000}).ok());
}

TEST(LocalAiChecks, RequestArgumentIsReadStrictly) {
  auto read = [](const char* text) {
    const auto payload = nlohmann::json::parse(text);
    return local_ai::read_request_arg(&payload);
  };
  auto ok = read(R"({"req":{"url":"u","method":"POST","headers":[["a","1"],["a","2"]],"extra":1}})");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->headers, (os::Headers{{"a", "1"}, {"a", "2"}}));
  EXPECT_FALSE(ok->body);
  const std::string prefix = "invalid args `req` for command `local_ai_start`: ";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({})", "invalid args `req` for command `local_ai_start`: command local_ai_start missing required key req"},
      {R"({"req":{"method":"GET","headers":[]}})", prefix + "missing field `url`"},
      {R"({"req":{"url":1,"method":"GET","headers":[]}})", prefix + "invalid type: integer `1`, expected a string"},
      {R"({"req":{"url":"u","method":"GET","headers":[["a"]]}})", prefix + "invalid type: sequence, expected a pair of strings"},
      {R"({"req":{"url":"u","method":"GET","headers":[],"body":3}})", prefix + "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.message(), c.want) << c.text;
  }
}

TEST(LocalAiChecks, OnlyThreeRequestHeadersGoOutAndTheAnswerShowsVisibleOnes) {
  EXPECT_EQ(local_ai::forwarded_headers({{"content-type", "application/json"}, {"x-api-key", "k"},
                                         {"Authorization", "Bearer t"}, {"accept", "a"}, {"cookie", "c"},
                                         {"accept", "b"}}),
            (os::Headers{{"content-type", "application/json"}, {"Authorization", "Bearer t"}, {"accept", "a"},
                         {"accept", "b"}}));
  EXPECT_EQ(local_ai::response_headers({{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"X-Bin", "caf\xc3\xa9"},
                                        {"X-Twice", "1"}, {"X-Tab", "a\tb"}, {"X-Twice", "2"}}),
            (os::Headers{{"content-type", "text/plain"}, {"x-twice", "1"}, {"x-tab", "a\tb"}, {"x-twice", "2"}}));
}

// ---- the frame stream ----

TEST(LocalAiStream, ReadsJoinQueuedDataUpToOneMebibyteAndKeepTheEndForTheNextRead) {
  Stream stream(100);
  const std::string piece(65536, 'p');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(stream.push({FrameKind::Data, piece}));
  ASSERT_TRUE(stream.push({FrameKind::End, {}}));
  stream.close();
  auto first = stream.read(1s);
  EXPECT_EQ(first.bytes.size(), 1u + (1u << 20));
  EXPECT_FALSE(first.finished);
  EXPECT_EQ(stream.queued(), 5u);  // four pieces and the End
  auto second = stream.read(1s);
  EXPECT_EQ(second.bytes.size(), 1u + 4 * piece.size());
  EXPECT_EQ(stream.queued(), 0u);
  // The End met while joining answers the next read at once.
  const auto before = std::chrono::steady_clock::now();
  auto third = stream.read(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(third.bytes, kEnd);
  EXPECT_TRUE(third.finished);
  EXPECT_EQ(stream.read(1s).bytes, kNotOpen);
}

TEST(LocalAiStream, AQueueThatEndsWithoutItsEndReadsAsAnErrorNeverAsACompleteBody) {
  Stream ended;
  ASSERT_TRUE(ended.push({FrameKind::Data, "half"}));
  ended.close();
  EXPECT_EQ(ended.read(1s).bytes, data("half"));
  auto last = ended.read(1s);
  EXPECT_EQ(last.bytes, error_frame("The model server's answer ended before it was complete."));
  EXPECT_TRUE(last.finished);

  // Stopped while a read waits: the frames already queued first, then the reason.
  Stream stopped;
  ASSERT_TRUE(stopped.push({FrameKind::Data, "a"}));
  EXPECT_EQ(stopped.read(1s).bytes, data("a"));
  auto waiting = std::async(std::launch::async, [&] { return stopped.read(10s); });
  std::this_thread::sleep_for(50ms);
  stopped.stop("This request was cancelled.");
  EXPECT_EQ(waiting.get().bytes, error_frame("This request was cancelled."));
  EXPECT_FALSE(stopped.push({FrameKind::Data, "late"}));
}

TEST(LocalAiStream, ASilentStreamAnswersAnEmptyFrameAfterTheWaitAndStaysOpen) {
  Stream stream;
  auto answer = stream.read(100ms);
  EXPECT_EQ(answer.bytes, std::string(1, '\0'));
  EXPECT_FALSE(answer.finished);
  ASSERT_TRUE(stream.push({FrameKind::Error, "broken"}));
  EXPECT_EQ(stream.read(100ms).bytes, error_frame("broken"));
}

// ---- the proxy against model servers on loopback ----

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [s = seconds, b = base] { return b + std::chrono::seconds(s->load()); };
  }
};

struct ProxyFixture : ::testing::Test {
  ProxyFixture() {
    ProxyOptions options;
    options.read_wait = 400ms;
    options.connect_timeout = 2000ms;
    options.now = clock.fn();
    proxy = std::make_unique<Proxy>(options);
    ports = {11434, 1234, 8080, server.port()};
  }
  // The test's requests end with it, and their threads before the next test
  // begins: none is still closing what the next one measures.
  void TearDown() override {
    proxy->page_replaced();
    EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; }, 15s)) << "a transfer outlives its test";
  }
  std::string at(const std::string& path) const { return server.base_url() + path; }
  // Starts as the current page would.
  Result<uint64_t> start(Request request, std::optional<uint64_t> ticket = std::nullopt) {
    auto head = proxy->start(request, ports, "OmbriVuro/test", proxy->current_page(), ticket);
    if (!head) return head.error();
    return nlohmann::json::parse(*head)["id"].get<uint64_t>();
  }
  // Every read answer of a request until it ends.
  std::vector<std::string> read_all(uint64_t id) {
    std::vector<std::string> answers;
    for (int i = 0; i < 1000; ++i) {
      answers.push_back(proxy->read(id));
      if (answers.back().empty() || answers.back()[0] != '\0') break;
    }
    return answers;
  }
  static std::string body_of(const std::vector<std::string>& answers) {
    std::string body;
    for (const auto& a : answers) {
      if (!a.empty() && a[0] == '\0') body += a.substr(1);
    }
    return body;
  }

  TestServer server;  // outlives the proxy
  ManualClock clock;
  std::vector<uint16_t> ports;
  std::unique_ptr<Proxy> proxy;
};

TestResponse streamed(std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks, bool cut = false) {
  TestResponse r;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  r.chunks = std::move(chunks);
  r.cut_short = cut;
  return r;
}

TEST_F(ProxyFixture, AStreamedAnswerArrivesWholeWithTheHeadAndIdsCountOnlySuccessfulStarts) {
  server.route("POST", "/api/v0/chat", streamed({{0ms, "one "}, {30ms, "two "}, {30ms, "three"}}));
  TestResponse odd = TestResponse::text(302, "moved");
  odd.headers.insert(odd.headers.end(), {{"Location", "http://example.test/"}, {"Set-Cookie", "s=1"},
                                         {"X-Bin", "caf\xc3\xa9"}, {"X-Twice", "1"}, {"X-Twice", "2"}});
  server.route("GET", "/v1/odd", odd);

  Request chat = get(at("/api/v0/chat"), "POST", "{\"q\":1}");
  chat.headers = {{"content-type", "application/json"}, {"x-api-key", "k"}, {"Authorization", "Bearer t"},
                  {"user-agent", "page"}, {"origin", "https://ombri.test"}};
  auto head = proxy->start(chat, ports, "OmbriVuro/test");
  ASSERT_TRUE(head.ok()) << head.message();
  EXPECT_EQ(*head, R"({"id":1,"status":200,"headers":[["content-type","application/x-ndjson"],)"
                   R"(["transfer-encoding","chunked"],["connection","close"]]})");
  EXPECT_EQ(body_of(read_all(1)), "one two three");
  EXPECT_EQ(proxy->read(1), kNotOpen);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.body, "{\"q\":1}");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer t");
  EXPECT_EQ(sent.header("user-agent"), "OmbriVuro/test");
  EXPECT_FALSE(sent.header("x-api-key"));
  EXPECT_FALSE(sent.header("origin"));
  EXPECT_FALSE(sent.header("expect"));

  // Refused and failed starts use no id.
  EXPECT_EQ(start(get(at("/api/generate"))).message(), "/api/generate isn't a model server's path.");

  // A redirect is handed over, never followed; set-cookie and invisible values stay out.
  auto redirect = proxy->start(get(at("/v1/odd")), ports, "OmbriVuro/test");
  ASSERT_TRUE(redirect.ok()) << redirect.message();
  EXPECT_EQ(*redirect, R"({"id":2,"status":302,"headers":[["content-type","text/plain"],["location","http://example.test/"],)"
                       R"(["x-twice","1"],["x-twice","2"],["content-length","5"],["connection","close"]]})");
  EXPECT_EQ(body_of(read_all(2)), "moved");
  EXPECT_EQ(server.requests().size(), 2u);

  // A GET with a body sends it, with no content type of its own.
  server.route("GET", "/v1/models", TestResponse::json(200, "{}"));
  ASSERT_TRUE(start(get(at("/v1/models"), "GET", "hello")).ok());
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().body, "hello");
  EXPECT_FALSE(server.requests().back().header("content-type"));
}

TEST_F(ProxyFixture, NothingListeningNamesTheServerAsTheUrlWroteIt) {
  const uint16_t port = test::unused_port();
  ports.push_back(port);
  const std::string p = std::to_string(port);
  EXPECT_EQ(start(get("http://localhost:" + p + "/api/tags")).message(),
            "Nothing is answering on localhost:" + p + ". Start the model server, then try again.");
  EXPECT_EQ(start(get("http://[::1]:" + p + "/api/tags")).message(),
            "Nothing is answering on [::1]:" + p + ". Start the model server, then try again.");
  EXPECT_EQ(start(get("http://127.0.0.1:" + p + "/api/tags")).message(),
            "Nothing is answering on 127.0.0.1:" + p + ". Start the model server, then try again.");
  // A header value that cannot be sent fails the send, not the check.
  Request bad = get(at("/v1/x"));
  bad.headers = {{"authorization", "a\r\nX-Injected: 1"}};
  EXPECT_EQ(start(bad).message(), "Couldn't reach 127.0.0.1:" + std::to_string(server.port()) +
                                      ": the authorization header holds a character that can't be sent");
  EXPECT_EQ(server.requests().size(), 0u);
  // None of these used an id.
  server.route("GET", "/v1/x", TestResponse::text(200, "x"));
  EXPECT_EQ(*start(get(at("/v1/x"))), 1u);
  // "localhost" is the loopback addresses, and no proxy from the environment is used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto local = start(get("http://localhost:" + std::to_string(server.port()) + "/v1/x"));
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ASSERT_TRUE(local.ok()) << local.message();
  EXPECT_EQ(*local, 2u);
  EXPECT_EQ(server.requests().back().header("host"), "localhost:" + std::to_string(server.port()));
}

// A start waits for its head as long as its page does: the page's abort (by
// the start's ticket) ends it, and only its own ticket's.
TEST_F(ProxyFixture, AServerThatNeverAnswersKeepsItsStartUntilThePageGivesUpAndOneThatGoesQuietGetsEmptyFrames) {
  server.route("GET", "/v1/never", TestResponse::hanging());
  auto one = std::async(std::launch::async, [this] { return start(get(at("/v1/never")), 1); });
  auto two = std::async(std::launch::async, [this] { return start(get(at("/v1/never")), 2); });
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  proxy->cancel_start(1);
  EXPECT_EQ(one.get().message(), "This request was cancelled.");
  proxy->cancel_start(77);  // nobody's
  EXPECT_EQ(two.wait_for(300ms), std::future_status::timeout) << "a start ended that its page still waits for";
  proxy->cancel_start(2);
  EXPECT_EQ(two.get().message(), "This request was cancelled.");
  EXPECT_EQ(proxy->open_count(), 0u);
  EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; })) << "a connection stays open";

  server.route("GET", "/v1/slow", streamed({{0ms, "first"}, {1200ms, "second"}}));
  auto id = start(get(at("/v1/slow")));
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(proxy->read(*id), data("first"));
  EXPECT_EQ(proxy->read(*id), std::string(1, '\0'));  // the read wait passed
  EXPECT_EQ(proxy->open_count(), 1u);
  EXPECT_EQ(body_of(read_all(*id)), "second");
}

// The command reads a start's arguments on the task pool, so a page's abort sent
// right after its start often reaches the proxy first: that start still ends as
// it arrives, sending nothing, and a start raced by its cancel ends too. No
// connection, thread or descriptor stays behind.
TEST_F(ProxyFixture, ACancelThatComesBeforeItsStartEndsItAsItArrives) {
  server.route("GET", "/v1/never", TestResponse::hanging());
  server.route("GET", "/v1/ok", TestResponse::text(200, "ok"));
  const std::string cancelled = "This request was cancelled.";
  // How a start ended; one still waiting is ended by its page going, so the test goes on.
  auto ending = [&](std::future<Result<uint64_t>>& started) -> std::string {
    if (started.wait_for(5s) == std::future_status::ready) return started.get().message();
    proxy->page_replaced();
    return "still waiting: " + started.get().message();
  };
  auto starting = [&](uint64_t ticket) {
    return std::async(std::launch::async, [this, ticket] { return start(get(at("/v1/never")), ticket); });
  };
  // What this test opens is measured, not a count: one the test before it still
  // closes (its transfer's thread ends on its own) would move a count.
  const auto descriptors = open_descriptors();

  for (uint64_t ticket = 1; ticket <= 20; ++ticket) {
    proxy->cancel_start(ticket);
    auto started = starting(ticket);
    EXPECT_EQ(ending(started), cancelled) << ticket;
  }
  EXPECT_EQ(server.requests().size(), 0u) << "a cancelled start sent its request";
  for (uint64_t ticket = 21; ticket <= 80; ++ticket) {
    auto started = starting(ticket);
    proxy->cancel_start(ticket);
    EXPECT_EQ(ending(started), cancelled) << ticket;
  }
  EXPECT_EQ(proxy->open_count(), 0u);
  EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; })) << "a connection stays open";
  EXPECT_TRUE(eventually([&] { return opened_since(descriptors).empty(); }, 15s))
      << "still open: " << opened_since(descriptors);

  // Cancels of tickets no start names are held only so far, the oldest forgotten
  // first, and only for the page that sent them.
  const uint64_t first = 1000, last = first + local_ai::MAX_EARLY_CANCELS;
  for (uint64_t ticket = first; ticket <= last; ++ticket) proxy->cancel_start(ticket);
  EXPECT_TRUE(start(get(at("/v1/ok")), first).ok());
  EXPECT_EQ(start(get(at("/v1/ok")), last).message(), cancelled);
  proxy->cancel_start(5000);
  proxy->page_replaced();
  EXPECT_TRUE(start(get(at("/v1/ok")), 5000).ok());
}

// A page's abort can race its start's answer: a cancel by ticket that comes after
// the start came (answered, or refused) is no early cancel, and a later start
// naming the ticket goes ahead. In a new page the ticket is a new one.
TEST_F(ProxyFixture, ACancelAfterItsStartCameIsNotKeptForALaterStart) {
  server.route("GET", "/v1/ok", TestResponse::text(200, "ok"));
  const std::string cancelled = "This request was cancelled.";
  const std::string refused = "/api/generate isn't a model server's path.";
  auto id = start(get(at("/v1/ok")), 7);
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(body_of(read_all(*id)), "ok");
  proxy->cancel_start(7);
  auto again = start(get(at("/v1/ok")), 7);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(body_of(read_all(*again)), "ok");

  // Tickets whose starts came, in any order and more of them than the early
  // cancels kept, are all known as started.
  const uint64_t many = local_ai::MAX_EARLY_CANCELS + 44;
  auto refuse = [&](uint64_t ticket) { EXPECT_EQ(start(get(at("/api/generate")), ticket).message(), refused); };
  for (uint64_t ticket = 150; ticket >= 100; --ticket) refuse(ticket);
  for (uint64_t ticket = 151; ticket <= 100 + many; ++ticket) refuse(ticket);
  for (uint64_t ticket : {uint64_t{100}, uint64_t{150}, 100 + many}) {
    proxy->cancel_start(ticket);
    auto late = start(get(at("/v1/ok")), ticket);
    ASSERT_TRUE(late.ok()) << ticket << ": " << late.message();
    EXPECT_EQ(body_of(read_all(*late)), "ok");
  }

  proxy->page_replaced();
  proxy->cancel_start(7);
  EXPECT_EQ(start(get(at("/v1/ok")), 7).message(), cancelled);
  EXPECT_EQ(server.requests().size(), 5u);
}

// A model on a CPU can think for minutes before a non-streamed answer begins:
// only the connect is bounded, and a head later than the connect bound (and
// later than the 1.5 s this fixture once gave a head) is delivered.
TEST_F(ProxyFixture, AHeadThatComesAfterAnyFixedLimitStillArrives) {
  TestResponse thinking = TestResponse::text(200, "answer");
  thinking.delay = 2500ms;
  server.route("POST", "/v1/chat/completions", thinking);
  auto id = start(get(at("/v1/chat/completions"), "POST", "{}"));
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(body_of(read_all(*id)), "answer");
}

TEST_F(ProxyFixture, AServerThatDropsMidBodyIsAnErrorAfterTheDataItSent) {
  server.route("GET", "/v1/drop", streamed({{0ms, "partial"}}, true));
  auto id = start(get(at("/v1/drop")));
  ASSERT_TRUE(id.ok()) << id.message();
  auto answers = read_all(*id);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(body_of(answers), "partial");
  const std::string& last = answers.back();
  EXPECT_EQ(last.rfind(error_frame("The model server stopped: "), 0), 0u) << last;
  EXPECT_GT(last.size(), error_frame("The model server stopped: ").size());
  EXPECT_EQ(proxy->read(*id), kNotOpen);
}

TEST_F(ProxyFixture, CancelEndsAWaitingReadAsAnErrorAndClosesTheConnection) {
  server.route("GET", "/v1/long", streamed({{0ms, "a"}, {30s, "never"}}));
  ProxyOptions options;
  options.read_wait = 10s;
  proxy = std::make_unique<Proxy>(options);
  auto id = start(get(at("/v1/long")));
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(proxy->read(*id), data("a"));
  auto waiting = std::async(std::launch::async, [&] { return proxy->read(*id); });
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  proxy->cancel(*id);
  EXPECT_EQ(waiting.get(), error_frame("This request was cancelled."));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(proxy->read(*id), kNotOpen);
  proxy->cancel(*id);  // no longer open: nothing happens
  proxy->cancel(777);
  EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; })) << "the transfer still runs";
}

TEST_F(ProxyFixture, AnUnreadRequestStopsReadingAt64FramesAndLosesNothing) {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    chunks.emplace_back(0ms, piece);
    expected += piece;
  }
  server.route("GET", "/v1/many", streamed(chunks));
  auto id = start(get(at("/v1/many")));
  ASSERT_TRUE(id.ok()) << id.message();
  ASSERT_TRUE(eventually([&] { return proxy->queued(*id) == 64u; })) << proxy->queued(*id).value_or(0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(proxy->queued(*id), 64u);
  EXPECT_EQ(body_of(read_all(*id)), expected);
}

TEST_F(ProxyFixture, TwoReadsOfOneIdTakeTurnsAndNeverShareData) {
  server.route("GET", "/v1/two", streamed({{0ms, "A"}, {300ms, "B"}}));
  auto id = start(get(at("/v1/two")));
  ASSERT_TRUE(id.ok()) << id.message();
  ASSERT_TRUE(eventually([&] { return proxy->queued(*id) == 1u; }));
  auto one = std::async(std::launch::async, [&] { return proxy->read(*id); });
  auto two = std::async(std::launch::async, [&] { return proxy->read(*id); });
  std::vector<std::string> got = {one.get(), two.get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{data("A"), data("B")}));
}

TEST_F(ProxyFixture, EightRequestsAtOnceAndIdleOnesGoAfterTenMinutes) {
  server.route("GET", "/v1/hold", streamed({{0ms, "x"}, {30s, "never"}}));
  const std::string too_many = "Too many requests to the local model at once.";
  ASSERT_TRUE(start(get(at("/v1/hold"))).ok());  // id 1 at 0 s
  *clock.seconds = 300;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(start(get(at("/v1/hold"))).ok());  // ids 2..8 at 300 s
  EXPECT_EQ(start(get(at("/v1/hold"))).message(), too_many);
  *clock.seconds = 599;
  EXPECT_EQ(start(get(at("/v1/hold"))).message(), too_many);
  // Reading touches: id 1 read at 599 s stays another ten minutes.
  EXPECT_EQ(proxy->read(1), data("x"));
  *clock.seconds = 900;  // ids 2..8 idle for 600 s
  auto ninth = start(get(at("/v1/hold")));
  ASSERT_TRUE(ninth.ok()) << ninth.message();
  EXPECT_EQ(*ninth, 9u);
  EXPECT_EQ(proxy->open_count(), 2u);
  for (uint64_t id = 2; id <= 8; ++id) EXPECT_EQ(proxy->read(id), kNotOpen) << id;
  EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 2; })) << proxy->running_transfers();
  // A clock behind the entries measures nothing: they stay.
  *clock.seconds = -5000;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(start(get(at("/v1/hold"))).ok());
  EXPECT_EQ(start(get(at("/v1/hold"))).message(), too_many);
}

TEST_F(ProxyFixture, StartsStillWaitingForTheirHeadsCountAgainstTheCap) {
  server.route("GET", "/v1/never", TestResponse::hanging());
  std::vector<std::future<Result<uint64_t>>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [this] { return start(get(at("/v1/never"))); }));
  }
  ASSERT_TRUE(server.wait_for_requests(8, 5s));
  EXPECT_EQ(start(get(at("/v1/never"))).message(), "Too many requests to the local model at once.");
  // The page goes: its starts end at once, and there is room again.
  proxy->page_replaced();
  for (auto& w : waiting) EXPECT_EQ(w.get().message(), "This request was cancelled.");
  server.route("GET", "/v1/ok", TestResponse::text(200, "ok"));
  EXPECT_EQ(*start(get(at("/v1/ok"))), 1u);
}

// A page that goes takes its places at once, though its starts and reads still
// leave on their own threads: the new page's starts, sent the moment it stands,
// have every place. Several rounds, since each is a race the old page's threads
// usually lose.
TEST_F(ProxyFixture, ANewPageHasEveryPlaceWhileTheOldPagesStartsAndReadsStillLeave) {
  server.route("GET", "/v1/never", TestResponse::hanging());
  server.route("GET", "/v1/quiet", streamed({{30s, "never"}}));
  ProxyOptions options;
  options.read_wait = 10s;
  proxy = std::make_unique<Proxy>(options);
  const std::string too_many = "Too many requests to the local model at once.";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<Result<uint64_t>>> old_starts, fresh;
    std::vector<std::future<std::string>> old_reads;
    // Whatever happens, this round's requests end before their futures are waited for.
    struct EndRound {
      Proxy& proxy;
      ~EndRound() { proxy.page_replaced(); }
    } const end_round{*proxy};
    // The old page fills the cap: four starts waiting for their heads and four
    // reads waiting for a frame of its one open request.
    const size_t sent = server.requests().size();
    auto open = start(get(at("/v1/quiet")));
    ASSERT_TRUE(open.ok()) << open.message();
    for (int i = 0; i < 4; ++i) {
      old_starts.push_back(std::async(std::launch::async, [this] { return start(get(at("/v1/never"))); }));
      old_reads.push_back(std::async(std::launch::async, [&, id = *open] { return proxy->read(id); }));
    }
    ASSERT_TRUE(server.wait_for_requests(sent + 5, 5s));
    ASSERT_TRUE(eventually([&] { return proxy->waiting_reads() == 4u; })) << proxy->waiting_reads();
    ASSERT_EQ(start(get(at("/v1/quiet"))).message(), too_many);

    // The new page's starts wait, running, for the moment it stands.
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      fresh.push_back(std::async(std::launch::async, [&] {
        while (!go.load()) std::this_thread::yield();
        return start(get(at("/v1/quiet")));
      }));
    }
    proxy->page_replaced();
    go.store(true);
    for (auto& f : fresh) {
      auto got = f.get();
      EXPECT_TRUE(got.ok()) << got.message();
    }
    for (auto& s : old_starts) EXPECT_EQ(s.get().message(), "This request was cancelled.");
    for (auto& r : old_reads) {
      const std::string got = r.get();
      EXPECT_TRUE(got == error_frame("This request was cancelled.") || got == kNotOpen) << got;
    }
    proxy->page_replaced();
    EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; }, 15s)) << "a transfer still runs";
  }
}

TEST_F(ProxyFixture, ReadsAndStartsUnderWayNeverHoldMoreWorkersThanTheCap) {
  server.route("GET", "/v1/quiet", streamed({{30s, "never"}}));
  ProxyOptions options;
  options.read_wait = 10s;
  proxy = std::make_unique<Proxy>(options);
  auto id = start(get(at("/v1/quiet")));
  ASSERT_TRUE(id.ok()) << id.message();
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 8; ++i) reads.push_back(std::async(std::launch::async, [&] { return proxy->read(*id); }));
  ASSERT_TRUE(eventually([&] { return proxy->waiting_reads() == 8u; })) << proxy->waiting_reads();
  // Past the cap a read takes nothing and answers at once; a start is refused.
  EXPECT_EQ(proxy->read(*id), std::string(1, '\0'));
  EXPECT_EQ(start(get(at("/v1/quiet"))).message(), "Too many requests to the local model at once.");
  proxy->cancel(*id);
  for (auto& r : reads) {
    const std::string got = r.get();
    EXPECT_TRUE(got == error_frame("This request was cancelled.") || got == kNotOpen) << got;
  }
  EXPECT_EQ(proxy->waiting_reads(), 0u);
  // The stopped transfer's thread ends before the test does (it must not outlive it).
  EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; })) << "the transfer still runs";
}

TEST_F(ProxyFixture, ARequestEndsWithThePageThatAskedEvenWhileItStillStarts) {
  server.route("GET", "/v1/hold", streamed({{0ms, "x"}, {30s, "never"}}));
  server.route("GET", "/v1/late", TestResponse::hanging());
  const uint64_t old_page = proxy->current_page();
  auto open = start(get(at("/v1/hold")));
  ASSERT_TRUE(open.ok()) << open.message();
  auto starting = std::async(std::launch::async, [&] {
    return proxy->start(get(at("/v1/late")), ports, "OmbriVuro/test", old_page);
  });
  ASSERT_TRUE(server.wait_for_requests(2, 5s));

  proxy->page_replaced();
  EXPECT_EQ(proxy->read(*open), kNotOpen);
  EXPECT_EQ(starting.get().message(), "This request was cancelled.");
  EXPECT_EQ(proxy->open_count(), 0u);
  EXPECT_TRUE(eventually([&] { return proxy->running_transfers() == 0; })) << "a connection stays open";

  // A start its page asked for before it went sends nothing.
  const size_t sent = server.requests().size();
  EXPECT_EQ(proxy->start(get(at("/v1/hold")), ports, "OmbriVuro/test", old_page).message(), "This request was cancelled.");
  EXPECT_EQ(server.requests().size(), sent);

  // The new page's requests are its own.
  auto fresh = proxy->start(get(at("/v1/hold")), ports, "OmbriVuro/test", proxy->current_page());
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  EXPECT_EQ(proxy->read(nlohmann::json::parse(*fresh)["id"].get<uint64_t>()), data("x"));
}

// ---- the commands, as the dashboard calls them ----

// The program with the model server's port in its settings, called as the dashboard calls it.
struct Dashboard {
  explicit Dashboard(const TestServer& model, const std::function<void(app::AppOptions&)>& adjust = {})
      : f(test::test_hosts(), adjust) {
    std::ofstream(f.dir / "settings.json") << R"({"localAiPorts":[)" << model.port() << "]}";
    f.start();
  }
  desktop::SchemeResponse call(const std::string& command, const std::string& body) {
    return f.command(command, body, "https://ombri.test/app/", "https://ombri.test")
        ->wait(f.desktop, 15000)
        .value_or(desktop::SchemeResponse{});
  }
  test::AppFixture f;
};

TEST(LocalAiCommands, TheDashboardStartsReadsAndCancelsOnAPortFromTheSettings) {
  TestServer model;
  model.route("POST", "/v1/chat/completions", streamed({{0ms, "data: 1\n\n"}, {20ms, "data: 2\n\n"}}));
  Dashboard dashboard(model);
  test::AppFixture& f = dashboard.f;
  auto call = [&](const std::string& command, const std::string& body) { return dashboard.call(command, body); };
  const std::string url = model.base_url() + "/v1/chat/completions";
  auto started = call("local_ai_start", R"({"req":{"url":")" + url + R"(","method":"POST","headers":[],"body":"{}"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(nlohmann::json::parse(started.body)["id"], 1);
  std::string body;
  for (int i = 0; i < 20; ++i) {
    auto read = call("local_ai_read", R"({"id":1})");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.content_type, "application/octet-stream");
    if (read.body == kEnd) break;
    ASSERT_EQ(read.body[0], '\0');
    body += read.body.substr(1);
  }
  EXPECT_EQ(body, "data: 1\n\ndata: 2\n\n");
  auto cancelled = call("local_ai_cancel", R"({"id":1})");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_EQ(call("local_ai_read", R"({"id":1})").body, kNotOpen);

  // The port stops being allowed when the settings drop it.
  ASSERT_TRUE(f.app->settings().update([](shell::Settings& s) { s.localAiPorts.clear(); }).ok());
  auto refused = call("local_ai_start", R"({"req":{"url":")" + url + R"(","method":"POST","headers":[],"body":null}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Port " + std::to_string(model.port()) +
                              " isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.");
  // Only a bad id fails a read or a cancel.
  auto bad = call("local_ai_read", R"({"id":-1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid args `id` for command `local_ai_read`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(call("local_ai_cancel", R"({"id":"1"})").status, 400);
}

TEST(LocalAiCommands, ANewPageInTheMainWindowEndsTheOldPagesRequestsAndFreesTheirPlaces) {
  TestServer model;
  model.route("POST", "/v1/chat/completions", streamed({{0ms, "data: 1\n\n"}, {30s, "never"}}));
  Dashboard dashboard(model);
  test::AppFixture& f = dashboard.f;
  auto call = [&](const std::string& command, const std::string& body) { return dashboard.call(command, body); };
  const std::string start = R"({"req":{"url":")" + model.base_url() +
                            R"(/v1/chat/completions","method":"POST","headers":[],"body":"{}"}})";
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(call("local_ai_start", start).status, 200) << i;
  EXPECT_EQ(call("local_ai_start", start).body, "Too many requests to the local model at once.");

  // The dashboard reloads: its streams end and their places are free again.
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
  for (int id = 1; id <= 8; ++id) EXPECT_EQ(call("local_ai_read", R"({"id":)" + std::to_string(id) + "}").body, kNotOpen);
  for (int i = 9; i <= 16; ++i) {
    auto again = call("local_ai_start", start);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(nlohmann::json::parse(again.body)["id"], i);
  }
  // A deck window's pages are not the dashboard's: its loads end nothing.
  ASSERT_TRUE(f.desktop.create_window(f.app->window_options("vuro", "https://decks.ombri.test/@a/b/")).ok());
  ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/@a/c/"));
  EXPECT_EQ(call("local_ai_read", R"({"id":9})").body, data("data: 1\n\n"));
}

// A start whose body is above 64 KiB is read on the task pool and runs on the
// main thread later. With the pool busy (eight starts waiting on a model server
// that never answers) the dashboard sends four such starts and reloads at once:
// they belong to the page that sent them and go with it, sending nothing and
// answering nobody, and the new page has all eight places.
TEST(LocalAiCommands, LargeStartsReadWhileTheirPageReloadsGoWithThatPage) {
  TestServer model;
  model.route("POST", "/v1/chat/completions", TestResponse::hanging());
  model.route("GET", "/v1/models", streamed({{0ms, "x"}, {30s, "never"}}));
  Dashboard dashboard(model, [](app::AppOptions& o) { o.workers = app::AppOptions{}.workers; });
  test::AppFixture& f = dashboard.f;
  auto start = [&](const std::string& method, const std::string& path, const std::string& body, int ticket) {
    return f.command("local_ai_start",
                     R"({"req":{"url":")" + model.base_url() + path + R"(","method":")" + method +
                         R"(","headers":[],"body":)" + body + R"(},"ticket":)" + std::to_string(ticket) + "}",
                     "https://ombri.test/app/", "https://ombri.test");
  };
  auto dropped = [](const std::shared_ptr<desktop::FakeResponse>& call) {
    std::lock_guard lock(call->mu);
    return call->dropped && !call->response;
  };
  auto chats = [&] {
    const auto requests = model.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.path == "/v1/chat/completions"; });
  };
  std::vector<std::shared_ptr<desktop::FakeResponse>> busy, large, fresh;
  for (int ticket = 1; ticket <= 8; ++ticket) busy.push_back(start("POST", "/v1/chat/completions", "\"{}\"", ticket));
  ASSERT_TRUE(model.wait_for_requests(8, 15s));
  const std::string body = "\"" + std::string(100'000, 'a') + "\"";
  for (int ticket = 9; ticket <= 12; ++ticket) large.push_back(start("POST", "/v1/chat/completions", body, ticket));
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));

  for (auto& call : busy) {
    auto answer = call->wait(f.desktop, 15000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "This request was cancelled.");
  }
  // The large ones' arguments are read meanwhile, and their rows come to run.
  ASSERT_TRUE(eventually(
      [&] {
        f.desktop.drain();
        return std::all_of(large.begin(), large.end(), dropped) || chats() == 8 + std::ssize(large);
      },
      15s));
  for (int ticket = 1; ticket <= 8; ++ticket) fresh.push_back(start("GET", "/v1/models", "null", ticket));
  for (auto& call : fresh) {
    auto answer = call->wait(f.desktop, 15000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  for (auto& call : large) EXPECT_TRUE(dropped(call)) << "a large start of the old page ran";
  EXPECT_EQ(chats(), 8) << "a large start of the old page was sent";
  // The old page's connections close; the new page's eight stay.
  EXPECT_TRUE(eventually([&] { return model.open_connections() == 8u; }, 15s)) << model.open_connections();
}

// A start waits for its head as long as the dashboard does, holding one of the
// pool's workers for local AI: the program's own work still runs beside eight
// of them; the page's abort (by ticket) ends one, and closing the main window the rest.
TEST(LocalAiCommands, StartsWaitAsLongAsTheirPageWithoutStarvingOtherWork) {
  TestServer model;
  model.route("POST", "/v1/chat/completions", TestResponse::hanging());
  Dashboard dashboard(model, [](app::AppOptions& o) { o.workers = app::AppOptions{}.workers; });
  test::AppFixture& f = dashboard.f;
  auto start = [&](int ticket) {
    return f.command("local_ai_start", R"({"req":{"url":")" + model.base_url() +
                                           R"(/v1/chat/completions","method":"POST","headers":[],"body":"{}"},"ticket":)" +
                                           std::to_string(ticket) + "}",
                     "https://ombri.test/app/", "https://ombri.test");
  };
  std::vector<std::shared_ptr<desktop::FakeResponse>> starts;
  for (int ticket = 1; ticket <= 8; ++ticket) starts.push_back(start(ticket));
  ASSERT_TRUE(model.wait_for_requests(8, 5s));
  EXPECT_EQ(dashboard.call("offline_list", "{}").status, 200);
  EXPECT_EQ(dashboard.call("local_ai_start", R"({"req":{"url":")" + model.base_url() +
                                                 R"(/v1/chat/completions","method":"POST","headers":[],"body":"{}"}})")
                .body,
            "Too many requests to the local model at once.");

  EXPECT_EQ(dashboard.call("local_ai_cancel", R"({"ticket":3})").body, "null");
  auto ended = starts[2]->wait(f.desktop, 5000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->body, "This request was cancelled.");
  EXPECT_EQ(dashboard.call("local_ai_cancel", R"({"ticket":"3"})").body,
            "invalid args `ticket` for command `local_ai_cancel`: invalid type: string \"3\", expected u64");
  EXPECT_FALSE(starts[0]->wait(f.desktop, 200)) << "a start ended that its page still waits for";

  f.desktop.close("main");
  for (int i : {0, 1, 3, 4, 5, 6, 7}) {
    auto answer = starts[i]->wait(f.desktop, 5000);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "This request was cancelled.") << i;
  }
}

}  // namespace
}  // namespace vuro
