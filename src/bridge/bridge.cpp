#include "bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/commands.hpp"
#include "bridge/share_window.hpp"
#include "os/log.hpp"
#include "url/url.hpp"
#include "web/events.hpp"
#include "web/launcher_url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::bridge {
namespace {

constexpr std::string_view kMain = desktop::kMainLabel;
constexpr std::string_view kVuro = desktop::kVuroLabel;
constexpr std::string_view kShare = desktop::kShareLabel;

// Work for a worker: what blocks, with the responder it answers through.
struct Job {
  std::string label;
  std::function<std::string()> run;  // the answer's JSON
  std::shared_ptr<desktop::SchemeResponder> responder;
};

desktop::SchemeResponse json_response(int status, std::string body) {
  desktop::SchemeResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

desktop::SchemeResponse preflight_response() {
  desktop::SchemeResponse r;
  r.status = 204;
  r.content_type = "text/plain";
  r.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "GET, POST"},
               {"Access-Control-Allow-Headers", "content-type"}};
  return r;
}

void reply(desktop::SchemeResponder& responder, int status, std::string json) {
  responder.respond(json_response(status, std::move(json)));
}

void reply_busy(desktop::SchemeResponder& responder) { reply(responder, 503, answer_json(false, "busy")); }

}  // namespace

struct Bridge::State {
  State(Services& a, BridgeOptions o) : app(a), options(std::move(o)), relay(options.clock) {}

  Services& app;
  BridgeOptions options;
  RelayBudget relay;  // main thread

  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<Job> queue;
  std::size_t pending_total = 0;                  // queued or being handled
  std::map<std::string, std::size_t> pending;     // the same, per window label
  bool stopping = false;
  std::vector<std::thread> workers;

  // ---- the pool ----

  // Counts a request against both bounds; false (nothing counted) past either.
  bool reserve(const std::string& label) {
    std::lock_guard lock(mutex);
    std::size_t& mine = pending[label];
    if (!stopping && !workers.empty() && pending_total < options.max_pending &&
        mine < options.max_pending_per_window) {
      ++mine;
      ++pending_total;
      return true;
    }
    if (mine == 0) pending.erase(label);
    return false;
  }

  void release(const std::string& label) {
    std::lock_guard lock(mutex);
    --pending_total;
    if (auto it = pending.find(label); it != pending.end() && --it->second == 0) pending.erase(it);
  }

  // Queues a reserved job for the workers; while shutting down it is answered busy at once.
  void enqueue(Job job) {
    std::shared_ptr<desktop::SchemeResponder> refused;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        refused = std::move(job.responder);
      } else {
        queue.push_back(std::move(job));
      }
    }
    if (!refused) return work_ready.notify_one();
    release(job.label);
    reply_busy(*refused);
  }

  void worker_loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      try {
        reply(*job.responder, 200, job.run());
      } catch (const std::exception& e) {
        log::deck(std::string("bridge request failed: ") + e.what());
      } catch (...) {
        log::deck("bridge request failed");
      }
      release(job.label);
    }
  }

  // ---- the commands, on the main thread ----

  // Answers at once, except for what blocks: that takes a place in the queue
  // first, so a flood of it is refused "busy" before anything happens. A relay
  // body past its window's budget is refused before it is even read as JSON.
  void handle(std::string label, bool top_document, std::string_view path, const std::optional<std::string>& query,
              std::string_view body, std::shared_ptr<desktop::SchemeResponder> responder) {
    if (command_name(path) == "bc" && (label == kVuro || label == kShare) && !relay.try_take(label, body.size())) {
      return reply(*responder, 429, answer_json(false, "slow down"));
    }
    auto parsed = parse_command({label, top_document}, path, query, body);
    if (!parsed) return reply(*responder, 403, answer_json(false, parsed.message()));
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::External>) {
            if (app.print_in_window(label, c.url)) return reply(*responder, 200, answer_json(true));
            if (!reserve(label)) return reply_busy(*responder);
            queued(std::move(label), top_document, c, std::move(responder));
          } else {
            reply(*responder, 200, run(label, c));
          }
        },
        *parsed);
  }

  std::string run(const std::string& label, command::ShareOpen& c) {
    auto& d = app.desktop();
    auto opened = [&]() -> bool {
      if (d.has_window(kShare)) {
        // The page's wish is met by the window already on screen; it is not navigated.
        d.show(kShare);
        d.focus(kShare);
        return true;
      }
      if (!c.url || !d.has_window(label)) return false;
      auto page_text = d.url(label);
      if (!page_text) return false;
      auto page = url::Url::parse(*page_text);
      auto wanted = url::Url::parse(*c.url);
      if (!page || !wanted) return false;
      if (same_vuro(*page, *wanted, app.hosts(), app.local_ports()) &&
          web::is_vuro_url(*wanted, app.hosts(), app.local_ports())) {
        if (auto built = open_share_window(app, *wanted); !built) {
          log::deck("share window: " + built.message());
          return false;
        }
        return true;
      }
      log::deck("refused a share window for a different deck");
      return false;
    }();
    return answer_json(opened);
  }

  std::string run(const std::string&, command::ShareClose&) {
    app.desktop().close(kShare);  // a missing window makes it a no-op
    return answer_json(true);
  }

  std::string run(const std::string&, command::ShareState&) {
    return answer_json(true, std::nullopt, app.desktop().has_window(kShare));
  }

  std::string run(const std::string&, command::ShareDrag&) {
    app.desktop().start_drag(kShare);
    return answer_json(true);
  }

  std::string run(const std::string&, command::ShareFill&) {
    share_fill(app);
    return answer_json(true);
  }

  std::string run(const std::string&, command::ShareFit& c) {
    share_fit(app, c.ratio);
    return answer_json(true);
  }

  // The window's title, and a hosted deck's recent entry, whose save the
  // settings put off so that a page changing its title all the time costs one
  // save a second.
  std::string run(const std::string& label, command::Title& c) {
    auto& d = app.desktop();
    if (!d.has_window(label)) return answer_json(true);
    d.set_title(label, c.title);
    if (label != kVuro) return answer_json(true);
    auto page = d.url(label);
    if (!page) return answer_json(true);
    auto deck = url::Url::parse(*page);
    if (deck && web::is_hosted_vuro_url(*deck, app.hosts(), app.local_ports()) &&
        app.set_recent_title(*deck, c.title)) {
      app.changes()->changed(os::Topic::recent);
    }
    return answer_json(true);
  }

  // Handing a link to the system starts a program: on a worker. A link that waits
  // for its gate's gap is accepted too: it opens then unless a newer one through the
  // same gate takes its place.
  void queued(std::string label, bool top_document, command::External& c,
              std::shared_ptr<desktop::SchemeResponder> responder) {
    enqueue({label,
             [this, label, top_document, link = std::move(c.url)] {
               app.open_external(label, top_document, link);
               return answer_json(true);
             },
             std::move(responder)});
  }

  std::string run(const std::string& label, command::Home& c) {
    if (label != kMain) {
      app.show_main();
    } else if (c.view && *c.view == "local") {
      if (app.desktop().has_window(kMain)) {
        url::Url target = web::launcher_url(std::nullopt);
        append_stay_local(target);
        app.desktop().navigate(kMain, target.href());
      }
    } else {
      app.main_to_launcher();
    }
    return answer_json(true);
  }

  std::string run(const std::string&, command::Log& c) {
    // Read at every request: any value, the empty one included, turns page logs on.
    if (std::getenv("VURO_DEBUG") != nullptr) log::out_line(page_log_line(c.message));
    return answer_json(true);
  }

  std::string run(const std::string& label, command::Bc& c) {
    auto& d = app.desktop();
    const std::string_view other = label == kVuro ? kShare : kVuro;
    if (!d.has_window(label) || !d.has_window(other)) return answer_json(true);
    auto from_text = d.url(label), to_text = d.url(other);
    if (!from_text || !to_text) return answer_json(true);
    auto from = url::Url::parse(*from_text), to = url::Url::parse(*to_text);
    if (!from || !to || !same_vuro(*from, *to, app.hosts(), app.local_ports())) return answer_json(true);
    d.evaluate(other, "window.__vuroShell&&window.__vuroShell._bc(" + web::json_quote(c.name) + "," +
                          web::json_quote(c.data) + ")");
    return answer_json(true);
  }
};

Bridge::Bridge(Services& app, BridgeOptions options) : state_(std::make_unique<State>(app, std::move(options))) {
  const unsigned count = std::max(1u, state_->options.workers);
  for (unsigned i = 0; i < count; ++i) {
    try {
      state_->workers.emplace_back([s = state_.get()] { s->worker_loop(); });
    } catch (const std::system_error& e) {
      // Fewer workers only means a shorter queue; with none every queued kind is "busy".
      log::deck(std::string("bridge: could not start a worker thread: ") + e.what());
      break;
    }
  }
}

Bridge::~Bridge() {
  std::deque<Job> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    left.swap(state_->queue);
  }
  state_->work_ready.notify_all();
  for (auto& job : left) reply_busy(*job.responder);
  for (auto& worker : state_->workers) {
    if (worker.joinable()) worker.join();
  }
}

void Bridge::serve_bridge(desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder) {
  if (!responder) return;
  if (request.method == "OPTIONS") {
    responder->respond(preflight_response());
    return;
  }
  RequestTarget target = split_request_uri(request.url);
  state_->handle(std::move(request.label), request.top_document, target.path, target.query, request.body, std::move(responder));
}

}  // namespace vuro::bridge
