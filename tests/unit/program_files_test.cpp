// Where the program finds its page extension and window icon: beside itself in
// the build folder and in a program folder, else where the install rules put it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "desktop/program_files.hpp"

namespace vuro::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLibrary = "libvuro-frames.so";
// Where a Debian-style install puts the extension, seen from /usr/bin.
const fs::path kInstalled = "../lib/x86_64-linux-gnu/ombri-vuro/web-extensions";

TEST(ProgramFiles, TheProgramsOwnFolderComesFirstThenTheInstalledLayout) {
  struct Case {
    const char* what;
    fs::path program;
    std::set<fs::path> files;  // what exists on the disk
    std::vector<fs::path> dirs;
    bool installed;
    fs::path icon;
  } cases[] = {
      {"build folder", "/src/build/ombri-vuro",
       {"/src/build/web-extensions/libvuro-frames.so", "/src/build/io.ombri.vuro.png"},
       {"/src/build/web-extensions", "/src/lib/x86_64-linux-gnu/ombri-vuro/web-extensions"},
       false,
       "/src/build/io.ombri.vuro.png"},
      {"installed", "/usr/bin/ombri-vuro",
       {"/usr/lib/x86_64-linux-gnu/ombri-vuro/web-extensions/libvuro-frames.so"},
       {"/usr/bin/web-extensions", "/usr/lib/x86_64-linux-gnu/ombri-vuro/web-extensions"},
       true,
       {}},
      // A program folder never loads a system copy's extension.
      {"program folder beside an installed copy", "/usr/bin/ombri-vuro",
       {"/usr/bin/web-extensions/libvuro-frames.so",
        "/usr/lib/x86_64-linux-gnu/ombri-vuro/web-extensions/libvuro-frames.so", "/usr/bin/io.ombri.vuro.png"},
       {"/usr/bin/web-extensions", "/usr/lib/x86_64-linux-gnu/ombri-vuro/web-extensions"},
       false,
       "/usr/bin/io.ombri.vuro.png"},
      {"nothing anywhere", "/opt/vuro/ombri-vuro",
       {},
       {"/opt/vuro/web-extensions", "/opt/lib/x86_64-linux-gnu/ombri-vuro/web-extensions"},
       false,
       {}},
      // Never the working folder.
      {"no path of its own", "ombri-vuro", {"web-extensions/libvuro-frames.so", "io.ombri.vuro.png"}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto files = find_program_files(c.program, kInstalled, kLibrary,
                                          [&](const fs::path& p) { return c.files.count(p) > 0; });
    EXPECT_EQ(files.extension_dirs, c.dirs);
    EXPECT_EQ(files.installed, c.installed);
    EXPECT_EQ(files.icon_file, c.icon);
  }
  // A build without an installed layout looks beside the program only.
  EXPECT_EQ(find_program_files("/opt/vuro/ombri-vuro", "", kLibrary, [](const fs::path&) { return false; }).extension_dirs,
            std::vector<fs::path>{"/opt/vuro/web-extensions"});
}

TEST(ProgramFiles, AMissingExtensionNamesWhereItWasLookedFor) {
  const auto none = [](const fs::path&) { return false; };
  struct Case {
    std::vector<fs::path> dirs;
    std::string sentence;
  } cases[] = {
      {{"/b/web-extensions"},
       "Ombri Vuro cannot start: the page extension /b/web-extensions/libvuro-frames.so is missing."},
      {{"/usr/bin/web-extensions", "/usr/lib/ombri-vuro/web-extensions"},
       "Ombri Vuro cannot start: the page extension libvuro-frames.so is in none of /usr/bin/web-extensions, "
       "/usr/lib/ombri-vuro/web-extensions."},
      {{}, "Ombri Vuro cannot start: the page extension libvuro-frames.so is missing."},
  };
  for (const auto& c : cases) {
    auto found = find_extension_dir(c.dirs, kLibrary, none);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.message(), c.sentence);
  }
  auto found = find_extension_dir({"/a", "/b"}, kLibrary, [](const fs::path& p) { return p.parent_path() == "/b"; });
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/b");
}

}  // namespace
}  // namespace vuro::desktop
