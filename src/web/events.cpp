/*
 * Builds JSON string literals and the script that pushes an event into a page. emit_script quotes
 * only the event name and splices the payload in verbatim, so callers must pass valid JSON.
 */
#include "web/events.hpp"

#include <algorithm>

#include "os/strings.hpp"
#include "os/utf8.hpp"

namespace vuro::web {

std::string json_quote(std::string_view text) {
  std::string out;
  // The extra two bytes are for the enclosing quotes; at least 128 are reserved.
  out.reserve(std::max<size_t>(128, text.size() + 2));
  // Texts are UTF-8; stray bytes become U+FFFD so the literal stays valid JSON.
  const std::string valid = os::utf8_lossy(text);
  out += '"';
  for (char ch : valid) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          os::append_hex(out, c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__vuroShell&&window.__vuroShell._emit(";
  script += json_quote(event);
  script += ',';
  script += payload_json;
  script += ')';
  return script;
}

}  // namespace vuro::web
