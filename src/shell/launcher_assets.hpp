#pragma once
// Serves the built-in launcher files on the app:// scheme.

#include "desktop/desktop.hpp"

namespace vuro::shell {

// The answer for one request to the built-in pages: the file the path names
// (query ignored), index.html for any path that names no file.
[[nodiscard]] desktop::SchemeResponse serve_launcher_file(const desktop::SchemeRequest& request);

}  // namespace vuro::shell
