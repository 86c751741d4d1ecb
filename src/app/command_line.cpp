#include "app/command_line.hpp"

#include "os/utf8.hpp"
#include "web/config.hpp"

namespace vuro::app {

namespace {

// How much of an ignored argument its log line quotes.
constexpr size_t kShownArgumentChars = 200;

std::string usage() {
  return "Usage: ombri-vuro [ombri-deck://LINK]\n"
         "\n"
         "Opens " + std::string(web::kProductName) + ". With an ombri-deck:// link it opens the dashboard page or the\n"
         "published deck the link names; when " + std::string(web::kProductName) +
         " is already running, the link goes to it.\n"
         "\n"
         "Options:\n"
         "  --help     show this help and exit\n"
         "  --version  show the version and exit";
}

}  // namespace

std::optional<EarlyExit> early_exit(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") return EarlyExit{0, usage(), false};
    if (arg == "--version") return EarlyExit{0, std::string(web::kProductName) + " " + std::string(web::kVersion), false};
    if (!arg.empty() && arg.front() == '-') {
      return EarlyExit{2, "ombri-vuro: unknown option \"" + os::escape_controls(arg) + "\". Try ombri-vuro --help.",
                       true};
    }
  }
  return std::nullopt;
}

std::optional<std::string> ignored_arguments(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  std::string line = args.size() == 2 ? "ignored the start's argument " : "ignored the start's arguments ";
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) line += ", ";
    line += "\"" + os::escape_controls(os::cut_middle(args[i], kShownArgumentChars)) + "\"";
  }
  return line + ": it takes one ombri-deck:// link";
}

}  // namespace vuro::app
