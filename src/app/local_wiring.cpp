#include "app/local_wiring.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include "local/reveal.hpp"
#include "shell/external.hpp"
#include "url/url.hpp"

namespace vuro::app {
namespace {

// The longest a reveal's caller waits for its end: one gap for its turn, then the launch's own wait.
constexpr std::chrono::milliseconds REVEAL_ANSWER_LIMIT = shell::EXTERNAL_MIN_GAP + local::REVEAL_WAIT +
                                                          std::chrono::seconds(5);

// One answer from the main thread; when the question is dropped unanswered (the
// program is going), the waiter gets the fallback instead of waiting forever.
template <class T>
struct Answer {
  explicit Answer(T fallback) : fallback(std::move(fallback)) {}
  ~Answer() { set(std::move(fallback)); }
  void set(T value) {
    if (!done.exchange(true)) promise.set_value(std::move(value));
  }
  std::promise<T> promise;
  std::atomic<bool> done{false};
  T fallback;
};

// [main] Shows the question; the answer comes back through the gate, none once quitting has begun.
void show_question(App& app, const std::shared_ptr<os::MainGate>& gate, desktop::MessageDialog dialog,
                   std::function<void(bool)> answered) {
  auto* dialogs = app.dialogs();
  if (dialogs == nullptr) return answered(false);
  dialogs->show_message(std::move(dialog), [gate, answered = std::move(answered)](bool yes) {
    gate->post([answered, yes] { answered(yes); });
  });
}

class LocalServices final : public local::Services {
 public:
  LocalServices(App& app, std::function<Result<void>(const std::string&)> reveal)
      : app_(app),
        gate_(app.main_gate()),
        changes_(app.changes()),
        gates_(app.external_gates()),
        reveal_(std::move(reveal)) {}

  std::shared_ptr<os::ChangeSink> changes() const override { return changes_; }
  void allow_port(uint16_t port) override {
    on_main([port](App& app) { app.local_ports().allow(port); });
  }
  void remove_port(uint16_t port) override {
    on_main([port](App& app) { app.local_ports().remove(port); });
  }
  void open_vuro_window(const std::string& address) override {
    auto parsed = url::Url::parse(address);
    if (!parsed) return;
    on_main([target = *parsed](App& app) { app.open_vuro_window(target); });
  }
  void prepare_vuro_window() override {
    on_main([](App& app) { app.prepare_vuro_window(); });
  }
  void close_windows_on_port(uint16_t port) override {
    on_main([port](App& app) {
      for (auto label : {desktop::kShareLabel, desktop::kVuroLabel}) {
        auto shown = app.desktop().url(label);
        if (!shown) continue;
        auto parsed = url::Url::parse(*shown);
        if (parsed && parsed->port() && *parsed->port() == port) app.desktop().close(label);
      }
    });
  }
  void ask(desktop::MessageDialog dialog, std::function<void(bool)> answered) override {
    if (gate_->is_main_thread()) return show_question(app_, gate_, std::move(dialog), std::move(answered));
    // Asked from a task: shown on the main thread, and not at all once quitting has begun.
    on_main([gate = gate_, dialog = std::move(dialog), answered = std::move(answered)](App& app) mutable {
      show_question(app, gate, std::move(dialog), std::move(answered));
    });
  }
  void choose_folder(desktop::FolderDialog dialog,
                     std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    auto* dialogs = app_.dialogs();
    if (dialogs == nullptr) return chosen(std::nullopt);
    // The answer comes back through the gate: none once quitting has begun.
    dialogs->pick_folder(std::move(dialog), [gate = gate_, chosen = std::move(chosen)](
                                                std::optional<std::filesystem::path> picked) {
      gate->post([chosen, picked = std::move(picked)] { chosen(picked); });
    });
  }
  Result<void> reveal(const std::string& folder) override {
    // Shown through the main window's top document's gate: a flood of reveals
    // starts one file manager a gap, and the last one asked for is shown.
    auto answer = std::make_shared<Answer<Result<void>>>(fail("The folder wasn't shown: Ombri Vuro is closing."));
    auto later = answer->promise.get_future();
    // Only the main window's top document calls commands.
    gates_->hand_off(
        {desktop::kMainLabel, shell::Asker::TopDocument}, [reveal = reveal_, folder] { return reveal(folder); },
        [answer](shell::HandOffGate::End end) {
          answer->set(end.launched ? std::move(end.result) : fail(std::string(local::kRevealSuperseded)));
        });
    answer.reset();
    // Its turn comes within a gap, and the launch waits at most REVEAL_WAIT.
    if (later.wait_for(REVEAL_ANSWER_LIMIT) != std::future_status::ready) {
      return fail("The folder wasn't shown in time; try again.");
    }
    return later.get();
  }
  // Called by command starts, on the main thread, while the App lives.
  std::shared_ptr<const net::HttpClient> http() override { return app_.shared_http(); }

 private:
  // The gate runs fn only while the App lives, so the App it reaches is there.
  void on_main(std::function<void(App&)> fn) {
    gate_->post([app = &app_, fn = std::move(fn)] { fn(*app); });
  }

  App& app_;
  std::shared_ptr<os::MainGate> gate_;
  std::shared_ptr<os::ChangeSink> changes_;
  std::shared_ptr<shell::ExternalGates> gates_;
  std::function<Result<void>(const std::string&)> reveal_;
};

}  // namespace

std::shared_ptr<local::DeckFolders> make_deck_folders(App& app, const AppOptions& options) {
  local::LocalOptions local = options.local;
  if (local.data_dir.empty()) local.data_dir = options.data_dir;
  auto reveal = options.reveal;
  if (!reveal) reveal = [](const std::string& folder) { return local::reveal_folder(folder); };
  return std::make_shared<local::DeckFolders>(std::move(local),
                                              std::make_shared<LocalServices>(app, std::move(reveal)));
}

void App::connect_deck_folders() {
  // The tray lists the folders from memory; the first read of local.json is a task,
  // which reports a change when it found any.
  tasks().spawn([folders = local_] {
    if (!folders->folders().load().empty()) folders->services().changes()->changed(os::Topic::folders);
  });
}

void App::present_folder_later(const std::string& path, std::function<void(Result<void>)> done) {
  // Presenting waits on installs and the server: a task, answered on the main thread.
  // A trust question comes first, here on the main thread.
  local::present_asking_first(local_, path, "vuro",
                              [tasks = tasks_, gate = gate_, done = std::move(done)](
                                  std::function<local::PresentAnswer()> present) {
                                tasks->spawn([present = std::move(present), gate, done] {
                                  auto result = present();
                                  // None: the answer to the question it asked carries it on.
                                  if (!result) return;
                                  gate->post([done, result = std::move(*result)]() mutable { done(std::move(result)); });
                                });
                              });
}

void App::stop_all_servers() { local_->stop_all(); }

bool App::presenting_folder() const { return local_->any_running(); }

}  // namespace vuro::app
