#pragma once
// The program's one way out to the system's browser and mail program: only
// http, https and mailto addresses leave; anything else is refused with a log line.

#include <functional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::shell {

// Starts the system's handler for one URL (given as the parser serialises it).
using ExternalOpener = std::function<Result<void>(const std::string& url)>;

// Parses text; no URL: nothing. http/https/mailto: opener(url.href()), a failure
// logged. Any other scheme: "refused to open a {scheme}: link outside the app".
void open_external(std::string_view text, const ExternalOpener& opener);

// The same with the real handler, os::open_with_system (xdg-open, one argument).
void open_external(std::string_view text);

}  // namespace vuro::shell
