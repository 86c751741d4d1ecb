/*
 * Finds and fetches updates. endpoint_url fills the endpoint template, check fetches the JSON
 * manifest and returns a Release only when its version is newer, with its address resolved against
 * the endpoint. download checks the signer and trusted comment before fetching anything, collects
 * the body within the size limits and returns a VerifiedBundle only after minisign::verify passes.
 * Updater::build validates the configuration first, so check and download assume a usable key and
 * endpoint.
 */
#include "updates/updater.hpp"

#include <chrono>

#include "os/headers.hpp"
#include "os/strings.hpp"
#include "updates/version.hpp"
#include "url/url.hpp"

namespace vuro::updates {
namespace {

// The manifest body is capped at 1 MiB.
constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// A version text the program can show and compare: 1 to 64 of [0-9A-Za-z.+-].
bool plain_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string decapitalised(std::string text) {
  if (!text.empty()) text[0] = os::ascii_lower(text[0]);
  return text;
}

Error unreadable() { return fail("The update server's answer could not be read."); }

}  // namespace

std::string release_comment(std::string_view version, std::string_view target, std::string_view arch) {
  return "ombri-vuro " + std::string(version) + " " + std::string(target) + " " + std::string(arch);
}

std::string endpoint_url(const UpdaterConfig& config) {
  std::string url = config.endpoint_template;
  // Each placeholder becomes its form-urlencoded value, so spaces or "&" in a value stay inside
  // that value.
  replace_all(url, "{{target}}", url::form_urlencode(config.target));
  replace_all(url, "{{arch}}", url::form_urlencode(config.arch));
  replace_all(url, "{{current_version}}", url::form_urlencode(config.current_version));
  replace_all(url, "{{bundle_type}}", url::form_urlencode(config.bundle_type));
  return url;
}

Result<std::optional<Release>> parse_release(std::string_view body, std::string_view current_version) {
  // Parsing without exceptions: malformed JSON comes back as a discarded value.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return unreadable();
  auto text = [&](const char* key) -> const std::string* {
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* version = text("version");
  const std::string* location = text("url");
  const std::string* signature = text("signature");
  if (!version || !plain_version(*version) || !location || !signature) return unreadable();
  std::optional<std::string> notes;
  // "notes" is optional and null counts as absent, but any other non-string value makes the whole
  // answer unreadable.
  if (auto it = manifest.find("notes"); it != manifest.end() && !it->is_null()) {
    if (!it->is_string()) return unreadable();
    notes = it->get<std::string>();
  }
  // A version equal to or older than the running one is no update: an empty optional, not an
  // error.
  if (compare_versions(*version, current_version) <= 0) return std::optional<Release>{};

  // The signature travels as the base64 text of the ".minisig" file, so it fits in one JSON string.
  auto minisig = minisign::decode_base64(*signature);
  if (!minisig) return unreadable();

  Release release{*version, std::move(notes), manifest, *location, std::move(*minisig)};
  return std::optional<Release>(std::move(release));
}

Result<Updater> Updater::build(UpdaterConfig config, const net::HttpClient& http) {
  // Each refusal names its own cause, and an endpoint that does not parse once filled in is
  // refused here rather than at the first check.
  if (config.arch.empty()) return fail("Updates aren't published for this kind of processor.");
  if (config.bundle_type.empty()) return fail("This copy of Ombri Vuro can't install updates.");
  auto key = minisign::parse_public_key_base64(config.pubkey);
  if (!key) return fail("The update key built into this copy of Ombri Vuro is not valid.");
  if (!url::Url::parse(endpoint_url(config))) return fail("The update address built into Ombri Vuro is not valid.");
  return Updater(std::move(config), *key, http);
}

Result<std::optional<Release>> Updater::check() const {
  net::Request request;
  request.url = endpoint_url(config_);
  request.timeout = config_.request_timeout;
  request.max_body_bytes = kMaxManifestBytes;
  request.headers = {{"Accept", "application/json"}};
  auto response = http_->send(request);
  if (!response) return response.error();
  // 204 is read as "no update", the same as an equal or older version.
  if (response->status == 204) return std::optional<Release>{};
  if (response->status != 200) {
    return fail("The update server answered with status " + std::to_string(response->status) + ".");
  }
  auto release = parse_release(response->body, config_.current_version);
  if (release && *release) {
    // A relative address is read against the endpoint's.
    auto base = url::Url::parse(request.url);
    // The address is resolved against the endpoint's URL, and only http and https results are
    // kept.
    auto location = url::Url::parse((*release)->url, base ? &base.value() : nullptr);
    if (!location || (location->scheme() != "https" && location->scheme() != "http")) return unreadable();
    (*release)->url = location->href();
  }
  return release;
}

Result<VerifiedBundle> Updater::download(const Release& release, const OnChunk& on_chunk) const {
  // The signer is checked first: a wrong key or a forged comment costs no download.
  auto signature = minisign::parse_signature(release.signature);
  if (!signature) return signature.error();
  if (auto signer = minisign::check_signer(*signature, key_); !signer) return signer.error();
  // The comment must read "ombri-vuro <version> <target> <arch>", so a valid signature from
  // another release or architecture is refused before any download.
  if (signature->trusted_comment != release_comment(release.version, config_.target, config_.arch)) {
    return fail("the signature is for another release.");
  }

  std::string bytes;
  std::optional<uint64_t> total;
  std::string refused;  // why the answer's head was refused

  net::Request request;
  request.url = release.url;
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = config_.stall_timeout;
  request.max_body_bytes = config_.max_bundle_bytes;
  // `refused` records why the head was turned down, and it is checked before the client's own
  // error so that this sentence is the one reported.
  request.on_response = [&](long status, const os::Headers& headers) {
    if (status != 200) {
      refused = "the server answered with status " + std::to_string(status) + ".";
      return false;
    }
    total = os::content_length(headers);
    if (total && *total > config_.max_bundle_bytes) {
      // The limit is shown in whole MiB: a limit of 209,715,200 bytes reads "200 MB".
      refused = "the file is larger than " + std::to_string(config_.max_bundle_bytes >> 20) + " MB.";
      return false;
    }
    // Space is reserved only for an announced size, which the line above has already checked
    // against the limit.
    if (total) bytes.reserve(static_cast<size_t>(*total));
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // The announced total is passed with each chunk so the caller can pace its progress reports.
    if (on_chunk) on_chunk(chunk.size(), total);
    bytes.append(chunk);
    return true;
  };
  auto response = http_->send(request);
  if (!refused.empty()) return fail(refused);
  if (!response) {
    // The client's message is lowercased at the start and ends with a period, so it reads as a
    // clause like this file's other errors.
    std::string why = decapitalised(response.message());
    if (!why.empty() && why.back() != '.') why += '.';
    return fail(why);
  }
  if (response->status != 200) {
    return fail("the server answered with status " + std::to_string(response->status) + ".");
  }
  // A body shorter or longer than the announced Content-Length is refused before verification.
  if (total && bytes.size() != *total) return fail("the download ended early.");

  return VerifiedBundle::verify(std::move(bytes), *signature, key_);
}

Result<VerifiedBundle> VerifiedBundle::verify(std::string bytes, const minisign::Signature& signature,
                                              const minisign::PublicKey& key) {
  // A VerifiedBundle exists only once the bytes have passed the full minisign check.
  if (auto verified = minisign::verify(bytes, signature, key); !verified) return verified.error();
  return VerifiedBundle(std::move(bytes));
}

}  // namespace vuro::updates
