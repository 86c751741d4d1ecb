/*
 * Parses the page extension's header text into name-value pairs, keeping the last short text's
 * result per thread. It also holds the window-size helper and the main-thread guard.
 */
#include "desktop/desktop.hpp"

#include <cstdlib>
#include <string>

#include "os/json.hpp"
#include "os/log.hpp"

namespace vuro::desktop {

namespace {

std::optional<os::Headers> read_header_pairs(std::string_view json) {
  auto parsed = os::parse_json(json, os::JsonLimits{2, json.size()});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  os::Headers out;
  for (const auto& pair : *parsed) {
    // One malformed element refuses the whole text rather than dropping just that pair.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// Calls mostly repeat one short text ("[["content-type","application/json"]]"):
// the last one read, up to this size, is kept with its answer (one per thread).
constexpr size_t kKeptHeaderText = 1024;

}  // namespace

std::optional<os::Headers> parse_header_pairs(std::string_view json) {
  if (json.size() > kMaxHeaderText) return std::nullopt;
  // Longer texts are parsed on every call and never replace the kept one.
  if (json.size() > kKeptHeaderText) return read_header_pairs(json);
  struct Last {
    std::string text;
    std::optional<os::Headers> headers;
  };
  thread_local std::optional<Last> last;
  // A failed parse is kept too, so a repeated bad text is refused without parsing again. Because
  // the cache is thread_local, no lock is needed. Two calls with the same 40-byte text parse only
  // once.
  if (!last || last->text != json) last = Last{std::string(json), read_header_pairs(json)};
  return last->headers;
}

void set_window_size(WindowOptions& w, const WindowSize& size) {
  w.width = size.width;
  w.height = size.height;
  w.min_width = size.min_width;
  w.min_height = size.min_height;
  w.center = true;
}

void require_main_thread(const Desktop& desktop, std::string_view method) {
  if (desktop.is_main_thread()) return;
  log::err_line("Desktop::" + std::string(method) + " was called off the main thread");
  std::abort();
}

}  // namespace vuro::desktop
