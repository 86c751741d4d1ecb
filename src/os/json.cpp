#include "os/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace vuro::os {
namespace {

using Json = nlohmann::json;

// Builds the value as the library's own reader does, and stops the parse at a
// repeated key or at the first value past the limits.
class BoundedReader {
 public:
  BoundedReader(Json& root, const JsonLimits& limits) : dom_(root, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool v) { return counted() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return counted() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) { return counted() && dom_.number_float(v, text); }
  bool string(Json::string_t& v) { return counted() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return counted() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!opened()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      failure_ = "a key is given twice";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return opened() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

  // Why the parse stopped, when it was not the syntax.
  [[nodiscard]] std::string_view failure() const { return failure_; }

 private:
  bool counted() {
    if (++values_ <= limits_.values) return true;
    failure_ = kJsonTooMany;
    return false;
  }
  bool opened() {
    if (!counted()) return false;
    if (++depth_ <= limits_.depth) return true;
    failure_ = kJsonTooDeep;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  JsonLimits limits_;
  std::vector<std::set<std::string, std::less<>>> keys_;  // keys of each object being read
  size_t values_ = 0;
  size_t depth_ = 0;
  std::string_view failure_;
};

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark comes before the JSON text");
  // The parser stops at a NUL as if the text ended there. A raw NUL is never part
  // of a JSON text (not whitespace, and escaped inside strings), so one anywhere
  // refuses the text rather than letting what follows it go unread.
  if (text.find('\0') != std::string_view::npos) return fail("not a JSON text");

  Json value;
  BoundedReader reader(value, limits);
  // Strict parsing: the parser itself refuses anything but whitespace after the value.
  const bool read = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
  if (!reader.failure().empty()) return fail(std::string(reader.failure()));
  if (!read) return fail("not a JSON text");
  return value;
}

}  // namespace vuro::os
