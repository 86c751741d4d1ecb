#pragma once
// The WHATWG URL subset the program needs: parsing absolute URLs (and URLs
// relative to a base), serialisation, origins, percent- and form-encoding.
// No packaged library parses URLs the way browsers do, so this is our own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::url {

// A parsed URL. Accessors return the parts as the URL standard serialises them.
class Url {
 public:
  // Parses input (leading/trailing C0 controls and spaces stripped, tabs and
  // newlines removed), optionally against base. Error when it is no URL.
  [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole serialisation ("https://example.com/a?b#c").
  [[nodiscard]] const std::string& href() const { return href_; }
  // Lower-case scheme without the ':' ("https").
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // Serialised host ("example.com", "127.0.0.1", "[::1]"); nullopt when the URL has none.
  [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
  // Explicit port; nullopt when absent or equal to the scheme's default.
  [[nodiscard]] std::optional<uint16_t> port() const { return port_; }
  // Explicit port, else the scheme's default (http 80, https 443, ws 80, wss 443, ftp 21), else nullopt.
  [[nodiscard]] std::optional<uint16_t> port_or_default() const;
  // Serialised path ("/a/b"), or the opaque path ("someone@example.com" for mailto:).
  [[nodiscard]] const std::string& path() const { return path_; }
  // Query without the '?'; nullopt when absent (an empty "?" gives "").
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  // Fragment without the '#'; nullopt when absent.
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
  // http, https, ws, wss, ftp, file.
  [[nodiscard]] bool is_special() const;
  // "scheme://host[:port]" for http(s)/ws(s)/ftp; "null" (opaque) otherwise.
  [[nodiscard]] std::string origin() const;

  // Replace the path (given already serialised, starting with '/'), the query or the fragment.
  void set_path(std::string path);
  void set_query(std::optional<std::string> query);
  void set_fragment(std::optional<std::string> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  void reserialize();
  std::string href_, scheme_, username_, password_, path_;
  std::optional<std::string> host_, query_, fragment_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
};

// Same origin: equal schemes, equal host texts (both absent counts as equal) and
// equal ports, a missing port counting as the scheme's default.
[[nodiscard]] bool same_origin(const Url& a, const Url& b);

// application/x-www-form-urlencoded byte serialiser (space -> '+', '/' -> %2F).
[[nodiscard]] std::string form_urlencode(std::string_view text);
// Decodes application/x-www-form-urlencoded text ('+' -> space, %XX decoded).
[[nodiscard]] std::string form_urldecode(std::string_view text);
// Percent-decodes bytes (%XX only; invalid sequences stay as they are).
[[nodiscard]] std::string percent_decode(std::string_view text);
// Percent-decoded, then invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string percent_decode_utf8_lossy(std::string_view text);
// UTF-8 decoded leniently: every invalid sequence becomes U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);
// The form-decoded value of the first pair in `query` (the text after "?",
// none when there is no query) whose form-decoded name is exactly `name`; none
// when absent. A pair without "=" has the empty value; empty pairs are skipped;
// invalid UTF-8 in names and values becomes U+FFFD.
[[nodiscard]] std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name);
// The same for a parsed URL's query.
[[nodiscard]] inline std::optional<std::string> query_param(const Url& url, std::string_view name) {
  return query_param(url.query(), name);
}

}  // namespace vuro::url
