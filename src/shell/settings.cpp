/*
 * Reads settings.json leniently into a Settings record, writes it back in a fixed key order,
 * decodes the settings_set patch and builds the view pages receive. SettingsStore holds the record
 * under mutex_ and writes the disk under save_mutex_, so readers never wait on a write. Each
 * change bumps changes_, and written_ records the latest change on disk, which lets a save find
 * its change already written and skip the disk. update_soon batches saves through a shared Later
 * that outlives the store. apply hands back a deferred save that undoes its own change in memory
 * when the write fails.
 */
#include "shell/settings.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "os/files.hpp"
#include "os/json.hpp"
#include "os/log.hpp"
#include "ipc/args.hpp"

namespace vuro::shell {

using ipc::invalid_args;
using ipc::read_member;
using ipc::type_mismatch;
using ipc::value_mismatch;

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Prefixes a reason with the field path it belongs to, such as "localAiPorts[2]: " followed by the
// reader's reason.
std::string at_field(std::string_view field, const std::string& reason) {
  return std::string(field) + ": " + reason;
}

// A Shortcuts object; a key it lacks takes its default, other keys are skipped.
Result<Shortcuts> decode_shortcuts(const json& value) {
  // Unlike decode_recent, failures here carry a message, because decode_patch passes them on to
  // the page.
  if (!value.is_object()) return fail(type_mismatch(value, "struct Shortcuts"));
  Shortcuts shortcuts = default_shortcuts();
  for (auto& [key, member] : value.items()) {
    // Unknown keys map to nullptr and are skipped; known keys overwrite the defaults, so
    // {"next":"X"} gives next "X" with prev and blackout left at their defaults.
    std::string* target = key == "next"       ? &shortcuts.next
                          : key == "prev"     ? &shortcuts.prev
                          : key == "blackout" ? &shortcuts.blackout
                                              : nullptr;
    if (target == nullptr) continue;
    if (!member.is_string()) return fail(at_field("shortcuts." + key, type_mismatch(member, "a string")));
    *target = member.get<std::string>();
  }
  return shortcuts;
}

// A list of ports, each an integer from 0 to 65535.
Result<std::vector<uint16_t>> decode_ports(const json& value) {
  if (!value.is_array()) return fail(at_field("localAiPorts", type_mismatch(value, "a sequence")));
  std::vector<uint16_t> ports;
  ports.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& port = value[i];
    std::string where = "localAiPorts[" + std::to_string(i) + "]";
    // Three outcomes: an unsigned value up to 65535 is kept. An integer out of range (70000, or a
    // negative -1) is a value mismatch. Anything else (1.5, "80") is a type mismatch.
    if (port.is_number_unsigned() && port.get<uint64_t>() <= 65535) {
      ports.push_back(static_cast<uint16_t>(port.get<uint64_t>()));
    } else if (port.is_number_integer()) {
      return fail(at_field(where, value_mismatch(port, "u16")));
    } else {
      return fail(at_field(where, type_mismatch(port, "u16")));
    }
  }
  return ports;
}

// One Recent: url, title and at are required, other keys are skipped.
std::optional<Recent> decode_recent(const json& value) {
  // Gives no reason on failure; decode_settings turns any bad entry into a failure of the whole
  // file.
  if (!value.is_object()) return std::nullopt;
  Recent recent;
  bool has_url = false, has_title = false, has_at = false;
  for (auto& [key, member] : value.items()) {
    if (key == "url") {
      if (!member.is_string()) return std::nullopt;
      recent.url = member.get<std::string>();
      has_url = true;
    } else if (key == "title") {
      if (!member.is_string()) return std::nullopt;
      recent.title = member.get<std::string>();
      has_title = true;
    } else if (key == "at") {
      // A negative number is not unsigned, so an `at` of -1 rejects the entry.
      if (!member.is_number_unsigned()) return std::nullopt;
      recent.at = member.get<uint64_t>();
      has_at = true;
    }
  }
  if (!has_url || !has_title || !has_at) return std::nullopt;
  return recent;
}

// Keys absent from the text keep the defaults of Settings{}; a known key of the wrong type rejects
// the whole text, which load_settings_file then reports as unusable.
std::optional<Settings> decode_settings(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings settings;
  for (auto& [key, member] : value.items()) {
    if (key == "shortcutsEnabled") {
      if (!member.is_boolean()) return std::nullopt;
      settings.shortcutsEnabled = member.get<bool>();
    } else if (key == "shortcuts") {
      auto shortcuts = decode_shortcuts(member);
      if (!shortcuts) return std::nullopt;
      settings.shortcuts = std::move(*shortcuts);
    } else if (key == "recent") {
      if (!member.is_array()) return std::nullopt;
      for (const json& entry : member) {
        auto recent = decode_recent(entry);
        if (!recent) return std::nullopt;
        // Entries past RECENT_MAX are still decoded, so a malformed one still fails the file, but
        // they are not kept: ten valid entries leave the first eight.
        if (settings.recent.size() < RECENT_MAX) settings.recent.push_back(std::move(*recent));
      }
    } else if (key == "localAiPorts") {
      auto ports = decode_ports(member);
      if (!ports) return std::nullopt;
      settings.localAiPorts = std::move(*ports);
    }
  }
  return settings;
}

// ordered_json keeps insertion order, so the keys come out as next, prev, blackout, matching the
// struct.
ordered_json shortcuts_json(const Shortcuts& shortcuts) {
  ordered_json out = ordered_json::object();
  out["next"] = shortcuts.next;
  out["prev"] = shortcuts.prev;
  out["blackout"] = shortcuts.blackout;
  return out;
}

ordered_json ports_json(const std::vector<uint16_t>& ports) {
  ordered_json out = ordered_json::array();
  for (uint16_t port : ports) out.push_back(port);
  return out;
}

// Moves a settings file that could not be used to "<path>.invalid", so a save
// never overwrites what the user may still want; nothing there is fine.
Result<void> set_aside_unusable(const std::filesystem::path& path) {
  const std::filesystem::path kept = path.string() + ".invalid";
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  // A missing file counts as success, since there is nothing left to keep.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) {
    return fail("The old settings file couldn't be kept aside: " + ec.message() + ".",
                "couldn't move " + path.string() + " to " + kept.string() + ": " + ec.message());
  }
  log::deck("kept the settings that could not be used as " + kept.string());
  return {};
}

// Linear scans are enough here: three built-in ports and at most eight extras.
bool is_builtin_port(uint16_t port) {
  return std::find(std::begin(BUILTIN_AI_PORTS), std::end(BUILTIN_AI_PORTS), port) != std::end(BUILTIN_AI_PORTS);
}

bool contains(const std::vector<uint16_t>& ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

Shortcuts default_shortcuts() { return Shortcuts{}; }

std::optional<Settings> parse_settings(std::string_view text) {
  auto value = os::parse_json(text);
  if (!value) return std::nullopt;
  return decode_settings(*value);
}

SettingsRead load_settings_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A path with no entry at all gives the defaults with an empty problem, so nothing is set aside.
  // Any other status, including an error in ec, falls through to read_file, which decides.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return {};
  auto text = os::read_file(path, MAX_SETTINGS_BYTES);
  // A read or parse failure gives the defaults plus a problem text; SettingsStore::load turns a
  // non-empty problem into set_aside_.
  if (!text) return {Settings{}, text.error().log_text()};
  auto settings = parse_settings(*text);
  if (!settings) return {Settings{}, path.string() + " isn't valid settings."};
  return {std::move(*settings), {}};
}

Settings read_settings_file(const std::filesystem::path& path) { return load_settings_file(path).settings; }

std::string settings_to_json(const Settings& settings) {
  ordered_json out = ordered_json::object();
  out["shortcutsEnabled"] = settings.shortcutsEnabled;
  out["shortcuts"] = shortcuts_json(settings.shortcuts);
  ordered_json recent = ordered_json::array();
  for (const Recent& entry : settings.recent) {
    ordered_json item = ordered_json::object();
    item["url"] = entry.url;
    item["title"] = entry.title;
    item["at"] = entry.at;
    recent.push_back(std::move(item));
  }
  out["recent"] = std::move(recent);
  out["localAiPorts"] = ports_json(settings.localAiPorts);
  // ensure_ascii false leaves UTF-8 unescaped; the replace handler substitutes U+FFFD for invalid
  // UTF-8 instead of throwing.
  return out.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

Result<Patch> decode_patch(const json& value) {
  if (!value.is_object()) return fail(type_mismatch(value, "struct Patch"));
  Patch patch;
  for (auto& [key, member] : value.items()) {
    // A null member is treated as absent, leaving that setting unchanged.
    if (member.is_null()) continue;
    if (key == "shortcutsEnabled" || key == "launchAtLogin") {
      if (!member.is_boolean()) return fail(at_field(key, type_mismatch(member, "a boolean")));
      (key == "shortcutsEnabled" ? patch.shortcutsEnabled : patch.launchAtLogin) = member.get<bool>();
    } else if (key == "shortcuts") {
      auto shortcuts = decode_shortcuts(member);
      if (!shortcuts) {
        // For an object, decode_shortcuts already prefixed its error with "shortcuts.<key>"; only
        // a non-object needs the "shortcuts: " prefix added here.
        return fail(member.is_object() ? shortcuts.message() : at_field("shortcuts", shortcuts.message()));
      }
      patch.shortcuts = std::move(*shortcuts);
    } else if (key == "localAiPorts") {
      auto ports = decode_ports(member);
      // decode_ports already prefixes its error with "localAiPorts", so it is returned as is.
      if (!ports) return ports.error();
      patch.localAiPorts = std::move(*ports);
    }
  }
  return patch;
}

Result<Patch> read_patch_arg(const json* payload) {
  constexpr std::string_view command = "settings_set";
  constexpr std::string_view arg = "patch";
  auto member = read_member(payload, command, arg);
  if (!member) return member.error();
  auto patch = decode_patch(**member);
  if (!patch) return fail(invalid_args(arg, command, patch.message()));
  return patch;
}

std::vector<uint16_t> filter_extra_ports(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> kept;
  for (uint16_t port : ports) {
    // The cap counts kept ports, not inputs: [0, 11434, 5000, 5000, 6000] yields [5000, 6000],
    // since zero, built-ins and repeats use up no slot.
    if (kept.size() >= MAX_EXTRA_AI_PORTS) break;
    if (port == 0 || is_builtin_port(port) || contains(kept, port)) continue;
    kept.push_back(port);
  }
  return kept;
}

std::vector<uint16_t> allowed_ports(const std::vector<uint16_t>& extra) {
  std::vector<uint16_t> ports(std::begin(BUILTIN_AI_PORTS), std::end(BUILTIN_AI_PORTS));
  // Only the first MAX_EXTRA_AI_PORTS entries are looked at, even when some of them are dropped as
  // 0 or repeats. For example, [1234, 9000] gives [11434, 1234, 8080, 9000].
  const std::size_t considered = std::min<std::size_t>(extra.size(), MAX_EXTRA_AI_PORTS);
  for (std::size_t i = 0; i < considered; ++i) {
    if (extra[i] != 0 && !contains(ports, extra[i])) ports.push_back(extra[i]);
  }
  return ports;
}

void apply_patch(Settings& settings, const Patch& patch) {
  if (patch.shortcutsEnabled) settings.shortcutsEnabled = *patch.shortcutsEnabled;
  if (patch.shortcuts) settings.shortcuts = *patch.shortcuts;
  // Ports are filtered before they are stored; launchAtLogin belongs to the autostart component
  // and is not kept in Settings.
  if (patch.localAiPorts) settings.localAiPorts = filter_extra_ports(*patch.localAiPorts);
}

SettingsView settings_view(const Settings& settings, bool launch_at_login, std::string_view version) {
  SettingsView view;
  view.shortcutsEnabled = settings.shortcutsEnabled;
  view.shortcuts = settings.shortcuts;
  view.launchAtLogin = launch_at_login;
  view.localAiPorts = allowed_ports(settings.localAiPorts);
  view.version = version.empty() ? std::string(FALLBACK_VERSION) : std::string(version);
  view.platform = "linux";
  return view;
}

std::string settings_view_to_json(const SettingsView& view) {
  ordered_json out = ordered_json::object();
  out["shortcutsEnabled"] = view.shortcutsEnabled;
  out["shortcuts"] = shortcuts_json(view.shortcuts);
  out["launchAtLogin"] = view.launchAtLogin;
  out["localAiPorts"] = ports_json(view.localAiPorts);
  out["version"] = view.version;
  out["platform"] = view.platform;
  return os::dump_compact(out);
}

std::string settings_view_json(const Settings& settings, bool launch_at_login, std::string_view version) {
  return settings_view_to_json(settings_view(settings, launch_at_login, version));
}

namespace {

// Puts back, as settings.json holds them, the members that a change made (before
// to after) and that no later change has touched since: a failed save undoes its
// own change and never a later one.
void undo_change(Settings& now, const Settings& before, const Settings& after, const Settings& on_disk) {
  // A member is put back only when this change altered it (before differs from after) and it still
  // holds this change's value. Example: a change turns shortcutsEnabled on, then a later change
  // edits recent, then this save fails. shortcutsEnabled returns to the file's value, while recent
  // is untouched because this change left it equal.
  auto undo = [&](auto member) {
    if (before.*member != after.*member && now.*member == after.*member) now.*member = on_disk.*member;
  };
  undo(&Settings::shortcutsEnabled);
  undo(&Settings::shortcuts);
  undo(&Settings::recent);
  undo(&Settings::localAiPorts);
}

}  // namespace

std::string save_failed_sentence(const Error& error) { return "Couldn't save your settings: " + error.message; }

// What update_soon's timer shares with the store, which may be gone when it fires.
struct SettingsStore::Later {
  std::mutex mutex;  // schedule, gap, waiting
  Schedule schedule;
  std::chrono::milliseconds gap = SAVE_GAP;
  bool waiting = false;  // a timer is set and has not fired yet
  // Orders timer saves against the destructor. The destructor holds it while saving and clearing
  // store, so a timer either saves first or then finds store null.
  std::mutex saving;     // held through a timer's save and by the store's end
  SettingsStore* store = nullptr;  // none once the store goes
};

// later_ is shared so that timer callbacks and apply's saves can safely outlive the store.
SettingsStore::SettingsStore() : later_(std::make_shared<Later>()) { later_->store = this; }

SettingsStore::~SettingsStore() {
  // Waits for any running timer or apply save, then saves, then clears store, so every later one
  // returns without touching the freed store.
  std::lock_guard saving(later_->saving);
  (void)save();
  later_->store = nullptr;
}

void SettingsStore::set_schedule(Schedule schedule, std::chrono::milliseconds gap) {
  std::lock_guard lock(later_->mutex);
  later_->schedule = std::move(schedule);
  later_->gap = gap;
}

void SettingsStore::update_soon(const std::function<void(Settings&)>& change) {
  {
    std::lock_guard lock(mutex_);
    // Before load() a change is dropped, not applied.
    if (!path_) return;
    change(settings_);
    ++changes_;
  }
  Schedule schedule;
  std::chrono::milliseconds gap{};
  {
    std::lock_guard lock(later_->mutex);
    // Only one timer is pending at a time. A change made while waiting only updates memory, and
    // the pending timer's save() reads changes_ when it runs, so it includes that change.
    if (later_->waiting) return;  // the timer that is set saves this change too
    if (later_->schedule) {
      later_->waiting = true;
      schedule = later_->schedule;
      gap = later_->gap;
    }
  }
  // With no schedule set, the save runs synchronously on the caller's thread.
  if (!schedule) {
    (void)save();
    return;
  }
  schedule(gap, [later = later_] {
    {
      std::lock_guard lock(later->mutex);
      // waiting is cleared before saving, so a change that arrives during this save starts a new
      // timer instead of returning early and going unsaved.
      later->waiting = false;
    }
    std::lock_guard saving(later->saving);
    if (later->store != nullptr) (void)later->store->save();
  });
}

SettingsStore::Save SettingsStore::apply(const std::function<void(Settings&)>& change) {
  Settings before;
  Settings after;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Before load() the returned save does nothing and reports success.
    if (!path_) return [] { return Result<void>(); };
    before = settings_;
    change(settings_);
    after = settings_;
    // The change's number lets its save return early when a save of a later change has already
    // reached the disk.
    generation = ++changes_;
  }
  return [later = later_, generation, before = std::move(before), after = std::move(after)]() -> Result<void> {
    std::lock_guard saving(later->saving);
    if (later->store == nullptr) return {};  // its end saved what this change left
    return later->store->save(generation, [&](Settings& now, const Settings& on_disk) {
      undo_change(now, before, after, on_disk);
    });
  };
}

void SettingsStore::flush() { (void)save(); }

void SettingsStore::load(std::filesystem::path path) {
  SettingsRead read = load_settings_file(path);
  if (!read.problem.empty()) log::deck("using the default settings: " + read.problem);
  // Taking both locks with scoped_lock avoids deadlock between them. The file is read before
  // locking, so readers never wait on the disk. on_disk_ starts as what was read, or the defaults
  // when the file was unusable.
  std::scoped_lock lock(save_mutex_, mutex_);
  path_ = std::move(path);
  on_disk_ = read.settings;
  settings_ = std::move(read.settings);
  set_aside_ = !read.problem.empty();
}

bool SettingsStore::loaded() const {
  std::lock_guard lock(mutex_);
  return path_.has_value();
}

Settings SettingsStore::current() const {
  std::lock_guard lock(mutex_);
  if (!path_) return Settings{};
  return settings_;
}

Result<void> SettingsStore::update(const std::function<void(Settings&)>& change) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!path_) return {};
    change(settings_);
    generation = ++changes_;
  }
  // update's save runs on the caller's thread, and a failed write leaves the change in memory.
  return save(generation, {});
}

Result<void> SettingsStore::save() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Uses the current counter, so it covers every change so far and undoes nothing.
    generation = changes_;
  }
  return save(generation, {});
}

Result<void> SettingsStore::save(uint64_t change, const Undo& undo) {
  // The disk is written under a lock of its own, so readers of the settings (the
  // main thread among them) never wait for a save on another thread. The text is
  // taken under it too: saves write in turn, each the settings as they are then.
  std::lock_guard saving(save_mutex_);
  // This change, or a later one that holds it, has been written already.
  if (change <= written_) return {};
  Settings snapshot;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!path_) return {};
    // The snapshot may hold changes newer than `change`; recording changes_ taken with it makes
    // written_ cover everything that reaches the disk.
    snapshot = settings_;
    generation = changes_;
  }
  auto written = write(settings_to_json(snapshot));
  if (!written) {
    if (undo) {
      std::lock_guard lock(mutex_);
      // on_disk_ is updated only after a good write, so here it still holds the file's previous
      // content for undo to restore.
      undo(settings_, on_disk_);
    }
    return written;
  }
  written_ = generation;
  on_disk_ = std::move(snapshot);
  return {};
}

Result<void> SettingsStore::write(const std::string& text) {
  // The unusable file is moved before the first write. If moving fails, nothing is written and
  // set_aside_ stays true, so the next save tries again.
  if (set_aside_) {
    if (auto moved = set_aside_unusable(*path_); !moved) {
      log::deck("could not save settings: " + moved.error().log_text());
      return moved.error();
    }
    set_aside_ = false;
  }
  auto saved = os::write_file_atomic(*path_, text);
  if (!saved) {
    log::deck("could not save settings: " + saved.error().log_text());
    return saved.error();
  }
  return {};
}

}  // namespace vuro::shell
