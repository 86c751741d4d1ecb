#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>

#include "os/utf8.hpp"
#include "url/url.hpp"
#include "web/config.hpp"

namespace vuro::app {

namespace {

// Arguments an ignored-arguments line describes one by one; the rest are counted.
constexpr size_t kDescribedArguments = 10;
// A scheme longer than this is not named: a link made up to carry a secret
// could hold it there.
constexpr size_t kShownSchemeChars = 20;
// Ends the options: what follows is never read as one.
constexpr std::string_view kEndOfOptions = "--";

std::string usage() {
  return "Usage: ombri-vuro [ombri-deck://LINK]\n"
         "\n"
         "Opens " + std::string(web::kProductName) + ". With an ombri-deck:// link it opens the dashboard page or the\n"
         "published deck the link names; when " + std::string(web::kProductName) +
         " is already running, the link goes to it.\n"
         "\n"
         "Options:\n"
         "  --help     show this help and exit\n"
         "  --version  show the version and exit\n"
         "  --         end the options: what follows is never read as one";
}

// What an argument is, never what it says: it can be a sign-in link with its code.
std::string describe_argument(const std::string& arg) {
  const size_t chars = os::utf8_decode(arg).size();
  const std::string length = " of " + std::to_string(chars) + (chars == 1 ? " character" : " characters");
  auto link = url::Url::parse(arg);
  if (!link || link->scheme().empty()) return "a text" + length;
  const std::string& scheme = link->scheme();
  if (scheme.size() > kShownSchemeChars) return "an address" + length;
  // "an" before a vowel, and before http and https, which are read letter by letter.
  const bool an = std::string_view("aeiou").find(scheme.front()) != std::string_view::npos || scheme.starts_with("http");
  return (an ? "an " : "a ") + scheme + (scheme == "ombri-deck" ? ": link" : ": address") + length;
}

}  // namespace

std::optional<EarlyExit> early_exit(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kEndOfOptions) break;
    if (arg == "--help") return EarlyExit{0, usage(), false};
    if (arg == "--version") return EarlyExit{0, std::string(web::kProductName) + " " + std::string(web::kVersion), false};
    if (!arg.empty() && arg.front() == '-') {
      const std::string name = arg.substr(0, arg.find('='));
      return EarlyExit{2, "ombri-vuro: unknown option \"" + os::escape_controls(name) + "\". Try ombri-vuro --help.",
                       true};
    }
  }
  return std::nullopt;
}

std::vector<std::string> program_arguments(std::vector<std::string> args) {
  if (auto end = std::find(args.begin() + std::min<size_t>(args.size(), 1), args.end(), kEndOfOptions);
      end != args.end()) {
    args.erase(end);
  }
  return args;
}

std::optional<std::string> ignored_arguments(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  std::string line = args.size() == 2 ? "ignored the start's argument (" : "ignored the start's arguments (";
  const size_t count = args.size() - 1;
  for (size_t i = 1; i < args.size() && i <= kDescribedArguments; ++i) {
    if (i > 1) line += ", ";
    line += describe_argument(args[i]);
  }
  if (count > kDescribedArguments) line += " and " + std::to_string(count - kDescribedArguments) + " more";
  return line + "): it takes one ombri-deck:// link";
}

}  // namespace vuro::app
