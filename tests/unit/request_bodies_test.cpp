// The window's store of request bodies handed over beside their requests: posts
// are judged by token first, then by id, kind and declared length, all before
// the body is copied; unclaimed bodies expire and never crowd out later ones.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/request_bodies.hpp"

namespace vuro::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

BodyLimits small_limits() {
  BodyLimits limits;
  limits.max_body = 1000;
  limits.max_waiting_bytes = 1500;
  limits.max_waiting = 3;
  limits.lifetime = 10s;
  return limits;
}

TEST(RequestBodies, PostsAreJudgedBeforeTheirBodyIsCopied) {
  const auto now = BodyClock::now();
  const std::string long_id(129, 'i');
  struct Case {
    const char* name;
    BodyOffer offer;
    const char* sentence;  // nullptr: admitted
    bool foreign;
  } cases[] = {
      {"text at the limit", {kToken, "a-1", "text", 1000}, nullptr, false},
      {"base64 of the largest body", {kToken, "a-1", "base64", 1336}, nullptr, false},
      {"text one unit over", {kToken, "a-1", "text", 1001}, "The request body is too large.", false},
      {"base64 of a body well over", {kToken, "a-1", "base64", 1400}, "The request body is too large.", false},
      {"a gigantic text", {kToken, "a-1", "text", size_t{1} << 40}, "The request body is too large.", false},
      {"no token", {"", "a-1", "text", 10}, "The request body was refused.", true},
      {"a token's prefix", {"0123456789abcdef", "a-1", "text", 10}, "The request body was refused.", true},
      {"another token, huge body", {"fedcba9876543210fedcba9876543210", "a-1", "text", size_t{1} << 40},
       "The request body was refused.", true},
      {"unknown kind", {kToken, "a-1", "blob", 10}, "The request body is malformed.", false},
      {"empty id", {kToken, "", "text", 10}, "The request body is malformed.", false},
      {"id too long", {kToken, long_id, "text", 10}, "The request body is malformed.", false},
      {"body not a string", {kToken, "a-1", "text", std::nullopt}, "The request body is malformed.", false},
  };
  for (const auto& c : cases) {
    BodyStore store(kToken, small_limits());
    Result<BodyKind> got = store.admit(c.offer, now);
    EXPECT_EQ(got.ok(), c.sentence == nullptr) << c.name;
    if (c.sentence) {
      EXPECT_EQ(got.message(), c.sentence) << c.name;
      EXPECT_EQ(store.stats().foreign, c.foreign ? 1u : 0u) << c.name;
      EXPECT_EQ(store.stats().refused, c.foreign ? 0u : 1u) << c.name;
    }
    EXPECT_EQ(store.stats().copied, 0u) << c.name;
  }
  // A store without a token takes nothing.
  BodyStore untokened("", small_limits());
  EXPECT_FALSE(untokened.admit({"", "a-1", "text", 1}, now).ok());
}

TEST(RequestBodies, UnclaimedBodiesAreBoundedAndExpire) {
  auto now = BodyClock::now();
  BodyStore store(kToken, small_limits());
  auto hand = [&](const std::string& id, size_t size) -> Result<void> {
    auto admitted = store.admit({kToken, id, "text", size}, now);
    if (!admitted) return admitted.error();
    return store.put(id, std::string(size, 'x'), now);
  };
  ASSERT_TRUE(hand("a", 1000).ok());
  // No room for a second large body while the first waits; the refusal costs no copy.
  Result<void> full = hand("b", 600);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.message(), "Too many request bodies are waiting; try again in a moment.");
  EXPECT_EQ(store.stats().copied, 1u);
  // Handing the same id over again replaces the body rather than counting it twice.
  ASSERT_TRUE(hand("a", 900).ok());
  EXPECT_EQ(store.waiting_bytes(), 900u);
  // A claimed body leaves at once and makes room.
  EXPECT_EQ(store.take("a", now), std::string(900, 'x'));
  EXPECT_EQ(store.take("a", now), std::nullopt);
  ASSERT_TRUE(hand("b", 600).ok());
  // At most three bodies wait, whatever their size.
  ASSERT_TRUE(hand("c", 1).ok());
  ASSERT_TRUE(hand("d", 1).ok());
  EXPECT_FALSE(hand("e", 1).ok());
  // Past their lifetime, unclaimed bodies are gone and their room is free again.
  now += 11s;
  EXPECT_EQ(store.take("b", now), std::nullopt);
  EXPECT_EQ(store.stats().expired, 3u);
  EXPECT_EQ(store.waiting(), 0u);
  EXPECT_TRUE(hand("f", 1000).ok());
}

TEST(RequestBodies, TheCopiedSizeIsCheckedToo) {
  // Text is judged by its UTF-16 length; its UTF-8 bytes can be up to three times as many.
  const auto now = BodyClock::now();
  BodyStore store(kToken, small_limits());
  ASSERT_TRUE(store.admit({kToken, "a", "text", 400}, now).ok());
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\u20ac";  // three bytes each
  Result<void> put = store.put("a", wide, now);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.message(), "The request body is too large.");
  EXPECT_EQ(store.waiting(), 0u);
}

TEST(RequestBodies, TokensAreFreshAndUnguessable) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    std::string token = new_body_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace vuro::desktop
