/*
 * Keeps one record of where updates stand: state_, held_, busy_, last_check_ and prompting_, all
 * guarded by mutex_. check() claims busy_ under the lock and runs fetch() outside it; fetch()
 * builds an Updater, asks the endpoint and downloads into a VerifiedBundle. check() then records
 * Failed, Ready (keeping the bundle in held_) or UpToDate. apply() and on_exit() take the bundle
 * out of held_ under the lock and pass it to the installer. Background checks start after
 * first_check and repeat through schedule_tick, and dialog answers come back through
 * dialog_closed.
 */
#include "updates/updates.hpp"

#include <utility>

#include "net/http.hpp"
#include "os/log.hpp"
#include "updates/dialogs.hpp"
#include "updates/version.hpp"

#ifndef VURO_UPDATE_PUBKEY
#define VURO_UPDATE_PUBKEY ""  // no key: the updater refuses to build
#endif
#ifndef VURO_UPDATE_ENDPOINT
// Left empty, default_updater_config builds the endpoint from the deck host's origin instead.
#define VURO_UPDATE_ENDPOINT ""  // the deck host's
#endif

namespace vuro::updates {

// On a processor other than the two tested below, arch stays empty, which UpdaterConfig marks as
// having no published build.
UpdaterConfig default_updater_config(std::string_view deck_host) {
  UpdaterConfig config;
  config.endpoint_template = VURO_UPDATE_ENDPOINT;
  if (config.endpoint_template.empty()) {
    config.endpoint_template = net::host_origin(deck_host) +
                               "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";
  }
  config.pubkey = VURO_UPDATE_PUBKEY;
#if defined(__x86_64__)
  config.arch = "x86_64";
#elif defined(__aarch64__)
  config.arch = "aarch64";
#endif
  return config;
}

// Whatever version and bundle type the caller put in options.updater are replaced here.
// installable_ is read only once; fetch() still asks the installer again on every check.
Updates::Updates(Services& services, Installer& installer, UpdatesOptions options)
    : services_(services), installer_(installer), options_(std::move(options)) {
  options_.updater.current_version = options_.version;
  options_.updater.bundle_type = installer_.bundle_type();
  installable_ = !installer_.unavailable().has_value();
}

UpdateStatus Updates::snapshot() const {
  std::lock_guard lock(mutex_);
  return UpdateStatus{options_.version, state_, last_check_};
}

std::optional<std::string> Updates::ready_version() const {
  std::lock_guard lock(mutex_);
  if (const auto* ready = std::get_if<Ready>(&state_)) return ready->version;
  return std::nullopt;
}

bool Updates::is_busy() const {
  std::lock_guard lock(mutex_);
  return std::holds_alternative<Checking>(state_) || std::holds_alternative<Downloading>(state_);
}

bool Updates::check_due() const {
  const uint64_t now = services_.now_ms();  // read before the lock: nothing else is called under it
  std::lock_guard lock(mutex_);
  return updates::check_due(last_check_, busy_, held_.has_value(), now);
}

// snapshot() takes mutex_, and std::mutex is not recursive, so emit must only be called after the
// lock is released.
void Updates::emit(bool refresh_menus) {
  auto changes = services_.changes();
  changes->emit("update", updates::status_json(snapshot()));
  if (refresh_menus) changes->changed(os::Topic::update);
}

// Menus are refreshed only when the variant alternative changes, so a stream of Downloading
// progress updates pushes events without refreshing menus.
void Updates::set_state(UpdateState state) {
  bool other_kind = false;
  {
    std::lock_guard lock(mutex_);
    other_kind = state_.index() != state.index();
    state_ = std::move(state);
  }
  emit(other_kind);
}

// Runs entirely outside the lock. Each failing step ends the check with its sentence, and a fresh
// Updater is built from options_ on every check.
Updates::Outcome Updates::fetch() {
  if (auto why = installer_.unavailable()) return *why;
  auto updater = Updater::build(options_.updater, services_.http());
  if (!updater) return updater.message();
  auto offered = updater->check();
  if (!offered) return offered.message();
  if (!*offered) return std::monostate{};
  Release release = std::move(**offered);

  // Progress starts at zero with an unknown total; later updates are published only for the chunks
  // where throttle.add returns true.
  set_state(Downloading{release.version, 0, std::nullopt});
  ProgressThrottle throttle;
  auto bundle = updater->download(release, [&](uint64_t length, std::optional<uint64_t> total) {
    if (throttle.add(length, total)) set_state(Downloading{release.version, throttle.received(), total});
  });
  if (!bundle) return "The update to " + release.version + " didn't download: " + bundle.message();
  return Held{std::move(release), std::move(bundle).value()};
}

// The busy_ test and its setting happen under one lock, so of two callers racing here only one
// runs fetch().
UpdateStatus Updates::check(bool interactive) {
  {
    std::unique_lock lock(mutex_);
    if (busy_ || held_) {
      // Unlocked first because show_check_result calls snapshot(), which takes the same mutex.
      lock.unlock();
      if (interactive) show_check_result(true);
      return snapshot();
    }
    busy_ = true;
    state_ = Checking{};
  }
  emit();

  Outcome outcome = fetch();

  // last_check_ is set after every outcome, failures included.
  const uint64_t finished = services_.now_ms();
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    last_check_ = finished;
    if (auto* error = std::get_if<std::string>(&outcome)) {
      log::deck("update check failed: " + *error);
      state_ = Failed{*error};
    } else if (auto* held = std::get_if<Held>(&outcome)) {
      // The fourth field starts false; apply() and prompt_mandatory() set it to true while
      // presenting.
      state_ = Ready{held->release.version, held->release.notes,
                     is_mandatory(held->release.manifest, options_.version), false};
      // From here every check() returns early until apply() or on_exit() takes the bundle out of
      // held_.
      held_.emplace(std::move(*held));
    } else {
      state_ = UpToDate{last_check_};
    }
  }
  emit();
  show_check_result(interactive);
  return snapshot();
}

// A mandatory Ready state prompts even for background checks; every other result is shown only
// when interactive.
void Updates::show_check_result(bool interactive) {
  const UpdateStatus status = snapshot();
  if (const auto* ready = std::get_if<Ready>(&status.state)) {
    if (ready->mandatory) {
      prompt_mandatory();
    } else if (interactive) {
      services_.show_dialog(update_ready_dialog(ready->version));
    }
    return;
  }
  if (!interactive) return;
  if (std::holds_alternative<UpToDate>(status.state)) {
    services_.show_dialog(up_to_date_dialog(options_.version));
  } else if (const auto* failed = std::get_if<Failed>(&status.state)) {
    // A copy the package manager updates checks nothing: it says so plainly.
    services_.show_dialog(installer_.system_package() ? update_message_dialog(failed->message)
                                                      : check_failed_dialog(failed->message));
  }
}

// While presenting, held_ is left in place and only the deferred mark changes.
std::optional<std::string> Updates::apply() {
  if (services_.is_presenting()) {
    {
      std::lock_guard lock(mutex_);
      if (auto* ready = std::get_if<Ready>(&state_)) ready->deferred = true;
    }
    emit();
    return "You're presenting. The update will wait until you finish.";
  }
  std::optional<Held> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties held_, so a second apply() or on_exit() finds nothing to install.
    taken.swap(held_);
  }
  if (!taken) return "No update has been downloaded yet.";
  // The servers are stopped before the install touches the program's files.
  services_.stop_all_servers();
  auto installed = installer_.install(taken->bundle);
  if (installed) {
    services_.restart(installer_.program());
    return std::nullopt;
  }
  if (!installed.error().detail.empty()) log::deck("the update didn't install: " + installed.error().detail);
  std::string message = "The update didn't install: " + installed.message();
  // The bundle is not put back, so held_ stays empty and the next check downloads it again.
  set_state(Failed{message});
  return message;
}

// Both branches block, so they run on the task pool.
void Updates::check_or_apply() {
  services_.spawn([this] {
    if (ready_version()) {
      if (auto refused = apply()) services_.show_dialog(update_message_dialog(*refused));
    } else {
      (void)check(true);
    }
  });
}

void Updates::prompt_mandatory() {
  if (services_.is_presenting()) {
    {
      std::lock_guard lock(mutex_);
      if (auto* ready = std::get_if<Ready>(&state_)) ready->deferred = true;
    }
    emit();
    return;
  }
  std::string version;
  {
    std::lock_guard lock(mutex_);
    const auto* ready = std::get_if<Ready>(&state_);
    // prompting_ keeps a second "Update required" dialog from opening; it is cleared only when
    // that dialog is declined.
    if (prompting_ || !ready) return;
    prompting_ = true;
    version = ready->version;
  }
  services_.show_dialog(update_required_dialog(version));
}

void Updates::dialog_closed(DialogPurpose purpose, bool accepted) {
  const bool restart = accepted && (purpose == DialogPurpose::update_required || purpose == DialogPurpose::update_ready);
  if (purpose == DialogPurpose::update_required && !accepted) {
    std::lock_guard lock(mutex_);
    prompting_ = false;
  }
  // "Restart now": the answer is not shown; a refusal already pushed its event.
  if (restart) services_.spawn([this] { (void)apply(); });
}

void Updates::start_background() {
  if (!installable_) return;
  // An install killed mid-way left its staging folder, up to a program's size.
  services_.spawn([this] { installer_.clear_leftovers(); });
  if (!options_.automatic) return;
  // Scheduled checks run only when automatic is set; the leftover cleanup above runs either way.
  services_.after(options_.first_check, [this] {
    (void)check(false);
    schedule_tick();
  });
}

void Updates::schedule_tick() {
  // Each wait starts when the previous step is over, so a long download delays the next tick.
  services_.after(options_.tick, [this] {
    // Reschedules itself on every tick, and a waiting mandatory update is offered again each time;
    // prompting_ stops duplicate dialogs.
    if (check_due()) (void)check(false);
    const UpdateStatus status = snapshot();
    if (const auto* ready = std::get_if<Ready>(&status.state); ready && ready->mandatory) prompt_mandatory();
    schedule_tick();
  });
}

void Updates::on_focus() {
  if (!options_.automatic || !installable_ || !check_due()) return;
  services_.spawn([this] { (void)check(false); });
}

// The servers are stopped even when nothing waits. Nothing restarts here, and an install failure
// is only logged.
void Updates::on_exit() {
  services_.stop_all_servers();
  std::optional<Held> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(held_);
  }
  if (!taken) return;
  log::out_line("[deck] installing " + taken->release.version + " on the way out");
  if (auto installed = installer_.install(taken->bundle); !installed) {
    log::err_line("[deck] the update didn't install on quit: " + installed.error().log_text());
  }
}

}  // namespace vuro::updates
