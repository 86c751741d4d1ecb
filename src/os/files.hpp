#pragma once
// Files and folders: reading whole files, atomic writes, the application data folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::os {

// Reads the whole file. Error names the file and the system's reason.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Writes bytes to "<path>.tmp" (for "x.json": "x.json.tmp"), flushes it to disk,
// renames it over path and flushes the folder, so a crash leaves the old text or
// the new, never a torn file. The file is created with mode 0600.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The per-user application data folder for identifier, created (mode 0700) with
// its parents: $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>,
// else the passwd entry's home. Never a shared folder: Error when no home is found
// or the folder is not a directory owned by this user.
[[nodiscard]] Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The user's runtime folder ($XDG_RUNTIME_DIR when it is ours with mode 0700),
// else a private folder under the data folder. Created with mode 0700.
[[nodiscard]] Result<std::filesystem::path> runtime_dir(std::string_view identifier);

}  // namespace vuro::os
