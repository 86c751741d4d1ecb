#pragma once
// The user's settings: the record kept in settings.json and in memory, its
// lenient reading and strict writing, the settings_set patch, and the answer
// pages receive for settings_get and settings_set.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.hpp"

namespace vuro::shell {

// The model-server ports that are always allowed, in the order pages see them.
inline constexpr uint16_t BUILTIN_AI_PORTS[] = {11434, 1234, 8080};
// At most this many extra ports are stored by settings_set.
inline constexpr std::size_t MAX_EXTRA_AI_PORTS = 8;
// The settings' file in the data folder.
inline constexpr std::string_view SETTINGS_FILE = "settings.json";
// The version reported when the program's version was never set.
inline constexpr std::string_view FALLBACK_VERSION = "0.3.1";

// The three accelerator texts of the presenter's global shortcuts.
struct Shortcuts {
  std::string next = "Ctrl+Alt+Right";
  std::string prev = "Ctrl+Alt+Left";
  std::string blackout = "Ctrl+Alt+B";
  friend bool operator==(const Shortcuts&, const Shortcuts&) = default;
};

// "Ctrl+Alt+Right", "Ctrl+Alt+Left", "Ctrl+Alt+B".
[[nodiscard]] Shortcuts default_shortcuts();

// The recent list never holds more entries than this: recording a deck drops
// the oldest, and a longer list in settings.json is read as its first entries.
inline constexpr std::size_t RECENT_MAX = 8;

// One recently presented deck; url is its canonical deck URL and the list's key.
struct Recent {
  std::string url;
  std::string title;
  uint64_t at = 0;
  friend bool operator==(const Recent&, const Recent&) = default;
};

// What settings.json holds. Members are in the file's key order.
struct Settings {
  bool shortcutsEnabled = false;
  Shortcuts shortcuts;
  std::vector<Recent> recent;
  std::vector<uint16_t> localAiPorts;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// settings.json read leniently: a missing key takes its default, an unknown key is
// skipped; nullopt when the text fails as a whole (not one JSON object with only
// whitespace around it, a byte-order mark, a repeated key, a wrong type, a Recent
// without url/title/at, a port above 65535, an `at` that is no u64). Recent
// entries past the first RECENT_MAX are checked, then left out.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);

// settings.json is read only up to this size; a larger file is not settings.
inline constexpr size_t MAX_SETTINGS_BYTES = size_t{1} << 20;

// What reading settings.json found: the settings (the defaults when the file is
// missing or unusable) and, when it is there but unusable, why, for the log.
struct SettingsRead {
  Settings settings;
  std::string problem;  // empty when the file was read or is missing
};

// Reads path without waiting on anything but the disk: only a regular file of at
// most MAX_SETTINGS_BYTES is read. Prints nothing.
[[nodiscard]] SettingsRead load_settings_file(const std::filesystem::path& path);

// load_settings_file's settings alone.
[[nodiscard]] Settings read_settings_file(const std::filesystem::path& path);

// The pretty text written to settings.json: every key in declaration order, two
// spaces of indentation, UTF-8 unescaped, no line end after the closing brace.
[[nodiscard]] std::string settings_to_json(const Settings& settings);

// The argument `patch` of settings_set. An absent or null member changes nothing.
struct Patch {
  std::optional<bool> shortcutsEnabled;
  std::optional<Shortcuts> shortcuts;
  std::optional<bool> launchAtLogin;
  std::optional<std::vector<uint16_t>> localAiPorts;
  friend bool operator==(const Patch&, const Patch&) = default;
};

// Decodes a Patch from a JSON value. The error is the reader's reason alone
// ("invalid type: null, expected struct Patch"); members of other names are skipped.
[[nodiscard]] Result<Patch> decode_patch(const nlohmann::json& value);

// Reads settings_set's argument `patch` from the call's payload (nullptr for a raw
// bytes payload); the error is the whole "invalid args `patch` ..." sentence.
[[nodiscard]] Result<Patch> read_patch_arg(const nlohmann::json* payload);

// The extra ports settings_set stores: the given ports in order, without 0, the
// built-in ports and repeats, at most MAX_EXTRA_AI_PORTS of them.
[[nodiscard]] std::vector<uint16_t> filter_extra_ports(const std::vector<uint16_t>& ports);

// The ports a model server may use: the built-in ports, then from the first eight
// given entries each port that is not 0 and not already listed.
[[nodiscard]] std::vector<uint16_t> allowed_ports(const std::vector<uint16_t>& extra);

// Applies the stored part of a patch: shortcutsEnabled, all three shortcuts, and
// the filtered localAiPorts. launchAtLogin and the recent list are never touched.
void apply_patch(Settings& settings, const Patch& patch);

// The answer to settings_get and settings_set.
struct SettingsView {
  bool shortcutsEnabled = false;
  Shortcuts shortcuts;
  bool launchAtLogin = false;
  std::vector<uint16_t> localAiPorts;
  std::string version;
  std::string platform;
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

// The view of settings; launch_at_login is the autostart component's answer
// (false when it failed); an empty version reads as FALLBACK_VERSION.
[[nodiscard]] SettingsView settings_view(const Settings& settings, bool launch_at_login, std::string_view version);

// The view as compact JSON, keys in declaration order.
[[nodiscard]] std::string settings_view_to_json(const SettingsView& view);

// settings_view followed by settings_view_to_json.
[[nodiscard]] std::string settings_view_json(const Settings& settings, bool launch_at_login,
                                             std::string_view version);

// The settings_set answer when the settings could not be saved:
// "Couldn't save your settings: " followed by the error.
[[nodiscard]] std::string save_failed_sentence(const Error& error);

// The least time between two saves of update_soon's changes.
inline constexpr std::chrono::milliseconds SAVE_GAP{1000};

// The process-wide settings: empty until load(), then the path of settings.json and
// the record. Every read takes a copy; changes are applied one at a time and saved
// in the order they were made, without holding up readers while the disk is written.
class SettingsStore {
 public:
  // Runs fn once after delay, on a thread that may write files (update_soon's timer).
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  SettingsStore();
  // Saves what update_soon still holds back; a timer that fires later does nothing.
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads path (defaults when missing or unusable) and keeps it as the save target.
  // Never writes; an unusable file is logged, and the first save moves it to
  // "<path>.invalid" rather than overwrite it.
  void load(std::filesystem::path path);

  // Whether load() has run.
  [[nodiscard]] bool loaded() const;

  // A copy of the settings; the defaults while not loaded.
  [[nodiscard]] Settings current() const;

  // Applies change and saves settings.json (a save that finds a later change
  // already written skips the disk). Before load() nothing is
  // stored or saved. A failed save is logged ("could not save settings: ...") and
  // returned; the change stays in memory and the next good save writes it.
  Result<void> update(const std::function<void(Settings&)>& change);

  // What writes settings.json on a thread that may write files: the settings as
  // they are when it runs (a later change rides along; one already on disk is not
  // written again). It may outlive the store, whose end has saved everything then.
  using Save = std::function<Result<void>()>;
  // [any] Applies change at once and returns the save that writes it, for the caller
  // to run off the main thread (settings_set answers once it ran). When that save
  // fails, what change made is undone in memory (back to what settings.json holds),
  // except where a later change has touched it since, so a failure answered is
  // never left in effect. Before load() nothing is stored and the save does nothing.
  [[nodiscard]] Save apply(const std::function<void(Settings&)>& change);

  // Gives update_soon its timer and the gap between its saves; without a timer
  // update_soon saves at once.
  void set_schedule(Schedule schedule, std::chrono::milliseconds gap = SAVE_GAP);

  // For changes that may come hundreds of times a second (a deck's title, the recent
  // list of a deck that moves through many addresses): applies
  // change at once and saves it within the gap. The first such change sets the
  // timer and later ones ride along with it, so settings.json is written at most
  // once per gap and always ends up holding the last change. Any thread.
  void update_soon(const std::function<void(Settings&)>& change);

  // Saves at once what update_soon holds back (quitting); nothing when it holds nothing.
  void flush();

 private:
  // Puts back a failed change's members, given the settings and what the file holds.
  using Undo = std::function<void(Settings& now, const Settings& on_disk)>;
  // Writes the settings as they are now, unless change number `change` is on disk
  // already; when the write fails, undo runs on the settings under the same locks.
  Result<void> save(uint64_t change, const Undo& undo);
  // save() for every change so far, undoing nothing.
  Result<void> save();
  // Writes text to the file (setting an unusable one aside first); logs a failure.
  Result<void> write(const std::string& text);

  mutable std::mutex mutex_;  // path_, settings_, changes_
  std::optional<std::filesystem::path> path_;
  Settings settings_;
  uint64_t changes_ = 0;  // changes applied so far
  std::mutex save_mutex_;  // held while writing; set_aside_, written_, on_disk_
  uint64_t written_ = 0;   // the latest change settings.json holds
  Settings on_disk_;       // what settings.json holds (the defaults when it is missing or unusable)
  bool set_aside_ = false;  // the file at path_ could not be used and is still there
  // update_soon's timer and what it shares with the saves it has set.
  struct Later;
  std::shared_ptr<Later> later_;
};

}  // namespace vuro::shell
