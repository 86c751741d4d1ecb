#include "desktop/desktop.hpp"

#include <cstdlib>
#include <string>

#include "os/json.hpp"
#include "os/log.hpp"

namespace vuro::desktop {

std::optional<os::Headers> parse_header_pairs(std::string_view json) {
  if (json.size() > kMaxHeaderText) return std::nullopt;
  auto parsed = os::parse_json(json, os::JsonLimits{2, json.size()});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  os::Headers out;
  for (const auto& pair : *parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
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
