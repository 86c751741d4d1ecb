#pragma once
// Deck folders on this computer: the remembered list, the run-time registry, and
// the routines that open, create, present and stop folders. One shared object;
// command tasks hold it, so it stays valid after the App is gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/bun_install.hpp"
#include "local/folders.hpp"
#include "local/registry.hpp"
#include "local/runtime.hpp"
#include "local/services.hpp"
#include "os/result.hpp"

namespace vuro::local {

// How long things may take; tests make them short.
struct Deadlines {
  std::chrono::milliseconds ready{120'000};     // a dev server's first answer
  std::chrono::milliseconds install{600'000};   // a package install or the starter
  std::chrono::milliseconds stop_grace{3'000};  // SIGTERM before SIGKILL
  std::chrono::milliseconds poll{2};            // between readiness checks (one loopback connect each)
  std::chrono::milliseconds after_exit{150};    // pause before an ended run's status is read
};

struct LocalOptions {
  std::filesystem::path data_dir;
  EnvReader env;  // defaults to the process environment
  std::optional<BunSource> bun;  // defaults to default_bun_source()
  Deadlines deadlines;
};

inline constexpr std::string_view kNoRuntime =
    "NO_RUNTIME: Ombri Vuro needs Bun or Node.js to run a deck folder, and found neither.";
inline constexpr std::string_view kAlreadyStarting = "It's already starting — give it a moment.";
inline constexpr std::string_view kAlreadyChoosing = "A folder is already being chosen.";
inline constexpr std::string_view kStoppedBeforeStart = "Stopped before the dev server started.";
inline constexpr std::string_view kStoppedBeforeCreated = "Stopped before the deck was created.";
// The answer to a present whose trust question was declined.
inline constexpr std::string_view kNotOpened = "Not opened.";
// How many paths stopped while neither listed nor recorded keep their record.
inline constexpr size_t kStrayStopsKept = 32;

// One folder as the tray lists it.
struct FolderItem {
  std::string name;
  std::string path;
  Phase phase = Phase::Idle;
};

// A present's answer, or none while the trust question it asked is open (the
// answer to it carries the present on).
using PresentAnswer = std::optional<Result<void>>;
// Runs a present's work on the task pool; the work's answer, when it has one, is the present's.
using PresentToPool = std::function<void(std::function<PresentAnswer()>)>;

class DeckFolders : public std::enable_shared_from_this<DeckFolders> {
 public:
  DeckFolders(LocalOptions options, std::shared_ptr<Services> services);

  FolderList& folders() { return folders_; }
  Registry& registry() { return *registry_; }
  Services& services() { return *services_; }
  const Deadlines& deadlines() const { return options_.deadlines; }
  [[nodiscard]] std::optional<Runtime> runtime_for(const std::optional<std::filesystem::path>& folder) const;
  [[nodiscard]] RuntimeStatus runtime_status() const;
  // runtime_status's answer: the status, and whether this build can install Bun.
  [[nodiscard]] std::string runtime_status_answer() const;
  [[nodiscard]] const EnvReader& env() const { return options_.env; }

  // Presents a listed folder: trust, first-run install, dev server, deck window.
  // Blocking (task pool), but never waits on the user: trusted_now says the user
  // has just answered the trust question yes on the main thread (recorded here).
  // None, having done nothing, when the list on disk holds the folder untrusted
  // and no such answer came: the caller asks, then presents again.
  // view "presenter" shows the presenter page.
  // stops_when_asked: the folder's stop count as the present arrived
  // (Registry::stops), so a stop that came after it wins even when it ran first.
  [[nodiscard]] PresentAnswer present_if_trusted(const std::string& path, std::string_view view,
                                                 uint64_t stops_when_asked, bool trusted_now);
  // present_if_trusted where nobody is asked: a folder untrusted on disk is "Not opened.".
  [[nodiscard]] Result<void> present(const std::string& path, std::string_view view, uint64_t stops_when_asked,
                                     bool trusted_now = false);
  // [main] Whether presenting the folder asks the trust question, from the list as
  // last read or saved (no disk): then it is asked on the main thread first
  // (present_asking_first), so no task waits on it.
  [[nodiscard]] bool needs_trust(const std::string& path) const;
  // A stop begun: what it took from the registry is ended by finish_stop.
  struct Stopping {
    std::string path;
    std::shared_ptr<PendingStop> stop;
    bool recorded = false;  // the path had a record before the stop
  };
  // [any] The first half of a stop, for any path, listed or not: counts the stop and
  // takes the server and any install out. Never waits and reads no disk, so a
  // command runs it on the main thread as it arrives, ordered with presents.
  [[nodiscard]] Stopping begin_stop(const std::string& path);
  // The second half, once (a present that came after the stop may have carried it
  // out already; then this waits for that): ends what the stop took (bounded), and
  // only then sets "stopped", logs "■ Stopped.", withdraws the port and closes the
  // windows on it. A path neither listed nor recorded before keeps its record only
  // among the last kStrayStopsKept such paths, so pages cannot grow the registry
  // without end.
  void finish_stop(const Stopping& stopping);
  // Both halves at once.
  void stop(const std::string& path) { finish_stop(begin_stop(path)); }
  // finish_stop, then removes the folder from the list and drops its record. Fails
  // when the list cannot be saved (the folder then stays listed, stopped).
  [[nodiscard]] Result<void> finish_forget(const Stopping& stopping);
  [[nodiscard]] Result<void> forget(const std::string& path) { return finish_forget(begin_stop(path)); }
  // Every server and install ended at once, bounded; phases stay. For quitting.
  void stop_all();
  // Whether any folder's server is in the running phase.
  [[nodiscard]] bool any_running() const;
  // The five most recently used folders with their phases, from the list as last
  // read or saved (no disk access: the tray asks on the main thread).
  [[nodiscard]] std::vector<FolderItem> tray_items() const;

  // What a command hands to the pool: the work that makes its answer.
  using ToPool = std::function<void(std::function<Result<std::string>()>)>;
  // [main] local_open: the picker and the trust question are asked here; to_pool
  // then gets the work that answers the new row, null ("null") when cancelled or
  // declined, or a sentence. No worker waits on the user.
  void open_asking_first(ToPool to_pool);
  // [main] local_create: the name and the runtime are checked and the picker asked
  // here; to_pool then gets the work that runs the starter (the new row or a sentence).
  void create_asking_first(const std::string& name, ToPool to_pool);
  // runtime_install_bun: the runtime status or a sentence. Blocking.
  [[nodiscard]] Result<std::string> install_managed_bun(std::shared_ptr<const net::HttpClient> http);

  // A run of an install or the starter, logged under key and registered so a stop
  // ends it. Fails with "{} failed ({}) — see the log." and the like.
  [[nodiscard]] Result<void> run_logged(const std::string& key, const RuntimeCommand& command,
                                        const std::filesystem::path& folder, std::optional<uint64_t> stops);

 private:
  // What a stop does once it is carried out: ends what it took, then "stopped".
  void end_stop(const std::string& path, const Registry::Taken& taken);
  [[nodiscard]] Result<void> present_claimed(const std::string& path, std::string_view view, uint64_t stops);
  [[nodiscard]] Result<void> start_server(const std::string& path, const Runtime& runtime, std::string_view sub,
                                          uint64_t stops, uint16_t port);
  // Changes the first record of path in local.json (none when unlisted); the save's result.
  [[nodiscard]] Result<void> mark_listed(const std::string& path, const std::function<void(Folder&)>& change);
  // [main] Whether the folder is listed trusted, from the list in memory; none when unlisted.
  [[nodiscard]] std::optional<bool> listed_trust(const std::string& path) const;
  // [main] Whether opening the folder asks the trust question: unless listed trusted.
  [[nodiscard]] bool needs_trust_when_opened(const std::string& path) const;
  [[nodiscard]] Result<std::string> remember_opened(const std::filesystem::path& canonical);
  [[nodiscard]] Result<std::string> create_in(const std::filesystem::path& picked, const std::string& name,
                                              const Runtime& runtime);
  void show(uint16_t port, std::string_view sub);
  [[nodiscard]] BunSource bun_source() const;

  // Keeps the stopped path's record among the last kStrayStopsKept of unlisted paths.
  void keep_stray(const std::string& path);

  LocalOptions options_;
  std::mutex strays_mutex_;
  std::deque<std::string> strays_;  // paths stopped while neither listed nor recorded, oldest first
  std::shared_ptr<Services> services_;
  FolderList folders_;
  std::shared_ptr<Registry> registry_;
  std::atomic<bool> choosing_{false};
  InstallGuard bun_guard_;
};

// Whether the folder holds a deck: package.json names the engine or has a dev script.
[[nodiscard]] Result<void> check_vuro_folder(const std::filesystem::path& folder);
// The rule for a new deck's folder name: 1–64 of a–z, 0–9, "-", not starting with "-".
[[nodiscard]] bool valid_deck_name(std::string_view name);
// The trust question for a folder. Its package.json name is shown as one line of at
// most kTrustNameChars characters without quotation marks (os::display_name), so it
// cannot close the quotes around it, and its path with its invisible controls
// escaped and cut in the middle to kTrustPathChars characters, the width of the
// dialog's lines, so neither can rewrite the warning or push the buttons off screen.
inline constexpr std::size_t kTrustNameChars = 80;
inline constexpr std::size_t kTrustPathChars = 60;
[[nodiscard]] desktop::MessageDialog trust_question(const std::filesystem::path& folder);

// [main] Presents the folder through to_pool, which runs the present it is given on
// the task pool: at once, or, when the folder is listed untrusted, once the user
// has answered the trust question on the main thread (declined: "Not opened.").
// A present that finds the folder untrusted on disk all the same asks then, on the
// main thread, and hands the present to to_pool again on the answer; no worker
// waits for it. to_pool is called on the main thread only.
void present_asking_first(const std::shared_ptr<DeckFolders>& folders, const std::string& path, std::string view,
                          PresentToPool to_pool);

}  // namespace vuro::local
