/*
 * Checks how a JavaScript runtime is found and reported. PATH is split into absolute folders, and
 * folders are merged by their normal form and compared by whole path components. Candidate folders
 * come from the environment in a fixed order that ends with the managed Bun folder. Executable
 * programs are then looked up in them, and a fixed rule picks Bun or Node.js for a deck. The
 * status is read afresh on each call and written out as JSON with its keys in a fixed order.
 */
#include "local/runtime.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace fs = std::filesystem;
using vuro::local::Runtime;
using vuro::local::RuntimeKind;
using vuro::local::RuntimeStatus;

namespace {

using Paths = std::vector<fs::path>;

TEST(RuntimePaths, PathVarKeepsOnlyAbsoluteEntries) {
  // Empty entries from doubled or trailing colons and the relative "bin" and "./tools" are
  // dropped, while "/b/" keeps its trailing slash, so entries are filtered here but not
  // normalised.
  EXPECT_EQ(vuro::local::split_path_var("/a::bin:./tools:/b/:"), (Paths{"/a", "/b/"}));
  EXPECT_EQ(vuro::local::split_path_var(""), Paths{});
  EXPECT_EQ(vuro::local::split_path_var(":"), Paths{});
}

TEST(RuntimePaths, DedupeComparesNormalFormsAndKeepsCase) {
  // "/tools/", "/tools//", "/./tools/.", "//tools" and "/x/../tools" all normalise to "/tools" and
  // fold into the first one seen. "/Tools" differs only by case and stays, and order of first
  // appearance is kept.
  const Paths dirs = {"/tools", "/tools/", "/tools//", "/./tools/.", "//tools", "/Tools", "/tools/bin", "/x/../tools"};
  EXPECT_EQ(vuro::local::dedupe_dirs(dirs), (Paths{"/tools", "/Tools", "/tools/bin"}));
}

TEST(RuntimePaths, WithinComparesWholeComponents) {
  struct Case {
    fs::path path, dir;
    bool within;
  };
  // "/a/bc" starts with the text "/a/b" but is not inside it. "/a/b/../c" is outside because ".."
  // is resolved lexically to "/a/c".
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", true},     {"/a/b", "/a/b/", true},       {"/a//b/./c", "/a/b", true},
      {"/a/bc", "/a/b", false},     {"/a/b/../c", "/a/b", false},  {"/a", "/a/b", false},
      {"/A/b/c", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vuro::local::path_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
  }
}

TEST(RuntimeCandidates, PathThenInstallFoldersThenTheManagedBun) {
  const fs::path data = "/data";
  const auto managed = vuro::local::managed_bun_dir(data);
  EXPECT_EQ(managed, fs::path("/data/runtime/bun-v1.4.3"));

  const auto all = vuro::local::candidate_dirs(vuro::test::fake_env({{"PATH", "/p1:bin:/usr/bin/:/p2"},
                                                                     {"HOME", "/h"},
                                                                     {"NVM_BIN", "/nvm/bin"},
                                                                     {"FNM_MULTISHELL_PATH", "/fnm/1"}}),
                                               data);
  // "/usr/bin/" from PATH already covers the fixed "/usr/bin" folder, so that later entry is
  // dropped as a duplicate. FNM_MULTISHELL_PATH gives both itself and its "bin" child.
  EXPECT_EQ(all, (Paths{"/p1", "/usr/bin/", "/p2", "/h/.bun/bin", "/usr/local/bin", "/nvm/bin", "/h/.volta/bin",
                        "/fnm/1", "/fnm/1/bin", managed}));

  // Unset, empty and relative values name no folder.
  const auto bare = vuro::local::candidate_dirs(
      vuro::test::fake_env({{"HOME", ""}, {"NVM_BIN", "nvm/bin"}, {"FNM_MULTISHELL_PATH", ""}}), data);
  // An empty HOME removes the ".bun" and ".volta" folders, and the relative NVM_BIN names nothing.
  // The fixed folders and the managed one always remain.
  EXPECT_EQ(bare, (Paths{"/usr/local/bin", "/usr/bin", managed}));
}

class RuntimeDetect : public vuro::test::RuntimeFixture {};

TEST_F(RuntimeDetect, OnlyExecutableFilesAreProgramsAndLinksAreFollowed) {
  const auto plain = dir("plain"), folder = dir("folder"), linked = dir("linked"), real = dir("real");
  file(plain / "node", "#!/bin/sh\n", 0644);
  dir("folder/node");
  fs::create_symlink(real / "node", linked / "node");  // dangling until real/node exists
  // A file without execute bits, a folder named "node" and a dangling link are all passed over, so
  // nothing is found.
  EXPECT_EQ(vuro::local::find_program({plain, folder, linked}, "node"), std::nullopt);

  file(real / "node");
  // Once the link resolves, the earlier folder wins and the link's own path is returned, not its
  // target.
  EXPECT_EQ(vuro::local::find_program({plain, folder, linked, real}, "node"), linked / "node");
  EXPECT_EQ(vuro::local::find_program({real, linked}, "node"), real / "node");
  EXPECT_EQ(vuro::local::find_program({real}, "bun"), std::nullopt);
}

// Bun wins unless the deck holds a regular package-lock.json file and npm can be found. Node.js is
// never chosen without npm, and the npm beside the chosen node is preferred over one in an earlier
// folder.
TEST_F(RuntimeDetect, ChoosesByTheFixedRule) {
  enum class Lock { none, file, folder };
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // "<folder>/<program>" under the private folder
    Lock lock;
    std::optional<RuntimeKind> kind;
    std::string program;               // expected, relative to the private folder
    std::optional<std::string> npm;
    std::vector<std::string> extra_dirs;
    bool managed = false;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, Lock::none, std::nullopt, "", std::nullopt, {}},
      {"bun alone", {"a/bun"}, Lock::none, RuntimeKind::Bun, "a/bun", std::nullopt, {"a"}},
      {"bun wins without a folder", {"a/node", "a/npm", "b/bun"}, Lock::none, RuntimeKind::Bun, "b/bun",
       std::nullopt, {"b", "a"}},
      {"an npm lock file picks Node.js", {"a/node", "a/npm", "b/bun"}, Lock::file, RuntimeKind::Node, "a/node",
       "a/npm", {"a"}},
      {"a lock file that is a folder does not count", {"a/node", "a/npm", "b/bun"}, Lock::folder, RuntimeKind::Bun,
       "b/bun", std::nullopt, {"b", "a"}},
      {"the lock file needs npm", {"a/node", "b/bun"}, Lock::file, RuntimeKind::Bun, "b/bun", std::nullopt,
       {"b", "a"}},
      {"Node.js without npm is never chosen", {"a/node"}, Lock::file, std::nullopt, "", std::nullopt, {}},
      {"npm in a later folder is found", {"a/node", "c/npm"}, Lock::none, RuntimeKind::Node, "a/node", "c/npm",
       {"a"}},
      {"npm beside node comes first", {"a/npm", "b/node", "b/npm"}, Lock::none, RuntimeKind::Node, "b/node", "b/npm",
       {"b"}},
      {"the managed Bun alone", {"a/node", "a/npm", "managed/bun"}, Lock::none, RuntimeKind::Bun, "managed/bun",
       std::nullopt, {"managed", "a"}, true},
      {"a Bun elsewhere beats the managed one", {"c/bun", "managed/bun"}, Lock::none, RuntimeKind::Bun, "c/bun",
       std::nullopt, {"c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty private folder, so programs made by an earlier case can't be
    // found.
    fs::remove_all(root_);
    fs::create_directories(root_);
    const Paths dirs = {dir("a"), dir("b"), dir("c"), dir("managed")};
    for (const auto& program : c.programs) file(root_ / program);
    const auto deck = dir("deck");
    if (c.lock == Lock::file) file(deck / "package-lock.json", "{}", 0644);
    // A folder named package-lock.json must not count as the lock file.
    if (c.lock == Lock::folder) dir("deck/package-lock.json");

    const auto got = vuro::local::choose_runtime(dirs, root_ / "managed", deck);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    Runtime want;
    want.program = root_ / c.program;
    for (const auto& d : c.extra_dirs) want.extra_dirs.push_back(root_ / d);
    if (c.npm) want.npm = root_ / *c.npm;
    want.kind = *c.kind;
    // managed is true only when the Bun chosen is the one in the managed folder.
    want.managed = c.managed;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(RuntimeDetect, TheEnvironmentIsReadOnEveryCall) {
  const auto bin = dir("bin");
  const auto data = dir("data");
  const auto env = vuro::test::fake_env({{"PATH", bin.string()}, {"HOME", root_.string()}});
  file(bin / "bun");
  // The environment is passed in rather than read globally, so the second call sees the Bun added
  // under HOME.
  auto status = vuro::local::read_runtime_status(env, data);
  EXPECT_EQ(status.kind, RuntimeKind::Bun);
  EXPECT_EQ(status.path, (bin / "bun").string());
  EXPECT_FALSE(status.managed);

  // A Bun put into the usual install folder later is found by the next call.
  fs::remove(bin / "bun");
  file(root_ / ".bun" / "bin" / "bun");
  status = vuro::local::read_runtime_status(env, data);
  EXPECT_EQ(status.path, (root_ / ".bun" / "bin" / "bun").string());
}

TEST(RuntimeStatusJson, KeysInOrderAndPathsThatAreNotText) {
  EXPECT_EQ(vuro::local::runtime_status_json(RuntimeStatus{}, true),
            R"({"kind":null,"path":null,"managed":false,"bunVersion":"1.4.3","canInstall":true})");
  EXPECT_EQ(vuro::local::runtime_status_json(RuntimeStatus{RuntimeKind::Bun, "/d/runtime/bun-v1.4.3/bun", true}, true),
            R"({"kind":"bun","path":"/d/runtime/bun-v1.4.3/bun","managed":true,"bunVersion":"1.4.3","canInstall":true})");
  // A path byte that is not valid UTF-8 comes out as the three-byte replacement character, so the
  // JSON stays valid text.
  EXPECT_EQ(vuro::local::runtime_status_json(RuntimeStatus{RuntimeKind::Node, "/usr/bin/n\xffode", false}, true),
            "{\"kind\":\"node\",\"path\":\"/usr/bin/n\xEF\xBF\xBDode\",\"managed\":false,\"bunVersion\":\"1.4.3\","
            "\"canInstall\":true}");
  EXPECT_EQ(vuro::local::display_name(RuntimeKind::Node), "Node.js");
}

}  // namespace
