/*
 * Checks how the local command builders turn a Runtime into a RuntimeCommand (program, arguments,
 * PATH value and port) and how command_line prints one. The PATH test calls runtime_command
 * directly with a list of folders and a process PATH. The other tests build a Bun runtime by hand
 * and a Node.js one through node_runtime, then compare their install, scaffold and dev commands
 * with expected argument lists. The DevCommand fixture writes a deck folder and an engine package
 * under root_, so that dev_command chooses between the engine's own program and the deck's dev
 * script.
 */
#include "local/command_lines.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace fs = std::filesystem;
using vuro::local::Runtime;
using vuro::local::RuntimeCommand;
using vuro::local::RuntimeKind;

namespace {

using Args = std::vector<std::string>;

// Built by hand with two extra folders, so every Bun command below is expected to put
// "/opt/bun:/opt/node" ahead of the process PATH.
Runtime bun_runtime() {
  Runtime r;
  r.program = "/opt/bun/bun";
  r.extra_dirs = {"/opt/bun", "/opt/node"};
  r.kind = RuntimeKind::Bun;
  return r;
}

// The tests below expect this runtime's PATH prefix to be "/opt/node" alone, and its scaffold
// program to be npx in that same folder.
Runtime node_runtime() { return vuro::local::node_runtime("/opt/node/node", "/opt/node/npm"); }

// The runtime folders come first, then each usable process entry that is not already listed. In
// the second case, "/node/" matches "/node" once its trailing slash goes, the relative "bin" is
// left out, "/usr/bin" is kept, "/usr/bin//" repeats it and the trailing empty entry adds nothing,
// which gives "/bun:/node:/usr/bin".
TEST(RuntimeCommandPath, RuntimeFoldersFirstThenThisProcessPathOnce) {
  const std::vector<fs::path> first = {"/bun", "/node"};
  struct Case {
    std::optional<std::string> path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/node:/usr/bin", "/bun:/node:/usr/bin"},
      {"/node/:bin:/usr/bin:/usr/bin//:", "/bun:/node:/usr/bin"},
      {std::nullopt, "/bun:/node"},
      {"", "/bun:/node"},
  };
  for (const auto& c : cases) {
    auto command = vuro::local::runtime_command(first, "/bun/bun", {"install"}, std::nullopt, c.path);
    // An unset PATH and an empty one both yield the runtime folders alone; the streamed text names
    // the failing case, with "(unset)" for nullopt.
    EXPECT_EQ(command.path_var, c.want) << c.path.value_or("(unset)");
  }
  // A folder whose name holds the separator cannot be listed in PATH.
  auto command = vuro::local::runtime_command({"/a:b", "/bun"}, "/bun/bun", {}, std::nullopt, "/usr/bin");
  // "/a:b" is dropped whole rather than split, and "/bun" and the process entry remain.
  EXPECT_EQ(command.path_var, "/bun:/usr/bin");
}

TEST(RuntimeCommandLines, InstallAndScaffoldPerRuntime) {
  const std::optional<std::string> path = "/usr/bin";
  struct Case {
    RuntimeCommand got;
    fs::path program;
    Args args;
    std::string line;
  };
  // The printed line starts with the program's file name, not its full path: "/opt/node/npm"
  // prints as "npm".
  const std::vector<Case> cases = {
      {vuro::local::install_command(bun_runtime(), path), "/opt/bun/bun", {"install"}, "bun install"},
      {vuro::local::install_command(node_runtime(), path), "/opt/node/npm", {"install", "--no-audit", "--no-fund"},
       "npm install --no-audit --no-fund"},
      {vuro::local::scaffold_command(bun_runtime(), "my-deck", path), "/opt/bun/bun",
       {"x", "@ombri/create-deck@latest", "my-deck"}, "bun x @ombri/create-deck@latest my-deck"},
      {vuro::local::scaffold_command(node_runtime(), "my-deck", path), "/opt/node/npx",
       {"--yes", "@ombri/create-deck@latest", "my-deck"}, "npx --yes @ombri/create-deck@latest my-deck"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.program, c.program);
    EXPECT_EQ(c.got.args, c.args);
    EXPECT_EQ(c.got.port, std::nullopt);
    EXPECT_EQ(vuro::local::command_line(c.got), c.line);
  }
  // Bun puts both of its extra folders before the process PATH; the Node.js runtime puts only its
  // own folder there.
  EXPECT_EQ(vuro::local::install_command(bun_runtime(), path).path_var, "/opt/bun:/opt/node:/usr/bin");
  EXPECT_EQ(vuro::local::install_command(node_runtime(), path).path_var, "/opt/node:/usr/bin");
}

class DevCommand : public vuro::test::RuntimeFixture {
 protected:
  fs::path engine() const { return root_ / "deck" / "node_modules" / "@ombri" / "vuro"; }
  void deck_json(const std::string& text) const { file(root_ / "deck" / "package.json", text, 0644); }
  void engine_json(const std::string& text) const { file(engine() / "package.json", text, 0644); }
  vuro::Result<RuntimeCommand> dev(const Runtime& runtime, const fs::path& deck) const {
    return vuro::local::dev_command(runtime, deck, 5173, std::string("/usr/bin"));
  }
  static Args server_args(Args head) {
    for (const char* arg : {"--port", "5173", "--host", "127.0.0.1", "--strictPort"}) head.emplace_back(arg);
    return head;
  }
};

TEST_F(DevCommand, TheEngineCommandInsideItsPackageWinsOverTheDevScript) {
  deck_json(R"({"scripts":{"dev":"vite"}})");
  file(engine() / "bin" / "cli.js");
  file(root_ / "outside.js");
  dir("deck/node_modules/@ombri/vuro/lib");
  fs::create_symlink(root_ / "outside.js", engine() / "bin" / "link.js");
  const std::string outside = (root_ / "outside.js").string();
  const std::string inside_absolute = (engine() / "bin" / "cli.js").string();

  struct Case {
    std::string engine_json;  // empty: no engine package at all
    bool engine_used;
  };
  // The accepted entries are a relative path, a path that only wanders back inside, an object
  // naming the file under the expected key, and an absolute path inside the package. The refused
  // entries are another key, a non-string value, an array, a path leaving the package, an outside
  // absolute path, a link to outside, a missing file, a folder, broken JSON, a top-level array and
  // no package.json.
  const std::vector<Case> cases = {
      {R"({"bin":"bin/cli.js"})", true},
      {R"({"bin":"./bin/../bin/cli.js"})", true},
      {R"({"bin":{"ombri-deck":"bin/cli.js","other":"x.js"}})", true},
      {R"({"bin":")" + inside_absolute + R"("})", true},
      {R"({"bin":{"other":"bin/cli.js"}})", false},
      {R"({"bin":{"ombri-deck":7}})", false},
      {R"({"bin":["bin/cli.js"]})", false},
      {R"({"bin":"../../../../outside.js"})", false},
      {R"({"bin":")" + outside + R"("})", false},
      {R"({"bin":"bin/link.js"})", false},
      {R"({"bin":"bin/missing.js"})", false},
      {R"({"bin":"lib"})", false},
      {R"({"bin":"bin/cli.js",)", false},
      {R"(["bin/cli.js"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_json);
    // Removing the previous case's file first makes an empty engine_json mean that there is no
    // engine package at all.
    fs::remove(engine() / "package.json");
    if (!c.engine_json.empty()) engine_json(c.engine_json);
    auto got = dev(bun_runtime(), root_ / "deck");
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->program, "/opt/bun/bun");
    EXPECT_EQ(got->port, 5173);
    EXPECT_EQ(got->path_var, "/opt/bun:/opt/node:/usr/bin");
    // Whatever form the bin entry takes, the expected argument is the canonical path of the same
    // file.
    const std::string canonical = fs::canonical(engine() / "bin" / "cli.js").string();
    EXPECT_EQ(got->args, c.engine_used ? server_args({canonical, "dev"}) : server_args({"run", "dev"}));
  }

  // Reached through a link to the deck folder, the engine still lies inside its package.
  engine_json(R"({"bin":"bin/cli.js"})");
  fs::create_directory_symlink(root_ / "deck", root_ / "deck-link");
  auto linked = dev(node_runtime(), root_ / "deck-link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->program, "/opt/node/node");
  EXPECT_EQ(linked->args, server_args({fs::canonical(engine() / "bin" / "cli.js").string(), "dev"}));
}

TEST_F(DevCommand, TheDevScriptRunsUnderEitherRuntime) {
  deck_json(R"({"scripts":{"dev":null}})");  // any value counts, null too
  auto bun = dev(bun_runtime(), root_ / "deck");
  ASSERT_TRUE(bun.ok());
  EXPECT_EQ(bun->program, "/opt/bun/bun");
  EXPECT_EQ(bun->args, server_args({"run", "dev"}));
  EXPECT_EQ(vuro::local::command_line(*bun), "bun run dev --port 5173 --host 127.0.0.1 --strictPort");

  auto node = dev(node_runtime(), root_ / "deck");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->program, "/opt/node/npm");
  // npm needs "--" before the flags so that npm run hands them to the script instead of reading
  // them itself.
  EXPECT_EQ(node->args, server_args({"run", "dev", "--"}));
  EXPECT_EQ(node->port, 5173);
}

TEST_F(DevCommand, NoDevScriptIsTheOneFailure) {
  // The cases are scripts without dev, scripts that is not an object, no scripts, JSON missing its
  // closing brace, a top-level array, and no package.json at all.
  for (const std::string text : {R"({"scripts":{"build":"vite build"}})", R"({"scripts":"vite"})", R"({})",
                                 R"({"scripts":{"dev":"vite"})", "[]", ""}) {
    SCOPED_TRACE(text);
    fs::remove(root_ / "deck" / "package.json");
    if (!text.empty()) deck_json(text);
    // Makes sure the deck folder exists, so the last case tests a missing package.json rather than
    // a missing folder.
    dir("deck");
    auto got = dev(node_runtime(), root_ / "deck");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "This deck has no dev script to run.");
  }
}

}  // namespace
