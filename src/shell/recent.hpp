#pragma once
// Recent decks: the hosted decks presented last, newest first, kept in the
// settings' `recent` list and offered again by the tray.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/settings.hpp"
#include "url/url.hpp"

namespace vuro::shell {

// A title is kept with at most this many characters (Unicode scalar values).
inline constexpr std::size_t RECENT_TITLE_CHARS = 80;

// The canonical deck URL of a page (its origin and canonical deck path, no query or
// fragment), or nullopt when the page is no deck.
using CanonicalDeckUrl = std::function<std::optional<std::string>(const url::Url&)>;

// The list's key for a page: the text of canonical_vuro_url, or nullopt for no deck.
[[nodiscard]] std::optional<std::string> recent_key(const url::Url& page);

// Puts the deck whose canonical URL is key first, keeping the title it had, and
// saves. False (nothing saved) when it is already first. A failed save is only logged.
bool record_recent_key(SettingsStore& store, std::string_view key, uint64_t at_ms);

// record_recent_key for a page loading in the deck window, stamped with now_ms.
// False when canonical finds no deck in the page's URL.
bool record_recent(SettingsStore& store, const url::Url& page, const CanonicalDeckUrl& canonical = recent_key);

// Title as stored and shown: os::display_name with RECENT_TITLE_CHARS characters
// (one line, hidden characters dropped, white space trimmed, invalid UTF-8 as U+FFFD).
[[nodiscard]] std::string recent_title(std::string_view title);

// Gives the first entry keyed key the trimmed title, and saves it soon (update_soon:
// a page may change its title hundreds of times a second). False, with nothing
// changed, when the trimmed title is empty, no entry is keyed key, or it already has that title.
bool set_recent_title_key(SettingsStore& store, std::string_view key, std::string_view title);

// set_recent_title_key for the deck window's current page.
bool set_recent_title(SettingsStore& store, const url::Url& page, std::string_view title,
                      const CanonicalDeckUrl& canonical = recent_key);

}  // namespace vuro::shell
