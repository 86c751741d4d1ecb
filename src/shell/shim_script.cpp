/*
 * Produces the page script for shell windows. shell_meta_json builds a small JSON object of bridge
 * address, host, platform and version. build_shim_script pastes that one text over every
 * occurrence of the placeholder marker in a script. shell_shim_script feeds the embedded asset
 * through build_shim_script.
 */
#include "shell/shim_script.hpp"

#include <nlohmann/json.hpp>

#include "os/json.hpp"
#include "vuro_assets.hpp"

namespace vuro::shell {
namespace {

constexpr std::string_view kPlaceholder = "__VURO_SHELL_META__";
constexpr std::string_view kFallbackVersion = "0.3.1";

}  // namespace

std::string shell_meta_json(std::string_view version, std::string_view vuro_host_text) {
  while (!vuro_host_text.empty() && vuro_host_text.back() == '/') vuro_host_text.remove_suffix(1);
  if (version.empty()) version = kFallbackVersion;
  nlohmann::ordered_json meta;
  meta["bridge"] = std::string(kBridgeBase);
  meta["vuroHost"] = std::string(vuro_host_text);
  meta["platform"] = std::string(kPlatform);
  meta["version"] = std::string(version);
  // Replacing invalid UTF-8 keeps the writer from throwing; the values are ASCII anyway.
  return os::dump_compact(meta);
}

std::string build_shim_script(std::string_view script_text, std::string_view version,
                              std::string_view vuro_host_text) {
  const std::string meta = shell_meta_json(version, vuro_host_text);
  std::string out;
  out.reserve(script_text.size() + meta.size());
  std::size_t from = 0;
  // Only script_text is searched, never out, so the inserted JSON is not rescanned. With no marker
  // the loop does not run and the whole text is copied by the final append.
  for (std::size_t at = script_text.find(kPlaceholder); at != std::string_view::npos;
       at = script_text.find(kPlaceholder, from)) {
    out.append(script_text.substr(from, at - from));
    out.append(meta);
    from = at + kPlaceholder.size();
  }
  out.append(script_text.substr(from));
  return out;
}

std::string shell_shim_script(std::string_view version, std::string_view vuro_host_text) {
  return build_shim_script(vuro::assets::shim_js(), version, vuro_host_text);
}

}  // namespace vuro::shell
