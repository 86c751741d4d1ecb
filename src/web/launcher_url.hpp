#pragma once
// The built-in launcher page's address. The built-in pages are served from our
// own secure scheme, so the launcher lives at "app://localhost/index.html".

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace vuro::web {

// "app://localhost/index.html", or with next: "...index.html?next=%2Fapp%2Flocal".
[[nodiscard]] url::Url launcher_url(std::optional<std::string> next);

// The launcher's `stay` values: the user's own choice of the local view, which the
// launcher keeps whatever the host does; and the launcher kept because the dashboard
// page it handed over to gave no answer, which says so and hands over again once
// the host and that page answer.
inline constexpr std::string_view kStayLocal = "local";
inline constexpr std::string_view kStayUnanswered = "unanswered";

// The dashboard path the launcher page at url hands over to: its `next` when that
// is "/app" or "/app/" and letters, digits, "/", "_" and "-" (any letter case),
// else "/app/", as the page itself reads it.
[[nodiscard]] std::string launcher_next(const url::Url& url);

// True for any address at the built-in pages' origin: scheme "app", host
// exactly "localhost" (any path and query). Built-in pages have no http form here.
[[nodiscard]] bool is_launcher_url(const url::Url& url);

}  // namespace vuro::web
