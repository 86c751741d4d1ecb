#include "os/system_error.hpp"

#include <cstring>

namespace vuro::os {

std::string errno_words(int err) {
  char buffer[256];
  // The GNU strerror_r: answers its own text or fills the buffer; safe on any thread.
  return ::strerror_r(err, buffer, sizeof buffer);
}

std::string errno_sentence(std::string_view lead, int err) { return std::string(lead) + errno_words(err) + "."; }

Error path_error(std::string sentence, std::string_view doing, const std::filesystem::path& path, int err) {
  return fail(std::move(sentence), std::string(doing) + " " + path.string() + ": " + errno_words(err));
}

}  // namespace vuro::os
