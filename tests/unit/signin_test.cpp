// The desktop sign-in against a deck host on loopback, with the clock and the
// poll timer in the test's hands.

#include "signin/signin.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signin/handshake.hpp"
#include "support/test_server.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
using test::TestRequest;
using test::TestResponse;
using test::TestServer;

// Records what the sign-in hands on; poll ticks wait until the test runs them.
struct RecordingEffects final : signin::Effects {
  // Guards every recorded list, the tick queue and the clock; each override and each fixture
  // helper takes it before touching them.
  std::mutex mutex;
  std::vector<std::string> events, opened, loaded;
  // Each scheduled poll as its delay and callback, oldest first. Nothing runs until the fixture's
  // tick() pops the front, so the test decides when, and whether, a poll happens.
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> ticks;
  // The fake time now() returns. It starts 1000 hours past the steady clock's epoch and moves only
  // when a test adds to it, as the deadline test adds 59s and then 2s.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + 1000h;

  void emit(std::string payload) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(payload));
  }
  void open_browser(std::string url) override {
    std::lock_guard lock(mutex);
    opened.push_back(std::move(url));
  }
  void show_main_and_load(std::string url) override {
    std::lock_guard lock(mutex);
    loaded.push_back(std::move(url));
  }
  // Queues instead of waiting, so the delay is only recorded for tests to compare, such as 3s for
  // an interval of 3.
  void after(std::chrono::milliseconds delay, std::function<void()> tick) override {
    std::lock_guard lock(mutex);
    ticks.emplace_back(delay, std::move(tick));
  }
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex);
    return clock;
  }
};

// Builds a start answer with snake_case fields. The default poll value holds a slash, space, plus
// and ampersand so the poll query shows them form-encoded. verify_url points elsewhere, and the
// tests expect the approval address to come from the loopback host instead.
std::string started(const std::string& code, uint64_t expires_in = 600, uint64_t interval = 3,
                    const std::string& poll = "p/1 +&") {
  return R"({"code":")" + code + R"(","poll":")" + poll + R"(","verify_url":"https://elsewhere.test/x","expires_in":)" +
         std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) + "}";
}

// Each test gets a fresh loopback host that answers start with code ABCD-EF23 and every poll with
// 202, and a sign-in wired to recording effects; tests re-route either path to change the answers.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("ABCD-EF23")));
    host.route("GET", "/api/v1/desktop/poll", TestResponse::text(202, ""));
    // The loopback server comes first; AStartThatGetsNoAnswerNamesTheHost later points its
    // vuro_host field at an unused port.
    hosts = {*url::Url::parse(host.base_url() + "/"), *url::Url::parse("https://decks.ombri.test/")};
    net::HttpClientOptions options{"OmbriVuro/test", 2000ms, 5000ms};
    sign_in = std::make_shared<signin::SignIn>(hosts, std::make_shared<net::HttpClient>(options), effects,
                                               "Ombri Vuro on desk (Linux)");
  }

  // Ticks never run hold the sign-in, which holds the effects: drop them first.
  ~SignInTest() override {
    // Swapping under the lock and letting unrun die at the end of the destructor destroys the
    // queued callbacks, and the sign-in they hold, after the mutex is released.
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> unrun;
    {
      std::lock_guard lock(effects->mutex);
      unrun.swap(effects->ticks);
    }
  }

  // Runs the oldest scheduled poll; false when none is waiting.
  bool tick() {
    // The callback is moved out and popped under the lock but run after releasing it, because a
    // poll calls after() and emit(), which lock the same non-recursive mutex.
    std::function<void()> next;
    {
      std::lock_guard lock(effects->mutex);
      if (effects->ticks.empty()) return false;
      next = std::move(effects->ticks.front().second);
      effects->ticks.pop_front();
    }
    next();
    return true;
  }
  size_t pending_ticks() {
    std::lock_guard lock(effects->mutex);
    return effects->ticks.size();
  }
  size_t polls() const {
    size_t n = 0;
    // Counts only poll requests, so start requests made in the same test never add to it.
    for (const auto& r : host.requests()) n += r.path == "/api/v1/desktop/poll";
    return n;
  }
  // The approval address the sign-in is expected to open and report, built from the loopback base
  // URL and the code, never from the host's verify_url.
  std::string approval(const std::string& code) const { return host.base_url() + "/app/desktop?code=" + code; }
  // The payload emitted right after a successful start, with camelCase keys, unlike the host's
  // answer.
  std::string waiting(const std::string& code) const {
    return R"({"code":")" + code + R"(","state":"waiting","verifyUrl":")" + approval(code) + R"("})";
  }

  TestServer host;
  web::Hosts hosts;
  std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>();
  std::shared_ptr<signin::SignIn> sign_in;
};

TEST_F(SignInTest, StartTellsTheHostThisDeviceOpensTheApprovalPageAndWaits) {
  // A 201 answer counts as success for start, just as 200 does.
  host.route("POST", "/api/v1/desktop/start", TestResponse::json(201, started("ABCD-EF23", 600, 3)));
  auto answer = sign_in->start();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, R"({"code":"ABCD-EF23","verifyUrl":")" + approval("ABCD-EF23") + R"(","expiresIn":600})");

  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"j({"device":"Ombri Vuro on desk (Linux)"})j");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(effects->opened, std::vector<std::string>{approval("ABCD-EF23")});
  EXPECT_EQ(effects->events, std::vector<std::string>{waiting("ABCD-EF23")});
  // Exactly one poll is queued, at the host's interval of 3 seconds.
  ASSERT_EQ(pending_ticks(), 1u);
  EXPECT_EQ(effects->ticks.front().first, 3s);

  // The poll sends the code and the poll value back, form-encoded, and goes on while the host says 202.
  ASSERT_TRUE(tick());
  ASSERT_EQ(polls(), 1u);
  // p/1 +& becomes p%2F1+%2B%26: the slash, plus and ampersand are percent-encoded and the space
  // turns into a plus.
  EXPECT_EQ(host.requests().back().query, "code=ABCD-EF23&poll=p%2F1+%2B%26");
  EXPECT_EQ(pending_ticks(), 1u);
  // While the attempt waits, reopen opens the same approval page a second time.
  EXPECT_TRUE(sign_in->reopen().ok());
  EXPECT_EQ(effects->opened.size(), 2u);
}

TEST_F(SignInTest, StartKeepsTheCodesLifetimeAndPollPeriodWithinBounds) {
  struct Case {
    uint64_t expires_in, interval, lifetime;
    std::chrono::milliseconds period;
  } cases[] = {{0, 0, 60, 1s}, {5000, 11, 1800, 10s}, {600, 3, 600, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("ABCD-EF23", c.expires_in, c.interval)));
    auto answer = sign_in->start();
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_NE(answer->find("\"expiresIn\":" + std::to_string(c.lifetime) + "}"), std::string::npos) << *answer;
    // back() is this case's tick, since ticks from earlier cases stay queued.
    EXPECT_EQ(effects->ticks.back().first, c.period);
  }
}

TEST_F(SignInTest, AFailedStartSaysWhyAndChangesNothing) {
  struct Case {
    int status;
    std::string body, sentence;
  } cases[] = {
      {429, started("ABCD-EF23"), "Too many sign-in attempts. Wait a minute and try again."},
      {404, "", "The host answered 404 Not Found to the sign-in."},
      {503, "", "The host answered 503 Service Unavailable to the sign-in."},
      {302, "", "The host answered 302 Found to the sign-in."},
      {200, "not json", "The host's answer didn't parse: "},
      {200, R"({"code":"ABCD-EF23","poll":"p","expires_in":60,"interval":1})", "The host's answer didn't parse: "},
      {200, R"({"code":"ABCD-EF23","poll":"p","verify_url":"v","expires_in":60.5,"interval":1})",
       "The host's answer didn't parse: "},
      {200, R"({"code":"ABCD-EF23","poll":"p","verify_url":"v","expires_in":-60,"interval":1})",
       "The host's answer didn't parse: "},
      {200, R"({"code":"ABCD-EF23","code":"ABCD-EF24","poll":"p","verify_url":"v","expires_in":60,"interval":1})",
       "The host's answer didn't parse: "},
      {200, std::string(70 * 1024, ' '), "The host's answer didn't parse: the answer is larger than 65536 bytes"},
      {200, started("abcd-ef23"), "The host sent a malformed sign-in code."},
      {200, started("ABCD-EF2O"), "The host sent a malformed sign-in code."},
      {200, started("ABCD-EF21"), "The host sent a malformed sign-in code."},
      {200, started("ABCDEF234"), "The host sent a malformed sign-in code."},
      {200, started("ABC-DEF234"), "The host sent a malformed sign-in code."},
      {200, started("ABCD-EF234"), "The host sent a malformed sign-in code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body.substr(0, 120));
    host.route("POST", "/api/v1/desktop/start", TestResponse::json(c.status, c.body));
    auto answer = sign_in->start();
    ASSERT_FALSE(answer.ok());
    // Checked by prefix only, since rfind at position 0 matches the start, so parse errors may add
    // the parser's detail after the colon.
    EXPECT_EQ(answer.message().rfind(c.sentence, 0), 0u) << answer.message();
  }
  // Checked once after all cases: no failed start emitted, opened a browser, queued a poll or left
  // an attempt to reopen.
  EXPECT_TRUE(effects->events.empty());
  EXPECT_TRUE(effects->opened.empty());
  EXPECT_EQ(pending_ticks(), 0u);
  EXPECT_EQ(sign_in->reopen().message(), "There is no sign-in in progress.");
}

TEST_F(SignInTest, AStartThatGetsNoAnswerNamesTheHost) {
  // Nothing listens on an unused loopback port, so the connection fails, and the message names the
  // host by address without the port.
  hosts.vuro_host = *url::Url::parse("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/");
  signin::SignIn offline(hosts, std::make_shared<net::HttpClient>(net::HttpClientOptions{"t", 2000ms, 5000ms}),
                         effects, "d");
  EXPECT_EQ(offline.start().message(), "Couldn't reach 127.0.0.1. Check your connection.");
}

// A Content-Length 100 bytes past the body makes the read end early. A 2xx status still reports a
// parse error with detail after the prefix, while other statuses are reported by status as for a
// whole answer.
TEST_F(SignInTest, AStartAnswerWhoseBodyBreaksOffIsJudgedByItsStatus) {
  struct Case {
    int status;
    std::string body, sentence;
  } cases[] = {
      {200, R"({"code":"ABCD-EF23","po)", "The host's answer didn't parse: "},
      {201, "", "The host's answer didn't parse: "},
      {404, "Not he", "The host answered 404 Not Found to the sign-in."},
      {503, "", "The host answered 503 Service Unavailable to the sign-in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The head promises more than the body brings, then the connection closes.
    TestResponse cut = TestResponse::json(c.status, c.body);
    cut.headers.emplace_back("Content-Length", std::to_string(c.body.size() + 100));
    host.route("POST", "/api/v1/desktop/start", cut);
    auto answer = sign_in->start();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message().rfind(c.sentence, 0), 0u) << answer.message();
    // The message must say more than the bare parse prefix, even for 201 with an empty body.
    EXPECT_GT(answer.message().size(), std::string("The host's answer didn't parse: ").size()) << answer.message();
  }
  EXPECT_TRUE(effects->events.empty());
  EXPECT_EQ(pending_ticks(), 0u);
}

// Poll outcomes by status: 200 approves and loads the completion address, 202 and the 5xx cases
// keep polling, 403 denies, 410 expires, and any other status, 201 included, ends with an error
// naming it.
TEST_F(SignInTest, EachPollAnswerEndsOrKeepsTheAttempt) {
  // The completion address carries the same form-encoded code and poll value as the poll query.
  const std::string complete = host.base_url() + "/api/v1/desktop/complete?code=ABCD-EF23&poll=p%2F1+%2B%26";
  struct Case {
    int status;
    std::vector<std::string> events;  // after "waiting"
    bool polls_again;
  } cases[] = {
      {200, {R"({"state":"approved"})"}, false},
      {202, {}, true},
      {500, {}, true},
      {503, {}, true},
      {403, {R"({"state":"denied"})"}, false},
      {410, {R"({"state":"expired"})"}, false},
      {201, {R"({"message":"The host answered 201.","state":"error"})"}, false},
      {404, {R"({"message":"The host answered 404.","state":"error"})"}, false},
      {302, {R"({"message":"The host answered 302.","state":"error"})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    effects->events.clear();
    effects->loaded.clear();
    // Drops the previous case's leftover tick, so tick() below runs this case's first poll.
    effects->ticks.clear();
    ASSERT_TRUE(sign_in->start().ok());
    host.route("GET", "/api/v1/desktop/poll", TestResponse::text(c.status, ""));
    ASSERT_TRUE(tick());
    std::vector<std::string> expected{waiting("ABCD-EF23")};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(effects->events, expected);
    EXPECT_EQ(pending_ticks(), c.polls_again ? 1u : 0u);
    EXPECT_EQ(effects->loaded, c.status == 200 ? std::vector<std::string>{complete} : std::vector<std::string>{});
    // reopen succeeds exactly when the attempt is still polling.
    EXPECT_EQ(sign_in->reopen().ok(), c.polls_again);
  }
}

// The poll handler starts a second attempt before answering, so the 403, 410 or 418 belongs to the
// first. Nothing about it may be emitted, and the second attempt is left waiting.
TEST_F(SignInTest, AnAttemptReplacedWhileItsPollWasOutSaysNothingAboutTheNewOne) {
  // The host denies the first code while the user has already started again.
  for (int status : {403, 410, 418}) {
    SCOPED_TRACE(status);
    effects->events.clear();
    effects->ticks.clear();
    host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("AAAA-2222")));
    ASSERT_TRUE(sign_in->start().ok());
    host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("BBBB-3333")));
    host.route("GET", "/api/v1/desktop/poll", [&](const TestRequest&) {
      EXPECT_TRUE(sign_in->start().ok());
      return TestResponse::text(status, "");
    });
    ASSERT_TRUE(tick());
    EXPECT_EQ(effects->events, (std::vector<std::string>{waiting("AAAA-2222"), waiting("BBBB-3333")}));
    // The newer attempt still waits, and its own poll runs; the first one's ends.
    EXPECT_EQ(pending_ticks(), 1u);
    host.route("GET", "/api/v1/desktop/poll", TestResponse::text(202, ""));
    const size_t before = polls();
    ASSERT_TRUE(tick());
    EXPECT_EQ(polls(), before + 1);
    EXPECT_NE(host.requests().back().query.find("code=BBBB-3333"), std::string::npos);
    ASSERT_TRUE(sign_in->reopen().ok());
    EXPECT_EQ(effects->opened.back(), approval("BBBB-3333"));
    // Ends the waiting attempt before the next status runs.
    sign_in->cancel();
  }
}

// Starting twice queues two ticks. The first finds its attempt replaced and sends no request, and
// completing the old code is refused.
TEST_F(SignInTest, ASupersededAttemptsTickEndsWithoutAsking) {
  host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("AAAA-2222")));
  ASSERT_TRUE(sign_in->start().ok());
  host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("BBBB-3333")));
  ASSERT_TRUE(sign_in->start().ok());
  ASSERT_TRUE(tick());  // the first attempt's
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(pending_ticks(), 1u);
  EXPECT_FALSE(sign_in->complete("AAAA-2222"));
  EXPECT_TRUE(effects->loaded.empty());
}

// cancel runs inside the poll handler, so the 200 that follows belongs to no attempt. Only
// cancel's idle event appears, and nothing is loaded.
TEST_F(SignInTest, ACancelWhileThePollIsOutLeavesItsApprovalUnused) {
  ASSERT_TRUE(sign_in->start().ok());
  host.route("GET", "/api/v1/desktop/poll", [&](const TestRequest&) {
    sign_in->cancel();
    return TestResponse::text(200, "");
  });
  ASSERT_TRUE(tick());
  EXPECT_EQ(effects->events, (std::vector<std::string>{waiting("ABCD-EF23"), R"({"state":"idle"})"}));
  EXPECT_TRUE(effects->loaded.empty());
  EXPECT_EQ(pending_ticks(), 0u);
  EXPECT_EQ(sign_in->reopen().message(), "There is no sign-in in progress.");

  // Cancelling with nothing waiting still tells the page.
  sign_in->cancel();
  EXPECT_EQ(effects->events.back(), R"({"state":"idle"})");
}

// The link's complete() wins inside the poll handler. The poll's own 200 then finds the attempt
// done, so approved is emitted once and one load happens in all.
TEST_F(SignInTest, AnApprovalSeenByThePollAndByALinkCompletesOnce) {
  ASSERT_TRUE(sign_in->start().ok());
  host.route("GET", "/api/v1/desktop/poll", [&](const TestRequest&) {
    EXPECT_TRUE(sign_in->complete("ABCD-EF23"));  // the browser's link got there first
    return TestResponse::text(200, "");
  });
  ASSERT_TRUE(tick());
  EXPECT_EQ(effects->events, (std::vector<std::string>{waiting("ABCD-EF23"), R"({"state":"approved"})"}));
  EXPECT_EQ(effects->loaded.size(), 1u);
  EXPECT_FALSE(sign_in->complete("ABCD-EF23"));
  EXPECT_EQ(sign_in->reopen().message(), "There is no sign-in in progress.");
}

// With expires_in 60, the tick at 59s still polls. At 61s the tick sees the deadline passed and
// ends the attempt as expired without a request.
TEST_F(SignInTest, TheDeadlineEndsTheAttemptAtTheFirstTickAfterIt) {
  host.route("POST", "/api/v1/desktop/start", TestResponse::json(200, started("ABCD-EF23", 60, 10)));
  ASSERT_TRUE(sign_in->start().ok());
  effects->clock += 59s;
  ASSERT_TRUE(tick());
  EXPECT_EQ(polls(), 1u);
  effects->clock += 2s;
  ASSERT_TRUE(tick());
  EXPECT_EQ(polls(), 1u);  // no request once the time is up
  EXPECT_EQ(effects->events.back(), R"({"state":"expired"})");
  EXPECT_EQ(pending_ticks(), 0u);
  EXPECT_FALSE(sign_in->complete("ABCD-EF23"));
}

TEST(SignInPieces, DeviceLabelAndLoggedAddresses) {
  EXPECT_EQ(signin::device_label("studio-7"), "Ombri Vuro on studio-7 (Linux)");
  EXPECT_EQ(signin::device_label(""), "Ombri Vuro (Linux)");
  // An empty name or one with a stray byte gives the label without "on".
  EXPECT_EQ(signin::device_label("bad\xff"), "Ombri Vuro (Linux)");
  // The completion address carries the code and poll value: a log line never shows them.
  EXPECT_EQ(signin::loggable_address("https://ombri.test/api/v1/desktop/complete?code=ABCD-EF23&poll=secret"),
            "https://ombri.test/api/v1/desktop/complete");
  // An address without code or poll parameters keeps its query.
  EXPECT_EQ(signin::loggable_address("https://ombri.test/app/?tab=1"), "https://ombri.test/app/?tab=1");
}

}  // namespace
}  // namespace vuro
