/*
 * Checks how the shell builds its metadata JSON and its injected shim script. shell_meta_json
 * gives one compact object with its keys in a fixed order and the host's trailing slashes removed.
 * build_shim_script swaps each whole placeholder for that JSON. shell_shim_script does the same to
 * the bundled shim asset, which must carry the placeholder exactly once.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/shim_script.hpp"
#include "vuro_assets.hpp"

namespace {

using vuro::shell::build_shim_script;
using vuro::shell::shell_meta_json;
using vuro::shell::shell_shim_script;

// Counts non-overlapping matches, since each search resumes after the whole previous match: "aa"
// in "aaa" counts once.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ShellMeta, CompactWithKeysInOrderAndHostTrimmed) {
  struct Case {
    std::string_view version, host, want;
  };
  // The hosts show that one or several trailing slashes are dropped, a port with no slash is kept,
  // and an empty version becomes the build's own.
  const Case cases[] = {
      {"0.3.1", "https://ombri.io/",
       R"({"bridge":"odshell://localhost/","vuroHost":"https://ombri.io","platform":"linux","version":"0.3.1"})"},
      {"1.2.3", "https://deck.example///",
       R"({"bridge":"odshell://localhost/","vuroHost":"https://deck.example","platform":"linux","version":"1.2.3"})"},
      {"1.2.3", "http://127.0.0.1:8443",
       R"({"bridge":"odshell://localhost/","vuroHost":"http://127.0.0.1:8443","platform":"linux","version":"1.2.3"})"},
      // A version not yet recorded reads as the build's own.
      {"", "https://ombri.io/",
       R"({"bridge":"odshell://localhost/","vuroHost":"https://ombri.io","platform":"linux","version":"0.3.1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_meta_json(c.version, c.host), c.want) << c.host;
}

TEST(ShimScript, ReplacesEveryPlaceholderAndNothingElse) {
  const std::string meta = shell_meta_json("9.9.9", "https://h.example/");
  EXPECT_EQ(build_shim_script("const META = __VURO_SHELL_META__;", "9.9.9", "https://h.example/"),
            "const META = " + meta + ";");
  EXPECT_EQ(build_shim_script("a __VURO_SHELL_META__ b __VURO_SHELL_META__", "9.9.9", "https://h.example"),
            "a " + meta + " b " + meta);
  EXPECT_EQ(build_shim_script("no placeholder here", "9.9.9", "https://h.example"), "no placeholder here");
  // Text one character short of the placeholder is left as it is, so only the complete placeholder
  // is replaced.
  EXPECT_EQ(build_shim_script("__VURO_SHELL_META_", "9.9.9", "https://h.example"), "__VURO_SHELL_META_");
}

TEST(ShimScript, BuiltInTextCarriesThePlaceholderOnceAsMeta) {
  const std::string_view raw = vuro::assets::shim_js();
  ASSERT_EQ(count(raw, "__VURO_SHELL_META__"), 1u);
  EXPECT_EQ(count(raw, "const META = __VURO_SHELL_META__;"), 1u);

  const std::string built = shell_shim_script("0.3.1", "https://ombri.io/");
  EXPECT_EQ(count(built, "__VURO_SHELL_META__"), 0u);
  EXPECT_EQ(count(built, "const META = " + shell_meta_json("0.3.1", "https://ombri.io") + ";"), 1u);
  // One placeholder is removed and one JSON copy is added, so equal sizes prove that no other text
  // changed.
  EXPECT_EQ(built.size(), raw.size() - std::string_view("__VURO_SHELL_META__").size() +
                              shell_meta_json("0.3.1", "https://ombri.io").size());
}

}  // namespace
