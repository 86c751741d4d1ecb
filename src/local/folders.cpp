/*
 * Stores the remembered deck folders as hand-built, pretty-printed JSON and reads them back,
 * rejecting the whole file if any record is malformed. Every FolderList read goes through load,
 * which calls read_list and then offers the result to kept_ through keep. save writes atomically,
 * then bumps saves_ and replaces kept_, so a load that began before a save never overwrites the
 * newer copy. update holds lock_ across load, change and save so read-modify-writes cannot
 * interleave. list_json and row_json pair each record, sorted by last use, with the registry's
 * server state.
 */
#include "local/folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "local/registry.hpp"
#include "os/files.hpp"
#include "os/json.hpp"
#include "os/log.hpp"

namespace vuro::local {
namespace {

// 16 << 20 is 16,777,216 bytes, the largest list file read_list asks os::read_file for.
constexpr size_t kMaxListFile = size_t{16} << 20;

// Produces a quoted, escaped JSON string literal, so the hand-built text in serialize_folders
// stays valid JSON whatever the path or name holds.
std::string json_text(const std::string& text) {
  return os::dump_compact(nlohmann::json(text));
}

Result<Folder> read_record(const nlohmann::json& item, size_t index) {
  // index is zero-based but the message is one-based, so a fault in the first element reads
  // "record 1".
  const std::string where = "record " + std::to_string(index + 1);
  if (!item.is_object()) return fail(where + " is not an object");
  auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = item.find(key);
    return it == item.end() || !it->is_string() ? nullptr : &*it;
  };
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = item.find(key);
    // Negative or fractional numbers such as -1 or 1.5 fail this test, which rejects the whole
    // record.
    if (it == item.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  const auto* path = text("path");
  const auto* name = text("name");
  auto trusted = item.find("trusted");
  auto added = number("addedAt");
  auto used = number("lastUsedAt");
  // trusted must be a real JSON boolean, so 0 or "true" is rejected; keys beyond these five are
  // ignored.
  if (path == nullptr || name == nullptr || trusted == item.end() || !trusted->is_boolean() || !added || !used) {
    return fail(where + " lacks one of path, name, trusted, addedAt, lastUsedAt or has the wrong type");
  }
  return Folder{path->get<std::string>(), name->get<std::string>(), trusted->get<bool>(), *added, *used};
}

nlohmann::ordered_json view_of(const Folder& f, const std::optional<ServerState>& server) {
  nlohmann::ordered_json row;
  row["path"] = f.path;
  row["name"] = f.name;
  row["trusted"] = f.trusted;
  row["addedAt"] = f.added_at;
  row["lastUsedAt"] = f.last_used_at;
  // A folder the registry has no state for is shown as Idle, with null url and error.
  const Phase phase = server ? server->phase : Phase::Idle;
  row["phase"] = std::string(phase_name(phase));
  if (server && phase == Phase::Running && server->port) {
    row["url"] = "http://127.0.0.1:" + std::to_string(*server->port) + "/";
  } else {
    row["url"] = nullptr;
  }
  if (server && server->error) {
    row["error"] = *server->error;
  } else {
    row["error"] = nullptr;
  }
  // Calls stat once per row, so building a list touches the disk once for each folder.
  row["missing"] = !is_directory(f.path);
  return row;
}

}  // namespace

std::string serialize_folders(const std::vector<Folder>& folders) {
  if (folders.empty()) return "{\n  \"folders\": []\n}";
  std::string out = "{\n  \"folders\": [\n";
  for (size_t i = 0; i < folders.size(); ++i) {
    const Folder& f = folders[i];
    out += "    {\n";
    out += "      \"path\": " + json_text(f.path) + ",\n";
    out += "      \"name\": " + json_text(f.name) + ",\n";
    out += std::string("      \"trusted\": ") + (f.trusted ? "true" : "false") + ",\n";
    out += "      \"addedAt\": " + std::to_string(f.added_at) + ",\n";
    out += "      \"lastUsedAt\": " + std::to_string(f.last_used_at) + "\n";
    // Every object but the last gets a trailing comma, which keeps the array valid JSON.
    out += i + 1 < folders.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

Result<std::vector<Folder>> parse_folders(std::string_view text) {
  auto root = os::parse_json(text);
  if (!root) return root.error();
  if (!root->is_object()) return fail("the root is not an object");
  auto list = root->find("folders");
  if (list == root->end() || !list->is_array()) return fail("\"folders\" is missing or not a list");
  std::vector<Folder> folders;
  for (size_t i = 0; i < list->size(); ++i) {
    auto record = read_record((*list)[i], i);
    // The first bad record fails the whole parse; no partial list is returned.
    if (!record) return record.error();
    folders.push_back(std::move(*record));
  }
  return folders;
}

std::string vuro_name(const std::filesystem::path& folder) {
  // A package.json that is missing, over 4 MiB, unparsable or nameless falls through to the
  // folder's own name.
  if (auto text = os::read_file(folder / "package.json", size_t{4} << 20)) {
    if (auto json = os::parse_json(*text); json && json->is_object()) {
      auto name = json->find("name");
      if (name != json->end() && name->is_string()) {
        auto value = name->get<std::string>();
        if (!value.empty() && value != kStarterPackage) return value;
      }
    }
  }
  auto last = folder.lexically_normal().filename();
  // A trailing separator leaves an empty filename, so "/decks/talk/" takes "talk" from its parent;
  // "/" yields nothing and becomes "vuro".
  if (last.empty()) last = folder.lexically_normal().parent_path().filename();
  return last.empty() ? std::string("vuro") : last.string();
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<Folder> by_last_use(std::vector<Folder> folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.last_used_at > b.last_used_at; });
  return folders;
}

std::vector<Folder> most_recent(std::vector<Folder> folders, size_t limit) {
  folders = by_last_use(std::move(folders));
  if (folders.size() > limit) folders.resize(limit);
  return folders;
}

FolderList::FolderList(std::filesystem::path data_dir) : file_(std::move(data_dir) / kFolderListFile) {}

std::vector<Folder> FolderList::load() const {
  // saves_ is sampled before the file is read, so keep can tell whether a save finished during the
  // read.
  uint64_t saves_seen = 0;
  {
    std::lock_guard lock(kept_lock_);
    saves_seen = saves_;
  }
  auto folders = read_list();
  keep(folders, saves_seen);
  return folders;
}

void FolderList::keep(const std::vector<Folder>& folders, uint64_t saves_seen) const {
  std::lock_guard lock(kept_lock_);
  if (saves_ == saves_seen) kept_ = folders;
}

std::vector<Folder> FolderList::kept() const {
  std::lock_guard lock(kept_lock_);
  return kept_;
}

std::vector<Folder> FolderList::read_list() const {
  auto text = os::read_file(file_, kMaxListFile);
  if (!text) {
    std::error_code ec;
    // A missing file is an empty list, not a fault; a file that exists but cannot be read goes on
    // to be set aside.
    if (!std::filesystem::exists(file_, ec)) return {};
  } else if (auto folders = parse_folders(*text)) {
    return std::move(*folders);
  }
  // Not a folder list: keep it where the next save cannot reach it. Checked again
  // under the lock, so a save that just replaced it is never moved away.
  std::lock_guard lock(lock_);
  auto again = os::read_file(file_, kMaxListFile);
  if (again) {
    if (auto folders = parse_folders(*again)) return std::move(*folders);
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return {};
  }
  // parse_folders runs again only to recover its message; a read failure gives the read error's
  // log text instead.
  const std::string reason = again ? parse_folders(*again).message() : again.error().log_text();
  auto bad = file_;
  bad += ".bad";
  std::error_code ec;
  // On POSIX this rename replaces any earlier local.json.bad.
  std::filesystem::rename(file_, bad, ec);
  if (ec) {
    log::deck("the folder list " + file_.string() + " can't be read (" + reason + ") nor set aside: " + ec.message());
  } else {
    log::deck("the folder list " + file_.string() + " can't be read (" + reason + "); kept as " + bad.string());
  }
  // The result is empty whether or not the file could be set aside.
  return {};
}

Result<void> FolderList::save(const std::vector<Folder>& folders) const {
  // If the write fails, neither saves_ nor kept_ changes.
  if (auto written = os::write_file_atomic(file_, serialize_folders(folders)); !written) {
    log::deck("could not save the folder list: " + written.error().log_text());
    return fail("Couldn't save your deck folder list: " + written.message(), written.error().detail);
  }
  std::lock_guard lock(kept_lock_);
  // Bumping the count makes any load that started before this save skip its keep.
  ++saves_;
  kept_ = folders;
  return {};
}

Result<void> FolderList::update(const std::function<void(std::vector<Folder>&)>& change) const {
  // lock_ is recursive because read_list, reached through load, locks it again when the file is
  // bad.
  std::lock_guard lock(lock_);
  auto folders = load();
  change(folders);
  return save(folders);
}

Result<void> FolderList::remember(const std::string& path, const std::string& name, uint64_t now) const {
  return update([&](std::vector<Folder>& folders) {
    // Erasing before appending collapses duplicates and moves the path to the end, with both
    // timestamps set to now.
    std::erase_if(folders, [&](const Folder& f) { return f.path == path; });
    folders.push_back({path, name, true, now, now});
  });
}

Result<Folder> FolderList::known(const std::string& path) const {
  for (Folder& f : load()) {
    // Moving out is allowed because the loop runs over the temporary vector that load returned.
    if (f.path == path) return std::move(f);
  }
  return fail(std::string(kNotListed));
}

std::vector<Folder> FolderList::recent(size_t limit) const { return most_recent(load(), limit); }

std::string FolderList::list_json(const Registry& registry) const {
  auto rows = nlohmann::ordered_json::array();
  for (const Folder& f : by_last_use(load())) rows.push_back(view_of(f, registry.peek(f.path)));
  return os::dump_compact(rows);
}

std::optional<std::string> FolderList::row_json(const Registry& registry, const std::string& path) const {
  // Searching in last-use order means that, if a path appears twice, the more recently used record
  // is returned.
  for (const Folder& f : by_last_use(load())) {
    if (f.path == path) {
      return os::dump_compact(view_of(f, registry.peek(f.path)));
    }
  }
  return std::nullopt;
}

}  // namespace vuro::local
