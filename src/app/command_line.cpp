#include "app/command_line.hpp"

#include "os/utf8.hpp"
#include "web/config.hpp"

namespace vuro::app {

namespace {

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

}  // namespace vuro::app
