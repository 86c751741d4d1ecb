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

ExternalGate::ExternalGate(ExternalOpener opener, Clock clock) : opener_(std::move(opener)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool ExternalGate::open(std::string_view text) {
  {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ <= EXTERNAL_MIN_GAP) return false;
    last_ = now;
  }
  open_external(text, opener_);
  return true;
}

}  // namespace vuro::shell
