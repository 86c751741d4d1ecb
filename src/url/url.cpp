// The URL parser: the WHATWG "basic URL parser" state machine without state
// overrides (the program never edits a URL component by component, only path,
// query and fragment as whole serialised texts).
//
// Hosts: ASCII domains are lower-cased, IPv4 in every number form the standard
// accepts is normalised to dotted decimal, IPv6 is written in its compressed
// form. International domain names (anything non-ASCII after percent-decoding)
// are refused with an error instead of being converted to punycode: every host
// the program has to understand is ASCII, and a half-done UTS #46 mapping would
// be worse than a clear refusal.

#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "os/strings.hpp"
#include "os/utf8.hpp"

namespace vuro::url {
namespace {

// ---------------------------------------------------------------- characters

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  // Expects a hex digit that is_hex already accepted; 'F' is lower-cased to 'f' and gives 15.
  if (is_digit(c)) return c - '0';
  return os::ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets, each a superset of the one before it.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Bytes of 0x7F and above are always encoded, so each byte of a multi-byte UTF-8 character
  // becomes its own %XX.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      // The range '[' to '^' takes in '[', '\\', ']' and '^'.
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only with a value outside the enumerators; such a byte gets encoded.
  return true;
}

// For example, the byte 0xC3 in any set becomes "%C3", and a space in the Path set becomes "%20".
void append_encoded(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) {
    out += '%';
    os::append_hex(out, c, /*upper=*/true);
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

// ---------------------------------------------------------------- schemes

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// For example, failure("empty host") gives "Invalid URL: empty host.".
Error failure(std::string_view why) { return fail("Invalid URL: " + std::string(why) + "."); }

// ---------------------------------------------------------------- hosts

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Checked after percent-decoding, so a '%' still present here came from an escape that did not
  // decode, such as "%zz".
  return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// One IPv4 part ("0x7f", "017", "1"); nullopt when it is no number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // "0x" alone and "0" alone both read as 0, and "08" fails because 8 is no octal digit. "0x7f"
  // gives 127 and "017" gives 15.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    value = value * radix + d;
    // The cap keeps value * radix from overflowing, and any capped value fails the range check in
    // parse_ipv4.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // far out of range; stop growing
  }
  return value;
}

// Always yields at least one part: "" gives [""] and "a..b" gives ["a","","b"].
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // A trailing dot is ignored, so "1.2.3.4." still ends in a number; the input "." becomes [""],
  // which is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-decimal last label counts even when too large, so "example.999999" is sent to
  // parse_ipv4 and rejected there rather than kept as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return failure("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure("invalid IPv4 address");
  }
  // With k numbers the last must be below 2^(8 * (5 - k)), from 2^32 for one number down to 256
  // for four.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return failure("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// compress records the piece index just after a "::"; the skipped index itself stays zero. For
// "1::2": address[0] = 1, the "::" sets compress = 2, and address[2] = 2 leaves piece at 3. The
// final move swaps address[2] into address[7], giving 1,0,0,0,0,0,0,2.
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  const auto bad = failure("invalid IPv6 address");
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    // A leading colon must be doubled; ":1::" fails here.
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad;
    if (in[p] == ':') {
      // A second "::" fails.
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits per piece; a fifth is left unread and then fails as an unexpected
    // character at 791.
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return bad;
      // Rewinds over the digits just read so they are parsed again as decimal.
      p -= length;
      // Two pieces must remain for the four numbers.
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else return bad;
        }
        if (p >= in.size() || !is_digit(in[p])) return bad;
        while (p < in.size() && is_digit(in[p])) {
          int n = in[p] - '0';
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return bad;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon at the very end fails.
      if (p >= in.size()) return bad;
    } else if (p < in.size()) {
      return bad;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the pieces written after compress to the end of the array, leaving zeros in the gap.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Mid-address, the previous piece already wrote its ':', so one more makes "::".
      // [1,0,0,0,0,0,0,2] gives "[1::2]" and [1,0,...,0] gives "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    uint16_t v = a[i];
    // The do-while writes at least one digit, so a zero piece prints "0" and no piece is
    // zero-padded.
    do {
      piece.insert(piece.begin(), os::hex_digit(v));
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input[0] == '[') {
    // A lone "[" fails too, because its last character is not ']'.
    if (input.back() != ']') return failure("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    return serialize_ipv6(*address);
  }
  if (not_special) {
    // An opaque host: kept as written, with C0 controls and non-ASCII encoded.
    for (char c : input) {
      if (forbidden_host_char(c)) return failure("forbidden host code point");
    }
    // '%' is not forbidden in an opaque host, so escapes there are kept as written.
    return encode(input, Set::C0);
  }
  // Decoding comes first, so "EXAMPLE.%63om" becomes "example.com". Invalid UTF-8 becomes U+FFFD,
  // which is non-ASCII and so refused below.
  std::string domain = utf8_lossy(percent_decode(input));
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return failure("international domain names are not supported");
    }
    ascii += os::ascii_lower(c);
  }
  if (ascii.empty()) return failure("empty host");
  for (char c : ascii) {
    if (forbidden_domain_char(c)) return failure("forbidden host code point");
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---------------------------------------------------------------- paths

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool double_dot(std::string_view s) {
  // The length test skips lower-casing for segments that cannot match.
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  const std::string lower = os::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// With normalized_only only "C:" matches; otherwise "C|" does too.
bool windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// "C:/x" and "C:" qualify, but "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Rebuilds a base's segments: "/a/b" gives ["a","b"], "/" gives [""], and "" gives none.
std::vector<std::string> path_segments(std::string_view serialized) {
  std::vector<std::string> out;
  if (serialized.empty()) return out;
  if (serialized[0] == '/') serialized.remove_prefix(1);
  for (auto part : split(serialized, '/')) out.emplace_back(part);
  return out;
}

// ---------------------------------------------------------------- the parser

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// What the state machine builds; turned into a Url at the end.
struct Parts {
  std::string scheme, username, password;
  // A host of nullopt means there is no authority; file URLs use "" for an empty host.
  std::optional<std::string> host, query, fragment;
  std::optional<uint16_t> port;
  std::vector<std::string> path;
  std::string opaque;
  bool opaque_path = false;

  bool special() const { return special_scheme(scheme); }
  void shorten() {
    // A file path that is only a drive letter such as "C:" is never shortened.
    if (scheme == "file" && path.size() == 1 && windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }
};

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go;
// invalid UTF-8 becomes U+FFFD so that every later step sees scalar values.
std::string preprocess(std::string_view in) {
  // The cast to unsigned keeps bytes of 0x80 and above from being trimmed.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return utf8_lossy(out);
}

}  // namespace

Result<Url> Url::parse(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  const size_t n = input.size();
  Parts url;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::SchemeStart;

  std::optional<Parts> base_parts;
  if (base != nullptr) {
    Parts b;
    b.scheme = base->scheme_;
    b.username = base->username_;
    b.password = base->password_;
    b.host = base->host_;
    b.port = base->port_;
    b.query = base->query_;
    b.opaque_path = base->opaque_path_;
    // Opaque paths are kept as text; other base paths are split back into segments so the relative
    // states can pop them.
    if (b.opaque_path) b.opaque = base->path_;
    else b.path = path_segments(base->path_);
    base_parts = std::move(b);
  }
  const Parts* b = base_parts ? &*base_parts : nullptr;

  // The pointer runs one past the end: that step is the "EOF code point".
  for (size_t p = 0; p <= n; ++p) {
    const bool eof = p == n;
    const char c = eof ? '\0' : input[p];
    auto remaining = [&](size_t k) -> std::string_view {
      return p + k < n ? std::string_view(input).substr(p + k) : std::string_view();
    };
    auto back = [&] { --p; };  // the loop's ++p then revisits this code point
    // '/' and, in special URLs, '\\' (read after a state may have set the scheme).
    auto slash = [&] { return c == '/' || (url.special() && c == '\\'); };

    switch (state) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer += os::ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          back();
        }
        break;

      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += os::ascii_lower(c);
        } else if (c == ':' && !eof) {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && b != nullptr && b->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(1).starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // For example, "mailto:x" keeps "x" as its path text.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<size_t>(-1);  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // A base with an opaque path accepts only a fragment-only input such as "#x".
        if (b == nullptr || (b->opaque_path && c != '#')) {
          return failure("relative URL without a base");
        } else if (b->opaque_path && c == '#') {
          url.scheme = b->scheme;
          url.opaque_path = true;
          url.opaque = b->opaque;
          url.query = b->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (b->scheme != "file") {
          state = State::Relative;
          back();
        } else {
          state = State::File;
          back();
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(1).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          back();
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          back();
        }
        break;

      case State::Relative:
        // At EOF everything comes from the base, query included, with no fragment.
        url.scheme = b->scheme;
        if (slash()) {
          state = State::RelativeSlash;
        } else {
          url.username = b->username;
          url.password = b->password;
          url.host = b->host;
          url.port = b->port;
          url.path = b->path;
          url.query = b->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            url.shorten();
            state = State::Path;
            back();
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = b->username;
          url.password = b->password;
          url.host = b->host;
          url.port = b->port;
          // A single slash starts an absolute path on the base's host.
          state = State::Path;
          back();
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // The second slash is consumed; otherwise the character is read again, and IgnoreSlashes
        // then skips any number of slashes.
        if (c == '/' && remaining(1).starts_with('/')) ++p;
        else back();
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          back();
        }
        break;

      case State::Authority:
        if (c == '@' && !eof) {
          // Each earlier '@' is written as "%40", so only the last '@' ends the userinfo.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' splits user from password; later colons are encoded into the
            // password, so "a:b:c@h" gives "a" and "b%3Ac".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), Set::Userinfo);
          }
          buffer.clear();
        } else if (eof || slash() || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return failure("empty host");
          // Rewinds to the first host character: for "u@host/" at '/', the buffer "host" has 4
          // bytes, p goes back 5, and the loop's ++p lands on 'h'.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start the port.
        if (c == ':' && !eof && !inside_brackets) {
          if (buffer.empty()) return failure("empty host");
          auto host = parse_host(buffer, !url.special());
          if (!host) return host.error();
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (eof || slash() || c == '?' || c == '#') {
          back();
          if (url.special() && buffer.empty()) return failure("empty host");
          auto host = parse_host(buffer, !url.special());
          if (!host) return host.error();
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || slash() || c == '?' || c == '#') {
          if (!buffer.empty()) {
            size_t value = 0;
            // Checking after each digit keeps the sum from overflowing. "0080" on http gives 80,
            // the default, which is then dropped.
            for (char d : buffer) {
              value = value * 10 + (d - '0');
              if (value > 65535) return failure("invalid port number");
            }
            auto port = static_cast<uint16_t>(value);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
            buffer.clear();
          }
          state = State::PathStart;
          back();
        } else {
          // For example, "h:8a" fails at the 'a'.
          return failure("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (b != nullptr && b->scheme == "file") {
          url.host = b->host;
          url.path = b->path;
          url.query = b->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            // An input that starts with a drive letter replaces the base path instead of resolving
            // against it.
            if (!starts_with_drive_letter(std::string_view(input).substr(p))) url.shorten();
            else url.path.clear();
            state = State::Path;
            back();
          }
        } else {
          state = State::Path;
          back();
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (b != nullptr && b->scheme == "file") {
            url.host = b->host;
            if (!starts_with_drive_letter(std::string_view(input).substr(p)) && !b->path.empty() &&
                windows_drive_letter(b->path[0], true)) {
              url.path.push_back(b->path[0]);
            }
          }
          state = State::Path;
          back();
        }
        break;

      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          // "C|" also matches here, and Path later rewrites it to "C:".
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return host.error();
            // The host "localhost" is stored as the empty host.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          // One slash or backslash is consumed; Path then starts on the next segment.
          if (c != '/' && c != '\\') back();
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') back();
        }
        break;

      case State::Path:
        if (eof || slash() || c == '?' || c == '#') {
          // The buffer holds encoded text, so ".." and its "%2e" spellings are compared in that
          // form. "/a/b/.." becomes "/a/" through the empty segment added when no slash follows.
          if (double_dot(buffer)) {
            url.shorten();
            if (!slash()) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash()) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost on a round trip.
          auto rest = remaining(1);
          url.opaque += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (!eof) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), Set::C0);
        }
        break;

      case State::Query:
        if (c == '#' && !eof) {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof) {
          // Special schemes also encode '\''; each byte of a multi-byte character becomes its own
          // %XX.
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         url.special() ? Set::SpecialQuery : Set::Query);
        }
        break;

      case State::Fragment:
        // A later '#' is not in the Fragment set and stays literal.
        if (!eof) append_encoded(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
  }

  Url out;
  out.scheme_ = std::move(url.scheme);
  out.username_ = std::move(url.username);
  out.password_ = std::move(url.password);
  out.host_ = std::move(url.host);
  out.port_ = url.port;
  out.opaque_path_ = url.opaque_path;
  if (url.opaque_path) {
    out.path_ = std::move(url.opaque);
  } else {
    // Each segment gets its own leading "/", so no segments give an empty path and [""] gives "/".
    for (const auto& segment : url.path) out.path_ += "/" + segment;
  }
  out.query_ = std::move(url.query);
  out.fragment_ = std::move(url.fragment);
  out.reserialize();
  return out;
}

void Url::reserialize() {
  // Piece by piece: no temporaries, each part appended once.
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    // Userinfo is written only with a host, and the '@' only when a username or password exists.
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without a host, "//" would read back as an authority.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

bool Url::is_special() const { return special_scheme(scheme_); }

// Only these five schemes have a tuple origin; "file" and every other scheme give "null". A
// default port never appears, since parse drops it.
std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_;
    out += "://";
    if (host_) out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  return "null";
}

// The text is stored without checking or encoding; the caller passes an already serialised path,
// and href_ is rebuilt from it.
void Url::set_path(std::string path) {
  path_ = std::move(path);
  reserialize();
}

void Url::set_query(std::optional<std::string> query) {
  query_ = std::move(query);
  reserialize();
}

void Url::set_fragment(std::optional<std::string> fragment) {
  fragment_ = std::move(fragment);
  reserialize();
}

bool same_origin(const Url& a, const Url& b) {
  // The ports are compared with their defaults filled in, and the hosts as optionals, so a missing
  // host equals only a missing host.
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

// Keeps only letters, digits and "*-._", turns a space into '+' and encodes every other byte: "a
// b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '*' || c == '-' || c == '.' || c == '_' || is_digit(c) || is_alpha(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      os::append_hex(out, c, /*upper=*/true);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A malformed or cut-off escape such as "%4" or "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string plus(text);
  // '+' is replaced before decoding, so "%2B" still decodes to a literal '+'.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percent_decode(plus);
}

// Every maximal invalid subsequence becomes one U+FFFD, as the Encoding standard decodes.
std::string utf8_lossy(std::string_view text) { return os::utf8_lossy(text); }

std::string percent_decode_utf8_lossy(std::string_view text) { return utf8_lossy(percent_decode(text)); }

// Returns the value of the first pair whose decoded name matches, and "" for a name without '='.
// "a=1&b&a=2" gives "1" for a and "" for b; empty pairs are skipped, and an absent name or query
// gives nullopt.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  for (auto pair : split(*query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = utf8_lossy(form_urldecode(pair.substr(0, eq)));
    if (key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return utf8_lossy(form_urldecode(pair.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace vuro::url
