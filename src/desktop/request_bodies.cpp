/*
 * Keeps request bodies posted by a page until the matching request takes them, within per-window
 * limits. admit screens a post from its token, id, kind and declared length alone, using
 * least_body_bytes as a lower bound on its size. put stores the copied bytes after checking the
 * exact size, and take hands a body out once and removes it. bytes_ holds the sum of the stored
 * bodies' sizes; put adds to it, and drop, take and clear subtract or reset it. expire runs in
 * admit and take, so stale bodies free their room first.
 */
#include "desktop/request_bodies.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace vuro::desktop {
namespace {

// Longest id admit accepts, in bytes.
constexpr size_t kMaxId = 128;

constexpr std::string_view kRefused = "The request body was refused.";
constexpr std::string_view kMalformed = "The request body is malformed.";
constexpr std::string_view kTooLarge = "The request body is too large.";
constexpr std::string_view kNoRoom = "Too many request bodies are waiting; try again in a moment.";

// Compares without stopping at the first difference.
bool same_token(std::string_view a, std::string_view b) {
  // A size mismatch returns at once. For equal sizes every byte is XORed into diff, so the time
  // taken does not depend on where the first mismatch lies.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

BodyStore::BodyStore(std::string token, BodyLimits limits) : token_(std::move(token)), limits_(limits) {}

size_t least_body_bytes(BodyKind kind, size_t length) {
  // UTF-8 takes at least one byte per UTF-16 unit; base64 four characters per three bytes.
  if (kind == BodyKind::Text) return length;
  // Subtracts 2 for the most padding base64 can carry. Example: a length of 8 gives 8/4*3 = 6,
  // minus 2, so 4 bytes; lengths under 4 give 0. Being a lower bound, it refuses only bodies that
  // are surely too large.
  return length / 4 * 3 >= 2 ? length / 4 * 3 - 2 : 0;
}

Result<BodyKind> BodyStore::admit(const BodyOffer& offer, BodyClock::time_point now) {
  // An empty store token refuses every post.
  if (token_.empty() || !same_token(offer.token, token_)) {
    ++stats_.foreign;
    return fail(std::string(kRefused));
  }
  expire(now);
  BodyKind kind;
  if (offer.kind == "text") {
    kind = BodyKind::Text;
  } else if (offer.kind == "base64") {
    kind = BodyKind::Base64;
  } else {
    ++stats_.refused;
    return fail(std::string(kMalformed));
  }
  // A missing length means the body was not a string.
  if (offer.id.empty() || offer.id.size() > kMaxId || !offer.length) {
    ++stats_.refused;
    return fail(std::string(kMalformed));
  }
  const size_t least = least_body_bytes(kind, *offer.length);
  if (least > limits_.max_body) {
    ++stats_.refused;
    return fail(std::string(kTooLarge));
  }
  // A body of the same id is replaced, so its bytes do not count against the new one.
  size_t waiting = bytes_;
  size_t count = bodies_.size();
  // Example: with max_waiting_bytes 100 and 60 bytes waiting, 50 of them under this id, a new
  // least of 80 passes, since 10 + 80 ≤ 100.
  if (auto old = bodies_.find(std::string(offer.id)); old != bodies_.end()) {
    waiting -= old->second.bytes.size();
    --count;
  }
  if (count >= limits_.max_waiting || waiting + least > limits_.max_waiting_bytes) {
    ++stats_.refused;
    return fail(std::string(kNoRoom));
  }
  return kind;
}

Result<void> BodyStore::put(std::string id, std::string bytes, BodyClock::time_point now) {
  ++stats_.copied;
  // The old body of this id is dropped before the checks, so it is gone even when the new one is
  // refused. copied counts every call, whether the body is kept or not.
  if (auto old = bodies_.find(id); old != bodies_.end()) drop(old);
  if (bytes.size() > limits_.max_body) return fail(std::string(kTooLarge));
  if (bodies_.size() >= limits_.max_waiting || bytes_ + bytes.size() > limits_.max_waiting_bytes)
    return fail(std::string(kNoRoom));
  bytes_ += bytes.size();
  bodies_[std::move(id)] = Body{std::move(bytes), now};
  return {};
}

std::optional<std::string> BodyStore::take(const std::string& id, BodyClock::time_point now) {
  expire(now);
  auto it = bodies_.find(id);
  if (it == bodies_.end()) return std::nullopt;
  std::string bytes = std::move(it->second.bytes);
  bytes_ -= bytes.size();
  bodies_.erase(it);
  return bytes;
}

void BodyStore::clear() {
  bodies_.clear();
  bytes_ = 0;
}

void BodyStore::expire(BodyClock::time_point now) {
  for (auto it = bodies_.begin(); it != bodies_.end();) {
    auto next = std::next(it);
    // Age is measured from put. next is taken before drop, so erasing the current entry does not
    // break the walk.
    if (now - it->second.at > limits_.lifetime) {
      drop(it);
      ++stats_.expired;
    }
    it = next;
  }
}

void BodyStore::drop(std::map<std::string, Body>::iterator it) {
  bytes_ -= it->second.bytes.size();
  bodies_.erase(it);
}

std::string new_body_token() {
  std::array<uint8_t, 16> raw{};
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    // EINTR retries. Any other error, or a zero-byte read, stops the loop, and the code below
    // fills the whole token from the fallback instead.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < raw.size()) {
    // No kernel source (never expected on Linux): std::random_device reads /dev/urandom.
    std::random_device device;
    for (auto& b : raw) b = static_cast<uint8_t>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace vuro::desktop
