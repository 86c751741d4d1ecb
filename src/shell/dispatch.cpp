/*
 * Routes the shell's command calls by name. is_command_name accepts only the 28 names in
 * kByLength. dispatch_command sends settings and launcher calls to the handlers here, offline
 * calls to the offline handlers with the App's store, and every other listed name to the
 * not-available sentence. The settings handlers answer before dispatch_command returns.
 * launcher_state moves the shared Reply into a task on the App's pool and answers from there.
 */
#include "shell/dispatch.hpp"

#include <array>

#include "net/http.hpp"
#include "offline/commands.hpp"
#include "offline/store.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/settings.hpp"
#include "shell/shortcuts.hpp"

namespace vuro::shell {
namespace {

// The 28 names grouped by length; lengths 10 to 22.
constexpr std::array<std::array<std::string_view, 8>, 13> kByLength = {{
    /*10*/ {"local_list", "local_open", "local_stop", "local_logs"},
    /*11*/ {"offline_put"},
    /*12*/ {"settings_get", "settings_set", "update_check", "update_apply", "offline_list", "local_create",
            "local_reveal", "local_forget"},
    /*13*/ {"update_status", "offline_begin", "local_present", "local_ai_read"},
    /*14*/ {"launcher_state", "offline_commit", "offline_remove", "runtime_status", "local_ai_start"},
    /*15*/ {"desktop_sign_in", "offline_present", "local_ai_cancel"},
    /*16*/ {},
    /*17*/ {},
    /*18*/ {},
    /*19*/ {"runtime_install_bun"},
    /*20*/ {},
    /*21*/ {},
    /*22*/ {"desktop_sign_in_cancel", "desktop_sign_in_reopen"},
}};

// The pointer points into the call's payload, so it is only valid while the call lives. It is
// nullptr when the body was raw bytes.
const nlohmann::json* payload_of(const Call& call) { return call.payload ? &*call.payload : nullptr; }

void settings_get(App& app, Reply& reply) { reply.json(app.settings_view_json()); }

void settings_set(App& app, const Call& call, Reply& reply) {
  auto patch = read_patch_arg(payload_of(call));
  if (!patch) return reply.error(patch.message());

  if (patch->shortcuts) {
    const Shortcuts& s = *patch->shortcuts;
    const ShortcutTexts texts{s.next, s.prev, s.blackout};
    // Every shortcut is checked before anything changes. So one invalid shortcut refuses the whole
    // patch, and the error names that shortcut's action label.
    for (size_t i = 0; i < kShortcutActions.size(); ++i) {
      std::string_view text = shortcut_text(texts, i);
      if (auto valid = validate_shortcut(text); !valid) {
        return reply.error(std::string(kShortcutActions[i].label) + ": \u201c" + shortcut_echo(text) +
                           "\u201d \u2014 " + valid.message());
      }
    }
  }
  if (patch->launchAtLogin) {
    // Launch at login changes before the settings do, so a refusal here leaves the settings
    // untouched.
    auto changed = *patch->launchAtLogin ? app.autostart().enable() : app.autostart().disable();
    if (!changed) return reply.error("Couldn't change launch at login: " + changed.message());
  }
  // A failed save keeps the change in memory but is not reported as success.
  auto saved = app.settings().update([&](Settings& settings) { apply_patch(settings, *patch); });
  // Shortcuts are applied whether or not the save worked, because the updated settings are in
  // memory either way. A save error is reported ahead of a shortcut error.
  auto applied = app.apply_shortcuts();
  if (!saved) return reply.error(save_failed_sentence(saved.error()));
  if (!applied) return reply.error(applied.message());
  reply.json(app.settings_view_json());
}

// The Reply is shared so that the task can answer after dispatch_command has already returned.
void launcher_state(App& app, std::shared_ptr<Reply> reply) {
  // The probe may outlive the App (quitting does not wait for it): it holds its own copies.
  app.tasks().spawn([client = app.shared_http(), host = app.hosts().vuro_host.href(),
                     version = std::string(app.version()), quitting = app.quitting(), reply = std::move(reply)] {
    std::string state = net::launcher_state_json(*client, host, version);
    if (!quitting->load()) reply->json(std::move(state));
  });
}

}  // namespace

bool is_command_name(std::string_view name) {
  // Lengths outside 10 to 22 cannot be a command name and would index past kByLength. Within that
  // range, row name.size() - 10 holds the names of that length, so "offline_put" (11) is looked up
  // only in row 1.
  if (name.size() < 10 || name.size() > 22) return false;
  for (std::string_view candidate : kByLength[name.size() - 10]) {
    // Rows are padded to eight with empty views, and the check skips those.
    if (!candidate.empty() && candidate == name) return true;
  }
  return false;
}

bool dispatch_command(App& app, Call call, std::shared_ptr<Reply> reply) {
  // An unknown name returns false and leaves the reply unanswered.
  if (!is_command_name(call.name)) return false;
  const std::string& name = call.name;
  if (name == "settings_get") {
    settings_get(app, *reply);
  } else if (name == "settings_set") {
    settings_set(app, call, *reply);
  } else if (name == "launcher_state") {
    launcher_state(app, std::move(reply));
  } else if (name == "offline_list") {
    offline::offline_list(app, app.offline(), call, *reply);
  } else if (name == "offline_begin") {
    offline::offline_begin(app, app.offline(), call, *reply);
  } else if (name == "offline_put") {
    offline::offline_put(app, app.offline(), call, *reply);
  } else if (name == "offline_commit") {
    offline::offline_commit(app, app.offline(), call, *reply);
  } else if (name == "offline_remove") {
    offline::offline_remove(app, app.offline(), call, *reply);
  } else if (name == "offline_present") {
    offline::offline_present(app, app.offline(), call, *reply);
  } else {
    // Deck folders, sign-in, updates and the local AI proxy are not part of
    // this build: say so rather than pretend.
    reply->error(std::string(kNotAvailable));
  }
  return true;
}

}  // namespace vuro::shell
