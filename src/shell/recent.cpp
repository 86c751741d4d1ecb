#include "shell/recent.hpp"

#include <algorithm>

#include "os/tasks.hpp"
#include "os/utf8.hpp"
#include "web/vuro_url.hpp"

namespace vuro::shell {

std::optional<std::string> recent_key(const url::Url& page) {
  auto canonical = web::canonical_vuro_url(page);
  if (!canonical) return std::nullopt;
  return canonical->href();
}

bool record_recent_key(SettingsStore& store, std::string_view key, uint64_t at_ms) {
  Settings copy = store.current();
  if (!copy.recent.empty() && copy.recent.front().url == key) return false;
  // Saved like the titles: a deck that moves through many addresses changes the
  // list often, and settings.json is written at most once a gap, the last list
  // always. A failed save is logged by the store; the list in memory has changed anyway.
  store.update_soon([&](Settings& settings) {
    auto& list = settings.recent;
    std::string title;
    auto first = std::find_if(list.begin(), list.end(), [&](const Recent& r) { return r.url == key; });
    if (first != list.end()) title = first->title;
    std::erase_if(list, [&](const Recent& r) { return r.url == key; });
    list.insert(list.begin(), Recent{std::string(key), std::move(title), at_ms});
    if (list.size() > RECENT_MAX) list.resize(RECENT_MAX);
  });
  return true;
}

bool record_recent(SettingsStore& store, const url::Url& page, const CanonicalDeckUrl& canonical) {
  std::optional<std::string> key = canonical(page);
  if (!key) return false;
  return record_recent_key(store, *key, os::now_ms());
}

std::string recent_title(std::string_view title) {
  return os::display_name(title, RECENT_TITLE_CHARS);
}

bool set_recent_title_key(SettingsStore& store, std::string_view key, std::string_view title) {
  std::string stored = recent_title(title);
  if (stored.empty()) return false;
  // Only a real change is saved: a page may send a new title many times a second,
  // and most decks it names are not in the list at all.
  const Settings copy = store.current();
  auto listed = std::find_if(copy.recent.begin(), copy.recent.end(), [&](const Recent& r) { return r.url == key; });
  if (listed == copy.recent.end() || listed->title == stored) return false;
  store.update_soon([&](Settings& settings) {
    auto& list = settings.recent;
    auto first = std::find_if(list.begin(), list.end(), [&](const Recent& r) { return r.url == key; });
    if (first != list.end()) first->title = stored;
  });
  return true;
}

bool set_recent_title(SettingsStore& store, const url::Url& page, std::string_view title,
                      const CanonicalDeckUrl& canonical) {
  std::optional<std::string> key = canonical(page);
  if (!key) return false;
  return set_recent_title_key(store, *key, title);
}

}  // namespace vuro::shell
