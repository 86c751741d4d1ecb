#pragma once
// The benchmarks' baseline for a put: SHA-256 as OpenSSL runs it best (as
// `openssl speed -evp sha256` does): the digest fetched once, one call over the
// whole buffer, the CPU's SHA instructions where present.

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vuro::bench {

class BestSha256 {
 public:
  BestSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    if (md_ == nullptr) std::abort();
  }
  ~BestSha256() { EVP_MD_free(md_); }
  BestSha256(const BestSha256&) = delete;
  BestSha256& operator=(const BestSha256&) = delete;

  // The digest of bytes as 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string hex(std::string_view bytes) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md_, nullptr) != 1) std::abort();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
      text += kDigits[out[i] >> 4];
      text += kDigits[out[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD* md_;
};

}  // namespace vuro::bench
