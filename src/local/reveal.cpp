#include "local/reveal.hpp"

#include "os/process.hpp"

namespace vuro::local {

Result<void> reveal_outcome(std::optional<int> exit_status) {
  if (!exit_status || *exit_status == 0) return {};
  // xdg-open's own statuses: 2 a missing file, 3 no tool to open it with, 4 the tool failed.
  switch (*exit_status) {
    case 2:
      return fail("The folder isn't there any more.");
    case 3:
      return fail("There is no file manager on this computer to show the folder in.");
    default:
      return fail("The file manager couldn't show the folder (xdg-open ended with status " +
                  std::to_string(*exit_status) + ").");
  }
}

Result<void> reveal_folder(const std::string& folder, const std::string& program, std::chrono::milliseconds wait) {
  // xdg-open takes a leading '-' as an option and has no "--" to end them; listed folders are absolute.
  if (folder.empty() || folder.front() == '-') {
    return fail("That folder can't be shown in the file manager.", "refused to reveal " + folder);
  }
  auto ended = os::run_and_wait_for({program, folder}, wait);
  if (!ended) return ended.error();
  return reveal_outcome(*ended);
}

}  // namespace vuro::local
