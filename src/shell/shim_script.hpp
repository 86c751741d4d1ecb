#pragma once
// The page script every shell window gets: the built-in text with its META
// placeholder replaced by the shell's facts for this run.

#include <string>
#include <string_view>

namespace vuro::shell {

// Base address of the bridge scheme as pages reach it.
inline constexpr std::string_view kBridgeBase = "odshell://localhost/";
// The platform name pages are told.
inline constexpr std::string_view kPlatform = "linux";

// Compact JSON {"bridge","vuroHost","platform","version"} in that order. Every
// trailing "/" of the host text is removed; an empty version reads "0.3.1".
[[nodiscard]] std::string shell_meta_json(std::string_view version, std::string_view vuro_host_text);

// The finished page script: every placeholder occurrence in `script_text` replaced
// by shell_meta_json(version, vuro_host_text).
[[nodiscard]] std::string build_shim_script(std::string_view script_text, std::string_view version,
                                            std::string_view vuro_host_text);

// The built-in page script, finished. Built anew for every window.
[[nodiscard]] std::string shell_shim_script(std::string_view version, std::string_view vuro_host_text);

}  // namespace vuro::shell
