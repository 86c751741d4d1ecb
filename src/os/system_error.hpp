#pragma once
// The one way a failed system call becomes words: the system's reason for the
// page, the path that failed only for the local log.

#include <filesystem>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::os {

// The system's words for errno err, whatever the locale says: "No space left on device".
[[nodiscard]] std::string errno_words(int err);

// lead followed by the system's words as a sentence: errno_sentence("Couldn't
// save the deck: ", ENOSPC) is "Couldn't save the deck: No space left on device."
[[nodiscard]] std::string errno_sentence(std::string_view lead, int err);

// A system call on path that failed with err: the page reads sentence (no path
// in it); the log reads "<doing> <path>: <the system's words>".
[[nodiscard]] Error path_error(std::string sentence, std::string_view doing, const std::filesystem::path& path,
                               int err);

}  // namespace vuro::os
