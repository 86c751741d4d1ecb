/*
 * Makes this program the desktop's default handler of the deck link scheme. user_registration
 * gathers the user's applications folder, this executable and a runner over os::run_and_wait.
 * register_scheme renders the entry with handler_entry, writes it atomically into that folder,
 * then runs xdg-mime on it. The write must come first, because xdg-mime names the entry only by
 * its file name.
 */
#include "signin/registration.hpp"

#include <system_error>

#include "os/autostart.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "web/config.hpp"

namespace vuro::signin {

Result<Registration> user_registration() {
  auto data = os::data_home();
  if (!data) return fail("no home folder is set for this user");
  return Registration{*data / "applications", os::self_executable(),
                      [](const std::vector<std::string>& argv) { return os::run_and_wait(argv); }};
}

Result<std::string> handler_entry(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  // A carriage return or line feed would end the Exec line early and begin a new key in the entry,
  // so such a path is refused, as is an empty one.
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) {
    return fail("the program's path cannot be written into a desktop entry");
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(web::kProductName) +
         "\nExec=" + os::desktop_exec_quote(path) + " %u\nIcon=" + std::string(web::kIdentifier) +
         "\nTerminal=false\nNoDisplay=true\nMimeType=" + std::string(kSchemeType) + ";\n";
}

Result<void> register_scheme(const Registration& registration) {
  auto entry = handler_entry(registration.executable);
  if (!entry) return entry.error();
  std::error_code ec;
  std::filesystem::create_directories(registration.applications, ec);
  if (ec) return fail(ec.message(), "Couldn't create " + registration.applications.string() + ": " + ec.message());
  if (auto written = os::write_file_atomic(registration.applications / kHandlerEntry, *entry); !written) {
    return written.error();
  }
  auto status = registration.run({"xdg-mime", "default", std::string(kHandlerEntry), std::string(kSchemeType)});
  if (!status) return status.error();
  // A command that ran but exited nonzero still counts as failure; its status goes into the
  // message.
  if (*status != 0) return fail("xdg-mime ended with status " + std::to_string(*status));
  return {};
}

}  // namespace vuro::signin
