// Whole checks against an update server on loopback: nothing newer, an offer
// downloaded and held, every failure, racing starters, installing on request
// and at quit, the automatic checks on an injected clock, and the dialogs.

#include <fstream>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updates/dialogs.hpp"
#include "updates/updates.hpp"
#include "updates_fixture.hpp"

namespace vuro::updates {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestKey;
using test::TestResponse;

// The automatic-check interval in milliseconds. The tests below show a check becomes due only when
// now is strictly more than this past lastCheck: adding exactly kSixHours leaves it not due, and
// one more millisecond makes it due.
constexpr uint64_t kSixHours = kCheckIntervalMs;

// Builds one Updates over a loopback test server, in-memory services and a recording installer.
// The members it reads are declared later in the struct, but they are still constructed before the
// constructor body calls make().
struct UpdateFixture {
  explicit UpdateFixture(bool automatic = true) { make(automatic); }

  // Can be called again to replace updates. Tests do this after changing installer settings, so
  // that the new Updates is made with those settings. The two-second stall_timeout is what the
  // stall case waits out.
  void make(bool automatic) {
    UpdatesOptions options;
    options.version = "0.3.1";
    options.updater = default_updater_config();
    options.updater.endpoint_template =
        server.base_url() + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";
    options.updater.pubkey = key.pubkey_base64();
    options.updater.stall_timeout = 2s;
    options.automatic = automatic;
    updates = std::make_unique<Updates>(services, installer, options);
  }

  // What a release's signature says of it.
  static std::string comment(const std::string& version) {
    // Passes linux and the built-in arch, the same target and arch that endpoint_path puts in the
    // request path.
    return release_comment(version, "linux", default_updater_config().arch);
  }

  std::string endpoint_path() const {
    // The path the template expands to for version 0.3.1 on linux. The bundle query travels
    // separately, as NothingNewerIsUpToDate checks.
    return "/api/desktop/update/linux/" + default_updater_config().arch + "/0.3.1";
  }

  // The endpoint offers `version`, whose bundle is served at /bundle.zip.
  void offer(const std::string& version, const std::string& bundle, json extra = json::object(),
             std::optional<std::string> minisig = std::nullopt) {
    // Unless a ready-made minisig is given, the bundle is signed with this fixture's key and the
    // release comment for `version`, so the offer verifies. Cases that pass their own minisig make
    // verification fail in one particular way.
    json manifest = {{"version", version},
                     {"notes", "What's new"},
                     {"url", server.base_url() + "/bundle.zip"},
                     {"signature", test::base64(minisig.value_or(key.sign(bundle, comment(version))))}};
    // json::update adds or overwrites top-level keys, so extra can add minimum_version or
    // mandatory, or replace any field above.
    manifest.update(extra);
    // Routes both the manifest and the bundle. Cases later route the same method and path again to
    // swap one of them for a different answer.
    server.route("GET", endpoint_path(), TestResponse::json(200, manifest.dump()));
    server.route("GET", "/bundle.zip", TestResponse::text(200, bundle, "application/zip"));
  }

  // Counts every recorded request with a matching path, so repeated downloads of the bundle are
  // each counted.
  size_t requests_to(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  json status() const { return json::parse(updates->status_json()); }

  test::TestServer server;
  test::FakeServices services;
  test::FakeInstaller installer;
  TestKey key = TestKey::make();
  std::unique_ptr<Updates> updates;
};

// Fills n bytes from libsodium's generator. Each caller here builds a TestKey first, and
// TestKey::make calls sodium_init.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

// All three answers mean nothing newer: a 204 with no body, the current version written with a
// leading v, and an older version. Their placeholder url and signature are never fetched, since
// the server sees only one request.
TEST(UpdateCheck, NothingNewerIsUpToDate) {
  struct Case {
    const char* what;
    TestResponse answer;
  };
  const std::vector<Case> cases = {
      {"204", TestResponse::text(204, "")},
      {"the same version", TestResponse::json(200, R"({"version":"v0.3.1","url":"/x","signature":"AA=="})")},
      {"an older version", TestResponse::json(200, R"({"version":"0.2.9","url":"/x","signature":"AA=="})")},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so the events, requests and clock start clean.
    UpdateFixture f;
    f.server.route("GET", f.endpoint_path(), c.answer);
    // Before any check, the status carries only current, idle and a lastCheck of zero.
    EXPECT_EQ(f.status(), json::parse(R"({"current":"0.3.1","state":"idle","lastCheck":0})"));
    const UpdateStatus after = f.updates->check(false);
    const uint64_t now = f.services.now;
    // ordered_json keeps key order, so this compares the exact text status_json produces, with
    // checkedAt and lastCheck both equal to the fake clock's now.
    EXPECT_EQ(status_json(after), nlohmann::ordered_json({{"current", "0.3.1"}, {"state", "upToDate"}, {"checkedAt", now}, {"lastCheck", now}})
                                      .dump())
        << c.what;
    auto events = f.services.event_json();
    // Exactly two events, checking then upToDate, and two tray refreshes, one for each state
    // change.
    ASSERT_EQ(events.size(), 2u) << c.what;
    EXPECT_EQ(events[0]["state"], "checking");
    EXPECT_EQ(events[0]["lastCheck"], 0);
    EXPECT_EQ(events[1]["state"], "upToDate");
    EXPECT_EQ(f.services.tray_refreshes, 2);
    EXPECT_TRUE(f.services.dialogs().empty()) << "a check without dialogs shows none";

    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The bundle placeholder is filled with the installer's bundle_type, zip. The User-Agent is
    // the one FakeServices gives its HttpClient.
    EXPECT_EQ(requests[0].query, "bundle=zip");
    EXPECT_EQ(requests[0].header("User-Agent"), "OmbriVuro/test");
  }
}

// A one-megabyte offer passes through checking, downloading with an unknown total, progress
// events, then ready. The held update then blocks further checks until apply installs it.
TEST(UpdateCheck, AnOfferIsDownloadedWithProgressVerifiedAndHeld) {
  UpdateFixture f;
  const std::string bundle = random_bytes(1'000'000);
  f.offer("0.3.2", bundle);
  const UpdateStatus after = f.updates->check(false);
  EXPECT_EQ(status_json(after),
            nlohmann::ordered_json({{"current", "0.3.1"}, {"state", "ready"}, {"version", "0.3.2"}, {"notes", "What's new"},
                  {"mandatory", false}, {"deferred", false}, {"lastCheck", f.services.now.load()}})
                .dump());

  auto events = f.services.event_json();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["state"], "checking");
  // The first downloading event is pushed before any bytes arrive: received is 0 and total is null
  // because no length is known yet.
  EXPECT_EQ(events[1], json::parse(
                           R"({"current":"0.3.1","state":"downloading","version":"0.3.2","received":0,"total":null,"lastCheck":0})"));
  // Progress events carry the full length and are at least 65,536 bytes apart. The final event is
  // left out of the loop because it is ready.
  uint64_t previous = 0;
  for (size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["state"], "downloading");
    EXPECT_EQ(events[i]["total"], 1'000'000);
    const uint64_t received = events[i]["received"];
    EXPECT_GE(received - previous, 65'536u);
    previous = received;
  }
  // Removing checking, the first downloading event and ready leaves only the progress events. With
  // that spacing, at most 1,000,000 / 65,536 = 15 of them can occur.
  EXPECT_LE(events.size() - 3, 1'000'000u / 65'536u);
  EXPECT_EQ(events.back()["state"], "ready");
  EXPECT_EQ(f.services.tray_refreshes, 3) << "checking, downloading, ready: progress leaves the tray be";

  // Held: no automatic check is due however old the check, and a new check starts nothing.
  f.services.now += kSixHours * 10;
  EXPECT_FALSE(f.updates->check_due());
  EXPECT_EQ(f.updates->ready_version(), "0.3.2");
  // Remembers the event count so the refused checks below can be shown to push nothing.
  const size_t pushed = f.services.events().size();
  EXPECT_EQ(json::parse(status_json(f.updates->check(false)))["state"], "ready");
  EXPECT_TRUE(f.services.dialogs().empty());
  // Asked for from a menu, the held update's dialog shows instead.
  EXPECT_EQ(json::parse(status_json(f.updates->check(true)))["state"], "ready");
  // The interactive check is refused too, but it answers with the ready dialog for the held
  // version.
  EXPECT_EQ(f.services.dialogs(), std::vector<DialogRequest>{update_ready_dialog("0.3.2")});
  EXPECT_EQ(f.services.events().size(), pushed) << "a refused check pushes nothing";
  // Still only one endpoint request in total, so neither refused check reached the server.
  EXPECT_EQ(f.requests_to(f.endpoint_path()), 1u);

  // Installing hands over exactly the verified bytes, then restarts.
  EXPECT_EQ(f.updates->apply(), std::nullopt);
  // apply returns nullopt on success, after stopping the servers once, giving the installer the
  // bytes and restarting the installer's program path.
  EXPECT_EQ(f.services.servers_stopped, 1);
  ASSERT_EQ(f.installer.installed.size(), 1u);
  EXPECT_TRUE(f.installer.installed[0] == bundle);
  EXPECT_EQ(f.services.restarted(), std::vector<std::filesystem::path>{f.installer.program()});
}

// A pattern matching `text` literally but for each "*".
std::string wildcard(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*') {
      out += ".*";
    } else if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) {
      out += std::string("\\") + c;
    } else {
      out += c;
    }
  }
  return out;
}

// Each case makes the check fail in one way. It expects state error, the exact sentence, lastCheck
// set to now, nothing held and no dialog, since these checks are not interactive.
TEST(UpdateCheck, EveryFailureIsRecordedWithItsSentence) {
  const TestKey other = TestKey::make();
  const std::string bundle = random_bytes(300'000);
  const std::string prefix = "The update to 0.3.2 didn't download: ";
  struct Case {
    const char* what;
    std::function<void(UpdateFixture&)> serve;
    std::string message;
  };
  // Faults in the endpoint's answer get the general sentence about reading it. Faults found while
  // downloading or verifying get the prefix that names the offered version.
  const std::vector<Case> cases = {
      {"the endpoint fails",
       [](UpdateFixture& f) { f.server.route("GET", f.endpoint_path(), TestResponse::text(500, "oops")); },
       "The update server answered with status 500."},
      {"the endpoint answers nonsense",
       [](UpdateFixture& f) { f.server.route("GET", f.endpoint_path(), TestResponse::json(200, "{\"version\":")); },
       "The update server's answer could not be read."},
      {"a version with odd characters",
       [&](UpdateFixture& f) { f.offer("0.3.2/../x", bundle); }, "The update server's answer could not be read."},
      {"a signature that is not base64",
       [&](UpdateFixture& f) {
         // offer routes the bundle; the endpoint route is then replaced with a manifest whose
         // signature field is not base64.
         f.offer("0.3.2", bundle);
         f.server.route("GET", f.endpoint_path(),
                        TestResponse::json(200, R"({"version":"0.3.2","url":"/bundle.zip","signature":"%%"})"));
       },
       "The update server's answer could not be read."},
      {"signed with another key", [&](UpdateFixture& f) { f.offer("0.3.2", bundle, json::object(), other.sign(bundle, f.comment("0.3.2"))); },
       prefix + "the signature was made with a different key."},
      {"a tampered bundle",
       [&](UpdateFixture& f) {
         std::string tampered = bundle;
         // Flips one bit of byte 123 in the bytes that are served, while the signature stays over
         // the original bundle.
         tampered[123] ^= 0x40;
         f.offer("0.3.2", tampered, json::object(), f.key.sign(bundle, f.comment("0.3.2")));
       },
       prefix + "the signature does not match the file."},
      {"a signature for another release",
       [&](UpdateFixture& f) { f.offer("0.3.2", bundle, json::object(), f.key.sign(bundle, f.comment("0.3.1"))); },
       prefix + "the signature is for another release."},
      {"a signature with minisign's own comment",
       [&](UpdateFixture& f) { f.offer("0.3.2", bundle, json::object(), f.key.sign(bundle)); },
       prefix + "the signature is for another release."},
      {"a legacy signature",
       [&](UpdateFixture& f) { f.offer("0.3.2", bundle, json::object(), f.key.sign(bundle, f.comment("0.3.2"), false)); },
       prefix + "the signature is in minisign's legacy form, which is not accepted (sign with hashing)."},
      {"the bundle is missing",
       [&](UpdateFixture& f) {
         f.offer("0.3.2", bundle);
         // A 404 for the bundle after a valid manifest.
         f.server.route("GET", "/bundle.zip", TestResponse::text(404, "not here"));
       },
       prefix + "the server answered with status 404."},
      {"the download breaks off",
       [&](UpdateFixture& f) {
         f.offer("0.3.2", bundle);
         // Only 1000 bytes are sent while Content-Length promises all 300,000, so the transfer
         // ends short and the transport's own error text fills the wildcard.
         TestResponse broken = TestResponse::text(200, bundle.substr(0, 1000));
         broken.headers.push_back({"Content-Length", std::to_string(bundle.size())});
         f.server.route("GET", "/bundle.zip", broken);
       },
       prefix + "the request to http://127.0.0.1:*"},
      {"the download stalls",
       [&](UpdateFixture& f) {
         f.offer("0.3.2", bundle);
         TestResponse stalled;
         // 1000 bytes arrive, then nothing for four seconds, twice the fixture's two-second
         // stall_timeout.
         stalled.chunks = {{0ms, bundle.substr(0, 1000)}, {4000ms, bundle.substr(1000)}};
         f.server.route("GET", "/bundle.zip", stalled);
       },
       prefix + "the request to http://127.0.0.1:* failed: nothing arrived for 2 seconds."},
  };
  for (const Case& c : cases) {
    UpdateFixture f;
    c.serve(f);
    const auto status = json::parse(status_json(f.updates->check(false)));
    EXPECT_EQ(status["state"], "error") << c.what;
    // "*" stands for the test server's port and what libcurl says.
    EXPECT_THAT(status["message"].get<std::string>(), testing::MatchesRegex(wildcard(c.message))) << c.what;
    EXPECT_EQ(status["lastCheck"], f.services.now.load()) << c.what;
    EXPECT_EQ(f.updates->ready_version(), std::nullopt) << c.what;
    EXPECT_TRUE(f.services.dialogs().empty()) << c.what;
    // The next automatic check waits the full six hours.
    f.services.now += kSixHours;
    EXPECT_FALSE(f.updates->check_due()) << c.what;
    // One millisecond past lastCheck plus the interval is enough to make the check due.
    f.services.now += 1;
    EXPECT_TRUE(f.updates->check_due()) << c.what;
  }
}

// With nothing listening on the port, the connection itself fails, and the message names only the
// scheme, host and port.
TEST(UpdateCheck, NoServerIsAFailureNamingOnlyTheOrigin) {
  UpdateFixture f;
  const uint16_t port = test::unused_port();
  // Drops the fixture's own Updates so that the one built here is the only one using f.services
  // and f.installer.
  f.updates.reset();
  UpdatesOptions options;
  options.version = "0.3.1";
  options.updater = default_updater_config();
  options.updater.endpoint_template = "http://127.0.0.1:" + std::to_string(port) + "/api/desktop/update/{{target}}";
  options.updater.pubkey = f.key.pubkey_base64();
  Updates updates(f.services, f.installer, options);
  const auto status = json::parse(status_json(updates.check(true)));
  // rfind with position 0 can only match at the start, so this asserts that the message begins
  // with that text.
  EXPECT_EQ(status["message"].get<std::string>().rfind("The request to http://127.0.0.1:" + std::to_string(port) +
                                                           " failed: ",
                                                       0),
            0u);
  // check(true) is interactive, so the failure shows its dialog carrying the same message.
  EXPECT_EQ(f.services.dialogs(), std::vector<DialogRequest>{check_failed_dialog(status["message"].get<std::string>())});
}

// Eight threads start checks at once. One runs the whole check and download; the other seven are
// refused and get back the checking state.
TEST(UpdateCheck, RacingStartersRunOneCheck) {
  UpdateFixture f;
  const std::string bundle = random_bytes(200'000);
  f.offer("0.3.2", bundle);
  // Replaces the endpoint route with one held for 400 ms and a relative bundle url, so the first
  // check is still running when the others arrive. The bundle route still comes from offer.
  TestResponse slow = TestResponse::json(
      200, json({{"version", "0.3.2"}, {"url", "/bundle.zip"}, {"signature", test::base64(f.key.sign(bundle, f.comment("0.3.2")))}}).dump());
  slow.delay = 400ms;
  f.server.route("GET", f.endpoint_path(), slow);

  constexpr int kStarters = 8;
  // Each thread arrives and then waits, so all eight calls begin together.
  std::latch go(kStarters);
  std::vector<std::string> states(kStarters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarters; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Even-numbered threads check interactively and odd ones do not, so both kinds of refusal
      // are exercised.
      states[i] = json::parse(status_json(f.updates->check(i % 2 == 0)))["state"];
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(states.begin(), states.end(), "ready"), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), "checking"), kStarters - 1);
  // One request for the manifest and one for the bundle show that the refused starters never
  // reached the server.
  EXPECT_EQ(f.requests_to(f.endpoint_path()), 1u);
  EXPECT_EQ(f.requests_to("/bundle.zip"), 1u);
  // A refused starter shows no dialog while a check runs; only the one that ran
  // may show its result (when it was interactive).
  EXPECT_LE(f.services.dialogs().size(), 1u);
}

// A minimum_version above 0.3.1 makes the offer mandatory. While presenting, the prompt is
// deferred; afterwards it is shown at most once per open dialog.
TEST(UpdateCheck, AMandatoryReleasePromptsOnceAtATimeAndNeverWhilePresenting) {
  UpdateFixture f;
  f.offer("0.4.0", random_bytes(1000), {{"minimum_version", "0.3.2"}});
  // Presenting during the check: the update is downloaded and held, but the required dialog waits
  // and deferred is set.
  f.services.presenting = true;
  (void)f.updates->check(false);
  EXPECT_TRUE(f.services.dialogs().empty());
  EXPECT_EQ(f.status()["deferred"], true);
  EXPECT_EQ(f.status()["mandatory"], true);

  f.services.presenting = false;
  f.updates->prompt_mandatory();
  f.updates->prompt_mandatory();  // already open: no second dialog
  EXPECT_EQ(f.services.dialogs(), std::vector<DialogRequest>{update_required_dialog("0.4.0")});
  // Declining closes the dialog, so the next prompt may show it again.
  f.updates->dialog_closed(DialogPurpose::update_required, false);  // "In a minute"
  f.updates->prompt_mandatory();
  EXPECT_EQ(f.services.dialogs().size(), 2u);
  EXPECT_TRUE(f.installer.installed.empty());

  // finish joins any task the acceptance started before the installer and restart are checked.
  f.updates->dialog_closed(DialogPurpose::update_required, true);  // "Restart now"
  f.services.finish();
  EXPECT_EQ(f.installer.installed.size(), 1u);
  EXPECT_EQ(f.services.restarted().size(), 1u);
}

TEST(UpdateApply, RefusedWhilePresentingThenInstallsOrFailsAndForgets) {
  UpdateFixture f;
  // With nothing held, apply only returns the sentence and pushes no event.
  EXPECT_EQ(f.updates->apply(), "No update has been downloaded yet.");
  EXPECT_TRUE(f.services.events().empty());

  f.offer("0.3.2", random_bytes(5000));
  (void)f.updates->check(false);
  f.services.presenting = true;
  const size_t pushed = f.services.events().size();
  EXPECT_EQ(f.updates->apply(), "You're presenting. The update will wait until you finish.");
  // The refusal pushes one event, which marks the held update deferred.
  EXPECT_EQ(f.services.events().size(), pushed + 1);
  EXPECT_EQ(f.status()["deferred"], true);
  EXPECT_EQ(f.updates->ready_version(), "0.3.2");
  EXPECT_TRUE(f.installer.installed.empty());
  // The refusal comes before any step of the install, so the servers keep running.
  EXPECT_EQ(f.services.servers_stopped, 0);

  f.services.presenting = false;
  // The installer records the bytes and then fails with this text, which apply prefixes and also
  // puts in the error status.
  f.installer.failure = "no space left on device.";
  EXPECT_EQ(f.updates->apply(), "The update didn't install: no space left on device.");
  EXPECT_EQ(f.status()["state"], "error");
  EXPECT_EQ(f.status()["message"], "The update didn't install: no space left on device.");
  EXPECT_TRUE(f.services.restarted().empty());
  // Forgotten: a second request finds nothing, and a later check downloads it again.
  EXPECT_EQ(f.updates->apply(), "No update has been downloaded yet.");
  f.installer.failure.reset();
  (void)f.updates->check(false);
  // Two bundle requests: the first download, and a second one after the failed install forgot the
  // update. The new hold is no longer deferred.
  EXPECT_EQ(f.requests_to("/bundle.zip"), 2u);
  EXPECT_EQ(f.status()["deferred"], false);
}

// check_or_apply checks interactively when nothing is held and installs when something is. finish
// joins any task it started before the dialogs are read.
TEST(UpdateApply, TheMenuItemInstallsOrChecksAndShowsWhy) {
  UpdateFixture f;
  f.server.route("GET", f.endpoint_path(), TestResponse::text(204, ""));
  f.updates->check_or_apply();
  f.services.finish();
  EXPECT_EQ(f.services.dialogs(), std::vector<DialogRequest>{up_to_date_dialog("0.3.1")});

  UpdateFixture g;
  g.offer("0.3.2", random_bytes(5000));
  g.updates->check_or_apply();  // an interactive check: "Update ready"
  g.services.finish();
  g.services.presenting = true;
  g.updates->check_or_apply();  // now an install, refused
  g.services.finish();
  EXPECT_EQ(g.services.dialogs(),
            (std::vector<DialogRequest>{update_ready_dialog("0.3.2"),
                                        update_message_dialog("You're presenting. The update will wait until you finish.")}));
  g.updates->dialog_closed(DialogPurpose::update_ready, false);  // "Later": nothing
  g.services.finish();
  // Neither the refused install nor Later installed anything.
  EXPECT_TRUE(g.installer.installed.empty());
}

// When the installer says why this copy can't update itself, the menu item shows that sentence
// without contacting the server. system_package decides which dialog kind carries the sentence.
TEST(UpdateApply, TheMenuCheckOfACopyThatCannotUpdateItselfSaysWhy) {
  const std::string folder_sentence = "This copy of Ombri Vuro doesn't update itself; update it the way it was installed.";
  const std::string package_sentence(kSystemPackageSentence);
  struct Case {
    std::string why_not;
    bool packaged;
    DialogRequest dialog;
  } cases[] = {
      {folder_sentence, false, check_failed_dialog(folder_sentence)},
      // The package manager's copy failed nothing: it says who updates it.
      {package_sentence, true, update_message_dialog(package_sentence)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why_not);
    UpdateFixture f;
    f.installer.why_not = c.why_not;
    f.installer.packaged = c.packaged;
    // Rebuilt after why_not and packaged are set, so the Updates under test is made with this
    // installer state.
    f.make(true);
    // start_background is called so the test can show it schedules nothing for such a copy.
    f.updates->start_background();
    f.updates->check_or_apply();
    f.services.finish();
    EXPECT_EQ(f.services.dialogs(), std::vector<DialogRequest>{c.dialog});
    EXPECT_EQ(f.services.pending_timers(), 0u) << "no automatic checks";
    EXPECT_EQ(f.server.requests().size(), 0u) << "nothing is asked of the server";
  }
}

// on_exit stops the servers in both calls here. A held update is installed even while presenting,
// without a restart, and is gone afterwards.
TEST(UpdateApply, QuitInstallsAHeldUpdateEvenWhilePresenting) {
  UpdateFixture f;
  f.updates->on_exit();  // nothing held: only the servers stop
  EXPECT_EQ(f.services.servers_stopped, 1);
  EXPECT_TRUE(f.installer.installed.empty());

  f.offer("0.3.2", random_bytes(5000));
  (void)f.updates->check(false);
  f.services.presenting = true;
  testing::internal::CaptureStdout();
  f.updates->on_exit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[deck] installing 0.3.2 on the way out\n");
  EXPECT_EQ(f.services.servers_stopped, 2);
  EXPECT_EQ(f.installer.installed.size(), 1u);
  // No restart on the way out, unlike apply.
  EXPECT_TRUE(f.services.restarted().empty());
  // Presenting is checked before anything else, so the refusal still comes first. Only without
  // presenting does apply reveal that nothing is held any more.
  EXPECT_EQ(f.updates->apply(), "You're presenting. The update will wait until you finish.");
  f.services.presenting = false;
  EXPECT_EQ(f.updates->apply(), "No update has been downloaded yet.");
}

// A real FolderInstaller over a temporary program folder replaces that folder at quit, using a key
// pair and signature made by the minisign tool.
TEST(UpdateApply, AtQuitTheDownloadedProgramFolderReplacesTheInstalledOne) {
  namespace fs = std::filesystem;
  const test::TempDir temp{"vuro-quit"};
  const std::filesystem::path& root = temp.path();
  const fs::path dir = root / "ombri-vuro";
  fs::create_directories(dir);
  // The installed program exits 3 and the packaged one exits 0, so running the script tells which
  // one is in place.
  std::ofstream(dir / "ombri-vuro") << "#!/bin/sh\nexit 3\n";
  fs::permissions(dir / "ombri-vuro", fs::perms(0755));
  std::ofstream(dir / "update-bundle") << "zip\n";

  UpdateFixture f;
  FolderInstaller installer(dir);
  UpdatesOptions options;
  options.version = "0.3.1";
  options.updater = default_updater_config();
  options.updater.endpoint_template = f.server.base_url() + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  // Mode 0100755 marks the new script as an executable regular file inside the ZIP.
  std::string bundle = test::make_zip({{"ombri-vuro", "#!/bin/sh\nexit 0\n", 0100755}, {"update-bundle", "zip\n"}});
  // Released the way the README says: key pair and signature made by the minisign tool.
  auto keep = [&](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  keep(root / "release.zip", bundle);
  // -G makes a key pair, -W without a password, writing key.pub and key.sec under root.
  ASSERT_EQ(test::run_program({"minisign", "-G", "-W", "-p", (root / "key.pub").string(), "-s", (root / "key.sec").string()}), 0)
      << "the minisign tool is not installed (scripts/deps installs it for the tests)";
  // -S signs release.zip with the release comment as its trusted comment, writing
  // release.zip.minisig beside it.
  ASSERT_EQ(test::run_program({"minisign", "-S", "-s", (root / "key.sec").string(), "-m", (root / "release.zip").string(),
                               "-t", UpdateFixture::comment("0.3.2")}),
            0);
  // The pubkey option is the base64 of key.pub's whole text, the same form TestKey::pubkey_base64
  // builds.
  options.updater.pubkey = test::base64(slurp(root / "key.pub"));
  Updates updates(f.services, installer, options);
  f.offer("0.3.2", bundle, json::object(), slurp(root / "release.zip.minisig"));
  // The generated files are removed so that root ends with only the program folder, which the last
  // assertion counts.
  for (const char* made : {"key.pub", "key.sec", "release.zip", "release.zip.minisig"}) fs::remove(root / made);
  EXPECT_EQ(json::parse(status_json(updates.check(false)))["state"], "ready");
  EXPECT_EQ(test::run_program({(dir / "ombri-vuro").string()}), 3) << "nothing is unpacked before the install";

  testing::internal::CaptureStdout();
  updates.on_exit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[deck] installing 0.3.2 on the way out\n");
  EXPECT_EQ(test::run_program({(dir / "ombri-vuro").string()}), 0) << "the new program is in place and starts";
  // Exactly one entry in root: the replaced folder, with nothing else left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// start_background schedules a first check at 15 seconds. Each tick reschedules itself at ten
// minutes and checks only when due; on_focus also checks only when due.
TEST(UpdateBackground, FirstCheckThenEveryTenMinutesWhenDueAndOnFocus) {
  UpdateFixture f;
  f.server.route("GET", f.endpoint_path(), TestResponse::text(204, ""));
  f.updates->on_focus();  // no check has finished yet: not due
  f.services.finish();
  EXPECT_EQ(f.server.requests().size(), 0u);

  f.updates->start_background();
  // fire_timer runs the timer on this thread. The request is already counted without finish(), and
  // one new timer is pending.
  EXPECT_EQ(f.services.fire_timer(), 15'000ms);
  EXPECT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(f.services.pending_timers(), 1u);

  f.services.now += kSixHours;  // exactly six hours: not yet
  // The tick at exactly six hours does not check, and neither does focus.
  EXPECT_EQ(f.services.fire_timer(), 600'000ms);
  f.updates->on_focus();
  f.services.finish();
  EXPECT_EQ(f.server.requests().size(), 1u);

  // One millisecond later, focus finds the check due and runs it.
  f.services.now += 1;
  f.updates->on_focus();
  f.services.finish();
  EXPECT_EQ(f.server.requests().size(), 2u);

  // Past due again, the next tick finds a mandatory offer. It downloads and holds it, and prompts
  // at once because nothing is presenting.
  f.services.now += kSixHours + 1;
  f.offer("0.3.2", random_bytes(1000), {{"mandatory", true}});
  EXPECT_EQ(f.services.fire_timer(), 600'000ms);
  EXPECT_EQ(f.server.requests().size(), 4u);  // the endpoint and the bundle
  EXPECT_EQ(f.services.dialogs(), std::vector<DialogRequest>{update_required_dialog("0.3.2")});
  f.updates->dialog_closed(DialogPurpose::update_required, false);
  EXPECT_EQ(f.services.fire_timer(), 600'000ms);  // the next tick asks again
  EXPECT_EQ(f.services.dialogs().size(), 2u);
  // Each tick leaves exactly one timer pending, the next one.
  EXPECT_EQ(f.services.pending_timers(), 1u);
}

TEST(UpdateBackground, NoAutomaticChecksWhenTurnedOffOrWhenThisCopyCantUpdateItself) {
  {
    // Automatic checks off: start_background schedules no timer and focus never checks, but an
    // explicit check still reaches the server.
    UpdateFixture f(/*automatic=*/false);
    f.server.route("GET", f.endpoint_path(), TestResponse::text(204, ""));
    f.updates->start_background();
    EXPECT_EQ(f.services.pending_timers(), 0u);
    (void)f.updates->check(false);  // a page's check still runs
    f.services.now += kSixHours * 2;
    f.updates->on_focus();
    f.services.finish();
    EXPECT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.installer.leftovers_cleared, 1) << "what a cut-short install left goes all the same";
  }
  {
    // This copy can't update itself: no timer is scheduled, and even an explicit check returns
    // why_not as an error without any request. Leftovers are not cleared.
    UpdateFixture f;
    f.installer.why_not = "This copy of Ombri Vuro doesn't update itself; update it the way it was installed.";
    f.make(true);
    f.updates->start_background();
    EXPECT_EQ(f.services.pending_timers(), 0u);
    const auto status = json::parse(status_json(f.updates->check(false)));
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["message"], *f.installer.why_not);
    f.services.now += kSixHours * 2;
    f.updates->on_focus();
    f.services.finish();
    EXPECT_EQ(f.server.requests().size(), 0u) << "nothing is asked of the server";
    EXPECT_EQ(f.installer.leftovers_cleared, 0);
  }
}

TEST(UpdateCommands, UpdateCheckRepliesWithTheStatusAfterTheCheck) {
  UpdateFixture f;
  f.server.route("GET", f.endpoint_path(), TestResponse::text(204, ""));
  std::string reply;
  // What the update_check command's task runs.
  f.services.spawn([&] { reply = status_json(f.updates->check(false)); });
  f.services.finish();
  EXPECT_EQ(json::parse(reply)["state"], "upToDate");
}

// The built-in config uses VURO_DECK_HOST with all four placeholders, targets linux and carries a
// key that parses. build rejects a bad key or an empty arch, each with its own sentence.
TEST(UpdateConfig, TheBuiltInEndpointAndKeyAreUsable) {
  const UpdaterConfig config = default_updater_config();
  EXPECT_EQ(config.endpoint_template,
            std::string(VURO_DECK_HOST) +
                "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}");
  EXPECT_EQ(config.target, "linux");
  EXPECT_EQ(config.pubkey.size(), 152u);
  EXPECT_TRUE(minisign::parse_public_key_base64(config.pubkey).ok());
  UpdaterConfig filled = config;
  filled.current_version = "0.3.1";
  filled.bundle_type = "zip";
  // endpoint_url fills target, arch, current_version and bundle_type: for 0.3.1 and zip it yields
  // /linux/<arch>/0.3.1?bundle=zip after the host.
  EXPECT_EQ(endpoint_url(filled),
            std::string(VURO_DECK_HOST) + "/api/desktop/update/linux/" + config.arch + "/0.3.1?bundle=zip");
  net::HttpClient http("0.3.1");
  UpdaterConfig broken = filled;
  // A base64 string that does not parse as a key.
  broken.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(Updater::build(broken, http).message(), "The update key built into this copy of Ombri Vuro is not valid.");
  broken = filled;
  // Clearing arch alone gives the sentence about the processor.
  broken.arch.clear();
  EXPECT_EQ(Updater::build(broken, http).message(), "Updates aren't published for this kind of processor.");
}

}  // namespace
}  // namespace vuro::updates
