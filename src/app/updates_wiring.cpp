/*
 * Supplies the updates module with everything it needs from the running program: the built-in
 * options, with test-build overrides read from the environment, a mapping of update state to the
 * tray's view, a mapping of dialog requests to desktop dialogs, and UpdatesWiring. make builds the
 * wiring first and then the Updates object, which refers back to it, so Updates can never exist
 * without its wiring. Work and timers capture shared_from_this, keeping the wiring alive while
 * they run, and anything that touches the App goes through the main gate. The HTTP client is set
 * once under a mutex and then kept.
 */
#include "app/updates_wiring.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "bridge/share_window.hpp"
#include "os/log.hpp"
#include "url/url.hpp"
#include "web/config.hpp"
#include "web/vuro_url.hpp"

namespace vuro::app {
namespace {

// A build that asks for updates over plain http on loopback is a test build:
// its tests run the update server and sign with keys of their own.
bool test_endpoint(const updates::UpdaterConfig& config) {
  auto endpoint = url::Url::parse(updates::endpoint_url(config));
  return endpoint && endpoint->scheme() == "http" && endpoint->host() == "127.0.0.1";
}

// A test build's first automatic check may come sooner (VURO_FIRST_UPDATE_CHECK_MS),
// so its tests need not wait the usual time.
std::optional<std::chrono::milliseconds> first_check_of(const char* value) {
  // An unset or empty variable means no override and logs nothing; only a malformed value logs.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  uint32_t ms = 0;
  // The whole text must parse as an unsigned number. For example "500ms" stops at 'm' and is
  // rejected, "-5" fails to parse, and anything above kFirstCheck is refused, so the override can
  // only shorten the first wait.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size() || ms > updates::kFirstCheck.count()) {
    log::err_line("VURO_FIRST_UPDATE_CHECK_MS must be a number of milliseconds up to " +
                  std::to_string(updates::kFirstCheck.count()) + "; the first check waits as usual.");
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

updates::UpdatesOptions builtin_updates_options() {
  updates::UpdatesOptions options;
  options.version = std::string(web::kVersion);
  options.updater = updates::default_updater_config(web::vuro_host_origin(web::builtin_hosts()));
  // The variable only has to exist: an empty value also turns automatic checks off.
  options.automatic = std::getenv("VURO_NO_UPDATES") == nullptr;
  // The key and first-check overrides are honoured only when the endpoint is a test one.
  if (test_endpoint(options.updater)) {
    if (const char* key = std::getenv("VURO_UPDATE_PUBKEY"); key != nullptr && *key != '\0') options.updater.pubkey = key;
    if (auto first = first_check_of(std::getenv("VURO_FIRST_UPDATE_CHECK_MS"))) options.first_check = *first;
  }
  return options;
}

tray::UpdateInfo tray_update_info(const updates::Updates& updates) {
  // A downloaded version that is ready outranks a check still running, so the state is ready even
  // while busy.
  if (auto version = updates.ready_version()) return {tray::UpdateState::ready, std::move(*version)};
  return {updates.is_busy() ? tray::UpdateState::busy : tray::UpdateState::idle, {}};
}

desktop::MessageDialog message_dialog(const updates::DialogRequest& request) {
  desktop::MessageDialog dialog;
  // Every dialog kind other than warning is shown as information.
  dialog.kind = request.kind == updates::DialogKind::warning ? desktop::MessageKind::warning
                                                             : desktop::MessageKind::information;
  dialog.title = request.title;
  dialog.text = request.text;
  dialog.accept_label = request.accept_label;
  dialog.cancel_label = request.cancel_label;
  return dialog;
}

std::shared_ptr<UpdatesWiring> UpdatesWiring::make(App& app, std::shared_ptr<local::DeckFolders> folders,
                                                   updates::UpdatesOptions options,
                                                   std::shared_ptr<updates::Installer> installer,
                                                   std::shared_ptr<desktop::Dialogs> dialogs, Restart restart,
                                                   bool system_installed) {
  if (!installer) {
    // A null installer becomes the folder installer of the running program.
    installer = std::make_shared<updates::FolderInstaller>(updates::FolderInstaller::for_running_program(system_installed));
  }
  auto wiring = std::make_shared<UpdatesWiring>(Token{}, app, std::move(folders), std::move(installer),
                                                std::move(dialogs), std::move(restart));
  // Updates is given the finished wiring and its installer, so it is built last. Because Token is
  // private, make is the only way to construct the wiring.
  wiring->updates_ = std::make_unique<updates::Updates>(*wiring, *wiring->installer_, std::move(options));
  return wiring;
}

UpdatesWiring::UpdatesWiring(Token, App& app, std::shared_ptr<local::DeckFolders> folders,
                             std::shared_ptr<updates::Installer> installer, std::shared_ptr<desktop::Dialogs> dialogs,
                             Restart restart)
    : app_(&app),
      gate_(app.main_gate()),
      changes_(app.changes()),
      tasks_(app.shared_tasks()),
      folders_(std::move(folders)),
      installer_(std::move(installer)),
      dialogs_(std::move(dialogs)),
      restart_(std::move(restart)) {}

std::shared_ptr<updates::Updates> UpdatesWiring::shared_updates() {
  // The aliasing constructor returns a pointer to updates_ that shares ownership of the whole
  // wiring.
  return std::shared_ptr<updates::Updates>(shared_from_this(), updates_.get());
}

bool UpdatesWiring::is_presenting() {
  // Unsure counts as presenting: a closed gate or a stalled main loop answers nothing.
  return gate_->ask([app = app_] { return bridge::is_presenting(*app); }).value_or(true);
}

void UpdatesWiring::stop_all_servers() { folders_->stop_all(); }

void UpdatesWiring::show_dialog(updates::DialogRequest request) {
  if (!dialogs_) {
    // With no dialogs, the request is answered at once as refused, on the caller's thread.
    updates_->dialog_closed(request.purpose, false);
    return;
  }
  gate_->post([self = shared_from_this(), request = std::move(request)] {
    // A dialog left open does not keep the updates alive; answered after they are gone, it does nothing.
    self->dialogs_->show_message(message_dialog(request),
                                 [weak = self->weak_from_this(), purpose = request.purpose](bool accepted) {
                                   // The weak pointer lets the wiring die while a dialog is still
                                   // open; a late answer then finds nothing and is dropped.
                                   if (auto wiring = weak.lock()) wiring->updates_->dialog_closed(purpose, accepted);
                                 });
  });
}

void UpdatesWiring::spawn(std::function<void()> work) {
  // Capturing self keeps the wiring, and with it updates_ and installer_, alive until the work
  // ends.
  tasks_->spawn([self = shared_from_this(), work = std::move(work)] { work(); });
}

void UpdatesWiring::after(std::chrono::milliseconds delay, std::function<void()> work) {
  (void)tasks_->after(delay, [self = shared_from_this(), work = std::move(work)] { work(); });
}

uint64_t UpdatesWiring::now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 rather than a wrapped-around huge value.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void UpdatesWiring::use_http(std::shared_ptr<const net::HttpClient> client) {
  std::lock_guard lock(http_mutex_);
  // Only the first client given is kept. If http() already made a fallback client, that one stays,
  // because a task may still hold a reference to it.
  if (!http_) http_ = std::move(client);
}

const net::HttpClient& UpdatesWiring::http() {
  std::lock_guard lock(http_mutex_);
  // The App's client once setup gave it; a client of this build's own before that.
  if (!http_) http_ = std::make_shared<net::HttpClient>(web::kVersion);
  return *http_;
}

void UpdatesWiring::restart(const std::filesystem::path& program) {
  // With no restart hook, the installed update simply waits for the next manual start.
  if (!restart_) {
    log::deck("the update is installed; it starts with the next start of Ombri Vuro");
    return;
  }
  restart_(program);
}

}  // namespace vuro::app
