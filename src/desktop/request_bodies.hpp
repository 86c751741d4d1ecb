#pragma once
// Request bodies handed over beside their scheme requests: the page's fetch
// posts the body as a script message, then sends the request naming it by id.
// One store per window. Any frame of the window can post a script message, so
// every post is judged before any of its body is copied: first the window's
// secret token (only the top frame's injected script knows it), then the id,
// kind and declared length against the limits. Unclaimed bodies expire.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::desktop {

// What one window accepts; a zero max_body takes no bodies at all.
struct BodyLimits {
  size_t max_body = 0;                                  // bytes of one body
  size_t max_waiting_bytes = 0;                         // bytes of all unclaimed bodies together
  size_t max_waiting = 64;                              // unclaimed bodies at once
  std::chrono::milliseconds lifetime{15000};            // an unclaimed body is dropped after this
};

// How the body's text encodes its bytes.
enum class BodyKind { Text, Base64 };

// A post as the handler sees it before copying the body: `length` is the body
// text's length in UTF-16 code units, read without converting the text
// (nullopt: the body is not a string).
struct BodyOffer {
  std::string_view token;
  std::string_view id;
  std::string_view kind;  // "text" or "base64"
  std::optional<size_t> length;
};

// What the store did with posts, for the log and for tests.
struct BodyStats {
  size_t foreign = 0;   // wrong token: dropped before anything else was read
  size_t refused = 0;   // malformed, too large or no room: refused before the body was copied
  size_t copied = 0;    // bodies converted and offered to put()
  size_t expired = 0;   // dropped unclaimed
};

using BodyClock = std::chrono::steady_clock;

class BodyStore {
 public:
  BodyStore(std::string token, BodyLimits limits);

  // Whether the post may be copied, and as which kind. Only the token, id, kind
  // and length are looked at; expired bodies are dropped first.
  [[nodiscard]] Result<BodyKind> admit(const BodyOffer& offer, BodyClock::time_point now);
  // Keeps the copied body under its id (replacing one of the same id) if it
  // still fits; the exact size is known only once copied.
  [[nodiscard]] Result<void> put(std::string id, std::string bytes, BodyClock::time_point now);
  // The body with that id, removed from the store; nullopt when unknown or expired.
  [[nodiscard]] std::optional<std::string> take(const std::string& id, BodyClock::time_point now);
  // Drops every unclaimed body (the window is going).
  void clear();

  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const BodyLimits& limits() const { return limits_; }
  [[nodiscard]] const BodyStats& stats() const { return stats_; }
  [[nodiscard]] size_t waiting_bytes() const { return bytes_; }
  [[nodiscard]] size_t waiting() const { return bodies_.size(); }

 private:
  struct Body {
    std::string bytes;
    BodyClock::time_point at;
  };
  void expire(BodyClock::time_point now);
  void drop(std::map<std::string, Body>::iterator it);

  std::string token_;
  BodyLimits limits_;
  std::map<std::string, Body> bodies_;
  size_t bytes_ = 0;
  BodyStats stats_;
};

// A fresh unguessable token: 128 bits from the kernel's random source, as hex.
[[nodiscard]] std::string new_body_token();

// The fewest bytes a body text of `length` UTF-16 units can stand for.
[[nodiscard]] size_t least_body_bytes(BodyKind kind, size_t length);

}  // namespace vuro::desktop
