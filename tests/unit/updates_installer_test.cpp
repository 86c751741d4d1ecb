// The program folder swap on a temporary folder: when a copy may replace
// itself, the swap itself, and every refused package leaving the old program
// as it was.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "os/fd.hpp"
#include "updates/installer.hpp"
#include "updates_fixture.hpp"

namespace vuro::updates {
namespace {

namespace fs = std::filesystem;
using test::TestKey;
using test::ZipEntry;

// Reads the whole file as raw bytes. A file that can't be opened reads as an empty string, because
// the failed stream yields an empty iterator range.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file. The write is therefore complete before the next line reads it or changes its permissions.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// <temp>/apps/ombri-vuro holding version 0.3.1, with the marker.
struct InstalledProgram {
  // Builds the folder the installer will replace. The program is made executable because an
  // installed copy must be able to run. old-only.txt exists only in this copy, so a swap that
  // merged folders instead of replacing the whole folder would leave it behind. The update-bundle
  // file holding "zip" is what lets the folder update itself.
  InstalledProgram() {
    dir = root / "apps" / "ombri-vuro";
    fs::create_directories(dir / "lib");
    write(dir / "ombri-vuro", "old program");
    fs::permissions(dir / "ombri-vuro", fs::perms(0755));
    write(dir / "update-bundle", "zip\n");
    write(dir / "old-only.txt", "gone after the update");
    write(dir / "lib" / "data.txt", "data 0.3.1");
  }

  // Everything in the folder that holds the program: no leftovers beside it.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    // Lists every entry of the apps folder in whatever order the directory gives. Tests comparing
    // against a single name don't care about order; the staging test sorts first.
    for (const auto& e : fs::directory_iterator(root / "apps")) names.push_back(e.path().filename().string());
    return names;
  }
  // Signs the given bytes with this program's test key and runs them through real verification,
  // because install only takes a VerifiedBundle. The signature covers bytes, not ZIP validity, so
  // even "this is not a zip" verifies here and reaches the installer's own checks.
  VerifiedBundle bundle(const std::string& zip) const {
    auto sig = minisign::parse_signature(key.sign(zip));
    auto pk = minisign::parse_public_key(key.public_file());
    auto verified = VerifiedBundle::verify(zip, *sig, *pk);
    EXPECT_TRUE(verified.ok());
    return std::move(verified).value();
  }

  // Members initialise in declaration order: temp must come before root, which is taken from
  // temp's path. dir stays empty until the constructor body sets it.
  TestKey key = TestKey::make();
  test::TempDir temp{"vuro-install"};
  fs::path root = temp.path(), dir;
};

TEST(FolderInstaller, SwapsTheWholeFolderForTheNewOne) {
  InstalledProgram p;
  FolderInstaller installer(p.dir);
  // No reason given means this folder, with its marker and a writable parent, may replace itself.
  ASSERT_EQ(installer.unavailable(), std::nullopt);
  EXPECT_EQ(installer.bundle_type(), "zip");

  // The 0.3.2 package's program is the small shell script compared below, and its lib/data.txt
  // says "data 0.3.2".
  auto installed = installer.install(p.bundle(test::program_zip("0.3.2")));
  ASSERT_TRUE(installed.ok()) << installed.message();
  EXPECT_EQ(read(p.dir / "ombri-vuro"), "#!/bin/sh\necho 0.3.2\n");
  EXPECT_EQ(read(p.dir / "lib" / "data.txt"), "data 0.3.2");
  EXPECT_FALSE(fs::exists(p.dir / "old-only.txt"));
  // Masking with perms::all compares only the permission bits. This shows the modes stored in the
  // package are applied: 0755 for the program and 0644 for the data file.
  EXPECT_EQ(fs::status(p.dir / "ombri-vuro").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(p.dir / "lib" / "data.txt").permissions() & fs::perms::all, fs::perms(0644));
  // Only the program's folder is left in apps, so the staging copy and the moved-aside old folder
  // are both gone after a successful swap.
  EXPECT_EQ(p.beside(), std::vector<std::string>{"ombri-vuro"});
  EXPECT_EQ(installer.program(), p.dir / "ombri-vuro");
  // The new copy can update itself again.
  EXPECT_EQ(installer.unavailable(), std::nullopt);
}

TEST(FolderInstaller, ARefusedPackageLeavesTheOldProgramAndNoLeftovers) {
  auto program = test::program_entries("0.3.2");
  // Returns the 0.3.2 entries minus every entry called name; the captured program list itself is
  // never changed.
  auto without = [&](const std::string& name) {
    std::vector<ZipEntry> out;
    for (const auto& e : program) {
      if (e.name != name) out.push_back(e);
    }
    return out;
  };
  auto plus = [&](ZipEntry extra) {
    auto out = program;
    out.push_back(std::move(extra));
    return out;
  };
  // Keeps the package whole but puts the given text in the marker, so only its content can make
  // the install refuse.
  auto with_marker = [&](const std::string& text) {
    auto out = without("update-bundle");
    out.push_back({"update-bundle", text, 0100644});
    return out;
  };
  auto not_executable = without("ombri-vuro");
  // Mode 0100644 is a regular file with no execute bit. The package then has a file named like the
  // program that can't run, and it is refused as having no program.
  not_executable.push_back({"ombri-vuro", "no exec bit", 0100644});

  // libzip refuses to write a name twice: write another name of the same length, then rename it in place.
  std::string duplicated = test::make_zip(plus({"lib/data.txX", "again", 0100644}));
  // "lib/data.txX" has 12 characters, so at + 11 is the final 'X'. Each pass replaces one
  // occurrence and searches again from the start. The local header and the central directory each
  // hold the name, so both copies become "lib/data.txt". The length is unchanged, so no offsets in
  // the archive move. The loop ends once no "txX" is left.
  for (size_t at; (at = duplicated.find("lib/data.txX")) != std::string::npos;) duplicated[at + 11] = 't';

  struct Case {
    const char* what;
    std::string zip;
    std::string reason;
  };
  // Each ZIP case adds or removes one entry from an otherwise valid 0.3.2 package, so the expected
  // reason comes from that one entry. Mode 0120777 carries the symlink type bits, with the entry's
  // content as the link target.
  const std::vector<Case> cases = {
      {"not a ZIP archive", "this is not a zip", "the update package is not a ZIP archive."},
      {"a name climbing out", test::make_zip(plus({"../escape.txt", "x", 0100644})),
       "the update package holds a file with an unsafe name."},
      {"an absolute name", test::make_zip(plus({"/tmp/escape.txt", "x", 0100644})),
       "the update package holds a file with an unsafe name."},
      {"a backslash name", test::make_zip(plus({"lib\\..\\x", "x", 0100644})),
       "the update package holds a file with an unsafe name."},
      {"a link", test::make_zip(plus({"lib/link", "/etc/passwd", 0120777})),
       "the update package holds a link or a special file."},
      {"the same file twice", duplicated, "the update package is damaged."},
      {"no program", test::make_zip(without("ombri-vuro")), "the update package has no program in it."},
      {"a program that can't run", test::make_zip(not_executable), "the update package has no program in it."},
      {"no marker", test::make_zip(without("update-bundle")), "the update package doesn't say how it updates."},
      {"another marker", test::make_zip(with_marker("deb")), "the update package doesn't say how it updates."},
  };
  // Each case gets a fresh program folder, so no case sees what an earlier one left. After every
  // refusal the old program, its old-only file, a lone entry in apps and an empty root outside
  // apps show that nothing was swapped, staged or escaped.
  for (const Case& c : cases) {
    InstalledProgram p;
    FolderInstaller installer(p.dir);
    auto r = installer.install(p.bundle(c.zip));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.reason) << c.what;
    EXPECT_EQ(read(p.dir / "ombri-vuro"), "old program") << c.what;
    EXPECT_TRUE(fs::exists(p.dir / "old-only.txt")) << c.what;
    EXPECT_EQ(p.beside(), std::vector<std::string>{"ombri-vuro"}) << c.what;
    EXPECT_FALSE(fs::exists(p.root / "escape.txt")) << c.what;
  }
}

// An install killed mid-way leaves its staging folder beside the program. The
// next start removes such folders and nothing else, and none while an install
// (of any process) holds the folder that holds the program.
TEST(FolderInstaller, StagingFoldersLeftByAKilledInstallGoAndNothingElse) {
  InstalledProgram p;
  const fs::path apps = p.root / "apps";
  // Stale names are a dot, the program's name, ".new-" or ".old-", and six letters or digits. Each
  // entry in kept breaks exactly one of these: five or seven characters, another word, an
  // underscore, no leading dot, or another program's name.
  const std::vector<std::string> stale = {".ombri-vuro.new-a1B2c3", ".ombri-vuro.old-Zz9yX8"};
  for (const auto& name : stale) {
    fs::create_directories(apps / name / "lib");
    write(apps / name / "lib" / "data.txt", "half unpacked");
  }
  std::vector<std::string> kept = {".ombri-vuro.new-a1B2c",  ".ombri-vuro.new-a1B2c3d", ".ombri-vuro.tmp-a1B2c3",
                                   ".ombri-vuro.new-a1_2c3", "ombri-vuro.new-a1B2c3",   ".other.new-a1B2c3"};
  for (const auto& name : kept) fs::create_directories(apps / name);
  // A plain file with a stale-looking name is kept: only folders are removed.
  write(apps / ".ombri-vuro.new-f1le00", "a file, not a folder");
  fs::create_directories(p.root / "outside");
  write(p.root / "outside" / "keep.txt", "kept");
  // A link with a stale-looking name points at a folder outside apps. It must stay, and so must
  // its target's file (checked at the end), so cleanup never follows links.
  fs::create_directory_symlink(p.root / "outside", apps / ".ombri-vuro.new-l1nk00");
  // The expected listing is every kept name plus the program's folder. Both lists are sorted
  // because the directory order is unspecified.
  kept.insert(kept.end(), {".ombri-vuro.new-f1le00", ".ombri-vuro.new-l1nk00", "ombri-vuro"});
  std::sort(kept.begin(), kept.end());

  {
    // Locks the apps folder as a running install would. flock locks belong to the open file
    // description, so clear_leftovers' own open and lock conflict even within this process.
    // Closing the block closes this descriptor and releases the lock before the second
    // clear_leftovers.
    os::Fd installing(::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(installing.get(), LOCK_EX), 0);
    FolderInstaller(p.dir).clear_leftovers();
    EXPECT_TRUE(fs::exists(apps / stale[0])) << "an install is running";
  }
  FolderInstaller(p.dir).clear_leftovers();
  auto beside = p.beside();
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, kept);
  EXPECT_EQ(read(p.root / "outside" / "keep.txt"), "kept");
  EXPECT_EQ(read(p.dir / "ombri-vuro"), "old program");
}

TEST(FolderInstaller, LimitsBoundWhatAPackageMayUnpack) {
  // One 5000-byte entry, so it trips a 4096-byte unpacked limit, and its single entry trips a
  // limit of zero entries.
  const std::string zip = test::make_zip({{"big.bin", std::string(5000, 'b'), 0100644}});
  const test::TempDir temp{"vuro-unpack"};
  const std::filesystem::path& dir = temp.path();
  PackageLimits small;
  small.max_unpacked_bytes = 4096;
  EXPECT_EQ(FolderInstaller::unpack(zip, dir, small).message(), "the update package is too large to unpack.");
  // Resets to the default limits, so the second refusal comes only from the entry count and not
  // from the size limit set above.
  small = {};
  small.max_entries = 0;
  EXPECT_EQ(FolderInstaller::unpack(zip, dir, small).message(), "the update package holds too many files.");
  // Neither refusal left any file in the target folder.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(FolderInstaller, OnlyAFolderMarkedForItsOwnUpdatesOffersThem) {
  struct Case {
    const char* what;
    std::function<void(InstalledProgram&)> change;
    fs::path dir;  // empty: the program's folder
    std::string reason;
    bool system_package = false;
  };
  const std::string managed = "This copy of Ombri Vuro doesn't update itself; update it the way it was installed.";
  const std::vector<Case> cases = {
      {"no marker", [](InstalledProgram& p) { fs::remove(p.dir / "update-bundle"); }, {}, managed},
      {"another kind", [](InstalledProgram& p) { write(p.dir / "update-bundle", "deb\n"); }, {}, managed},
      {"a linked marker",
       [](InstalledProgram& p) {
         write(p.root / "elsewhere", "zip\n");
         fs::remove(p.dir / "update-bundle");
         // The marker becomes a link to a file that does say "zip", so refusing it shows a marker
         // only counts as a regular file in the folder itself.
         fs::create_symlink(p.root / "elsewhere", p.dir / "update-bundle");
       },
       {}, managed},
      {"no folder", [](InstalledProgram&) {}, fs::path(),
       "Ombri Vuro couldn't find its own folder, so it can't update itself."},
      {"a relative folder", [](InstalledProgram&) {}, fs::path("apps/ombri-vuro"),
       "Ombri Vuro couldn't find its own folder, so it can't update itself."},
      // Its page extension lives outside the folder: a swap would leave the old one.
      {"a system package's copy, marked", [](InstalledProgram&) {}, {}, std::string(kSystemPackageSentence), true},
  };
  for (const Case& c : cases) {
    InstalledProgram p;
    c.change(p);
    // Picks the installer's folder by comparing case names. Renaming either of these two cases
    // would silently hand it the real folder instead of c.dir.
    const bool own = std::string(c.what) != "no folder" && std::string(c.what) != "a relative folder";
    FolderInstaller installer(own ? p.dir : c.dir, {}, c.system_package);
    EXPECT_EQ(installer.unavailable(), c.reason) << c.what;
    EXPECT_EQ(installer.system_package(), c.system_package) << c.what;
    // Install is refused with the same sentence that unavailable() reports, even with a valid,
    // signed package.
    auto r = installer.install(p.bundle(test::program_zip("0.3.2")));
    EXPECT_EQ(r.message(), c.reason) << c.what;
    EXPECT_EQ(p.beside(), std::vector<std::string>{"ombri-vuro"}) << c.what;
  }
  // With apps read-only (0555), a swap can't create or rename entries beside the program. root
  // ignores the mode bits, so the check is skipped there.
  if (::geteuid() != 0) {  // root writes anywhere
    InstalledProgram p;
    fs::permissions(p.root / "apps", fs::perms(0555));
    EXPECT_EQ(FolderInstaller(p.dir).unavailable(),
              "Ombri Vuro can't replace itself where it is installed; update it the way it was installed.");
    // Restores write access so the temporary folder can be removed afterwards.
    fs::permissions(p.root / "apps", fs::perms(0755));
  }
}

}  // namespace
}  // namespace vuro::updates
