// The page extension: loaded by WebKit into every web process of the program.
// It gives each frame one function, bound to that frame, through which the
// page's scripts send command calls and request bodies to the program as user
// messages. Each message carries what this process knows of the calling frame
// and the page cannot change: the frame's origin, read in a script world of our
// own when the frame's window object was made (before any page script ran), and
// whether it is the top frame. The program decides the grant from those facts.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gtk/extension/origin_key.hpp"
#include "desktop/gtk/extension/protocol.hpp"
#include "desktop/gtk/gobject_ptr.hpp"

namespace {

using vuro::desktop::GBytesPtr;
using vuro::desktop::GErrorPtr;
using vuro::desktop::GFreePtr;
using vuro::desktop::GObjectPtr;
namespace frames = vuro::desktop::frames;

WebKitWebExtension* g_extension = nullptr;
// A script world no page script runs in: what it reads of a frame, the page cannot redefine.
WebKitScriptWorld* g_facts_world = nullptr;

// Window objects cleared in this process so far: a document's facts read since
// the last clearing are still its window's (a window gets another document only
// through a clearing).
guint64 g_clears = 1;

// What the function installed in one frame was bound to.
struct FrameFacts {
  GWeakRef frame;
  guint64 page_id = 0;
  std::string origin;  // the frame's origin when the function was installed
  // The window's document's facts as last read, while g_clears was read_at (0: never).
  guint64 read_at = 0;
  std::string document_origin;
  std::string document_url;
};

void free_facts(gpointer data) {
  auto* facts = static_cast<FrameFacts*>(data);
  g_weak_ref_clear(&facts->frame);
  delete facts;
}

std::string to_text(JSCValue* value) {
  GFreePtr<char> text(jsc_value_to_string(value));
  return text ? std::string(text.get()) : std::string();
}

// Each document's origin and address, read in our own world when its window
// object is cleared, which WebKit does for every document of a frame that may
// run scripts (a reused window object included), and kept in that world's
// global object of the document's window. So they go with the document: a page
// the back-forward cache restores brings its own window, and with it its own
// facts, whatever loaded in the frame meanwhile. Same-document history changes
// keep both (pushState and replaceState move the address the page sees, not the
// one read here), and document.open() takes only a same-origin caller's
// (document.domain being unsettable), so what is read then holds for the
// document's life. A document that no load brought (a javascript: address's
// result) reads the address the document before it had, rewritten or not: the
// program also judges the top document by the address its load committed at.
//
// With them goes the service worker that controls the document: the one that
// answered its load, read here and again at each call and each controller
// change, since a worker may claim a page later.
// "" while none ever did; its script's address while one did; "?" once two
// different ones did or the engine could not say (the program grants nothing then).
struct DocumentFacts {
  std::string origin = "null";
  std::string url;  // as loaded; "" when longer than a message may carry
};
constexpr const char* kDocumentFacts = "vuroDocumentFacts";
constexpr const char* kReadFacts = R"JS((() => {
  const facts = { origin: String(self.origin), url: String(document.URL), worker: "" };
  let container = null;
  try { container = navigator.serviceWorker || null; } catch (e) { facts.worker = "?"; }
  facts.look = () => {
    let now = "?";
    try {
      const controller = container && container.controller;
      now = controller ? String(controller.scriptURL) : "";
    } catch (e) {}
    if (now && now !== facts.worker) facts.worker = facts.worker ? "?" : now;
    return facts.worker;
  };
  facts.look();
  if (container) container.addEventListener("controllerchange", facts.look);
  return facts;
})())JS";
// The document's worker as of now (kReadFacts' look()); "?" without the facts.
constexpr const char* kLookWorker =
    "typeof vuroDocumentFacts === 'object' && vuroDocumentFacts ? vuroDocumentFacts.look() : '?'";

GObjectPtr<JSCContext> facts_context(WebKitFrame* frame) {
  return GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, g_facts_world));
}

std::string string_property(JSCValue* object, const char* name) {
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  return value && jsc_value_is_string(value.get()) ? to_text(value.get()) : std::string();
}

// The facts of the frame's last document, kept on the frame.
constexpr const char* kLastFacts = "vuro-last-facts";

void note_document(WebKitFrame* frame) {
  auto context = facts_context(frame);
  if (!context) return;
  auto facts = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), kReadFacts, -1));
  jsc_context_clear_exception(context.get());
  if (!facts || !jsc_value_is_object(facts.get())) return;
  // A document that no load brought (a javascript: address's result) has no
  // worker of its own, though the one that made it may have been a worker's: a
  // document of the same origin that shows none takes the last one's worker.
  // Only a load no worker answers after one that a worker did is judged more
  // strictly by it, and a load of another origin ends it.
  auto* last = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(frame), kLastFacts));
  if (last && string_property(facts.get(), "worker").empty() &&
      string_property(last, "origin") == string_property(facts.get(), "origin")) {
    auto carried = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), string_property(last, "worker").c_str()));
    jsc_value_object_set_property(facts.get(), "worker", carried.get());
  }
  jsc_context_set_value(context.get(), kDocumentFacts, facts.get());
  g_object_set_data_full(G_OBJECT(frame), kLastFacts, g_object_ref(facts.get()), g_object_unref);
}

// The facts of the document the frame shows now; nothing vouched for a window
// whose clearing we have not seen.
DocumentFacts document_facts(WebKitFrame* frame) {
  DocumentFacts out;
  auto context = facts_context(frame);
  if (!context) return out;
  auto facts = GObjectPtr<JSCValue>::adopt(jsc_context_get_value(context.get(), kDocumentFacts));
  if (!facts || !jsc_value_is_object(facts.get())) return out;
  if (std::string origin = string_property(facts.get(), "origin"); !origin.empty()) out.origin = origin;
  out.url = string_property(facts.get(), "url");
  if (out.url.size() > frames::kMaxDocument) out.url.clear();
  return out;
}

// The service worker of the frame's current document as of now: "" none ever
// controlled it, else its script's address, or "?" (the program grants nothing),
// also when the address is longer than a message may carry.
std::string document_worker(WebKitFrame* frame) {
  auto context = facts_context(frame);
  if (!context) return "?";
  auto worker = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), kLookWorker, -1));
  jsc_context_clear_exception(context.get());
  if (!worker || !jsc_value_is_string(worker.get())) return "?";
  std::string out = to_text(worker.get());
  return out.size() > frames::kMaxDocument ? "?" : out;
}

// The facts a call carries: the bound origin and the document's address while
// the call comes from the frame's own current document and that document still
// has the origin the function was bound to; "null" and "" otherwise (a document
// that replaced the first one in a reused window, or a function reached from elsewhere).
struct Caller {
  std::string origin = "null";
  std::string url;
  std::string worker = "?";
  bool main_frame = false;
  GObjectPtr<WebKitWebPage> page;
};

Caller caller_of(FrameFacts& facts) {
  Caller caller;
  caller.page = GObjectPtr<WebKitWebPage>::ref(webkit_web_extension_get_page(g_extension, facts.page_id));
  auto frame = GObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&facts.frame)));
  if (!frame) return caller;
  auto own = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(frame.get()));
  if (!own || own.get() != jsc_context_get_current()) return caller;
  // Read once a document: a page calls command after command from it.
  if (facts.read_at != g_clears) {
    DocumentFacts document = document_facts(frame.get());
    facts.document_origin = std::move(document.origin);
    facts.document_url = std::move(document.url);
    facts.read_at = g_clears;
  }
  if (facts.document_origin != facts.origin) return caller;
  caller.origin = facts.origin;
  caller.url = facts.document_url;
  caller.worker = document_worker(frame.get());
  caller.main_frame = webkit_frame_is_main_frame(frame.get());
  return caller;
}

// A pending call: the page's resolve and reject, kept until the answer comes.
struct Pending {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
};

void call_with(JSCValue* function, std::vector<GObjectPtr<JSCValue>> args) {
  std::vector<JSCValue*> raw;
  for (auto& a : args) raw.push_back(a.get());
  auto result = GObjectPtr<JSCValue>::adopt(jsc_value_function_callv(function, raw.size(), raw.data()));
  (void)result;
}

void reject_with(JSCValue* reject, const std::string& sentence) {
  JSCContext* context = jsc_value_get_context(reject);
  call_with(reject, {GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context, sentence.c_str()))});
}

// One element of an answer as a page value: text, a number, or an ArrayBuffer
// with a copy of the answer's bytes (this engine ends the process when an
// ArrayBuffer is made over memory it does not own).
GObjectPtr<JSCValue> page_value(JSCContext* context, GVariant* item) {
  if (g_variant_is_of_type(item, G_VARIANT_TYPE_STRING)) {
    return GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context, g_variant_get_string(item, nullptr)));
  }
  if (g_variant_is_of_type(item, G_VARIANT_TYPE_UINT32)) {
    return GObjectPtr<JSCValue>::adopt(jsc_value_new_number(context, g_variant_get_uint32(item)));
  }
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(item, &size, 1);
  auto array = GObjectPtr<JSCValue>::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  if (size > 0) std::memcpy(jsc_value_typed_array_get_data(array.get(), nullptr), data, size);
  return GObjectPtr<JSCValue>::adopt(jsc_value_typed_array_get_buffer(array.get()));
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* raw = nullptr;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &raw));
  GErrorPtr error(raw);
  if (!reply) {
    return reject_with(pending->reject.get(), std::string("IPC failed: ") + (error ? error->message : "no answer"));
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (!params || !g_variant_is_container(params)) return reject_with(pending->reject.get(), "IPC failed: no answer");
  JSCContext* context = jsc_value_get_context(pending->resolve.get());
  // A command's JSON or error answer has no bytes: the page gets no ArrayBuffer for them.
  gsize n = g_variant_n_children(params);
  if (g_variant_is_of_type(params, G_VARIANT_TYPE(frames::kCallReplyType))) {
    GVariant* kind = g_variant_get_child_value(params, 0);
    if (g_strcmp0(g_variant_get_string(kind, nullptr), "bytes") != 0) n = 2;
    g_variant_unref(kind);
  }
  std::vector<GObjectPtr<JSCValue>> args;
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(params, i);
    args.push_back(page_value(context, item));
    g_variant_unref(item);
  }
  call_with(pending->resolve.get(), std::move(args));
}

// A body as the message carries it: inline bytes, or a sealed memfd for large ones.
struct Body {
  GVariant* bytes = nullptr;  // floating "ay"
  GObjectPtr<GUnixFDList> fds;
  guint64 fd_size = 0;
  bool text = false;
};

// Writes the bytes into a memfd the program can map but nobody can change any more.
bool seal_into_fd(const void* data, size_t size, Body& body) {
  int fd = memfd_create("vuro-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  const char* at = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return false;
  }
  body.fds = GObjectPtr<GUnixFDList>::adopt(G_UNIX_FD_LIST(g_unix_fd_list_new_from_array(&fd, 1)));
  body.fd_size = size;
  body.bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, nullptr, 0, TRUE, nullptr, nullptr);
  return true;
}

// Whether the page's text is longer than max UTF-8 bytes, judged by its length
// alone (each UTF-16 unit takes at least one byte), before any of it is copied.
// The length of a text is its own, which no page can redefine.
bool longer_than(JSCValue* text, size_t max) {
  auto length = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(text, "length"));
  return !length || !jsc_value_is_number(length.get()) || jsc_value_to_double(length.get()) > static_cast<double>(max);
}

// The page's text as UTF-8 when it is at most max bytes and holds no NUL; none otherwise.
std::optional<std::string> bounded_text(JSCValue* value, size_t max) {
  if (longer_than(value, max)) return std::nullopt;
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  if (size > max || (size > 0 && std::memchr(data, '\0', size))) return std::nullopt;
  return std::string(data ? data : "", size);
}

// Reads the page's body argument: text, an ArrayBuffer, a typed array, or none,
// at most max bytes. Answers a sentence for a body that cannot be sent.
std::string read_body(JSCValue* value, size_t max, Body& body) {
  const void* data = nullptr;
  size_t size = 0;
  GBytesPtr text;
  if (jsc_value_is_string(value)) {
    if (longer_than(value, max)) return "The request body is too large.";
    text.reset(jsc_value_to_string_as_bytes(value));
    data = g_bytes_get_data(text.get(), &size);
    // The engine turns a text holding a lone surrogate into no bytes at all.
    if (size == 0) {
      GFreePtr<char> json(jsc_value_to_json(value, 0));
      if (!json || std::strcmp(json.get(), "\"\"") != 0) return "The request body is not valid text.";
    }
    body.text = true;
  } else if (jsc_value_is_typed_array(value)) {
    data = jsc_value_typed_array_get_data(value, nullptr);
    size = jsc_value_typed_array_get_size(value);
  } else if (jsc_value_is_array_buffer(value)) {
    data = jsc_value_array_buffer_get_data(value, &size);
  } else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    return "The request body must be text or bytes.";
  }
  if (size > max) return "The request body is too large.";
  if (size > frames::kFdBodyAbove) {
    return seal_into_fd(data, size, body) ? std::string() : std::string("The request body could not be sent.");
  }
  if (size == 0) {
    body.bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, nullptr, 0, TRUE, nullptr, nullptr);
  } else if (text) {
    body.bytes = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text.get(), TRUE);
  } else {
    // The page's own buffer, uncopied; the message is written out before any script runs again.
    g_object_ref(value);
    body.bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, data, size, TRUE, g_object_unref, value);
  }
  return {};
}

// __vuroFrame(kind, target, method, headersJson, body, resolve, reject):
// kind "call" (target: a command) or "request" (target: a URL of the program's schemes).
JSCValue* on_frame_call(GPtrArray* args, gpointer data) {
  auto& facts = *static_cast<FrameFacts*>(data);
  JSCContext* context = jsc_context_get_current();
  auto arg = [args](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  if (args->len != 7 || !jsc_value_is_function(arg(5)) || !jsc_value_is_function(arg(6)) ||
      !jsc_value_is_string(arg(0)) || !jsc_value_is_string(arg(1)) || !jsc_value_is_string(arg(2)) ||
      !jsc_value_is_string(arg(3))) {
    jsc_context_throw(context, "The desktop's frame function was called wrongly.");
    return jsc_value_new_undefined(context);
  }
  auto pending = std::make_unique<Pending>();
  pending->resolve = GObjectPtr<JSCValue>::ref(arg(5));
  pending->reject = GObjectPtr<JSCValue>::ref(arg(6));

  const std::string kind = to_text(arg(0));
  const bool call = kind == "call";
  const char* name = call ? frames::kCallMessage : kind == "request" ? frames::kRequestMessage : nullptr;
  if (!name) {
    reject_with(pending->reject.get(), "The desktop's frame function was called wrongly.");
    return jsc_value_new_undefined(context);
  }
  // Every part within its bound before anything is sent; the refusal echoes none of it.
  std::optional<std::string> target = bounded_text(arg(1), call ? frames::kMaxCommandName : frames::kMaxTarget);
  std::optional<std::string> method = bounded_text(arg(2), frames::kMaxMethod);
  std::optional<std::string> headers = bounded_text(arg(3), frames::kMaxHeaderText);
  if (!target || !method || !headers || (call && !frames::is_command_name(*target))) {
    reject_with(pending->reject.get(), frames::kOversizedSentence);
    return jsc_value_new_undefined(context);
  }
  Caller caller = caller_of(facts);
  Body body;
  std::string refused = read_body(arg(4), frames::max_body(call, jsc_value_is_string(arg(4))), body);
  if (refused.empty() && !caller.page) refused = "IPC failed: the page has gone.";
  if (!refused.empty()) {
    if (body.bytes) g_variant_unref(g_variant_ref_sink(body.bytes));
    reject_with(pending->reject.get(), refused);
    return jsc_value_new_undefined(context);
  }
  // Built as the tuple itself (no format string).
  GVariant* fields[] = {g_variant_new_string(caller.origin.c_str()),
                        g_variant_new_boolean(caller.main_frame),
                        g_variant_new_string(target->c_str()),
                        g_variant_new_string(method->c_str()),
                        g_variant_new_string(headers->c_str()),
                        g_variant_new_boolean(body.text),
                        body.bytes,
                        g_variant_new_uint64(body.fd_size),
                        g_variant_new_string(caller.url.c_str()),
                        g_variant_new_string(caller.worker.c_str())};
  GVariant* params = g_variant_new_tuple(fields, G_N_ELEMENTS(fields));
  WebKitUserMessage* message = body.fds ? webkit_user_message_new_with_fd_list(name, params, body.fds.get())
                                        : webkit_user_message_new(name, params);
  webkit_web_page_send_message_to_view(caller.page.get(), message, nullptr, on_answer, pending.release());
  return jsc_value_new_undefined(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  ++g_clears;
  note_document(frame);
  auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!context) return;
  auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
  auto lock = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), frames::kLockDomain, -1));
  jsc_context_clear_exception(context.get());
  // A window object that is kept for the next document keeps its function and
  // what it was bound to; a call from a document of another origin is then
  // told apart at call time.
  if (jsc_value_object_has_property(global.get(), frames::kFrameFunction)) return;

  auto* facts = new FrameFacts;
  g_weak_ref_init(&facts->frame, frame);
  facts->page_id = webkit_web_page_get_id(page);
  facts->origin = document_facts(frame).origin;
  auto function = GObjectPtr<JSCValue>::adopt(jsc_value_new_function_variadic(
      context.get(), frames::kFrameFunction, G_CALLBACK(on_frame_call), facts, free_facts, JSC_TYPE_VALUE));
  // Neither writable, nor configurable, nor enumerable.
  jsc_value_object_define_property_data(global.get(), frames::kFrameFunction, static_cast<JSCValuePropertyFlags>(0),
                                        function.get());
}

}  // namespace

// The program's initialisation data (protocol.hpp) comes with the call.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* init_data) {
  g_extension = extension;
  g_facts_world = webkit_script_world_new_with_name("vuro-frame-facts");
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  vuro::desktop::frames::install_origin_key(extension, const_cast<GVariant*>(init_data));
}
