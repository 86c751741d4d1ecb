#pragma once
// Launch at login: an XDG autostart entry in the user's config folder.

#include <filesystem>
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
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string id, std::string product_name, std::filesystem::path executable);
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() const override;
  // The entry's path; Error when no config folder can be found.
  [[nodiscard]] Result<std::filesystem::path> entry_path() const;

 private:
  std::string id_, name_;
  std::filesystem::path executable_;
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
