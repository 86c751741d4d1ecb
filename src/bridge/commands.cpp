/*
 * Turns odshell requests into one of the eleven command records, refusing by window label before
 * any window is touched, and holds the pure helpers the bridge and share window call: title and
 * log cleaning, strict ratio reading and printing, height fitting, the deck-identity test and the
 * JSON answer. parse_command dispatches on the path's command name and runs each command's label
 * check before reading its query or body. RelayBudget is the only part with state, one token
 * bucket per label that lives as long as the object.
 */
#include "bridge/commands.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"
#include "os/json.hpp"
#include "os/strings.hpp"
#include "os/utf8.hpp"

namespace vuro::bridge {
namespace {

// ---- the window rules ----

constexpr std::string_view kMain = desktop::kMainLabel, kVuro = desktop::kVuroLabel, kShare = desktop::kShareLabel;

// The Error's message is exactly the refusal word, which the bridge passes on as the answer's
// error text.
Error refuse(std::string_view word) { return Error{std::string(word)}; }

bool any_of(std::string_view label, std::initializer_list<std::string_view> labels) {
  for (auto l : labels) {
    if (label == l) return true;
  }
  return false;
}

// The label is checked before the size, so a window that may not relay gets "not from this window"
// even for an oversized body. A body that is valid JSON but not an object counts as "no name".
Result<BridgeCommand> parse_bc(std::string_view label, std::string_view body) {
  if (!any_of(label, {kVuro, kShare})) return refuse("not from this window");
  if (body.size() > BC_BODY_MAX) return refuse("too large");
  auto parsed = os::parse_json(body);
  if (!parsed) return refuse("bad body");
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return refuse("no name");
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return refuse("no name");
  auto data = value.find("data");
  if (data == value.end() || !data->is_string()) return refuse("no data");
  std::string name_text = name->get<std::string>();
  // The name limit is in bytes of the decoded string; data has no limit of its own beyond the
  // whole body's.
  if (name_text.size() > BC_NAME_MAX) return refuse("bad name");
  return BridgeCommand{command::Bc{std::move(name_text), data->get<std::string>()}};
}

}  // namespace

RequestTarget split_request_uri(std::string_view uri) {
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  RequestTarget out;
  if (size_t q = uri.find('?'); q != std::string_view::npos) {
    out.query = std::string(uri.substr(q + 1));
    uri = uri.substr(0, q);
  }
  // Past "scheme://authority" the path begins at the next "/".
  size_t start = 0;
  if (size_t sep = uri.find("://"); sep != std::string_view::npos) {
    size_t slash = uri.find('/', sep + 3);
    start = slash == std::string_view::npos ? uri.size() : slash;
  } else if (size_t colon = uri.find(':'); colon != std::string_view::npos) {
    // Without "//", as in "odshell:log", everything after the first colon is the path.
    start = colon + 1;
  }
  out.path = std::string(uri.substr(start));
  if (out.path.empty()) out.path = "/";
  return out;
}

// Leading slashes are all stripped, so "//bc" and "/bc" both name "bc". Nothing else is decoded.
std::string_view command_name(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

Result<BridgeCommand> parse_command(const Asker& from, std::string_view path,
                                    const std::optional<std::string>& query, std::string_view body) {
  const std::string_view label = from.label;
  const std::string_view name = command_name(path);

  // "log", "home", "external" and "share-state" carry no label check and are read for any window.
  if (name == "bc") return parse_bc(label, body);
  if (name == "log") {
    return BridgeCommand{command::Log{cut_log_message(url::query_param(query, "m").value_or(""))}};
  }
  if (name == "home") return BridgeCommand{command::Home{url::query_param(query, "view")}};
  if (name == "title") {
    // The window rule comes before the top-document rule, so a frame in some other window hears
    // "not from this window".
    if (!any_of(label, {kMain, kVuro})) return refuse("not from this window");
    if (!from.top_document) return refuse("not from the top page");
    return BridgeCommand{command::Title{clean_title(url::query_param(query, "t").value_or(""))}};
  }
  if (name == "external") {
    auto target = url::query_param(query, "url");
    if (!target) return refuse("no url");
    return BridgeCommand{command::External{std::move(*target)}};
  }
  if (name == "share-fit") {
    if (label != kShare) return refuse("not from this window");
    auto text = url::query_param(query, "ratio");
    std::optional<double> ratio = text ? parse_ratio(*text) : std::nullopt;
    if (!ratio) return refuse("bad ratio");
    return BridgeCommand{command::ShareFit{*ratio}};
  }
  if (name == "share-open") {
    if (label != kVuro) return refuse("not from this window");
    return BridgeCommand{command::ShareOpen{url::query_param(query, "url")}};
  }
  if (name == "share-close") {
    if (!any_of(label, {kVuro, kShare})) return refuse("not from this window");
    return BridgeCommand{command::ShareClose{}};
  }
  if (name == "share-drag" || name == "share-fill") {
    if (label != kShare) return refuse("not from this window");
    if (name == "share-drag") return BridgeCommand{command::ShareDrag{}};
    return BridgeCommand{command::ShareFill{}};
  }
  if (name == "share-state") return BridgeCommand{command::ShareState{}};
  return refuse("unknown command");
}

std::string clean_title(std::string_view t) {
  os::ShownChars shown;
  std::u32string kept;
  for (char32_t cp : os::utf8_decode(t)) {
    if (!shown.take(cp)) continue;
    // The limit is tested before pushing, so exactly TITLE_CHARS shown characters are kept and the
    // loop stops at the next shown one. Hidden characters never count.
    if (kept.size() == TITLE_CHARS) break;
    kept.push_back(cp);
  }
  // Trimming happens after the cut, so an 80-character prefix that ends in spaces yields a shorter
  // title.
  auto begin = kept.begin();
  auto end = kept.end();
  while (begin != end && os::is_white_space(*begin)) ++begin;
  while (end != begin && os::is_white_space(*(end - 1))) --end;
  std::string out = os::utf8_encode(std::u32string_view(begin, end));
  const std::string lower = os::ascii_lower(out);
  // The test is ASCII case-insensitive on the trimmed text, so "My SHARE-Window" also falls back.
  if (out.empty() || lower.find("share window") != std::string::npos ||
      lower.find("share-window") != std::string::npos) {
    return std::string(kFallbackTitle);
  }
  return out;
}

std::string cut_log_message(std::string_view m) {
  std::string text = os::utf8_lossy(m);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes are counted, so the cut at the first byte of character number
    // LOG_MESSAGE_CHARS+1 always falls between whole sequences.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == LOG_MESSAGE_CHARS) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string page_log_line(std::string_view message) { return "[deck page] " + os::escape_controls(message); }

std::optional<double> parse_ratio(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::string word = os::ascii_lower(rest);
  // These words are matched by hand, case-insensitively and after an optional sign, before the
  // digit scan, which would reject them.
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");

  // digits counts both sides of the point, so ".5" and "5." pass while "." alone, "" and " 1" do
  // not. "0x1" stops at "x" and fails the end test below.
  size_t i = 0, digits = 0;
  auto is_digit = [&](size_t k) { return k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    // An exponent needs at least one digit: "1e" and "1e+" are refused.
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != rest.size()) return std::nullopt;

  // The text is plain decimal now; read it in the C locale whatever the program's
  // locale says, overflow giving infinity and underflow zero.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string plain(text);
  // The original text, sign included, is what strtod_l reads; the scan above has proven it holds
  // nothing strtod would stop at.
  return ::strtod_l(plain.c_str(), nullptr, c_locale);
}

std::string format_ratio(double ratio) {
  if (std::isnan(ratio)) return "NaN";
  // 400 bytes hold the fixed form of any finite double, whose integer part has at most 309 digits.
  // Infinities come out as "inf" or "-inf".
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, ratio, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(ratio);
  return std::string(buffer, end);
}

bool plausible_ratio(double ratio) {
  return std::isfinite(ratio) && ratio > SLIDE_RATIO_MIN && ratio <= SLIDE_RATIO_MAX;
}

std::optional<uint32_t> fit_height(uint32_t width, uint32_t height, double ratio) {
  if (width == 0 || !plausible_ratio(ratio)) return std::nullopt;
  // Example: width 1920, ratio 1.6 gives 1200. With height 1198 the change is 2, below
  // FIT_MIN_CHANGE, so none; with height 1080 the answer is 1200.
  double wanted = std::round(static_cast<double>(width) / ratio);
  // The clamp keeps the cast below in range; ratios down to just over 0.1 can ask for ten times
  // the width.
  wanted = std::clamp(wanted, 1.0, 4294967295.0);
  const auto target = static_cast<uint32_t>(wanted);
  const uint32_t change = target > height ? target - height : height - target;
  if (change < FIT_MIN_CHANGE) return std::nullopt;
  return target;
}

std::string vuro_key(const url::Url& u) {
  std::string_view path = u.path();
  if (path.empty() || path.front() != '/') return "/";
  path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  // Example: "/@ann/talk/slide/3" gives "/@ann/talk/"; "/@ann" alone gives "/@ann//"; "/docs/x"
  // gives "/".
  if (first.empty() || first.front() != '@') return "/";
  std::string_view second;
  if (slash != std::string_view::npos) {
    std::string_view after = path.substr(slash + 1);
    second = after.substr(0, after.find('/'));
  }
  return "/" + std::string(first) + "/" + std::string(second) + "/";
}

namespace {

// The URL whose tuple origin stands for u's (u itself, or the URL a blob: wraps);
// none for an opaque origin.
std::optional<url::Url> origin_url(const url::Url& u) {
  // The path of a blob URL is parsed as a URL in its own right, recursively, so the wrapped URL's
  // origin stands for the blob's.
  if (u.scheme() == "blob") {
    auto inner = url::Url::parse(u.path());
    if (!inner) return std::nullopt;
    return origin_url(*inner);
  }
  if (u.origin() == "null") return std::nullopt;
  return u;
}

}  // namespace

bool same_vuro(const url::Url& a, const url::Url& b, const web::Hosts& hosts, const web::LocalPorts& ports) {
  auto oa = origin_url(a), ob = origin_url(b);
  if (!oa || !ob || oa->origin() != ob->origin()) return false;
  // Only a decides which key applies. Plain pages and local-server pages compare by their
  // "/@handle/slug/" part; other deck URLs must have equal canonical forms, and either failing to
  // canonicalise means not the same.
  if (!web::is_vuro_url(a, hosts, ports) || web::is_local_server_url(a, ports)) {
    return vuro_key(a) == vuro_key(b);
  }
  auto ca = web::canonical_vuro_url(a), cb = web::canonical_vuro_url(b);
  return ca && cb && ca->href() == cb->href();
}

void append_stay_local(url::Url& u) {
  std::string query = u.query().value_or("");
  // An existing "stay=local" is not looked for, so calling this twice appends it twice.
  if (!query.empty()) query += "&";
  query += url::form_urlencode("stay") + "=" + url::form_urlencode("local");
  u.set_query(std::move(query));
}

std::string answer_json(bool ok, std::optional<std::string_view> error, std::optional<bool> share_open) {
  // nlohmann's default object keeps its keys sorted.
  nlohmann::json answer = nlohmann::json::object();
  answer["ok"] = ok;
  // An absent optional adds no key: answer_json(true) is {"ok":true}.
  if (error) answer["error"] = std::string(*error);
  if (share_open) answer["shareOpen"] = *share_open;
  return answer.dump();
}

RelayBudget::RelayBudget(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool RelayBudget::try_take(std::string_view label, std::size_t body_bytes) {
  const auto now = clock_();
  auto it = budgets_.find(label);
  // A label seen for the first time starts with a full burst, stamped now.
  if (it == budgets_.end()) it = budgets_.emplace(std::string(label), Budget{double(BC_BURST_BYTES), now}).first;
  Budget& budget = it->second;
  const double seconds = std::chrono::duration<double>(now - budget.at).count();
  if (seconds > 0) budget.bytes = std::min(double(BC_BURST_BYTES), budget.bytes + seconds * double(BC_BYTES_PER_SECOND));
  // If the clock reads earlier than the stamp, nothing refills and the stamp stays put, so time is
  // never counted twice.
  budget.at = std::max(budget.at, now);
  // Example: a 10-byte body costs 4096, so about 256 small bodies drain a full 1 MiB burst, as do
  // four bodies of BC_BODY_MAX bytes.
  const double charge = double(std::max(body_bytes, BC_MIN_CHARGE));
  if (budget.bytes < charge) return false;
  budget.bytes -= charge;
  return true;
}

}  // namespace vuro::bridge
