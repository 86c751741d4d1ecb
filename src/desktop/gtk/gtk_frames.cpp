// Messages of the page extension (src/desktop/gtk/extension): a command call
// goes to the command handler, a request with a body to the handler of the
// scheme it names. What the message says of the calling frame comes from the
// page's process, not from the page; the window is the view the message came from.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "desktop/gtk/extension/protocol.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "os/fd.hpp"
#include "os/json.hpp"
#include "url/url.hpp"

namespace vuro::desktop {
namespace {

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A body still in the message (inline bytes, or a sealed memfd), read once on
// demand and never copied: the bytes stay the message's, or the memfd's pages.
class SentBody {
 public:
  SentBody(GVariantPtr bytes, std::unique_ptr<os::Fd> fd, size_t fd_size)
      : bytes_(bytes.release(), g_variant_unref), fd_(std::move(fd)), fd_size_(fd_size) {}

  [[nodiscard]] size_t size() const { return fd_size_ > 0 ? fd_size_ : g_variant_get_size(bytes_.get()); }

  // Any thread; a sealed body is mapped once, a second read finds nothing.
  [[nodiscard]] std::optional<os::Bytes> read() {
    if (fd_size_ == 0) {
      gsize n = 0;
      const void* data = g_variant_get_fixed_array(bytes_.get(), &n, 1);
      return os::Bytes(bytes_, std::string_view(static_cast<const char*>(data), n));
    }
    auto mapped = map_sealed();
    fd_.reset();  // the mapping holds the pages and the descriptor now
    return mapped;
  }

 private:
  // Only a memfd that nobody can change any more, of exactly the size the message names, is mapped.
  std::optional<os::Bytes> map_sealed() {
    if (!fd_) return std::nullopt;
    constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const int seals = fcntl(fd_->get(), F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || (seals & kSealed) != kSealed || fstat(fd_->get(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != fd_size_) {
      return std::nullopt;
    }
    return os::map_read_only(std::move(*fd_), fd_size_);
  }

  std::shared_ptr<GVariant> bytes_;  // shared with the bytes read
  std::unique_ptr<os::Fd> fd_;
  size_t fd_size_;  // 0: the body is inline
};

// One message as the extension sent it.
struct Sent {
  std::string origin;
  std::string document;  // the calling document's address as loaded; "" when not vouched for
  std::string worker;    // the script address of the service worker controlling it; "?" unknown
  bool main_frame = false;
  std::string target, method;
  os::Headers headers;
  bool text = false;
  std::shared_ptr<SentBody> body;
};

static_assert(frames::kMaxHeaderText == kMaxHeaderText && frames::kMaxCommandName == kMaxCommandName &&
              frames::kMaxCallArgs == kMaxCallArgs);

// The message's parts, or the sentence for the page: the one fixed sentence when
// a part is past its bound, `unreadable` when the message is not one of ours.
Result<Sent> read_message(WebKitUserMessage* message, bool call, const char* unreadable) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(frames::kSendType))) return fail(unreadable);
  // Field by field, without a format string to parse.
  GVariantPtr fields[10];
  for (gsize i = 0; i < 10; ++i) fields[i].reset(g_variant_get_child_value(params, i));
  // The parts' sizes first (a text's serialised size is its length and the NUL):
  // nothing past its bound is read, copied or parsed here.
  auto size_at = [&fields](int i) { return g_variant_get_size(fields[i].get()) - 1; };
  const frames::Envelope envelope{call, size_at(2), size_at(3), size_at(4), size_at(8), size_at(9)};
  if (!frames::envelope_fits(envelope)) return fail(frames::kOversizedSentence);
  auto text_at = [&fields](int i) { return g_variant_get_string(fields[i].get(), nullptr); };
  const char *origin = text_at(0), *target = text_at(2), *method = text_at(3), *headers = text_at(4);
  if (call && !frames::is_command_name(target)) return fail(frames::kOversizedSentence);
  const bool main_frame = g_variant_get_boolean(fields[1].get()) != FALSE;
  const bool text = g_variant_get_boolean(fields[5].get()) != FALSE;
  const guint64 fd_size = g_variant_get_uint64(fields[7].get());
  std::unique_ptr<os::Fd> fd;
  if (fd_size > 0) {
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (!list || g_unix_fd_list_get_length(list) != 1) return fail(unreadable);
    // Taken out of the message, so that the body's pages go with the body, off
    // the main thread, and not when the message is let go there.
    gint count = 0;
    gint* taken = g_unix_fd_list_steal_fds(list, &count);
    for (gint i = 1; i < count; ++i) ::close(taken[i]);
    const int own = count == 1 ? taken[0] : -1;
    g_free(taken);
    if (own < 0) return fail(unreadable);
    fd = std::make_unique<os::Fd>(own);
  }
  std::optional<os::Headers> pairs = parse_header_pairs(headers);
  if (!pairs) return fail(unreadable);
  Sent sent{origin, text_at(8), text_at(9), main_frame, target, method, std::move(*pairs), text, nullptr};
  sent.body = std::make_shared<SentBody>(std::move(fields[6]), std::move(fd), static_cast<size_t>(fd_size));
  return sent;
}

// Sends the reply on the main thread, where the message (and our reference) is
// only touched. Unanswered, it answers with an error when it goes, so the page
// never waits forever.
class MessageReply {
 public:
  MessageReply(GObjectPtr<WebKitUserMessage> message, std::shared_ptr<MainQueue> queue)
      : message_(std::move(message)), queue_(std::move(queue)) {}
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  // `make` builds the reply's parameters on the main thread: at once when the
  // answer is given there (inline commands), else from the main queue.
  void send(std::function<GVariant*()> make) {
    if (answered_.exchange(true)) return;
    body_.release();
    auto reply = [message = std::move(message_), make = std::move(make)] {
      const char* name = webkit_user_message_get_name(message.get());
      webkit_user_message_send_reply(message.get(), webkit_user_message_new(name, make()));
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      reply();
    } else {
      queue_->post(std::move(reply));
    }
  }
  [[nodiscard]] bool answered() const { return answered_.load(); }
  // The message's share of the window's body budget, given back with the answer.
  void keep(BodyBudget::Hold hold) { body_ = std::move(hold); }

 private:
  BodyBudget::Hold body_;
  GObjectPtr<WebKitUserMessage> message_;
  std::shared_ptr<MainQueue> queue_;
  std::atomic<bool> answered_{false};
};

// Bytes for an "ay" reply, handed over without a copy.
GVariant* bytes_variant(std::string data) {
  auto* held = new std::string(std::move(data));
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, held->data(), held->size(), TRUE,
                                 [](gpointer p) { delete static_cast<std::string*>(p); }, held);
}

class GtkCommandResponder final : public CommandResponder {
 public:
  GtkCommandResponder(GObjectPtr<WebKitUserMessage> message, std::shared_ptr<MainQueue> queue)
      : reply_(std::move(message), std::move(queue)) {}
  ~GtkCommandResponder() override {
    if (!reply_.answered()) answer("error", "The request was not answered.", {});
  }
  void json(std::string text) override { answer("json", std::move(text), {}); }
  void bytes(std::string data) override { answer("bytes", {}, std::move(data)); }
  void error(std::string sentence) override { answer("error", std::move(sentence), {}); }
  void keep(BodyBudget::Hold hold) { reply_.keep(std::move(hold)); }

 private:
  void answer(const char* kind, std::string text, std::string data) {
    reply_.send([kind, text = std::move(text), data = std::move(data)]() mutable {
      GVariant* fields[] = {g_variant_new_string(kind), g_variant_new_string(text.c_str()),
                            bytes_variant(std::move(data))};
      return g_variant_new_tuple(fields, G_N_ELEMENTS(fields));
    });
  }
  MessageReply reply_;
};

class GtkRequestResponder final : public SchemeResponder {
 public:
  GtkRequestResponder(GObjectPtr<WebKitUserMessage> message, std::shared_ptr<MainQueue> queue)
      : reply_(std::move(message), std::move(queue)) {}
  ~GtkRequestResponder() override {
    if (!reply_.answered()) respond({502, "text/plain", {}, "The request was not answered."});
  }
  void respond(SchemeResponse response) override {
    reply_.send([response = std::move(response)]() mutable {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [name, value] : response.headers) headers.push_back({name, value});
      return g_variant_new(frames::kRequestReplyFormat, static_cast<guint32>(response.status),
                           response.content_type.c_str(),
                           os::dump_compact(headers).c_str(),
                           bytes_variant(std::move(response.body)));
    });
  }
  void keep(BodyBudget::Hold hold) { reply_.keep(std::move(hold)); }

 private:
  MessageReply reply_;
};

std::string page_url_of(const NativeWindow& w) {
  const char* uri = webkit_web_view_get_uri(w.view.get());
  return uri ? uri : "";
}

// Whether the page the window shows now still stands (main thread): false once
// a new document commits in it or the window goes.
std::function<bool()> page_standing(const NativeWindow& w) {
  return [window = w.weak_from_this(), page = w.page] {
    auto shown = window.lock();
    return shown && !shown->retired && shown->page == page;
  };
}

// Why a message's body was not taken, with a request's status. What waits is
// bounded by count and bytes, so a body refused for that is not too large.
struct Refusal {
  int status;
  const char* sentence;
};
constexpr const char* kTooLarge = "The request body is too large.";
constexpr Refusal kBodyTooLarge{413, kTooLarge};
constexpr Refusal kTooManyWaiting{429, "Too many large requests are waiting; try again shortly."};

// Runs `run` on the main thread once the window's budget holds the message's
// body: at once when there is room, else when answers give room back and only
// while the window stands and shows the page that sent it (a message dropped
// unrun answers as unanswered, to a page that is gone). Until then a sealed
// body stays unmapped. The refusal when it may not wait.
template <class Responder>
[[nodiscard]] std::optional<Refusal> when_body_held(
    NativeWindow& w, std::shared_ptr<MainQueue> queue, size_t size, std::shared_ptr<Responder> responder,
    std::function<void(NativeWindow&, std::shared_ptr<Responder>)> run) {
  if (size > w.bodies->limits().held) return kBodyTooLarge;
  const bool taken = w.bodies->take(size, [window = w.weak_from_this(), stands = page_standing(w),
                                           queue = std::move(queue), responder = std::move(responder),
                                           run = std::move(run)](BodyBudget::Hold hold, bool waited) mutable {
    responder->keep(std::move(hold));
    auto go = [window, stands, responder = std::move(responder), run = std::move(run)]() mutable {
      auto w = window.lock();
      if (w && stands()) run(*w, std::move(responder));
    };
    if (waited) {
      queue->post(std::move(go));
    } else {
      go();
    }
  });
  if (!taken) return kTooManyWaiting;
  return std::nullopt;
}

}  // namespace

bool FrameMessages::receive(NativeWindow& w, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  const bool is_call = g_strcmp0(name, frames::kCallMessage) == 0;
  if (!is_call && g_strcmp0(name, frames::kRequestMessage) != 0) return false;
  auto held = GObjectPtr<WebKitUserMessage>::ref(message);
  GtkDesktop& desktop = *w.desktop;
  Result<Sent> sent = read_message(
      message, is_call, is_call ? "IPC failed: the call could not be read." : "The request could not be read.");

  if (is_call) {
    auto responder = std::make_shared<GtkCommandResponder>(std::move(held), desktop.queue_);
    if (!sent) {
      responder->error(sent.message());
      return true;
    }
    if (!desktop.on_command_) {
      responder->error("IPC failed: nothing takes commands.");
      return true;
    }
    CommandCall call;
    call.label = w.label;
    call.page_url = w.loaded_url;
    call.frame_origin = std::move(sent->origin);
    call.frame_url = std::move(sent->document);
    call.frame_worker = std::move(sent->worker);
    call.main_frame = sent->main_frame;
    call.command = std::move(sent->target);
    call.headers = std::move(sent->headers);
    call.raw = !sent->text;
    call.body_size = sent->body->size();
    call.read_body = [body = sent->body] { return body->read(); };
    call.page_stands = page_standing(w);
    const auto refused = when_body_held<GtkCommandResponder>(
        w, desktop.queue_, call.body_size, responder,
        [call = std::move(call)](NativeWindow& w, std::shared_ptr<GtkCommandResponder> responder) mutable {
          auto handler = w.desktop->on_command_;
          if (handler) handler(std::move(call), std::move(responder));
        });
    if (refused) responder->error(refused->sentence);
    return true;
  }

  auto responder = std::make_shared<GtkRequestResponder>(std::move(held), desktop.queue_);
  auto refuse = [&responder](int status, std::string sentence) {
    responder->respond({status, "text/plain; charset=utf-8", {}, std::move(sentence)});
    return true;
  };
  if (!sent) return refuse(400, sent.message());
  auto target = url::Url::parse(sent->target);
  const std::string scheme = target ? target->scheme() : std::string();
  const auto& allowed = w.options.body_schemes;
  const SchemeHandler* handler = SchemeDispatch::handler(desktop, scheme);
  if (!handler || w.options.max_request_body == 0 ||
      (!allowed.empty() && std::find(allowed.begin(), allowed.end(), scheme) == allowed.end())) {
    return refuse(400, "The request body was refused.");
  }
  if (sent->body->size() > w.options.max_request_body) return refuse(413, kTooLarge);

  SchemeRequest request;
  request.label = w.label;
  request.page_url = page_url_of(w);
  request.method = sent->method.empty() ? "POST" : sent->method;
  request.url = sent->target;
  for (auto& [header, value] : sent->headers) {
    if (g_ascii_strcasecmp(header.c_str(), "origin") != 0) request.headers.emplace_back(header, value);
  }
  // The calling frame's origin, as the engine would have sent it.
  request.headers.emplace_back("Origin", sent->origin);
  request.top_document = sent->main_frame;
  const auto refused = when_body_held<GtkRequestResponder>(
      w, desktop.queue_, sent->body->size(), responder,
      [request = std::move(request), body = sent->body, serve = *handler](
          NativeWindow&, std::shared_ptr<GtkRequestResponder> responder) mutable {
        std::optional<os::Bytes> bytes = body->read();
        if (!bytes) {
          return responder->respond({400, "text/plain; charset=utf-8", {}, "The request body did not arrive."});
        }
        request.body = std::string(bytes->view());
        serve(std::move(request), std::move(responder));
      });
  if (refused) return refuse(refused->status, refused->sentence);
  return true;
}

}  // namespace vuro::desktop
