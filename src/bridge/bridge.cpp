#include "bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

// One received request, owned by the worker that handles it.
struct BridgeRequest {
  std::string label;
  std::string path;
  std::string body;
  std::optional<std::string> query;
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
  State(Services& a, BridgeOptions o) : app(a), options(std::move(o)), throttle(options.clock) {}

  Services& app;
  BridgeOptions options;
  ExternalThrottle throttle;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<BridgeRequest> queue;
  std::size_t pending_total = 0;                  // queued or being handled
  std::map<std::string, std::size_t> pending;     // the same, per window label
  bool stopping = false;
  std::atomic<bool> cancelled{false};
  std::vector<std::thread> workers;

  // ---- the pool ----

  void worker_loop() {
    for (;;) {
      BridgeRequest request;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        request = std::move(queue.front());
        queue.pop_front();
      }
      const std::string label = request.label;
      try {
        handle(std::move(request));
      } catch (const std::exception& e) {
        log::deck(std::string("bridge request failed: ") + e.what());
      } catch (...) {
        log::deck("bridge request failed");
      }
      std::lock_guard lock(mutex);
      --pending_total;
      if (auto it = pending.find(label); it != pending.end() && --it->second == 0) pending.erase(it);
    }
  }

  // Window work on the main thread, awaited within the configured time.
  template <class F>
  auto main(F fn) {
    return on_main(app.desktop(), std::move(fn), options.main_thread_wait, &cancelled);
  }

  // ---- the commands ----

  void handle(BridgeRequest request) {
    auto parsed = parse_command(request.label, request.path, request.query, request.body);
    if (!parsed) {
      reply(*request.responder, 403, answer_json(false, parsed.message()));
      return;
    }
    std::string answer = std::visit([&](auto& c) { return run(request.label, c); }, *parsed);
    reply(*request.responder, 200, std::move(answer));
  }

  std::string run(const std::string& label, command::ShareOpen& c) {
    Services* a = &app;
    auto opened = main([a, label, target = c.url]() -> bool {
      auto& d = a->desktop();
      if (d.has_window(kShare)) {
        // The page's wish is met by the window already on screen; it is not navigated.
        d.show(kShare);
        d.focus(kShare);
        return true;
      }
      if (!target || !d.has_window(label)) return false;
      auto page_text = d.url(label);
      if (!page_text) return false;
      auto page = url::Url::parse(*page_text);
      auto wanted = url::Url::parse(*target);
      if (!page || !wanted) return false;
      if (same_vuro(*page, *wanted, a->hosts(), a->local_ports()) &&
          web::is_vuro_url(*wanted, a->hosts(), a->local_ports())) {
        if (auto built = open_share_window(*a, *wanted); !built) {
          log::deck("share window: " + built.message());
          return false;
        }
        return true;
      }
      log::deck("refused a share window for a different deck");
      return false;
    });
    return answer_json(opened.value_or(false));
  }

  std::string run(const std::string&, command::ShareClose&) {
    Services* a = &app;
    (void)main([a] {
      a->desktop().close(kShare);  // a missing window makes it a no-op
      return true;
    });
    return answer_json(true);
  }

  std::string run(const std::string&, command::ShareState&) {
    Services* a = &app;
    auto open = main([a] { return a->desktop().has_window(kShare); });
    return answer_json(true, std::nullopt, open.value_or(false));
  }

  std::string run(const std::string&, command::ShareDrag&) {
    Services* a = &app;
    (void)main([a] {
      a->desktop().start_drag(kShare);
      return true;
    });
    return answer_json(true);
  }

  std::string run(const std::string&, command::ShareFill&) {
    Services* a = &app;
    (void)main([a] {
      share_fill(*a);
      return true;
    });
    return answer_json(true);
  }

  std::string run(const std::string&, command::ShareFit& c) {
    Services* a = &app;
    (void)main([a, ratio = c.ratio] {
      share_fit(*a, ratio);
      return true;
    });
    return answer_json(true);
  }

  std::string run(const std::string& label, command::Title& c) {
    Services* a = &app;
    auto page = main([a, label, title = c.title]() -> std::optional<std::string> {
      auto& d = a->desktop();
      if (!d.has_window(label)) return std::nullopt;
      d.set_title(label, title);
      if (label != kVuro) return std::nullopt;
      return d.url(label);
    });
    if (!page || !*page) return answer_json(true);
    // Saving settings.json happens here on the worker, not on the main thread.
    auto deck = url::Url::parse(**page);
    if (deck && web::is_hosted_vuro_url(*deck, app.hosts(), app.local_ports()) &&
        app.set_recent_title(*deck, c.title) && options.on_recent_changed) {
      options.on_recent_changed();
    }
    return answer_json(true);
  }

  std::string run(const std::string& label, command::Home& c) {
    Services* a = &app;
    (void)main([a, label, view = c.view] {
      if (label != kMain) {
        a->show_main();
      } else if (view && *view == "local") {
        if (a->desktop().has_window(kMain)) {
          url::Url target = web::launcher_url(std::nullopt);
          append_stay_local(target);
          a->desktop().navigate(kMain, target.href());
        }
      } else {
        a->main_to_launcher();
      }
      return true;
    });
    return answer_json(true);
  }

  std::string run(const std::string&, command::External& c) {
    if (!throttle.try_accept()) return answer_json(false, "slow down");
    app.open_external(c.url);
    return answer_json(true);
  }

  std::string run(const std::string&, command::Log& c) {
    // Read at every request: any value, the empty one included, turns page logs on.
    if (std::getenv("VURO_DEBUG") != nullptr) log::out_line(page_log_line(c.message));
    return answer_json(true);
  }

  std::string run(const std::string& label, command::Bc& c) {
    std::string script = "window.__vuroShell&&window.__vuroShell._bc(" + web::json_quote(c.name) + "," +
                         web::json_quote(c.data) + ")";
    Services* a = &app;
    (void)main([a, label, script = std::move(script)] {
      auto& d = a->desktop();
      const std::string_view other = label == kVuro ? kShare : kVuro;
      if (!d.has_window(label) || !d.has_window(other)) return false;
      auto from_text = d.url(label), to_text = d.url(other);
      if (!from_text || !to_text) return false;
      auto from = url::Url::parse(*from_text), to = url::Url::parse(*to_text);
      if (!from || !to || !same_vuro(*from, *to, a->hosts(), a->local_ports())) return false;
      d.evaluate(other, script);
      return true;
    });
    return answer_json(true);
  }
};

Bridge::Bridge(Services& app, BridgeOptions options) : state_(std::make_unique<State>(app, std::move(options))) {
  const unsigned count = std::max(1u, state_->options.workers);
  for (unsigned i = 0; i < count; ++i) {
    try {
      state_->workers.emplace_back([s = state_.get()] { s->worker_loop(); });
    } catch (const std::system_error& e) {
      // Fewer workers only means a shorter queue; with none every request is "busy".
      log::deck(std::string("bridge: could not start a worker thread: ") + e.what());
      break;
    }
  }
}

Bridge::~Bridge() {
  std::deque<BridgeRequest> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    left.swap(state_->queue);
  }
  state_->cancelled = true;
  state_->work_ready.notify_all();
  for (auto& request : left) reply_busy(*request.responder);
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
  BridgeRequest job{std::move(request.label), std::move(target.path), std::move(request.body),
                    std::move(target.query), responder};
  bool accepted = false;
  {
    std::lock_guard lock(state_->mutex);
    std::size_t& mine = state_->pending[job.label];
    if (!state_->stopping && !state_->workers.empty() && state_->pending_total < state_->options.max_pending &&
        mine < state_->options.max_pending_per_window) {
      ++mine;
      ++state_->pending_total;
      state_->queue.push_back(std::move(job));
      accepted = true;
    } else if (mine == 0) {
      state_->pending.erase(job.label);
    }
  }
  if (accepted) {
    state_->work_ready.notify_one();
  } else {
    reply_busy(*responder);
  }
}

}  // namespace vuro::bridge
