#pragma once
// Where the running program's own files are, decided from its location alone
// (/proc/self/exe), never from the environment or the working folder.
//
// The same program runs in two layouts:
// - a folder of its own (the build folder, or a program folder that updates
//   itself): the page extension in web-extensions/ and the window icon
//   io.ombri.vuro.png beside the program;
// - installed by the install rules (a system package): the program in the
//   binary folder, the extension in a folder of its own under the library
//   folder, at a path relative to the program that the build fixes, and the
//   icon in the icon theme.
// A folder of its own is looked at first, so a program folder never loads
// another copy's extension.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "os/result.hpp"

namespace vuro::desktop {

// The page extension's folder beside the program, and the window icon's file there.
inline constexpr std::string_view kBesideExtensionDir = "web-extensions";
inline constexpr std::string_view kBesideIconFile = "io.ombri.vuro.png";

struct ProgramFiles {
  // The folders the page extension may be in, in the order they are tried.
  std::vector<std::filesystem::path> extension_dirs;
  // The extension was found only where the install rules put it: the system's
  // package manager updates this copy, never the copy itself.
  bool installed = false;
  // The window icon beside the program; empty: the icon theme's.
  std::filesystem::path icon_file;
};

using FileExists = std::function<bool(const std::filesystem::path&)>;

// program: the running program's absolute path (anything else finds nothing);
// installed_extension_dir: the installed
// extension folder relative to the program's folder; extension_file: the
// extension library's file name.
[[nodiscard]] ProgramFiles find_program_files(const std::filesystem::path& program,
                                              const std::filesystem::path& installed_extension_dir,
                                              std::string_view extension_file, const FileExists& exists);

// The first of dirs holding extension_file; else the sentence that stops the
// start ("Ombri Vuro cannot start: …"), naming where it was looked for.
[[nodiscard]] Result<std::filesystem::path> find_extension_dir(const std::vector<std::filesystem::path>& dirs,
                                                               std::string_view extension_file,
                                                               const FileExists& exists);

}  // namespace vuro::desktop
