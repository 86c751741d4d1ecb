#pragma once
// Window geometry kept between runs in ".window-state.json": per window label,
// the normal (unmaximized) frame position and inner size, and whether the window
// was maximized, full screen, visible and decorated. Pure data; the desktop
// backend decides what to restore.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::desktop {

// The file's name in the data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// What is remembered of one window. Sizes and positions are logical pixels.
struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorations = true;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// A window's inner size (the page and its menu bar), logical pixels.
struct PixelSize {
  int width = 0;
  int height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size a window opens at: `wanted` made no larger than the monitor's work
// area (less the room a window manager's frame takes when `decorated`), so a
// small screen shows the whole window; never below `minimum`, which the window
// keeps anyway. An empty work area (none known) leaves `wanted` as it is.
[[nodiscard]] PixelSize fit_to_work_area(PixelSize wanted, PixelSize minimum, PixelSize work_area,
                                          bool decorated);

// The saved states of all windows, by label.
class WindowStateStore {
 public:
  // An empty path keeps everything in memory: nothing is read or written.
  explicit WindowStateStore(std::filesystem::path path = {});

  // Reads the file leniently: a missing or unreadable file, or one that is no
  // JSON object, gives no states; an entry that is no object or lacks a
  // positive size is skipped; a mistyped field takes its default.
  void load();
  // Writes every state atomically. Error carries the sentence to log.
  [[nodiscard]] Result<void> save() const;

  // The state saved for label, if any.
  [[nodiscard]] std::optional<WindowState> get(std::string_view label) const;
  // Records label's state (replacing an earlier one).
  void put(const std::string& label, const WindowState& state);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The file's text for states, and states from such a text (leniently, as load).
  [[nodiscard]] static std::string serialize(const std::map<std::string, WindowState, std::less<>>& states);
  [[nodiscard]] static std::map<std::string, WindowState, std::less<>> parse(std::string_view text);

 private:
  std::filesystem::path path_;
  std::map<std::string, WindowState, std::less<>> states_;
};

}  // namespace vuro::desktop
