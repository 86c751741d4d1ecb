#pragma once
// Putting a verified update in place of the installed program.
//
// The released program is a folder: the executable "ombri-vuro", its icon and
// the marker file "update-bundle" that names the package kind it updates from
// ("zip"). An update is a ZIP archive of that whole folder. It is unpacked
// beside the folder and swapped in with one atomic rename, so the program on
// disk is always the old one or the new one, never a mix. The running program
// keeps its open files and carries on until it restarts or quits. A staging
// folder that an install killed mid-way leaves behind goes at the next start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"
#include "updates/updater.hpp"

namespace vuro::updates {

// The package kind asked of the update endpoint, and the marker's content.
inline constexpr std::string_view kBundleType = "zip";
inline constexpr std::string_view kMarkerFile = "update-bundle";
inline constexpr std::string_view kProgramFile = "ombri-vuro";

// Replaces the installed program with a verified bundle.
class Installer {
 public:
  virtual ~Installer() = default;
  // The package kind to ask the endpoint for.
  [[nodiscard]] virtual std::string bundle_type() const = 0;
  // nullopt when this copy can replace itself; else the sentence why not, so
  // no update is offered that could not be installed.
  [[nodiscard]] virtual std::optional<std::string> unavailable() const = 0;
  // The system's package manager updates this copy: it is never offered an
  // update, and asking for one is answered with unavailable()'s sentence, not as a failed check.
  [[nodiscard]] virtual bool system_package() const { return false; }
  // Puts the bundle in place; errors are clauses in plain words.
  [[nodiscard]] virtual Result<void> install(const VerifiedBundle& bundle) = 0;
  // The program to start after an install.
  [[nodiscard]] virtual std::filesystem::path program() const = 0;
  // Removes what an install cut short (the program killed mid-way) left beside
  // the program, never what a running install uses. Blocks on the disk.
  virtual void clear_leftovers() {}
};

// Limits on what an update package may hold.
struct PackageLimits {
  size_t max_entries = 10'000;
  uint64_t max_unpacked_bytes = uint64_t{2} << 30;
};

// What a copy installed by the install rules (a system package) answers.
inline constexpr std::string_view kSystemPackageSentence =
    "This copy of Ombri Vuro is updated by the system's package manager.";

// The program folder swapped as a whole (see above).
class FolderInstaller final : public Installer {
 public:
  // system_package: the copy was installed by the install rules, with its page
  // extension outside its folder; it never replaces itself, marker or not.
  explicit FolderInstaller(std::filesystem::path program_dir, PackageLimits limits = {}, bool system_package = false);
  // The folder of the running executable; empty (and unavailable) when it can't be found.
  [[nodiscard]] static FolderInstaller for_running_program(bool system_package = false);

  [[nodiscard]] std::string bundle_type() const override { return std::string(kBundleType); }
  [[nodiscard]] std::optional<std::string> unavailable() const override;
  [[nodiscard]] bool system_package() const override { return system_package_; }
  [[nodiscard]] Result<void> install(const VerifiedBundle& bundle) override;
  [[nodiscard]] std::filesystem::path program() const override { return dir_ / kProgramFile; }
  // The staging folders beside the program (".<folder>.new-XXXXXX" and
  // ".<folder>.old-XXXXXX", real folders of this user, never through a link).
  // An install holds a lock on the folder that holds the program from start to
  // end; while any install holds it, nothing is removed.
  void clear_leftovers() override;

  // Unpacks a package into `into`, an empty folder of ours; the checks of
  // install() bar the swap. Split out so the unpacking can be tested alone.
  [[nodiscard]] static Result<void> unpack(std::string_view zip_bytes, const std::filesystem::path& into,
                                           const PackageLimits& limits);

 private:
  std::filesystem::path dir_;
  PackageLimits limits_;
  bool system_package_ = false;
};

}  // namespace vuro::updates
