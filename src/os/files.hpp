#pragma once
// Files and folders: reading whole files, atomic writes, the application data and cache folders.
//
// Errors of read_file and write_file_atomic carry the system's reason alone as
// their message ("No space left on device."), fit for a page, and the path in
// their detail ("Couldn't write /home/.../settings.json: No space left on
// device."), for the local log.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.hpp"

namespace vuro::os {

// Whether read_file follows a symbolic link at the last step of the path.
enum class Links { follow, refuse };

// The limit read_file applies when its caller names none.
inline constexpr size_t kDefaultReadLimit = size_t{64} << 20;

// Reads the whole file, which must be a regular file of at most max_bytes: a
// FIFO, a device or a folder is refused without waiting on it, and so is a file
// that is or grows larger than the limit. With Links::refuse a symbolic link is
// refused too. Never blocks on anything but the disk.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = kDefaultReadLimit,
                                            Links links = Links::follow);

// Writes all of bytes to fd, again after an interruption; false with the errno in err.
[[nodiscard]] bool write_all(int fd, std::string_view bytes, int& err);

// Writes bytes to a temporary file of its own beside path ("x.json.tmp-" and six
// random characters), flushes it to disk, renames it over path and flushes the
// folder, so a crash leaves the old text or the new, never a torn file, and two
// writers of one file never take each other's temporary file. The file is created
// with mode 0600.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Whether name is a temporary file write_file_atomic makes for one of files
// (file names, no folders): the file's name, ".tmp-" and six letters or digits.
[[nodiscard]] bool is_atomic_temporary(std::string_view name, std::initializer_list<std::string_view> files);

// Removes from folder (not below it) the temporary files that write_file_atomic
// left for files when a crash cut its write short: regular files whose names
// pass is_atomic_temporary, never one that a write of this process is making.
// Answers the paths removed. The caller makes sure no other process writes
// these files (the program holds its single-instance lock).
[[nodiscard]] std::vector<std::filesystem::path> remove_stale_temporaries(
    const std::filesystem::path& folder, std::initializer_list<std::string_view> files);

// The per-user application data folder for identifier, created (mode 0700) with
// its parents: $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>,
// else the passwd entry's home. Never a shared folder: Error when no home is found
// or the folder is not a directory owned by this user.
[[nodiscard]] Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The per-user cache folder for identifier, created (mode 0700) like the data
// folder: $XDG_CACHE_HOME/<identifier>, else $HOME/.cache/<identifier>. What is
// in it may be deleted at any time.
[[nodiscard]] Result<std::filesystem::path> app_cache_dir(std::string_view identifier);

// The user's base folders of the XDG base directory rules.
enum class XdgHome { Config, Data, Cache };

// The user's base folder, not created: $XDG_CONFIG_HOME, $XDG_DATA_HOME or
// $XDG_CACHE_HOME when absolute, else $HOME/.config, $HOME/.local/share or
// $HOME/.cache ($HOME from the passwd entry when unset); none when no home is found.
[[nodiscard]] std::optional<std::filesystem::path> xdg_home(XdgHome which);

// The user's data folder: xdg_home(XdgHome::Data).
[[nodiscard]] inline std::optional<std::filesystem::path> data_home() { return xdg_home(XdgHome::Data); }

// The user's runtime folder ($XDG_RUNTIME_DIR when it is ours with mode 0700),
// else a private folder under the data folder. Created with mode 0700.
[[nodiscard]] Result<std::filesystem::path> runtime_dir(std::string_view identifier);

}  // namespace vuro::os
