#include "os/sha256.hpp"
#include "os/strings.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace vuro::os {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failing digest means a broken crypto library: nothing sensible can follow.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    std::abort();
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace vuro::os
