#pragma once
// The deck folders the user opened or created, remembered in local.json in the
// application data folder. The file is read whole; a file that does not read as
// a folder list is set aside as local.json.bad (and logged) before anything can
// write over it, so one bad record never costs the user the list.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.hpp"

namespace vuro::local {

class Registry;

struct Folder {
  std::string path;  // canonical, compared byte for byte
  std::string name;
  bool trusted = false;
  uint64_t added_at = 0;      // ms since 1970
  uint64_t last_used_at = 0;  // ms since 1970

  friend bool operator==(const Folder&, const Folder&) = default;
};

inline constexpr std::string_view kStarterPackage = "ombri-deck-starter";
// The list's file in the data folder.
inline constexpr std::string_view kFolderListFile = "local.json";
inline constexpr std::string_view kNotListed = "That folder isn't in your list. Open it with “Open folder…” first.";

// local.json's text: pretty-printed, two-space steps, no final line break.
[[nodiscard]] std::string serialize_folders(const std::vector<Folder>& folders);
// The whole file or nothing: the reason when any part is wrong.
[[nodiscard]] Result<std::vector<Folder>> parse_folders(std::string_view text);

// The name shown for a folder: package.json's "name" (unless empty or the
// starter's), else the folder's own name, else "vuro".
[[nodiscard]] std::string vuro_name(const std::filesystem::path& folder);

// Whether path names an existing directory (links followed).
[[nodiscard]] bool is_directory(const std::string& path);

class FolderList {
 public:
  explicit FolderList(std::filesystem::path data_dir);

  // The records in file order; empty when the file is missing or bad (a bad one is set aside).
  [[nodiscard]] std::vector<Folder> load() const;
  // Writes the list atomically. A failure is logged and answered as
  // "Couldn't save your deck folder list: {reason}"; the file keeps its old list.
  [[nodiscard]] Result<void> save(const std::vector<Folder>& folders) const;
  // A read-modify-write under the list's lock; the save's result.
  [[nodiscard]] Result<void> update(const std::function<void(std::vector<Folder>&)>& change) const;
  // Replaces any record of path by a new trusted one at the end.
  [[nodiscard]] Result<void> remember(const std::string& path, const std::string& name, uint64_t now) const;
  // The first record with exactly this path, or kNotListed.
  [[nodiscard]] Result<Folder> known(const std::string& path) const;
  // Most recently used first (stable); at most `limit` records.
  [[nodiscard]] std::vector<Folder> recent(size_t limit = 5) const;
  // The list as this object last read or saved it, without touching the disk
  // (for the main thread); empty before the first load.
  [[nodiscard]] std::vector<Folder> kept() const;
  // The rows pages receive (FolderView), compact JSON, most recently used first.
  [[nodiscard]] std::string list_json(const Registry& registry) const;
  // One row of list_json, or none when the path is not listed.
  [[nodiscard]] std::optional<std::string> row_json(const Registry& registry, const std::string& path) const;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  [[nodiscard]] std::vector<Folder> read_list() const;
  // Stores what a load read, unless a save came since it began (its copy is newer).
  void keep(const std::vector<Folder>& folders, uint64_t saves_seen) const;

  std::filesystem::path file_;
  mutable std::recursive_mutex lock_;  // every read-modify-write, and setting a bad file aside
  mutable std::mutex kept_lock_;       // the copy below, held for nothing else
  mutable std::vector<Folder> kept_;
  mutable uint64_t saves_ = 0;
};

// Records sorted by last use, largest first, file order kept for ties.
[[nodiscard]] std::vector<Folder> by_last_use(std::vector<Folder> folders);
// The first `limit` of by_last_use.
[[nodiscard]] std::vector<Folder> most_recent(std::vector<Folder> folders, size_t limit);

}  // namespace vuro::local
