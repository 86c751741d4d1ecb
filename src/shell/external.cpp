#include "shell/external.hpp"

#include "os/log.hpp"
#include "os/process.hpp"
#include "url/url.hpp"

namespace vuro::shell {

void open_external(std::string_view text, const ExternalOpener& opener) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return;
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    log::deck("refused to open a " + scheme + ": link outside the app");
    return;
  }
  // The serialised URL, never the caller's text: it is percent-encoded and one argument.
  if (auto opened = opener(parsed->href()); !opened) {
    log::deck("could not open a link in the browser: " + opened.message());
  }
}

void open_external(std::string_view text) {
  open_external(text, [](const std::string& url) { return os::open_with_system(url); });
}

}  // namespace vuro::shell
