#pragma once
// SHA-256 through OpenSSL's EVP interface (the CPU's SHA instructions where present).

#include <string>
#include <string_view>

namespace vuro::os {

// The digest of bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace vuro::os
