/*
 * Turns the page's local_ai_start payload into a Request, then decides whether that request may go
 * out. read_request_arg checks only the fields' JSON types. check_model_request applies the policy
 * and returns the URL that is actually sent: it must parse, use http or https, carry no
 * credentials, name a loopback host on an allowed port with a model-server path, and use GET or
 * POST with a bounded body. The header filters trim what reaches the server and what comes back to
 * the page.
 */
#include "local_ai/request.hpp"

#include <algorithm>
#include <charconv>

#include "ipc/args.hpp"
#include "os/strings.hpp"

namespace vuro::local_ai {
namespace {

constexpr std::string_view kCommand = "local_ai_start";
constexpr std::string_view kArg = "req";

// A missing key fails with a message naming it, and a non-string value fails with a type-mismatch
// message; read_request_arg wraps either one in the invalid-args sentence.
Result<std::string> string_field(const nlohmann::json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(ipc::type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

Result<os::Headers> header_pairs(const nlohmann::json& req) {
  auto it = req.find("headers");
  if (it == req.end()) return fail("missing field `headers`");
  if (!it->is_array()) return fail(ipc::type_mismatch(*it, "a sequence"));
  os::Headers headers;
  // Each element must be an array of exactly two strings, and one bad element fails the whole
  // list. An empty array gives no headers.
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return fail(ipc::type_mismatch(pair, "a pair of strings"));
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

// True for an empty value; any byte outside 0x20–0x7E other than tab, including every byte of a
// non-ASCII UTF-8 character, makes it false.
bool visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

Result<Request> read_request_arg(const nlohmann::json* payload) {
  auto member = ipc::read_member(payload, kCommand, kArg);
  if (!member) return member.error();
  const nlohmann::json& req = **member;
  // Wraps a field's own message in the sentence that names req and the command.
  auto wrong = [](const Error& e) { return fail(ipc::invalid_args(kArg, kCommand, e.message)); };
  if (!req.is_object()) return fail(ipc::invalid_args(kArg, kCommand, ipc::type_mismatch(req, "struct Request")));
  Request out;
  // Fields are read in the order url, method, headers, so only the first failure is reported.
  auto url = string_field(req, "url");
  if (!url) return wrong(url.error());
  auto method = string_field(req, "method");
  if (!method) return wrong(method.error());
  auto headers = header_pairs(req);
  if (!headers) return wrong(headers.error());
  out.url = std::move(*url);
  out.method = std::move(*method);
  out.headers = std::move(*headers);
  // A missing body and a JSON null both leave body empty; any other non-string value is rejected.
  if (auto body = req.find("body"); body != req.end() && !body->is_null()) {
    if (!body->is_string()) return wrong(fail(ipc::type_mismatch(*body, "a string")));
    out.body = body->get<std::string>();
  }
  return out;
}

bool is_model_path(std::string_view path) {
  // The parser has resolved every dot segment it can see, but a server may decode
  // the path (once or twice, overlong or look-alike slashes included) or cut it
  // at ";" before it routes it: only the characters a model server's path needs
  // pass, so what goes out is what the prefixes below were judged on.
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == '@';
  });
  // rfind(prefix, 0) == 0 is a starts-with test, so "/v1/models" passes. The exact paths must
  // match whole, so "/api/tags/x" fails. An empty path passes the character test but fails every
  // prefix.
  return plain && (path.rfind("/v1/", 0) == 0 || path.rfind("/api/v0/", 0) == 0 || path == "/api/version" ||
                   path == "/api/show" || path == "/api/tags");
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // A parsed URL's IPv4 host is four dotted decimal numbers; any other host that
  // ends in a number does not parse, so this cannot match a domain name.
  int parts = 0;
  unsigned first = 0;
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

Result<url::Url> check_model_request(const Request& request, const std::vector<uint16_t>& allowed_ports) {
  auto parsed = url::Url::parse(request.url);
  if (!parsed) return fail("Not a URL.");
  url::Url url = std::move(*parsed);
  // The checks run in order, and only the first one that fails gives the page its sentence.
  if (url.scheme() != "http" && url.scheme() != "https") return fail("Only http and https model servers.");
  if (!url.username().empty() || !url.password().empty()) return fail("No credentials in the URL.");
  if (!url.host() || !is_loopback_host(*url.host())) {
    return fail("The app reaches model servers on this computer only (localhost, 127.0.0.1, ::1).");
  }
  // With no written or default port, the port becomes 0, which fails unless 0 is in the allowed
  // list.
  const uint16_t port = url.port_or_default().value_or(0);
  if (std::find(allowed_ports.begin(), allowed_ports.end(), port) == allowed_ports.end()) {
    return fail("Port " + std::to_string(port) +
                " isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.");
  }
  if (!is_model_path(url.path())) return fail(url.path() + " isn't a model server's path.");
  // Compared byte for byte, so a lower-case "get" is refused.
  if (request.method != "GET" && request.method != "POST") return fail("Only GET and POST.");
  // Only a present body is measured, in bytes, against the 8 MiB limit.
  if (request.body && request.body->size() > MAX_AI_BODY_BYTES) return fail("The request is too large.");
  // The fragment is the page's own; it never goes to a server.
  url.set_fragment(std::nullopt);
  return url;
}

os::Headers forwarded_headers(const os::Headers& page_headers) {
  os::Headers out;
  for (const auto& [name, value] : page_headers) {
    // Every other header, cookies included, is dropped. Repeated copies of a kept name all pass,
    // in the page's order.
    if (os::iequals(name, "accept") || os::iequals(name, "authorization") || os::iequals(name, "content-type")) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

os::Headers response_headers(const os::Headers& server_headers) {
  os::Headers out;
  for (const auto& [name, value] : server_headers) {
    // A header whose value fails visible_or_tab is dropped whole rather than cleaned.
    if (os::iequals(name, "set-cookie") || !visible_or_tab(value)) continue;
    out.emplace_back(os::ascii_lower(name), value);
  }
  return out;
}

std::string target_of(const url::Url& url) {
  return url.host().value_or("") + ":" + std::to_string(url.port_or_default().value_or(0));
}

}  // namespace vuro::local_ai
