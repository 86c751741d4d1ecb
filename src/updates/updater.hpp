#pragma once
// The updater: asks the update endpoint whether a newer release is offered,
// downloads it into memory and checks its minisign signature against the
// built-in key. Nothing reaches the installer unless it verified.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "os/result.hpp"
#include "updates/minisign.hpp"

namespace vuro::updates {

struct UpdaterConfig {
  // With the placeholders {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}.
  std::string endpoint_template;
  std::string pubkey;  // base64 text of a minisign public-key file
  std::string target = "linux";
  std::string arch;  // "x86_64" or "aarch64"; empty where no build is published
  std::string current_version;
  std::string bundle_type;  // what the installer can put in place
  // The question to the endpoint, as a whole.
  std::chrono::milliseconds request_timeout{60'000};
  // The download has no overall limit (a slow link still finishes); it ends
  // when nothing arrives for this long. Connecting has the client's own limit.
  std::chrono::milliseconds stall_timeout{30'000};
  // The bundle is held in memory until it is installed.
  uint64_t max_bundle_bytes = uint64_t{512} << 20;
};

// An offered release, as the endpoint described it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  nlohmann::json manifest;  // the whole answer, for "mandatory" and "minimum_version"
  std::string url;          // where the bundle is
  std::string signature;    // the ".minisig" text
};

// Bundle bytes whose signature verified. Verifying is the only way to make
// one, so an installer can never be handed bytes that were not checked.
class VerifiedBundle {
 public:
  [[nodiscard]] static Result<VerifiedBundle> verify(std::string bytes, const minisign::Signature& signature,
                                                     const minisign::PublicKey& key);
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  explicit VerifiedBundle(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// The trusted comment a release's signature must carry, "ombri-vuro VERSION TARGET ARCH". It binds the
// signature to what the endpoint offers, so an older signed package can't pass for a newer version.
[[nodiscard]] std::string release_comment(std::string_view version, std::string_view target, std::string_view arch);

// The endpoint's address for this program: the template with its placeholders filled.
[[nodiscard]] std::string endpoint_url(const UpdaterConfig& config);

// Reads the endpoint's 200 answer. nullopt: the release is not newer than current_version.
[[nodiscard]] Result<std::optional<Release>> parse_release(std::string_view body, std::string_view current_version);

class Updater {
 public:
  // Fails when the configuration is unusable (no published build for this
  // processor, a malformed key).
  [[nodiscard]] static Result<Updater> build(UpdaterConfig config, const net::HttpClient& http);

  // nullopt when no newer release is offered (HTTP 204, or a release not newer than ours).
  [[nodiscard]] Result<std::optional<Release>> check() const;

  // Called with each chunk's length and the announced size, before it is kept.
  using OnChunk = std::function<void(uint64_t length, std::optional<uint64_t> total)>;
  // Fetches the bundle and verifies it. Errors are clauses for the caller's sentence.
  [[nodiscard]] Result<VerifiedBundle> download(const Release& release, const OnChunk& on_chunk) const;

 private:
  Updater(UpdaterConfig config, minisign::PublicKey key, const net::HttpClient& http)
      : config_(std::move(config)), key_(key), http_(&http) {}

  UpdaterConfig config_;
  minisign::PublicKey key_;
  const net::HttpClient* http_;
};

}  // namespace vuro::updates
