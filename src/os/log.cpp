/*
 * Builds each diagnostic line whole, newline included, in one string and hands it to one local
 * write loop aimed at standard error or standard output.
 */
#include "os/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vuro::log {
namespace {

// Resumes after partial writes and retries on EINTR; any other error drops the rest of the line
// unreported.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void deck(std::string_view message) {
  std::string line = "[deck] ";
  line.append(message);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

void err_line(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

void out_line(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  write_all(STDOUT_FILENO, line);
}

}  // namespace vuro::log
