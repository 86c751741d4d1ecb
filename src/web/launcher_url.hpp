#pragma once
// The built-in launcher page's address. The built-in pages are served from our
// own secure scheme, so the launcher lives at "app://localhost/index.html".

#include <optional>
#include <string>

#include "url/url.hpp"

namespace vuro::web {

// "app://localhost/index.html", or with next: "...index.html?next=%2Fapp%2Flocal".
[[nodiscard]] url::Url launcher_url(std::optional<std::string> next);

// True for any address at the built-in pages' origin: scheme "app", host
// exactly "localhost" (any path and query). Built-in pages have no http form here.
[[nodiscard]] bool is_launcher_url(const url::Url& url);

}  // namespace vuro::web
