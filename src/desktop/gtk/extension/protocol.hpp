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
//   document    the calling document's address as it was loaded, captured with
//               the origin (history.pushState and replaceState do not move it);
//               "" when the extension cannot vouch for it
//   worker      the script address of the service worker that controls the calling
//               document: "" none ever did, "?" two did or the engine could not say
// Every part is within its bound (envelope_fits, is_command_name) before the
// extension sends it; the program judges the same before it copies or parses any.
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
#include <string_view>

namespace vuro::desktop::frames {

inline constexpr const char* kFrameFunction = "__vuroFrame";
inline constexpr const char* kCallMessage = "vuro.call";
inline constexpr const char* kRequestMessage = "vuro.request";
inline constexpr const char* kSendType = "(sbsssbaytss)";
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
// The bounds of a message's other parts. A page that sends more gets one fixed
// sentence back, which echoes nothing it sent.
inline constexpr size_t kMaxCommandName = 64;                                    // bytes of [a-z0-9_]
inline constexpr size_t kMaxCallArgs = (size_t{16} << 20) + (size_t{64} << 10);  // the largest row's JSON arguments
inline constexpr size_t kMaxTarget = size_t{8} << 10;                            // a request's URL
inline constexpr size_t kMaxMethod = 16;
inline constexpr size_t kMaxHeaderText = size_t{64} << 10;
inline constexpr size_t kMaxDocument = size_t{64} << 10;  // the calling document's address, and its worker's
inline constexpr const char* kOversizedSentence = "The call is too long or malformed.";

// The sizes, in bytes, of a message's parts as sent, its body aside (which the
// program judges by its own bounds before it reads it).
struct Envelope {
  bool call = true;  // kCallMessage; false: kRequestMessage
  size_t target = 0, method = 0, headers = 0, document = 0, worker = 0;
};

// Whether every part of a message is within its bound; judged on sizes alone,
// before any part is read. A call's name must also pass is_command_name.
[[nodiscard]] constexpr bool envelope_fits(const Envelope& e) {
  return e.target <= (e.call ? kMaxCommandName : kMaxTarget) && e.method <= kMaxMethod && e.headers <= kMaxHeaderText &&
         e.document <= kMaxDocument && e.worker <= kMaxDocument;
}

// The largest body of a message: a call's JSON arguments are bounded by the
// largest row's bound, raw bytes and a request's body by kMaxBody.
[[nodiscard]] constexpr size_t max_body(bool call, bool text) { return call && text ? kMaxCallArgs : kMaxBody; }

// A command's name as a call may carry it: 1 to kMaxCommandName bytes of a-z, 0-9 and "_".
[[nodiscard]] constexpr bool is_command_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCommandName) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}
// Bodies above this size travel in a sealed memfd instead of the message itself:
// from about here the memfd is no slower than the message's copies, and the
// program reads bodies above 64 KiB off its main thread, where the mapping is made.
inline constexpr size_t kFdBodyAbove = 64u << 10;

}  // namespace vuro::desktop::frames
