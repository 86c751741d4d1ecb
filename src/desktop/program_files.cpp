/*
 * Works out, from the program's absolute path alone, the ordered folders where the page extension
 * may be, and whether an icon file sits beside the program. find_program_files builds that list,
 * with the beside-folder first and the installed folder second, and asks find_extension_dir which
 * one holds the extension file. Every file check goes through the exists callback.
 */
#include "desktop/program_files.hpp"

#include <string>

namespace vuro::desktop {

namespace fs = std::filesystem;

ProgramFiles find_program_files(const fs::path& program, const fs::path& installed_extension_dir,
                                std::string_view extension_file, const FileExists& exists) {
  ProgramFiles files;
  // Without its own absolute path the program knows no folder of its own (and never takes the working folder).
  if (!program.is_absolute()) return files;
  const fs::path folder = program.parent_path();
  files.extension_dirs.push_back(folder / kBesideExtensionDir);
  if (!installed_extension_dir.empty()) {
    // lexically_normal folds dot and dot-dot parts, so an installed path that names the
    // beside-folder is not added a second time.
    const fs::path installed = (folder / installed_extension_dir).lexically_normal();
    if (installed != files.extension_dirs.front()) files.extension_dirs.push_back(installed);
  }
  auto found = find_extension_dir(files.extension_dirs, extension_file, exists);
  // installed is true only when the extension was found somewhere other than the first folder.
  // When it is missing everywhere, installed stays false.
  files.installed = found && *found != files.extension_dirs.front();
  if (exists(folder / kBesideIconFile)) files.icon_file = folder / kBesideIconFile;
  return files;
}

Result<fs::path> find_extension_dir(const std::vector<fs::path>& dirs, std::string_view extension_file,
                                    const FileExists& exists) {
  for (const auto& dir : dirs) {
    if (exists(dir / extension_file)) return dir;
  }
  constexpr std::string_view kCannotStart = "Ombri Vuro cannot start: the page extension ";
  // With one folder or none, the message names the single file looked for. With several folders,
  // it lists them all, separated by commas.
  if (dirs.size() <= 1) {
    const fs::path file = dirs.empty() ? fs::path(extension_file) : dirs.front() / extension_file;
    return fail(std::string(kCannotStart) + file.string() + " is missing.");
  }
  std::string where;
  for (const auto& dir : dirs) where += (where.empty() ? "" : ", ") + dir.string();
  return fail(std::string(kCannotStart) + std::string(extension_file) + " is in none of " + where + ".");
}

}  // namespace vuro::desktop
