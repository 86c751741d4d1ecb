// minisign keys and signatures: what verifies, every way a signature must
// fail, and agreement with Debian's minisign tool in both directions.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "updates/minisign.hpp"
#include "updates_fixture.hpp"

namespace vuro::updates::minisign {
namespace {

using test::TestKey;

// The data is 100,019 bytes (the 19-byte first line plus 100,000 'x'), enough for the chunked
// verification below to take many pieces.
const std::string kData = "the bundle's bytes\n" + std::string(100'000, 'x');

// Returns a signature parse error as the result, so the format cases report the parser's message;
// any other failure comes from verify.
Result<void> check(std::string_view data, const std::string& minisig, const TestKey& key) {
  auto sig = parse_signature(minisig);
  if (!sig) return sig.error();
  auto pk = parse_public_key(key.public_file());
  EXPECT_TRUE(pk.ok());
  return verify(data, *sig, *pk);
}

std::string line_of(const std::string& text, size_t n) {
  std::istringstream in(text);
  std::string l;
  for (size_t i = 0; i <= n; ++i) std::getline(in, l);
  return l;
}

// The signature file with line `line` (0-3) replaced.
std::string with_line(const std::string& minisig, size_t line, const std::string& text) {
  std::istringstream in(minisig);
  std::string out, l;
  for (size_t i = 0; std::getline(in, l); ++i) out += (i == line ? text : l) + "\n";
  return out;
}

TEST(Minisign, AGoodSignatureVerifiesInMemoryAndPieceByPiece) {
  const TestKey key = TestKey::make();
  const std::string sig = key.sign(kData);
  EXPECT_TRUE(check(kData, sig, key).ok());

  auto parsed = parse_signature(sig);
  auto pk = parse_public_key_base64(key.pubkey_base64());
  ASSERT_TRUE(parsed.ok() && pk.ok());
  // This trusted comment is what TestKey::sign writes when no comment is given.
  EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:bundle.zip\thashed");
  Verifier v;
  // Feeds 7777-byte pieces: 100,019 bytes make 12 full pieces and a last one of 6695. The
  // incremental Verifier must reach the same result as verifying in one call.
  for (size_t at = 0; at < kData.size(); at += 7777) v.update(std::string_view(kData).substr(at, 7777));
  EXPECT_TRUE(v.finish(*parsed, *pk).ok());
  // Line endings written on another system still read.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(kData, crlf, key).ok());
}

TEST(Minisign, EveryForgeryOrMismatchIsRefusedWithItsReason) {
  const TestKey key = TestKey::make();
  const TestKey other = TestKey::make();
  TestKey same_id_other_key = TestKey::make();
  // Gives another key this key's id, so the id check passes and the refusal must come from the
  // signatures. The expected reason shows the trusted-comment check is reached before the file
  // check.
  same_id_other_key.id = key.id;
  const std::string good = key.sign(kData);
  std::string tampered = kData;
  // Flips the lowest bit of one byte in the middle, leaving the length unchanged.
  tampered[50'000] ^= 1;
  // A valid signature by the same key over the same data but another comment. Its global
  // signature, grafted onto the good file, must not verify the good file's comment.
  const std::string other_comment = key.sign(kData, "timestamp:1700000000\tfile:other.zip\thashed");

  struct Case {
    const char* what;
    std::string data;
    std::string minisig;
    std::string reason;
  };
  // Every case verifies with the first key. Cases that break the text's layout must fail in
  // parsing, and the rest in verify.
  const std::vector<Case> cases = {
      {"a tampered byte", tampered, good, "the signature does not match the file."},
      {"a truncated file", kData.substr(0, kData.size() - 1), good, "the signature does not match the file."},
      {"another key's id", kData, other.sign(kData), "the signature was made with a different key."},
      {"another key behind our id", kData, same_id_other_key.sign(kData),
       "the signature's trusted comment does not verify."},
      {"an altered trusted comment", kData, with_line(good, 2, "trusted comment: timestamp:1\tfile:x"),
       "the signature's trusted comment does not verify."},
      {"a global signature of another comment", kData, with_line(good, 3, test::base64(std::string(64, 'g'))),
       "the signature's trusted comment does not verify."},
      {"the global signature of another comment's signing", kData, with_line(good, 3, line_of(other_comment, 3)),
       "the signature's trusted comment does not verify."},
      {"a legacy signature", kData, key.sign(kData, "timestamp:1", false),
       "the signature is in minisign's legacy form, which is not accepted (sign with hashing)."},
      {"three lines", kData, line_of(good, 0) + "\n" + line_of(good, 1) + "\n" + line_of(good, 2) + "\n",
       "the signature is not in minisign's format."},
      {"no trusted comment prefix", kData, with_line(good, 2, "timestamp:1"), "the signature is not in minisign's format."},
      {"bad base64", kData, with_line(good, 1, "RW!!"), "the signature is not in minisign's format."},
      {"an empty text", kData, "", "the signature is not in minisign's format."},
  };
  for (const Case& c : cases) {
    auto r = check(c.data, c.minisig, key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.reason) << c.what;
  }
}

TEST(Minisign, PublicKeysInTheirThreeForms) {
  const TestKey key = TestKey::make();
  EXPECT_TRUE(parse_public_key(key.public_file()).ok());
  EXPECT_TRUE(parse_public_key(key.key_line()).ok());
  auto from_setting = parse_public_key_base64(key.pubkey_base64());
  ASSERT_TRUE(from_setting.ok());
  EXPECT_TRUE(std::equal(key.pk.begin(), key.pk.end(), from_setting->key.begin()));
  // Each bad text is refused both as it stands and wrapped in base64, the build setting's form.
  for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), key.key_line().substr(1),
                                 key.public_file() + "extra line\n", std::string("bm90IGEga2V5")}) {
    EXPECT_FALSE(parse_public_key(bad).ok()) << bad;
    EXPECT_FALSE(parse_public_key_base64(test::base64(bad)).ok()) << bad;
  }
  EXPECT_FALSE(parse_public_key_base64("not base64!").ok());
}

class MinisignTool : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  test::TempDir temp_dir_{"vuro-minisign"};
  // A missing minisign fails the test instead of skipping it. -G makes a key pair and -W writes
  // the secret key without a password, so no prompt can block the test.
  void SetUp() override {
    if (test::run_program({"minisign", "-v"}) != 0) {
      FAIL() << "the minisign tool is not installed (scripts/deps installs it for the tests)";
    }
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(test::run_program({"minisign", "-G", "-W", "-p", path("key.pub"), "-s", path("key.sec")}), 0);
    std::ofstream(path("bundle.zip"), std::ios::binary) << kData;
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::string read(const char* name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// -t sets the trusted comment, and the tool writes the signature to bundle.zip.minisig beside the
// signed file.
TEST_F(MinisignTool, ItsSignaturesVerifyHereAndItsLegacyOnesAreRefused) {
  ASSERT_EQ(test::run_program({"minisign", "-S", "-s", path("key.sec"), "-m", path("bundle.zip"), "-t",
                               "ombri-vuro 0.3.2 linux x86_64"}),
            0);
  auto key = parse_public_key(read("key.pub"));
  ASSERT_TRUE(key.ok());
  // The build setting's form too: base64 of the key file the tool wrote.
  ASSERT_TRUE(parse_public_key_base64(test::base64(read("key.pub"))).ok());
  auto sig = parse_signature(read("bundle.zip.minisig"));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->trusted_comment, "ombri-vuro 0.3.2 linux x86_64");
  EXPECT_TRUE(verify(kData, *sig, *key).ok());
  std::string tampered = kData;
  tampered[0] = 'T';
  EXPECT_FALSE(verify(tampered, *sig, *key).ok());

  // -l makes a legacy signature over the raw file. It still parses, but prehashed is false and
  // verify refuses it.
  ASSERT_EQ(test::run_program({"minisign", "-S", "-l", "-s", path("key.sec"), "-m", path("bundle.zip"), "-x",
                               path("legacy.minisig")}),
            0);
  auto legacy = parse_signature(read("legacy.minisig"));
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_FALSE(verify(kData, *legacy, *key).ok());
}

// Makes the check in the other direction: a signature from TestKey must pass the tool's own
// verification, and one over different bytes must not.
TEST_F(MinisignTool, ItAcceptsWhatOurTestSignerMakes) {
  // The signer the other tests rely on signs exactly as the tool expects.
  const TestKey key = TestKey::make();
  std::ofstream(path("ours.pub")) << key.public_file();
  std::ofstream(path("ours.minisig")) << key.sign(kData);
  EXPECT_EQ(test::run_program({"minisign", "-V", "-q", "-p", path("ours.pub"), "-m", path("bundle.zip"), "-x",
                               path("ours.minisig")}),
            0);
  // Signs the data with one extra byte, so the tool's refusal shows its success above depended on
  // the signature matching the file.
  std::ofstream(path("bad.minisig")) << key.sign(kData + "!");
  EXPECT_NE(test::run_program({"minisign", "-V", "-q", "-p", path("ours.pub"), "-m", path("bundle.zip"), "-x",
                               path("bad.minisig")}),
            0);
}

}  // namespace
}  // namespace vuro::updates::minisign
