#pragma once
// The program's description of itself, fixed at build time.

#include <string_view>

namespace vuro::web {

inline constexpr std::string_view kProductName = "Ombri Vuro";
inline constexpr std::string_view kIdentifier = "io.ombri.vuro";
inline constexpr std::string_view kVersion = VURO_VERSION;  // "0.3.1"

// Our own schemes: built-in pages, commands from trusted pages, and the bridge.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kBridgeScheme = "odshell";

// Window geometry in logical pixels.
inline constexpr int kMainWidth = 1440, kMainHeight = 900, kMainMinWidth = 640, kMainMinHeight = 420;
inline constexpr int kVuroWidth = 1280, kVuroHeight = 800, kVuroMinWidth = 480, kVuroMinHeight = 300;

}  // namespace vuro::web
