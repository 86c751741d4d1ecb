#pragma once
// Launch at login: an XDG autostart entry in the user's config folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::os {

// Turns launch at login on and off. A failure's message is the reason alone (pages
// show it); its detail names the file or folder for the log.
class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Result<void> enable() = 0;
  [[nodiscard]] virtual Result<void> disable() = 0;
  [[nodiscard]] virtual Result<bool> is_enabled() const = 0;
};

// The real one: "<config>/autostart/<id>.desktop" starting `executable` with no arguments,
// config being $XDG_CONFIG_HOME (when absolute) or ~/.config.
// Every settings view asks is_enabled: its answer is kept, forgotten when this
// object changes the entry, and read again from the disk (a settings tool may
// have changed it) when the last read is `recheck_after` old.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string id, std::string product_name, std::filesystem::path executable,
               std::chrono::milliseconds recheck_after = std::chrono::seconds(1));
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() const override;
  // The entry's path; Error when no config folder can be found.
  [[nodiscard]] Result<std::filesystem::path> entry_path() const;

 private:
  [[nodiscard]] Result<bool> read_enabled() const;
  void forget() const;

  std::string id_, name_;
  std::filesystem::path executable_;
  std::chrono::milliseconds recheck_after_;
  mutable std::mutex mutex_;
  mutable std::optional<bool> kept_;  // the last answer read from the disk
  mutable std::chrono::steady_clock::time_point read_at_{};
  mutable uint64_t changes_ = 0;  // changes made through this object
};

// Whether an autostart entry's text starts the program at login: desktop settings
// tools switch an entry off with Hidden=true or X-GNOME-Autostart-enabled=false
// in its [Desktop Entry] group rather than removing it.
[[nodiscard]] bool autostart_entry_enabled(std::string_view entry);

// One argument of a desktop entry's Exec= value, as written in the file: quoted only
// when the entry format reserves one of its characters (a space, a quote, '$' and the
// like), since launchers that split the line by hand keep the quotes; inside quotes
// '"', '`', '$' and '\\' are escaped, and '%' is always doubled.
[[nodiscard]] std::string desktop_exec_quote(const std::string& arg);

// The running program's own executable (/proc/self/exe).
[[nodiscard]] std::filesystem::path self_executable();

}  // namespace vuro::os
