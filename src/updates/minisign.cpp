/*
 * Reads minisign public keys and ".minisig" texts into fixed-size byte arrays, then checks them
 * with libsodium in two stages. check_signer needs no file data: it matches the key id, requires
 * the prehashed form and verifies the global signature. Verifier hashes the data with BLAKE2b-512,
 * piece by piece, and then verifies the Ed25519 signature over that hash. Its calls must run in
 * order: construct, update any number of times, then finish once. verify runs the whole sequence
 * for data held in memory.
 */
#include "updates/minisign.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vuro::updates::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// A trusted comment longer than this is treated as a malformed signature, not as a wrong signer.
constexpr size_t kMaxCommentBytes = 8192;

// A negative result means libsodium could not initialise, and no later crypto call may run, so the
// process stops.
void sodium_ready() {
  // Thread-safe and cheap after the first call; it picks the fastest BLAKE2b code.
  if (sodium_init() < 0) std::abort();
}

// Exactly `size` bytes from standard base64, or nothing.
std::optional<std::string> base64_bytes(std::string_view text, size_t size) {
  // The exact size is the shape check: a key line decodes to 42 bytes (2 algorithm, 8 key id, 32
  // key) and a signature line to 74 bytes.
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Lines split at "\n", each without a trailing "\r"; a final empty line dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // For example, "a\r\nb\n" gives ["a", "b"]: after the last "\n" the text is empty, so the loop
  // ends. "a\n\nb" keeps its empty middle line.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Error bad_key() { return fail("the update key is not a minisign public key."); }
Error bad_signature() { return fail("the signature is not in minisign's format."); }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // The decoded bytes are never longer than the text, so this buffer always fits. The end check
  // rejects input with anything left over after the base64.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (text.empty() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  size_t at = 0;
  // The comment line is optional; `at` indexes the key line either way.
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) at = 1;
  if (lines.size() <= at) return bad_key();
  // Only empty lines may follow the key line, so text ending in blank lines is still accepted.
  for (size_t i = at + 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) return bad_key();
  }
  auto raw = base64_bytes(lines[at], 2 + 8 + 32);
  // "Ed" is the algorithm tag of an Ed25519 public key; the 8-byte key id and the 32-byte key
  // follow it.
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad_key();
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_text) {
  // A key file is two short lines; anything much longer is not one.
  if (base64_text.size() > 4096) return bad_key();
  auto file = decode_base64(base64_text);
  if (!file) return bad_key();
  return parse_public_key(*file);
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return bad_signature();
  }
  auto raw = base64_bytes(lines[1], 2 + 8 + 64);
  auto global = base64_bytes(lines[3], 64);
  // The prefix includes its space, so the comment starts at its first real character.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  if (!raw || !global || comment.size() > kMaxCommentBytes) return bad_signature();
  Signature sig;
  // The legacy "Ed" form is parsed rather than refused here, so that check_signer can name it in
  // its refusal.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("the signature uses an algorithm other than Ed25519.");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(comment);
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> check_signer(const Signature& signature, const PublicKey& key) {
  sodium_ready();
  if (signature.key_id != key.key_id) return fail("the signature was made with a different key.");
  if (!signature.prehashed) {
    return fail("the signature is in minisign's legacy form, which is not accepted (sign with hashing).");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which
  // binds the comment to this signature.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment does not verify.");
  }
  return {};
}

Verifier::Verifier() {
  sodium_ready();
  // An unkeyed hash with 64-byte output, the digest that the prehashed "ED" form signs.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<void> Verifier::finish(const Signature& signature, const PublicKey& key) {
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // Finalising uses up the state, which is why finish may run only once.
  crypto_generichash_final(&state_, hash.data(), hash.size());
  // The signer is checked here as well, so that finish alone is a complete check.
  if (auto signer = check_signer(signature, key); !signer) return signer;
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return fail("the signature does not match the file.");
  }
  return {};
}

// check_signer runs here and again inside finish. The second run is cheap and keeps finish
// complete on its own.
Result<void> verify(std::string_view data, const Signature& signature, const PublicKey& key) {
  // Refuse early, before hashing a large file, when the signer is wrong.
  if (auto signer = check_signer(signature, key); !signer) return signer;
  Verifier verifier;
  verifier.update(data);
  return verifier.finish(signature, key);
}

}  // namespace vuro::updates::minisign
