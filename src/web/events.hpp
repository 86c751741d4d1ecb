#pragma once
// Texts the shell evaluates in pages: JSON string literals and event pushes.

#include <string>
#include <string_view>

namespace vuro::web {

// text as a JSON string literal: '"' and '\' escaped, \b \t \n \f \r, other
// controls below U+0020 as \u00xx; everything else (U+007F, non-ASCII, '<', '/')
// unchanged. Every text placed as an argument into an evaluated script goes through it.
[[nodiscard]] std::string json_quote(std::string_view text);

// "window.__vuroShell&&window.__vuroShell._emit(<event>,<payload>)", payload
// being compact JSON. Evaluates to false, without error, where the page script is missing.
[[nodiscard]] std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace vuro::web
