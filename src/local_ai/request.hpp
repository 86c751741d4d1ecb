#pragma once
// What a page may ask of a model server on this computer: the request record,
// the checks every request passes before anything is sent, and the header
// filters both ways. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/headers.hpp"
#include "os/result.hpp"
#include "url/url.hpp"

namespace vuro::local_ai {

// Largest request body, counted in bytes of its UTF-8 text.
inline constexpr std::size_t MAX_AI_BODY_BYTES = std::size_t{8} << 20;

// The argument "req" of local_ai_start.
struct Request {
  std::string url;
  std::string method;
  os::Headers headers;              // the page's order; names as the page wrote them
  std::optional<std::string> body;  // absent or null: no body
};

// Reads "req" from the call's payload (nullptr for a raw-bytes call); the error
// is the whole "invalid args `req` ..." sentence.
[[nodiscard]] Result<Request> read_request_arg(const nlohmann::json* payload);

// True for the paths model servers answer on: "/v1/…", "/api/v0/…",
// "/api/version", "/api/show", "/api/tags" (byte for byte, after parsing),
// made only of letters, digits and - . _ ~ / : @ (no escape, no ";").
[[nodiscard]] bool is_model_path(std::string_view path);

// True for "localhost", any 127.x.y.z and "[::1]", as a parsed URL serialises its host.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The tests a request must pass before anything is sent, in order; the parsed
// URL (without its fragment) that is then sent, or the sentence for the page.
[[nodiscard]] Result<url::Url> check_model_request(const Request& request, const std::vector<uint16_t>& allowed_ports);

// The request headers passed on to the model server: accept, authorization and
// content-type (names compared ASCII case-insensitively, sent as the page wrote them).
[[nodiscard]] os::Headers forwarded_headers(const os::Headers& page_headers);

// The response headers shown to the page: lower-case names; set-cookie and
// values holding anything but visible ASCII and tabs are left out.
[[nodiscard]] os::Headers response_headers(const os::Headers& server_headers);

// "host:port" as a sentence names a model server: the host as written in the
// parsed URL and the effective port ("localhost:11434", "[::1]:1234").
[[nodiscard]] std::string target_of(const url::Url& url);

}  // namespace vuro::local_ai
