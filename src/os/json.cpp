#include "os/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace vuro::os {

Result<nlohmann::json> parse_json(std::string_view text) {
  using Json = nlohmann::json;
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark comes before the JSON text");
  // The parser stops at a NUL as if the text ended there. A raw NUL is never part
  // of a JSON text (not whitespace, and escaped inside strings), so one anywhere
  // refuses the text rather than letting what follows it go unread.
  if (text.find('\0') != std::string_view::npos) return fail("not a JSON text");

  std::vector<std::set<std::string, std::less<>>> open;  // keys of each object being read
  bool repeated = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get_ref<const std::string&>()).second) repeated = true;
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  // Strict parsing: the parser itself refuses anything but whitespace after the value.
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) return fail("not a JSON text");
  if (repeated) return fail("a key is given twice");
  return value;
}

}  // namespace vuro::os
