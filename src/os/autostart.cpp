#include "os/autostart.hpp"

#include <unistd.h>

#include <cstdlib>

#include "os/files.hpp"

namespace vuro::os {
namespace {

Result<std::filesystem::path> config_home() {
  if (auto config = xdg_home(XdgHome::Config)) return *config;
  return fail("Couldn't find your config folder (no home folder is set).");
}

// An entry's line with white space cut at both ends.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// The system's reason as a sentence for the page ("Permission denied."); the
// path goes only into the detail, which the log shows.
Error failed(std::string_view verb, const std::filesystem::path& path, const std::error_code& ec) {
  std::string reason = ec.message() + ".";
  return fail(reason, "Couldn't " + std::string(verb) + " " + path.string() + ": " + reason);
}

// An entry larger than this is no entry this program wrote or a settings tool edited.
constexpr size_t kMaxEntryBytes = 64u << 10;

}  // namespace

std::string desktop_exec_quote(const std::string& arg) {
  // What the entry format reserves in an Exec argument, and the control characters
  // that only a quoted argument can carry.
  constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  const bool quoted = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : arg) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      // Inside quotes these four take a backslash, and the value's own escaping,
      // applied before the quoting, doubles every backslash.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out.push_back(c);
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      // Line breaks and tabs as the value's own escapes.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  if (quoted) out.push_back('"');
  return out;
}

bool autostart_entry_enabled(std::string_view entry) {
  bool in_main_group = false;
  while (!entry.empty()) {
    auto end = entry.find('\n');
    std::string_view line = trimmed(entry.substr(0, end));
    entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_main_group || eq == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, eq));
    std::string_view value = trimmed(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

XdgAutostart::XdgAutostart(std::string id, std::string product_name, std::filesystem::path executable,
                           std::chrono::milliseconds recheck_after)
    : id_(std::move(id)),
      name_(std::move(product_name)),
      executable_(std::move(executable)),
      recheck_after_(recheck_after) {}

void XdgAutostart::forget() const {
  std::lock_guard lock(mutex_);
  kept_.reset();
  ++changes_;
}

Result<std::filesystem::path> XdgAutostart::entry_path() const {
  auto config = config_home();
  if (!config) return config.error();
  return *config / "autostart" / (id_ + ".desktop");
}

Result<void> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return path.error();
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return failed("create", path->parent_path(), ec);
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" +
                      desktop_exec_quote(executable_.string()) + "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  auto written = write_file_atomic(*path, entry);
  forget();
  return written;
}

Result<void> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return path.error();
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  forget();
  if (ec) return failed("remove", *path, ec);
  return {};
}

Result<bool> XdgAutostart::is_enabled() const {
  const auto now = std::chrono::steady_clock::now();
  uint64_t changes = 0;
  {
    std::lock_guard lock(mutex_);
    if (kept_ && now - read_at_ < recheck_after_) return *kept_;
    changes = changes_;
  }
  auto enabled = read_enabled();
  std::lock_guard lock(mutex_);
  // Kept only when no change of ours came in between.
  if (enabled && changes == changes_) {
    kept_ = *enabled;
    read_at_ = now;
  }
  return enabled;
}

Result<bool> XdgAutostart::read_enabled() const {
  auto path = entry_path();
  if (!path) return path.error();
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return false;
  auto entry = read_file(*path, kMaxEntryBytes);
  if (!entry) return entry.error();
  return autostart_entry_enabled(*entry);
}

std::filesystem::path self_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("ombri-vuro") : exe;
}

}  // namespace vuro::os
