/*
 * Keeps the saved offline decks: scans the offline folder into an index keyed by "handle/slug",
 * answers lookups and listings from it, removes decks, reads the headers of a file upload and
 * starts the loopback server once. load_decks builds a fresh map without holding decks_mutex_ and
 * only swaps it in under that lock, so readers wait just for the swap. When loading is deferred,
 * first_load runs the first scan once, on whichever reader or task gets there first. deck_lock
 * hands out one mutex per deck id, so a removal does not interleave with other work on the same
 * id.
 */
#include "offline/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "offline/paths.hpp"
#include "offline/server.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "os/strings.hpp"
#include "url/url.hpp"

namespace vuro::offline {
namespace fs = std::filesystem;
namespace {

// Only tab and visible ASCII (32 to 126) pass; any control byte or byte above 126 makes the header
// count as missing.
bool header_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

// The version folder qualifies when its files folder is there and its staged
// description lists exactly the saved deck's files.
bool holds_files_of(const fs::path& version_dir, const Meta& meta) {
  std::error_code ec;
  if (!fs::is_directory(version_dir / "files", ec)) return false;
  auto staged = read_meta(version_dir / "manifest.json");
  return staged && same_file_lists(*staged, meta);
}

}  // namespace

// The id in meta.json must equal the folder's own name, so a copied or renamed folder is not
// indexed.
bool lists_as_saved(const Meta& meta, std::string_view folder_name) {
  return is_vuro_id(meta.id) && meta.id == folder_name && is_handle(meta.handle) && is_slug(meta.slug);
}

// Only the first header whose name matches (case ignored) counts; if its value fails header_text,
// the loop stops and reports it missing rather than trying a later duplicate.
Result<std::string> required_header(const os::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!os::iequals(key, name)) continue;
    if (!header_text(value)) break;
    return value;
  }
  return fail("missing " + std::string(name));
}

// "+42" gives 42; "" and "+" give none. "4294967296" fails on its last digit, once n passes
// UINT32_MAX. Because of that check n never exceeds 4294967295*10+9, so the uint64_t cannot wrap.
std::optional<uint32_t> parse_version_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// The headers are checked in this order and the first failure is returned. x-path is
// percent-decoded and must then be valid UTF-8; x-deck and x-sha256 are kept as sent.
Result<PutRequest> read_put_request(const os::Headers& headers) {
  PutRequest r;
  auto deck = required_header(headers, "x-deck");
  if (!deck) return deck.error();
  auto version_text = required_header(headers, "x-version");
  if (!version_text) return version_text.error();
  auto version = parse_version_text(*version_text);
  if (!version) return fail("bad x-version");
  auto path = required_header(headers, "x-path");
  if (!path) return path.error();
  std::string decoded = url::percent_decode(*path);
  if (!is_utf8(decoded)) return fail("bad x-path");
  auto sha = required_header(headers, "x-sha256");
  if (!sha) return sha.error();
  r.deck = std::move(*deck);
  r.version = *version;
  r.path = std::move(decoded);
  r.sha256 = std::move(*sha);
  return r;
}

// For version 3 the candidates are v3 and v3.replaced.
std::optional<fs::path> served_version_dir(const fs::path& deck_dir, const Meta& meta) {
  const std::string name = 'v' + std::to_string(meta.version);
  const fs::path version_dir = deck_dir / name;
  const fs::path aside = deck_dir / (name + ".replaced");
  std::error_code ec;
  // Only a commit that died half-way leaves the set-aside folder: then whichever
  // folder holds the files meta.json lists is the saved deck.
  if (fs::is_directory(aside, ec)) {
    if (holds_files_of(version_dir, meta)) return version_dir;
    if (holds_files_of(aside, meta)) return aside;
  }
  // Otherwise v<N> is served whenever its files folder exists, even if its manifest did not match.
  if (fs::is_directory(version_dir / "files", ec)) return version_dir;
  return std::nullopt;
}

// Every deck lives in its own folder under data_dir/offline.
OfflineStore::OfflineStore(fs::path data_dir, StoreOptions options)
    : root_(std::move(data_dir) / "offline"), options_(std::move(options)) {}

// The server goes first: its threads call find_vuro through this object and must stop before the
// index and its mutexes are destroyed.
OfflineStore::~OfflineStore() {
  std::lock_guard lock(server_mutex_);
  server_.reset();
}

// Only strings that pass is_vuro_id become a folder under root_.
Result<fs::path> OfflineStore::vuro_dir(std::string_view id) const {
  if (!is_vuro_id(id)) return fail("Not a deck id.");
  return root_ / std::string(id);
}

void OfflineStore::load_decks() {
  // Keeps two scans from interleaving. An unreadable root yields an empty index.
  std::lock_guard reload(reload_mutex_);
  std::map<std::string, std::shared_ptr<const StoredVuro>, std::less<>> fresh;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path dir = it->path();
      auto meta = read_meta(dir / "meta.json");
      if (!meta || !lists_as_saved(*meta, dir.filename().string())) continue;
      auto version_dir = served_version_dir(dir, *meta);
      if (!version_dir) continue;
      std::string key = meta->handle + "/" + meta->slug;
      auto stored = std::make_shared<StoredVuro>(StoredVuro{*version_dir / "files", std::move(*meta)});
      // When two folders share a handle and slug, the one met later in iteration order replaces
      // the earlier; that order is unspecified.
      fresh[std::move(key)] = std::move(stored);
    }
  }
  auto listed = std::make_shared<std::vector<Listed>>();
  listed->reserve(fresh.size());
  std::vector<const Meta*> order;
  order.reserve(fresh.size());
  for (const auto& [key, stored] : fresh) order.push_back(&stored->meta);
  // Newest savedAt first. Ties keep the map's "handle/slug" key order because the sort is stable.
  std::stable_sort(order.begin(), order.end(), [](const Meta* a, const Meta* b) { return a->savedAt > b->savedAt; });
  for (const Meta* meta : order) listed->push_back({meta->id, meta->title, meta->slug});
  std::shared_ptr<const std::vector<Listed>> listed_now = std::move(listed);
  // Readers wait only for the swap; the old map is freed after the lock is released.
  std::lock_guard lock(decks_mutex_);
  decks_.swap(fresh);
  listed_.swap(listed_now);
}

std::vector<fs::path> OfflineStore::remove_stale_temporaries() const {
  std::vector<fs::path> removed;
  auto take = [&removed](std::vector<fs::path> more) { removed.insert(removed.end(), more.begin(), more.end()); };
  // Real folders only: a link is never followed.
  auto folders_in = [](const fs::path& dir) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    }
    return folders;
  };
  for (const fs::path& deck : folders_in(root_)) {
    // The os helper is told to keep meta.json here and manifest.json one level down; every path it
    // reports is gathered into one list.
    take(os::remove_stale_temporaries(deck, {"meta.json"}));
    // v<N>, v<N>.partial and v<N>.replaced: manifest.json beside files/, never below it.
    for (const fs::path& version : folders_in(deck)) take(os::remove_stale_temporaries(version, {"manifest.json"}));
  }
  return removed;
}

void OfflineStore::load_decks_later(const std::function<void(std::function<void()>)>& run) {
  // The flag is set before the task is queued, so a reader that arrives before the task runs also
  // triggers the scan.
  load_later_ = true;
  run([this] { first_load(); });
}

void OfflineStore::first_load() const {
  // When loading was never deferred, readers never scan; the index holds only what load_decks
  // calls put there.
  if (!load_later_) return;
  // A commit or removal before it has loaded already; one more scan costs only time.
  std::call_once(first_load_, [this] { const_cast<OfflineStore*>(this)->load_decks(); });
}

// This does not trigger the deferred first scan; before it, the caller gets whatever listed_
// holds.
std::shared_ptr<const std::vector<OfflineStore::Listed>> OfflineStore::saved_list() const {
  std::lock_guard lock(decks_mutex_);
  return listed_;
}

std::vector<Meta> OfflineStore::saved_metas() const {
  first_load();
  std::vector<std::shared_ptr<const StoredVuro>> stored;
  {
    // Only the shared pointers are copied under the lock; the Meta copies and the sort happen
    // after it is released.
    std::lock_guard lock(decks_mutex_);
    stored.reserve(decks_.size());
    for (const auto& [key, value] : decks_) stored.push_back(value);
  }
  std::vector<Meta> metas;
  metas.reserve(stored.size());
  for (const auto& s : stored) metas.push_back(s->meta);
  std::stable_sort(metas.begin(), metas.end(), [](const Meta& a, const Meta& b) { return a.savedAt > b.savedAt; });
  return metas;
}

std::string OfflineStore::list_json() const { return summaries_json(saved_metas()); }

std::shared_ptr<const StoredVuro> OfflineStore::find_vuro(std::string_view handle, std::string_view slug) const {
  first_load();
  std::string key;
  key.reserve(handle.size() + slug.size() + 1);
  // Built the same way as the keys in load_decks.
  key.append(handle).append("/").append(slug);
  std::lock_guard lock(decks_mutex_);
  auto it = decks_.find(key);
  return it == decks_.end() ? nullptr : it->second;
}

Result<void> OfflineStore::remove(std::string_view id) {
  auto dir = vuro_dir(id);
  if (!dir) return dir.error();
  // The lock is taken only after the id is validated.
  auto lock = deck_lock(std::string(id));
  std::lock_guard held(*lock);
  auto failed = [](const fs::path& path, const std::error_code& ec) {
    Error error = fail("Couldn't remove the deck: " + ec.message() + ".",
                       "Couldn't remove " + path.string() + ": " + ec.message() + ".");
    log::deck(error.detail);
    return error;
  };
  std::error_code ec;
  // symlink_status does not follow a link at the deck path. A missing folder is not an error: the
  // index is reloaded and success returned.
  if (fs::symlink_status(*dir, ec).type() != fs::file_type::not_found && !ec) {
    // meta.json goes first, so a deletion cut short never leaves half a deck
    // that still loads as saved.
    fs::remove(*dir / "meta.json", ec);
    if (ec) return failed(*dir / "meta.json", ec);
    // If meta.json is gone but the tree removal fails, the index is still reloaded, since the
    // folder no longer loads as saved.
    if (int err = remove_tree(*dir); err != 0) {
      load_decks();
      return failed(*dir, std::make_error_code(static_cast<std::errc>(err)));
    }
  }
  load_decks();
  return {};
}

int OfflineStore::remove_tree(const fs::path& dir) const {
  // A test hook can replace the removal; either way the result is 0 or an error value.
  if (options_.hooks.remove_tree) return options_.hooks.remove_tree(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec ? ec.value() : 0;
}

std::shared_ptr<std::mutex> OfflineStore::deck_lock(const std::string& id) {
  std::lock_guard lock(locks_mutex_);
  // Locks nobody holds can go: ids come from pages, so the map must not only grow.
  if (locks_.size() >= 64) std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
  auto& slot = locks_[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

int OfflineStore::rename_dir(const fs::path& from, const fs::path& to) const {
  if (options_.hooks.rename) return options_.hooks.rename(from, to);
  // Returns 0, or the errno left by std::rename.
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool OfflineStore::staged_this_run(const fs::path& staging) {
  // Records staging folders marked by mark_staged_this_run during this process.
  std::lock_guard lock(staged_mutex_);
  return staged_this_run_.count(staging) > 0;
}

void OfflineStore::mark_staged_this_run(const fs::path& staging) {
  std::lock_guard lock(staged_mutex_);
  staged_this_run_.insert(staging);
}

void OfflineStore::step(std::string_view name) const {
  // Without an on_step hook this does nothing.
  if (options_.hooks.on_step) options_.hooks.on_step(name);
}

Result<uint16_t> OfflineStore::ensure_server(const std::function<void(uint16_t)>& on_started) {
  // The server starts once; later calls return the stored port. On failure port_ stays unset, so
  // the next call tries again.
  std::lock_guard lock(server_mutex_);
  if (port_) return *port_;
  auto started = OfflineServer::start(options_.preferred_port, options_.server_threads,
                                      [this](std::string_view handle, std::string_view slug) {
                                        return find_vuro(handle, slug);
                                      });
  if (!started) return fail("Couldn't start the offline server: " + started.message());
  server_ = std::move(*started);
  const uint16_t port = server_->port();
  // on_started runs with server_mutex_ held, so it must not call server_port or ensure_server.
  if (on_started) on_started(port);
  log::out_line("[deck] offline decks at http://127.0.0.1:" + std::to_string(port) + "/");
  port_ = port;
  return port;
}

std::optional<uint16_t> OfflineStore::server_port() const {
  // Empty until a server has started.
  std::lock_guard lock(server_mutex_);
  return port_;
}

}  // namespace vuro::offline
