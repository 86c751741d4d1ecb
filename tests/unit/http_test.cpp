/*
 * Tests for HttpClient and launcher_state_json, run against TestServer instances on loopback whose
 * routes return fixed, delayed, chunked, cut-short or never-answering responses. Every failure
 * comes back as a Result whose message is a sentence; the tests match those sentences exactly or
 * by a fragment. Streaming, cancel and stop go through the Request callbacks (on_body,
 * on_response, on_broken, on_failed) and a StopSignal. Where a transfer must be interrupted, send
 * runs on a std::async thread while the test thread stops it.
 */
#include "net/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc_sockets.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using vuro::net::HttpClient;
using vuro::test::TestRequest;
using vuro::test::TestResponse;
using vuro::test::TestServer;

namespace {

using Clock = std::chrono::steady_clock;

std::string state_json(const std::string& origin, bool online) {
  return std::string("{\"vuroHost\":\"") + origin + "\",\"online\":" + (online ? "true" : "false") +
         ",\"version\":\"0.3.1\"}";
}

// Only the status decides: 404, a 302 and a 200 with a non-JSON body are all online, while 500 and
// 503 are offline whatever their body says.
TEST(LauncherState, OnlineWhenTheHealthCheckAnswersBelow500) {
  struct Case {
    int status;
    std::string body;
    bool online;
  };
  const std::vector<Case> cases = {
      {404, "", true},
      {200, "{\"ok\":true}", true},
      {200, "not json at all", true},
      {302, "", true},  // a redirect to a page that is not there
      {500, "", false},
      {503, "down for maintenance", false},
  };
  HttpClient client("0.3.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets a fresh server, so no route or recorded request carries over from the case
    // before.
    TestServer deck;
    // The 302 route needs a lambda because it adds a Location header that TestResponse::text
    // cannot set. "/elsewhere" has no route, yet the case still expects online.
    if (c.status == 302) {
      deck.route("GET", "/api/health", [](const TestRequest&) {
        TestResponse r;
        r.status = 302;
        r.headers.emplace_back("Location", "/elsewhere");
        return r;
      });
    } else {
      deck.route("GET", "/api/health", TestResponse::text(c.status, c.body));
    }
    // The host is passed with a trailing "/", but the reported vuroHost is base_url() without it.
    EXPECT_EQ(vuro::net::launcher_state_json(client, deck.base_url() + "/", "0.3.1"),
              state_json(deck.base_url(), c.online));
  }
}

TEST(LauncherState, HealthRequestCarriesTheUserAgentAndIgnoresTrailingSlashes) {
  TestServer deck;
  deck.route("GET", "/api/health", TestResponse::text(200, "ok"));
  HttpClient client("0.3.1");
  // Three suffixes give one request each, which is why exactly three are seen below. Each request
  // has target "/api/health" and User-Agent "OmbriVuro/" followed by the version.
  for (const std::string suffix : {"", "/", "///"}) {
    EXPECT_EQ(vuro::net::launcher_state_json(client, deck.base_url() + suffix, "0.3.1"),
              state_json(deck.base_url(), true));
  }
  auto seen = deck.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const TestRequest& r : seen) {
    EXPECT_EQ(r.target, "/api/health");
    EXPECT_EQ(r.header("User-Agent").value_or(""), "OmbriVuro/0.3.1");
  }
}

TEST(LauncherState, SilentHostCountsAsOfflineAfterTheProbeTimeout) {
  TestServer deck;
  // The route never answers, so only the probe's own timeout can end the check. The 4 s to 10 s
  // bounds are where that timeout is expected to lie.
  deck.route("GET", "/api/health", TestResponse::hanging());
  HttpClient client("0.3.1");
  auto start = Clock::now();
  EXPECT_EQ(vuro::net::launcher_state_json(client, deck.base_url(), "0.3.1"), state_json(deck.base_url(), false));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 10s);
}

TEST(LauncherState, NothingListeningIsOffline) {
  // Nothing listens on unused_port(), so the connection is refused and the host counts as offline.
  // An empty host still yields a well-formed state with vuroHost "".
  const std::string origin = "http://127.0.0.1:" + std::to_string(vuro::test::unused_port());
  HttpClient client("0.3.1");
  EXPECT_EQ(vuro::net::launcher_state_json(client, origin, "0.3.1"), state_json(origin, false));
  EXPECT_EQ(vuro::net::launcher_state_json(client, "", "0.3.1"),
            "{\"vuroHost\":\"\",\"online\":false,\"version\":\"0.3.1\"}");
}

// get follows the redirect and carries the Location query over to the final request. Header lookup
// ignores case ("x-deck" finds "X-Deck"), and only the last response's headers are kept, so
// Location is gone.
TEST(HttpClient, GetReturnsStatusHeadersAndTheFinalBodyAfterRedirects) {
  TestServer server;
  server.route("GET", "/old", [](const TestRequest&) {
    TestResponse r = TestResponse::text(301, "moved");
    r.headers.emplace_back("Location", "/new?x=1");
    return r;
  });
  server.route("GET", "/new", [](const TestRequest& req) {
    TestResponse r = TestResponse::json(200, "{\"query\":\"" + req.query + "\"}");
    r.headers.emplace_back("X-Deck", "yes");
    return r;
  });
  HttpClient client("9.9.9");
  auto r = client.get(server.base_url() + "/old");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"query\":\"x=1\"}");
  EXPECT_EQ(r->header("x-deck").value_or(""), "yes");
  EXPECT_EQ(r->header("content-type").value_or(""), "application/json");
  EXPECT_FALSE(r->header("Location").has_value());  // only the final response's headers
}

// get_head returns once the head arrives, with an empty body. The 10 s bound sits well below the
// 20 s pause before the rest of the body.
TEST(HttpClient, HeadOnlyGetDoesNotWaitForTheBody) {
  TestServer server;
  server.route("GET", "/big", [](const TestRequest&) {
    TestResponse r;
    r.status = 404;
    // Headers at once, the body only after a long pause.
    r.chunks = {{0ms, "first"}, {20s, "never read"}};
    return r;
  });
  HttpClient client("0.3.1");
  auto start = Clock::now();
  auto r = client.get_head(server.base_url() + "/big");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body.empty());
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClient, StreamsBodiesAndSendsRequestBodies) {
  TestServer server;
  server.route("GET", "/stream", [](const TestRequest&) {
    TestResponse r;
    r.chunks = {{0ms, "one,"}, {30ms, "two,"}, {30ms, "three"}};
    return r;
  });
  server.route("POST", "/echo", [](const TestRequest& req) {
    return TestResponse::text(201, req.method + " " + req.header("Content-Type").value_or("") + " " + req.body);
  });
  HttpClient client("0.3.1");

  std::string streamed;
  vuro::net::Request stream;
  stream.url = server.base_url() + "/stream";
  // When on_body is set, chunks go to it and the result's body stays empty. An on_body that
  // returns false cancels the transfer, and the message then contains "cancelled".
  stream.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto r = client.send(stream);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(streamed, "one,two,three");
  EXPECT_TRUE(r->body.empty());

  stream.on_body = [](std::string_view) { return false; };
  auto cancelled = client.send(stream);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.message().find("cancelled"), std::string::npos) << cancelled.message();

  vuro::net::Request post;
  post.method = "POST";
  post.url = server.base_url() + "/echo";
  post.headers = {{"Content-Type", "application/json"}};
  // The body holds a backslash followed by "u0000" as text, not a NUL byte, and the echo returns
  // it unchanged.
  post.body = std::string("{\"a\":\"b\\u0000\"}");
  auto p = client.send(post);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "POST application/json {\"a\":\"b\\u0000\"}");
}

TEST(HttpClient, FailuresAreSentencesNotResponses) {
  TestServer server;
  server.route("GET", "/slow", [](const TestRequest&) {
    TestResponse r = TestResponse::text(200, "late");
    r.delay = 3s;
    return r;
  });
  server.route("GET", "/large", TestResponse::text(200, std::string(4096, 'x')));
  HttpClient client("0.3.1");

  // A 200 ms timeout against a 3 s delay. The rfind(prefix, 0) == 0 check tests that the message
  // starts with "The request to <base> failed: ".
  auto slow = client.get(server.base_url() + "/slow", 200ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.message().rfind("The request to " + server.base_url() + " failed: ", 0), 0u) << slow.message();

  vuro::net::Request large;
  large.url = server.base_url() + "/large";
  // The 4096-byte body exceeds max_body_bytes, and the limit appears in the message.
  large.max_body_bytes = 1000;
  auto big = client.send(large);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.message().find("larger than 1000 bytes"), std::string::npos) << big.message();

  EXPECT_EQ(client.get("not a url").message(), "The address of the request is not a valid URL.");
  EXPECT_EQ(client.get("file:///etc/passwd").message(), "Only http and https addresses can be requested, not file.");

  vuro::net::Request injected;
  injected.url = server.base_url() + "/large";
  // A CR LF inside a header value fails the send.
  injected.headers = {{"X-A", "1\r\nX-Evil: 2"}};
  EXPECT_FALSE(client.send(injected).ok());
}

TEST(HttpClient, ABodyThatBreaksOffStillTellsTheStatusItCameWith) {
  TestServer server;
  const uint16_t closed = vuro::test::unused_port();
  // A head that promises more than the body brings, with some body or none at all.
  auto cut = [](int status, std::string body) {
    TestResponse r = TestResponse::text(status, std::move(body));
    // Content-Length promises 100 bytes but fewer arrive, so the body breaks off after the head
    // has already been passed to on_response.
    r.headers.emplace_back("Content-Length", "100");
    return r;
  };
  server.route("GET", "/some", cut(200, "{\"code\""));
  server.route("GET", "/none", cut(404, ""));
  // A redirect to where nothing answers: the 302 is no answer to the request.
  TestResponse away = TestResponse::text(302, "");
  // The 302 sends the client to a closed port. In that case on_response and on_broken are never
  // called, and status stays at its 0 sentinel.
  away.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(closed) + "/");
  server.route("GET", "/away", away);
  HttpClient client("0.3.1");
  struct Case {
    std::string path;
    long status;  // 0: on_response is never called
  } cases[] = {{"/some", 200}, {"/none", 404}, {"/away", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    long status = 0;
    std::string why;
    vuro::net::Request request;
    request.url = server.base_url() + c.path;
    request.on_response = [&](long s, const vuro::os::Headers&) {
      status = s;
      return true;
    };
    request.on_broken = [&](std::string_view w) { why = w; };
    auto r = client.send(request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(why.empty(), c.status == 0) << why;
    // When the body broke off, the reason given to on_broken also appears in the final message.
    if (c.status != 0) EXPECT_NE(r.message().find(why), std::string::npos) << r.message();
  }
}

TEST(HttpClient, AStopSignalEndsATransferMidBodyAndBeforeItStarts) {
  TestServer server;
  server.route("GET", "/slow", [](const TestRequest&) {
    TestResponse r;
    r.chunks = {{0ms, "first,"}, {60s, "never"}};
    return r;
  });
  HttpClient client("0.3.1");

  vuro::net::StopSignal stop;
  std::promise<void> first_chunk;
  std::string streamed;
  std::vector<vuro::net::Failure> failures;
  vuro::net::Request request;
  request.url = server.base_url() + "/slow";
  // The stop must be what ends the transfer: failures must equal exactly {Stopped}, so the 0 ms
  // timeout does not cut it short here.
  request.timeout = 0ms;
  request.stop = &stop;
  request.on_body = [&](std::string_view chunk) {
    if (streamed.empty()) first_chunk.set_value();
    streamed += chunk;
    return true;
  };
  request.on_failed = [&](vuro::net::Failure failure, std::string_view) { failures.push_back(failure); };
  auto sending = std::async(std::launch::async, [&] { return client.send(request); });
  // Waiting for the first chunk makes the stop land mid-body rather than before the transfer
  // starts.
  first_chunk.get_future().wait();
  stop.stop();  // from another thread, while the transfer waits for the next chunk
  auto stopped = sending.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.message().find("stopped"), std::string::npos) << stopped.message();
  EXPECT_EQ(streamed, "first,");
  EXPECT_EQ(failures, std::vector<vuro::net::Failure>{vuro::net::Failure::Stopped});

  // A signal stopped already ends the next request before any byte moves.
  const size_t asked = server.requests().size();
  failures.clear();
  streamed.clear();
  auto again = client.send(request);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(failures, std::vector<vuro::net::Failure>{vuro::net::Failure::Stopped});
  EXPECT_TRUE(streamed.empty());
  EXPECT_EQ(server.requests().size(), asked);
}

// A transfer's connection is close-on-exec: a process started while it is open
// (a web process, the browser) gets no copy that would hold it open.
TEST(HttpClient, AnOpenTransfersConnectionIsClosedOnExec) {
  TestServer server;
  server.route("GET", "/never", TestResponse::hanging());
  HttpClient client("0.3.1");
  vuro::net::StopSignal stop;
  vuro::net::Request request;
  request.url = server.base_url() + "/never";
  request.timeout = 0ms;
  request.stop = &stop;
  auto sending = std::async(std::launch::async, [&] { return client.send(request); });
  // Waiting until the server has seen the request ensures the connection exists before its
  // descriptor is looked up.
  ASSERT_TRUE(server.wait_for_requests(1, 10s));

  // Looked at while the transfer still holds its connection.
  const auto fds = vuro::test::socket_fds_of(::getpid(), vuro::test::tcp_inodes_to(server.port()));
  // The flags are read while the transfer is still open. The value is -1 unless exactly one
  // descriptor was found, and the assertions below tell those cases apart.
  const int flags = fds && fds->size() == 1 ? ::fcntl(fds->front(), F_GETFD) : -1;
  // The stop and get come before any ASSERT. The route never answers and the timeout is 0 ms, so
  // an early return would leave the async future's destructor waiting forever.
  stop.stop();
  EXPECT_FALSE(sending.get().ok());
  ASSERT_TRUE(fds);
  ASSERT_EQ(fds->size(), 1u) << "the transfer's connection is not among this process's descriptors";
  ASSERT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fds->front();
}

}  // namespace
