#include "web/launcher_url.hpp"

#include <cstdlib>
#include <utility>

#include "os/log.hpp"
#include "web/config.hpp"

namespace vuro::web {
namespace {

constexpr std::string_view kLauncherHost = "localhost";
constexpr std::string_view kLauncherPage = "app://localhost/index.html";

}  // namespace

url::Url launcher_url(std::optional<std::string> next) {
  auto parsed = url::Url::parse(kLauncherPage);
  if (!parsed) {
    log::err_line("the built-in launcher URL parses: " + parsed.message());
    std::abort();
  }
  url::Url out = std::move(parsed).value();
  if (next) out.set_query("next=" + url::form_urlencode(*next));
  return out;
}

bool is_launcher_url(const url::Url& url) {
  return url.scheme() == kAppScheme && url.host() == kLauncherHost;
}

}  // namespace vuro::web
