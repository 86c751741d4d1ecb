#pragma once
// Decks saved for offline presenting: plain files under <data>/offline, one
// folder per deck id, an in-memory index of the saved decks, the three download
// steps (begin, put, commit), removal, and the loopback server that presents them.
//
// Layout of offline/<id>:
//   meta.json                  the saved deck (its presence makes it saved)
//   v<N>/manifest.json         the staged description the version came from
//   v<N>/files/<path>          the deck's files
//   v<N>.partial/...           a download in progress, laid out like v<N>
//   v<N>.replaced/...          the saved v<N>, set aside while the same version
//                              is committed again; served only when a commit
//                              died before its meta.json was written
//   .../files/<dir>/.<name>.part   a put in progress
//
// Calls for one deck id are serialised; calls for different decks run side by side
// (the offline commands call from the task pool's threads).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "offline/meta.hpp"
#include "os/headers.hpp"
#include "os/result.hpp"
#include "os/bytes.hpp"
#include "os/tasks.hpp"

namespace vuro::offline {

class OfflineServer;

// Quotas of the store. Tests inject small ones.
struct Limits {
  size_t max_files = 5000;                               // files in one deck
  uint64_t max_file_bytes = 25ull * 1024 * 1024;          // one file
  uint64_t max_vuro_bytes = 2ull * 1024 * 1024 * 1024;    // one deck
  uint64_t max_offline_bytes = 5ull * 1024 * 1024 * 1024; // all decks together
  size_t max_decks = 100;                                 // saved decks
};

// Points where tests and benchmarks stop, time or break the download steps.
struct Hooks {
  // Replaces rename(2) for the version folders; returns 0 or an errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Replaces the recursive deletion of a deck's folder; returns 0 or an errno value.
  std::function<int(const std::filesystem::path& dir)> remove_tree;
  // Called as a commit passes "files-flushed", "set-aside", "moved" and
  // "meta-written", and as a put passes "put-hashed" and "put-written".
  std::function<void(std::string_view step)> on_step;
};

struct StoreOptions {
  Limits limits;
  uint16_t preferred_port = 47820;  // the server's first choice; else any free port
  unsigned server_threads = 4;
  Hooks hooks;
};

// The request headers of a put, once checked.
struct PutRequest {
  std::string deck;     // x-deck
  uint32_t version = 0; // x-version
  std::string path;     // x-path, percent-decoded
  std::string sha256;   // x-sha256
};

// The header's value when present and made of characters 32-126 and tabs; else
// the error "missing <name>". Names are compared without regard to case.
[[nodiscard]] Result<std::string> required_header(const os::Headers& headers, std::string_view name);

// Checks a put's four headers in order: "missing x-deck", "missing x-version",
// "bad x-version", "missing x-path", "bad x-path", "missing x-sha256".
[[nodiscard]] Result<PutRequest> read_put_request(const os::Headers& headers);

// Whether a meta.json found in the folder folder_name describes a deck the store
// may list: a deck id that is the folder's name, a handle and a slug by their rules.
[[nodiscard]] bool lists_as_saved(const Meta& meta, std::string_view folder_name);

// "+"? digits, within 32 bits.
[[nodiscard]] std::optional<uint32_t> parse_version_text(std::string_view text);

class OfflineStore {
 public:
  explicit OfflineStore(std::filesystem::path data_dir, StoreOptions options = {});
  ~OfflineStore();
  OfflineStore(const OfflineStore&) = delete;
  OfflineStore& operator=(const OfflineStore&) = delete;

  // <data>/offline.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const StoreOptions& options() const { return options_; }

  // <data>/offline/<id>; "Not a deck id." for anything else. Creates nothing.
  [[nodiscard]] Result<std::filesystem::path> vuro_dir(std::string_view id) const;

  // Rebuilds the index from disk; folders that do not qualify are skipped silently.
  void load_decks();
  // Removes what a crash left of the writes of meta.json and manifest.json
  // (their temporary files, os::remove_stale_temporaries); the deck's own files
  // are never looked at. Answers the paths removed.
  [[nodiscard]] std::vector<std::filesystem::path> remove_stale_temporaries() const;
  // The first load, left to `run` (a pool task) so a start need not wait for
  // every meta.json: the listing, presenting and serving wait for it, or do it
  // themselves when it has not begun; saved_list never waits.
  void load_decks_later(const std::function<void(std::function<void()>)>& run);
  // Every saved deck, newest savedAt first.
  [[nodiscard]] std::vector<Meta> saved_metas() const;
  // What a list of names shows of each saved deck, newest savedAt first; made
  // at each load, so reading it costs nothing. Empty until the first load ends.
  struct Listed {
    std::string id, title, slug;
  };
  [[nodiscard]] std::shared_ptr<const std::vector<Listed>> saved_list() const;
  // saved_metas as the pages' compact JSON array.
  [[nodiscard]] std::string list_json() const;
  // The saved deck with that handle and slug, shared with the index.
  [[nodiscard]] std::shared_ptr<const StoredVuro> find_vuro(std::string_view handle, std::string_view slug) const;

  // Checks a manifest and prepares its staging folder; answers the paths already staged.
  [[nodiscard]] Result<std::vector<std::string>> begin(const Manifest& manifest);
  // Stores one file of a begun download; its flush to the disk waits for the commit.
  [[nodiscard]] Result<void> put(const PutRequest& request, std::string_view body);
  // The same for a body mapped from a file (a page's sealed memfd): the kernel
  // copies it from the file's pages, which is cheaper than through the mapping.
  [[nodiscard]] Result<void> put(const PutRequest& request, const os::Bytes& body);
  // Where puts hash a large file while they write it (the program's task pool);
  // unset, they hash it first. Set before the first put.
  void hash_on(os::TaskPool::Spawn spawn) { hash_on_ = std::move(spawn); }
  // Turns a complete staging folder into the saved version and reloads the index.
  [[nodiscard]] Result<Meta> commit(std::string_view id, uint32_t version);
  // Deletes a saved deck (a deck id without a folder is fine) and reloads the index.
  // A failure after meta.json is gone still leaves the deck out of the index.
  [[nodiscard]] Result<void> remove(std::string_view id);

  // Starts the loopback server on first use. on_started runs once, with the
  // port, before the address line is printed and while other callers wait.
  [[nodiscard]] Result<uint16_t> ensure_server(const std::function<void(uint16_t)>& on_started);
  // The running server's port, if any.
  [[nodiscard]] std::optional<uint16_t> server_port() const;

 private:
  // put's work: `source` is -1 or the unchanging file body was mapped from.
  [[nodiscard]] Result<void> put_from(const PutRequest& request, std::string_view body, int source);
  std::shared_ptr<std::mutex> deck_lock(const std::string& id);
  int rename_dir(const std::filesystem::path& from, const std::filesystem::path& to) const;
  int remove_tree(const std::filesystem::path& dir) const;
  void step(std::string_view name) const;
  // Readers wait for (or do) the first load once load_decks_later has asked for it.
  void first_load() const;
  // Staging folders whose files this run wrote or checked: only files an earlier
  // run left can have missed the disk (their flush waits for the commit).
  [[nodiscard]] bool staged_this_run(const std::filesystem::path& staging);
  void mark_staged_this_run(const std::filesystem::path& staging);

  std::filesystem::path root_;
  StoreOptions options_;

  // Held across a reload's scan and swap: of two reloads on two threads, the later scan lands last.
  std::mutex reload_mutex_;
  mutable std::mutex decks_mutex_;
  std::map<std::string, std::shared_ptr<const StoredVuro>, std::less<>> decks_;  // "handle/slug"
  std::shared_ptr<const std::vector<Listed>> listed_ = std::make_shared<std::vector<Listed>>();
  std::atomic<bool> load_later_{false};
  mutable std::once_flag first_load_;

  os::TaskPool::Spawn hash_on_;
  std::mutex staged_mutex_;
  std::set<std::filesystem::path> staged_this_run_;

  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // per deck id

  mutable std::mutex server_mutex_;
  std::unique_ptr<OfflineServer> server_;
  std::optional<uint16_t> port_;
};

// The folder holding a saved deck's version: v<N>, or v<N>.replaced when a
// commit of the same version died before writing meta.json. None when neither
// qualifies.
[[nodiscard]] std::optional<std::filesystem::path> served_version_dir(const std::filesystem::path& deck_dir,
                                                                      const Meta& meta);

}  // namespace vuro::offline
