/*
 * Hands offline callers the SHA-256 hex digest from the os helper.
 */
#include "offline/sha256.hpp"

#include "os/sha256.hpp"

namespace vuro::offline {

std::string sha256_hex(std::string_view bytes) { return os::sha256_hex(bytes); }

}  // namespace vuro::offline
