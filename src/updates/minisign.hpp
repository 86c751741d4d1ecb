#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file ("ED"), plus the global signature that binds the trusted
// comment. The legacy form that signs the raw file ("Ed") is refused, so every
// accepted signature covers a hash computed the one way.
//
// Error messages are clauses in plain words ("the signature was made with a
// different key.") so a caller can put them after its own sentence's colon.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

#include "os/result.hpp"

namespace vuro::updates::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Standard base64 (with padding), all of it: the bytes, or nothing when empty or not base64.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

// A public-key file's text (its comment line, then the key line), or the key line alone.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
// The form the build setting holds: the base64 text of a public-key file.
[[nodiscard]] Result<PublicKey> parse_public_key_base64(std::string_view base64_text);
// A ".minisig" file's text: untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// What can be checked before the file is at hand: the key id, the prehashed
// form and the global signature over the signature and the trusted comment.
[[nodiscard]] Result<void> check_signer(const Signature& signature, const PublicKey& key);

// Hashes a file piece by piece (a stream or a file too large to hold), then checks it.
class Verifier {
 public:
  Verifier();
  void update(std::string_view bytes);
  // check_signer, then the signature over the hash. Use once.
  [[nodiscard]] Result<void> finish(const Signature& signature, const PublicKey& key);

 private:
  crypto_generichash_state state_;
};

// The whole check of data held in memory.
[[nodiscard]] Result<void> verify(std::string_view data, const Signature& signature, const PublicKey& key);

}  // namespace vuro::updates::minisign
