/*
 * Provides the helpers and test doubles the update tests use: minisign-format key pairs and
 * signatures built with libsodium, the ZIP contents of a program folder, a Services that records
 * events, dialogs, timers and restarts in memory, an Installer that keeps the bytes it is given,
 * and a way to run a program and read its exit status. FakeServices runs spawned work on real
 * threads that finish() joins, but runs timers only when a test calls fire_timer(), so each test
 * decides when background work happens. Its clock is the atomic now, which tests move forward by
 * hand.
 */
#pragma once
// What the update tests share: signing keys made here, ZIP packages of a
// program folder, an update server on loopback, and Services in memory.

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/zip_maker.hpp"
#include "updates/installer.hpp"
#include "updates/services.hpp"
#include "updates/updates.hpp"

namespace vuro::test {

// Example: 3 bytes give a sodium_base64_ENCODED_LEN of 5, which is four characters plus the NUL
// that the resize below drops.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made for one test, signing the way the minisign tool does.
struct TestKey {
  // An Ed25519 public key. sk is libsodium's 64-byte secret key, and id is a random 8-byte key id
  // that goes into both the key line and every signature.
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  std::array<uint8_t, 8> id{};

  // sodium_init must succeed before any other libsodium call, so a failure aborts the test run.
  static TestKey make() {
    if (sodium_init() < 0) std::abort();
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }
  // Holds the algorithm tag, the key id and the public key: 2 + 8 + 32 = 42 bytes, which is 56
  // base64 characters.
  std::string key_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return base64(raw);
  }
  // This is the two-line text of a minisign .pub file. pubkey_base64 encodes that whole text
  // again, and that is the form the updater config's pubkey takes.
  std::string public_file() const { return "untrusted comment: minisign public key\n" + key_line() + "\n"; }
  std::string pubkey_base64() const { return base64(public_file()); }

  // The default trusted comment carries no release comment, which is why one failure case is
  // rejected as another release. Passing prehashed=false gives the legacy form.
  std::string sign(std::string_view data, std::string trusted = "timestamp:1700000000\tfile:bundle.zip\thashed",
                   bool prehashed = true) const {
    std::array<uint8_t, 64> hash{};
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    size_t length = data.size();
    // Prehashed signing signs the 64-byte BLAKE2b hash of the data rather than the data itself,
    // and is tagged ED. Otherwise the raw data is signed and tagged Ed.
    if (prehashed) {
      crypto_generichash(hash.data(), hash.size(), message, length, nullptr, 0);
      message = hash.data();
      length = hash.size();
    }
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message, length, sk.data());
    // Holds the tag, the key id and the signature: 2 + 8 + 64 = 74 bytes.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The global signature covers the signature bytes followed by the trusted comment, which ties
    // that comment to this signature.
    std::string global_message(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_message += trusted;
    std::array<uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk.data());
    // Returns four lines in the shape of a .minisig file: untrusted comment, signature, trusted
    // comment, global signature.
    return "untrusted comment: signature from minisign secret key\n" + base64(raw) + "\ntrusted comment: " + trusted +
           "\n" + base64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  }
};

// The released program folder at `version`, as an update package holds it.
inline std::vector<ZipEntry> program_entries(const std::string& version) {
  // The modes carry the file type in their high bits: 0100755 is an executable regular file,
  // 0100644 a plain one, and 040755 a directory entry with an empty body. The contents include the
  // version, so installed versions can be told apart.
  return {{"ombri-vuro", "#!/bin/sh\necho " + version + "\n", 0100755},
          {"io.ombri.vuro.png", "png " + version, 0100644},
          {"update-bundle", "zip\n", 0100644},
          {"lib/", "", 040755},
          {"lib/data.txt", "data " + version, 0100644}};
}

inline std::string program_zip(const std::string& version) { return make_zip(program_entries(version)); }

// Services in memory: events, dialogs and timers are recorded; tasks run on threads that finish() joins.
class FakeServices : public updates::Services {
 public:
  // A real HttpClient with the test user agent, so requests go over loopback to the test server.
  FakeServices()
      : http_(net::HttpClientOptions{"OmbriVuro/test", std::chrono::milliseconds(2000),
                                     std::chrono::milliseconds(30000)}) {}
  // Joins any remaining task threads, because destroying a std::thread that is still joinable
  // terminates the process.
  ~FakeServices() override { finish(); }
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::shared_ptr<os::ChangeSink> changes() const override { return sink_; }
  // What the sink records: the "update" events and the changes of the update state.
  void push_update_event(const std::string& status_json) {
    std::lock_guard lock(mutex_);
    events_.push_back(status_json);
  }
  bool is_presenting() override { return presenting.load(); }
  void stop_all_servers() override { ++servers_stopped; }
  void show_dialog(updates::DialogRequest request) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(std::move(request));
  }
  // Each task gets its own thread at once, and finish() joins them.
  void spawn(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  // Timers are only queued here; nothing runs until fire_timer.
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    timers_.push_back({delay, std::move(work)});
  }
  uint64_t now_ms() override { return now.load(); }
  const net::HttpClient& http() override { return http_; }
  void restart(const std::filesystem::path& program) override {
    std::lock_guard lock(mutex_);
    restarted_.push_back(program);
  }

  // Joins every task started so far, and those they start.
  void finish() {
    // The threads are swapped out under the lock and joined outside it, so a task being joined can
    // still spawn more. The loop ends only when a pass finds no threads.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }
  // Runs the oldest pending timer on this thread; its delay, or nullopt when none waits.
  std::optional<std::chrono::milliseconds> fire_timer() {
    std::pair<std::chrono::milliseconds, std::function<void()>> timer;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty()) return std::nullopt;
      timer = std::move(timers_.front());
      timers_.erase(timers_.begin());
    }
    timer.second();
    return timer.first;
  }
  size_t pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Parses every recorded event; an event that is not valid JSON throws.
  std::vector<nlohmann::json> event_json() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) out.push_back(nlohmann::json::parse(e));
    return out;
  }
  std::vector<updates::DialogRequest> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  std::vector<std::filesystem::path> restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
  }

  // These are atomic because task threads read them while the test thread sets or reads them.
  std::atomic<bool> presenting{false};
  std::atomic<uint64_t> now{1'700'000'000'000};
  std::atomic<int> tray_refreshes{0};
  std::atomic<int> servers_stopped{0};

 private:
  net::HttpClient http_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<updates::DialogRequest> dialogs_;
  std::vector<std::thread> threads_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
  std::vector<std::filesystem::path> restarted_;

 private:
  // Passes everything on to the owner: each changed() counts as one tray refresh, and only emits
  // named update are recorded.
  struct Sink final : os::ChangeSink {
    explicit Sink(FakeServices& owner) : owner(owner) {}
    void changed(os::Topic) override { ++owner.tray_refreshes; }
    void emit(std::string_view event, std::string payload_json) override {
      if (event == "update") owner.push_update_event(payload_json);
    }
    FakeServices& owner;
  };
  // Declared last, so the sink is made after the members its owner's methods use.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>(*this);
};

// An installer that keeps what it is given.
class FakeInstaller : public updates::Installer {
 public:
  std::string bundle_type() const override { return "zip"; }
  // A value here means this copy can't update itself, and the text is the sentence shown to the
  // user.
  std::optional<std::string> unavailable() const override { return why_not; }
  bool system_package() const override { return packaged; }
  // The bytes are recorded before failure is checked, so a failing install still shows up in
  // installed.
  Result<void> install(const updates::VerifiedBundle& bundle) override {
    std::lock_guard lock(mutex_);
    installed.push_back(bundle.bytes());
    if (failure) return fail(*failure);
    return {};
  }
  std::filesystem::path program() const override { return "/opt/ombri-vuro/ombri-vuro"; }
  // Counted so tests can see whether Updates cleared what a cut-short install left behind.
  void clear_leftovers() override { ++leftovers_cleared; }

  std::atomic<int> leftovers_cleared{0};
  std::optional<std::string> why_not;
  bool packaged = false;
  std::optional<std::string> failure;
  std::vector<std::string> installed;

 private:
  std::mutex mutex_;
};

}  // namespace vuro::test

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, handed unchanged to the spawned program.
extern char** environ;

namespace vuro::test {

// Runs a program (looked up on PATH) with standard input and output on /dev/null;
// its exit status, or -1 when it could not start.
inline int run_program(const std::vector<std::string>& argv) {
  // posix_spawnp needs a null-terminated argv. The strings stay owned by the caller's vector,
  // which outlives the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the program neither reads the test's input nor
  // writes into its output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks the name up on PATH; a nonzero result means the program did not start.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Retried on EINTR so that a signal does not lose the child's status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vuro::test
