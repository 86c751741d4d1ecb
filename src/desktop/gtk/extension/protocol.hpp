#pragma once
// What the page extension (loaded into every web process) and the program say to
// each other. Both sides build from this one file.
//
// The extension installs one function in every frame, kFrameFunction, bound to
// the frame it was installed in. A call sends one message to the view:
//   kCallMessage     a command call; target is the command's name
//   kRequestMessage  a request with a body to one of the program's schemes; target is its URL
// with the parameters kSendType:
//   origin      the calling frame's origin as captured when its document began,
//               "null" when the extension cannot vouch for it
//   main_frame  whether the calling frame is the view's top frame
//   target, method, headers (JSON text: an array of [name, value] pairs)
//   text        the body is text (UTF-8), not raw bytes
//   body        the body's bytes, or empty when it travels in a sealed memfd
//   fd_size     the size of the body in the message's one file descriptor; 0: none
// Answers (the message's reply):
//   kCallMessage     kCallReplyType: kind ("json", "bytes" or "error"), text, bytes
//                    (the page's callback gets the bytes as an ArrayBuffer for "bytes" only)
//   kRequestMessage  kRequestReplyType: status, content type, headers (JSON text), body
//
// The program tells every web process one origin key (desktop::OriginKey): in
// the extension's initialisation data, a dictionary with the key under
// kOriginKeyEntry, and in a kOriginKeyMessage to every running process when it
// changes; both kOriginKeyType: origin ("" for none), header name, value.

#include <cstddef>

namespace vuro::desktop::frames {

inline constexpr const char* kFrameFunction = "__vuroFrame";
inline constexpr const char* kCallMessage = "vuro.call";
inline constexpr const char* kRequestMessage = "vuro.request";
inline constexpr const char* kSendType = "(sbsssbayt)";
inline constexpr const char* kCallReplyType = "(ssay)";
inline constexpr const char* kRequestReplyType = "(ussay)";
// The same, as g_variant_new() builds them from a GVariant for the bytes.
inline constexpr const char* kRequestReplyFormat = "(uss@ay)";
inline constexpr const char* kInitDataType = "a{sv}";
inline constexpr const char* kOriginKeyEntry = "origin-key";
inline constexpr const char* kOriginKeyMessage = "vuro.origin-key";
inline constexpr const char* kOriginKeyType = "(sss)";
// Makes document.domain unsettable in the document's own script realm: with it
// a frame of another origin could reach its parent's function, which would then
// speak for the parent. The extension runs it in every frame that may run
// scripts when its window object is made; the program also adds it as the first
// document-start script of every frame, which reaches the documents of frames
// that may not run scripts (WebKit makes no window object signal for those,
// but a page of the same origin can still take their setter).
inline constexpr const char* kLockDomain = R"JS((() => {
  const d = Object.getOwnPropertyDescriptor(Document.prototype, "domain");
  if (d && d.configurable) {
    Object.defineProperty(Document.prototype, "domain",
                          { get: d.get, set: undefined, enumerable: d.enumerable, configurable: false });
  }
})())JS";

// The file name of the extension in its folder.
inline constexpr const char* kExtensionFile = "libvuro-frames.so";

// The largest body a frame may send; larger ones are refused in the page's process.
inline constexpr size_t kMaxBody = 64u << 20;
// Bodies above this size travel in a sealed memfd instead of the message itself:
// from about here the memfd is no slower than the message's copies, and the
// program reads bodies above 64 KiB off its main thread, where the mapping is made.
inline constexpr size_t kFdBodyAbove = 64u << 10;

}  // namespace vuro::desktop::frames
