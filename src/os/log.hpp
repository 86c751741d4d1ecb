#pragma once
// Diagnostics: one line per event. Each call writes its whole line with a
// single write so lines from different threads never interleave.

#include <string_view>

namespace vuro::log {

// "[deck] " + message on standard error.
void deck(std::string_view message);

// A line on standard error exactly as given (newline added).
void err_line(std::string_view line);

// A line on standard output exactly as given (newline added), flushed at once.
void out_line(std::string_view line);

}  // namespace vuro::log
