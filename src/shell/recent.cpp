#include "shell/recent.hpp"

#include <algorithm>
#include <vector>

#include "os/tasks.hpp"
#include "shell/vuro_url.hpp"

namespace vuro::shell {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes UTF-8 into scalar values; each invalid or truncated sequence gives U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0, min = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      out.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < length && i + j < text.size(); ++j) {
      unsigned char next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xC0) != 0x80) break;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (j < length || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(REPLACEMENT);
      i += std::max<std::size_t>(j, 1);
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::optional<std::string> recent_key(const url::Url& page) {
  auto canonical = canonical_vuro_url(page);
  if (!canonical) return std::nullopt;
  return canonical->href();
}

bool record_recent_key(SettingsStore& store, std::string_view key, uint64_t at_ms) {
  Settings copy = store.current();
  if (!copy.recent.empty() && copy.recent.front().url == key) return false;
  // A failed save has been logged by the store; the list in memory has changed anyway.
  (void)store.update([&](Settings& settings) {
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
  std::vector<char32_t> chars = decode_utf8(title);
  auto begin = std::find_if_not(chars.begin(), chars.end(), is_white_space);
  auto end = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(begin), is_white_space).base();
  if (static_cast<std::size_t>(end - begin) > RECENT_TITLE_CHARS) end = begin + RECENT_TITLE_CHARS;
  std::string out;
  out.reserve(title.size());
  for (auto it = begin; it != end; ++it) encode_utf8(*it, out);
  return out;
}

bool set_recent_title_key(SettingsStore& store, std::string_view key, std::string_view title) {
  std::string stored = recent_title(title);
  if (stored.empty()) return false;
  Settings copy = store.current();
  if (std::any_of(copy.recent.begin(), copy.recent.end(),
                  [&](const Recent& r) { return r.url == key && r.title == stored; })) {
    return false;
  }
  (void)store.update([&](Settings& settings) {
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
