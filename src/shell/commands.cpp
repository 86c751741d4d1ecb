#include "shell/commands.hpp"

#include "ipc/args.hpp"
#include "net/http.hpp"
#include "os/log.hpp"
#include "shell/settings.hpp"
#include "shell/shortcuts.hpp"

namespace vuro::shell {
namespace {

void settings_get(Services& app, ipc::Reply& reply) { reply.json(app.settings_view_json()); }

// The change and the shortcuts happen here, on the main thread; settings.json is
// written by the work, on the task pool, which answers once it is.
ipc::Work settings_set(Services& app, const ipc::Call& call, ipc::Reply& reply) {
  auto refuse = [&reply](std::string sentence) -> ipc::Work {
    reply.error(std::move(sentence));
    return nullptr;
  };
  auto patch = read_patch_arg(payload_of(call));
  if (!patch) return refuse(patch.message());

  if (patch->shortcuts) {
    const Shortcuts& s = *patch->shortcuts;
    const ShortcutTexts texts{s.next, s.prev, s.blackout};
    for (size_t i = 0; i < kShortcutActions.size(); ++i) {
      std::string_view text = shortcut_text(texts, i);
      if (auto valid = validate_shortcut(text); !valid) {
        return refuse(std::string(kShortcutActions[i].label) + ": \u201c" + shortcut_echo(text) +
                      "\u201d \u2014 " + valid.message());
      }
    }
  }
  if (patch->launchAtLogin) {
    auto changed = *patch->launchAtLogin ? app.autostart().enable() : app.autostart().disable();
    if (!changed) {
      log::deck("couldn't change launch at login: " + changed.error().log_text());
      return refuse("Couldn't change launch at login: " + changed.message());
    }
  }
  // A failed save undoes the change in memory, and the shortcuts follow it back,
  // so what the answer says is what is in effect.
  auto save = app.settings().apply([&](Settings& settings) { apply_patch(settings, *patch); });
  auto applied = app.apply_shortcuts();
  return [save = std::move(save), applied = std::move(applied), view = app.settings_view_json(),
          gate = app.main_gate(), services = &app](ipc::Reply& reply) {
    auto saved = save();
    if (!saved) {
      gate->post([services] { (void)services->apply_shortcuts(); });
      return reply.error(save_failed_sentence(saved.error()));
    }
    if (!applied) return reply.error(applied.message());
    reply.json(view);
  };
}

// Asks the deck host's health on the network, so it runs as a task. The probe
// may outlive the program's state (quitting does not wait for it): it holds its own copies.
ipc::Work launcher_state(Services& app) {
  return [client = app.shared_http(), host = app.hosts().vuro_host.href(), version = std::string(app.version()),
          quitting = app.quitting()](ipc::Reply& reply) {
    std::string state = net::launcher_state_json(*client, host, version);
    if (!quitting->load()) reply.json(std::move(state));
  };
}

}  // namespace

std::vector<ipc::Row> command_rows(Services& services) {
  using ipc::Runs;
  Services* s = &services;
  return {
      {.name = "settings_get",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Inline,
       .handler = [s](const ipc::Call&, ipc::Reply& reply) { settings_get(*s, reply); }},
      {.name = "settings_set",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [s](ipc::Call& call, ipc::Reply& reply) { return settings_set(*s, call, reply); }},
      {.name = "launcher_state",
       .callers = ipc::Callers::BuiltIn,
       .runs = Runs::Task,
       .start = [s](const ipc::Call&, ipc::Reply&) { return launcher_state(*s); }},
  };
}

}  // namespace vuro::shell
