/*
 * Keeps window states by label in a map that load fills from a JSON file and save writes back
 * whole, with get and put working only on the map in between. Parsing is lenient field by field,
 * so a damaged entry is dropped or defaulted instead of failing the load. fit_to_work_area
 * separately shrinks an opening size to the room a monitor leaves.
 */
#include "desktop/window_state.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "os/files.hpp"
#include "os/json.hpp"

namespace vuro::desktop {
namespace {

using nlohmann::json;

// Positions of a handful of windows; a larger file is not one this program wrote.
constexpr size_t kMaxStateBytes = size_t{1} << 20;

// A missing field, a non-integer such as 3.5 or "3", or a value outside int such as 3000000000
// gives fallback.
int int_field(const json& entry, const char* key, int fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return fallback;
  auto value = it->get<long long>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(value);
}

// Only a JSON boolean counts; "true" or 1 gives fallback.
bool bool_field(const json& entry, const char* key, bool fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

PixelSize fit_to_work_area(PixelSize wanted, PixelSize minimum, PixelSize work_area, bool decorated) {
  // Example: wanted 1200x900, minimum 400x300, work area 1280x800, decorated. The room is
  // 1264x752, so the result is 1200x752. When the room is below minimum, the minimum wins.
  if (work_area.width <= 0 || work_area.height <= 0) return wanted;
  // A title bar and borders, as most window managers draw them.
  const PixelSize frame = decorated ? PixelSize{16, 48} : PixelSize{0, 0};
  auto fit = [](int want, int min, int room) { return std::max(std::min(want, room), min); };
  return {fit(wanted.width, minimum.width, work_area.width - frame.width),
          fit(wanted.height, minimum.height, work_area.height - frame.height)};
}

WindowStateStore::WindowStateStore(std::filesystem::path path) : path_(std::move(path)) {}

void WindowStateStore::load() {
  // The map is cleared first, so an empty path or a failed read leaves no states rather than the
  // earlier ones.
  states_.clear();
  if (path_.empty()) return;
  // The read is capped at kMaxStateBytes; when it fails, no states are loaded.
  auto text = os::read_file(path_, kMaxStateBytes);
  if (!text) return;
  states_ = parse(*text);
}

Result<void> WindowStateStore::save() const {
  // With no path, saving succeeds without writing anything.
  if (path_.empty()) return {};
  return os::write_file_atomic(path_, serialize(states_));
}

std::optional<WindowState> WindowStateStore::get(std::string_view label) const {
  // std::less<> lets a string_view find a label without building a string.
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::put(const std::string& label, const WindowState& state) { states_[label] = state; }

std::string WindowStateStore::serialize(const std::map<std::string, WindowState, std::less<>>& states) {
  // ordered_json keeps insertion order, which is the map's sorted label order, so the same states
  // always give the same text.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    root[label] = {{"x", s.x},
                   {"y", s.y},
                   {"width", s.width},
                   {"height", s.height},
                   {"maximized", s.maximized},
                   {"fullscreen", s.fullscreen},
                   {"visible", s.visible},
                   {"decorations", s.decorations}};
  }
  return root.dump(2) + "\n";
}

std::map<std::string, WindowState, std::less<>> WindowStateStore::parse(std::string_view text) {
  std::map<std::string, WindowState, std::less<>> states;
  auto parsed = os::parse_json(text);
  if (!parsed || !parsed->is_object()) return states;
  const json& root = *parsed;
  for (const auto& [label, entry] : root.items()) {
    if (!entry.is_object()) continue;
    WindowState s;
    s.x = int_field(entry, "x", 0);
    s.y = int_field(entry, "y", 0);
    s.width = int_field(entry, "width", 0);
    s.height = int_field(entry, "height", 0);
    // A missing size reads as 0, so an entry without a width or height is skipped as well.
    if (s.width <= 0 || s.height <= 0) continue;
    s.maximized = bool_field(entry, "maximized", false);
    s.fullscreen = bool_field(entry, "fullscreen", false);
    // Visible and decorated default to true, as in WindowState.
    s.visible = bool_field(entry, "visible", true);
    s.decorations = bool_field(entry, "decorations", true);
    states.emplace(label, s);
  }
  return states;
}

}  // namespace vuro::desktop
