#include "local/deck_folders.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "local/command_lines.hpp"
#include "os/json.hpp"
#include "os/log.hpp"
#include "os/tasks.hpp"
#include "os/utf8.hpp"

namespace vuro::local {
namespace {

// Clears a flag or a claim on every way out.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

// A present (or its install) that a stop overtook; the phase stays "stopped".
Error stopped_before_start() { return fail(std::string(kStoppedBeforeStart)); }

std::string local_event(const std::string& key, Phase phase) {
  nlohmann::ordered_json payload;
  payload["path"] = key;
  payload["phase"] = std::string(phase_name(phase));
  return os::dump_compact(payload);
}

}  // namespace

DeckFolders::DeckFolders(LocalOptions options, std::shared_ptr<Services> services)
    : options_(std::move(options)), services_(std::move(services)), folders_(options_.data_dir) {
  if (!options_.env) options_.env = process_env();
  registry_ = std::make_shared<Registry>([services = services_](const std::string& key, Phase phase) {
    auto changes = services->changes();
    changes->emit("local", local_event(key, phase));
    changes->changed(os::Topic::folders);
  });
}

std::optional<Runtime> DeckFolders::runtime_for(const std::optional<std::filesystem::path>& folder) const {
  return detect_runtime(options_.env, options_.data_dir, folder);
}

RuntimeStatus DeckFolders::runtime_status() const { return read_runtime_status(options_.env, options_.data_dir); }

BunSource DeckFolders::bun_source() const { return options_.bun ? *options_.bun : default_bun_source(); }

std::string DeckFolders::runtime_status_answer() const {
  return runtime_status_json(runtime_status(), can_install(bun_source()));
}

desktop::MessageDialog trust_question(const std::filesystem::path& folder) {
  desktop::MessageDialog d;
  d.kind = desktop::MessageKind::warning;
  d.title = "Open this deck folder?";
  std::string name = os::display_name(vuro_name(folder), kTrustNameChars, os::Quotes::drop);
  if (name.empty()) name = os::display_name(folder.filename().string(), kTrustNameChars, os::Quotes::drop);
  d.text = "Presenting “" + name +
           "” runs it on this computer: Ombri Vuro installs its packages and starts its dev server, and either can "
           "run any code the folder contains.\n\nOnly open decks you made yourself or trust.\n\n" +
           os::cut_middle(os::escape_controls(folder.string()), kTrustPathChars);
  d.accept_label = "Open";
  d.cancel_label = "Cancel";
  return d;
}

void DeckFolders::show(uint16_t port, std::string_view sub) {
  services_->open_vuro_window("http://127.0.0.1:" + std::to_string(port) + "/" + std::string(sub));
}

std::optional<bool> DeckFolders::listed_trust(const std::string& path) const {
  for (const Folder& f : folders_.kept()) {
    if (f.path == path) return f.trusted;
  }
  return std::nullopt;
}

bool DeckFolders::needs_trust(const std::string& path) const { return !listed_trust(path).value_or(true); }

namespace {

// One present between the main thread and the pool. Its trust question, when the
// folder needs one, is asked on the main thread, and the answer carries it on.
struct AskingPresent : std::enable_shared_from_this<AskingPresent> {
  AskingPresent(std::shared_ptr<DeckFolders> folders, std::string path, std::string view, uint64_t stops,
                PresentToPool to_pool)
      : folders(std::move(folders)),
        path(std::move(path)),
        view(std::move(view)),
        stops(stops),
        to_pool(std::move(to_pool)) {}

  // [main] The present, on the pool. Finding the folder untrusted on disk there, it
  // puts the question to the main thread and gives its worker back.
  void run(bool trusted_now) {
    to_pool([self = shared_from_this(), trusted_now]() -> PresentAnswer {
      auto answer = self->folders->present_if_trusted(self->path, self->view, self->stops, trusted_now);
      if (!answer) self->ask(trust_question(self->path));
      return answer;
    });
  }
  // [any] Asks on the main thread: yes presents, anything else answers as Cancel does.
  void ask(desktop::MessageDialog question) {
    folders->services().ask(std::move(question), [self = shared_from_this()](bool yes) {
      if (yes) return self->run(true);
      self->to_pool([]() -> PresentAnswer { return Result<void>(fail(std::string(kNotOpened))); });
    });
  }

  const std::shared_ptr<DeckFolders> folders;
  const std::string path;
  const std::string view;
  const uint64_t stops;  // counted as the present arrived: a stop after it wins, however the pool orders them
  const PresentToPool to_pool;
};

}  // namespace

void present_asking_first(const std::shared_ptr<DeckFolders>& folders, const std::string& path, std::string view,
                          PresentToPool to_pool) {
  auto present = std::make_shared<AskingPresent>(folders, path, std::move(view), folders->registry().stops(path),
                                                 std::move(to_pool));
  if (folders->needs_trust(path)) return present->ask(trust_question(path));
  present->run(false);
}

Result<void> DeckFolders::present(const std::string& path, std::string_view view, uint64_t stops_when_asked,
                                  bool trusted_now) {
  auto answer = present_if_trusted(path, view, stops_when_asked, trusted_now);
  if (!answer) return fail(std::string(kNotOpened));
  return std::move(*answer);
}

PresentAnswer DeckFolders::present_if_trusted(const std::string& path, std::string_view view,
                                              uint64_t stops_when_asked, bool trusted_now) {
  auto folder = folders_.known(path);
  if (!folder) return Result<void>(folder.error());
  if (!is_directory(path)) return Result<void>(fail("That folder no longer exists."));
  if (!folder->trusted) {
    // The list changed since the main thread looked (or had not been read yet): the
    // question is asked now, on the main thread, and its answer presents again.
    if (!trusted_now) return std::nullopt;
    // Bookkeeping: the user has answered, so the present goes on; a list that keeps
    // no answer asks again next time.
    if (auto kept = mark_listed(path, [](Folder& f) { f.trusted = true; }); !kept) {
      log::deck("presenting " + os::escape_controls(path) +
                " without keeping its trust answer: " + kept.error().log_text());
    }
  }
  const uint64_t now = os::now_ms();
  if (auto used = mark_listed(path, [now](Folder& f) { f.last_used_at = now; }); !used) {
    log::deck("presenting " + os::escape_controls(path) +
              " without recording its last use: " + used.error().log_text());
  }
  const std::string_view sub = view == "presenter" ? "presenter" : "";
  // A stop that came before this present is carried out first: its processes have
  // ended, and its "stopped" is set, before this present claims the folder.
  registry_->finish_pending_stops(path);
  // Checked and claimed in one hold of the lock: two presents never both start a server.
  auto claim = registry_->claim_present(path, stops_when_asked);
  if (claim.claim == Registry::Claim::Stopped) return Result<void>(stopped_before_start());
  if (claim.claim == Registry::Claim::Busy) return Result<void>(fail(std::string(kAlreadyStarting)));
  if (claim.claim == Registry::Claim::Shown) {
    show(*claim.port, sub);
    return Result<void>();
  }
  OnExit release{[registry = registry_, path] { registry->release_present(path); }};
  return present_claimed(path, sub, claim.stops);
}

Result<void> DeckFolders::mark_listed(const std::string& path, const std::function<void(Folder&)>& change) {
  return folders_.update([&](std::vector<Folder>& list) {
    for (Folder& f : list) {
      if (f.path == path) return change(f);
    }
  });
}

Result<void> DeckFolders::present_claimed(const std::string& path, std::string_view sub, uint64_t stops) {
  auto runtime = runtime_for(std::filesystem::path(path));
  if (!runtime) return fail(std::string(kNoRuntime));
  // The deck window and its web process start while the server does.
  services_->prepare_vuro_window();
  registry_->reset_server(path);
  registry_->append_log(path, "Using " + std::string(display_name(runtime->kind)) + " at " + runtime->program.string());
  const auto path_var = options_.env("PATH");
  // Every phase this present sets holds only while no stop came since the claim:
  // a stop in between stays "stopped" and ends the present.
  const auto failed_with = [&](const Error& error) -> Result<void> {
    if (!registry_->set_phase_since(path, stops, Phase::Error, error.message)) return stopped_before_start();
    return error;
  };
  bool installed = false;
  if (!is_directory(path + "/node_modules")) {
    if (!registry_->set_phase_since(path, stops, Phase::Installing)) return stopped_before_start();
    registry_->append_log(path, "Installing packages (first run only) …");
    installed = true;
    auto ran = run_logged(path, install_command(*runtime, path_var), path, stops);
    // A stop during the install ends the present; the phase stays "stopped".
    if (registry_->stopped_since(path, stops)) return stopped_before_start();
    if (!ran) return failed_with(ran.error());
  }
  // After an install of this present the phase reads "installing": a failure from
  // here on must not leave it there, where every later present is refused.
  auto failed = [&](std::string sentence) -> Result<void> {
    if (installed) return failed_with(fail(std::move(sentence)));
    return fail(std::move(sentence));
  };
  auto port = free_port();
  if (!port) return failed("No free port on 127.0.0.1.");
  auto command = dev_command(*runtime, path, *port, path_var);
  if (!command) return failed(command.message());
  if (!registry_->set_phase_since(path, stops, Phase::Starting, std::nullopt, *port)) return stopped_before_start();
  registry_->append_log(path, "$ " + command_line(*command));
  auto child = Child::start(*command, path, [registry = registry_, path](std::string_view line) {
    registry->append_log(path, line);
  });
  if (!child) return failed_with(child.error());
  if (!registry_->set_child(path, *child, stops)) {
    (*child)->stop(options_.deadlines.stop_grace);
    return stopped_before_start();
  }
  return start_server(path, *runtime, sub, stops, *port);
}

Result<void> DeckFolders::start_server(const std::string& path, const Runtime&, std::string_view sub, uint64_t stops,
                                       uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + options_.deadlines.ready;
  for (;;) {
    if (port_answers(port, std::chrono::milliseconds(300))) break;
    if (registry_->stopped_since(path, stops)) return stopped_before_start();
    if (!registry_->server_alive(path)) {
      std::string sentence = "The dev server stopped before it was ready — see the log.";
      if (!registry_->set_phase_since(path, stops, Phase::Error, sentence)) return stopped_before_start();
      return fail(std::move(sentence));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The phase first: ending the server counts as a stop, after which the
      // phase could no longer be set.
      std::string sentence = "The dev server didn't start within two minutes.";
      if (!registry_->set_phase_since(path, stops, Phase::Error, sentence)) return stopped_before_start();
      (void)registry_->kill_server(path, options_.deadlines.stop_grace);
      return fail(std::move(sentence));
    }
    std::this_thread::sleep_for(options_.deadlines.poll);
  }
  services_->allow_port(port);
  if (!registry_->set_phase_since(path, stops, Phase::Running)) {
    // A stop that came before allow_port withdrew the port before it was allowed.
    services_->remove_port(port);
    return stopped_before_start();
  }
  registry_->append_log(path, "✓ Running at http://127.0.0.1:" + std::to_string(port) + "/");
  show(port, sub);
  return {};
}

Result<void> DeckFolders::run_logged(const std::string& key, const RuntimeCommand& command,
                                     const std::filesystem::path& folder, std::optional<uint64_t> stops) {
  const std::string line = command_line(command);
  registry_->append_log(key, "$ " + line);
  auto child = Child::start(command, folder, [registry = registry_, key](std::string_view out) {
    registry->append_log(key, out);
  });
  if (!child) return child.error();
  // Registered, so a stop of the folder ends the run too.
  if (!registry_->set_job(key, *child, stops)) {
    (*child)->stop(options_.deadlines.stop_grace);
    return stopped_before_start();
  }
  auto status = (*child)->wait_for(options_.deadlines.install);
  registry_->clear_job(key, *child);
  if (!status) {
    (*child)->stop(options_.deadlines.stop_grace);
    return fail(line + " didn't finish in time — see the log.");
  }
  std::this_thread::sleep_for(options_.deadlines.after_exit);
  if (!status->success()) return fail(line + " failed (" + describe_exit(*status) + ") — see the log.");
  return {};
}

DeckFolders::Stopping DeckFolders::begin_stop(const std::string& path) {
  const bool recorded = registry_->peek(path).has_value();
  // Carried out by finish_stop, or by a present that comes first; both hold this object.
  auto stop = registry_->begin_stop(path, [this, path](const Registry::Taken& taken) { end_stop(path, taken); });
  return {path, std::move(stop), recorded};
}

void DeckFolders::end_stop(const std::string& path, const Registry::Taken& taken) {
  if (!taken.children.empty()) stop_children(taken.children, options_.deadlines.stop_grace);
  // Only now: a page that presents again on "stopped" finds the old server gone.
  registry_->set_phase(path, Phase::Stopped);
  registry_->append_log(path, "■ Stopped.");
  if (taken.port) {
    services_->remove_port(*taken.port);
    services_->close_windows_on_port(*taken.port);
  }
}

void DeckFolders::finish_stop(const Stopping& stopping) {
  registry_->finish_stop(stopping.path, stopping.stop);
  if (!stopping.recorded) keep_stray(stopping.path);
}

void DeckFolders::keep_stray(const std::string& path) {
  if (folders_.known(path)) return;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(strays_mutex_);
    strays_.push_back(path);
    while (strays_.size() > kStrayStopsKept) {
      dropped.push_back(std::move(strays_.front()));
      strays_.pop_front();
    }
  }
  // A path listed since keeps its record.
  for (const std::string& key : dropped) {
    if (!folders_.known(key)) registry_->remove_unused(key);
  }
}

Result<void> DeckFolders::finish_forget(const Stopping& stopping) {
  finish_stop(stopping);
  const std::string& path = stopping.path;
  auto saved = folders_.update(
      [&](std::vector<Folder>& list) { std::erase_if(list, [&](const Folder& f) { return f.path == path; }); });
  // Still listed: the folder keeps its record and log.
  if (!saved) return saved.error();
  registry_->remove(path);
  services_->changes()->changed(os::Topic::folders);
  return {};
}

void DeckFolders::stop_all() { registry_->stop_all(options_.deadlines.stop_grace); }

bool DeckFolders::any_running() const {
  for (const auto& [key, phase] : registry_->phases()) {
    if (phase == Phase::Running && key != kRuntimeKey) return true;
  }
  return false;
}

std::vector<FolderItem> DeckFolders::tray_items() const {
  std::vector<FolderItem> items;
  for (const Folder& f : most_recent(folders_.kept(), 5)) {
    auto state = registry_->peek(f.path);
    items.push_back({f.name, f.path, state ? state->phase : Phase::Idle});
  }
  return items;
}

Result<std::string> DeckFolders::install_managed_bun(std::shared_ptr<const net::HttpClient> http) {
  if (!bun_guard_.try_begin()) return fail("Bun is already being installed — give it a moment.");
  OnExit end{[this] { bun_guard_.end(); }};
  const std::string key(kRuntimeKey);
  registry_->set_phase(key, Phase::Installing);
  auto installed = install_bun(*http, bun_source(), managed_bun_dir(options_.data_dir),
                               [registry = registry_, key](std::string_view line) { registry->append_log(key, line); });
  if (!installed) {
    log::deck("the Bun install failed: " + installed.error().log_text());
    registry_->set_phase(key, Phase::Error, installed.message());
    return installed.error();
  }
  registry_->set_phase(key, Phase::Idle);
  registry_->append_log(key, kBunReady);
  return runtime_status_answer();
}

}  // namespace vuro::local
