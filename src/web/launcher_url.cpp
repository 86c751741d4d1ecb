/*
 * Builds and recognises the built-in launcher's address. launcher_url form-encodes an optional
 * `next` into the query, and launcher_next reads it back, falling back to "/app/" unless it is a
 * dashboard path.
 */
#include "web/launcher_url.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "os/log.hpp"
#include "os/strings.hpp"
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
    // The page address is a fixed constant, so a parse failure is treated as unrecoverable.
    std::abort();
  }
  url::Url out = std::move(parsed).value();
  // "/app/local" becomes "next=%2Fapp%2Flocal"; query_param decodes it back.
  if (next) out.set_query("next=" + url::form_urlencode(*next));
  return out;
}

std::string launcher_next(const url::Url& url) {
  std::optional<std::string> next = url::query_param(url, "next");
  if (!next) return "/app/";
  const std::string lower = os::ascii_lower(*next);
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-';
  };
  // The check runs on a lower-cased copy, but the original text is returned, so "/APP/Local" comes
  // back as it was. "/app/../x" fails because '.' is not allowed.
  if (lower == "/app" || (lower.starts_with("/app/") && std::all_of(lower.begin() + 5, lower.end(), allowed))) {
    return std::move(*next);
  }
  return "/app/";
}

// A URL without a host gives nullopt, which never equals "localhost".
bool is_launcher_url(const url::Url& url) { return url.scheme() == kAppScheme && url.host() == kLauncherHost; }

}  // namespace vuro::web
